// Layer extraction: names, blend record, mask data, the walk over earlier layers' channel data, the layer
// request's checks and what it writes into the host's layer description, and failure paths that must leave
// nothing behind. Loads run as a host runs them: fltInfo with the prepared load request, then fltLoad.
#include "API/Filters/Psd/Common/Layer.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "Platform/WindowsServices/WindowsSettings.h"
#include "support/HostDriver.h"
#include "support/LayerSupport.h"
#include "support/TestSupport.h"

#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;
using psd::_Layerchannellengthinfo;
using psd::_LayerMaskData;
using psd::_LayerRecordStruct;
using psd::_PSDLayerInfoStruct;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Documents.
// ---------------------------------------------------------------------------------------------------------
Bytes Pattern(size_t n, uint32_t seed) {
    // The bytes follow from the seed alone, so a test can rebuild the samples it expects. Groups
    // of five alternate: even groups take the generator's bytes, odd groups repeat one value. With
    // seed 1, bytes 5 to 9 are all 31 + 1 = 32.
    Bytes b(n);
    // The arithmetic is unsigned, so its overflow wraps by definition and gives the same bytes on
    // each platform.
    uint32_t s = seed * 2654435761u + 7u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        // Runs and literals both, so packed rows hold both kinds of packet.
        b[i] = (i / 5) % 2 ? uint8_t(seed * 31 + i / 5) : uint8_t(s >> 16);
    }
    return b;
}

// Builds a layer of one-byte samples, with the channels in the order of ids. Channel c takes
// pattern seed * 16 + c, so up to sixteen channels of layers with neighbouring seeds all differ:
// seed 10 uses 160 to 163 for four channels, seed 11 starts at 176. A channel or layer mixed up by
// the loader therefore shows in the pixels.
BuiltLayer Layer(int32_t top, int32_t left, int32_t bottom, int32_t right, const std::vector<int16_t>& ids,
                 uint16_t compression, uint32_t seed) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    // The rectangle must not be inverted here: a negative product would turn into an enormous
    // size_t. Tests that need an inverted rectangle change the edges after this call. An empty one
    // gives 0 samples, and (-3, -5)-(6, 9) gives 14 * 9 = 126.
    const size_t samples = size_t(int64_t(right - left) * (bottom - top));
    for (size_t c = 0; c < ids.size(); ++c)
        layer.Channels.push_back(
            BuiltChannel{ids[c], Pattern(samples, seed * 16 + uint32_t(c)), compression});
    layer.Name = "Layer";
    return layer;
}

// Writes the rectangle as four big-endian words at 0, 4, 8 and 12, the default colour at 16 and
// zero flags at 17. Bytes 18 and 19 get 0x12 and 0x34, so a reader that takes them as one
// big-endian value must report 0x1234; what follows is zero.
Bytes MaskData(int32_t top, int32_t left, int32_t bottom, int32_t right, uint8_t defaultColor,
               size_t length = 20) {
    Bytes m;
    AppendBE32(m, uint32_t(top));
    AppendBE32(m, uint32_t(left));
    AppendBE32(m, uint32_t(bottom));
    AppendBE32(m, uint32_t(right));
    m.push_back(defaultColor);
    m.push_back(0);
    while (m.size() < length)
        m.push_back(uint8_t(m.size() == 18 ? 0x12 : m.size() == 19 ? 0x34 : 0));
    return m;
}

// Expected 32-bit rows of an RGB layer with transparency: red, green, blue, alpha per pixel.
std::vector<Bytes> RgbaRows(const BuiltLayer& layer) {
    // The ids fix the order of the samples within a pixel, so the same call serves layers that
    // store transparency first and those that store it between the colours.
    return Interleave(layer, {0, 1, 2, -1});
}

// ---------------------------------------------------------------------------------------------------------
// LoadLayer itself, over a memory file, for what the host does not see.
// ---------------------------------------------------------------------------------------------------------
struct DirectLoad {
    int32_t Result = 0;
    _LAYERINFO Layer;
    _BITMAPHANDLE Output;
    // The directory filled by ReadLayerRecords refers to this vector instead of holding its own
    // records, so the vector must live as long as the directory is used. Kept here, it can also be
    // inspected after the load.
    std::vector<_LayerRecordStruct> Records;
    // Stays at -1 when LoadDirect stops before the load, which cannot be mistaken for a file
    // position.
    int64_t PositionAfter = -1;
    DirectLoad() {
        // Zeroed flags tell the destructor that there is no bitmap to free yet, and a zeroed name
        // reads as an empty string when the load writes none. StructSize is then set because a
        // layer description of another size is refused.
        std::memset(&Layer, 0, sizeof Layer);
        std::memset(&Output, 0, sizeof Output);
        Layer.StructSize = LAYERINFO_SIZE;
    }
    // Releases the bitmap also when a failed ASSERT leaves the test early. The flag is checked
    // first because a failed load may have created nothing.
    ~DirectLoad() {
        if (Output.Flags & BITMAP_ALLOCATED)
            V_FreeBitmap(&Output);
    }
};

// Not zero, so a loader that went back to the start of the file instead of to its caller's
// position would be caught.
constexpr int64_t ENTRY_POSITION = 7;

// Takes the steps in the order the loader needs: open, read the directory, then load by record
// index. It returns void because ASSERT_EQ can only be used in such functions; a failed assertion
// leaves this function, not the test that called it.
void LoadDirect(DirectLoad& d, const PsdBuilder& doc, int32_t index) {
    const Bytes file = doc.Build();
    const REDIRECTED_HANDLE handle = KernelControl::OpenMemoryFile(file.data(), file.size());
    _PSDLayerInfoStruct directory{};
    uint32_t nonEmpty = 0;
    ASSERT_EQ(ReadLayerRecords(handle, &directory, &d.Records, &nonEmpty), RESULT_SUCCESS);
    // Reading the directory has moved the file position, so a known one is set just before the
    // call under test.
    V_RedirectedSeek(handle, ENTRY_POSITION, SEEK_FROM_START);
    d.Result = psd::LoadLayer(&d.Output, sizeof(_BITMAPHANDLE), &d.Layer, &directory, handle, index,
                              doc.ColorMode, doc.Depth);
    // Seeking by zero from the current position moves nothing and returns where the loader left
    // the file.
    d.PositionAfter = V_RedirectedSeek(handle, 0, SEEK_FROM_CURRENT);
    V_RedirectedClose(handle);
}

class LayerLoadTest : public TrackedTest {};

// ---------------------------------------------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------------------------------------------
struct NameCase {
    const char* What;
    // Kept as raw bytes, since what they mean depends on CodePage.
    std::string Pascal;
    std::u16string Unicode;
    // Separate from the text because an empty block differs from an absent one: the first yields
    // an empty name, the second falls back to the Pascal name.
    bool WriteUnicode;
    bool BlockBeforeUnicode;
    uint32_t CodePage;
    // The complete name after the load. It is the host's own text where the file offers nothing
    // usable.
    std::u16string Expected;
};

TEST_F(LayerLoadTest, NameComesFromUnicodeBlockElsePascalThroughTheAnsiCodePage) {
    const std::u16string longName(300, u'x');
    // The Windows-1252 case pairs byte E9 with byte 80. The first has the same value in Unicode,
    // but the second becomes U+20AC, so copying bytes straight into UTF-16 units would pass for
    // one and fail for the other. The UTF-8 cases do the same for characters of two bytes.
    const NameCase cases[] = {
        {"luni longer than the Pascal name wins", "short", u"A much longer name", true, false, 1252,
         u"A much longer name"},
        {"luni after another tagged block", "short", u"second block", true, true, 1252, u"second block"},
        {"empty luni counts as found", "pascal", u"", true, false, 1252, u""},
        {"luni cut to the 259 units of the field", "p", longName, true, false, 1252,
         std::u16string(259, u'x')},
        {"Pascal name in Windows-1252", "Caf\xE9 \x80", u"", false, false, 1252, u"Caf\u00E9 \u20AC"},
        {"Pascal name when only other blocks follow", "plain", u"", false, true, 1252, u"plain"},
        {"Pascal name ends before 8BIM", "ab8BIMcd", u"", false, false, 1252, u"ab"},
        {"Pascal name starting with 8BIM keeps the host's", "8BIMxyz", u"", false, false, 1252, u"host name"},
        {"empty Pascal name keeps the host's", "", u"", false, false, 1252, u"host name"},
        {"UTF-8 code page converts by characters", "\xC3\xA9t\xC3\xA9", u"", false, false, 65001,
         u"\u00E9t\u00E9"},
        {"UTF-8 cut at 8BIM after a two-byte character",
         "\xC3\xA9"
         "8BIM",
         u"", false, false, 65001, u"\u00E9"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.What);
        // The code page is shared by the whole process and has to be set before the load that
        // converts the name. It is put back to 1252 after the loop so that later tests do not
        // inherit 65001.
        WindowsSettings::SetAnsiCodePage(c.CodePage);
        PsdBuilder doc = FlatDocument(3, 3, 4, 4);
        BuiltLayer layer = Layer(0, 0, 2, 2, {0, 1, 2}, 0, 1);
        layer.Name = c.Pascal;
        layer.UnicodeName = c.Unicode;
        layer.WriteUnicodeName = c.WriteUnicode;
        if (c.BlockBeforeUnicode && c.WriteUnicode) {
            // The builder writes luni first; put another block in front of it by hand.
            layer.WriteUnicodeName = false;
            // The name is cleared as well as switched off, leaving the hand-made block below as
            // the one source of the Unicode name.
            layer.UnicodeName.clear();
            Bytes blocks;
            AppendText(blocks, "8BIMlsct");
            AppendBE32(blocks, 4);
            AppendBE32(blocks, 0);
            AppendText(blocks, "8BIMluni");
            // The block's length covers the four-byte character count and two bytes per UTF-16
            // unit. For "second block", 12 units, it is 4 + 24 = 28, while the count that follows
            // is 12.
            AppendBE32(blocks, uint32_t(4 + 2 * c.Unicode.size()));
            AppendBE32(blocks, uint32_t(c.Unicode.size()));
            for (char16_t u : c.Unicode)
                AppendBE16(blocks, uint16_t(u));
            layer.ExtraBlocks = blocks;
        } else if (c.BlockBeforeUnicode) {
            // The same foreign block, but with no Unicode name behind it: the search has to step
            // over it, reach the end and fall back to the Pascal name.
            AppendText(layer.ExtraBlocks, "8BIMlsct");
            AppendBE32(layer.ExtraBlocks, 4);
            AppendBE32(layer.ExtraBlocks, 0);
        }
        doc.Layers.push_back(layer);
        HostLoad h;
        const std::u16string host = u"host name";
        // The name is put in before the load so that a case where the file gives none can show it
        // untouched. No terminator is copied, so the comparison counts on the rest of the field
        // being zero.
        std::copy(host.begin(), host.end(), h.Layer.Name);
        LoadLayerAsHost(h, doc.Build(), 0);
        EXPECT_EQ(h.Result, RESULT_SUCCESS);
        EXPECT_EQ(h.Name(), c.Expected);
    }
    WindowsSettings::SetAnsiCodePage(1252);
}

TEST_F(LayerLoadTest, PaddedNameLocatesTheAdditionalInformation) {
    // Length byte and name padded to 4: names of 0 to 3 characters take 4 bytes, 4 characters take 8.
    for (size_t length = 0; length <= 4; ++length) {
        SCOPED_TRACE(length);
        PsdBuilder doc = FlatDocument(3, 3, 4, 4);
        BuiltLayer layer = Layer(0, 0, 2, 2, {0, 1, 2}, 0, 2);
        layer.Name = std::string(length, 'n');
        // Ranges that are not empty make the reader use their stored length. With an empty list, a
        // reader that ignored that length would still arrive at the name.
        layer.BlendingRanges = Bytes(8, 0xFF);
        AppendText(layer.ExtraBlocks, "8BIMlsct");
        AppendBE32(layer.ExtraBlocks, 4);
        AppendBE32(layer.ExtraBlocks, 0);
        doc.Layers.push_back(layer);
        DirectLoad d;
        LoadDirect(d, doc, 0);
        ASSERT_EQ(d.Result, RESULT_SUCCESS);
        const _LayerRecordStruct& r = d.Records[0];
        const uint32_t padded = length < 4 ? 4 : 8;
        // The first 34 bytes are the rectangle (16), the channel count (2), the blend fields (12)
        // and the extra data's length (4), with 6 more for each of three channels. Then come an
        // empty mask's length (4), the ranges' length (4), the ranges (8) and the padded name. A
        // name of 3 characters gives 72, one of 4 gives 76.
        EXPECT_EQ(r.AdditionalInfoOffset, r.RecordOffset + 34 + 6 * 3 + 4 + 4 + 8 + padded);
        // One block: signature 4, key 4, length 4 and data 4. The count starts at the signature,
        // not at the block's data.
        EXPECT_EQ(r.AdditionalInfoLength, 16u);
        EXPECT_EQ(std::u16string(d.Layer.Name), length ? std::u16string(length, u'n') : u"");
        // A successful load leaves the file where it found it.
        EXPECT_EQ(d.PositionAfter, ENTRY_POSITION);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Blend record, flags, position.
// ---------------------------------------------------------------------------------------------------------
TEST_F(LayerLoadTest, BlendRecordAndConvertedFlagsReachTheLayerInfo) {
    // The pairs show bit 1 inverted and bit 4 dropped, with bits 0 and 3 kept. Stored 0x18 becomes
    // 0x1A by the inversion and 0x0A without bit 4.
    const struct {
        uint8_t Stored;
        uint32_t Expected;
    } cases[] = {{0x00, 0x02}, {0x02, 0x00}, {0x09, 0x0B}, {0x18, 0x0A}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Stored));
        PsdBuilder doc = FlatDocument(3, 3, 8, 8);
        BuiltLayer layer = Layer(20, 30, 23, 35, {0, 1, 2}, 1, 3);
        layer.Flags = c.Stored;
        layer.Opacity = 77;
        layer.Clipping = 1;
        // Four characters with a trailing space and no terminator, which is why the check below
        // builds its string from exactly four.
        layer.BlendKey = "mul ";
        doc.Layers.push_back(layer);
        HostLoad h;
        // Bits and positions that the file cannot produce are put in first, so the checks fail if
        // the load merges into the old values or leaves them alone.
        h.Layer.Flags = 0xFFFF0000u;
        h.Layer.Left = h.Layer.Top = 999;
        LoadLayerAsHost(h, doc.Build(), 0);
        ASSERT_EQ(h.Result, RESULT_SUCCESS);
        EXPECT_EQ(h.Layer.Flags, c.Expected);
        EXPECT_EQ(h.Layer.Opacity, 77);
        EXPECT_EQ(h.Layer.Clipping, 1);
        EXPECT_EQ(std::string(h.Layer.BlendKey, 4), "mul ");
        EXPECT_EQ(h.Layer.Left, 30);
        EXPECT_EQ(h.Layer.Top, 20);
        EXPECT_EQ(h.Layer.StructSize, LAYERINFO_SIZE);
        EXPECT_EQ(h.Rows.size(), 3u);
    }
}

TEST_F(LayerLoadTest, LayerBeyondTheCanvasIsDeliveredAtItsFullSize) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    BuiltLayer layer = Layer(-3, -5, 6, 9, {-1, 0, 1, 2}, 1, 4);
    doc.Layers.push_back(layer);
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    // The size is the layer's own, not cut to the 4 x 4 canvas: 9 - (-5) = 14 columns and 6 - (-3)
    // = 9 rows. The negative corner is handed to the host as it is.
    EXPECT_EQ(h.Info.Width, 14);
    EXPECT_EQ(h.Info.Height, 9);
    EXPECT_EQ(h.Rows, RgbaRows(layer));
    EXPECT_EQ(h.Layer.Left, -5);
    EXPECT_EQ(h.Layer.Top, -3);
    ASSERT_EQ(h.RowFlags.size(), 9u);
    // The host learns where the image begins and ends from the row flags: the first and last rows
    // carry one extra flag each, a row in between the base flag alone.
    EXPECT_EQ(h.RowFlags.front(), ROW_FLAG_BASE | ROW_FLAG_FIRST);
    EXPECT_EQ(h.RowFlags[4], ROW_FLAG_BASE);
    EXPECT_EQ(h.RowFlags.back(), ROW_FLAG_BASE | ROW_FLAG_LAST);
}

// ---------------------------------------------------------------------------------------------------------
// The walk over earlier layers.
// ---------------------------------------------------------------------------------------------------------
TEST_F(LayerLoadTest, EveryLayerIsFoundBehindTheChannelDataOfTheEarlierOnes) {
    // Channel data has no index of its own, so a layer is reached by stepping over the data of
    // those before it. One wrong size in that walk shifts every later layer, and comparing the
    // pixels of each layer shows where it went wrong.
    PsdBuilder doc = FlatDocument(3, 3, 16, 16);
    // Raw, packed, a mask of its own size, an empty packed mask, a real user mask (-3) of yet another size.
    doc.Layers.push_back(Layer(0, 0, 5, 7, {-1, 0, 1, 2}, 0, 10));
    BuiltLayer masked = Layer(2, 3, 9, 8, {-1, 0, 1, 2}, 1, 11);
    masked.MaskData = MaskData(1, 1, 4, 12, 0);
    // The mask channel is 3 rows of 11 samples, while the layer has 7 rows of 5. A walk that sized
    // channel -2 by the layer's rectangle would read the wrong number of row counts.
    masked.Channels.push_back(BuiltChannel{-2, Pattern(3 * 11, 99), 1});
    doc.Layers.push_back(masked);
    BuiltLayer emptyMask = Layer(1, 1, 4, 6, {0, 1, -1, 2}, 1, 12);
    emptyMask.MaskData = MaskData(5, 5, 8, 5, 255); // width 0, height 3: three zero row counts
    // Three rows still have three 16-bit counts, 6 bytes in all, although the rows are empty.
    // Skipping the table because the width is 0 would leave the walk 6 bytes short.
    emptyMask.Channels.push_back(BuiltChannel{-2, Bytes{0, 0, 0, 0, 0, 0}, 1, 1, true});
    doc.Layers.push_back(emptyMask);
    BuiltLayer real = Layer(0, 0, 6, 6, {-1, 0, 1, 2}, 1, 13);
    real.MaskData = MaskData(0, 0, 6, 6, 0, 36);
    // Real mask rectangle (1, 2)-(3, 5): 3 x 2, raw.
    PatchBE32(real.MaskData, 20, 1);
    PatchBE32(real.MaskData, 24, 2);
    PatchBE32(real.MaskData, 28, 3);
    PatchBE32(real.MaskData, 32, 5);
    real.Channels.push_back(BuiltChannel{-2, Pattern(36, 77), 1});
    real.Channels.push_back(BuiltChannel{-3, Bytes{1, 2, 3, 4, 5, 6}, 0});
    doc.Layers.push_back(real);
    doc.Layers.push_back(Layer(4, 4, 10, 13, {-1, 0, 1, 2}, 1, 14));
    doc.Layers.push_back(Layer(0, 0, 3, 3, {-1, 0, 1, 2}, 0, 15));
    const Bytes file = doc.Build();
    for (int32_t index = 0; index < int32_t(doc.Layers.size()); ++index) {
        SCOPED_TRACE(index);
        HostLoad h;
        LoadLayerAsHost(h, file, index);
        ASSERT_EQ(h.Result, RESULT_SUCCESS);
        BuiltLayer expected = doc.Layers[size_t(index)];
        EXPECT_EQ(h.Rows, RgbaRows(expected));
    }
}

TEST_F(LayerLoadTest, EarlierLayerWithAnInvertedRectangleHoldsNoSamples) {
    // Fill layers of some writers end at bottom -1: their channels are compression words alone.
    PsdBuilder doc = FlatDocument(3, 3, 8, 8);
    BuiltLayer fill;
    fill.Top = 0;
    // The height is -1 and has to count as no rows. Taken as a size, it would go negative or huge;
    // as it is, the walk passes four channels of one two-byte compression word each.
    fill.Bottom = -1;
    for (int16_t id : {-1, 0, 1, 2})
        fill.Channels.push_back(BuiltChannel{id, Bytes{}, 0});
    doc.Layers.push_back(fill);
    const BuiltLayer layer = Layer(1, 1, 4, 5, {-1, 0, 1, 2}, 1, 22);
    doc.Layers.push_back(layer);
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0); // the first non-empty layer: record 1
    // The query counts layers that are not empty, while the load takes a record index. The host's
    // 0 therefore becomes 1 here, because the fill layer is passed over.
    EXPECT_EQ(h.Load.LayerIndex, 1);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    EXPECT_EQ(h.Rows, RgbaRows(layer));
}

TEST_F(LayerLoadTest, UnknownCompressionInAnEarlierLayerIsBadFormatAndInTheLayerItselfUnsupported) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    BuiltLayer odd = Layer(0, 0, 2, 2, {0, 1, 2}, 0, 20);
    // The size of channel data follows from its compression, so an unknown kind in an earlier
    // layer leaves the walk with nowhere to go. In the requested layer the position is known and
    // only the decoding is impossible, hence the two different codes.
    odd.Channels[1].Compression = 4;
    odd.Channels[1].Samples = Bytes{0x78, 0x9C};
    doc.Layers.push_back(odd);
    doc.Layers.push_back(Layer(0, 0, 2, 2, {0, 1, 2}, 0, 21));
    const Bytes file = doc.Build();
    // The query refuses what the load would refuse, and the load refuses it on its own as well.
    HostLoad later;
    AskLayer(later, file, 1);
    EXPECT_EQ(later.InfoResult, RESULT_BAD_FORMAT);
    RunLoad(later, WriteTempFile("later.psd", file));
    EXPECT_EQ(later.Result, RESULT_BAD_FORMAT);
    EXPECT_TRUE(later.Rows.empty());
    HostLoad itself;
    AskLayer(itself, file, 0);
    EXPECT_EQ(itself.InfoResult, RESULT_UNSUPPORTED_COMPRESSION);
    RunLoad(itself, WriteTempFile("itself.psd", file));
    EXPECT_EQ(itself.Result, RESULT_UNSUPPORTED_COMPRESSION);
}

// ---------------------------------------------------------------------------------------------------------
// Mask data.
// ---------------------------------------------------------------------------------------------------------
// Mask data of a given length as writers lay it out: rectangle, default colour, flags; from 36 bytes on the
// real mask (flags, default colour and an empty rectangle); then, with flag bit 4, the parameter flags and
// the parameters they announce (density 1 byte, feather 8); zeros up to the length.
Bytes MaskWithParameters(size_t length, uint8_t parameterFlags, bool withParameters = true) {
    // Starts from the 18 bytes common to each layout, so that what is appended next decides
    // whether the real mask, the parameters, both or neither follow.
    Bytes m = MaskData(0, 0, 3, 4, 0x40, 18);
    if (withParameters)
        m[17] = 0x10;
    if (length >= 36) {
        m.push_back(0);
        m.push_back(0xFF);
        m.resize(36, 0);
    }
    if (withParameters) {
        m.push_back(parameterFlags);
        // Even bits announce one byte, odd bits eight. Flags 0x0F therefore add 1 + 8 + 1 + 8 = 18
        // bytes after the flags byte, which with the 36 before them makes 55, padded to 56.
        for (int bit = 0; bit < 4; ++bit)
            if (parameterFlags & (1 << bit))
                m.resize(m.size() + (bit % 2 ? 8 : 1), 0x77);
    }
    m.resize(length < m.size() ? m.size() : length, 0);
    // Cutting is as intended as padding: it makes data whose flags announce more than the length
    // holds. Length 28 with flags 0x0F builds 18 + 1 + 18 = 37 bytes and keeps 28, so the reader
    // has to refuse it.
    m.resize(length);
    return m;
}

TEST_F(LayerLoadTest, MaskDataLengthsAndFields) {
    const struct {
        const char* Name;
        Bytes Body;
        int32_t Result;
        // Bytes 18 and 19 count as padding only when the length is exactly 20. At 28 or 36 the
        // same two bytes are in the body and the expected value is 0. With parameters at length 20
        // they are the flags byte and one density, hence 0x0177.
        uint16_t Padding;
    } cases[] = {
        {"none", {}, RESULT_SUCCESS, 0},
        {"20, padding", MaskData(-2, 3, 40, 50, 0xA5, 20), RESULT_SUCCESS, 0x1234},
        {"36, real mask", MaskData(-2, 3, 40, 50, 0xA5, 36), RESULT_SUCCESS, 0},
        {"28 without parameters", MaskData(-2, 3, 40, 50, 0xA5, 28), RESULT_SUCCESS, 0},
        {"20, user density", MaskWithParameters(20, 0x01), RESULT_SUCCESS, 0x0177},
        {"24, both densities", MaskWithParameters(24, 0x05), RESULT_SUCCESS, 0},
        {"28, user density and feather", MaskWithParameters(28, 0x03), RESULT_SUCCESS, 0},
        {"40, real mask and both densities", MaskWithParameters(40, 0x05), RESULT_SUCCESS, 0},
        {"48, real mask and user feather", MaskWithParameters(48, 0x02), RESULT_SUCCESS, 0},
        {"56, real mask and every parameter", MaskWithParameters(56, 0x0F), RESULT_SUCCESS, 0},
        {"64, more than the parameters", MaskWithParameters(64, 0x0F), RESULT_SUCCESS, 0},
        {"4", MaskData(-2, 3, 40, 50, 0xA5, 4), RESULT_BAD_FORMAT, 0},
        {"19", MaskData(-2, 3, 40, 50, 0xA5, 19), RESULT_BAD_FORMAT, 0},
        {"28 announcing every parameter", MaskWithParameters(28, 0x0F), RESULT_BAD_FORMAT, 0},
        {"36 with parameters and no room for them", MaskWithParameters(36, 0x00), RESULT_BAD_FORMAT, 0},
        {"48 announcing every parameter", MaskWithParameters(48, 0x0F), RESULT_BAD_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes bytes;
        AppendBE32(bytes, uint32_t(c.Body.size()));
        bytes.insert(bytes.end(), c.Body.begin(), c.Body.end());
        // More bytes follow the body, so a reader that runs past it does not hit the end of the
        // file. A bad length must be found from the length and flags, not from a failed read.
        bytes.resize(bytes.size() + 8, 0xEE);
        const REDIRECTED_HANDLE file = KernelControl::OpenMemoryFile(bytes.data(), bytes.size());
        _LayerMaskData mask;
        // A pattern other than zero makes a field that the reader forgot to set visible, above all
        // Padding, which most cases expect to be 0.
        std::memset(&mask, 0x5A, sizeof mask);
        EXPECT_EQ(psd::ReadLayerMaskData(&mask, file), c.Result);
        if (c.Result == RESULT_SUCCESS) {
            EXPECT_EQ(mask.Length, c.Body.size());
            if (!c.Body.empty()) {
                EXPECT_EQ(mask.Top, int32_t(psd::GetBE32(c.Body.data())));
                EXPECT_EQ(mask.Right, int32_t(psd::GetBE32(c.Body.data() + 12)));
                EXPECT_EQ(mask.DefaultColor, c.Body[16]);
                EXPECT_EQ(mask.Flags, c.Body[17]);
                EXPECT_EQ(mask.Padding, c.Padding);
            }
        }
        V_RedirectedClose(file);
    }
    // Short mask data.
    for (uint32_t length : {20u, 56u}) {
        Bytes cut;
        AppendBE32(cut, length);
        // The file is cut to length bytes with the four-byte length field included, so the body is
        // four bytes short: 16 of 20, or 52 of 56. The length itself is valid, which is why this
        // is a failed read and not a bad format.
        cut.resize(length, 0);
        const REDIRECTED_HANDLE file = KernelControl::OpenMemoryFile(cut.data(), cut.size());
        _LayerMaskData mask{};
        EXPECT_EQ(psd::ReadLayerMaskData(&mask, file), RESULT_READ_FAILED);
        V_RedirectedClose(file);
    }
}

TEST_F(LayerLoadTest, LayersWithMaskDataOfEveryLengthLoadAlikeAndLyingOnesFail) {
    const struct {
        size_t Length;
        uint8_t Parameters;
        bool WithParameters;
        int32_t Result;
    } cases[] = {{20, 0, false, RESULT_SUCCESS},   {36, 0, false, RESULT_SUCCESS},
                 {20, 0x04, true, RESULT_SUCCESS}, {28, 0x03, true, RESULT_SUCCESS},
                 {40, 0x05, true, RESULT_SUCCESS}, {48, 0x02, true, RESULT_SUCCESS},
                 {56, 0x0F, true, RESULT_SUCCESS}, {28, 0x0A, true, RESULT_BAD_FORMAT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Length << " parameters " << int(c.Parameters));
        PsdBuilder doc = FlatDocument(3, 3, 4, 4);
        BuiltLayer layer = Layer(0, 0, 3, 4, {-1, 0, 1, 2}, 1, 30);
        layer.MaskData = MaskWithParameters(c.Length, c.Parameters, c.WithParameters);
        // The mask rectangle is (0, 0)-(3, 4), as large as the layer, so the channel holds 3 * 4 =
        // 12 samples.
        layer.Channels.push_back(BuiltChannel{-2, Pattern(12, 5), 1});
        doc.Layers.push_back(layer);
        // A second layer after it: its record is found by the lengths the first one states.
        doc.Layers.push_back(Layer(1, 1, 3, 3, {0, 1, 2}, 0, 31));
        const Bytes file = doc.Build();
        HostLoad h;
        LoadLayerAsHost(h, file, 0, true);
        EXPECT_EQ(h.Result, c.Result);
        if (c.Result != RESULT_SUCCESS) {
            EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
            continue;
        }
        EXPECT_EQ(h.Rows, RgbaRows(layer));
        ASSERT_TRUE(h.Mask.Flags & BITMAP_ALLOCATED);
        // The row buffer takes the bitmap's own line length, which may be more than the four mask
        // samples, so only the first four bytes are compared.
        Bytes row(size_t(h.Mask.BytesPerLine));
        // Row 2 of a mask four samples wide is bytes 8 to 11 of the channel, the last row.
        // Reaching it shows that the rows before it were unpacked at the right length.
        V_GetBitmapRow(&h.Mask, row.data(), 2, uint32_t(row.size()));
        EXPECT_EQ(Bytes(row.begin(), row.begin() + 4),
                  Bytes(layer.Channels[4].Samples.begin() + 8, layer.Channels[4].Samples.end()));
        HostLoad second;
        LoadLayerAsHost(second, file, 1);
        ASSERT_EQ(second.Result, RESULT_SUCCESS);
        EXPECT_EQ(second.Rows, Interleave(doc.Layers[1], {0, 1, 2}));
    }
}

TEST_F(LayerLoadTest, LabAndDuotoneLayersComeOutAsTheirCompositeDoes) {
    // A layer over the whole canvas whose channels are the composite's planes: the same colour conversion
    // gives the same pixels, and the transparency rides along as alpha.
    for (int16_t depth : {int16_t(8), int16_t(16)})
        for (uint16_t mode : {psd::PSD_MODE_LAB, psd::PSD_MODE_DUOTONE})
            for (uint16_t compression : {uint16_t(0), uint16_t(1)}) {
                SCOPED_TRACE(testing::Message()
                             << "mode " << mode << ", depth " << depth << ", compression " << compression);
                const int16_t colours = mode == psd::PSD_MODE_LAB ? 3 : 1;
                const uint8_t bytes = uint8_t(depth / 8);
                PsdBuilder doc = FlatDocument(mode, colours, 3, 5, depth);
                doc.Compression = compression;
                // Passed no ids, Layer gives a rectangle without channels. It makes samples of one
                // byte only, so the channels are added below at the size of the document's depth.
                BuiltLayer layer = Layer(0, 0, 3, 5, {}, compression, 0);
                for (int16_t id = -1; id < colours; ++id) {
                    // One buffer becomes both the document's plane and the layer's channel, which
                    // is what makes the two results comparable. The transparency has no plane in
                    // the composite and is checked against its stored samples instead.
                    BuiltChannel channel{id, Pattern(15 * bytes, uint32_t(50 + id)), compression, bytes};
                    if (id >= 0)
                        doc.Planes[size_t(id)] = channel.Samples;
                    layer.Channels.push_back(channel);
                }
                doc.Layers.push_back(layer);
                const Bytes file = doc.Build();
                HostLoad composite;
                AskInfo(composite, file);
                RunLoad(composite, WriteTempFile("composite.psd", file));
                ASSERT_EQ(composite.Result, RESULT_SUCCESS);
                HostLoad h;
                LoadLayerAsHost(h, file, 0);
                ASSERT_EQ(h.Result, RESULT_SUCCESS);
                // Lab: RGBA at the document's depth; duotone: grey replicated with alpha, in 8 bits.
                const int sampleBytes = mode == psd::PSD_MODE_LAB ? bytes : 1;
                ASSERT_EQ(h.Info.BitsPerPixel, 32 * sampleBytes);
                const int compositeBytes = depth == 16 && mode == psd::PSD_MODE_DUOTONE ? 2 : 1;
                const int compositeStep = mode == psd::PSD_MODE_LAB ? 3 : 1;
                const Bytes& alpha = Samples(layer, -1);
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < 5; ++x)
                        for (int k = 0; k < 4; ++k) {
                            const uint8_t* got = &h.Rows[size_t(y)][size_t((4 * x + k) * sampleBytes)];
                            // Delivered samples are little-endian, stored ones big-endian.
                            // Dividing by 257 brings 0 to 65535 onto 0 to 255 and equals the s *
                            // 255 / 65535 used for the expected value, both rounded down: 32768
                            // gives 127 either way.
                            const int value = sampleBytes == 2 ? (got[0] | got[1] << 8) / 257 : got[0];
                            int expected = 0;
                            if (k == 3) {
                                const size_t i = size_t(y * 5 + x) * bytes;
                                expected =
                                    bytes == 2 ? (alpha[i] << 8 | alpha[i + 1]) * 255 / 65535 : alpha[i];
                            } else {
                                // Lab composites hold three samples per pixel, so sample k is at 3
                                // * x + k. A grey composite holds one, and the same sample is
                                // expected for red, green and blue.
                                const size_t at = size_t((x * compositeStep + (compositeStep == 3 ? k : 0)) *
                                                         compositeBytes);
                                const uint8_t* c = &composite.Rows[size_t(y)][at];
                                // The 16-bit grey composite keeps its samples; the layer composes them at 8
                                // bits.
                                expected = compositeBytes == 2 ? (c[0] | c[1] << 8) * 255 / 65535 : c[0];
                            }
                            EXPECT_EQ(value, expected) << "row " << y << ", column " << x << ", sample " << k;
                        }
            }
}

// ---------------------------------------------------------------------------------------------------------
// The layer request.
// ---------------------------------------------------------------------------------------------------------
TEST_F(LayerLoadTest, EmptyLayerSucceedsWithoutRows) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    doc.Layers.push_back(Layer(0, 10, 5, 10, {0, 1, 2}, 0, 40)); // Left = Right, Right and Bottom non-zero
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0);
    // A width of zero does not take the layer out of the count, so it can be asked for and the
    // load has to accept it and deliver no rows.
    EXPECT_EQ(h.Info.LayerCount, 1);
    EXPECT_EQ(h.Result, RESULT_SUCCESS);
    EXPECT_TRUE(h.Rows.empty());
}

TEST_F(LayerLoadTest, LayerIndexOutsideTheRecordsIsNotFound) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    doc.Layers.push_back(Layer(0, 0, 2, 2, {0, 1, 2}, 0, 41));
    doc.Layers.push_back(Layer(0, 0, 2, 2, {0, 1, 2}, 0, 42));
    const Bytes file = doc.Build();
    HostLoad past;
    LoadLayerAsHost(past, file, 2);
    EXPECT_EQ(past.Result, RESULT_LAYER_NOT_FOUND);
    // A negative index, set by hand (the query would map it to the first layer).
    HostLoad negative;
    // RunLoad is called without a query before it, so the fields a query would have filled, the
    // layer pointer and the bitmap's size and depth, have to be set here.
    negative.Load.LayerIndex = -1;
    negative.Load.LayerInfo = &negative.Layer;
    negative.Bitmap.Width = negative.Bitmap.Height = 2;
    negative.Bitmap.BitsPerPixel = 24;
    RunLoad(negative, WriteTempFile("layer.psd", file));
    EXPECT_EQ(negative.Result, RESULT_LAYER_NOT_FOUND);
}

TEST_F(LayerLoadTest, RequestsWithoutAUsableLayerSetup) {
    PsdBuilder layered = FlatDocument(3, 3, 4, 4);
    layered.Layers.push_back(Layer(0, 0, 2, 2, {0, 1, 2}, 0, 43));
    HostLoad wrongSize;
    wrongSize.Layer.StructSize = 548;
    LoadLayerAsHost(wrongSize, layered.Build(), 0);
    EXPECT_EQ(wrongSize.Result, RESULT_BAD_LAYER_SETUP);
    EXPECT_TRUE(wrongSize.Rows.empty());

    // A document without any layers gives a different code from an index past the last record:
    // there is no layer setup to search in, so the index is not what fails.
    HostLoad noLayers;
    LoadLayerAsHost(noLayers, FlatDocument(3, 3, 4, 4).Build(), 0);
    EXPECT_EQ(noLayers.Result, RESULT_BAD_LAYER_SETUP);
}

TEST_F(LayerLoadTest, LayerOfAOneBitDocumentIsRefusedWithoutDecodingIt) {
    // Its samples would be packed eight to the byte; they are never read as bytes.
    PsdBuilder doc = FlatDocument(0, 1, 4, 8);
    doc.Depth = 1;
    // At one bit per sample a row of 8 columns takes one byte, so the composite plane for 4 rows
    // is 4 bytes.
    doc.Planes = {Bytes(4, 0)};
    doc.Layers.push_back(Layer(0, 0, 2, 8, {0}, 0, 47));
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0);
    EXPECT_EQ(h.Result, RESULT_UNSUPPORTED_BPP);
    EXPECT_TRUE(h.Rows.empty());
}

TEST_F(LayerLoadTest, NegativeExtentsAreBadFormat) {
    PsdBuilder inverted = FlatDocument(3, 3, 4, 4);
    BuiltLayer layer = Layer(0, 0, 2, 2, {0, 1, 2}, 0, 44);
    // The edge moves only after Layer has made its four samples per channel, because the helper
    // cannot take an inverted rectangle.
    layer.Left = 5; // Right 2 < Left 5
    inverted.Layers.push_back(layer);
    PsdBuilder badMask = FlatDocument(3, 3, 4, 4);
    BuiltLayer masked = Layer(0, 0, 2, 2, {0, 1, 2}, 0, 45);
    // The layer's own rectangle is valid here. The width 1 - 6 = -5 belongs to the mask alone, so
    // the load has to check both rectangles.
    masked.MaskData = MaskData(0, 6, 2, 1, 0); // mask width -5
    masked.Channels.push_back(BuiltChannel{-2, Bytes{}, 0});
    badMask.Layers.push_back(masked);
    for (const PsdBuilder* doc : {&inverted, &badMask}) {
        // The query may refuse such a layer already; the load must refuse it on its own.
        HostLoad h;
        h.Load.LayerIndex = 0;
        h.Load.LayerInfo = &h.Layer;
        h.Layer.MaskBitmap = &h.Mask;
        h.Bitmap.Width = h.Bitmap.Height = 2;
        h.Bitmap.BitsPerPixel = 24;
        // Two pixels of three bytes, matching the bitmap described above, so that the layer's or
        // the mask's extent is left as the reason for the refusal.
        h.RowBytes = 6;
        RunLoad(h, WriteTempFile("negative.psd", doc->Build()));
        EXPECT_EQ(h.Result, RESULT_BAD_FORMAT);
        EXPECT_TRUE(h.Rows.empty());
        EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
    }
}

TEST_F(LayerLoadTest, LayerTooLargeForMemoryIsNoMemory) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    doc.Layers.push_back(Layer(0, 0, 300, 400, {-1, 0, 1, 2}, 0, 46));
    const Bytes file = doc.Build();
    HostLoad h;
    AskLayer(h, file, 0);
    ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
    // The query runs first, without a limit. The four channels take 300 * 400 * 4 = 480000 bytes,
    // more than the 204800 allowed, so the load must give up partway and release what it holds.
    KernelControl::SetMemoryLimit(200 * 1024);
    RunLoad(h, WriteTempFile("big.psd", file));
    // The limit applies to the process, so it is lifted before the checks and before the next test
    // allocates.
    KernelControl::SetMemoryLimit(0);
    EXPECT_EQ(h.Result, RESULT_NO_MEMORY);
    EXPECT_TRUE(h.Rows.empty());
}

TEST_F(LayerLoadTest, HugeDeclaredExtentsInATinyFileFailCleanly) {
    const struct {
        const char* What;
        // The first case spans INT32_MIN to INT32_MAX, a width of 4294967295 that does not fit in
        // int32_t. Extents have to be widened before the subtraction and the product.
        int32_t Top, Left, Bottom, Right;
        uint16_t Compression;
        Bytes Data;
        int32_t Result;
    } cases[] = {
        // Raw data the file cannot hold.
        {"raw 2^31 x 2", 0, INT32_MIN, 2, INT32_MAX, 0, Bytes(16, 0), RESULT_READ_FAILED},
        // A row table cut short, reported as the decoder reports a short table.
        {"packed 4 x 2^30 rows", 0, 0, 1 << 30, 4, 1, Bytes{0, 2, 0, 2}, RESULT_BAD_FORMAT},
        // Rows whose counts cannot make a row of 2^30 bytes.
        {"packed 2^30 wide", 0, 0, 2, 1 << 30, 1, Bytes{0, 2, 0, 2, 0x81, 0, 0x81, 0}, RESULT_BAD_FORMAT},
        // Packed rows of 60000 bytes each that the file cannot hold: a short packed row is RESULT_NO_MEMORY.
        {"packed rows past the end", 0, 0, 2, 20000, 1, Bytes{0xEA, 0x60, 0xEA, 0x60, 0x81, 0},
         RESULT_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        PsdBuilder doc = FlatDocument(3, 3, 4, 4);
        // Filled by hand because Layer would allocate samples for the declared rectangle, which is
        // what these files pretend to have. The channels carry only the few bytes of Data.
        BuiltLayer layer;
        layer.Top = c.Top;
        layer.Left = c.Left;
        layer.Bottom = c.Bottom;
        layer.Right = c.Right;
        for (int16_t id : {0, 1, 2})
            layer.Channels.push_back(BuiltChannel{id, c.Data, c.Compression, 1, true});
        doc.Layers.push_back(layer);
        HostLoad h;
        h.Load.LayerIndex = 0;
        h.Load.LayerInfo = &h.Layer;
        // The host's bitmap is small and plausible, so the failure has to come from comparing the
        // layer's extents with the file and not from the bitmap.
        h.Bitmap.Width = 4;
        h.Bitmap.Height = 4;
        h.Bitmap.BitsPerPixel = 24;
        h.RowBytes = 12;
        RunLoad(h, WriteTempFile("huge.psd", doc.Build()));
        EXPECT_EQ(h.Result, c.Result);
    }
}

TEST_F(LayerLoadTest, OverlappingRecordsAreRefused) {
    // Channel tables are read per record; records that do not follow one another are not a directory.
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    doc.Layers.push_back(Layer(0, 0, 2, 2, {0, 1, 2}, 0, 50));
    doc.Layers.push_back(Layer(0, 0, 2, 2, {0, 1, 2}, 0, 51));
    const Bytes file = doc.Build();
    const REDIRECTED_HANDLE handle = KernelControl::OpenMemoryFile(file.data(), file.size());
    _PSDLayerInfoStruct directory{};
    std::vector<_LayerRecordStruct> records;
    uint32_t nonEmpty = 0;
    ASSERT_EQ(ReadLayerRecords(handle, &directory, &records, &nonEmpty), RESULT_SUCCESS);
    _Layerchannellengthinfo* table = nullptr;
    ASSERT_EQ(psd::ReadChannelTables(&table, &directory, handle), RESULT_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[1].LayerCount, 2u);
    EXPECT_EQ(table[1].Channels[2].ChannelId, 2);
    // The stored length includes the two-byte compression word: 2 + 2 * 2 raw samples = 6.
    EXPECT_EQ(table[1].Channels[2].DataLength, 6u);
    psd::FreeChannelTables(table);
    // The directory refers to the records in this vector, so the change reaches it without another
    // read. Record 1 now begins 10 bytes into record 0.
    records[1].RecordOffset = records[0].RecordOffset + 10;
    EXPECT_EQ(psd::ReadChannelTables(&table, &directory, handle), RESULT_BAD_FORMAT);
    // The pointer still held the address of the table freed above. A failed read has to set it to
    // null, or a caller that frees on failure would free that table twice.
    EXPECT_EQ(table, nullptr);
    V_RedirectedClose(handle);
}

TEST_F(LayerLoadTest, ShortFileWithManyLayersFailsWithReadFailed) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    for (int i = 0; i < 200; ++i)
        doc.Layers.push_back(Layer(0, 0, 8, 8, {-1, 0, 1, 2}, uint16_t(i % 2), uint32_t(60 + i)));
    Bytes file = doc.Build();
    // Keep the records and the first few hundred bytes of channel data: the directory reads, the walk cannot.
    {
        const REDIRECTED_HANDLE handle = KernelControl::OpenMemoryFile(file.data(), file.size());
        _PSDLayerInfoStruct directory{};
        std::vector<_LayerRecordStruct> records;
        uint32_t nonEmpty = 0;
        ASSERT_EQ(ReadLayerRecords(handle, &directory, &records, &nonEmpty), RESULT_SUCCESS);
        V_RedirectedClose(handle);
        // The extra data's length follows the rectangle (16), the channel count (2), four channel
        // entries of 6 bytes and the blend fields (12), that is 30 + 24 bytes into the last
        // record.
        const size_t extraLengthAt = records.back().RecordOffset + 30 + 6 * 4;
        const uint32_t extra = uint32_t(file[extraLengthAt] << 24 | file[extraLengthAt + 1] << 16 |
                                        file[extraLengthAt + 2] << 8 | file[extraLengthAt + 3]);
        // Channel data starts after the last record. The first layer, raw, takes 4 * (2 + 64) =
        // 264 of the 300 bytes kept, so the file ends within the second layer and neither index
        // tried below can be reached.
        file.resize(extraLengthAt + 4 + extra + 300);
    }
    for (int32_t index : {199, 3}) {
        SCOPED_TRACE(index);
        DirectLoad d;
        const REDIRECTED_HANDLE handle = KernelControl::OpenMemoryFile(file.data(), file.size());
        _PSDLayerInfoStruct directory{};
        uint32_t nonEmpty = 0;
        ASSERT_EQ(ReadLayerRecords(handle, &directory, &d.Records, &nonEmpty), RESULT_SUCCESS);
        // Calls the loader itself, since LoadDirect would build the file anew from the document
        // and lose the cut. The last two arguments are the RGB mode and the 8-bit depth.
        d.Result =
            psd::LoadLayer(&d.Output, sizeof(_BITMAPHANDLE), &d.Layer, &directory, handle, index, 3, 8);
        V_RedirectedClose(handle);
        EXPECT_EQ(d.Result, RESULT_READ_FAILED);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Failure paths: every allocation and every read in turn.
// ---------------------------------------------------------------------------------------------------------
PsdBuilder FaultDocument() {
    // The layer under test comes second, so that faults also strike the walk over the first one.
    // Its packed rows, mask, Unicode name and extra block each bring reads, allocations or both
    // into the load.
    PsdBuilder doc = FlatDocument(3, 3, 6, 6);
    doc.Layers.push_back(Layer(0, 0, 3, 4, {-1, 0, 1, 2}, 0, 70));
    BuiltLayer layer = Layer(1, 1, 5, 6, {-1, 0, 1, 2}, 1, 71);
    layer.MaskData = MaskData(0, 0, 3, 3, 0x10);
    layer.Channels.push_back(BuiltChannel{-2, Pattern(9, 72), 1});
    layer.UnicodeName = u"unicode";
    AppendText(layer.ExtraBlocks, "8BIMlsct");
    AppendBE32(layer.ExtraBlocks, 4);
    AppendBE32(layer.ExtraBlocks, 0);
    doc.Layers.push_back(layer);
    return doc;
}

// The other composition paths: grey (copy), CMYK (inversion and merge), 16-bit samples (scaled, then the
// depth change to what the query reported); an earlier raw layer, then a layer with a user mask.
PsdBuilder FaultDocument(uint16_t mode, int16_t depth) {
    const int16_t colours = mode == 1 ? 1 : mode == 3 ? 3 : 4;
    const uint8_t sampleBytes = uint8_t(depth / 8);
    PsdBuilder doc = FlatDocument(mode, colours, 6, 6, depth);
    auto layer = [&](int32_t top, int32_t left, int32_t bottom, int32_t right, bool packed, uint32_t seed) {
        BuiltLayer built;
        built.Top = top;
        built.Left = left;
        built.Bottom = bottom;
        built.Right = right;
        const size_t samples = size_t(right - left) * size_t(bottom - top) * sampleBytes;
        // Mixes both kinds of row within one layer: ids 0 and 2 are packed, while -1, 1 and 3 stay
        // raw, since -1 % 2 is -1 in C++ and not 0.
        for (int16_t id = -1; id < colours; ++id)
            built.Channels.push_back(BuiltChannel{id, Pattern(samples, seed + uint32_t(id + 1)),
                                                  uint16_t(packed && id % 2 == 0 ? 1 : 0), sampleBytes});
        return built;
    };
    doc.Layers.push_back(layer(0, 0, 3, 4, false, 73));
    BuiltLayer masked = layer(1, 1, 5, 6, true, 80);
    masked.MaskData = MaskData(0, 0, 3, 3, 0x10);
    // A mask of 3 x 3 samples at the document's sample size, so 9 bytes at 8 bits and 18 at 16.
    masked.Channels.push_back(BuiltChannel{-2, Pattern(9 * size_t(sampleBytes), 74), 1, sampleBytes});
    doc.Layers.push_back(masked);
    return doc;
}

TEST_F(LayerLoadTest, EveryFailingAllocationOrReadEndsCleanly) {
    const struct {
        const char* What;
        PsdBuilder Doc;
    } documents[] = {{"RGB", FaultDocument()},
                     {"grey", FaultDocument(1, 8)},
                     {"CMYK", FaultDocument(4, 8)},
                     {"16-bit RGB", FaultDocument(3, 16)}};
    for (const auto& d : documents) {
        SCOPED_TRACE(d.What);
        const Bytes file = d.Doc.Build();
        const std::string path = WriteTempFile("fault.psd", file);
        std::vector<Bytes> expectedRows;
        {
            // Lives in its own scope, so its bitmap and handles are gone before the outstanding
            // allocations are checked for the runs with faults.
            HostLoad reference;
            LoadLayerAsHost(reference, file, 1, true);
            ASSERT_EQ(reference.Result, RESULT_SUCCESS);
            ASSERT_TRUE(reference.Mask.Flags & BITMAP_ALLOCATED);
            expectedRows = reference.Rows;
        }

        for (int kind = 0; kind < 2; ++kind) {
            bool completed = false;
            // Moves the fault one step further on each pass until the load finishes without
            // meeting it, so each allocation or read of the load fails once. The bound of 400 only
            // keeps the loop finite; the check on completed after it fails if the load needs more.
            for (uint64_t n = 1; n < 400 && !completed; ++n) {
                SCOPED_TRACE(testing::Message() << (kind ? "short read " : "allocation ") << n);
                HostLoad h;
                // The query runs before the fault is set, so the numbering covers the load alone
                // and the host's bitmap description is valid.
                AskLayer(h, file, 1, true);
                ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
                const uint64_t before = kind ? KernelControl::ReadCount() : KernelControl::AllocationCount();
                if (kind)
                    KernelControl::ShortReadAt(n);
                else
                    KernelControl::FailAllocationAt(n);
                RunLoad(h, path);
                // The difference from the earlier count is what this load used. If a load makes 25
                // allocations, passes 1 to 25 each hit one; pass 26 sees 25 < 26 and is the run
                // without a fault.
                const uint64_t used =
                    (kind ? KernelControl::ReadCount() : KernelControl::AllocationCount()) - before;
                // Cleared before anything else runs, so that a pending fault cannot hit the
                // checks, their messages or the next query.
                KernelControl::ClearFaults();
                if (used < n) {
                    // The fault was never reached: the load ran as without it.
                    completed = true;
                    EXPECT_EQ(h.Result, RESULT_SUCCESS);
                    EXPECT_EQ(h.Rows, expectedRows);
                    continue;
                }
                // Error codes are negative. The exact one depends on which step failed, so only
                // the sign is checked, along with no mask, no open file and no memory left behind.
                EXPECT_LT(h.Result, 0);
                EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
                EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
                EXPECT_EQ(KernelControl::Outstanding().size(), 0u) << KernelControl::OutstandingReport();
            }
            EXPECT_TRUE(completed);
        }
    }
}

TEST_F(LayerLoadTest, HostMaskRecordThatStillHoldsPixelsIsFilledAnew) {
    const Bytes file = FaultDocument().Build();
    HostLoad h;
    // A mask record left over from an earlier request: allocated, with another size and depth. The
    // load must not take the allocated flag as a sign that its own mask is ready.
    ASSERT_EQ(V_CreateBitmap(&h.Mask, sizeof h.Mask, 1, 30, 30, 24, ORDER_RGB, nullptr, 1, nullptr, 0),
              RESULT_SUCCESS);
    LoadLayerAsHost(h, file, 1, true);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    // The new mask bitmap has the layer's size, 6 - 1 = 5 by 5 - 1 = 4, and not the 3 x 3 of the
    // stored mask rectangle.
    EXPECT_EQ(h.Mask.Width, 5);
    EXPECT_EQ(h.Mask.Height, 4);
    EXPECT_EQ(h.Mask.BitsPerPixel, 8);
}

TEST_F(LayerLoadTest, CallbackStopEndsTheRequestWithItsValue) {
    const Bytes file = FaultDocument().Build();
    HostLoad h;
    // The stop comes at the second row, counted from 0, so two rows have been delivered by then.
    // The zero checked below is the callback's own value, passed on as the result.
    h.StopAtRow = 1;
    LoadLayerAsHost(h, file, 1, true);
    EXPECT_EQ(h.Result, 0);
    EXPECT_EQ(h.Rows.size(), 2u);
    // A stop by the host cleans up like a failure: the mask was asked for, yet none is left for
    // the host to free.
    EXPECT_FALSE(h.Mask.Flags & BITMAP_ALLOCATED);
}

} // namespace
