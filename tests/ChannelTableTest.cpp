// The channel table: allocation, colour channel types, and extra-channel names from resource 1045.
#include "API/Filters/Psd/Common/Channel.h"
#include "tests/support/MemoryHandle.h"
#include "tests/support/TestSupport.h"

#include <algorithm>

using namespace Vexaworks::Codecs::Psd;

namespace {

// A table that releases itself at the end of the test body.
struct Table {
    _PSDChannelInfoStruct Info = {0, nullptr};
    // EXPECT is used because a fatal assertion returns from the function, which a constructor does
    // not allow. A failed allocation is therefore reported and the test goes on.
    explicit Table(uint16_t count) { EXPECT_EQ(AllocateChannelTable(&Info, count), RESULT_SUCCESS); }
    // Copying a Table would copy the pointer to its records, and both destructors would then
    // release them, so each test keeps its own in place.
    ~Table() { FreeChannelTable(&Info); }
    // Stops at the record's capacity as well as at a zero unit. A name that uses all units has no
    // terminator, and reading on would run into the memory after it.
    std::u16string Name(int i) const {
        const char16_t* n = Info.Channels[i].Name;
        size_t length = 0;
        while (length < size_t(CHANNEL_NAME_UNITS) && n[length] != 0)
            ++length;
        return std::u16string(n, length);
    }
};

// A 1045 block's data as the format stores it; counts may lie.
Bytes NameData(const std::vector<std::pair<uint32_t, std::u16string>>& strings) {
    Bytes d;
    for (const auto& s : strings) {
        // Strings are stored as a big-endian 32-bit count of units followed by the units, without
        // a terminator: a count of 3 with "abc" takes 4 + 6 = 10 bytes. The count comes from the
        // pair and not from the string, which lets a test write a false one.
        AppendBE32(d, s.first);
        for (char16_t c : s.second)
            AppendBE16(d, uint16_t(c));
    }
    return d;
}

Bytes Join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The resolution block goes first, so the search has to step over a block before it meets the
// names. The offsets computed in ShortOrBrokenResourcesFail rely on this order and on the colour
// mode data being empty.
Bytes FileWithNames(uint16_t mode, int16_t channels, const Bytes& names, size_t colorModeData = 0) {
    PsdBuilder b;
    b.ColorMode = mode;
    b.Channels = channels;
    b.ColorModeData = Bytes(colorModeData, 0x33);
    b.AddResolution(72, 1, 72, 1);
    b.AddResource(1045, names);
    return b.Build();
}

class ChannelTable : public TrackedTest {};

TEST_F(ChannelTable, AllocationIsZeroFilledAndReleasedAndItsFailureReported) {
    {
        Table t(7);
        ASSERT_NE(t.Info.Channels, nullptr);
        EXPECT_EQ(t.Info.ChannelCount, 7);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(t.Info.Channels[i].ChannelType, 0u);
            for (char16_t u : t.Info.Channels[i].Name)
                EXPECT_EQ(u, 0);
        }
    }
    KernelControl::FailAllocationAt(1);
    // The pointer starts out non-null and does not come from the allocator, so the test can see
    // that a failed allocation replaces it with null. Left as it was, it would be handed to
    // FreeChannelTable below.
    _PSDChannelInfoStruct failed = {9, reinterpret_cast<_PSDChannelRecord*>(&failed)};
    EXPECT_EQ(AllocateChannelTable(&failed, 3), RESULT_NO_MEMORY);
    EXPECT_EQ(failed.Channels, nullptr);
    FreeChannelTable(&failed);
}

TEST_F(ChannelTable, ColourModesSetTheirChannelTypesWithinTheTable) {
    struct Case {
        uint16_t Mode;
        uint16_t Count;
        std::vector<uint32_t> Types;
    };
    const Case cases[] = {
        {PSD_MODE_BITMAP, 1, {9}},
        {PSD_MODE_GRAYSCALE, 2, {8, 0}},
        {PSD_MODE_INDEXED, 1, {0}},
        {PSD_MODE_RGB, 5, {1, 2, 3, 0, 0}},
        // Fewer channels than colours: only those present.
        {PSD_MODE_RGB, 2, {1, 2}},
        {PSD_MODE_CMYK, 5, {4, 5, 6, 7, 0}},
        {PSD_MODE_CMYK, 3, {4, 5, 6}},
        {PSD_MODE_DUOTONE, 1, {0}},
        {PSD_MODE_LAB, 4, {10, 11, 12, 0}},
    };
    for (const Case& c : cases) {
        Table t(c.Count);
        // Names are zero after the allocation, so without this mark a name that was cleared could
        // not be told from one that was not touched.
        for (int i = 0; i < c.Count; ++i)
            t.Info.Channels[i].Name[0] = u'x';
        SetChannelTypes(&t.Info, c.Mode);
        for (int i = 0; i < c.Count; ++i) {
            EXPECT_EQ(t.Info.Channels[i].ChannelType, c.Types[i]) << c.Mode << " record " << i;
            // Records the mode sets get an empty name; the others are left alone.
            EXPECT_EQ(t.Info.Channels[i].Name[0] == 0, c.Types[i] != 0) << c.Mode << " record " << i;
        }
    }
}

TEST_F(ChannelTable, ExtraChannelNamesFollowTheColourChannels) {
    // The first string belongs to the first record after the mode's own channels: record 3 for RGB
    // and Lab, 4 for CMYK, 1 for grey and indexed. Strings left over once the records run out are
    // dropped without an error.
    struct Case {
        const char* What;
        uint16_t Mode;
        int16_t Channels;
        // This data lies before the resources and moves them further into the file, so their place
        // has to be found from the stored length.
        size_t ColorModeData;
        std::vector<std::u16string> Names;    // strings in the block
        std::vector<std::u16string> Expected; // names of every record
        std::vector<uint32_t> Types;
    };
    const Case cases[] = {
        {"RGB, two extra",
         PSD_MODE_RGB,
         5,
         0,
         {u"Alpha 1", u"Spot"},
         {u"", u"", u"", u"Alpha 1", u"Spot"},
         {1, 2, 3, 0, 0}},
        {"Lab, one extra", PSD_MODE_LAB, 4, 0, {u"Mask"}, {u"", u"", u"", u"Mask"}, {10, 11, 12, 0}},
        {"CMYK, one extra",
         PSD_MODE_CMYK,
         5,
         0,
         {u"Varnish"},
         {u"", u"", u"", u"", u"Varnish"},
         {4, 5, 6, 7, 0}},
        {"indexed, after 768 bytes of palette",
         PSD_MODE_INDEXED,
         2,
         768,
         {u"Alpha"},
         {u"", u"Alpha"},
         {0, 0}},
        {"grey, strings past the last record ignored",
         PSD_MODE_GRAYSCALE,
         2,
         0,
         {u"One", u"Two", u"Three"},
         {u"", u"One"},
         {8, 0}},
        {"RGB, no extra channel", PSD_MODE_RGB, 3, 0, {u"Stray"}, {u"", u"", u""}, {1, 2, 3}},
        {"empty string", PSD_MODE_RGB, 4, 0, {u""}, {u"", u"", u"", u""}, {1, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint32_t, std::u16string>> strings;
        for (const auto& n : c.Names)
            strings.push_back({uint32_t(n.size()), n});
        const Bytes file = FileWithNames(c.Mode, c.Channels, NameData(strings), c.ColorModeData);
        MemoryHandle h(file);
        // Starting away from the beginning shows that the search does not depend on the current
        // position and puts it back afterwards.
        ASSERT_EQ(V_RedirectedSeek(h.Handle, 5, SEEK_FROM_START), 5);
        Table t(uint16_t(c.Channels));
        SetChannelTypes(&t.Info, c.Mode);
        ASSERT_EQ(FindAlphaChannelNames(h.Handle, &t.Info, c.Mode), RESULT_SUCCESS) << c.What;
        EXPECT_EQ(V_RedirectedSeek(h.Handle, 0, SEEK_FROM_CURRENT), 5) << c.What;
        for (int i = 0; i < c.Channels; ++i) {
            EXPECT_EQ(t.Name(i), c.Expected[i]) << c.What << " record " << i;
            EXPECT_EQ(t.Info.Channels[i].ChannelType, c.Types[i]) << c.What << " record " << i;
        }
    }
}

TEST_F(ChannelTable, LongNamesAreCutAtSixtyFourUnits) {
    const std::u16string name(70, u'L');
    const Bytes file =
        FileWithNames(PSD_MODE_RGB, 6, NameData({{70, name}, {64, name.substr(0, 64)}, {2, u"ok"}}));
    MemoryHandle h(file);
    Table t(6);
    // SetChannelTypes has not been called, so the types are all zero; the first record to name
    // must follow from the mode argument.
    ASSERT_EQ(FindAlphaChannelNames(h.Handle, &t.Info, PSD_MODE_RGB), RESULT_SUCCESS);
    // All 64 units used: no terminator in the record.
    EXPECT_EQ(t.Name(3), name.substr(0, 64));
    EXPECT_EQ(t.Name(4), name.substr(0, 64));
    // The cut string is skipped whole: the next record gets the next string.
    EXPECT_EQ(t.Name(5), u"ok");
}

TEST_F(ChannelTable, CountsThatRunPastTheBlockEndTheReading) {
    struct Case {
        const char* What;
        // In the first case 4 bytes remain after the second count, while 50 units need 100. A
        // count of 2^31 doubled to bytes is 2^32, which becomes 0 in 32-bit arithmetic and would
        // pass a careless size check. Three stray bytes are too few for another count.
        Bytes Data;
        std::u16string Record3, Record4;
    };
    const Case cases[] = {
        {"second count past the block", NameData({{1, u"A"}, {50, u"BB"}}), u"A", u""},
        {"first count huge", NameData({{0xFFFFFFFFu, u"AB"}, {1, u"C"}}), u"", u""},
        {"count of 2^31", NameData({{0x80000000u, u"AB"}}), u"", u""},
        {"three stray bytes after a string", Join(NameData({{1, u"A"}}), Bytes{0, 0, 9}), u"A", u""},
    };
    for (const Case& c : cases) {
        const Bytes file = FileWithNames(PSD_MODE_RGB, 5, c.Data);
        MemoryHandle h(file);
        Table t(5);
        SetChannelTypes(&t.Info, PSD_MODE_RGB);
        // A false count is not reported as a failure: reading stops there, and names already
        // stored stay in place.
        EXPECT_EQ(FindAlphaChannelNames(h.Handle, &t.Info, PSD_MODE_RGB), RESULT_SUCCESS) << c.What;
        EXPECT_EQ(t.Name(3), c.Record3) << c.What;
        EXPECT_EQ(t.Name(4), c.Record4) << c.What;
        EXPECT_EQ(t.Info.Channels[4].ChannelType, 0u) << c.What; // never named: zero from the allocation
    }
}

TEST_F(ChannelTable, TheReaderLeavesTheFileAtTheEndOfTheBlockData) {
    struct Case {
        Bytes Data;
        // Size handed to the reader, and the distance it must have moved on return. A count with 3
        // units takes 4 + 6 = 10 bytes, an empty string adds 4 to make 14, and 100 units make 204.
        // This holds too when a name is cut or a count of 9 is backed by 3 units.
        uint32_t PaddedSize;
    };
    const std::u16string longName(100, u'q');
    const Case cases[] = {
        {NameData({{3, u"abc"}}), 10},
        {NameData({{3, u"abc"}, {0, u""}}), 14},
        {NameData({{100, longName}}), 204},
        {NameData({{9, u"abc"}}), 10},
    };
    for (const Case& c : cases) {
        // The 16 bytes in front keep the block away from offset 0, and the 8 behind it leave room
        // for an overshoot to show as a wrong position instead of as a failed read.
        Bytes file(16 + c.Data.size() + 8, 0xEE);
        std::copy(c.Data.begin(), c.Data.end(), file.begin() + 16);
        MemoryHandle h(file);
        ASSERT_EQ(V_RedirectedSeek(h.Handle, 16, SEEK_FROM_START), 16);
        Table t(5);
        EXPECT_EQ(ReadAlphaChannelNames(h.Handle, c.PaddedSize, &t.Info, PSD_MODE_RGB), RESULT_SUCCESS);
        EXPECT_EQ(V_RedirectedSeek(h.Handle, 0, SEEK_FROM_CURRENT), 16 + int64_t(c.PaddedSize));
    }
}

TEST_F(ChannelTable, ShortOrBrokenResourcesFail) {
    struct Case {
        const char* What;
        Bytes File;
        int32_t Expected;
    };
    const Bytes good = FileWithNames(PSD_MODE_RGB, 4, NameData({{5, u"Alpha"}}));
    Bytes truncated = good;
    // Cut inside the name's units: the block and section lengths promise more than the file holds.
    const size_t blockData = 30 + 4 + 28 + 12;
    // The names' data starts at 74: 30 bytes up to the resource section, 4 for its length, 28 for
    // the resolution block and 12 for the second block's header. Keeping 7 more leaves the count
    // and 3 of the 10 bytes of "Alpha".
    truncated.resize(blockData + 4 + 3);
    Bytes overrun = good;
    // Offset 30 holds the section length. The block has 4 + 10 = 14 bytes of data, and the new
    // length admits the first 4.
    PatchBE32(overrun, 30, 28 + 12 + 4); // section shorter than its second block
    const Case cases[] = {
        {"file cut inside a name", truncated, RESULT_READ_FAILED},
        {"block past the section's end", overrun, RESULT_READ_FAILED},
        {"file cut in the header", Bytes(good.begin(), good.begin() + 28), RESULT_READ_FAILED},
    };
    for (const Case& c : cases) {
        MemoryHandle h(c.File);
        Table t(4);
        EXPECT_EQ(FindAlphaChannelNames(h.Handle, &t.Info, PSD_MODE_RGB), c.Expected) << c.What;
    }
}

TEST_F(ChannelTable, BlocksTooSmallOrOfAnotherKindAreWalkedOver) {
    PsdBuilder b;
    b.Channels = 5;
    b.AddResource(1045, Bytes{0, 0}); // below the 4-byte minimum
    b.AddResource(1045, NameData({{4, u"Fake"}}), "", "MeSa");
    // A block name makes the header longer, so the start of the data has to be worked out from the
    // stored name length.
    b.AddResource(1045, NameData({{4, u"Real"}}), "named");
    b.AddResource(1045, NameData({{5, u"Later"}}));
    const Bytes file = b.Build();
    MemoryHandle h(file);
    Table t(5);
    ASSERT_EQ(FindAlphaChannelNames(h.Handle, &t.Info, PSD_MODE_RGB), RESULT_SUCCESS);
    EXPECT_EQ(t.Name(3), u"Real"); // only the first matching block is used
    EXPECT_EQ(t.Name(4), u"");
}

} // namespace
