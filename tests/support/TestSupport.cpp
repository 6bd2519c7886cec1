/*
 * Assembles PSD files byte by byte for tests, and supplies reference encoders, temporary files,
 * corpus lookup and a leak check. Build writes the sections in file order and calls LayerSection,
 * which frames what LayerInfo returns. The Append functions add to the end of a growing buffer, so
 * the order of calls is the file layout. Sizes are not checked against each other: with PackBits,
 * planes and samples have to cover the declared extent, because rows are read from them by
 * pointer.
 */
#include "TestSupport.h"

#include "DescriptorSupport.h"

#include "API/Filters/Psd/Common/PsdLoad.h"

#include "Platform/WindowsServices/WindowsSettings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

void TrackedTest::SetUp() {
    KernelControl::ClearFaults();
}

void TrackedTest::TearDown() {
    // EXPECT rather than ASSERT lets the later checks report even when an earlier one fails.
    KernelControl::ClearFaults();
    EXPECT_EQ(KernelControl::OutstandingBytes(), 0u) << KernelControl::OutstandingReport();
    EXPECT_EQ(KernelControl::Outstanding().size(), 0u) << KernelControl::OutstandingReport();
    EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
}

void AppendBE16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void AppendBE32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void AppendText(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Overwrites four bytes that already exist, most significant first, and does not grow the buffer;
// offset + 4 must not exceed out.size().
void PatchBE32(Bytes& out, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[offset + i] = uint8_t(v >> (24 - 8 * i));
}

Bytes ReferencePackBits(const uint8_t* row, size_t n) {
    // Greedy: runs of 3 or more become run packets, everything else literals of up to 128 bytes.
    Bytes out;
    size_t i = 0;
    Bytes literal;
    // Empties the pending literals as packets of a count byte k - 1 and k bytes: 130 pending bytes
    // become 127 with 128 bytes, then 1 with 2 bytes. This has to happen before a run packet is
    // written, or the row would come out of order.
    auto flush = [&]() {
        size_t p = 0;
        while (p < literal.size()) {
            size_t k = std::min<size_t>(128, literal.size() - p);
            out.push_back(uint8_t(k - 1));
            out.insert(out.end(), literal.begin() + p, literal.begin() + p + k);
            p += k;
        }
        literal.clear();
    };
    while (i < n) {
        size_t run = 1;
        while (i + run < n && row[i + run] == row[i] && run < 128)
            ++run;
        if (run >= 3) {
            flush();
            // A run of 3 is written as 254 and a run of 128 as 129. The value 128 does not occur
            // as a packet header, since literal counts end at 127.
            out.push_back(uint8_t(257 - run));
            out.push_back(row[i]);
            i += run;
        } else {
            // Moves on by one byte and scans again from there, so a pair such as 7 7 ends up as
            // two literals.
            literal.push_back(row[i]);
            ++i;
        }
    }
    flush();
    return out;
}

void PsdBuilder::AddResource(uint16_t id, const Bytes& data, const std::string& name, const char* signature) {
    // Copies exactly four characters, so the signature must have at least that many.
    AppendText(Resources, std::string(signature, 4));
    AppendBE16(Resources, id);
    Resources.push_back(uint8_t(name.size()));
    AppendText(Resources, name);
    // The length byte counts towards the even size: an empty name gets one zero after it, a
    // three-byte name gets none.
    if (name.size() % 2 == 0)
        Resources.push_back(0);
    // The stored length leaves out the pad byte: 5 bytes of data store 5 and take up 6.
    AppendBE32(Resources, uint32_t(data.size()));
    Resources.insert(Resources.end(), data.begin(), data.end());
    if (data.size() % 2)
        Resources.push_back(0);
}

namespace {

void AppendPathRecord(Bytes& out, uint16_t selector, const Bytes& body) {
    AppendBE16(out, selector);
    out.insert(out.end(), body.begin(), body.end());
    // Makes each record 26 bytes, the selector and 24 of body. The body is already in out here, so
    // only 24 less its size is added as zeros; a body must not be longer than 24.
    out.resize(out.size() + 24 - body.size(), 0);
}

void AppendPathPoint(Bytes& out, const double* point) {
    AppendBE32(out, uint32_t(int32_t(std::lround(point[1] * 16777216.0))));
    AppendBE32(out, uint32_t(int32_t(std::lround(point[0] * 16777216.0))));
}

} // namespace

// The key is copied whole, so it has to be four characters. No padding is added after the data; a
// caller that needs alignment supplies it.
Bytes TaggedBlock(const char* key, const Bytes& data) {
    Bytes out;
    AppendText(out, "8BIM");
    AppendText(out, key);
    AppendBE32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes SolidColourBlock(double red, double green, double blue) {
    using namespace DescriptorWriting;
    Bytes data;
    AppendBE32(data, 16);
    // The counts given to PutObject match the keys written after each object: one for the outer
    // object, three for the colour inside it.
    PutObject(data, "null", 1);
    PutKey(data, "Clr ", "Objc");
    PutObject(data, "RGBC", 3);
    PutKey(data, "Rd  ", "doub");
    PutDouble(data, red);
    PutKey(data, "Grn ", "doub");
    PutDouble(data, green);
    PutKey(data, "Bl  ", "doub");
    PutDouble(data, blue);
    return TaggedBlock("SoCo", data);
}

Bytes VectorMaskData(const std::vector<SubpathShape>& subpaths, uint32_t flags, bool startFull) {
    Bytes out;
    AppendBE32(out, 3);
    AppendBE32(out, flags);
    AppendPathRecord(out, 6, {});
    AppendPathRecord(out, 8, Bytes{0, uint8_t(startFull ? 1 : 0)});
    for (const SubpathShape& s : subpaths) {
        Bytes length;
        AppendBE16(length, uint16_t(s.Knots.size()));
        // Operation -1 is stored as 0xFFFF, and the word after it is then 0 instead of 1.
        AppendBE16(length, uint16_t(s.Operation));
        AppendBE16(length, s.Operation == -1 ? 0 : 1);
        // Open and closed subpaths differ in both selectors, 0 or 3 for the length record and 2 or
        // 5 for the knots, so the two choices must stay in step.
        AppendPathRecord(out, s.Closed ? 0 : 3, length);
        for (const PathKnotShape& k : s.Knots) {
            Bytes knot;
            AppendPathPoint(knot, k.Before);
            AppendPathPoint(knot, k.Anchor);
            AppendPathPoint(knot, k.After);
            AppendPathRecord(out, s.Closed ? 2 : 5, knot);
        }
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

SubpathShape PolygonSubpath(const std::vector<std::pair<double, double>>& corners, int16_t operation,
                            bool closed) {
    SubpathShape s{closed, operation, {}};
    // Both control points coincide with the anchor, which makes the sides of the polygon straight.
    for (const auto& c : corners)
        s.Knots.push_back(PathKnotShape{{c.first, c.second}, {c.first, c.second}, {c.first, c.second}});
    return s;
}

Bytes ResolutionBlock(uint16_t x, uint16_t xUnit, uint16_t y, uint16_t yUnit, uint16_t xFraction,
                      uint16_t yFraction) {
    Bytes d;
    // Fractions count in 65536ths: 72.5 is x = 72 with xFraction = 32768.
    AppendBE16(d, x);
    AppendBE16(d, xFraction);
    AppendBE16(d, xUnit);
    AppendBE16(d, 1);
    AppendBE16(d, y);
    AppendBE16(d, yFraction);
    AppendBE16(d, yUnit);
    AppendBE16(d, 1);
    return d;
}

void PsdBuilder::AddResolution(uint16_t x, uint16_t xUnit, uint16_t y, uint16_t yUnit) {
    AddResource(1005, ResolutionBlock(x, xUnit, y, yUnit));
}

void PsdBuilder::AddAlphaNames(const std::vector<std::u16string>& names) {
    Bytes d;
    for (const auto& n : names) {
        // The count is in UTF-16 units, not bytes, and no terminator is written or counted.
        AppendBE32(d, uint32_t(n.size()));
        for (char16_t c : n)
            AppendBE16(d, uint16_t(c));
    }
    AddResource(1045, d);
}

double ReferenceFloatEncoding(float v, bool color) {
    // NaN is tested first because both comparisons are false for it and it would otherwise come
    // through unchanged.
    double x = std::isnan(v) ? 0.0 : v < 0.0f ? 0.0 : v > 1.0f ? 1.0 : double(v);
    if (color)
        x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return x;
}

uint16_t ReferenceFloat16(float v, bool color) {
    // Adding 0.5 before the floor rounds to the nearest integer: an alpha of 0.5 gives 32767.5 +
    // 0.5 = 32768.
    return uint16_t(std::floor(65535.0 * ReferenceFloatEncoding(v, color) + 0.5));
}

Bytes ReferencePredict(const Bytes& rows, uint32_t width, int depth) {
    const size_t bytes = size_t(width) * size_t(depth / 8);
    Bytes out(rows.size());
    // Each row is predicted on its own, starting from 0. Testing bytes keeps a zero width from
    // looping forever, and an incomplete last row is left as zeros.
    for (size_t start = 0; bytes != 0 && start + bytes <= rows.size(); start += bytes) {
        const uint8_t* in = rows.data() + start;
        uint8_t* o = out.data() + start;
        if (depth == 8) {
            // The previous byte is taken from the input, not from the differences already written,
            // and results wrap at 256: 3 after 5 gives 254.
            for (size_t i = 0; i < bytes; ++i)
                o[i] = uint8_t(in[i] - (i ? in[i - 1] : 0));
        } else if (depth == 16) {
            uint16_t previous = 0;
            for (size_t i = 0; i < width; ++i) {
                // Differences are between whole samples, so a borrow passes from the low byte to
                // the high one: 0x0100 after 0x00FF gives 0x0001.
                const uint16_t v = uint16_t((in[2 * i] << 8) | in[2 * i + 1]);
                const uint16_t d = uint16_t(v - previous);
                previous = v;
                o[2 * i] = uint8_t(d >> 8);
                o[2 * i + 1] = uint8_t(d);
            }
        } else {
            // Samples A0 A1 A2 A3 and B0 B1 B2 B3 are regrouped as A0 B0 A1 B1 A2 B2 A3 B3. The
            // delta then runs over the whole row, across the borders between planes. Depths other
            // than 8 and 16 all arrive here, so the samples must be four bytes wide.
            Bytes planes(bytes);
            for (size_t i = 0; i < width; ++i)
                for (size_t b = 0; b < 4; ++b)
                    planes[b * width + i] = in[4 * i + b];
            for (size_t i = 0; i < bytes; ++i)
                o[i] = uint8_t(planes[i] - (i ? planes[i - 1] : 0));
        }
    }
    return out;
}

Bytes ReferenceZip(const Bytes& rows, uint32_t width, int depth, bool predicted) {
    const Bytes data = predicted ? ReferencePredict(rows, width, depth) : rows;
    // Starts as the worst-case size; compress2 replaces it with the size really used, to which out
    // is then cut.
    uLongf length = compressBound(uLong(data.size()));
    Bytes out(length);
    // An empty result means failure, since even empty input deflates to a few bytes.
    if (compress2(out.data(), &length, data.data(), uLong(data.size()), 6) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

// Version 2 (large) documents: 8-byte layer lengths, 4-byte row counts.
static void AppendBEWidth(Bytes& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}

static void AppendChannelData(Bytes& out, const BuiltChannel& ch, int64_t w, int64_t h, int countBytes) {
    AppendBE16(out, ch.Compression);
    // RawData bypasses both encoders. PackBits with a zero or negative extent does too, and writes
    // Samples without a table of row counts. A SampleBytes of 0 is treated as 1.
    if ((ch.Compression == 2 || ch.Compression == 3) && !ch.RawData) {
        const int depth = 8 * (ch.SampleBytes ? ch.SampleBytes : 1);
        const Bytes z = ReferenceZip(ch.Samples, uint32_t(w > 0 ? w : 0), depth, ch.Compression == 3);
        out.insert(out.end(), z.begin(), z.end());
    } else if (ch.Compression == 1 && w > 0 && h > 0 && !ch.RawData) {
        const int64_t rowBytes = w * (ch.SampleBytes ? ch.SampleBytes : 1);
        std::vector<Bytes> rows;
        for (int64_t y = 0; y < h; ++y)
            rows.push_back(ReferencePackBits(ch.Samples.data() + y * rowBytes, size_t(rowBytes)));
        // The counts of all rows stand before the first row's data, which is why the packed rows
        // are collected first.
        for (const auto& r : rows)
            AppendBEWidth(out, r.size(), countBytes);
        for (const auto& r : rows)
            out.insert(out.end(), r.begin(), r.end());
    } else {
        out.insert(out.end(), ch.Samples.begin(), ch.Samples.end());
    }
}

static int32_t GetBE32Signed(const Bytes& b, size_t at) {
    return int32_t((uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
                   b[at + 3]);
}

Bytes PsdBuilder::LayerInfo() const {
    const bool large = Version == 2;
    const int lengthBytes = large ? 8 : 4;
    Bytes body;
    // An override changes the count alone: -1 is written as 0xFFFF while the records still come
    // from Layers.
    AppendBE16(body, uint16_t(LayerCountOverride ? LayerCountOverride : int16_t(Layers.size())));
    std::vector<std::vector<Bytes>> channelData;
    for (const auto& L : Layers) {
        std::vector<Bytes> datas;
        for (const auto& ch : L.Channels) {
            int64_t w = int64_t(L.Right) - L.Left, h = int64_t(L.Bottom) - L.Top;
            // The extent of channel -2 comes from the rectangle at the start of MaskData (top,
            // left, bottom, right). With fewer than 16 bytes there, the layer's own extent is
            // used.
            if (ch.Id == -2 && L.MaskData.size() >= 16) {
                int32_t mt = GetBE32Signed(L.MaskData, 0), ml = GetBE32Signed(L.MaskData, 4);
                int32_t mb = GetBE32Signed(L.MaskData, 8), mr = GetBE32Signed(L.MaskData, 12);
                w = int64_t(mr) - ml;
                h = int64_t(mb) - mt;
            }
            Bytes d;
            // Encoded before the record is written because the record states each channel's
            // length, which includes the two-byte compression word.
            AppendChannelData(d, ch, w, h, large ? 4 : 2);
            datas.push_back(d);
        }
        AppendBE32(body, uint32_t(L.Top));
        AppendBE32(body, uint32_t(L.Left));
        AppendBE32(body, uint32_t(L.Bottom));
        AppendBE32(body, uint32_t(L.Right));
        AppendBE16(body, uint16_t(L.Channels.size()));
        for (size_t c = 0; c < L.Channels.size(); ++c) {
            AppendBE16(body, uint16_t(L.Channels[c].Id));
            AppendBEWidth(body, datas[c].size(), lengthBytes);
        }
        AppendText(body, "8BIM");
        // Fills a short key with spaces and cuts a long one, so the field stays four bytes wide.
        AppendText(body, (L.BlendKey + "    ").substr(0, 4));
        body.push_back(L.Opacity);
        body.push_back(L.Clipping);
        body.push_back(L.Flags);
        body.push_back(0);
        Bytes extra;
        AppendBE32(extra, uint32_t(L.MaskData.size()));
        extra.insert(extra.end(), L.MaskData.begin(), L.MaskData.end());
        AppendBE32(extra, uint32_t(L.BlendingRanges.size()));
        extra.insert(extra.end(), L.BlendingRanges.begin(), L.BlendingRanges.end());
        extra.push_back(uint8_t(L.Name.size()));
        AppendText(extra, L.Name);
        // The length byte and the name together are rounded up to a multiple of 4: a 3-byte name
        // takes 4 and no padding, a 4-byte name takes 8 with three zeros.
        size_t padded = (L.Name.size() + 1 + 3) / 4 * 4;
        for (size_t p = L.Name.size() + 1; p < padded; ++p)
            extra.push_back(0);
        if (!L.UnicodeName.empty() || L.WriteUnicodeName) {
            AppendText(extra, "8BIMluni");
            // The block length covers the four-byte count and two bytes per unit, so a name of two
            // units gives 8.
            AppendBE32(extra, uint32_t(4 + 2 * L.UnicodeName.size()));
            AppendBE32(extra, uint32_t(L.UnicodeName.size()));
            for (char16_t c : L.UnicodeName)
                AppendBE16(extra, uint16_t(c));
        }
        extra.insert(extra.end(), L.ExtraBlocks.begin(), L.ExtraBlocks.end());
        AppendBE32(body, uint32_t(extra.size()));
        body.insert(body.end(), extra.begin(), extra.end());
        channelData.push_back(datas);
    }
    // Channel data follows the last record in the same order as the records and their channels;
    // nothing in the data says which channel it belongs to.
    for (const auto& datas : channelData)
        for (const auto& d : datas)
            body.insert(body.end(), d.begin(), d.end());
    return body;
}

Bytes PsdBuilder::LayerSection() const {
    if (!LayerSectionOverride.empty())
        return LayerSectionOverride;
    const int lengthBytes = Version == 2 ? 8 : 4;
    // Without layers the section is a bare zero length. A nonzero count override still goes on,
    // giving a count with no records behind it.
    if (Layers.empty() && LayerCountOverride == 0)
        return Bytes(size_t(lengthBytes), 0);
    const Bytes info = LayerInfo();
    Bytes body;
    if (LayerBlockKey.empty()) {
        // This length includes the pad byte: 101 bytes of info are stored as 102. The length field
        // is even, so testing body below amounts to testing info.
        AppendBEWidth(body, info.size() + info.size() % 2, lengthBytes);
        body.insert(body.end(), info.begin(), info.end());
        if (body.size() % 2)
            body.push_back(0);
        if (!SectionBlocks.empty()) {
            AppendBE32(body, 0);
            body.insert(body.end(), SectionBlocks.begin(), SectionBlocks.end());
        }
    } else {
        // An empty layer info and global layer mask information, then the tagged blocks, padded to 4.
        AppendBEWidth(body, 0, lengthBytes);
        AppendBE32(body, 0);
        body.insert(body.end(), BlocksBeforeLayers.begin(), BlocksBeforeLayers.end());
        AppendText(body, "8BIM");
        AppendText(body, LayerBlockKey);
        // Here the length is the info's own size; the zeros added after it are counted in the
        // section length only.
        AppendBEWidth(body, info.size(), lengthBytes);
        body.insert(body.end(), info.begin(), info.end());
        while (body.size() % 4)
            body.push_back(0);
    }
    Bytes out;
    // Measured last, when the padding and trailing blocks are already in body.
    AppendBEWidth(out, body.size(), lengthBytes);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes PsdBuilder::Build() const {
    Bytes out;
    AppendText(out, "8BPS");
    AppendBE16(out, Version);
    for (int i = 0; i < 6; ++i)
        out.push_back(0);
    AppendBE16(out, uint16_t(Channels));
    AppendBE32(out, Rows);
    AppendBE32(out, Columns);
    AppendBE16(out, uint16_t(Depth));
    AppendBE16(out, ColorMode);
    AppendBE32(out, uint32_t(ColorModeData.size()));
    out.insert(out.end(), ColorModeData.begin(), ColorModeData.end());
    AppendBE32(out, uint32_t(Resources.size()));
    out.insert(out.end(), Resources.begin(), Resources.end());
    Bytes layers = LayerSection();
    out.insert(out.end(), layers.begin(), layers.end());
    AppendBE16(out, Compression);
    if (!ImageDataOverride.empty()) {
        out.insert(out.end(), ImageDataOverride.begin(), ImageDataOverride.end());
        return out;
    }
    // Rounds up to whole bytes: 10 columns at depth 1 take 17 / 8 = 2 bytes.
    const size_t rowBytes = (size_t(Columns) * size_t(Depth) + 7) / 8;
    if (Compression == 2 || Compression == 3) {
        Bytes all;
        for (const auto& plane : Planes)
            all.insert(all.end(), plane.begin(), plane.end());
        // The planes are joined so that a single stream covers them. Prediction restarts at each
        // row, so the joins do not affect it.
        const Bytes z = ReferenceZip(all, Columns, Depth, Compression == 3);
        out.insert(out.end(), z.begin(), z.end());
    } else if (Compression == 1) {
        std::vector<Bytes> rows;
        for (const auto& plane : Planes)
            for (uint32_t y = 0; y < Rows; ++y)
                rows.push_back(ReferencePackBits(plane.data() + y * rowBytes, rowBytes));
        // One table holds the counts for the rows of all planes, ahead of any row data.
        for (const auto& r : rows)
            AppendBEWidth(out, r.size(), Version == 2 ? 4 : 2);
        for (const auto& r : rows)
            out.insert(out.end(), r.begin(), r.end());
    } else {
        for (const auto& plane : Planes)
            out.insert(out.end(), plane.begin(), plane.end());
    }
    return out;
}

// One directory per test process, named after its pid. Process ids come round again, so whatever an
// earlier process of the same id left there is removed first (tests expect fresh, empty directories), and
// the directory goes when the process ends.
static const std::string& ProcessTempDir() {
    static const std::string dir = [] {
        std::string base = ::testing::TempDir();
        if (base.empty() || base.back() != '/')
            base += '/';
        std::string made = base + "psdtests-" + std::to_string(getpid());
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
        mkdir(made.c_str(), 0700);
        return made;
    }();
    // Registered once dir is built, so at exit the handler runs before dir is destroyed and can
    // still call ProcessTempDir.
    static const bool cleanup = std::atexit([] {
                                    std::error_code ignored;
                                    std::filesystem::remove_all(ProcessTempDir(), ignored);
                                }) == 0;
    (void)cleanup;
    return dir;
}

static std::string TestTempDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = ProcessTempDir();
    // Outside a running test there is no test info, and files go straight into the process
    // directory.
    if (info) {
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // Names of parameterised tests contain slashes, which would read as subdirectories:
        // Sizes/Load.Reads/0 becomes Sizes_Load.Reads_0.
        for (char& c : name)
            if (c == '/')
                c = '_';
        dir += "/" + name;
        // Later calls in the same test find the directory already there, so the result of mkdir is
        // ignored.
        mkdir(dir.c_str(), 0700);
    }
    return dir;
}

std::string WriteTempFile(const std::string& name, const Bytes& bytes) {
    std::string path = TestTempDir() + "/" + name;
    // The stream closes on return, which flushes the bytes before the caller opens the path. The
    // same name used twice in a test replaces the earlier file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::u16string U16(const std::string& utf8) {
    return WindowsSettings::Widen(utf8);
}

Bytes ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty result, just like an empty file.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string CorpusDir() {
    const char* fromEnvironment = std::getenv("PSD_CORPUS_DIR");
    // A variable that is set but empty counts as unset; the unquoted name is the macro from the
    // build.
    return fromEnvironment && *fromEnvironment ? fromEnvironment : PSD_CORPUS_DIR;
}

bool CorpusPresent() {
    struct stat st;
    // The manifest stands for the whole corpus: a directory without it counts as absent.
    return stat((CorpusDir() + "/manifest.tsv").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CorpusMissingMessage() {
    return "real-file corpus not found at " + CorpusDir() +
           " (set PSD_CORPUS_DIR in the environment or -DPSD_CORPUS_DIR=... for CMake)";
}

bool CorpusRequired() {
    const char* ci = std::getenv("CI");
    // Only the exact text true counts, so CI=1 leaves the tests to be skipped.
    return ci && std::string(ci) == "true";
}

int32_t DescribeProfile(const std::string& path, _PROFILEINFO* info, Bytes* bytes) {
    *info = _PROFILEINFO{};
    info->StructSize = sizeof *info;
    const std::u16string name = U16(path);
    // The first pass supplies no buffer and learns the size; the second asks again with a buffer
    // of that size, through a newly opened handle.
    for (int pass = 0; pass < 2; ++pass) {
        const REDIRECTED_HANDLE file = V_RedirectedOpen(name.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
        if (file == INVALID_REDIRECTED_HANDLE)
            return RESULT_OPEN_FAILED;
        _PROFILEDISPATCH request{file, info};
        const int32_t result = Vexaworks::Codecs::Psd::fltProfile(&request);
        V_RedirectedClose(file);
        // One pass is enough when the call failed, the caller wants no bytes or the profile is not
        // usable; *bytes is then left untouched.
        if (result != RESULT_SUCCESS || bytes == nullptr || pass == 1 || info->Status != PROFILE_USABLE)
            return result;
        bytes->assign(info->Size, 0);
        // info->Data still points into *bytes after the return, so the vector must not be resized
        // or destroyed while info is in use.
        info->Data = bytes->data();
        info->DataSize = info->Size;
    }
    return RESULT_SUCCESS;
}
