// Every layer of the real files of the corpus, loaded as a host loads it, against an independent reader
// (psd-tools, through tests/oracles/layers_dump.py): names, rectangles, opacity, blend keys, clipping, flags,
// the stored samples of each channel and the user mask. Files whose layers cannot load fail with a clear
// code.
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
            s >> c.Id >> c.Width >> c.Height >> c.Digest >> c.Offset;
            file->Layers.back().Channels.push_back(c);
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

// What the codec's rules say about a layer: the result, or success.
int32_t ExpectedResult(const OracleFile& file, const OracleLayer& layer) {
    if (file.Mode != 1 && file.Mode != 3 && file.Mode != 4)
        return RESULT_BAD_FORMAT;
    if (layer.Right < layer.Left || layer.Bottom < layer.Top)
        return RESULT_BAD_FORMAT;
    if (layer.Right == layer.Left || layer.Bottom == layer.Top)
        return RESULT_SUCCESS;
    if (layer.MaskLength != 0 && layer.MaskLength != 20 && layer.MaskLength != 36)
        return RESULT_BAD_FORMAT;
    const int colours = file.Mode == 1 ? 1 : file.Mode == 3 ? 3 : 4;
    for (int id = 0; id < colours; ++id)
        if (std::find(layer.Ids.begin(), layer.Ids.end(), id) == layer.Ids.end())
            return RESULT_BAD_FORMAT;
    return RESULT_SUCCESS;
}

class CorpusLayerTest : public TrackedTest {};

TEST_F(CorpusLayerTest, EveryLayerOfTheLayeredFilesLoadsAsTheIndependentReaderStoresIt) {
    PSD_REQUIRE_CORPUS();
    std::vector<std::string> paths;
    for (const CorpusEntry& row : ReadCorpusManifest())
        if (row.Layers == "load")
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

    int loaded = 0, refused = 0, empty = 0;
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
            const int32_t expected = ExpectedResult(of, layer);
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
            ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
            ASSERT_EQ(h.Load.LayerIndex, int32_t(r));
            EXPECT_EQ(h.Info.Width, layer.Right - layer.Left);
            EXPECT_EQ(h.Info.Height, layer.Bottom - layer.Top);
            RunLoad(h, name);
            EXPECT_EQ(h.Result, expected);
            if (h.Result != RESULT_SUCCESS) {
                ++refused;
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
            if (!layer.Known)
                continue;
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
            const int bytesPerPixel = bpp / 8;
            const bool hasAlpha = byId.count(-1) && byId[-1]->Width > 0 && byId[-1]->Height > 0;
            if (of.Mode == 4) {
                std::vector<Bytes> stored(4);
                for (int id = 0; id < 4; ++id) {
                    const OracleChannel* c = byId[id];
                    ASSERT_GE(c->Offset, 0);
                    stored[size_t(id)].assign(blob.begin() + c->Offset,
                                              blob.begin() + c->Offset + int64_t(w) * ht);
                }
                ASSERT_EQ(bpp, 32);
                // Through the document's own profile when the codec finds it usable.
                _PROFILEINFO own{};
                Bytes profile;
                ASSERT_EQ(DescribeProfile(CorpusDir() + "/" + path, &own, &profile), RESULT_SUCCESS);
                const std::vector<Bytes> rgb =
                    KernelCmykMerge(stored[0], stored[1], stored[2], stored[3], w, ht, profile);
                for (int32_t y = 0; y < ht; ++y) {
                    Bytes delivered;
                    for (int32_t x = 0; x < w; ++x)
                        delivered.insert(delivered.end(), h.Rows[size_t(y)].begin() + 4 * x,
                                         h.Rows[size_t(y)].begin() + 4 * x + 3);
                    EXPECT_EQ(delivered, rgb[size_t(y)]) << "row " << y;
                }
                if (hasAlpha) {
                    EXPECT_EQ(Digest(PlaneOf(h.Rows, w, 4, 3)), byId[-1]->Digest);
                }
            } else if (of.Mode == 3) {
                ASSERT_EQ(bpp, hasAlpha ? 32 : 24);
                for (int id = 0; id < 3; ++id)
                    EXPECT_EQ(Digest(PlaneOf(h.Rows, w, bytesPerPixel, id)), byId[id]->Digest)
                        << "channel " << id;
                if (hasAlpha) {
                    EXPECT_EQ(Digest(PlaneOf(h.Rows, w, 4, 3)), byId[-1]->Digest);
                }
            } else {
                ASSERT_EQ(bpp, hasAlpha ? 32 : 8);
                EXPECT_EQ(Digest(PlaneOf(h.Rows, w, bytesPerPixel, 0)), byId[0]->Digest);
                if (hasAlpha) {
                    EXPECT_EQ(PlaneOf(h.Rows, w, 4, 1), PlaneOf(h.Rows, w, 4, 0));
                    EXPECT_EQ(PlaneOf(h.Rows, w, 4, 2), PlaneOf(h.Rows, w, 4, 0));
                    EXPECT_EQ(Digest(PlaneOf(h.Rows, w, 4, 3)), byId[-1]->Digest);
                }
            }

            // The user mask over the layer rectangle, in the default colour where the mask does not reach.
            if (!byId.count(-2)) {
                EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
                continue;
            }
            const OracleChannel& m = *byId[-2];
            ASSERT_TRUE(h.Mask.Flags & BITMAP_ALLOCATED);
            ASSERT_EQ(h.Mask.Width, w);
            ASSERT_EQ(h.Mask.Height, ht);
            for (int32_t y = 0; y < ht; ++y) {
                Bytes row(size_t(h.Mask.BytesPerLine));
                V_GetBitmapRow(&h.Mask, row.data(), y, uint32_t(row.size()));
                Bytes expectedRow(size_t(w), uint8_t(layer.MaskDefault));
                for (int32_t x = 0; x < w; ++x) {
                    const int64_t mx = int64_t(x) + layer.Left - layer.MaskLeft;
                    const int64_t my = int64_t(y) + layer.Top - layer.MaskTop;
                    if (mx >= 0 && mx < m.Width && my >= 0 && my < m.Height)
                        expectedRow[size_t(x)] = blob[size_t(m.Offset + my * m.Width + mx)];
                }
                EXPECT_EQ(Bytes(row.begin(), row.begin() + w), expectedRow) << "mask row " << y;
            }
        }
    }
    std::printf("corpus layers: %d loaded, %d empty, %d refused by the codec's rules\n", loaded, empty,
                refused);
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

TEST_F(CorpusLayerTest, SixteenBitDocumentsKeepTheirLayersOutsideTheOrdinarySection) {
    PSD_REQUIRE_CORPUS();
    for (const CorpusEntry& row : ReadCorpusManifest()) {
        if (row.Lr16Lr32.rfind("Lr16", 0) != 0)
            continue;
        SCOPED_TRACE(row.Path);
        const Bytes file = ReadFileBytes(CorpusDir() + "/" + row.Path);
        HostLoad h;
        AskLayer(h, file, 0, true);
        ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
        EXPECT_EQ(h.Info.LayerCount, 0);
        RunLoad(h, U16(CorpusDir() + "/" + row.Path));
        EXPECT_EQ(h.Result, RESULT_BAD_LAYER_SETUP);
    }
}

} // namespace
