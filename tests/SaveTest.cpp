// The save driver and the prologue writer: what fltSave asks of the host, in which order, what it refuses,
// the bytes before the composite rows, and clean-up on every failure.
#include "SaveKit.h"

#include <tuple>

namespace Psd = Vexaworks::Codecs::Psd;

// ---------------------------------------------------------------------------------------------
// Tests.
// ---------------------------------------------------------------------------------------------
namespace {

using namespace savekit;

class SaveDriverTest : public TrackedTest {};

// The source is a valid 24-bit bitmap throughout, so a refusal can come only from the requested
// depth and the layer count. The depth has to be judged before BeginCallback, since a host that
// was never told of the save must not be told of its end either.
TEST_F(SaveDriverTest, RefusesUnsupportedDepthsBeforeAnyCallback) {
    TestBitmap source(4, 3, 24);
    ASSERT_EQ(source.Created, RESULT_SUCCESS);
    // 32 and 64 bits are refused here because no layers are announced; other tests save at both
    // depths once a layer count is given. The remaining depths fail for their own sake: 4 is tried
    // with and without layers, and zero and a negative depth must end the same way as 96.
    const struct {
        int32_t Bits, LayerCount;
    } cases[] = {{32, 0}, {4, 0}, {64, 0}, {4, 2}, {12, 2}, {0, 0}, {40, 2}, {-24, 0}, {96, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Bits << " bits, " << c.LayerCount << " layers");
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        setup.LayerCount = c.LayerCount;
        const SaveRun run = Save(setup);
        EXPECT_EQ(run.Result, RESULT_UNSUPPORTED_BPP);
        // One sum covers the three counters: it is zero only when begin, row and end were all left
        // alone. EndCallback stays silent too, unlike after a refusal by BeginCallback.
        EXPECT_EQ(run.Calls.BeginCalls + run.Calls.RowCalls + run.Calls.EndCalls, 0);
        EXPECT_FALSE(run.Created);
    }
}

// The announced count alone lifts the refusal of 32 bits. The same depth with a count of 0 is
// RESULT_UNSUPPORTED_BPP.
TEST_F(SaveDriverTest, ThirtyTwoBitsAreAcceptedWhenLayersAreAnnounced) {
    TestBitmap source(5, 2, 32);
    FillPattern(source, 3);
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = 32;
    setup.LayerCount = 2; // no list: the layer section stays empty
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    EXPECT_EQ(psd.Channels, 4);
    // Mode 3 is RGB. The alpha plane does not change the mode; it shows only as the fourth
    // channel.
    EXPECT_EQ(psd.Mode, 3);
    EXPECT_EQ(psd.LayerSectionLength, 0u);
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_EQ(psd.Planes[size_t(c)], ExpectedPlane(source, c)) << "channel " << c;
    // Rows are fetched again for each channel instead of being kept: 4 channels of 2 rows make 8
    // calls.
    EXPECT_EQ(run.Calls.RowCalls, 4 * 2);
}

// Once BeginCallback has been called, EndCallback is owed to the host even when the answer was a
// refusal. The host's value comes back unchanged as the result of the save.
TEST_F(SaveDriverTest, BeginCallbackRefusalCallsEndOnceAndCreatesNoFile) {
    TestBitmap source(4, 3, 24);
    // Zero is in the list because it counts as a refusal just as the negative values do, and it
    // too must be returned as it is rather than turned into an error code.
    for (const int32_t refusal : {0, -7, -1234}) {
        SCOPED_TRACE(refusal);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Configure = [&](SaveHost::Session& s) { s.BeginResult = refusal; };
        const SaveRun run = Save(setup);
        EXPECT_EQ(run.Result, refusal);
        EXPECT_EQ(run.Calls.BeginCalls, 1);
        EXPECT_EQ(run.Calls.EndCalls, 1);
        EXPECT_EQ(run.Calls.RowCalls, 0);
        EXPECT_FALSE(run.Created);
    }
}

TEST_F(SaveDriverTest, RowCallbackRefusalStopsTheSaveAfterEndCallback) {
    TestBitmap source(4, 3, 24);
    FillPattern(source, 1);
    // Calls count from 0, and 3 rows of 3 channels make calls 0 to 8. Call 4 is the middle row of
    // the second channel and call 8 the very last one, so a refusal there must still fail the
    // save. The results 0, 5 and -3 show that a zero or positive value stops the save as well as a
    // negative one.
    const struct { int32_t Call, Result; } cases[] = {{0, 0}, {4, 0}, {8, 5}, {2, -3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "call " << c.Call << " result " << c.Result);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Configure = [&](SaveHost::Session& s) {
            s.FailRowCall = c.Call;
            s.FailRowResult = c.Result;
        };
        const SaveRun run = Save(setup);
        EXPECT_EQ(run.Result, c.Result);
        // The refused call is itself counted, hence the extra one: a refusal at call 4 leaves a
        // count of 5, and no row is asked for after it.
        EXPECT_EQ(run.Calls.RowCalls, c.Call + 1);
        EXPECT_EQ(run.Calls.EndCalls, 1);
        EXPECT_TRUE(run.Created); // partly written, left to the host
        // The 68 bytes are the prologue of a 24-bit save without layers. They are in the file even
        // when call 0 refuses, so the prologue is written before the first row is requested.
        EXPECT_GE(run.File.size(), 68u);
    }
}

// With a list but no descriptions, the save makes its own array, takes the count from the list and
// must take the array out of the record again, or the caller would be left with a pointer it does
// not own.
TEST_F(SaveDriverTest, MissingLayerInfosAreBuiltFromTheListAndRemoved) {
    TestBitmap source(6, 4, 24), layer(3, 2, 24);
    FillPattern(source, 9);
    FillPattern(layer, 4);
    LayerList list;
    for (int i = 0; i < 3; ++i)
        list.Add(layer.B);
    SaveSetup setup;
    setup.Source = &source.B;
    setup.List = list.H;
    setup.LayerCount = 0;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    // The count stays at the list's 3 although the caller passed 0, while the pointer is back to
    // null. A caller that reuses the record therefore finds the count changed.
    EXPECT_EQ(run.After.LayerCount, 3);
    EXPECT_EQ(run.After.LayerInfos, nullptr);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    ASSERT_EQ(psd.Layers.size(), 3u);
    // These are the defaults of a built description: the same name for all three layers, normal
    // blending, full opacity, no clipping, placed at the origin. Bottom and right are exclusive,
    // so a layer 3 wide and 2 high ends at bottom 2 and right 3.
    for (const auto& L : psd.Layers) {
        EXPECT_EQ(L.Pascal, "Layer");
        EXPECT_EQ(L.Unicode, u"Layer");
        EXPECT_EQ(L.BlendKey, "norm");
        EXPECT_EQ(L.Opacity, 255);
        EXPECT_EQ(L.Clipping, 0);
        EXPECT_EQ(L.Top, 0);
        EXPECT_EQ(L.Left, 0);
        EXPECT_EQ(L.Bottom, 2);
        EXPECT_EQ(L.Right, 3);
    }
}

TEST_F(SaveDriverTest, CallerLayerInfosAreUsedAndLeftAlone) {
    TestBitmap source(6, 4, 24), layer(3, 2, 24);
    LayerList list;
    list.Add(layer.B);
    // The values differ from the defaults of a built description, so a save that ignored the
    // caller's array would show up in the name, the blend key, the opacity and the clipping. The
    // trailing space in the blend key belongs to it, as keys are four characters long.
    _LAYERINFO infos[1] = {Info(u"mine", 1, 2, 128, "mul ", 1)};
    const _LAYERINFO before = infos[0];
    SaveSetup setup;
    setup.Source = &source.B;
    setup.List = list.H;
    setup.Infos = infos;
    setup.LayerCount = 1;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    // Both the pointer and the bytes behind it are compared: the save may neither swap the array
    // for its own nor write into the caller's entry.
    EXPECT_EQ(run.After.LayerInfos, infos);
    EXPECT_EQ(std::memcmp(&before, &infos[0], sizeof before), 0);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    ASSERT_EQ(psd.Layers.size(), 1u);
    EXPECT_EQ(psd.Layers[0].Unicode, u"mine");
    EXPECT_EQ(psd.Layers[0].BlendKey, "mul ");
    EXPECT_EQ(psd.Layers[0].Opacity, 128);
    EXPECT_EQ(psd.Layers[0].Clipping, 1);
}

// The sections add up as 26 bytes of header, 4 for the empty colour data, 4 + 28 for the
// resources, 4 for the empty layer section and 2 for the compression, which makes 68. Other tests
// rely on this offset, so a new resource would move it for them as well.
TEST_F(SaveDriverTest, PrologueOfA24BitSaveIsTheDocumented68Bytes) {
    TestBitmap source(3, 2, 24);
    source.B.XResolution = 72;
    source.B.YResolution = 72;
    SaveSetup setup;
    setup.Source = &source.B;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    // The numbers are big-endian and the height (2) stands before the width (3). The resource
    // length 0x1C is 28: 4 bytes of signature, 2 of id, 2 of empty name, 4 of size and 16 of data.
    const Bytes expected = {
        '8', 'B', 'P', 'S',  0,   1,   0,   0,   0,    0,    0, 0, 0, 3, 0, 0,
        0,   2,   0,   0,    0,   3,   0,   8,   0,    3,                       // header
        0,   0,   0,   0,                                                       // no colour data
        0,   0,   0,   0x1C, '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16, // resources
        0,   72,  0,   0,    0,   1,   0,   1,   0,    72,   0, 0, 0, 1, 0, 1,  // resolution
        0,   0,   0,   0,                                                       // no layers
        0,   1};                                                                // PackBits
    ASSERT_GE(run.File.size(), expected.size());
    EXPECT_EQ(Bytes(run.File.begin(), run.File.begin() + 68), expected);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    EXPECT_EQ(psd.TableOffset, 68u);
    // The table of row counts follows the prologue directly, with one entry per row and channel: 2
    // rows of 3 channels give 6.
    EXPECT_EQ(psd.Counts.size(), 6u);
}

// The offsets follow from the 768 palette bytes. They start at 30, after the header and their own
// length, and end at 798, where the resource length of 28 stands; the layer section length is at
// 830, the compression at 834 and the row counts at 836, which is 68 + 768.
TEST_F(SaveDriverTest, IndexedSaveWritesAllPaletteEntriesAsThreePlanes) {
    TestBitmap source(7, 3, 8);
    std::vector<_RGBQUAD> palette = GreyPalette(256);
    // Entry 0 gets three different components, because equal ones could not show a swap of red and
    // blue. The quad is in the order blue, green, red, so the file's red plane must begin with
    // 0x30.
    palette[0] = _RGBQUAD{0x10, 0x20, 0x30, 0};
    source.SetPalette(palette);
    FillPattern(source, 2);
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = 8;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const Bytes& f = run.File;
    ASSERT_GT(f.size(), 836u);
    EXPECT_EQ(BE16(f, 12), 1);
    EXPECT_EQ(BE16(f, 22), 8);
    EXPECT_EQ(BE16(f, 24), 2);
    EXPECT_EQ(BE32(f, 26), 768u);
    // The palette is stored as planes of 256 bytes and not as triples: red from 30, green from
    // 286, blue from 542.
    EXPECT_EQ(f[30], 0x30);
    EXPECT_EQ(f[286], 0x20);
    EXPECT_EQ(f[542], 0x10);
    for (int i = 1; i < 256; ++i) {
        EXPECT_EQ(f[30 + size_t(i)], palette[size_t(i)].Red);
        EXPECT_EQ(f[286 + size_t(i)], palette[size_t(i)].Green);
        EXPECT_EQ(f[542 + size_t(i)], palette[size_t(i)].Blue);
    }
    EXPECT_EQ(BE32(f, 798), 28u);
    EXPECT_EQ(BE32(f, 830), 0u);
    EXPECT_EQ(BE16(f, 834), 1);
    const ParsedPsd psd = Parse(f);
    ASSERT_EQ(psd.Error, "");
    EXPECT_EQ(psd.TableOffset, 836u);
    // An indexed save has a single channel, so its 3 rows give 3 counts.
    EXPECT_EQ(psd.Counts.size(), 3u);
    EXPECT_EQ(psd.Planes[0], ExpectedPlane(source, 0));
}

// The format fixes the colour data of an indexed document at 768 bytes, so a short palette must
// not shorten the planes. If it did, green would begin at byte 2 instead of byte 256.
TEST_F(SaveDriverTest, IndexedSaveOfATwoColourPaletteStillWrites256Entries) {
    TestBitmap source(4, 2, 8);
    source.SetPalette({_RGBQUAD{1, 2, 3, 0}, _RGBQUAD{4, 5, 6, 0}});
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = 8;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    ASSERT_EQ(psd.ColorModeData.size(), 768u);
    EXPECT_EQ(psd.ColorModeData[0], 3);
    // Entry 1 is blue 4, green 5, red 6, so its components are found at index 1 of the three
    // planes: 6 at 1, 5 at 257 and 4 at 513. What fills the places after the two given entries is
    // not tested here.
    EXPECT_EQ(psd.ColorModeData[1], 6);
    EXPECT_EQ(psd.ColorModeData[256 + 1], 5);
    EXPECT_EQ(psd.ColorModeData[512 + 1], 4);
}

TEST_F(SaveDriverTest, ResolutionIsWrittenFromTheLow16Bits) {
    // 300 is 0x012C and tests the byte order. 70000 is 0x11170, too wide for the 16-bit whole part
    // of the field; its low half 0x1170 is written, which reads back as 4464.
    const struct {
        int32_t X, Y;
        uint8_t XHigh, XLow, YHigh, YLow;
    } cases[] = {{96, 300, 0x00, 0x60, 0x01, 0x2C}, {70000, 72, 0x11, 0x70, 0x00, 0x48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.X);
        TestBitmap source(2, 2, 24);
        source.B.XResolution = c.X;
        source.B.YResolution = c.Y;
        SaveSetup setup;
        setup.Source = &source.B;
        const SaveRun run = Save(setup);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const Bytes expected = {c.XHigh, c.XLow, 0, 0, 0, 1, 0, 1, c.YHigh, c.YLow, 0, 0, 0, 1, 0, 1};
        // The resource data begins at 46: 26 of header, 4 of empty colour data, 4 of section
        // length and 12 of resource header. Each direction has the whole part, a zero fraction and
        // two unit fields of 1.
        EXPECT_EQ(Bytes(run.File.begin() + 46, run.File.begin() + 62), expected);
    }
}

// In a bitmap-mode document a 0 bit is white. A palette whose entry 0 is white agrees with that
// and its rows pass unchanged; with another entry 0 the bits have to be turned over.
TEST_F(SaveDriverTest, OneBitRowsAreComplementedUnlessPaletteEntryZeroIsWhite) {
    // The third case has full red but for one step and no blue or green. It is not white, so it is
    // inverted like the black entry.
    const struct {
        _RGBQUAD Entry0, Entry1;
        bool Inverted;
    } cases[] = {{{255, 255, 255, 0}, {0, 0, 0, 0}, false},
                 {{0, 0, 0, 0}, {255, 255, 255, 0}, true},
                 {{0, 0, 254, 0}, {255, 255, 255, 0}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Inverted);
        TestBitmap source(20, 5, 1);
        source.SetPalette({c.Entry0, c.Entry1});
        FillPattern(source, 5);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = 1;
        const SaveRun run = Save(setup);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        EXPECT_EQ(psd.Channels, 1);
        EXPECT_EQ(psd.Depth, 1);
        EXPECT_EQ(psd.Mode, 0);
        EXPECT_EQ(psd.TableOffset, 68u);
        // The complement is taken over whole bytes. 20 pixels fill two bytes and half of a third,
        // so the four bits behind the last pixel are turned over too, and the file is expected to
        // match them.
        Bytes expected = ExpectedPlane(source, 0);
        if (c.Inverted)
            for (auto& b : expected)
                b = uint8_t(~b);
        EXPECT_EQ(psd.Planes[0], expected);
    }
}

TEST_F(SaveDriverTest, EveryRowIsRequestedOncePerChannelInOrder) {
    // The fourth channel of the 32-bit cases needs an announced layer, which is why those two get
    // the list further down. View perspective 4 stands for a bitmap stored bottom-up here, seen in
    // the row order expected below.
    const struct {
        int32_t SourceBits, Bits, ViewPerspective, Channels;
    } cases[] = {{1, 1, 1, 1}, {8, 8, 1, 1}, {24, 24, 1, 3}, {24, 24, 4, 3}, {32, 32, 1, 4}, {32, 32, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Bits << " bits, view perspective " << c.ViewPerspective);
        TestBitmap source(9, 5, c.SourceBits, ORDER_BGR, c.ViewPerspective), layer(2, 2, 32);
        if (c.Bits == 1)
            source.SetPalette({_RGBQUAD{255, 255, 255, 0}, _RGBQUAD{0, 0, 0, 0}}); // written as delivered
        FillPattern(source, 11);
        LayerList list;
        list.Add(layer.B);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        if (c.Bits == 32) {
            setup.List = list.H;
            setup.LayerCount = 1;
        }
        const SaveRun run = Save(setup);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        std::vector<int32_t> expected;
        // The host must see the same run of rows again for every channel. With view perspective 4
        // and 5 rows that run is 4, 3, 2, 1, 0, so the picture's top row is written first; a
        // 24-bit save repeats it three times.
        for (int32_t ch = 0; ch < c.Channels; ++ch)
            for (int32_t r = 0; r < 5; ++r)
                expected.push_back(c.ViewPerspective == 4 ? 4 - r : r);
        EXPECT_EQ(run.Rows, expected);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        // The order of the requests alone would not prove the picture upright, so the planes are
        // checked as well.
        for (int32_t ch = 0; ch < c.Channels; ++ch)
            EXPECT_EQ(psd.Planes[size_t(ch)], ExpectedPlane(source, ch)) << "channel " << ch;
    }
}

TEST_F(SaveDriverTest, RgbFlagIsAddedOnlyForA24BitSourceSavedAt24Bits) {
    // Both depths have to be 24. The colour order plays no part, as the BGR and the RGB source
    // both get the flag, and converting 8 or 32 bits down to 24 does not earn it.
    const struct {
        int32_t SourceBits, Bits, Order;
        bool Flag;
    } cases[] = {{24, 24, ORDER_BGR, true},
                 {24, 24, ORDER_RGB, true},
                 {8, 24, ORDER_BGR, false},
                 {32, 24, ORDER_BGR, false},
                 {32, 32, ORDER_RGB, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.SourceBits << " -> " << c.Bits << " order " << c.Order);
        TestBitmap source(6, 3, c.SourceBits, c.Order), layer(1, 1, 24);
        if (c.SourceBits == 8)
            source.SetPalette(GreyPalette(256));
        FillPattern(source, 21);
        LayerList list;
        list.Add(layer.B);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        // A bit the caller has set already must survive: the save adds 0x400 to it, giving 0x410,
        // and does not overwrite the field.
        setup.Flags = 0x10;
        if (c.Bits == 32) {
            setup.List = list.H;
            setup.LayerCount = 1;
        }
        const SaveRun run = Save(setup);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        // BeginCallback still sees the caller's flags alone. The bit is added between it and the
        // first row request, so a host can act on it in its row callback but not earlier.
        EXPECT_EQ(run.BeginFlags, 0x10u);
        EXPECT_EQ(run.After.Flags, c.Flag ? 0x410u : 0x10u);
        ASSERT_FALSE(run.RowFlags.empty());
        for (uint32_t flags : run.RowFlags)
            EXPECT_EQ(flags, c.Flag ? 0x410u : 0x10u);
        // The planes are compared only when no depth conversion takes place, since the expected
        // planes are taken from the source in its own format.
        if (c.SourceBits == c.Bits) {
            const ParsedPsd psd = Parse(run.File);
            ASSERT_EQ(psd.Error, "");
            for (int32_t ch = 0; ch < psd.Channels; ++ch)
                EXPECT_EQ(psd.Planes[size_t(ch)], ExpectedPlane(source, ch)) << "channel " << ch;
        }
    }
}

TEST_F(SaveDriverTest, WidthZeroWritesATableOfZeroCountsAndNoRows) {
    TestBitmap source(4, 3, 24);
    SaveSetup setup;
    setup.Source = &source.B;
    // The width is cleared in the work bitmap and the source stays 4 wide, so the zero reaches the
    // save from the host's side. The height must be left alone, because a height that differs from
    // the source is refused.
    setup.Configure = [](SaveHost::Session& s) { s.EditWork = [](_BITMAPHANDLE& work) { work.Width = 0; }; };
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    // No row data follows the table: 2 bytes for each of 3 rows in 3 channels are 18, so the file
    // ends at 86. The width in the header, at offset 18, is the work bitmap's and not the
    // source's.
    ASSERT_EQ(run.File.size(), 68u + 2 * 3 * 3);
    for (size_t i = 68; i < run.File.size(); ++i)
        EXPECT_EQ(run.File[i], 0) << i;
    EXPECT_EQ(BE32(run.File, 18), 0u);
}

TEST_F(SaveDriverTest, WorkBitmapsThatCannotBeWrittenAreRefusedBeforeTheFileExists) {
    // Each entry spoils one property of what the host delivers and leaves the rest usable, so the
    // refusal can be put down to that property. These checks keep the save from reading past the
    // end of a row or through a null pointer.
    const struct {
        const char* What;
        int32_t Bits;
        std::function<void(SaveHost::Session&)> Configure;
    } cases[] = {
        {"height differs from the source", 24,
         [](SaveHost::Session& s) { s.EditWork = [](_BITMAPHANDLE& w) { --w.Height; }; }},
        {"wider than 300000", 24,
         [](SaveHost::Session& s) {
             // The row length is raised along with the width, to more than the 900003 bytes the
             // pixels need. Otherwise the entry would be refused for its short row and the width
             // limit would go untested.
             s.EditWork = [](_BITMAPHANDLE& w) {
                 w.Width = 300001;
                 w.BytesPerLine = 3 * 300004;
             };
         }},
        {"row shorter than the pixels", 24,
         [](SaveHost::Session& s) {
             // One byte too few is the closest miss: 8 pixels need 24 bytes and the row claims 23.
             s.EditWork = [](_BITMAPHANDLE& w) { w.BytesPerLine = 3 * w.Width - 1; };
         }},
        {"1-bit row shorter than the bits", 1,
         [](SaveHost::Session& s) { s.EditWork = [](_BITMAPHANDLE& w) { w.BytesPerLine = 0; }; }},
        {"no row buffer", 24, [](SaveHost::Session& s) { s.NullRowBuffer = true; }},
        {"no palette for an indexed save", 8, [](SaveHost::Session& s) { s.NullPalette = true; }},
        {"16-bit row shorter than its samples", 48,
         [](SaveHost::Session& s) {
             // Three samples of 2 bytes make 6 bytes a pixel, so 8 pixels need 48 and the row
             // claims 47. A check that counted samples as single bytes would let this pass.
             s.EditWork = [](_BITMAPHANDLE& w) { w.BytesPerLine = 6 * w.Width - 1; };
         }},
        {"grey 16 row of a byte a pixel", 16,
         [](SaveHost::Session& s) { s.EditWork = [](_BITMAPHANDLE& w) { w.BytesPerLine = w.Width; }; }},
        {"no row buffer for a 16-bit save", 48, [](SaveHost::Session& s) { s.NullRowBuffer = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TestBitmap source(8, 3, c.Bits);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        setup.Configure = c.Configure;
        const SaveRun run = Save(setup);
        EXPECT_EQ(run.Result, RESULT_BAD_FORMAT);
        // Unlike an unsupported depth, these faults can be seen only after BeginCallback has
        // delivered the work bitmap, so EndCallback is due. The check still comes before the
        // output is created, which leaves no partial file behind.
        EXPECT_EQ(run.Calls.BeginCalls, 1);
        EXPECT_EQ(run.Calls.EndCalls, 1);
        EXPECT_EQ(run.Calls.RowCalls, 0);
        EXPECT_FALSE(run.Created);
    }
}

// Past 30000 pixels on either side the save writes a large document (version 2) and says so in Flags; the
// limit itself stays version 1. Rows of literals: at 30000 the widest 16-bit count, at 70000 a count only
// the 4-byte counts of version 2 hold. Past 300000 the save is refused before the file exists.
TEST_F(SaveDriverTest, DocumentsBeyond30000PixelsAreLargeDocumentsUpTo300000) {
    // The limit is tested on each side separately, at 30000 and at 30001, so a check that looked
    // at the width alone would fail. One long side is enough for version 2.
    const struct {
        int32_t Width, Height;
        uint16_t Version;
    } cases[] = {{30000, 1, 1}, {1, 30000, 1}, {30001, 2, 2}, {1, 30001, 2}, {70000, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Width << " x " << c.Height);
        TestBitmap source(c.Width, c.Height, 8);
        for (int32_t r = 0; r < c.Height; ++r) {
            // Neighbouring bytes differ by 7, or by 8 where the index passes a multiple of 256, so
            // there is no run to pack. The row is stored as literals and comes out longer than it
            // went in.
            Bytes row(size_t(source.B.BytesPerLine));
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint8_t(i * 7 + (i >> 8) + size_t(r));
            source.SetRow(r, row);
        }
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = 8;
        const SaveRun run = Save(setup);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        const ParsedPsd psd = Parse(run.File);
        ASSERT_EQ(psd.Error, "");
        EXPECT_EQ(psd.Version, c.Version);
        EXPECT_EQ((run.After.Flags & SAVE_FLAG_LARGE_DOCUMENT) != 0, c.Version == 2);
        // Set before the rows are asked for, as the host guide says.
        ASSERT_FALSE(run.RowFlags.empty());
        EXPECT_EQ((run.RowFlags.front() & SAVE_FLAG_LARGE_DOCUMENT) != 0, c.Version == 2);
        EXPECT_EQ(psd.Planes[0], ExpectedPlane(source, 0));
        // Only the wide cases have rows long enough for this. A row of 70000 literals is over
        // 65535 even before its control bytes are added, so a 2-byte count could not hold it.
        if (c.Width >= 30000) {
            EXPECT_GT(psd.Counts[0], uint32_t(c.Width < 70000 ? 30000 : 65535));
        }
    }
    // One past the upper limit on either side. BeginCallback has run by then, hence the one
    // EndCallback, but no row is fetched.
    for (const auto& size : {std::pair<int32_t, int32_t>{300001, 1}, {1, 300001}}) {
        TestBitmap huge(size.first, size.second, 8);
        SaveSetup setup;
        setup.Source = &huge.B;
        setup.Bits = 8;
        const SaveRun run = Save(setup);
        EXPECT_EQ(run.Result, RESULT_BAD_FORMAT);
        EXPECT_EQ(run.Calls.EndCalls, 1);
        EXPECT_EQ(run.Calls.RowCalls, 0);
        EXPECT_FALSE(run.Created);
    }
}

// The same documents saved as version 1 and, with SAVE_FLAG_LARGE_DOCUMENT, as version 2: the strict reader
// takes the version 2 file at its widths (8-byte section, layer info and channel lengths, 4-byte row counts,
// composite and layers, and the Lr16 block of a 16-bit document) and finds the same planes, records, names
// and layer samples.
TEST_F(SaveDriverTest, LargeDocumentFlagWritesTheSameDocumentAtVersion2Widths) {
    // The layers are chosen to differ in what the writer has to do: one with alpha and a mask of
    // its own size, one of zero width, and one in RGB order with view perspective 6.
    TestBitmap rgb(11, 7, 24), bits(13, 5, 1), rgba(8, 6, 32), rgb48(9, 4, 48), a(5, 3, 32),
        b(4, 4, 24, ORDER_RGB, 6), empty(0, 3, 24), mask(5, 3, 1);
    bits.SetPalette(GreyPalette(2));
    uint32_t seed = 1;
    for (TestBitmap* t : {&rgb, &bits, &rgba, &rgb48, &a, &b, &mask})
        FillPattern(*t, seed++);
    LayerList list;
    // The order must match the descriptions below, as bitmap and description are paired by
    // position: the masked entry belongs to the first bitmap and the empty one to the second.
    for (TestBitmap* t : {&a, &empty, &b})
        list.Add(t->B);
    std::vector<_LAYERINFO> infos = {Info(u"masked \u00e9", -2, 1, 200, "mul "), Info(u"empty"),
                                     Info(u"turned", 3, 2, 128, "scrn")};
    infos[0].MaskBitmap = &mask.B;
    const struct {
        const char* What;
        TestBitmap* Source;
        int32_t Bits;
        bool Layered;
    } cases[] = {{"RGB", &rgb, 24, false},
                 {"bitmap", &bits, 1, false},
                 {"layers", &rgba, 32, true},
                 {"16-bit layers (Lr16)", &rgb48, 48, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        ParsedPsd parsed[2];
        for (uint16_t version : {1, 2}) {
            SaveSetup setup;
            setup.Source = &c.Source->B;
            setup.Bits = c.Bits;
            setup.Flags = version == 2 ? SAVE_FLAG_LARGE_DOCUMENT : 0;
            if (c.Layered) {
                setup.List = list.H;
                setup.Infos = infos.data();
                setup.LayerCount = 3;
            }
            const SaveRun run = Save(setup);
            ASSERT_EQ(run.Result, RESULT_SUCCESS);
            parsed[version - 1] = Parse(run.File);
            ASSERT_EQ(parsed[version - 1].Error, "") << "version " << version;
            EXPECT_EQ(parsed[version - 1].Version, version);
        }
        const ParsedPsd &v1 = parsed[0], &v2 = parsed[1];
        EXPECT_EQ(v2.Planes, v1.Planes);
        EXPECT_EQ(v2.Counts, v1.Counts);
        EXPECT_EQ(v2.Resources, v1.Resources);
        // The lengths themselves differ, because the fields inside the section are wider in
        // version 2. What must agree is whether there is a layer section at all.
        EXPECT_EQ(v2.LayerSectionLength == 0, v1.LayerSectionLength == 0);
        ASSERT_EQ(v2.Layers.size(), v1.Layers.size());
        for (size_t i = 0; i < v1.Layers.size(); ++i) {
            const ParsedLayer &one = v1.Layers[i], &two = v2.Layers[i];
            // The channel length in a layer record grows from 4 to 8 bytes, so a record with 4
            // channels is 16 bytes longer in version 2.
            EXPECT_EQ(two.Size, one.Size + 4 * one.Channels.size()) << "layer " << i;
            EXPECT_EQ(
                std::tie(two.Top, two.Left, two.Bottom, two.Right, two.BlendKey, two.Opacity, two.Flags),
                std::tie(one.Top, one.Left, one.Bottom, one.Right, one.BlendKey, one.Opacity, one.Flags));
            EXPECT_EQ(two.Unicode, one.Unicode);
            EXPECT_EQ(two.Pascal, one.Pascal);
            ASSERT_EQ(two.Channels.size(), one.Channels.size());
            for (size_t k = 0; k < one.Channels.size(); ++k) {
                EXPECT_EQ(two.Channels[k].Samples, one.Channels[k].Samples);
                EXPECT_EQ(two.Channels[k].Counts, one.Channels[k].Counts);
                // The table holds 4 bytes per row instead of 2.
                EXPECT_EQ(two.Channels[k].Length, one.Channels[k].Length + 2 * one.Channels[k].Counts.size());
            }
        }
    }
}

// A 16-bit row is twice as long: 16,255 grey samples of literals are the most a 16-bit row count takes
// (in version 1).
TEST_F(SaveDriverTest, SixteenBitRowsBeyondWhatTheRowCountsHoldAreRefused) {
    {
        // The test sets no row data here: the refusal depends on the width and not on how well a
        // row would pack, because it has to come before the file is created.
        TestBitmap wide(16256, 2, 16);
        SaveSetup setup;
        setup.Source = &wide.B;
        setup.Bits = 16;
        const SaveRun run = Save(setup);
        EXPECT_EQ(run.Result, RESULT_BAD_FORMAT);
        EXPECT_EQ(run.Calls.EndCalls, 1);
        EXPECT_FALSE(run.Created);
    }
    TestBitmap wide(16255, 1, 16);
    Bytes row(size_t(wide.B.BytesPerLine));
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint8_t(i * 7 + (i >> 8));
    wide.SetRow(0, row);
    SaveSetup setup;
    setup.Source = &wide.B;
    setup.Bits = 16;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);
    const ParsedPsd psd = Parse(run.File);
    ASSERT_EQ(psd.Error, "");
    // 16255 samples are 32510 bytes, which as literals stay above 32500 and, with their control
    // bytes, just inside the limit.
    EXPECT_GT(psd.Counts[0], 32500);
    EXPECT_EQ(psd.Planes[0], ExpectedPlane(wide, 0));

    // A large document's 4-byte counts hold the row that version 1 refuses.
    TestBitmap wider(16256, 2, 16);
    wider.SetRow(0, row);
    SaveSetup large;
    large.Source = &wider.B;
    large.Bits = 16;
    large.Flags = SAVE_FLAG_LARGE_DOCUMENT;
    const SaveRun v2 = Save(large);
    ASSERT_EQ(v2.Result, RESULT_SUCCESS);
    const ParsedPsd parsed = Parse(v2.File);
    ASSERT_EQ(parsed.Error, "");
    EXPECT_EQ(parsed.Version, 2);
    // 16256 samples are 32512 bytes, so at least 256 control bytes are needed to pass 32767.
    // Literal packets of 127 bytes give exactly that: 32512 / 127 = 256, and 32512 + 256 = 32768.
    EXPECT_GT(parsed.Counts[0], 32767u);
    EXPECT_EQ(parsed.Planes[0], ExpectedPlane(wider, 0));
}

// The first half makes the open call fail by injection, the second uses a path whose directory
// does not exist. Both happen after BeginCallback, so EndCallback must still run once.
TEST_F(SaveDriverTest, OutputThatCannotBeCreatedIsCreateFailed) {
    TestBitmap source(4, 3, 24);
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Arm = [] { KernelControl::FailOpenAt(1); };
    SaveRun run = Save(setup);
    EXPECT_EQ(run.Result, RESULT_CREATE_FAILED);
    EXPECT_EQ(run.Calls.EndCalls, 1);
    EXPECT_FALSE(run.Created);

    // The injected fault has to be removed first, or the second save could fail because of it and
    // the path would prove nothing.
    setup.Arm = nullptr;
    setup.Path = "/nonexistent-directory-for-save-tests/out.psd";
    run = Save(setup);
    EXPECT_EQ(run.Result, RESULT_CREATE_FAILED);
    EXPECT_EQ(run.Calls.EndCalls, 1);
}

// The record is filled by hand instead of through Save, because it must reach fltSave with a
// callback missing.
TEST_F(SaveDriverTest, RecordWithoutCallbacksIsRefusedWithoutCallingAny) {
    TestBitmap source(4, 3, 24);
    SaveHost::Session session(&source.B);
    _SAVEDISPATCH save{};
    const std::u16string path = U16("mem:save-no-callbacks.psd");
    save.FileName = path.c_str();
    save.Bitmap = &source.B;
    save.BitsPerPixel = 24;
    session.Attach(&save);
    // Cleared after Attach, so that the record really goes in without it. BeginCallback is left in
    // place, and still must not be called: a save that could not report its end may not begin.
    save.EndCallback = nullptr;
    EXPECT_EQ(Psd::fltSave(&save), RESULT_BAD_FORMAT);
    EXPECT_EQ(session.Calls.BeginCalls, 0);
    EXPECT_EQ(Psd::fltSave(nullptr), RESULT_BAD_FORMAT);
    EXPECT_FALSE(KernelControl::IsMemoryFileRegistered("save-no-callbacks.psd"));
}

// Every allocation and every write of a save made to fail in turn: a negative result, EndCallback
// exactly once, nothing left in the tracker, no handle open.
class SaveFaultTest : public TrackedTest {
  protected:
    // Run builds its bitmaps, list and descriptions anew on each call, so a failed save cannot
    // influence the next one. The arm function goes into the setup and not around the call, which
    // keeps the test's own preparations out of the fault count.
    struct Scenario {
        const char* Name;
        std::function<SaveRun(std::function<void()> arm)> Run;
    };

    // The fault number is raised until a save gets through. If a save makes 12 writes, faults 1 to
    // 12 must fail it and fault 13 is never reached, so that run succeeds and ends the sweep. New
    // allocations or writes are thus covered without changing a number here.
    static void Sweep(const Scenario& scenario, void (*arm)(uint64_t)) {
        const SaveRun clean = scenario.Run(nullptr);
        ASSERT_EQ(clean.Result, RESULT_SUCCESS) << scenario.Name;
        // The baseline is taken after the clean run, so memory that the first save leaves
        // allocated for good is not mistaken for a leak of the later ones.
        const uint64_t baseline = KernelControl::OutstandingBytes();
        const size_t blocks = KernelControl::Outstanding().size();
        for (uint64_t n = 1; n < 100000; ++n) {
            const SaveRun run = scenario.Run([&] { arm(n); });
            SCOPED_TRACE(testing::Message() << scenario.Name << ", fault " << n);
            // This holds for fault 1 as well, so no counted allocation or write may fail the save
            // before BeginCallback has been called.
            EXPECT_EQ(run.Calls.BeginCalls, 1);
            EXPECT_EQ(run.Calls.EndCalls, 1);
            EXPECT_EQ(KernelControl::OutstandingBytes(), baseline) << KernelControl::OutstandingReport();
            EXPECT_EQ(KernelControl::Outstanding().size(), blocks);
            EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
            if (run.Result == RESULT_SUCCESS) {
                EXPECT_EQ(run.File, clean.File); // the fault was past the last allocation or write
                break;
            }
            EXPECT_LT(run.Result, 0);
            // One broken fault number is enough to report; without this stop a leak would be
            // repeated for all later ones. The check looks at the whole test, so after a failure
            // in one scenario the following ones stop at their first failing fault.
            if (testing::Test::HasFailure())
                break;
        }
    }

    // The scenarios take different paths through the save, because a path that is not run has its
    // clean-up untested: with and without palette, layers, masks and built descriptions, at 8- and
    // 16-bit samples and at version 2.
    static std::vector<Scenario> Scenarios() {
        return {
            {"24-bit",
             [](std::function<void()> arm) {
                 TestBitmap source(37, 9, 24);
                 FillPattern(source, 1);
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"indexed",
             [](std::function<void()> arm) {
                 TestBitmap source(13, 4, 8);
                 source.SetPalette(GreyPalette(256));
                 FillPattern(source, 2);
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 8;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"1-bit",
             [](std::function<void()> arm) {
                 TestBitmap source(21, 4, 1);
                 FillPattern(source, 3);
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 1;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"32-bit with layers, a mask and built descriptions",
             [](std::function<void()> arm) {
                 TestBitmap source(8, 6, 32), a(5, 3, 32), b(4, 4, 24, ORDER_RGB, 6), mask(5, 3, 1);
                 FillPattern(source, 4);
                 FillPattern(a, 5);
                 FillPattern(b, 6);
                 FillPattern(mask, 7);
                 LayerList list;
                 list.Add(a.B);
                 list.Add(b.B);
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 32;
                 setup.List = list.H;
                 setup.LayerCount = 2; // replaced by the list's count when the descriptions are built
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"24-bit with a 1-bit mask and an empty-name layer",
             [](std::function<void()> arm) {
                 TestBitmap source(8, 6, 24), a(5, 3, 32), mask(5, 3, 1), b(3, 3, 8);
                 b.SetPalette(GreyPalette(256));
                 FillPattern(a, 5);
                 FillPattern(mask, 7);
                 FillPattern(b, 8);
                 LayerList list;
                 list.Add(a.B);
                 list.Add(b.B);
                 // The accented letter takes the name outside ASCII, and the second name is empty,
                 // so both kinds of name are written under faults.
                 _LAYERINFO infos[2] = {Info(u"masked \u00e9"), Info(u"")};
                 infos[0].MaskBitmap = &mask.B;
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.List = list.H;
                 setup.Infos = infos;
                 setup.LayerCount = 2;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"large document (version 2) with layers and a mask",
             [](std::function<void()> arm) {
                 TestBitmap source(9, 5, 24), a(5, 3, 32), mask(5, 3, 8), b(3, 4, 24);
                 FillPattern(source, 9);
                 FillPattern(a, 5);
                 FillPattern(mask, 7);
                 FillPattern(b, 8);
                 LayerList list;
                 list.Add(a.B);
                 list.Add(b.B);
                 _LAYERINFO infos[2] = {Info(u"masked"), Info(u"plain \u00e9")};
                 infos[0].MaskBitmap = &mask.B;
                 SaveSetup setup;
                 setup.Source = &source.B;
                 // The flag asks for version 2 at 9 x 5 pixels, which spares the sweep a bitmap of
                 // over 30000 pixels that would have to be saved once per fault.
                 setup.Flags = SAVE_FLAG_LARGE_DOCUMENT;
                 setup.List = list.H;
                 setup.Infos = infos;
                 setup.LayerCount = 2;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"indexed with a layer",
             [](std::function<void()> arm) {
                 TestBitmap source(8, 6, 8), a(5, 3, 8);
                 source.SetPalette(GreyPalette(256));
                 a.SetPalette(GreyPalette(256));
                 FillPattern(a, 5);
                 LayerList list;
                 list.Add(a.B);
                 _LAYERINFO infos[1] = {Info(u"ix")};
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 8;
                 setup.List = list.H;
                 setup.Infos = infos;
                 setup.LayerCount = 1;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"48-bit",
             [](std::function<void()> arm) {
                 TestBitmap source(19, 5, 48);
                 FillPattern(source, 9);
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 48;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"64-bit with 16- and 8-bit layers and a 1-bit mask",
             [](std::function<void()> arm) {
                 // A 64-bit save needs announced layers, as a 32-bit one does. The second layer
                 // has 8-bit samples in a 16-bit document, so the sweep also meets faults while
                 // its samples are brought to the document's depth.
                 TestBitmap source(8, 6, 64), a(5, 3, 64), b(4, 4, 24, ORDER_RGB, 6), mask(5, 3, 1);
                 for (TestBitmap* bitmap : {&source, &a, &b, &mask})
                     FillPattern(*bitmap, 10);
                 LayerList list;
                 list.Add(a.B);
                 list.Add(b.B);
                 _LAYERINFO infos[2] = {Info(u"deep"), Info(u"turned")};
                 infos[0].MaskBitmap = &mask.B;
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 64;
                 setup.List = list.H;
                 setup.Infos = infos;
                 setup.LayerCount = 2;
                 setup.Arm = arm;
                 return Save(setup);
             }},
            {"grey 16 with a layer",
             [](std::function<void()> arm) {
                 // A colour layer with alpha in a grey document. No descriptions are given, so the
                 // save has to build them and remove them again on whichever fault occurs.
                 TestBitmap source(7, 4, 16), a(3, 5, 32);
                 FillPattern(source, 11);
                 FillPattern(a, 12);
                 LayerList list;
                 list.Add(a.B);
                 SaveSetup setup;
                 setup.Source = &source.B;
                 setup.Bits = 16;
                 setup.List = list.H;
                 setup.LayerCount = 1;
                 setup.Arm = arm;
                 return Save(setup);
             }},
        };
    }
};

// A failed allocation must undo what was obtained before it, which is why the sweep compares
// bytes, blocks and open handles after each fault.
TEST_F(SaveFaultTest, EveryAllocationFailureIsCleanedUp) {
    for (const auto& scenario : Scenarios())
        Sweep(scenario, &KernelControl::FailAllocationAt);
}

// A short write is no crash and may look like success to a caller that does not compare the count.
// The save has to treat it as an error, close the output and free its buffers.
TEST_F(SaveFaultTest, EveryShortWriteIsCleanedUp) {
    for (const auto& scenario : Scenarios())
        Sweep(scenario, &KernelControl::ShortWriteAt);
}

} // namespace
