// Layers of 16- and 32-bit documents kept in the Lr16 / Lr32 tagged block after the global layer mask
// information: found past other blocks, counted by the query, loaded as the same layers are from the layer
// info, and refused with a clear code when the block's lengths disagree with its section or its contents.
#include "API/Filters/Psd/Common/Layer.h"
#include "support/HostDriver.h"
#include "support/LayerSupport.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

Bytes Samples16(size_t count, uint32_t seed) {
    Bytes b(2 * count);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t((i / 3) % 2 ? seed * 7 + i / 6 : i * 37 + seed);
    return b;
}

BuiltLayer Layer16(int32_t top, int32_t left, int32_t bottom, int32_t right, const std::vector<int16_t>& ids,
                   uint16_t compression, uint32_t seed) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    for (int16_t id : ids)
        layer.Channels.push_back(BuiltChannel{
            id, Samples16(size_t(int64_t(right - left) * (bottom - top)), seed + uint32_t(id + 2)),
            compression, 2});
    layer.Name = "deep";
    return layer;
}

// A 16-bit RGB document with three layers: raw with transparency and a user mask, an empty one, packed.
PsdBuilder DeepDocument() {
    PsdBuilder doc = FlatDocument(3, 3, 6, 7, 16);
    BuiltLayer masked = Layer16(1, 1, 4, 6, {-1, 0, 1, 2, -2}, 0, 1);
    Bytes mask;
    for (uint32_t v : {2u, 2u, 4u, 5u})
        AppendBE32(mask, v);
    mask.insert(mask.end(), {0x30, 0, 0, 0});
    masked.MaskData = mask;
    masked.Channels.back().Samples = Samples16(2 * 3, 9);
    doc.Layers.push_back(masked);
    doc.Layers.push_back(Layer16(0, 0, 0, 0, {-1, 0, 1, 2}, 0, 2));
    doc.Layers.push_back(Layer16(0, 2, 6, 7, {0, 1, 2}, 1, 3));
    return doc;
}

// The same document with its layers in the Lr16 block, after two other blocks (the second padded to 4).
PsdBuilder InBlock(PsdBuilder doc, const std::string& key = "Lr16") {
    doc.LayerBlockKey = key;
    AppendText(doc.BlocksBeforeLayers, "8BIMMt16");
    AppendBE32(doc.BlocksBeforeLayers, 0);
    AppendText(doc.BlocksBeforeLayers, "8BIMLMsk");
    AppendBE32(doc.BlocksBeforeLayers, 14);
    doc.BlocksBeforeLayers.resize(doc.BlocksBeforeLayers.size() + 16, 0);
    return doc;
}

// Offset of the layer block's length field.
size_t BlockLengthAt(const Bytes& file, const std::string& key = "Lr16") {
    const std::string tag = "8BIM" + key;
    const auto found = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    EXPECT_NE(found, file.end());
    return size_t(found - file.begin()) + 8;
}

class LayerInfoBlocksTest : public TrackedTest {};

TEST_F(LayerInfoBlocksTest, LayersOfTheBlockLoadAsTheSameLayersOfTheLayerInfo) {
    const PsdBuilder plain = DeepDocument();
    const Bytes ordinary = plain.Build();
    const Bytes blocked = InBlock(plain).Build();
    for (int32_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        HostLoad a, b;
        LoadLayerAsHost(a, ordinary, index, true);
        LoadLayerAsHost(b, blocked, index, true);
        EXPECT_EQ(b.Info.LayerCount, 2);
        ASSERT_EQ(a.Result, RESULT_SUCCESS);
        ASSERT_EQ(b.Result, RESULT_SUCCESS);
        EXPECT_EQ(b.Info.BitsPerPixel, a.Info.BitsPerPixel);
        EXPECT_EQ(b.Rows, a.Rows);
        EXPECT_EQ(b.Layer.Left, a.Layer.Left);
        EXPECT_EQ(b.Mask.Flags & BITMAP_ALLOCATED, a.Mask.Flags & BITMAP_ALLOCATED);
        ASSERT_FALSE(b.Rows.empty());
        // Samples delivered at 16 bits as stored.
        const Bytes& red = plain.Layers[size_t(index == 0 ? 0 : 2)].Channels[index == 0 ? 1 : 0].Samples;
        const uint32_t s = uint32_t(red[0] << 8 | red[1]);
        EXPECT_EQ(uint32_t(b.Rows[0][0] | b.Rows[0][1] << 8), s);
    }
    HostLoad mask;
    LoadLayerAsHost(mask, blocked, 0, true);
    ASSERT_TRUE(mask.Mask.Flags & BITMAP_ALLOCATED);
}

TEST_F(LayerInfoBlocksTest, BlocksOfAnotherDepthOrPastABrokenBlockHoldNoLayers) {
    // Lr16 in an 8-bit document, Lr32 in a 16-bit one: not the document's layers.
    PsdBuilder eight = FlatDocument(3, 3, 6, 7, 8);
    eight.Layers.push_back(Layer16(0, 0, 2, 2, {0, 1, 2}, 0, 4));
    const Bytes broken = [] {
        // The block before the layers claims more than its section holds: the walk stops there.
        Bytes file = InBlock(DeepDocument()).Build();
        const size_t lmsk = BlockLengthAt(file, "LMsk");
        PatchBE32(file, lmsk, 0x00100000);
        return file;
    }();
    const struct {
        const char* What;
        Bytes File;
    } cases[] = {{"Lr16 of an 8-bit document", InBlock(eight).Build()},
                 {"Lr32 of a 16-bit document", InBlock(DeepDocument(), "Lr32").Build()},
                 {"behind a block running past the section", broken}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        HostLoad h;
        AskLayer(h, c.File, 0);
        ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
        EXPECT_EQ(h.Info.LayerCount, 0);
        RunLoad(h, WriteTempFile("doc.psd", c.File));
        EXPECT_EQ(h.Result, RESULT_BAD_LAYER_SETUP);
    }
}

TEST_F(LayerInfoBlocksTest, BlocksWhoseLengthsDisagreeAreRefused) {
    const Bytes good = InBlock(DeepDocument()).Build();
    const size_t at = BlockLengthAt(good);
    const uint32_t length = psd::GetBE32(&good[at]);
    const struct {
        const char* What;
        uint32_t Length;
        int32_t InfoResult;
    } cases[] = {
        {"past its section", length + 64, RESULT_BAD_FORMAT},
        {"beyond 2 GiB", 0xFFFFFFF0u, RESULT_BAD_FORMAT},
        {"too short for the count", 1, RESULT_BAD_FORMAT},
        {"ending inside the first record", 20, RESULT_BAD_FORMAT},
        // The last layer's packed rows reach past the block: refused as rows cut short.
        {"ending inside the channel data", length - 1, RESULT_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes file = good;
        PatchBE32(file, at, c.Length);
        HostLoad h;
        AskLayer(h, file, 1);
        EXPECT_EQ(h.InfoResult, c.InfoResult);
        // The load refuses on its own, with the bitmap the good file's query asked for.
        HostLoad load;
        AskLayer(load, good, 1, true);
        ASSERT_EQ(load.InfoResult, RESULT_SUCCESS);
        RunLoad(load, WriteTempFile("doc.psd", file));
        EXPECT_EQ(load.Result, c.InfoResult);
        EXPECT_FALSE(load.Mask.Flags & BITMAP_ALLOCATED);
    }
    // The layers before the one cut short keep loading.
    Bytes cut = good;
    PatchBE32(cut, at, length - 1);
    HostLoad first;
    LoadLayerAsHost(first, cut, 0);
    EXPECT_EQ(first.Result, RESULT_SUCCESS);
}

// Big-endian floats across and beyond [0, 1].
Bytes Floats(size_t count, uint32_t seed) {
    static const float values[] = {0.0f, 0.5f, 1.0f, 0.002f, 0.18f, 3.0f, -0.5f, 0.75f, std::nanf(""), 0.04f};
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[(i + seed) % 10], 4);
        AppendBE32(b, bits);
    }
    return b;
}

// The 16-bit encoding of a 32-bit float: clamped, colour through the sRGB curve, round(65535 x v).
int Encoded16(const uint8_t* p, bool color) {
    const uint32_t bits = psd::GetBE32(p);
    float v;
    std::memcpy(&v, &bits, 4);
    double x = std::isnan(v) ? 0.0 : v < 0.0f ? 0.0 : v > 1.0f ? 1.0 : double(v);
    if (color)
        x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return int(std::floor(65535.0 * x + 0.5));
}

// The 8-bit sample of the mask bitmap: the encoding, floor(s x 255 / 65535).
int Composed(const uint8_t* p, bool color) {
    return Encoded16(p, color) * 255 / 65535;
}

TEST_F(LayerInfoBlocksTest, ThirtyTwoBitLayersOfTheLr32BlockComeAtSixteenBitsThroughTheFloatMapping) {
    for (uint16_t compression : {uint16_t(0), uint16_t(2), uint16_t(3)}) {
        SCOPED_TRACE(compression);
        PsdBuilder doc = FlatDocument(3, 3, 3, 5, 32);
        doc.LayerBlockKey = "Lr32";
        // An earlier layer with packed rows is stepped over; the one asked for has transparency and a mask.
        BuiltLayer packed;
        packed.Bottom = 1;
        packed.Right = 2;
        for (int16_t id : {0, 1, 2})
            packed.Channels.push_back(BuiltChannel{id, Floats(2, 1), 1, 4});
        BuiltLayer layer;
        layer.Top = 1;
        layer.Bottom = 3;
        layer.Right = 3;
        for (int16_t id : {-1, 0, 1, 2})
            layer.Channels.push_back(BuiltChannel{id, Floats(6, uint32_t(id + 3)), compression, 4});
        for (uint32_t v : {1u, 1u, 2u, 3u})
            AppendBE32(layer.MaskData, v);
        layer.MaskData.insert(layer.MaskData.end(), {10, 0, 0, 0});
        layer.Channels.push_back(BuiltChannel{-2, Floats(2, 7), compression, 4});
        doc.Layers = {packed, layer};
        const Bytes file = doc.Build();
        HostLoad h;
        LoadLayerAsHost(h, file, 1, true);
        ASSERT_EQ(h.Result, RESULT_SUCCESS);
        ASSERT_EQ(h.Info.BitsPerPixel, 64);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x)
                for (int k = 0; k < 4; ++k) {
                    const Bytes& stored = layer.Channels[size_t(k == 3 ? 0 : k + 1)].Samples;
                    const uint8_t* got = &h.Rows[size_t(y)][size_t(8 * x + 2 * k)];
                    EXPECT_EQ(got[0] | got[1] << 8, Encoded16(&stored[size_t(4 * (3 * y + x))], k < 3))
                        << "row " << y << " column " << x << " sample " << k;
                }
        // The mask, linear, inside its rectangle of the layer; the default colour around it.
        ASSERT_TRUE(h.Mask.Flags & BITMAP_ALLOCATED);
        Bytes row(size_t(h.Mask.BytesPerLine));
        V_GetBitmapRow(&h.Mask, row.data(), 0, uint32_t(row.size()));
        EXPECT_EQ(int(row[0]), 10);
        EXPECT_EQ(int(row[1]), Composed(&layer.Channels[4].Samples[0], false));
        EXPECT_EQ(int(row[2]), Composed(&layer.Channels[4].Samples[4], false));
        // The packed layer itself is refused, as packed 32-bit data are everywhere.
        HostLoad refused;
        AskLayer(refused, file, 0);
        EXPECT_EQ(refused.InfoResult, RESULT_UNSUPPORTED_COMPRESSION);
    }
}

} // namespace
