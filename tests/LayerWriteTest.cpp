// The layer section writer and the layer channel data writer: records byte for byte, names, rectangles,
// channel planes and the lengths patched into the records and the section.
#include "SaveKit.h"
#include "support/LayerSupport.h"

#include "API/Filters/Psd/Common/Layer.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <climits>

namespace Psd = Vexaworks::Codecs::Psd;

namespace {

using namespace savekit;

// Drives the layer writers with small bitmaps and compares the resulting bytes with values worked
// out by hand. Most tests call SaveLayers, which runs a complete save around a 4 x 4 composite,
// then parse the file and look at rectangles, names, channel lengths and unpacked samples.
// WriteSectionOnly goes round the rest of the save, so a test can see exactly what the section
// writer had put in the file when it refused a request. The names test changes the process-wide
// ANSI code page, which the fixture puts back after each test.
class LayerWriteTest : public TrackedTest {
  protected:
    // The code page is shared state: the names test leaves it at 65001 after its last case, and
    // later tests expect single-byte names.
    void TearDown() override {
        WindowsSettings::SetAnsiCodePage(1252);
        TrackedTest::TearDown();
    }

    // Saves a small composite of the given depth with these layers and descriptions.
    static SaveRun SaveLayers(int32_t bits, const std::vector<_BITMAPHANDLE*>& layers,
                              std::vector<_LAYERINFO>& infos, int32_t layerCount = -1, uint32_t flags = 0) {
        TestBitmap source(4, 4, bits == 32 ? 32 : bits);
        // An indexed composite needs colours of its own; the other depths carry theirs in the
        // pixels.
        if (bits == 8)
            source.SetPalette(GreyPalette(256));
        // The list is built in the order of the vector, and infos must follow the same order,
        // since description i belongs to layer i.
        LayerList list;
        for (auto* layer : layers)
            list.Add(*layer);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = bits;
        setup.List = list.H;
        setup.Infos = infos.data();
        // A negative count, the default, means the true number of layers. Passing another number
        // is how a test makes the count disagree with the list.
        setup.LayerCount = layerCount >= 0 ? layerCount : int32_t(layers.size());
        setup.Flags = flags;
        return Save(setup);
    }

    // The same request given straight to the section writer over a fresh memory file.
    static int32_t WriteSectionOnly(int32_t bits, const std::vector<_BITMAPHANDLE*>& layers,
                                    std::vector<_LAYERINFO>& infos, int32_t layerCount, Bytes* written,
                                    uint16_t version = 1) {
        LayerList list;
        for (auto* layer : layers)
            list.Add(*layer);
        // Zero-initialised, so the request holds nothing beyond the depth, the layers, their
        // descriptions and the count set below.
        _SAVEDISPATCH save{};
        save.BitsPerPixel = bits;
        save.BitmapList = list.H;
        save.LayerInfos = infos.data();
        save.LayerCount = layerCount;
        const REDIRECTED_HANDLE file = KernelControl::CreateMemoryFile();
        const int32_t result = Psd::WriteLayerSection(file, &save, version);
        *written = KernelControl::MemoryFileContents(file);
        // The contents were taken just before, while the handle was still open. The result is kept
        // apart so that a refused request closes its file too.
        V_RedirectedClose(file);
        return result;
    }

    // Looks a channel up by its id, not its position; -1 is transparency and 0 to 2 are red, green
    // and blue. Returns null when the layer has no such channel, and the pointer is good only as
    // long as the parsed layer.
    static const ParsedChannel* Channel(const ParsedLayer& layer, int16_t id) {
        for (const auto& ch : layer.Channels)
            if (ch.Id == id)
                return &ch;
        return nullptr;
    }
};

// Builds the expected record field by field: 18 bytes of rectangle and channel count, 24 of
// channel entries, 24 up to the ranges, 40 of ranges, 8 of Pascal name and 26 of Unicode name make
// 140.
TEST_F(LayerWriteTest, WorkedRecordIs140BytesAndItsTransparencyTheWidthThreeExample) {
    TestBitmap layer(3, 2, 24);
    V_FillBitmap(&layer.B, 0x112233);
    std::vector<_LAYERINFO> infos = {Info(u"Layer", 10, 20)};
    const SaveRun run = SaveLayers(24, {&layer.B}, infos);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    ASSERT_EQ(psd.Layers.size(), 1u);
    // Top 20, Left 10, Bottom 20 + 2 = 22 and Right 10 + 3 = 13, followed by the channel count of
    // 4. The description takes Left before Top, while the record stores Top first.
    Bytes expected = {0, 0, 0, 0x14, 0, 0, 0, 0x0A, 0, 0, 0, 0x16, 0, 0, 0, 0x0D, 0, 4};
    // Transparency comes first, with the id -1 stored as FF FF; the colour ids have a zero high
    // byte. The length of 10 is 2 + 2 * 2 + 2 * 2.
    for (uint8_t id : {0xFF, 0x00, 0x01, 0x02}) {
        // Patched: compression word, two counts, two runs of 2 bytes.
        const Bytes entry = {uint8_t(id == 0xFF ? 0xFF : 0x00), id, 0, 0, 0, 0x0A};
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    AppendText(expected, "8BIMnorm");
    // Opacity 255, clipping 0, flags 9 and a filler byte, then the extra length 0x52 = 82, an
    // empty mask block and the length 0x28 = 40 of the ranges. The 82 bytes are 4 + 4 + 40 + 8 +
    // 26, counted from the mask length to the end of the record.
    for (uint8_t b : {0xFF, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x52, 0, 0, 0, 0, 0, 0, 0, 0x28})
        expected.push_back(b);
    // Ten entries of 4 bytes fill the 40 announced above.
    for (int i = 0; i < 10; ++i)
        AppendBE32(expected, 0x0000FFFF);
    expected.push_back(5);
    AppendText(expected, "Layer");
    // The length byte and five letters take 6 bytes, so two zeros bring the name field to a
    // multiple of 4.
    expected.push_back(0);
    expected.push_back(0);
    AppendText(expected, "8BIMluni");
    // The block length counts the character count as well: 4 + 5 * 2 = 14.
    AppendBE32(expected, 14);
    AppendBE32(expected, 5);
    for (char c : std::string("Layer"))
        AppendBE16(expected, uint16_t(c));
    // Checked before the comparison, so a slip in the expected bytes shows up here and not as a
    // puzzling mismatch with the file.
    ASSERT_EQ(expected.size(), 140u);
    // The first record starts after the section length (4), the layer info length (4) and the
    // layer count (2).
    const size_t record = psd.LayerSectionOffset + 10;
    EXPECT_EQ(Bytes(run.File.begin() + long(record), run.File.begin() + long(record + 140)), expected);

    // Compression 1, two row counts of 2, then two packed rows. The header 0xFE is -2 and repeats
    // the next byte 3 times, which is one row of width 3.
    const Bytes transparency = {0, 1, 0, 2, 0, 2, 0xFE, 0xFF, 0xFE, 0xFF};
    const Bytes red = {0, 1, 0, 2, 0, 2, 0xFE, 0x11, 0xFE, 0x11};
    EXPECT_EQ(Bytes(run.File.begin() + long(record + 140), run.File.begin() + long(record + 150)),
              transparency);
    EXPECT_EQ(Bytes(run.File.begin() + long(record + 150), run.File.begin() + long(record + 160)), red);
    // The 6 bytes are the info length and the layer count. 6 + 140 + 40 = 186 is even, so no
    // padding byte is added.
    EXPECT_EQ(psd.LayerSectionLength, 6u + 140 + 4 * 10);
    // The two lengths differ just by the 4 bytes of the inner length field, so nothing follows the
    // layer info inside the section.
    EXPECT_EQ(psd.LayerInfoLength, psd.LayerSectionLength - 4);
    EXPECT_EQ(psd.LayerCount, 1);
}

TEST_F(LayerWriteTest, NamesAreWrittenAsPascalAndUnicodeWithConsistentLengths) {
    // Builds the expected name field: the length byte counts towards the padding. Seven letters
    // fill 8 bytes with no padding, while a single letter takes two zeros. The text may have at
    // most 255 bytes, or the length byte would wrap.
    auto pascal = [](const std::string& text) {
        Bytes field = {uint8_t(text.size())};
        AppendText(field, text);
        while (field.size() % 4)
            field.push_back(0);
        return field;
    };
    // A euro sign is 3 bytes in UTF-8, so 85 of them give 255 bytes, the most the length byte can
    // state. The remaining 15 of the 100 signs appear only in the Unicode name.
    std::string euroUtf8;
    for (int i = 0; i < 85; ++i)
        euroUtf8 += "\xE2\x82\xAC";
    // ExtraLength is 48 for the mask length and ranges, the padded Pascal field, 16 for the head
    // of the Unicode block, and 2 for each UTF-16 unit. For "A" that is 48 + 4 + 16 + 2 = 70. An
    // empty name is replaced by VEXA and the layer index, right-aligned in three places.
    const struct {
        const char* What;
        std::u16string Name;
        int32_t Index;
        uint32_t CodePage;
        Bytes PascalField;
        std::u16string Unicode;
        uint32_t ExtraLength;
    } cases[] = {
        {"empty, layer 0", u"", 0, 1252, pascal("VEXA  0"), u"VEXA  0", 86},
        {"empty, layer 12", u"", 12, 1252, pascal("VEXA 12"), u"VEXA 12", 86},
        {"empty, layer 123", u"", 123, 1252, pascal("VEXA123"), u"VEXA123", 86},
        {"one character", u"A", 0, 1252, {1, 'A', 0, 0}, u"A", 70},
        {"three characters", u"abc", 0, 1252, {3, 'a', 'b', 'c'}, u"abc", 74},
        {"259 characters", std::u16string(259, u'n'), 0, 1252, pascal(std::string(255, 'n')),
         std::u16string(259, u'n'), 48 + 256 + 16 + 2 * 259},
        {"a full field without terminator", std::u16string(260, u'z'), 0, 1252, pascal(std::string(255, 'z')),
         std::u16string(260, u'z'), 48 + 256 + 16 + 2 * 260},
        {"outside the code page", u"Gr\u00fc\u00dfe \u6771\u4eac", 0, 1252,
         pascal("Gr\xFC\xDF"
                "e ??"),
         u"Gr\u00fc\u00dfe \u6771\u4eac", 48 + 12 + 16 + 16},
        {"euro signs in 1252", std::u16string(100, u'\u20ac'), 0, 1252, pascal(std::string(100, '\x80')),
         std::u16string(100, u'\u20ac'), 48 + 104 + 16 + 200},
        {"euro signs in UTF-8, cut at a character", std::u16string(100, u'\u20ac'), 0, 65001,
         pascal(euroUtf8), std::u16string(100, u'\u20ac'), 48 + 256 + 16 + 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Set before the save, because the Pascal name is converted with the code page in force
        // while the record is written.
        WindowsSettings::SetAnsiCodePage(c.CodePage);
        std::vector<TestBitmap*> bitmaps;
        std::vector<_BITMAPHANDLE*> layers;
        std::vector<_LAYERINFO> infos;
        // The default name contains the layer's index, so the layer under test must really stand
        // at that place. Index 123 therefore needs 124 layers.
        for (int32_t i = 0; i <= c.Index; ++i) {
            // Allocated one by one, so the handle addresses stored in layers stay valid while the
            // vector grows.
            bitmaps.push_back(new TestBitmap(1, 1, 24));
            layers.push_back(&bitmaps.back()->B);
            infos.push_back(Info(u"x"));
        }
        infos[size_t(c.Index)] = Info(c.Name);
        const SaveRun run = SaveLayers(24, layers, infos);
        // Deleted before the assertions below, since a failing ASSERT leaves the function and
        // would leak the bitmaps.
        for (auto* b : bitmaps)
            delete b;
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        ASSERT_EQ(psd.Layers.size(), size_t(c.Index + 1));
        const ParsedLayer& L = psd.Layers[size_t(c.Index)];
        EXPECT_EQ(L.PascalField, c.PascalField);
        EXPECT_EQ(L.Unicode, c.Unicode);
        EXPECT_EQ(L.BlockSignature + L.BlockKey, "8BIMluni");
        EXPECT_EQ(L.ExtraLength, c.ExtraLength);
    }
}

// View perspectives 5 to 8 swap the sides, the other two used here keep them. A 100 x 50 bitmap at
// Left 10, Top 20 with perspective 6 gets Bottom 20 + 100 = 120 and Right 10 + 50 = 60.
TEST_F(LayerWriteTest, TurnedLayersGetTheShownRectangleAndEveryChannelTheSameTurn) {
    const struct {
        int32_t Width, Height, ViewPerspective, Left, Top, Bottom, Right;
    } cases[] = {{100, 50, 6, 10, 20, 120, 60}, {10, 6, 8, -3, 4, 14, 3}, {7, 5, 5, 0, 0, 7, 5},
                 {7, 5, 7, 1, 1, 8, 6},         {10, 6, 4, 0, 0, 6, 10},  {10, 6, 2, 2, 3, 9, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "view perspective " << c.ViewPerspective);
        // A 32-bit layer is used so that the transparency channel has a pattern too; with opaque
        // transparency a missing turn would go unnoticed in that channel.
        TestBitmap layer(c.Width, c.Height, 32, ORDER_BGR, c.ViewPerspective);
        FillPattern(layer, 31);
        std::vector<_LAYERINFO> infos = {Info(u"turned", c.Left, c.Top)};
        const SaveRun run = SaveLayers(24, {&layer.B}, infos);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        ASSERT_EQ(psd.Layers.size(), 1u);
        const ParsedLayer& L = psd.Layers[0];
        EXPECT_EQ(L.Bottom, c.Bottom);
        EXPECT_EQ(L.Right, c.Right);
        // What the kernel shows of the bitmap, top row first.
        TestBitmap shown(1, 1, 8);
        // The 1 x 1 pixels are released first because the copy overwrites the handle that refers
        // to them.
        V_FreeBitmap(&shown.B);
        ASSERT_EQ(V_CopyBitmap(&shown.B, &layer.B, sizeof shown.B), RESULT_SUCCESS);
        // The turn is made on the copy. The layer itself keeps its stored order, and the expected
        // planes are read from an upright bitmap.
        ASSERT_EQ(V_ChangeBitmapViewPerspective(&shown.B, &shown.B, sizeof shown.B, 1), RESULT_SUCCESS);
        const int16_t ids[] = {-1, 0, 1, 2};
        // Pairs with ids by position: transparency is compared with the alpha plane 3, the colour
        // ids with planes 0 to 2.
        const int32_t planes[] = {3, 0, 1, 2};
        for (int i = 0; i < 4; ++i) {
            const ParsedChannel* ch = Channel(L, ids[i]);
            ASSERT_NE(ch, nullptr);
            EXPECT_EQ(ch->Samples, ExpectedPlane(shown, planes[i])) << "channel " << ids[i];
        }
    }
}

TEST_F(LayerWriteTest, LayerCountDifferentFromTheListIsRefusedBeforeAnyByte) {
    TestBitmap a(2, 2, 24), b(3, 1, 24);
    // Three descriptions for two bitmaps, so the count of 3 matches the descriptions and disagrees
    // only with the list.
    std::vector<_LAYERINFO> infos = {Info(u"a"), Info(u"b"), Info(u"c")};
    Bytes written;
    EXPECT_EQ(WriteSectionOnly(24, {&a.B, &b.B}, infos, 3, &written), RESULT_BAD_LAYER_SETUP);
    EXPECT_TRUE(written.empty());
    // The same mismatch through a whole save: what was written before the layer section stays in
    // the file, and the save's end is still reported once.
    const SaveRun run = SaveLayers(24, {&a.B, &b.B}, infos, 3);
    EXPECT_EQ(run.Result, RESULT_BAD_LAYER_SETUP);
    EXPECT_EQ(run.File.size(), 62u); // header and resources, nothing of the layer section
    EXPECT_EQ(run.Calls.EndCalls, 1);
}

// Each case breaks one rule on depth, mask or size, and the empty file shows that the check comes
// before the first write.
TEST_F(LayerWriteTest, LayersThatCannotBeWrittenAreRefusedBeforeAnyByte) {
    // The masks fail for different reasons: wrongMask has one row too many, deepMask has the right
    // size but 24 bits. The wide bitmaps are one row high to keep them small, and two of them are
    // one pixel past a width limit.
    TestBitmap rgb(3, 2, 24), grey(3, 2, 8), wrongMask(3, 3, 8), deepMask(3, 2, 24), wide(30001, 1, 8),
        wideDeep(16256, 1, 48), widest(300001, 1, 8);
    grey.SetPalette(GreyPalette(256));
    const struct {
        const char* What;
        int32_t Bits;
        _BITMAPHANDLE* Layer;
        _BITMAPHANDLE* Mask;
        int32_t Left;
        // Cases that leave this out are written as version 1; the last two ask for 2, the large
        // document.
        uint16_t Version = 1;
    } cases[] = {
        {"1-bit save", 1, &grey.B, nullptr, 0},
        {"4-bit save", 4, &rgb.B, nullptr, 0},
        {"mask of another size", 24, &rgb.B, &wrongMask.B, 0},
        {"24-bit mask", 24, &rgb.B, &deepMask.B, 0},
        {"mask of another size, 16-bit document", 48, &rgb.B, &wrongMask.B, 0},
        {"24-bit mask, 16-bit grey document", 16, &rgb.B, &deepMask.B, 0},
        // 16,256 samples of 2 bytes: a packed row's worst case passes the row counts.
        {"16-bit layer of 16256 pixels", 64, &wideDeep.B, nullptr, 0},
        {"layer wider than 30000", 24, &wide.B, nullptr, 0},
        {"rectangle past the 32-bit range", 24, &rgb.B, nullptr, INT_MAX - 1},
        {"layer wider than 300000 in a large document", 24, &widest.B, nullptr, 0, 2},
        {"mask of another size in a large document", 24, &rgb.B, &wrongMask.B, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Left is the only coordinate that varies. At INT_MAX - 1, a layer 3 pixels wide would
        // have a Right edge above INT_MAX, which the record's 32-bit field cannot hold.
        std::vector<_LAYERINFO> infos = {Info(u"bad", c.Left)};
        infos[0].MaskBitmap = c.Mask;
        Bytes written;
        EXPECT_EQ(WriteSectionOnly(c.Bits, {c.Layer}, infos, 1, &written, c.Version), RESULT_BAD_LAYER_SETUP);
        EXPECT_TRUE(written.empty());
    }
}

// What version 1 refuses, a large document holds: a layer 30001 wide, and a 16-bit layer whose packed rows
// pass the 16-bit row counts.
TEST_F(LayerWriteTest, LargeDocumentsTakeLayersVersion1CannotHold) {
    TestBitmap wide(30001, 2, 8), wideDeep(16256, 1, 48);
    FillPattern(wide, 3);
    FillPattern(wideDeep, 4);
    for (TestBitmap* layer : {&wide, &wideDeep}) {
        // The 48-bit layer goes into a 48-bit document. The 8-bit one goes into a 24-bit document,
        // where it is stored as colour.
        const int32_t bits = layer->B.BitsPerPixel == 48 ? 48 : 24;
        SCOPED_TRACE(bits);
        std::vector<_LAYERINFO> infos = {Info(u"wide", -5, 1)};
        // The count is spelled out only because the flags come after it in the parameter list.
        const SaveRun run = SaveLayers(bits, {&layer->B}, infos, 1, SAVE_FLAG_LARGE_DOCUMENT);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        EXPECT_EQ(psd.Version, 2);
        ASSERT_EQ(psd.Layers.size(), 1u);
        // The width must survive a negative Left: from -5 the 30001 pixel layer runs to 29996.
        EXPECT_EQ(psd.Layers[0].Right - psd.Layers[0].Left, layer->B.Width);
        // The colour channel: the layer's first colour plane (16-bit samples stored big-endian).
        const ParsedChannel* red = Channel(psd.Layers[0], 0);
        ASSERT_NE(red, nullptr);
        // Samples are counted in bytes: 30001 * 2 = 60002 for the 8-bit layer and 16256 * 2 =
        // 32512 for the 16-bit one.
        EXPECT_EQ(red->Samples.size(),
                  size_t(layer->B.Width) * size_t(layer->B.Height) * (bits == 48 ? 2 : 1));
    }
}

// A layer that is not 8 bits in an indexed save is refused by the channel writer: every record is
// written first, and the channel data of the layers before it.
TEST_F(LayerWriteTest, DeepLayerInAnIndexedSaveFailsAfterEveryRecord) {
    // The second layer gets no pattern, since its pixels are not expected in the file.
    TestBitmap grey(3, 2, 8), rgb(3, 2, 24);
    grey.SetPalette(GreyPalette(256));
    FillPattern(grey, 1);
    std::vector<_LAYERINFO> infos = {Info(u"a"), Info(u"b", 7, 9)};
    // Each record: 18 + 2 entries of 6 + 16 + E, with E = 70 for a one-character name.
    constexpr size_t RECORD = 18 + 12 + 16 + 70;
    // 10 bytes of section head and two records of 116 bytes put the first channel data at offset
    // 242.
    constexpr size_t RECORDS_END = 10 + 2 * RECORD;
    Bytes written;
    EXPECT_EQ(WriteSectionOnly(8, {&grey.B, &rgb.B}, infos, 2, &written), RESULT_BAD_LAYER_SETUP);
    ASSERT_GT(written.size(), RECORDS_END);
    // The lengths are patched in after the data, so a failure on the way leaves the zero that was
    // written first. The layer count at offset 8 is already final.
    EXPECT_EQ(BE32(written, 0), 0u) << "the section length stays a placeholder";
    EXPECT_EQ(BE16(written, 8), 2u);
    // The second record starts at 10 + 116 = 126. Its rectangle proves that it was written,
    // although the layer's channels were refused.
    EXPECT_EQ(BE32(written, 10 + RECORD), 9u) << "the second record's Top";
    EXPECT_EQ(BE32(written, 10 + RECORD + 4), 7u) << "the second record's Left";
    // The first layer's two channels follow the records, and nothing of the second layer: its opaque
    // transparency, then its grey values.
    const Bytes opaque = {0, 1, 0, 2, 0, 2, 0xFE, 0xFF, 0xFE, 0xFF};
    // Guards the reads below: 10 bytes of transparency, then the compression word and two row
    // counts of the grey channel.
    ASSERT_GE(written.size(), RECORDS_END + opaque.size() + 6);
    EXPECT_EQ(Bytes(written.begin() + long(RECORDS_END), written.begin() + long(RECORDS_END + opaque.size())),
              opaque);
    const size_t grey0 = RECORDS_END + opaque.size();
    EXPECT_EQ(BE16(written, grey0), 1u);
    // The grey channel ends where its own counts say, 6 bytes of head plus both packed rows.
    // Equality with the file size shows that nothing of the second layer follows.
    EXPECT_EQ(written.size(), grey0 + 6 + BE16(written, grey0 + 2) + BE16(written, grey0 + 4));

    const SaveRun run = SaveLayers(8, {&grey.B, &rgb.B}, infos);
    EXPECT_EQ(run.Result, RESULT_BAD_LAYER_SETUP);
    // The 830 bytes before the section are the 62 of a colour save and 768 for the palette of 256
    // colours. The partial section in the file has the same size as the one written directly.
    EXPECT_EQ(run.File.size(), 830u + written.size());
    EXPECT_EQ(run.Calls.EndCalls, 1);
}

// The mask has the first say, then the alpha of a 32-bit layer; with neither, the channel is
// filled with 255.
TEST_F(LayerWriteTest, TransparencyComesFromTheMaskTheAlphaOrIsOpaque) {
    TestBitmap rgb(5, 3, 24), rgba(5, 3, 32), indexed(5, 3, 8), mask8(5, 3, 8), mask1(5, 3, 1);
    FillPattern(rgb, 1);
    FillPattern(rgba, 2);
    FillPattern(indexed, 3);
    FillPattern(mask8, 4);
    FillPattern(mask1, 5);
    indexed.SetPalette(GreyPalette(256));
    // A handle that has a fitting size and depth but no pixel data. It passes the mask checks, yet
    // the layer is written as if no mask had been given.
    _BITMAPHANDLE noPixels{};
    noPixels.Width = 5;
    noPixels.Height = 3;
    noPixels.BitsPerPixel = 8;
    Bytes opaque(15, 255), expanded;
    for (int32_t r = 0; r < 3; ++r) {
        const Bytes row = mask1.Row(r);
        // Expands the 1-bit mask the way the writer must: the leftmost pixel is the highest bit,
        // so x = 0 tests bit 7, and a set bit becomes 255.
        for (int32_t x = 0; x < 5; ++x)
            expanded.push_back((row[size_t(x >> 3)] >> (7 - (x & 7))) & 1 ? 255 : 0);
    }
    const struct {
        const char* What;
        int32_t Bits;
        _BITMAPHANDLE* Layer;
        _BITMAPHANDLE* Mask;
        Bytes Expected;
    } cases[] = {
        {"24-bit layer", 24, &rgb.B, nullptr, opaque},
        {"32-bit layer", 24, &rgba.B, nullptr, ExpectedPlane(rgba, 3)},
        {"32-bit layer with an 8-bit mask", 32, &rgba.B, &mask8.B, ExpectedPlane(mask8, 0)},
        {"24-bit layer with a 1-bit mask", 24, &rgb.B, &mask1.B, expanded},
        {"mask without pixels", 24, &rgb.B, &noPixels, opaque},
        {"indexed layer", 8, &indexed.B, nullptr, opaque},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<_LAYERINFO> infos = {Info(u"t")};
        infos[0].MaskBitmap = c.Mask;
        const SaveRun run = SaveLayers(c.Bits, {c.Layer}, infos);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        ASSERT_EQ(psd.Layers.size(), 1u);
        const ParsedLayer& L = psd.Layers[0];
        // An indexed document stores transparency and one channel of indexes, a colour document
        // transparency and three colours.
        ASSERT_EQ(L.Channels.size(), c.Bits == 8 ? 2u : 4u);
        for (size_t i = 0; i < L.Channels.size(); ++i)
            EXPECT_EQ(L.Channels[i].Id, int16_t(i) - 1);
        EXPECT_EQ(L.Channels[0].Samples, c.Expected);
        if (c.Bits == 8) {
            EXPECT_EQ(L.Channels[1].Samples, ExpectedPlane(indexed, 0));
        }
    }
}

// Plane 0 is expected in channel 0 for both orders, so the writer has to look at the bitmap's
// order and cannot copy bytes by position.
TEST_F(LayerWriteTest, ColourChannelsAreRedGreenBlueForEitherPixelOrder) {
    for (const int32_t bits : {24, 32}) {
        for (const int32_t order : {ORDER_BGR, ORDER_RGB}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, order " << order);
            TestBitmap layer(6, 4, bits, order);
            FillPattern(layer, 41);
            std::vector<_LAYERINFO> infos = {Info(u"c")};
            const SaveRun run = SaveLayers(24, {&layer.B}, infos);
            ASSERT_EQ(run.Result, RESULT_SUCCESS);
            const ParsedPsd psd = Parse(run.File);
            ASSERT_EQ(psd.Error, "");
            for (int16_t id = 0; id < 3; ++id)
                EXPECT_EQ(Channel(psd.Layers[0], id)->Samples, ExpectedPlane(layer, id)) << "id " << id;
        }
    }
}

TEST_F(LayerWriteTest, LayersOfOtherDepthsJoinAnRgbDocumentAsColour) {
    TestBitmap grey(4, 3, 8);
    grey.SetPalette(GreyPalette(256));
    FillPattern(grey, 7);
    std::vector<_LAYERINFO> infos = {Info(u"g")};
    const SaveRun run = SaveLayers(24, {&grey.B}, infos);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    // Each colour channel holds the palette's colour of each index.
    const Bytes indexes = ExpectedPlane(grey, 0);
    const std::vector<_RGBQUAD> palette = GreyPalette(256);
    for (size_t p = 0; p < indexes.size(); ++p) {
        const _RGBQUAD& e = palette[indexes[p]];
        EXPECT_EQ(Channel(psd.Layers[0], 0)->Samples[p], e.Red);
        EXPECT_EQ(Channel(psd.Layers[0], 1)->Samples[p], e.Green);
        EXPECT_EQ(Channel(psd.Layers[0], 2)->Samples[p], e.Blue);
    }
}

TEST_F(LayerWriteTest, PackedLengthsAndAnOddSectionAddUp) {
    // Red 1 2 3 4 packs as a literal of 5 bytes; the other channels as runs of 2: the section is odd.
    TestBitmap layer(4, 1, 24, ORDER_RGB);
    // Green is 9 and blue is 7 in all four pixels, so just the red channel cannot be packed as a
    // run.
    layer.SetRow(0, {1, 9, 7, 2, 9, 7, 3, 9, 7, 4, 9, 7});
    std::vector<_LAYERINFO> infos = {Info(u"A")};
    const SaveRun run = SaveLayers(24, {&layer.B}, infos);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    const ParsedLayer& L = psd.Layers[0];
    // In file order, transparency first. Red takes 2 + 2 + 5 = 9 bytes, the others 2 + 2 + 2 = 6,
    // which makes 27 together.
    const uint32_t lengths[] = {6, 9, 6, 6};
    for (size_t i = 0; i < 4; ++i) {
        const ParsedChannel& ch = L.Channels[i];
        uint32_t sum = 0;
        for (uint32_t count : ch.Counts)
            sum += count;
        // The length in the record covers the compression word, 2 bytes per row count and the
        // packed rows, as the parser found them.
        EXPECT_EQ(ch.Length, 2 + 2 * ch.Counts.size() + sum);
        EXPECT_EQ(ch.Length, lengths[i]);
    }
    // The record for a one-letter name has 128 bytes. 6 + 128 + 27 = 161 is odd, so one padding
    // byte is added and counted, giving 162.
    EXPECT_EQ(psd.LayerSectionLength, 6u + 128 + 27 + 1);
    // The section length leaves out its own 4 bytes, hence the + 4 to reach the last byte, which
    // is the padding.
    EXPECT_EQ(run.File[psd.LayerSectionOffset + 4 + psd.LayerSectionLength - 1], 0);
}

TEST_F(LayerWriteTest, BottomUpLayersAreWrittenTopRowFirst) {
    // View perspective 4 stores the bottom row first. A writer that went through memory in order
    // would turn the layer upside down.
    TestBitmap layer(5, 4, 24, ORDER_BGR, 4);
    FillPattern(layer, 51);
    std::vector<_LAYERINFO> infos = {Info(u"up")};
    const SaveRun run = SaveLayers(24, {&layer.B}, infos);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    for (int16_t id = 0; id < 3; ++id)
        EXPECT_EQ(Channel(psd.Layers[0], id)->Samples, ExpectedPlane(layer, id)) << "id " << id;
}

TEST_F(LayerWriteTest, EmptyLayerBitmapHasOnlyCompressionWords) {
    // The empty layer comes first, so a wrong length for it would move the data of the layer
    // behind it.
    TestBitmap empty(0, 3, 24), next(2, 2, 24);
    ASSERT_EQ(empty.Created, RESULT_SUCCESS) << "the kernel makes no bitmap of width 0";
    FillPattern(next, 3);
    std::vector<_LAYERINFO> infos = {Info(u"empty", 5, 5), Info(u"next")};
    const SaveRun run = SaveLayers(24, {&empty.B, &next.B}, infos);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, ""); // the parser checks that the next layer's data follow directly
    const ParsedLayer& L = psd.Layers[0];
    EXPECT_EQ(L.Right, L.Left);
    for (const auto& ch : L.Channels) {
        // Just the compression word, which is 0 for raw data. There are no row counts, although
        // the bitmap is 3 rows high.
        EXPECT_EQ(ch.Length, 2u);
        EXPECT_EQ(ch.Compression, 0);
    }
    EXPECT_EQ(Channel(psd.Layers[1], 0)->Samples, ExpectedPlane(next, 0));
}

// Writes two rows of one channel by hand, once with each overload. The one without a packing
// buffer has to allocate its own, the other uses the caller's.
TEST_F(LayerWriteTest, LayerRowsArePackedThroughTheCursors) {
    const REDIRECTED_HANDLE file = KernelControl::CreateMemoryFile();
    const uint8_t row[3] = {0xFF, 0xFF, 0xFF};
    uint8_t packed[6];
    // Two rows need a table of 2 * 2 bytes, so the packed data start at 4. The section and channel
    // totals start at different values to show that both are added to and not set.
    uint64_t table = 0, data = 4, section = 10, channel = 0;
    EXPECT_EQ(Psd::WriteLayerRow(file, row, 3, &table, &data, &section, &channel), RESULT_SUCCESS);
    EXPECT_EQ(Psd::WriteLayerRow(file, row, 3, packed, &table, &data, &section, &channel), RESULT_SUCCESS);
    EXPECT_EQ(KernelControl::MemoryFileContents(file), (Bytes{0, 2, 0, 2, 0xFE, 0xFF, 0xFE, 0xFF}));
    // Each row moves the table by its 2-byte count and the other three by its 2 packed bytes. The
    // totals do not include the counts, so section goes from 10 to 14 and channel from 0 to 4.
    EXPECT_EQ(table, 4u);
    EXPECT_EQ(data, 8u);
    EXPECT_EQ(section, 14u);
    EXPECT_EQ(channel, 4u);

    // Only the overload that allocates can fail this way, which is why it is the one called here.
    KernelControl::FailAllocationAt(1);
    EXPECT_EQ(Psd::WriteLayerRow(file, row, 3, &table, &data, &section, &channel), RESULT_NO_MEMORY);
    KernelControl::ShortWriteAt(1);
    EXPECT_EQ(Psd::WriteLayerRow(file, row, 3, &table, &data, &section, &channel), RESULT_WRITE_FAILED);
    KernelControl::ClearFaults();
    V_RedirectedClose(file);
}

// Checks the writer against the program's own reader of layer records instead of the test parser.
TEST_F(LayerWriteTest, WrittenSectionReadsBackThroughTheDirectory) {
    TestBitmap a(3, 2, 32), b(4, 5, 24, ORDER_BGR, 6);
    std::vector<_LAYERINFO> infos = {Info(u"a", -2, 7), Info(u"b", 1, 1)};
    const SaveRun run = SaveLayers(32, {&a.B, &b.B}, infos);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const REDIRECTED_HANDLE file = KernelControl::OpenMemoryFile(run.File.data(), run.File.size());
    Psd::_PSDLayerInfoStruct directory{};
    std::vector<Psd::_LayerRecordStruct> records;
    uint32_t nonEmpty = 0;
    ASSERT_EQ(ReadLayerRecords(file, &directory, &records, &nonEmpty), RESULT_SUCCESS);
    V_RedirectedClose(file);
    ASSERT_EQ(directory.LayerCount, 2);
    EXPECT_EQ(nonEmpty, 2u);
    // Top, Left, Bottom, Right. The second layer is 4 x 5 with view perspective 6, so it covers 5
    // columns and 4 rows: Bottom is 1 + 4 and Right is 1 + 5.
    const int32_t rects[2][4] = {{7, -2, 9, 1}, {1, 1, 5, 6}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].Top, rects[i][0]);
        EXPECT_EQ(records[i].Left, rects[i][1]);
        EXPECT_EQ(records[i].Bottom, rects[i][2]);
        EXPECT_EQ(records[i].Right, rects[i][3]);
        EXPECT_EQ(records[i].ChannelCount, 4);
        EXPECT_EQ(records[i].HasMask, 0u);
        EXPECT_EQ(records[i].Flags, 0x0Bu);
    }
}

} // namespace
