// Saved files loaded back through the codec's own query and load: the same size, resolution, pixels,
// palette, and for every layer the same rectangle, name, opacity, blend key, clipping and pixels. Every
// case runs twice: as the version 1 document a small save makes, and as a large document (version 2)
// asked for with SAVE_FLAG_LARGE_DOCUMENT.
#include "SaveKit.h"

#include "API/Filters/Psd/Codec/PsdCodec.h"

namespace {

using namespace savekit;
using Vexaworks::Codecs::Psd::PsdCodec;

// What one run of Load leaves behind. The query fills Info and Layer, the load works from the same
// two structures, and CollectRow reaches Rows and Palette through the address passed as user data.
struct LoadBack {
    int32_t InfoResult = 0, LoadResult = 0;
    _FILEINFO Info{};
    _LAYERINFO Layer{};
    std::vector<Bytes> Rows;
    std::vector<_RGBQUAD> Palette;
    uint32_t RowBytes = 0;
};

// Row callback of the load. Rows and palette are copied rather than pointed at, because Load frees
// the bitmap before the tests look at them.
int32_t CollectRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                   uint64_t userData) {
    auto* back = reinterpret_cast<LoadBack*>(userData);
    // An empty Rows marks the first call, so the palette is taken once, before the first row is
    // kept. A bitmap with no palette leaves Palette empty.
    if (back->Rows.empty() && bitmap->Palette && bitmap->ColorCount > 0)
        back->Palette.assign(bitmap->Palette, bitmap->Palette + bitmap->ColorCount);
    // The count of rows kept so far is the index expected next: with two rows stored, the next
    // must be row 2. A refused row is not stored, so it also shows in the row count the tests
    // assert.
    if (rowIndex != int32_t(back->Rows.size()))
        return -1000; // rows come in order
    // RowBytes is the full line length of the bitmap, padding included, so the tests must stop at
    // the width when they walk a row.
    back->Rows.emplace_back(row, row + back->RowBytes);
    return RESULT_SUCCESS;
}

// Queries the file (for layer layerIndex when it is not negative) and loads what the query describes, at
// bits a pixel when bits is not 0; a layer's mask goes to mask when it is not null.
LoadBack Load(const Bytes& file, int32_t layerIndex = -1, int32_t bits = 0, _BITMAPHANDLE* mask = nullptr) {
    // The counter gives each call its own memory file name, as the tests load the same saved bytes
    // several times: once for the composite and again for the layers.
    static int serial = 0;
    const std::string name = "round-trip-" + std::to_string(serial++) + ".psd";
    KernelControl::RegisterMemoryFile(name, file);
    // The load request keeps a bare pointer into this string, so it has to stay alive until
    // fltLoad has returned.
    const std::u16string path = U16("mem:" + name);
    LoadBack back;
    back.Info.StructSize = sizeof(_FILEINFO);
    back.Layer.StructSize = LAYERINFO_SIZE;
    _LOADDISPATCH load{};
    load.FileName = path.c_str();
    load.FileInfo = &back.Info;
    load.RowCallback = &CollectRow;
    load.UserData = reinterpret_cast<uint64_t>(&back);
    // With a negative index the layer fields of the request stay zero from its initialisation, and
    // the composite is queried and loaded.
    if (layerIndex >= 0) {
        load.LayerInfo = &back.Layer;
        load.LayerIndex = layerIndex;
        back.Layer.MaskBitmap = mask;
    }
    PsdCodec codec;
    _INFODISPATCH info{};
    // The query reads through an open handle, while the load is given the file by name. The handle
    // is closed between the two.
    info.FileHandle = V_RedirectedOpen(path.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    info.FileInfo = &back.Info;
    // The query is handed the load request too, which carries the layer choice. That is how Info
    // comes to hold the size of a layer instead of the document's.
    info.LoadRequest = &load;
    back.InfoResult = codec.fltInfo(&info);
    V_RedirectedClose(info.FileHandle);
    // When the query fails there is no size to build a bitmap from, so the load is skipped,
    // LoadResult stays 0 and Rows stays empty. Callers therefore check InfoResult first.
    if (back.InfoResult == RESULT_SUCCESS) {
        // The override has to come before the bitmap is set up, since its depth and line length
        // follow from Info. The Info handed back then shows the depth asked for, not the one the
        // query reported.
        if (bits != 0)
            back.Info.BitsPerPixel = bits;
        _BITMAPHANDLE bitmap{};
        V_InitBitmap(&bitmap, sizeof bitmap, back.Info.Width, back.Info.Height, back.Info.BitsPerPixel);
        // Must be set before fltLoad, because CollectRow uses it to measure rows while the load is
        // running.
        back.RowBytes = uint32_t(bitmap.BytesPerLine);
        load.Bitmap = &bitmap;
        back.LoadResult = codec.fltLoad(&load);
        V_FreeBitmap(&bitmap);
    }
    KernelControl::UnregisterMemoryFile(name);
    return back;
}

// An index past the end gives a colour that is neither black nor white, so a missing or short
// loaded palette fails the comparison instead of being read out of bounds.
_RGBQUAD Colour(const std::vector<_RGBQUAD>& palette, size_t index) {
    return index < palette.size() ? palette[index] : _RGBQUAD{1, 2, 3, 4};
}

// Compares the three colour values and leaves the fourth byte of the entry out.
bool Same(const _RGBQUAD& a, const _RGBQUAD& b) {
    return a.Red == b.Red && a.Green == b.Green && a.Blue == b.Blue;
}

// The test parameter is the set of save flags itself, passed straight into SaveSetup::Flags.
class SaveRoundTripTest : public TrackedTest, public testing::WithParamInterface<uint32_t> {
  protected:
    uint16_t ExpectedVersion() const { return GetParam() & SAVE_FLAG_LARGE_DOCUMENT ? 2 : 1; }
};

// Declared ahead of the test that calls it. It returns void because the ASSERT macros leave a
// function with a plain return; a failure in it ends that call, not the loop of the caller.
void CheckLayersLoadBack(int32_t documentBits, uint32_t flags, uint16_t version);

INSTANTIATE_TEST_SUITE_P(Versions, SaveRoundTripTest, testing::Values(0u, SAVE_FLAG_LARGE_DOCUMENT),
                         [](const testing::TestParamInfo<uint32_t>& param) {
                             return param.param ? std::string("Version2") : std::string("Version1");
                         });

TEST_P(SaveRoundTripTest, CompositeOfEveryDepthLoadsBackUnchanged) {
    // Widths include ones that do not fill a row evenly: 13 pixels at 1 bit end inside the second
    // byte, and 11 pixels at 24 bits take 33 bytes, which is no multiple of four.
    const struct {
        int32_t Bits, Width, Height, ViewPerspective, Order;
        bool Layered;
    } cases[] = {
        {1, 13, 5, 1, 0, false},          {1, 16, 4, 4, 0, false},         {8, 9, 6, 1, 0, false},
        {8, 9, 6, 4, 0, false},           {8, 9, 6, 1, 0, true},           {24, 11, 7, 1, ORDER_BGR, false},
        {24, 11, 7, 4, ORDER_RGB, false}, {24, 11, 7, 1, ORDER_BGR, true}, {32, 7, 5, 1, ORDER_BGR, true},
        {32, 7, 5, 4, ORDER_RGB, true},   {16, 9, 6, 1, 0, false},         {16, 9, 6, 4, 0, true},
        {48, 11, 7, 1, ORDER_BGR, false}, {48, 11, 7, 4, ORDER_RGB, true}, {64, 7, 5, 1, ORDER_BGR, true},
        {64, 7, 5, 4, ORDER_RGB, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Bits << " bits, view perspective " << c.ViewPerspective
                                        << ", order " << c.Order << (c.Layered ? ", with a layer" : ""));
        // The layer's depth follows the document's: 8 stays 8, 48 and 64 give 64, and the rest
        // give 32. A 16-bit document therefore gets a 32-bit layer, as 16 is not above 32.
        TestBitmap source(c.Width, c.Height, c.Bits, c.Order, c.ViewPerspective), layer(3, 2,
                                                                                        c.Bits == 8   ? 8
                                                                                        : c.Bits > 32 ? 64
                                                                                                      : 32);
        // The two resolutions differ so that exchanging them would be noticed.
        source.B.XResolution = 150;
        source.B.YResolution = 300;
        std::vector<_RGBQUAD> palette;
        // Index 0 is black and 1 is white here. Depths other than 1 and 8 leave the palette empty,
        // and none is set on the source.
        if (c.Bits == 1)
            palette = {_RGBQUAD{0, 0, 0, 0}, _RGBQUAD{255, 255, 255, 0}};
        if (c.Bits == 8)
            palette = GreyPalette(256);
        if (!palette.empty())
            source.SetPalette(palette);
        if (c.Bits == 8)
            layer.SetPalette(palette);
        FillPattern(source, uint32_t(c.Bits + c.ViewPerspective));
        FillPattern(layer, 5);
        LayerList list;
        list.Add(layer.B);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        setup.Flags = GetParam();
        std::vector<_LAYERINFO> infos = {Info(u"one", 2, 1)};
        // The layer and its list are built for each case, but handed to the save just for the
        // layered ones. Otherwise the file should report no layers.
        if (c.Layered) {
            setup.List = list.H;
            setup.Infos = infos.data();
            setup.LayerCount = 1;
        }
        const SaveRun run = Save(setup);
        // A failed ASSERT leaves the whole test, so the cases after it in the table do not run.
        ASSERT_EQ(run.Result, RESULT_SUCCESS);

        const LoadBack back = Load(run.File);
        ASSERT_EQ(back.InfoResult, RESULT_SUCCESS);
        EXPECT_EQ(back.Info.Version, ExpectedVersion());
        EXPECT_EQ(back.Info.Width, c.Width);
        EXPECT_EQ(back.Info.Height, c.Height);
        EXPECT_EQ(back.Info.BitsPerPixel, c.Bits);
        EXPECT_EQ(back.Info.XResolution, 150);
        EXPECT_EQ(back.Info.YResolution, 300);
        EXPECT_EQ(std::u16string(back.Info.Compression), u"Run Length");
        EXPECT_EQ(back.Info.LayerCount, c.Layered ? 1 : 0);
        ASSERT_EQ(back.LoadResult, RESULT_SUCCESS);
        ASSERT_EQ(back.Rows.size(), size_t(c.Height));

        if (c.Layered) {
            // The layer's place and size as the query reports them. (Its pixels are compared in the layer
            // test below, and for indexed documents, whose layers the loader does not compose, by psd-tools.)
            const LoadBack layerInfo = Load(run.File, 0);
            EXPECT_EQ(layerInfo.InfoResult, RESULT_SUCCESS);
            EXPECT_EQ(layerInfo.Info.Width, 3);
            EXPECT_EQ(layerInfo.Info.Height, 2);
            EXPECT_EQ(layerInfo.Layer.Left, 2);
            EXPECT_EQ(layerInfo.Layer.Top, 1);
        }
        // This branch has to come before the test for 24 bits and more, which would also catch 48
        // and 64 and read their samples as single bytes.
        if (c.Bits == 16 || c.Bits >= 48) {
            // 16-bit samples, little-endian in the delivered rows.
            const int32_t step = c.Bits / 16;
            for (int32_t ch = 0; ch < step; ++ch) {
                Bytes got;
                for (const auto& row : back.Rows)
                    for (int32_t x = 0; x < c.Width; ++x) {
                        // The high byte goes first, to match the big-endian order of
                        // ExpectedPlane. At 48 bits, pixel 1 and channel 2 make sample 5, in bytes
                        // 10 and 11, and byte 11 is pushed before byte 10.
                        got.push_back(row[size_t(2 * (x * step + ch) + 1)]);
                        got.push_back(row[size_t(2 * (x * step + ch))]);
                    }
                EXPECT_EQ(got, ExpectedPlane(source, ch)) << "channel " << ch;
            }
        } else if (c.Bits >= 24) {
            // Three or four bytes a pixel. Channel ch is expected at byte ch of the pixel
            // whichever colour order the source had: pixel 2, channel 1 at 24 bits is byte 7.
            const int32_t step = c.Bits / 8;
            for (int32_t ch = 0; ch < step; ++ch) {
                const Bytes want = ExpectedPlane(source, ch);
                Bytes got;
                for (const auto& row : back.Rows)
                    for (int32_t x = 0; x < c.Width; ++x)
                        got.push_back(row[size_t(x * step + ch)]);
                EXPECT_EQ(got, want) << "channel " << ch;
            }
        } else if (c.Bits == 8) {
            Bytes got;
            // Cutting at the width drops the padding at the end of the row.
            for (const auto& row : back.Rows)
                got.insert(got.end(), row.begin(), row.begin() + c.Width);
            EXPECT_EQ(got, ExpectedPlane(source, 0));
            // An ASSERT, since the loop below indexes all 256 entries.
            ASSERT_EQ(back.Palette.size(), 256u);
            for (size_t i = 0; i < 256; ++i)
                EXPECT_TRUE(Same(back.Palette[i], palette[i])) << "entry " << i;
        } else {
            // Compare colours: the file's bits mean black, whatever the source palette's order.
            const Bytes want = ExpectedPlane(source, 0);
            // Bytes in a packed row of the expected plane, rounded up: 13 pixels give (13 + 7) / 8
            // = 2. The loaded rows are separate vectors and need no such offset.
            const size_t rowLength = (size_t(c.Width) + 7) / 8;
            for (int32_t y = 0; y < c.Height; ++y)
                for (int32_t x = 0; x < c.Width; ++x) {
                    // The leftmost pixel sits in the highest bit. Pixel 10 is in byte 10 >> 3 = 1,
                    // at bit 7 - 2 = 5.
                    const size_t bit = 7 - size_t(x & 7);
                    const size_t source_index = (want[size_t(y) * rowLength + size_t(x >> 3)] >> bit) & 1;
                    const size_t loaded_index = (back.Rows[size_t(y)][size_t(x >> 3)] >> bit) & 1;
                    EXPECT_TRUE(Same(Colour(palette, source_index), Colour(back.Palette, loaded_index)))
                        << "pixel " << x << "," << y;
                }
        }
    }
}

// In a 48-bit document the same 8-bit layers are stored widened (v x 257) in an Lr16 block and load back
// as 64-bit layers of those samples.
TEST_P(SaveRoundTripTest, LayersLoadBackWithTheirFactsAndPixels) {
    for (const int32_t documentBits : {24, 48}) {
        SCOPED_TRACE(testing::Message() << documentBits << "-bit document");
        CheckLayersLoadBack(documentBits, GetParam(), ExpectedVersion());
    }
}

void CheckLayersLoadBack(int32_t documentBits, uint32_t flags, uint16_t version) {
    const bool deep = documentBits == 48;
    TestBitmap source(16, 12, documentBits);
    FillPattern(source, 1);
    // The layers mix depths, colour orders and a turned view perspective, and some have no
    // transparency of their own. Each mask has the size and view perspective of the layer it
    // belongs to: mask8 that of turned, mask1 that of masked.
    TestBitmap rgba(5, 4, 32, ORDER_BGR), rgb(6, 3, 24, ORDER_RGB), turned(4, 6, 24, ORDER_BGR, 6),
        grey(3, 3, 8), masked(5, 2, 32, ORDER_RGB), mask8(4, 6, 8, 0, 6), mask1(5, 2, 1);
    grey.SetPalette(GreyPalette(256));
    // Consecutive seeds, 10 to 16, give each bitmap its own pattern, so that layers or masks
    // taking each other's place can show up.
    uint32_t seed = 10;
    for (TestBitmap* b : {&rgba, &rgb, &turned, &grey, &masked, &mask8, &mask1})
        FillPattern(*b, seed++);
    // Entry i describes bitmap i of the list below, so both must keep the same order. The values
    // go to the edges: a negative left, an empty name, one of 259 characters, non-ASCII letters,
    // and opacity 0 and 255.
    std::vector<_LAYERINFO> infos = {
        Info(u"\u00dcn\u00efc\u00f6d\u00e9 \u6771", -2, 3, 200, "mul "),
        Info(u"", 4, 5, 255, "scrn", 1),
        Info(std::u16string(259, u'q'), 7, 1, 17, "diff"),
        Info(u"grey", 0, 0, 0, "norm"),
        Info(u"masked", 10, 9, 128, "over", 1),
    };
    // The 8-bit mask is stored turned like its layer; the 1-bit one is expanded to 0 and 255.
    infos[2].MaskBitmap = &mask8.B;
    infos[4].MaskBitmap = &mask1.B;
    LayerList list;
    for (TestBitmap* b : {&rgba, &rgb, &turned, &grey, &masked})
        list.Add(b->B);
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = documentBits;
    setup.List = list.H;
    setup.Infos = infos.data();
    setup.LayerCount = 5;
    setup.Flags = flags;
    const SaveRun run = Save(setup);
    ASSERT_EQ(run.Result, RESULT_SUCCESS);

    const LoadBack composite = Load(run.File);
    ASSERT_EQ(composite.InfoResult, RESULT_SUCCESS);
    EXPECT_EQ(composite.Info.Version, version);
    EXPECT_EQ(composite.Info.LayerCount, 5);
    ASSERT_EQ(composite.LoadResult, RESULT_SUCCESS);

    // A layer saved with an empty name is expected back under a name made up for it, which ends in
    // its index, 1.
    const std::u16string names[] = {infos[0].Name, u"VEXA  1", infos[2].Name, u"grey", u"masked"};
    TestBitmap* layers[] = {&rgba, &rgb, &turned, &grey, &masked};
    for (int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(testing::Message() << "layer " << i);
        // What the layer shows, top row first, as red, green, blue and transparency planes.
        TestBitmap shown(1, 1, 8), shownMask(1, 1, 8);
        // The placeholder gives up its one pixel before the handle is filled by the copy. Working
        // on a copy keeps the saved layer itself as it was.
        V_FreeBitmap(&shown.B);
        ASSERT_EQ(V_CopyBitmap(&shown.B, &layers[i]->B, sizeof shown.B), RESULT_SUCCESS);
        // The grey layer is expected back as red, green and blue, so it is widened to 24 bits to
        // have three planes to compare with.
        if (shown.B.BitsPerPixel == 8) {
            ASSERT_EQ(V_ColorResBitmap(&shown.B, &shown.B, sizeof shown.B, 24, COLORRES_FLAGS_DEFAULT,
                                       nullptr, nullptr, 0, nullptr, nullptr),
                      RESULT_SUCCESS);
        }
        ASSERT_EQ(V_ChangeBitmapViewPerspective(&shown.B, &shown.B, sizeof shown.B, 1), RESULT_SUCCESS);
        // Read after the change to view perspective 1, so that they describe the layer as shown,
        // which is the size the query should give.
        const int32_t width = shown.B.Width, height = shown.B.Height;
        // Starts fully opaque, which stands for layers with neither a fourth channel nor a mask. A
        // 32-bit layer's own channel replaces it, and a mask, handled last, replaces that in turn.
        Bytes alpha(size_t(width * height), 255);
        if (shown.B.BitsPerPixel == 32)
            alpha = ExpectedPlane(shown, 3);
        if (i == 2) {
            V_FreeBitmap(&shownMask.B);
            ASSERT_EQ(V_CopyBitmap(&shownMask.B, &mask8.B, sizeof shownMask.B), RESULT_SUCCESS);
            ASSERT_EQ(V_ChangeBitmapViewPerspective(&shownMask.B, &shownMask.B, sizeof shownMask.B, 1),
                      RESULT_SUCCESS);
            alpha = ExpectedPlane(shownMask, 0);
        }
        // The 1-bit mask is unpacked highest bit first, a set bit giving 255. This overrides the
        // fourth channel that the masked 32-bit layer brings itself.
        if (i == 4) {
            alpha.clear();
            for (int32_t y = 0; y < 2; ++y) {
                const Bytes bits = mask1.Row(y);
                for (int32_t x = 0; x < 5; ++x)
                    alpha.push_back((bits[size_t(x >> 3)] >> (7 - (x & 7))) & 1 ? 255 : 0);
            }
        }

        const LoadBack back = Load(run.File, i);
        ASSERT_EQ(back.InfoResult, RESULT_SUCCESS);
        EXPECT_EQ(back.Info.Width, width);
        EXPECT_EQ(back.Info.Height, height);
        // No depth is asked for here, so this is what the query chose. Even the 24-bit and 8-bit
        // layers come back with a transparency sample.
        EXPECT_EQ(back.Info.BitsPerPixel, deep ? 64 : 32);
        EXPECT_EQ(back.Layer.Left, infos[size_t(i)].Left);
        EXPECT_EQ(back.Layer.Top, infos[size_t(i)].Top);
        ASSERT_EQ(back.LoadResult, RESULT_SUCCESS);
        EXPECT_EQ(std::u16string(back.Layer.Name), names[i]);
        EXPECT_EQ(back.Layer.Opacity, infos[size_t(i)].Opacity);
        EXPECT_EQ(back.Layer.Clipping, infos[size_t(i)].Clipping);
        EXPECT_EQ(std::string(back.Layer.BlendKey, 4), std::string(infos[size_t(i)].BlendKey, 4));
        EXPECT_EQ(back.Layer.Flags, 0x0Bu);
        ASSERT_EQ(back.Rows.size(), size_t(height));
        const Bytes want[4] = {ExpectedPlane(shown, 0), ExpectedPlane(shown, 1), ExpectedPlane(shown, 2),
                               alpha};
        for (int32_t ch = 0; ch < 4; ++ch) {
            Bytes got;
            for (const auto& row : back.Rows)
                for (int32_t x = 0; x < width; ++x) {
                    // A widened sample has two equal bytes, 0x5A becoming 0x5A5A, so either one
                    // gives back the 8-bit value. Sample 2 of pixel 1 lies in bytes 12 and 13.
                    if (deep && row[size_t(x * 8 + 2 * ch)] != row[size_t(x * 8 + 2 * ch + 1)])
                        got.push_back(0); // not a widened 8-bit sample: differs from want
                    else
                        got.push_back(row[size_t(deep ? x * 8 + 2 * ch : x * 4 + ch)]);
                }
            EXPECT_EQ(got, want[ch]) << "sample " << ch << " of each pixel";
        }
    }
}

// Big-endian 16-bit samples of an 8-bit plane widened, v x 257.
Bytes Widened(const Bytes& plane) {
    Bytes wide;
    // Writing the byte twice is the multiplication: 0x12 becomes 0x1212, and 18 x 257 = 4626. The
    // result is twice as long as the plane.
    for (const uint8_t v : plane)
        wide.insert(wide.end(), {v, v});
    return wide;
}

// Sample k of every pixel of 16-bit delivered rows (little-endian, step samples a pixel), big-endian.
Bytes DeliveredPlane(const LoadBack& back, int32_t width, int32_t step, int32_t k) {
    Bytes plane;
    for (const Bytes& row : back.Rows)
        for (int32_t x = 0; x < width; ++x) {
            // Byte offset of the sample: pixel 2, sample 1 at four samples a pixel is sample 9, at
            // byte 18. Byte 19, the high one, is then written first.
            const size_t at = 2 * (size_t(x) * size_t(step) + size_t(k));
            plane.insert(plane.end(), {row[at + 1], row[at]});
        }
    return plane;
}

// 16-bit layers come back with their stored 16-bit samples, not 8 bits of them: RGB layers of 48 and 64 bits
// (their own 16-bit transparency, or a mask's, widened, when masked) of an RGB 48 document, and grey-16
// layers of a grey-16 document asked for at 16 bits (grey) and at 64 (grey as red, green and blue, and the
// transparency).
TEST_P(SaveRoundTripTest, SixteenBitLayersLoadBackWithTheirStoredSamples) {
    for (const int32_t documentBits : {48, 16}) {
        SCOPED_TRACE(testing::Message() << documentBits << "-bit document");
        const bool grey = documentBits == 16;
        TestBitmap source(9, 7, documentBits, ORDER_RGB);
        // In the grey document all three layers are 16-bit, so none has transparency of its own
        // and just the mask can supply any.
        TestBitmap plain(5, 3, grey ? 16 : 48, ORDER_RGB), own(4, 2, grey ? 16 : 64, ORDER_BGR),
            masked(3, 4, grey ? 16 : 64, ORDER_RGB, 6), mask(3, 4, 8, 0, 6);
        uint32_t seed = 40;
        for (TestBitmap* b : {&source, &plain, &own, &masked, &mask})
            FillPattern(*b, seed++);
        std::vector<_LAYERINFO> infos = {Info(u"plain", 1, 2), Info(u"own", 0, 3, 77, "mul "),
                                         Info(u"masked", 5, 1, 200, "scrn")};
        infos[2].MaskBitmap = &mask.B;
        LayerList list;
        for (TestBitmap* b : {&plain, &own, &masked})
            list.Add(b->B);
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = documentBits;
        setup.List = list.H;
        setup.Infos = infos.data();
        setup.LayerCount = 3;
        setup.Flags = GetParam();
        // The save must see the third layer and its mask still turned. They are turned upright in
        // place afterwards, purely for the comparison.
        const SaveRun run = Save(setup);
        ASSERT_EQ(run.Result, RESULT_SUCCESS);
        // The turned layer and its mask as they are shown, top row first.
        for (TestBitmap* b : {&masked, &mask})
            ASSERT_EQ(V_ChangeBitmapViewPerspective(&b->B, &b->B, sizeof b->B, 1), RESULT_SUCCESS);

        TestBitmap* layers[] = {&plain, &own, &masked};
        for (int32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "layer " << i);
            TestBitmap& layer = *layers[i];
            const int32_t width = layer.B.Width, height = layer.B.Height;
            const int32_t pixels = width * height;
            // Two bytes of 255 a pixel, a fully opaque 16-bit sample. The plain layer keeps this,
            // and so does the unmasked grey one named own.
            Bytes alpha(size_t(2 * pixels), 255);
            if (i == 2)
                alpha = Widened(ExpectedPlane(mask, 0));
            else if (layer.B.BitsPerPixel == 64)
                alpha = ExpectedPlane(layer, 3);
            // The grey document is loaded at 16 and at 64 bits. For the RGB one the first entry is
            // 0 and is skipped, which leaves 64.
            for (const int32_t bits : {grey ? 16 : 0, 64}) {
                if (bits == 0)
                    continue;
                SCOPED_TRACE(testing::Message() << bits << " bits a pixel");
                // Starts zeroed and is offered to the loader as a place for a mask, so the
                // allocated flag afterwards tells whether one was delivered.
                _BITMAPHANDLE hostMask{};
                const LoadBack back = Load(run.File, i, bits, &hostMask);
                ASSERT_EQ(back.InfoResult, RESULT_SUCCESS);
                EXPECT_EQ(back.Info.Width, width);
                EXPECT_EQ(back.Info.Height, height);
                ASSERT_EQ(back.LoadResult, RESULT_SUCCESS);
                ASSERT_EQ(back.Rows.size(), size_t(height));
                // One sample a pixel at 16 bits, four at 64. Sample 3, the transparency, is thus
                // compared at 64 bits alone, and a grey layer's single plane is expected in
                // samples 0, 1 and 2.
                const int32_t step = bits / 16;
                for (int32_t k = 0; k < step; ++k)
                    EXPECT_EQ(DeliveredPlane(back, width, step, k),
                              k == 3 ? alpha : ExpectedPlane(layer, grey ? 0 : k))
                        << "sample " << k << " of each pixel";
                // The save keeps a mask as the layer's transparency, not as a mask channel.
                EXPECT_FALSE(hostMask.Flags & BITMAP_ALLOCATED);
                V_FreeBitmap(&hostMask);
            }
        }
    }
}

} // namespace
