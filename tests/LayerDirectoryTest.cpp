// The layer directory: query and read modes, flag conversion, extents, index mapping, and hostile sections.
#include "API/Filters/Psd/Common/Layer.h"
#include "tests/support/MemoryHandle.h"
#include "tests/support/TestSupport.h"

#include <climits>
#include <cstring>
#include <iterator>

using namespace Vexaworks::Codecs::Psd;

namespace {

// Writes documents with chosen layer records, opens them in memory and checks what
// ReadLayerDirectory reports. The function is called twice: with a null Records pointer it gives
// the layer count, and with an array of that size it fills in the records. ReadDirectory wraps
// that sequence, and tests of a single mode make the calls themselves. Malformed sections are put
// together by RawSection and RawRecord, which write counts and lengths independently of the bytes
// present. The helpers for channel extents and index mapping are tested on records filled by hand.
BuiltLayer Layer(int32_t top, int32_t left, int32_t bottom, int32_t right, uint8_t flags = 0) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    layer.Flags = flags;
    // Four channels without samples are enough, because the directory reads the channel entries
    // and not the pixel data.
    layer.Channels = {{-1, {}, 0}, {0, {}, 0}, {1, {}, 0}, {2, {}, 0}};
    return layer;
}

Bytes MaskData(int32_t top, int32_t left, int32_t bottom, int32_t right, size_t length) {
    Bytes mask;
    AppendBE32(mask, uint32_t(top));
    AppendBE32(mask, uint32_t(left));
    AppendBE32(mask, uint32_t(bottom));
    AppendBE32(mask, uint32_t(right));
    // Bytes after the rectangle are zero. A length below 16 would cut the rectangle itself.
    mask.resize(length, 0);
    return mask;
}

// A hand-made layer section (with its length) around the given body after the layer count.
Bytes RawSection(int16_t count, const Bytes& records) {
    Bytes body;
    // The inner length counts the two-byte layer count plus the records, and the outer length also
    // counts the inner length field. With no records they are 2 and 6.
    AppendBE32(body, uint32_t(records.size() + 2));
    AppendBE16(body, uint16_t(count));
    body.insert(body.end(), records.begin(), records.end());
    Bytes section;
    AppendBE32(section, uint32_t(body.size()));
    section.insert(section.end(), body.begin(), body.end());
    return section;
}

// One record: rectangle, channel count and entries, blend data, flags, and E with its extra data.
Bytes RawRecord(int32_t bottom, int32_t right, uint16_t channels, int32_t extraLength, const Bytes& extra) {
    Bytes r;
    AppendBE32(r, 0);
    AppendBE32(r, 0);
    AppendBE32(r, uint32_t(bottom));
    AppendBE32(r, uint32_t(right));
    AppendBE16(r, channels);
    for (uint16_t c = 0; c < channels; ++c) {
        // Ids run from 0, and each length of 2 is just the compression word.
        AppendBE16(r, c);
        AppendBE32(r, 2);
    }
    AppendText(r, "8BIMnorm");
    r.push_back(255);
    r.push_back(0);
    r.push_back(0);
    r.push_back(0);
    // The stated length is written as given and need not match extra.size(). The tests use this to
    // send the reader to a wrong place for the next record.
    AppendBE32(r, uint32_t(extraLength));
    r.insert(r.end(), extra.begin(), extra.end());
    return r;
}

struct Directory {
    // The null pointer selects query mode, and the other two start with values that a successful
    // query has to replace.
    _PSDLayerInfoStruct Info = {0xDEAD, 0xBEEF, nullptr};
    std::vector<_LayerRecordStruct> Records;
    uint32_t NonEmpty = 0xFFFF;
};

// Query, then read into records prefilled with garbage.
int32_t ReadDirectory(REDIRECTED_HANDLE file, Directory* d) {
    // A failing query ends here, so an expected error may come from either of the two calls.
    int32_t result = ReadLayerDirectory(file, &d->Info, &d->NonEmpty);
    if (result != RESULT_SUCCESS)
        return result;
    _LayerRecordStruct garbage;
    // The fill makes a field the reader leaves unset visible, such as a mask rectangle of a layer
    // that has no mask.
    std::memset(&garbage, 0x5A, sizeof garbage);
    d->Records.assign(d->Info.LayerCount, garbage);
    // Info points into the vector, so Records must not be resized while Info is in use.
    d->Info.Records = d->Records.data();
    return ReadLayerDirectory(file, &d->Info, &d->NonEmpty);
}

class LayerDirectory : public TrackedTest {};

TEST_F(LayerDirectory, QueryModeCountsRecordsWithoutTheirSign) {
    struct Case {
        int16_t Stored;
        uint16_t Expected;
    };
    // A negative count stands for its absolute value. The stored -32768 gives 32768, which fits
    // the unsigned result but would overflow a signed 16-bit one.
    for (const Case& c : {Case{3, 3}, Case{-3, 3}, Case{1, 1}, Case{-32768, 32768}, Case{32767, 32767}}) {
        PsdBuilder b;
        b.LayerCountOverride = c.Stored;
        // A file long enough for the records' fixed part, which the count is checked against.
        b.ImageDataOverride = Bytes(34 * size_t(c.Expected), 0);
        const Bytes file = b.Build();
        MemoryHandle h(file);
        _PSDLayerInfoStruct d = {0, 0, nullptr};
        uint32_t untouched = 77;
        ASSERT_EQ(ReadLayerDirectory(h.Handle, &d, &untouched), RESULT_SUCCESS) << c.Stored;
        EXPECT_EQ(d.LayerCount, c.Expected) << c.Stored;
        EXPECT_EQ(d.SectionLength, 6u) << c.Stored; // layer info length and count only
        // The query leaves the count of non-empty layers alone; it is known only after the records
        // have been read.
        EXPECT_EQ(untouched, 77u);
    }
}

TEST_F(LayerDirectory, EmptySectionGivesNoLayersAndReadsNoCount) {
    PsdBuilder b;
    // Section length 0 followed directly by the compression word: a count read would take it.
    const Bytes file = b.Build();
    MemoryHandle h(file);
    // The fields start at 99 so that the zeros below must have been written by the call. The null
    // pointer for the non-empty count is accepted in query mode.
    _PSDLayerInfoStruct d = {99, 99, nullptr};
    ASSERT_EQ(ReadLayerDirectory(h.Handle, &d, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(d.LayerCount, 0);
    EXPECT_EQ(d.SectionLength, 0u);
}

TEST_F(LayerDirectory, BothModesRestoreThePosition) {
    PsdBuilder b;
    b.Layers = {Layer(0, 0, 4, 4)};
    const Bytes file = b.Build();
    MemoryHandle h(file);
    // Position 13 is neither the start of the file nor the start of a section, so returning to it
    // cannot happen by chance.
    ASSERT_EQ(V_RedirectedSeek(h.Handle, 13, SEEK_FROM_START), 13);
    Directory d;
    ASSERT_EQ(ReadLayerDirectory(h.Handle, &d.Info, &d.NonEmpty), RESULT_SUCCESS);
    EXPECT_EQ(V_RedirectedSeek(h.Handle, 0, SEEK_FROM_CURRENT), 13);
    std::vector<_LayerRecordStruct> records(1);
    d.Info.Records = records.data();
    ASSERT_EQ(ReadLayerDirectory(h.Handle, &d.Info, &d.NonEmpty), RESULT_SUCCESS);
    EXPECT_EQ(V_RedirectedSeek(h.Handle, 0, SEEK_FROM_CURRENT), 13);
}

TEST_F(LayerDirectory, ReadModeFillsRectanglesOffsetsAndCountsNonEmptyByRightAndBottom) {
    PsdBuilder b;
    b.ColorModeData = Bytes(768, 7); // the section is found after the colour mode data
    b.ColorMode = PSD_MODE_INDEXED;
    b.Channels = 1;
    b.AddResolution(72, 1, 72, 1);
    // Records count as non-empty when Right and Bottom are both non-zero. The third has Right 0
    // and the fourth has Bottom 0, which leaves three of the five.
    b.Layers = {Layer(1, 2, 30, 40), Layer(0, 10, 5, 10), Layer(0, 7, 9, 0), Layer(3, 0, 0, 9),
                Layer(-5, -6, 7, 8)};
    // The fifth layer has a mask channel but no mask data. HasMask is still expected to be 0, so
    // it follows the mask data and not the channel list.
    b.Layers[4].Channels.push_back({-2, {}, 0});
    const Bytes file = b.Build();
    MemoryHandle h(file);
    Directory d;
    ASSERT_EQ(ReadDirectory(h.Handle, &d), RESULT_SUCCESS);
    ASSERT_EQ(d.Info.LayerCount, 5);
    // Left = Right = 10 still counts: the test is on the values, not on the width.
    EXPECT_EQ(d.NonEmpty, 3u);
    const int32_t expected[5][4] = {
        {1, 2, 30, 40}, {0, 10, 5, 10}, {0, 7, 9, 0}, {3, 0, 0, 9}, {-5, -6, 7, 8}};
    const uint16_t channels[5] = {4, 4, 4, 4, 5};
    // The first record follows the 26-byte header, the colour mode length and its 768 bytes, the
    // resources with their length, the section length, the layer info length and the two-byte
    // count.
    uint32_t offset = 30 + 768 + 4 + uint32_t(b.Resources.size()) + 4 + 4 + 2;
    for (int i = 0; i < 5; ++i) {
        const _LayerRecordStruct& r = d.Records[i];
        EXPECT_EQ(r.RecordOffset, offset) << i;
        EXPECT_EQ(r.Top, expected[i][0]) << i;
        EXPECT_EQ(r.Left, expected[i][1]) << i;
        EXPECT_EQ(r.Bottom, expected[i][2]) << i;
        EXPECT_EQ(r.Right, expected[i][3]) << i;
        EXPECT_EQ(r.ChannelCount, channels[i]) << i;
        EXPECT_EQ(r.HasMask, 0u) << i;
        EXPECT_EQ(r.MaskTop | r.MaskLeft | r.MaskBottom | r.MaskRight, 0) << i;
        EXPECT_EQ(r.Flags, 0x02u) << i;
        // Record size: 34 + 6n + E, with E = 4 (mask) + 4 (blending) + 4 (empty padded name).
        offset += 34 + 6 * channels[i] + 12;
    }
}

TEST_F(LayerDirectory, FlagsAreConvertedSoThatBitOneMeansVisible) {
    struct Case {
        uint8_t Stored;
        uint32_t Expected;
    };
    // Bit 1 is inverted, bits 0, 2 and 3 are kept, and the upper four are dropped. Thus 0x18 loses
    // bit 4, keeps bit 3 and gains bit 1, giving 0x0A, while 0xFF gives 0x0D.
    const Case cases[] = {{0x00, 0x02}, {0x02, 0x00}, {0x09, 0x0B}, {0x18, 0x0A},
                          {0x01, 0x03}, {0x04, 0x06}, {0xFF, 0x0D}, {0xF0, 0x02}};
    PsdBuilder b;
    for (const Case& c : cases)
        b.Layers.push_back(Layer(0, 0, 1, 1, c.Stored));
    const Bytes file = b.Build();
    MemoryHandle h(file);
    Directory d;
    ASSERT_EQ(ReadDirectory(h.Handle, &d), RESULT_SUCCESS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The conversion is checked alone and through the file, so the records must carry the
        // converted flags and not the stored byte.
        EXPECT_EQ(ConvertLayerFlags(cases[i].Stored), cases[i].Expected) << int(cases[i].Stored);
        EXPECT_EQ(d.Records[i].Flags, cases[i].Expected) << int(cases[i].Stored);
    }
}

TEST_F(LayerDirectory, MaskRectangleComesFromTheFirstSixteenBytesAndTheNextRecordFromE) {
    // 20 and 36 are the lengths the format knows; the directory accepts any non-zero one.
    for (size_t length : {size_t(20), size_t(36), size_t(16), size_t(52)}) {
        PsdBuilder b;
        b.Layers = {Layer(0, 0, 10, 10), Layer(2, 3, 4, 5)};
        // The mask rectangle reaches beyond the layer on all four sides and has negative corners,
        // so it must be read as signed and not clipped.
        b.Layers[0].MaskData = MaskData(-1, -2, 11, 12, length);
        b.Layers[0].Name = "first layer";
        b.Layers[0].UnicodeName = u"first layer";
        // Blending ranges and names make the extra data long. The second record is found only if
        // the reader goes by the total length E and not by the mask length.
        b.Layers[0].BlendingRanges = Bytes(40, 0xFF);
        const Bytes file = b.Build();
        MemoryHandle h(file);
        Directory d;
        ASSERT_EQ(ReadDirectory(h.Handle, &d), RESULT_SUCCESS) << length;
        EXPECT_EQ(d.Records[0].HasMask, 1u) << length;
        EXPECT_EQ(d.Records[0].MaskTop, -1) << length;
        EXPECT_EQ(d.Records[0].MaskLeft, -2) << length;
        EXPECT_EQ(d.Records[0].MaskBottom, 11) << length;
        EXPECT_EQ(d.Records[0].MaskRight, 12) << length;
        EXPECT_EQ(d.Records[1].Top, 2) << length;
        EXPECT_EQ(d.Records[1].Left, 3) << length;
        EXPECT_EQ(d.Records[1].Bottom, 4) << length;
        EXPECT_EQ(d.Records[1].Right, 5) << length;
        EXPECT_EQ(d.Records[1].HasMask, 0u) << length;
    }
}

TEST_F(LayerDirectory, ShortOrHostileSectionsFailCleanly) {
    struct Case {
        const char* What;
        Bytes Section;
        int32_t Expected;
    };
    // The fixed part with one channel is 34 + 6 = 40 bytes, so an extra length of -40 leads back
    // to the start of the same record.
    const Bytes negativeE = RawRecord(1, 1, 1, -40, Bytes(12, 0));
    // The stated length 2147483632 plus the 34 bytes of the record already passes 2147483647, so
    // an offset kept in 32 signed bits would turn negative.
    Bytes beyond2GiB = RawRecord(1, 1, 0, 0x7FFFFFF0, Bytes(12, 0));
    const Bytes secondRecord = RawRecord(1, 1, 0, 12, Bytes(12, 0));
    beyond2GiB.insert(beyond2GiB.end(), secondRecord.begin(), secondRecord.end());
    Bytes twoRecordsOneThere = RawRecord(1, 1, 3, 12, Bytes(12, 0));
    Bytes huge = RawRecord(1, 1, 65535, 12, Bytes(12, 0));
    // Cutting at 40 bytes leaves the rectangle and the channel count, 18 bytes, and then three
    // whole entries and part of a fourth out of the 65535 announced.
    huge.resize(40);
    const Case cases[] = {
        // 32768 records announced, none present: the first record read is short.
        {"count -32768, no records", RawSection(-32768, {}), RESULT_READ_FAILED},
        {"count 2, one record", RawSection(2, twoRecordsOneThere), RESULT_READ_FAILED},
        {"record cut in its rectangle", RawSection(1, Bytes(10, 0)), RESULT_READ_FAILED},
        {"65535 channel entries cut short", RawSection(1, huge), RESULT_READ_FAILED},
        {"negative extra length walks backwards", RawSection(1, negativeE), RESULT_BAD_FORMAT},
        {"extra length carries past 2 GiB", RawSection(2, beyond2GiB), RESULT_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        PsdBuilder b;
        b.LayerSectionOverride = c.Section;
        const Bytes file = b.Build();
        MemoryHandle h(file);
        Directory d;
        EXPECT_EQ(ReadDirectory(h.Handle, &d), c.Expected) << c.What;
    }
}

TEST_F(LayerDirectory, FilesCutBeforeTheCountFailTheQuery) {
    PsdBuilder b;
    b.Layers = {Layer(0, 0, 1, 1)};
    const Bytes full = b.Build();
    // The section starts after the header and two empty blocks of 4 bytes each. The cuts fall in
    // the header, inside the section length, right after it, and between the two bytes of the
    // count.
    const size_t sectionStart = 30 + 4;
    for (size_t cut : {size_t(20), sectionStart + 2, sectionStart + 4, sectionStart + 9}) {
        const Bytes file(full.begin(), full.begin() + long(cut));
        MemoryHandle h(file);
        _PSDLayerInfoStruct d = {0, 0, nullptr};
        EXPECT_EQ(ReadLayerDirectory(h.Handle, &d, nullptr), RESULT_READ_FAILED) << cut;
    }
}

TEST_F(LayerDirectory, NegativeSectionLengthsBeforeTheLayersAreRefused) {
    PsdBuilder b;
    b.Layers = {Layer(0, 0, 1, 1)};
    Bytes file = b.Build();
    // Offset 30 follows the header and the empty colour mode block. As a signed value the length
    // is -16, which would move the reader backwards.
    PatchBE32(file, 30, 0xFFFFFFF0u); // image resources length
    MemoryHandle h(file);
    _PSDLayerInfoStruct d = {0, 0, nullptr};
    EXPECT_LT(ReadLayerDirectory(h.Handle, &d, nullptr), 0);
}

TEST_F(LayerDirectory, ChannelExtentsUseTheMaskRectangleForTheUserMaskAndSixtyFourBits) {
    _LayerRecordStruct r = {};
    r.Top = 10;
    r.Left = 20;
    r.Bottom = 40;
    r.Right = 25;
    r.MaskTop = -5;
    r.MaskLeft = 0;
    r.MaskBottom = 5;
    r.MaskRight = 100;
    int64_t w = 0, h = 0;
    for (int16_t id : {int16_t(-1), int16_t(0), int16_t(3), int16_t(7)}) {
        // Ids other than the user mask take the layer rectangle: 25 - 20 = 5 wide and 40 - 10 = 30
        // high. The mask rectangle gives 100 and 5 + 5 = 10.
        ChannelExtent(r, id, &w, &h);
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 30);
    }
    ChannelExtent(r, CHANNEL_ID_USER_MASK, &w, &h);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 10);

    // The difference of the two extreme corners is 4294967295, which does not fit in 32 signed
    // bits, so the subtraction has to be done in 64.
    r.Left = INT32_MIN;
    r.Right = INT32_MAX;
    r.Top = INT32_MAX;
    r.Bottom = INT32_MIN;
    ChannelExtent(r, 0, &w, &h);
    EXPECT_EQ(w, int64_t(UINT32_MAX));
    EXPECT_EQ(h, -int64_t(UINT32_MAX)); // reported as it is; callers refuse it
}

TEST_F(LayerDirectory, MapLayerIndexCountsNonEmptyRecordsAndStopsAtTheLast) {
    // Records: non-empty, Bottom 0, non-empty, Right 0, non-empty.
    std::vector<_LayerRecordStruct> records(5, _LayerRecordStruct{});
    const int32_t corners[5][2] = {{4, 4}, {0, 4}, {4, 4}, {4, 0}, {1, 1}};
    for (int i = 0; i < 5; ++i) {
        records[i].Bottom = corners[i][0];
        records[i].Right = corners[i][1];
    }
    // Records 0, 2 and 4 are non-empty, so host index 1 maps to record 2. A negative index is
    // treated like 0.
    _PSDLayerInfoStruct d = {100, 5, records.data()};
    struct Case {
        int32_t Index;
        int32_t Expected;
    };
    // Index 3 asks for a fourth non-empty layer that does not exist: one past the last record.
    for (const Case& c : {Case{-7, 0}, Case{0, 0}, Case{1, 2}, Case{2, 4}, Case{3, 5}, Case{4, 5}})
        EXPECT_EQ(MapLayerIndex(&d, c.Index), c.Expected) << c.Index;

    for (auto& r : records)
        r.Right = 0;
    // With no non-empty record the result equals the layer count, even for index 0. Callers must
    // compare it with the count before using it to index the records.
    EXPECT_EQ(MapLayerIndex(&d, 0), 5);
}

} // namespace
