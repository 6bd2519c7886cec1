// Real documents made by other programs: every composite the codec reads by the manifest's facts is described
// by fltInfo and loaded at the depth it reports; every other gets a negative result from one of them. Loaded
// composites are compared with the stored planes as psd-tools decodes them: exactly for bitmap, grey,
// duotone, indexed and RGB; 32-bit grey and RGB within 1/255 of the sRGB encoding of the stored floats; for
// CMYK and Lab, within a small tolerance of a LittleCMS conversion of those
// planes (tests/oracles/psd_composite.py).
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/Psd.h"
#include "support/CorpusManifest.h"
#include "support/TestFiles.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

std::string TestName(const ::testing::TestParamInfo<CorpusEntry>& param) {
    std::string name = param.param.Path;
    if (name.rfind("psd-tools/", 0) == 0)
        name = name.substr(10);
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

const char* kPython = "/usr/bin/python3";

bool OracleAvailable() {
    static const bool available = [] {
        FILE* f = fopen(kPython, "rb");
        if (!f)
            return false;
        fclose(f);
        const std::string probe =
            std::string(kPython) + " -c 'import psd_tools, PIL.ImageCms, numpy' 2>/dev/null";
        return std::system(probe.c_str()) == 0;
    }();
    return available;
}

// Runs the oracle; false when it could not decode the file.
bool RunOracle(const std::string& arguments, Bytes* out) {
    const std::string command = std::string(kPython) + " " +
                                ShellQuote(std::string(PSD_SOURCE_DIR) + "/tests/oracles/psd_composite.py") +
                                " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    out->clear();
    uint8_t chunk[1 << 16];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out->insert(out->end(), chunk, chunk + n);
    return pclose(pipe) == 0;
}

struct Loaded {
    int32_t Result = 0;
    int32_t InfoResult = 0;
    uint32_t Source = 0, Notes = 0; // the query's answer for the composite request
    _FILEINFO Info{};
    std::vector<Bytes> Rows;
};

struct Sink {
    Loaded* Out;
    size_t RowBytes;
};

int32_t CollectRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t user) {
    Sink* sink = reinterpret_cast<Sink*>(user);
    sink->Out->Rows.emplace_back(row, row + sink->RowBytes);
    return RESULT_SUCCESS;
}

// As a host does it: the query first, then the load at the size and depth it reported. compositeFlags asks
// for the stored merged image (what this suite checks against the stored planes) or for a render.
Loaded QueryAndLoad(const std::string& path, uint32_t compositeFlags = LOAD_COMPOSITE_STORED) {
    Loaded out;
    const std::u16string name = U16(path);
    psd::PsdCodec codec;
    out.Info.StructSize = FILEINFO_FULL_SIZE;
    const REDIRECTED_HANDLE file = V_RedirectedOpen(name.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    if (file == INVALID_REDIRECTED_HANDLE) {
        out.InfoResult = RESULT_OPEN_FAILED;
        return out;
    }
    _LOADDISPATCH request{};
    request.CompositeFlags = compositeFlags;
    _INFODISPATCH info{file, &out.Info, &request};
    out.InfoResult = codec.fltInfo(&info);
    out.Source = request.CompositeSource;
    out.Notes = request.CompositeNotes;
    V_RedirectedClose(file);
    if (out.InfoResult != RESULT_SUCCESS)
        return out;
    _BITMAPHANDLE bitmap{};
    bitmap.Width = out.Info.Width;
    bitmap.Height = out.Info.Height;
    bitmap.BitsPerPixel = out.Info.BitsPerPixel;
    bitmap.BytesPerLine = int32_t((int64_t(bitmap.BitsPerPixel) * bitmap.Width + 31) / 32 * 4);
    Sink sink{&out, size_t((int64_t(bitmap.BitsPerPixel) * bitmap.Width + 7) / 8)};
    _LOADDISPATCH load{};
    load.FileName = name.c_str();
    load.Bitmap = &bitmap;
    load.RowCallback = CollectRow;
    load.UserData = reinterpret_cast<uint64_t>(&sink);
    load.FileInfo = &out.Info;
    load.CompositeFlags = compositeFlags;
    out.Result = codec.fltLoad(&load);
    return out;
}

// Whether the codec reads a composite, from the manifest's facts and the codec's rules: version 1 or 2, no
// multichannel, depths 1, 8 and 16, and 32 for grey and RGB; compression 0 to 3;
// 16-bit CMYK without alpha only; and raw data that the file can hold.
bool CodecReadsComposite(const CorpusEntry& row) {
    if ((row.Version != 1 && row.Version != 2) || row.Mode == 7 || row.Compression > 3)
        return false;
    if (row.Depth == 32 && row.Mode != 1 && row.Mode != 3)
        return false;
    if (row.Depth != 1 && row.Depth != 8 && row.Depth != 16 && row.Depth != 32)
        return false;
    if (row.Mode == 4 && row.Depth == 16 && row.Channels >= 5)
        return false;
    const int64_t rawBytes = (row.Width * row.Depth + 7) / 8 * row.Height * row.Channels;
    return row.Compression != 0 || rawBytes <= row.FileBytes;
}

double EncodedFloat(const uint8_t* s, bool color) {
    const uint32_t bits = (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
    float f;
    std::memcpy(&f, &bits, 4);
    return ReferenceFloatEncoding(f, color);
}

uint8_t Reduced(const uint8_t* sample, int depth) {
    return depth == 16 ? uint8_t(((sample[0] << 8) | sample[1]) / 257) : sample[0];
}

class CorpusCompositeTest : public TrackedTest, public ::testing::WithParamInterface<CorpusEntry> {};

TEST_P(CorpusCompositeTest, LoadsOrRefusesAsTheManifestSays) {
    const CorpusEntry& row = GetParam();
    const std::string path = CorpusDir() + "/" + row.Path;
    const Loaded got = QueryAndLoad(path);
    if (!CodecReadsComposite(row)) {
        // Refused by the query or by the load, with a clear code.
        if (got.InfoResult == RESULT_SUCCESS)
            EXPECT_LT(got.Result, 0) << "loaded at " << got.Info.BitsPerPixel << " bits per pixel";
        else
            EXPECT_LT(got.InfoResult, 0);
        return;
    }
    ASSERT_EQ(got.InfoResult, RESULT_SUCCESS);
    ASSERT_EQ(got.Result, RESULT_SUCCESS) << "at " << got.Info.BitsPerPixel << " bits per pixel";
    ASSERT_EQ(got.Rows.size(), size_t(row.Height));

    if (!OracleAvailable())
        GTEST_SKIP() << "python3-psd-tools, python3-pil or python3-numpy missing: no peer comparison";
    if (row.Depth == 1 && row.Compression == 1 && row.Width % 8 != 0)
        GTEST_SKIP() << "psd-tools cannot decode 1-bit PackBits rows of this width";
    Bytes planes;
    ASSERT_TRUE(RunOracle("planes " + ShellQuote(path), &planes));
    const size_t rowBytes = (size_t(row.Width) * size_t(row.Depth) + 7) / 8;
    const size_t planeBytes = rowBytes * size_t(row.Height);
    ASSERT_EQ(planes.size(), planeBytes * size_t(row.Channels));
    const size_t sampleBytes = size_t(row.Depth == 16 || row.Depth == 32 ? row.Depth / 8 : 1);
    auto sample = [&](size_t c, size_t r, size_t x) {
        return &planes[c * planeBytes + r * rowBytes + x * sampleBytes];
    };
    const int32_t bpp = got.Info.BitsPerPixel;

    if (row.Mode == 4 || row.Mode == 9) {
        const size_t step = size_t(bpp / 8);
        for (size_t r = 0; r < size_t(row.Height) && step == 4; ++r)
            for (size_t x = 0; x < size_t(row.Width); ++x) {
                const size_t alpha = row.Mode == 4 ? 4 : 3;
                ASSERT_EQ(got.Rows[r][x * 4 + 3], Reduced(sample(alpha, r, x), row.Depth))
                    << "alpha at row " << r << " column " << x;
            }
        // Relative colorimetric with black point compensation, as the kernel converts, through LittleCMS's
        // full pipeline or its optimised approximation (which the kernel may use for speed). A CMYK
        // document whose own profile the codec finds usable goes through that profile, which the oracle
        // takes from the file itself; others through the kernel's fallback.
        _PROFILEINFO own{};
        ASSERT_EQ(DescribeProfile(path, &own), RESULT_SUCCESS);
        const std::string profile = KernelControl::CmykProfileInUse();
        std::string options = "rgb --intent 1 --bpc";
        if (row.Mode == 4 && own.Status == PROFILE_USABLE)
            options += " --embedded";
        else if (!profile.empty())
            options += " --profile " + ShellQuote(profile);
        std::string report;
        for (const char* pipeline : {"", " --optimised"}) {
            Bytes rgb;
            ASSERT_TRUE(RunOracle(options + pipeline + " " + ShellQuote(path), &rgb));
            ASSERT_EQ(rgb.size(), size_t(row.Width) * size_t(row.Height) * 3);
            const int tolerance = 3;
            int worst = 0;
            size_t off = 0;
            for (size_t r = 0; r < size_t(row.Height); ++r)
                for (size_t x = 0; x < size_t(row.Width); ++x)
                    for (size_t k = 0; k < 3; ++k) {
                        const int d =
                            std::abs(int(got.Rows[r][x * step + k]) - int(rgb[(r * row.Width + x) * 3 + k]));
                        worst = std::max(worst, d);
                        off += d > tolerance;
                    }
            if (off == 0)
                return;
            report += std::string(*pipeline ? "optimised" : "full") + " pipeline: " + std::to_string(off) +
                      " samples off, largest difference " + std::to_string(worst) + "; ";
        }
        ADD_FAILURE() << report;
        return;
    }

    if (row.Depth == 32) {
        // Within 1/255 of the encoding of psd-tools' floats.
        const size_t channels = size_t(bpp) / 16;
        const size_t colors = row.Mode == 3 ? 3 : 1;
        size_t off = 0;
        double worst = 0;
        for (size_t r = 0; r < size_t(row.Height); ++r)
            for (size_t x = 0; x < size_t(row.Width); ++x)
                for (size_t c = 0; c < channels; ++c) {
                    const uint8_t* g = &got.Rows[r][(x * channels + c) * 2];
                    const double delivered = double(g[0] | (g[1] << 8)) / 65535.0;
                    const double d = std::abs(delivered - EncodedFloat(sample(c, r, x), c < colors));
                    worst = std::max(worst, d);
                    off += d > 1.0 / 255.0;
                }
        EXPECT_EQ(off, 0u) << "largest difference " << worst * 255.0 << "/255";
        return;
    }

    // Bitmap, grey, duotone, indexed, RGB: the stored samples themselves.
    for (size_t r = 0; r < size_t(row.Height); ++r) {
        Bytes expected;
        if (bpp <= 8) {
            expected.assign(sample(0, r, 0), sample(0, r, 0) + rowBytes);
        } else {
            const size_t channels = size_t(bpp) / size_t(row.Depth);
            for (size_t x = 0; x < size_t(row.Width); ++x)
                for (size_t c = 0; c < channels; ++c) {
                    const uint8_t* s = sample(c, r, x);
                    if (sampleBytes == 2) {
                        expected.push_back(s[1]);
                        expected.push_back(s[0]);
                    } else {
                        expected.push_back(s[0]);
                    }
                }
        }
        ASSERT_EQ(got.Rows[r], expected) << "row " << r;
    }
}

// The files that hold a real merged image and whose layers use only what the renderer covers: rendered from
// the layers, they must agree with the merged image the writer stored (mean difference at most 0.5 of a
// level, at most 0.5% of the samples off by more than 2). The files listed here differ for the reason given.
struct KnownDifference {
    const char* Path;
    const char* Reason;
};
const KnownDifference KNOWN_DIFFERENCES[] = {
    // Where its lighter color child keeps the backdrop, the stored image still moves towards the child by
    // about f (1 - f) of its transparency (f the group's fill); where the child wins, by f, as rendered.
    {"psd-tools/passthrough_fill_blendmode.psd",
     "fill opacity of a pass-through group over lighter color: not a fade of the pass-through result"},
    {"psd-tools/third-party-psds/cactus_top.psd", "written without a version resource; not explained"},
};

const char* KnownReason(const std::string& path) {
    for (const KnownDifference& known : KNOWN_DIFFERENCES)
        if (path == known.Path)
            return known.Reason;
    return nullptr;
}

class CorpusRenderTest : public TrackedTest {};

TEST_F(CorpusRenderTest, RenderAgreesWithTheStoredMergedImage) {
    PSD_REQUIRE_CORPUS();
    const uint32_t uncovered =
        COMPOSITE_NOTE_ADJUSTMENTS | COMPOSITE_NOTE_EFFECTS | COMPOSITE_NOTE_APPROXIMATED;
    int agree = 0, known = 0, uncoveredFiles = 0;
    for (const CorpusEntry& row : ReadCorpusManifest()) {
        if (row.Version != 1 || row.LayerCount == 0 || row.Layers != "load")
            continue;
        const std::string path = CorpusDir() + "/" + row.Path;
        const Loaded stored = QueryAndLoad(path, LOAD_COMPOSITE_STORED);
        if (stored.InfoResult != RESULT_SUCCESS || stored.Result != RESULT_SUCCESS ||
            (stored.Notes & COMPOSITE_NOTE_NO_MERGED_IMAGE))
            continue;
        const Loaded rendered = QueryAndLoad(path, LOAD_COMPOSITE_RENDERED);
        ASSERT_EQ(rendered.InfoResult, RESULT_SUCCESS) << row.Path;
        ASSERT_EQ(rendered.Source, COMPOSITE_SOURCE_RENDERED) << row.Path;
        ASSERT_EQ(rendered.Result, RESULT_SUCCESS) << row.Path;
        ASSERT_EQ(rendered.Rows.size(), stored.Rows.size()) << row.Path;
        // The fourth sample is the picture's transparency in a render; the stored one holds it only when the
        // layer count is negative (otherwise it is an alpha channel of its own).
        const int32_t bpp = stored.Info.BitsPerPixel;
        const size_t pixelBytes = size_t(bpp / 8);
        const size_t alphaFrom = bpp == 32 ? 3 : bpp == 64 ? 6 : pixelBytes;
        const bool compareAlpha = row.LayerCount < 0;
        uint64_t total = 0, off = 0, samples = 0;
        for (size_t r = 0; r < stored.Rows.size(); ++r)
            for (size_t i = 0; i < stored.Rows[r].size(); ++i) {
                if (!compareAlpha && pixelBytes != 0 && i % pixelBytes >= alphaFrom)
                    continue;
                const int d = std::abs(int(stored.Rows[r][i]) - int(rendered.Rows[r][i]));
                total += uint64_t(d);
                off += d > 2;
                ++samples;
            }
        const bool agrees = samples == 0 || (total <= samples / 2 && off * 200 <= samples);
        const char* reason = KnownReason(row.Path);
        if (rendered.Notes & uncovered) {
            ++uncoveredFiles;
        } else if (reason != nullptr) {
            ++known;
            // A listed file that agrees is no longer a known difference: the list says why others differ.
            EXPECT_FALSE(agrees) << row.Path << " agrees now (mean difference "
                                 << double(total) / double(samples) << "): take it off the known differences";
        } else {
            ++agree;
            EXPECT_TRUE(agrees) << row.Path << ": mean difference " << double(total) / double(samples) << ", "
                                << 100.0 * double(off) / double(samples) << "% of samples off by more than 2";
        }
    }
    std::printf(
        "[ render   ] %d files agree with their stored merged image, %d differ for a known reason, %d use "
        "what the renderer leaves out\n",
        agree, known, uncoveredFiles);
    EXPECT_GT(agree, 0);
}

INSTANTIATE_TEST_SUITE_P(Manifest, CorpusCompositeTest, ::testing::ValuesIn(ReadCorpusManifest()), TestName);
// Without the corpus the suite above has no cases; this one says why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusCompositeTest);
TEST(CorpusComposite, CorpusIsThere) {
    PSD_REQUIRE_CORPUS();
    EXPECT_FALSE(ReadCorpusManifest().empty());
}

} // namespace
