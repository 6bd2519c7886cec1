// Every layer of the real files of the corpus (in the layer section, or in the Lr16 / Lr32 block of 16- and
// 32-bit documents), loaded as a host loads it, against an independent reader (psd-tools, through
// tests/oracles/layers_dump.py): names, rectangles, opacity, blend keys, clipping, flags, the stored samples
// of each channel and the user mask. Files whose layers cannot load fail with a clear code.
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "support/CorpusManifest.h"
#include "support/HostDriver.h"
#include "support/LayerSupport.h"
#include "support/TestFiles.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// ---------------------------------------------------------------------------------------------------------
// The oracle's answer.
// ---------------------------------------------------------------------------------------------------------
struct OracleChannel {
    int Id = 0, Width = 0, Height = 0;
    std::string Digest;
    int64_t Offset = -1;
    int Compression = 0;
};

struct OracleLayer {
    int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
    uint32_t MaskLength = 0;
    std::vector<int> Ids;
    bool Known = false; // psd-tools read the file
    int Opacity = 0, Clipping = 0;
    uint32_t Flags = 0;
    std::string BlendKey;
    bool HasName = false;
    std::u16string Name;
    int32_t MaskTop = 0, MaskLeft = 0, MaskBottom = 0, MaskRight = 0;
    int MaskDefault = 0;
    std::vector<OracleChannel> Channels;
    int64_t RgbOffset = -1; // Lab layers: the reference conversion to sRGB
};

struct OracleFile {
    int Mode = 0, Depth = 0;
    bool Known = false;
    std::vector<OracleLayer> Layers;
};

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::map<std::string, OracleFile> ReadOracle(const std::string& textPath) {
    std::map<std::string, OracleFile> files;
    std::ifstream in(textPath);
    std::string line;
    OracleFile* file = nullptr;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "F") {
            std::string path;
            int records = 0, known = 0;
            OracleFile f;
            s >> path >> f.Mode >> f.Depth >> records >> known;
            f.Known = known != 0;
            file = &(files[path] = f);
        } else if (kind == "L" && file) {
            OracleLayer l;
            int index = 0;
            std::string ids, rest;
            s >> index >> l.Top >> l.Left >> l.Bottom >> l.Right >> l.MaskLength >> ids;
            if (ids != "-") {
                std::stringstream idStream(ids);
                std::string id;
                while (std::getline(idStream, id, ','))
                    l.Ids.push_back(std::atoi(id.c_str()));
            }
            std::string opacity;
            s >> opacity;
            if (opacity != "-") {
                l.Known = true;
                l.Opacity = std::atoi(opacity.c_str());
                std::string blend, name;
                s >> l.Clipping >> l.Flags >> blend >> name >> l.MaskTop >> l.MaskLeft >> l.MaskBottom >>
                    l.MaskRight >> l.MaskDefault;
                l.BlendKey = FromHex(blend);
                l.HasName = name != "-";
                if (l.HasName && name != ".") {
                    const std::string units = FromHex(name);
                    for (size_t i = 0; i + 1 < units.size(); i += 2)
                        l.Name.push_back(char16_t((uint8_t(units[i]) << 8) | uint8_t(units[i + 1])));
                }
            }
            file->Layers.push_back(l);
        } else if (kind == "C" && file && !file->Layers.empty()) {
            OracleChannel c;
            s >> c.Id >> c.Width >> c.Height >> c.Digest >> c.Offset >> c.Compression;
            file->Layers.back().Channels.push_back(c);
        } else if (kind == "R" && file && !file->Layers.empty()) {
            s >> file->Layers.back().RgbOffset;
        }
    }
    return files;
}

// The oracle's digest: h = h * PRIME + byte over the samples, starting from their count.
std::string Digest(const Bytes& samples) {
    uint64_t h = samples.size();
    for (uint8_t b : samples)
        h = h * 0x100000001B3ull + b;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Byte `index` of every pixel of every delivered row: one channel of the layer.
Bytes PlaneOf(const std::vector<Bytes>& rows, int32_t width, int bytesPerPixel, int index) {
    Bytes plane;
    for (const Bytes& row : rows)
        for (int32_t x = 0; x < width; ++x)
            plane.push_back(row[size_t(x) * bytesPerPixel + index]);
    return plane;
}

// What the codec's rules say about a layer: the result, or success. Checked in the order the load meets them:
// the rectangle, the mask data, the data of the layers before it, its own data, then its composition.
int32_t ExpectedResult(const OracleFile& file, size_t index) {
    const OracleLayer& layer = file.Layers[index];
    const bool floatsRead = true;
    if (file.Depth == 32 && !floatsRead)
        return RESULT_UNSUPPORTED_BPP;
    if (layer.Right < layer.Left || layer.Bottom < layer.Top)
        return RESULT_BAD_FORMAT;
    if (layer.Right == layer.Left || layer.Bottom == layer.Top)
        return RESULT_SUCCESS;
    if (layer.MaskLength != 0 && layer.MaskLength < 20)
        return RESULT_BAD_FORMAT;
    const bool zipRead = true;
    for (size_t j = 0; j < index && !zipRead; ++j)
        for (const OracleChannel& c : file.Layers[j].Channels)
            if (c.Compression > 1)
                return RESULT_BAD_FORMAT;
    for (const OracleChannel& c : layer.Channels)
        if (c.Compression > 1 && !zipRead)
            return RESULT_UNSUPPORTED_COMPRESSION;
    const int mode = file.Mode;
    if (mode != 1 && mode != 3 && mode != 4 && mode != 8 && mode != 9)
        return RESULT_BAD_FORMAT;
    const int colours = mode == 1 || mode == 8 ? 1 : mode == 4 ? 4 : 3;
    for (int id = 0; id < colours; ++id)
        if (std::find(layer.Ids.begin(), layer.Ids.end(), id) == layer.Ids.end())
            return RESULT_BAD_FORMAT;
    return RESULT_SUCCESS;
}

// A layer as delivered: pixels of bitsPerPixel, samples of 16 bits (little-endian) at 16, 48 and 64 bits per
// pixel, else of 8.
struct Delivered {
    const std::vector<Bytes>& Rows;
    int32_t Width;
    int PixelBytes;
    int SampleBytes;
    int Sample(int32_t y, int32_t x, int k) const {
        const uint8_t* p = &Rows[size_t(y)][size_t(x) * size_t(PixelBytes) + size_t(k) * size_t(SampleBytes)];
        return SampleBytes == 2 ? p[0] | (p[1] << 8) : p[0];
    }
};

// The samples of one channel as the oracle copied them: 8-bit as stored, 16-bit as stored (big-endian), the
// 16-bit encoding of 32-bit floats.
int Reference(const Bytes& blob, const OracleChannel& c, int depth, int64_t i) {
    if (depth == 8)
        return blob[size_t(c.Offset + i)];
    const uint8_t* p = &blob[size_t(c.Offset + 2 * i)];
    return (p[0] << 8) | p[1];
}

// Whether a delivered sample (of sampleBytes) agrees with the reference. 8-bit documents: exact. Deep loads
// (grey and RGB layers of 16- and 32-bit documents delivered at 16 bits a sample): the stored 16-bit sample
// or the 16-bit encoding of the float, exact. Else the layer is composed at 8 bits: floor(s x 255 / 65535)
// for 16-bit samples (x 257 when delivered at 16 bits), within 1/255 of the 16-bit encoding for floats.
bool Agrees(int delivered, int sampleBytes, int reference, int depth, bool deep) {
    if (depth == 8 || deep)
        return delivered == reference;
    if (depth == 32) {
        const int wide = sampleBytes == 2 ? delivered : delivered * 257;
        return std::abs(wide - reference) <= 257;
    }
    const int eight = reference * 255 / 65535;
    return delivered == (sampleBytes == 2 ? eight * 257 : eight);
}

// The 8-bit samples composition works on, from the reference samples of a 16-bit channel (8-bit: as stored).
Bytes Composed8(const Bytes& blob, const OracleChannel& c, int depth, int64_t count) {
    Bytes out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const int r = Reference(blob, c, depth, i);
        out[size_t(i)] = uint8_t(depth == 8 ? r : r * 255 / 65535);
    }
    return out;
}

class CorpusLayerTest : public TrackedTest {};

TEST_F(CorpusLayerTest, EveryLayerOfTheLayeredFilesLoadsAsTheIndependentReaderStoresIt) {
    PSD_REQUIRE_CORPUS();
    // Every readable document with layer records, in its layer section or in an Lr16 / Lr32 block, large
    // documents (version 2) too.
    std::vector<std::string> paths;
    for (const CorpusEntry& row : ReadCorpusManifest())
        if (row.Mode != 7 && LayerRecordCount(row) > 0)
            paths.push_back(row.Path);
    ASSERT_FALSE(paths.empty());

    const std::string dir = WriteTempFile("oracle.marker", Bytes{});
    const std::string textPath = dir + ".txt", binPath = dir + ".bin";
    std::string command = "/usr/bin/python3 " +
                          ShellQuote(std::string(PSD_SOURCE_DIR) + "/tests/oracles/layers_dump.py") + " " +
                          ShellQuote(CorpusDir()) + " " + ShellQuote(textPath) + " " + ShellQuote(binPath);
    for (const std::string& p : paths)
        command += " " + ShellQuote(p);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::map<std::string, OracleFile> oracle = ReadOracle(textPath);
    const Bytes blob = ReadFileBytes(binPath);

    int loaded = 0, refused = 0, empty = 0, unread = 0;
    std::string refusals;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto found = oracle.find(path);
        ASSERT_NE(found, oracle.end());
        const OracleFile& of = found->second;
        const Bytes file = ReadFileBytes(CorpusDir() + "/" + path);
        const std::u16string name = U16(CorpusDir() + "/" + path);
        // The host counts the non-empty layers (Right and Bottom not zero); the query maps its index.
        int32_t hostIndex = 0;
        for (size_t r = 0; r < of.Layers.size(); ++r) {
            const OracleLayer& layer = of.Layers[r];
            if (layer.Right == 0 || layer.Bottom == 0)
                continue;
            SCOPED_TRACE(testing::Message() << "layer record " << r);
            HostLoad h;
            h.Layer.Name[0] = u'?';
            AskLayer(h, file, hostIndex++, true);
            if (!of.Known) {
                // psd-tools cannot read the file (a truncated one): nothing to compare, only a clean answer.
                if (h.InfoResult == RESULT_SUCCESS)
                    RunLoad(h, name);
                EXPECT_TRUE(h.InfoResult < 0 || h.Result <= RESULT_SUCCESS);
                ++unread;
                continue;
            }
            const int32_t expected = ExpectedResult(of, r);
            if (layer.Right < layer.Left || layer.Bottom < layer.Top) {
                // The query may refuse an inverted rectangle already; the load refuses it on its own.
                EXPECT_TRUE(h.InfoResult == RESULT_SUCCESS || h.InfoResult == RESULT_BAD_FORMAT);
                h.Load.LayerIndex = int32_t(r);
                h.Bitmap.Width = h.Bitmap.Height = 1;
                h.Bitmap.BitsPerPixel = 24;
                h.RowBytes = 3;
                RunLoad(h, name);
                EXPECT_EQ(h.Result, RESULT_BAD_FORMAT);
                ++refused;
                continue;
            }
            // The query refuses a layer whose data it cannot describe as the load would (32-bit documents:
            // their ZIP data first).
            if (h.InfoResult != RESULT_SUCCESS) {
                EXPECT_TRUE(h.InfoResult == expected || (of.Depth == 32 && h.InfoResult < 0)) << h.InfoResult;
                ++refused;
                refusals += "  " + path + " record " + std::to_string(r) + ": " +
                            std::to_string(h.InfoResult) + " (query)\n";
                continue;
            }
            ASSERT_EQ(h.Load.LayerIndex, int32_t(r));
            EXPECT_EQ(h.Info.Width, layer.Right - layer.Left);
            EXPECT_EQ(h.Info.Height, layer.Bottom - layer.Top);
            RunLoad(h, name);
            EXPECT_EQ(h.Result, expected);
            if (h.Result != RESULT_SUCCESS) {
                ++refused;
                refusals +=
                    "  " + path + " record " + std::to_string(r) + ": " + std::to_string(h.Result) + "\n";
                EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
                continue;
            }
            const int32_t w = layer.Right - layer.Left, ht = layer.Bottom - layer.Top;
            if (w == 0 || ht == 0) {
                ++empty;
                EXPECT_TRUE(h.Rows.empty());
                continue;
            }
            ++loaded;
            ASSERT_EQ(h.Rows.size(), size_t(ht));
            EXPECT_EQ(h.Layer.Left, layer.Left);
            EXPECT_EQ(h.Layer.Top, layer.Top);
            EXPECT_EQ(h.Layer.Opacity, layer.Opacity);
            EXPECT_EQ(h.Layer.Clipping, layer.Clipping);
            EXPECT_EQ(h.Layer.Flags, layer.Flags);
            EXPECT_EQ(std::string(h.Layer.BlendKey, 4), layer.BlendKey);
            EXPECT_EQ(std::u16string(h.Layer.Name), layer.HasName ? layer.Name : u"?");

            // Channels by id, as the oracle decoded them.
            std::map<int, const OracleChannel*> byId;
            for (const OracleChannel& c : layer.Channels)
                byId[c.Id] = &c;
            const int bpp = h.Info.BitsPerPixel;
            const int depth = of.Depth;
            const int sampleBytes = bpp == 16 || bpp == 48 || bpp == 64 ? 2 : 1;
            const Delivered got{h.Rows, w, bpp / 8, sampleBytes};
            const bool hasAlpha = byId.count(-1) && byId[-1]->Width > 0 && byId[-1]->Height > 0;
            // CMYK and Lab layers are converted colours, composed at 8 bits whatever the depth.
            const bool deep = sampleBytes == 2 && of.Mode != 4 && of.Mode != 9;
            // Compares component k of every pixel with channel c; digests for 8-bit channels not copied.
            auto expectChannel = [&](int k, const OracleChannel& c, const char* what) {
                if (c.Offset < 0) {
                    ASSERT_EQ(sampleBytes, 1);
                    EXPECT_EQ(Digest(PlaneOf(h.Rows, w, bpp / 8, k)), c.Digest) << what;
                    return;
                }
                int off = 0;
                for (int32_t y = 0; y < ht; ++y)
                    for (int32_t x = 0; x < w; ++x)
                        off += !Agrees(got.Sample(y, x, k), sampleBytes,
                                       Reference(blob, c, depth, int64_t(y) * w + x), depth, deep);
                EXPECT_EQ(off, 0) << what << ": samples that disagree";
            };
            const int mode = of.Mode;
            if (mode == 4 || mode == 9) {
                ASSERT_EQ(bpp, mode == 4 || hasAlpha ? 8 * 4 * sampleBytes : 8 * 3 * sampleBytes);
                std::vector<Bytes> rgb;
                int tolerance = 0;
                if (mode == 4) {
                    std::vector<Bytes> stored(4);
                    for (int id = 0; id < 4; ++id) {
                        ASSERT_GE(byId[id]->Offset, 0);
                        stored[size_t(id)] = Composed8(blob, *byId[id], depth, int64_t(w) * ht);
                    }
                    // Through the document's own profile when the codec finds it usable.
                    _PROFILEINFO own{};
                    Bytes profile;
                    ASSERT_EQ(DescribeProfile(CorpusDir() + "/" + path, &own, &profile), RESULT_SUCCESS);
                    rgb = KernelCmykMerge(stored[0], stored[1], stored[2], stored[3], w, ht, profile);
                } else {
                    // The converter of the composite against LittleCMS, within the composite's tolerance.
                    ASSERT_GE(layer.RgbOffset, 0);
                    for (int32_t y = 0; y < ht; ++y)
                        rgb.emplace_back(blob.begin() + layer.RgbOffset + int64_t(y) * w * 3,
                                         blob.begin() + layer.RgbOffset + int64_t(y + 1) * w * 3);
                    tolerance = 3;
                }
                int off = 0;
                for (int32_t y = 0; y < ht; ++y)
                    for (int32_t x = 0; x < w; ++x)
                        for (int k = 0; k < 3; ++k) {
                            const int value = got.Sample(y, x, k) / (sampleBytes == 2 ? 257 : 1);
                            off +=
                                std::abs(value - int(rgb[size_t(y)][size_t(x) * 3 + size_t(k)])) > tolerance;
                        }
                EXPECT_EQ(off, 0) << "colour samples that disagree";
                if (hasAlpha)
                    expectChannel(3, *byId[-1], "transparency");
            } else if (mode == 3) {
                ASSERT_EQ(bpp, (hasAlpha ? 32 : 24) * (depth == 8 ? 1 : 2));
                for (int id = 0; id < 3; ++id)
                    expectChannel(id, *byId[id], id == 0 ? "red" : id == 1 ? "green" : "blue");
                if (hasAlpha)
                    expectChannel(3, *byId[-1], "transparency");
            } else {
                // Grey and duotone: 8-bit grey, grey and alpha as 32-bit colour, 16-bit grey.
                ASSERT_EQ(bpp, hasAlpha ? 32 : depth == 8 ? 8 : 16);
                expectChannel(0, *byId[0], "grey");
                if (hasAlpha) {
                    EXPECT_EQ(PlaneOf(h.Rows, w, 4, 1), PlaneOf(h.Rows, w, 4, 0));
                    EXPECT_EQ(PlaneOf(h.Rows, w, 4, 2), PlaneOf(h.Rows, w, 4, 0));
                    expectChannel(3, *byId[-1], "transparency");
                }
            }

            // The user mask over the layer rectangle, in the default colour where the mask does not reach;
            // its samples are composed at 8 bits (the host's mask bitmap is 8-bit).
            if (!byId.count(-2)) {
                EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
                continue;
            }
            const OracleChannel& m = *byId[-2];
            ASSERT_TRUE(h.Mask.Flags & BITMAP_ALLOCATED);
            ASSERT_EQ(h.Mask.Width, w);
            ASSERT_EQ(h.Mask.Height, ht);
            int off = 0;
            for (int32_t y = 0; y < ht; ++y) {
                Bytes row(size_t(h.Mask.BytesPerLine));
                V_GetBitmapRow(&h.Mask, row.data(), y, uint32_t(row.size()));
                for (int32_t x = 0; x < w; ++x) {
                    const int64_t mx = int64_t(x) + layer.Left - layer.MaskLeft;
                    const int64_t my = int64_t(y) + layer.Top - layer.MaskTop;
                    if (mx >= 0 && mx < m.Width && my >= 0 && my < m.Height)
                        off += !Agrees(row[size_t(x)], 1, Reference(blob, m, depth, my * m.Width + mx), depth,
                                       false);
                    else
                        off += row[size_t(x)] != layer.MaskDefault;
                }
            }
            EXPECT_EQ(off, 0) << "mask samples that disagree";
        }
    }
    std::printf(
        "corpus layers: %d loaded and agreeing, %d empty, %d refused by the codec's rules, %d in files "
        "psd-tools cannot read\n%s",
        loaded, empty, refused, unread, refusals.c_str());
}

TEST_F(CorpusLayerTest, FilesWhoseLayersCannotLoadGiveAClearCode) {
    PSD_REQUIRE_CORPUS();
    for (const CorpusEntry& row : ReadCorpusManifest()) {
        if (row.Layers != "refuse")
            continue;
        SCOPED_TRACE(row.Path);
        const Bytes file = ReadFileBytes(CorpusDir() + "/" + row.Path);
        HostLoad h;
        AskLayer(h, file, 0, true);
        if (h.InfoResult == RESULT_SUCCESS) {
            RunLoad(h, U16(CorpusDir() + "/" + row.Path));
            EXPECT_LT(h.Result, 0);
        } else {
            EXPECT_LT(h.InfoResult, 0);
        }
    }
}

} // namespace
