// Kernel plane and layout operations: merge/separate, invert, alpha, view perspectives and depth
// changes.
#include "support/TestSupport.h"

#include <cstring>

namespace {

// Builds small bitmaps row by row, runs plane, alpha, view and depth operations on them, and
// compares the stored bytes with values worked out by hand. The Bitmap wrapper owns a
// _BITMAPHANDLE: its overloaded address operator hands the raw record to the kernel calls, which
// may replace the pixels in it, and its destructor frees whatever the record then holds. Layout
// and Pixels describe input images, which Build and Make turn into bitmaps. The switch to
// formula-only CMYK is global, so teardown turns it off even after a test that stopped early.
class KernelPlanesTest : public TrackedTest {
  protected:
    void TearDown() override {
        KernelControl::SetCmykFormulaOnly(false);
        TrackedTest::TearDown();
    }
};

// Helpers take this by reference or pointer, so that one object stays responsible for freeing one
// record.
struct Bitmap {
    _BITMAPHANDLE H{};
    // Leaves a zeroed record without pixels, for use as the output of a call. The destructor
    // passes it to V_FreeBitmap all the same.
    Bitmap() = default;
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow. A failed creation is therefore reported and the test goes on.
    Bitmap(int32_t width, int32_t height, int32_t bits, int32_t order = ORDER_RGB, int32_t view = 1) {
        EXPECT_EQ(V_CreateBitmap(&H, sizeof H, 1, width, height, bits, order, nullptr, view, nullptr, 0),
                  RESULT_SUCCESS);
    }
    ~Bitmap() { V_FreeBitmap(&H); }
    // Lets a test write &bitmap where the kernel wants a record pointer. The expression does not
    // give a Bitmap pointer, so helpers that need the wrapper take a reference.
    _BITMAPHANDLE* operator&() { return &H; }
    _BITMAPHANDLE* operator->() { return &H; }
    // The pixel bytes of a row (without padding).
    Bytes Row(int32_t row) {
        // Reads the full stored line first and then cuts it to the bytes that hold pixels, rounded
        // up: 10 pixels of 1 bit need (10 + 7) / 8 = 2 bytes.
        Bytes out(size_t(H.BytesPerLine));
        EXPECT_EQ(V_GetBitmapRow(&H, out.data(), row, uint32_t(out.size())), int64_t(out.size()));
        out.resize((size_t(H.Width) * size_t(H.BitsPerPixel) + 7) / 8);
        return out;
    }
    // The row may be shorter than the stored line, as with 6 bytes for two 24-bit pixels. The call
    // must report exactly the number of bytes given.
    void SetRow(int32_t row, const Bytes& bytes) {
        EXPECT_EQ(V_PutBitmapRow(&H, bytes.data(), row, uint32_t(bytes.size())), int64_t(bytes.size()));
    }
};

// Makes an 8-bit bitmap of two rows. The caller owns the result and puts it in a unique_ptr.
Bitmap* Plane(int32_t width, const Bytes& row0, const Bytes& row1) {
    auto* plane = new Bitmap(width, 2, 8);
    plane->SetRow(0, row0);
    plane->SetRow(1, row1);
    return plane;
}

TEST_F(KernelPlanesTest, SeparateYieldsStoredBytesAndMergeJoinsThem) {
    // A BGR bitmap separates into blue, green, red; merging those gives byte i = plane i.
    Bitmap colour(2, 2, 24, ORDER_BGR);
    colour.SetRow(0, Bytes{1, 2, 3, 4, 5, 6});
    colour.SetRow(1, Bytes{7, 8, 9, 10, 11, 12});
    // Sets the field alone and moves no rows. That is enough to see whether the value is carried
    // along.
    colour->ViewPerspective = 4;
    Bitmap p0, p1, p2;
    // The table holds raw record pointers, so the results appear in p0, p1 and p2 themselves.
    _BITMAPHANDLE* planes[3] = {&p0, &p1, &p2};
    ASSERT_EQ(V_ColorSeparateBitmap(&colour, planes, sizeof(_BITMAPHANDLE), COLORSEP_RGB), RESULT_SUCCESS);
    // Plane i collects byte i of each pixel. Row 0 holds the pixels 1 2 3 and 4 5 6, so plane 0
    // gets 1 and 4.
    EXPECT_EQ(p0.Row(0), (Bytes{1, 4}));
    EXPECT_EQ(p1.Row(1), (Bytes{8, 11}));
    EXPECT_EQ(p2.Row(1), (Bytes{9, 12}));
    EXPECT_EQ(p2->BitsPerPixel, 8);
    EXPECT_EQ(p0->ViewPerspective, 4); // planes keep the layout of their bitmap

    Bitmap merged(9, 9, 8); // has pixels: replaced
    ASSERT_EQ(V_ColorMergeBitmap(&merged, planes, sizeof(_BITMAPHANDLE), COLORSEP_RGB), RESULT_SUCCESS);
    EXPECT_EQ(merged->BitsPerPixel, 24);
    // The planes do not say which colour they hold, so the result is labelled RGB although the
    // source was BGR. The bytes themselves come back unchanged.
    EXPECT_EQ(merged->Order, ORDER_RGB);
    EXPECT_EQ(merged->ViewPerspective, 4);
    EXPECT_EQ(merged.Row(0), colour.Row(0));
    EXPECT_EQ(merged.Row(1), colour.Row(1));

    // 32 bits: the alpha byte is not a plane. Separating again into allocated planes replaces them.
    Bitmap withAlpha(1, 1, 32, ORDER_RGB);
    withAlpha.SetRow(0, Bytes{10, 20, 30, 40});
    // The planes still hold the 2 x 2 result from above. The one-byte rows below show that they
    // were replaced and not just overwritten.
    ASSERT_EQ(V_ColorSeparateBitmap(&withAlpha, planes, sizeof(_BITMAPHANDLE), COLORSEP_RGB), RESULT_SUCCESS);
    EXPECT_EQ(p0.Row(0), Bytes{10});
    EXPECT_EQ(p2.Row(0), Bytes{30});
}

TEST_F(KernelPlanesTest, MergeAndSeparateRefuseMismatchedInput) {
    // The first two planes match. The others differ from them in width or depth, one property at a
    // time.
    Bitmap a(2, 2, 8), b(2, 2, 8), small(1, 2, 8), deep(2, 2, 16, ORDER_GRAY), merged;
    _BITMAPHANDLE empty{};
    _BITMAPHANDLE* mismatched[3] = {&a, &b, &small};
    _BITMAPHANDLE* wrongDepth[3] = {&a, &b, &deep};
    _BITMAPHANDLE* missing[3] = {&a, &b, nullptr};
    _BITMAPHANDLE* unallocated[3] = {&a, &b, &empty};
    // These planes are usable, so the call with mode 2 can fail only because of the mode.
    _BITMAPHANDLE* good[4] = {&a, &b, &a, &b};
    EXPECT_LT(V_ColorMergeBitmap(&merged, mismatched, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    EXPECT_LT(V_ColorMergeBitmap(&merged, wrongDepth, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    EXPECT_LT(V_ColorMergeBitmap(&merged, missing, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    EXPECT_LT(V_ColorMergeBitmap(&merged, unallocated, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    EXPECT_LT(V_ColorMergeBitmap(&merged, good, sizeof(_BITMAPHANDLE), 2), 0);
    EXPECT_LT(V_ColorMergeBitmap(&merged, nullptr, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    // None of the six refused merges may leave pixels in the target.
    EXPECT_EQ(merged->Flags & BITMAP_ALLOCATED, 0u);
    Bitmap p0, p1, p2;
    _BITMAPHANDLE* planes[3] = {&p0, &p1, &p2};
    EXPECT_LT(V_ColorSeparateBitmap(&a, planes, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0); // 8-bit source
    EXPECT_LT(V_ColorSeparateBitmap(&empty, planes, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    EXPECT_LT(V_ColorSeparateBitmap(&a, missing, sizeof(_BITMAPHANDLE), COLORSEP_RGB), 0);
    // A refused separation must not leave a first plane allocated either.
    EXPECT_EQ(p0->Flags & BITMAP_ALLOCATED, 0u);
}

TEST_F(KernelPlanesTest, CmykMergeUsesTheConverterInks) {
    // The formula gives exact values that do not depend on the profiles installed on the machine.
    KernelControl::SetCmykFormulaOnly(true);
    // Planes in the codec's order: yellow, magenta, cyan, black; 0 = no ink.
    std::unique_ptr<Bitmap> yellow(Plane(2, {0, 25}, {0, 0})), magenta(Plane(2, {0, 50}, {0, 0})),
        cyan(Plane(2, {0, 100}, {255, 0})), black(Plane(2, {0, 0}, {0, 255}));
    // Dereferences the unique_ptr and then applies the wrapper's address operator, giving the
    // record pointer.
    _BITMAPHANDLE* planes[4] = {&*yellow, &*magenta, &*cyan, &*black};
    Bitmap merged;
    ASSERT_EQ(V_ColorMergeBitmap(&merged, planes, sizeof(_BITMAPHANDLE), COLORSEP_CMYK), RESULT_SUCCESS);
    EXPECT_EQ(merged->BitsPerPixel, 24);
    EXPECT_EQ(merged->Order, ORDER_RGB);
    // Without black, each channel is 255 minus its ink. The second pixel has cyan 100, magenta 50
    // and yellow 25, giving 155, 205, 230. No ink gives white.
    EXPECT_EQ(merged.Row(0), (Bytes{255, 255, 255, 155, 205, 230}));
    // Full cyan removes the red, and full black gives 0 in the three channels.
    EXPECT_EQ(merged.Row(1), (Bytes{0, 255, 255, 0, 0, 0}));

    // With a profile the merge gives exactly what the row converter gives for the same inks.
    KernelControl::SetCmykFormulaOnly(false);
    // The rest needs a profile from the system. Without one the test is skipped, after the formula
    // part has already run.
    if (KernelControl::CmykProfileInUse().empty())
        GTEST_SKIP() << "no CMYK profile installed";
    ASSERT_EQ(V_ColorMergeBitmap(&merged, planes, sizeof(_BITMAPHANDLE), COLORSEP_CMYK), RESULT_SUCCESS);
    _CONVERSION_PARAMS params{};
    params.StructSize = CONVERSION_PARAMS_SIZE;
    HCOLORCONVERTER converter = nullptr;
    ASSERT_EQ(V_ClrInit(&converter, CLR_KIND_CMYK, CLR_KIND_RGB, &params), RESULT_SUCCESS);
    // The converter takes cyan, magenta, yellow, black, so 100, 50, 25 here stands for the planes'
    // yellow 25, magenta 50, cyan 100.
    const uint8_t inks[8] = {0, 0, 0, 0, 100, 50, 25, 0};
    uint8_t rgb[6];
    V_ClrConvert(converter, inks, rgb, 2, 1, 0, 0);
    V_ClrFree(converter);
    // The expected bytes come from the converter and not from constants, because they depend on
    // the installed profile.
    EXPECT_EQ(merged.Row(0), Bytes(rgb, rgb + 6));
}

TEST_F(KernelPlanesTest, CmykMergeOfWideRowsInBatches) {
    KernelControl::SetCmykFormulaOnly(true);
    const int32_t width = 700000, height = 3; // more than one batch of converted pixels
    // Owns the planes, while the table beside it holds the plain pointers that the call takes.
    std::unique_ptr<Bitmap> planes[4];
    _BITMAPHANDLE* table[4];
    for (int i = 0; i < 4; ++i) {
        planes[i].reset(new Bitmap(width, height, 8));
        // Plane 2 is cyan and holds 0, 50 and 100 on the three rows, so a row taken from the wrong
        // place gives a different red.
        for (int32_t y = 0; y < height; ++y) // cyan grows by row, no other ink
            planes[i]->SetRow(y, Bytes(size_t((*planes[i])->BytesPerLine), uint8_t(i == 2 ? 50 * y : 0)));
        table[i] = &*planes[i];
    }
    Bitmap merged;
    ASSERT_EQ(V_ColorMergeBitmap(&merged, table, sizeof(_BITMAPHANDLE), COLORSEP_CMYK), RESULT_SUCCESS);
    for (int32_t y = 0; y < height; ++y) {
        Bytes row = merged.Row(y);
        // The first and last pixels of a row are the ones that go wrong if a batch starts or ends
        // at the wrong place. Red must be 255, 205 and 155 on the three rows.
        for (size_t x : {size_t(0), size_t(width - 1)})
            EXPECT_EQ(Bytes(row.begin() + long(3 * x), row.begin() + long(3 * x + 3)),
                      (Bytes{uint8_t(255 - 50 * y), 255, 255}))
                << "row " << y;
    }
}

TEST_F(KernelPlanesTest, InvertComplementsSamples) {
    // For 1 bit, 10 pixels use 2 bits of the second byte, yet 0xC0 becomes 0x3F: the unused bits
    // are inverted along with the rest. For 16 bits, the sample 0x1234 is stored as 34 12 and
    // becomes 0xEDCB.
    struct Case {
        int32_t Width, Bits;
        Bytes Before, After;
    } cases[] = {
        {3, 8, {0, 100, 255}, {255, 155, 0}},
        {10, 1, {0xA5, 0xC0}, {0x5A, 0x3F}},
        {2, 4, {0x1F}, {0xE0}},
        {2, 16, {0x00, 0x00, 0x34, 0x12}, {0xFF, 0xFF, 0xCB, 0xED}},
        {1, 24, {1, 2, 3}, {254, 253, 252}},
        {1, 32, {1, 2, 3, 77}, {254, 253, 252, 77}}, // alpha kept
    };
    for (const Case& c : cases) {
        // Two-byte pixels are grey samples and are created with the grey order. The other depths
        // use RGB.
        Bitmap bitmap(c.Width, 1, c.Bits, c.Bits == 16 ? ORDER_GRAY : ORDER_RGB);
        Bytes row = c.Before;
        // Fills the line up to its stored length, so the padding has a known value before the
        // call.
        row.resize(size_t(bitmap->BytesPerLine), 0);
        bitmap.SetRow(0, row);
        ASSERT_EQ(V_InvertBitmap(&bitmap, 0), RESULT_SUCCESS);
        EXPECT_EQ(bitmap.Row(0), c.After) << c.Bits;
    }
    _BITMAPHANDLE empty{};
    EXPECT_LT(V_InvertBitmap(&empty, 0), 0);
}

TEST_F(KernelPlanesTest, AlphaLivesInPixelsOrInAnAttachedPlane) {
    Bitmap alpha(2, 1, 8);
    // Two pixels and two bytes of padding.
    alpha.SetRow(0, Bytes{10, 200, 0, 0});

    Bitmap rgba(2, 1, 32, ORDER_BGR);
    ASSERT_EQ(V_SetBitmapAlpha(&rgba, &alpha), RESULT_SUCCESS);
    // The alpha goes into the fourth byte of each pixel and leaves the colour bytes at 0. No
    // separate plane is attached in this case.
    EXPECT_EQ(rgba.Row(0), (Bytes{0, 0, 0, 10, 0, 0, 0, 200}));
    EXPECT_EQ(rgba->Alpha, nullptr);
    Bitmap wide(1, 1, 64);
    Bitmap one(1, 1, 8);
    one.SetRow(0, Bytes{0x80, 0, 0, 0});
    ASSERT_EQ(V_SetBitmapAlpha(&wide, &one), RESULT_SUCCESS);
    // The 8-bit value is widened to 16 bits by repeating the byte: 0x80 becomes 0x8080, which is
    // 128 x 257.
    EXPECT_EQ(wide.Row(0), (Bytes{0, 0, 0, 0, 0, 0, 0x80, 0x80}));

    Bitmap grey(2, 1, 8);
    // An 8-bit bitmap has no room for alpha in its pixels, so a plane is attached to it.
    ASSERT_EQ(V_SetBitmapAlpha(&grey, &alpha), RESULT_SUCCESS);
    ASSERT_NE(grey->Alpha, nullptr);
    alpha.SetRow(0, Bytes{1, 1, 0, 0}); // the bitmap keeps its own copy
    // A bitmap cannot be its own alpha. The refusal must leave the attached plane alone, as the
    // table below still expects 10 and 200 from it.
    ASSERT_EQ(V_SetBitmapAlpha(&grey, &grey), KERNEL_ERROR_INVALID_PARAMETER);

    // The last source was set to 1, 1 above but has no alpha of its own, so it must report 255 and
    // not its pixel values.
    struct Case {
        const char* What;
        _BITMAPHANDLE* Source;
        Bytes Expected;
    } cases[] = {
        {"32-bit alpha byte", &rgba, {10, 200}},
        {"64-bit alpha sample", &wide, {0x80}},
        {"attached plane", &grey, {10, 200}},
        {"no alpha: opaque", &alpha, {255, 255}},
    };
    for (const Case& c : cases) {
        Bitmap out(5, 5, 8); // allocated: replaced by the call
        ASSERT_EQ(V_GetBitmapAlpha(c.Source, &out, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS) << c.What;
        EXPECT_EQ(out->BitsPerPixel, 8);
        // The 5 x 5 target must take on the size of the source.
        EXPECT_EQ(out->Width, c.Source->Width);
        EXPECT_EQ(out.Row(0), c.Expected) << c.What;
    }
    // Same width but one row too many, so the size check has to cover the height as well.
    Bitmap tall(2, 2, 8);
    EXPECT_LT(V_SetBitmapAlpha(&rgba, &tall), 0);
    // The size fits, but an alpha plane must have 8 bits.
    Bitmap colourAlpha(2, 1, 24);
    EXPECT_LT(V_SetBitmapAlpha(&rgba, &colourAlpha), 0);
    _BITMAPHANDLE empty{};
    EXPECT_LT(V_SetBitmapAlpha(&rgba, &empty), 0);
    EXPECT_LT(V_GetBitmapAlpha(&empty, &tall, sizeof(_BITMAPHANDLE)), 0);
}

// The image 1 2 3 / 4 5 6 as it is stored under each view perspective.
struct Layout {
    int32_t View, Width, Height;
    Bytes Rows; // Width x Height values, stored order
};
// Entry i describes view i + 1, and the tests rely on entry 0 being view 1. View 2 mirrors each
// row, view 4 swaps the rows, and view 3 does both. Views 5 to 8 exchange width and height: view 5
// stores the columns 1 4, 2 5 and 3 6 as rows.
const Layout LAYOUTS[] = {
    {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
    {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {3, 6, 2, 5, 1, 4}},
    {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {4, 1, 5, 2, 6, 3}},
};

// Builds the layout in a bitmap of the given depth; pixel value v becomes bytes v, v+10, v+20... .
void Build(Bitmap& bitmap, const Layout& layout, int32_t bits) {
    ASSERT_EQ(V_CreateBitmap(&bitmap, sizeof(_BITMAPHANDLE), 1, layout.Width, layout.Height, bits, ORDER_RGB,
                             nullptr, layout.View, nullptr, 0),
              RESULT_SUCCESS);
    // Bytes per pixel, so this works for depths of whole bytes. The tests use 8 and 24.
    const int step = bits / 8;
    for (int32_t y = 0; y < layout.Height; ++y) {
        // Sized to the stored line, which can be longer than the pixels, with the padding set to
        // 0.
        Bytes row(size_t(bitmap->BytesPerLine), 0);
        for (int32_t x = 0; x < layout.Width; ++x)
            for (int i = 0; i < step; ++i)
                row[size_t(x * step + i)] = uint8_t(layout.Rows[size_t(y * layout.Width + x)] + 10 * i);
        bitmap.SetRow(y, row);
    }
}

void ExpectLayout(Bitmap& bitmap, const Layout& layout, int32_t bits, const std::string& what) {
    ASSERT_EQ(bitmap->Width, layout.Width) << what;
    ASSERT_EQ(bitmap->Height, layout.Height) << what;
    EXPECT_EQ(bitmap->ViewPerspective, layout.View) << what;
    // Looks at the last byte of each pixel. At 24 bits the value 5 must show 25 there, so a move
    // that reversed the bytes within a pixel would be noticed. At 8 bits it is the pixel itself.
    const int step = bits / 8;
    for (int32_t y = 0; y < layout.Height; ++y) {
        Bytes row = bitmap.Row(y);
        for (int32_t x = 0; x < layout.Width; ++x)
            EXPECT_EQ(row[size_t(x * step + step - 1)],
                      layout.Rows[size_t(y * layout.Width + x)] + 10 * (step - 1))
                << what << " row " << y << " column " << x;
    }
}

TEST_F(KernelPlanesTest, ViewPerspectiveChangeToTopFirstInPlace) {
    for (int32_t bits : {8, 24}) {
        for (const Layout& layout : LAYOUTS) {
            Bitmap bitmap;
            Build(bitmap, layout, bits);
            // Source and target are the same record, so the call must not overwrite pixels it has
            // still to read. Views 5 to 8 also change the line length.
            ASSERT_EQ(V_ChangeBitmapViewPerspective(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), 1),
                      RESULT_SUCCESS);
            // The eight starting points show the same picture, so they must end in the same stored
            // bytes.
            ExpectLayout(bitmap, LAYOUTS[0], bits, "from " + std::to_string(layout.View));
        }
    }
}

TEST_F(KernelPlanesTest, ViewPerspectiveChangeBetweenAnyTwoIntoAnotherRecord) {
    for (const Layout& from : LAYOUTS) {
        for (const Layout& to : LAYOUTS) {
            // The target has pixels of another size, which the call must replace.
            Bitmap source, target(4, 4, 8);
            Build(source, from, 8);
            // Covers the 64 pairs, including those where the view stays the same.
            ASSERT_EQ(V_ChangeBitmapViewPerspective(&target, &source, sizeof(_BITMAPHANDLE), to.View),
                      RESULT_SUCCESS);
            ExpectLayout(target, to, 8, std::to_string(from.View) + " to " + std::to_string(to.View));
            // With two records, the source must keep its view, size and pixels.
            ExpectLayout(source, from, 8, "source untouched");
        }
    }
}

TEST_F(KernelPlanesTest, ViewPerspectiveChangeCarriesBitsPaletteAndAlphaPlane) {
    // 1-bit, 3 x 2 stored bottom row first: 101 / 011 shown as 011 on top.
    Bitmap bilevel(3, 2, 1, ORDER_RGB, 4);
    // The pixels sit in the top three bits: 0xA0 is 101 and 0x60 is 011.
    bilevel.SetRow(0, Bytes{0xA0, 0, 0, 0});
    bilevel.SetRow(1, Bytes{0x60, 0, 0, 0});
    ASSERT_EQ(V_CreateBitmapGrayPalette(&bilevel), RESULT_SUCCESS);
    Bitmap alpha(3, 2, 8);
    // The plane's rows are stored in the same order as those of the bitmap, so row 0 belongs to
    // the bottom row of the picture.
    alpha.SetRow(0, Bytes{1, 2, 3, 0});
    alpha.SetRow(1, Bytes{4, 5, 6, 0});
    ASSERT_EQ(V_SetBitmapAlpha(&bilevel, &alpha), RESULT_SUCCESS);
    ASSERT_EQ(V_ChangeBitmapViewPerspective(&bilevel, &bilevel, sizeof(_BITMAPHANDLE), 1), RESULT_SUCCESS);
    EXPECT_EQ(bilevel.Row(0), Bytes{0x60});
    EXPECT_EQ(bilevel.Row(1), Bytes{0xA0});
    // The two palette entries must survive the exchange of the pixels.
    EXPECT_EQ(bilevel->ColorCount, 2);
    Bitmap plane;
    ASSERT_EQ(V_GetBitmapAlpha(&bilevel, &plane, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    // The attached plane must be turned together with the pixels. Otherwise the alpha values 1 2 3
    // would end up on the wrong row.
    EXPECT_EQ(plane.Row(0), (Bytes{4, 5, 6}));

    _BITMAPHANDLE empty{};
    EXPECT_LT(V_ChangeBitmapViewPerspective(&empty, &empty, sizeof(_BITMAPHANDLE), 1), 0);
    // Valid views run from 1 to 8, so 0 and 9 are the nearest values outside.
    EXPECT_LT(V_ChangeBitmapViewPerspective(&bilevel, &bilevel, sizeof(_BITMAPHANDLE), 0), 0);
    EXPECT_LT(V_ChangeBitmapViewPerspective(&bilevel, &bilevel, sizeof(_BITMAPHANDLE), 9), 0);
}

// --- depth changes ---

struct Pixels {
    int32_t Bits, Order;
    Bytes Row; // one row of pixel bytes
    // Null means no palette is passed at creation, and the 8-bit tests then treat the samples as
    // grey levels.
    const _RGBQUAD* Palette = nullptr;
};

void Make(Bitmap& bitmap, const Pixels& p, int32_t width) {
    ASSERT_EQ(V_CreateBitmap(&bitmap, sizeof(_BITMAPHANDLE), 1, width, 1, p.Bits, p.Order, p.Palette, 1,
                             nullptr, 0),
              RESULT_SUCCESS);
    Bytes row = p.Row;
    // Pads a short row and cuts a long one. Cases can therefore use fewer pixels than the row
    // holds, such as the one-pixel case built from the four-pixel 24-bit row.
    row.resize(size_t(bitmap->BytesPerLine), 0);
    bitmap.SetRow(0, row);
}

TEST_F(KernelPlanesTest, ColorResBetweenDepths) {
    // Entries store blue, green, red, so the first is red, the second blue, and the third reads
    // 30, 20, 10 in RGB order. The remaining entries are zero.
    static const _RGBQUAD palette[256] = {{0, 0, 255, 0}, {255, 0, 0, 0}, {10, 20, 30, 0}};
    // Four pixels: white, black, red, (10, 20, 30) in every colour depth where possible.
    const Pixels rgb24{24, ORDER_RGB, {255, 255, 255, 0, 0, 0, 255, 0, 0, 10, 20, 30}};
    // The same colours as the RGB row with the bytes of each pixel reversed, so conversions to
    // grey must give equal results for both.
    const Pixels bgr24{24, ORDER_BGR, {255, 255, 255, 0, 0, 0, 0, 0, 255, 30, 20, 10}};
    const Pixels grey8{8, ORDER_RGB, {0, 128, 255, 7}};
    // Samples are stored low byte first: 0x8080, 0x7F7F, 0x0080 and 0xFFFF. The third is just
    // under half of 257, so rounding to 8 bits gives 0.
    const Pixels grey16{16, ORDER_GRAY, {0x80, 0x80, 0x7F, 0x7F, 0x80, 0x00, 0xFF, 0xFF}};
    // The top four bits are 0101: black, white, black, white.
    const Pixels bilevel{1, ORDER_RGB, {0x50}};
    const Pixels indexed{8, ORDER_RGB, {0, 1, 2, 0}, palette};
    const Pixels rgb48{48, ORDER_RGB, {0x80, 0x80, 0x7F, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0,
                                       0xFF, 0xFF, 0,    0,    0,    0, 1, 1, 2, 2, 3, 3}};
    // Grey values are weighted: pure red gives 0.299 x 255 = 76, and (10, 20, 30) gives 18. At 4
    // bits these become 76 / 17 = 4 and 18 / 17 = 1, packed as 0x41. At 1 bit, grey 128 already
    // counts as white, so 0, 128, 255, 7 packs as 0110, or 0x60.
    struct Case {
        const char* What;
        const Pixels& From;
        int32_t Width, ToBits;
        Bytes Expected;
        int32_t Order;
        int32_t Colors; // palette entries of the result
    } cases[] = {
        {"24 to 32: opaque, order kept",
         rgb24,
         4,
         32,
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255, 10, 20, 30, 255},
         ORDER_RGB,
         0},
        {"BGR 24 to 32",
         bgr24,
         4,
         32,
         {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 255, 30, 20, 10, 255},
         ORDER_BGR,
         0},
        {"24 to 48: times 257", rgb24, 1, 48, {255, 255, 255, 255, 255, 255}, ORDER_RGB, 0},
        {"24 to 8: luminance, grey palette", rgb24, 4, 8, {255, 0, 76, 18}, ORDER_RGB, 256},
        {"BGR 24 to 8", bgr24, 4, 8, {255, 0, 76, 18}, ORDER_RGB, 256},
        {"24 to 16: luminance", rgb24, 2, 16, {0xFF, 0xFF, 0, 0}, ORDER_GRAY, 0},
        {"24 to 4", rgb24, 4, 4, {0xF0, 0x41}, ORDER_RGB, 16},
        {"24 to 1: threshold", rgb24, 4, 1, {0x80}, ORDER_RGB, 2},
        {"grey 8 to 24: replicated", grey8, 2, 24, {0, 0, 0, 128, 128, 128}, ORDER_RGB, 0},
        {"grey 8 to 16: times 257", grey8, 4, 16, {0, 0, 0x80, 0x80, 0xFF, 0xFF, 7, 7}, ORDER_GRAY, 0},
        {"grey 8 to 1", grey8, 4, 1, {0x60}, ORDER_RGB, 2},
        {"grey 16 to 8: rounded", grey16, 4, 8, {128, 127, 0, 255}, ORDER_RGB, 256},
        {"grey 16 to 64", grey16, 1, 64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF, 0xFF}, ORDER_RGB, 0},
        {"1 to 8: black and white levels", bilevel, 4, 8, {0, 255, 0, 255}, ORDER_RGB, 256},
        {"1 to 24", bilevel, 2, 24, {0, 0, 0, 255, 255, 255}, ORDER_RGB, 0},
        {"indexed to 24: through the palette",
         indexed,
         3,
         24,
         {255, 0, 0, 0, 0, 255, 30, 20, 10},
         ORDER_RGB,
         0},
        {"indexed to 8 keeps indexes", indexed, 3, 8, {0, 1, 2}, ORDER_RGB, 256},
        {"48 to 24: rounded", rgb48, 4, 24, {128, 127, 0, 0, 0, 0, 255, 0, 0, 1, 2, 3}, ORDER_RGB, 0},
    };
    for (const Case& c : cases) {
        Bitmap source;
        Make(source, c.From, c.Width);
        Bitmap target(3, 3, 8); // has pixels: replaced
        ASSERT_EQ(V_ColorResBitmap(&source, &target, sizeof(_BITMAPHANDLE), c.ToBits, COLORRES_FLAGS_DEFAULT,
                                   nullptr, nullptr, 0, nullptr, nullptr),
                  RESULT_SUCCESS)
            << c.What;
        EXPECT_EQ(target->BitsPerPixel, c.ToBits) << c.What;
        EXPECT_EQ(target->Width, c.Width) << c.What;
        EXPECT_EQ(target.Row(0), c.Expected) << c.What;
        // Results with several colour channels keep the order of the source, 16-bit results are
        // labelled grey, and palette depths are labelled RGB.
        EXPECT_EQ(target->Order, c.Order) << c.What;
        EXPECT_EQ(target->ColorCount, c.Colors) << c.What;
        // Converting into a second record must leave the source at its own depth.
        EXPECT_EQ(source->BitsPerPixel, c.From.Bits) << c.What;
    }
}

TEST_F(KernelPlanesTest, ColorResRoundTripsAndWorksInPlace) {
    // Grey levels survive every depth and come back; bi-level pixels too.
    for (int32_t bits : {8, 16, 24, 32, 48, 64}) {
        Bitmap bitmap;
        // Includes both ends and the neighbours 127 and 128, where a wrong rounding would show. 4
        // bits is left out of this list, since its 16 levels cannot keep these values apart.
        Make(bitmap, Pixels{8, ORDER_RGB, {0, 1, 127, 128, 254, 255}}, 6);
        ASSERT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), bits, 6, nullptr, nullptr, 0,
                                   nullptr, nullptr),
                  RESULT_SUCCESS);
        // The second step starts from the result of the first in the same record. For 16 bits, v
        // became v x 257 and must divide back to exactly v.
        ASSERT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), 8, 6, nullptr, nullptr, 0,
                                   nullptr, nullptr),
                  RESULT_SUCCESS);
        EXPECT_EQ(bitmap.Row(0), (Bytes{0, 1, 127, 128, 254, 255})) << bits;
    }
    for (int32_t bits : {4, 8, 16, 24, 32, 48, 64}) {
        Bitmap bitmap;
        // Nine pixels need a second byte with a single used bit, which tests a row that ends
        // inside a byte. Black and white survive 4 bits too, so that depth is included here.
        Make(bitmap, Pixels{1, ORDER_RGB, {0xA5, 0x80}}, 9);
        ASSERT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), bits, 6, nullptr, nullptr, 0,
                                   nullptr, nullptr),
                  RESULT_SUCCESS);
        ASSERT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), 1, 6, nullptr, nullptr, 0,
                                   nullptr, nullptr),
                  RESULT_SUCCESS);
        EXPECT_EQ(bitmap.Row(0), (Bytes{0xA5, 0x80})) << bits;
    }
}

TEST_F(KernelPlanesTest, ColorResCarriesAlpha) {
    // 32 -> 24 -> 32 keeps the alpha byte through an attached plane.
    Bitmap bitmap;
    Make(bitmap, Pixels{32, ORDER_RGB, {1, 2, 3, 99, 4, 5, 6, 7}}, 2);
    ASSERT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), 24, 6, nullptr, nullptr, 0, nullptr,
                               nullptr),
              RESULT_SUCCESS);
    // 24 bits has no room for alpha, so the pixels shrink to three bytes and the values 99 and 7
    // must be kept elsewhere.
    EXPECT_EQ(bitmap.Row(0), (Bytes{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), 32, 6, nullptr, nullptr, 0, nullptr,
                               nullptr),
              RESULT_SUCCESS);
    // The kept alpha must return to the fourth byte. A plain widening would put 255 there.
    EXPECT_EQ(bitmap.Row(0), (Bytes{1, 2, 3, 99, 4, 5, 6, 7}));

    // A grey layer with a transparency plane widens to 32 bits with that alpha (layer request).
    Bitmap grey, alpha;
    Make(grey, Pixels{8, ORDER_RGB, {10, 20}}, 2);
    Make(alpha, Pixels{8, ORDER_RGB, {0, 128}}, 2);
    ASSERT_EQ(V_SetBitmapAlpha(&grey, &alpha), RESULT_SUCCESS);
    ASSERT_EQ(
        V_ColorResBitmap(&grey, &grey, sizeof(_BITMAPHANDLE), 32, 6, nullptr, nullptr, 0, nullptr, nullptr),
        RESULT_SUCCESS);
    // Each grey level is repeated in the three colour bytes, followed by its alpha: 10 with 0,
    // then 20 with 128.
    EXPECT_EQ(grey.Row(0), (Bytes{10, 10, 10, 0, 20, 20, 20, 128}));
    // The alpha is now in the pixels, so the plane must not stay attached as a second copy.
    EXPECT_EQ(grey->Alpha, nullptr);
}

TEST_F(KernelPlanesTest, ColorResToAGivenPaletteAndBadArguments) {
    _RGBQUAD palette[3] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}}; // black, red, white
    Bitmap bitmap;
    Make(bitmap, Pixels{24, ORDER_RGB, {250, 250, 250, 200, 10, 10, 5, 5, 5}}, 3);
    Bitmap target;
    // Passes the palette together with its length of 3, where the calls above pass null and 0.
    ASSERT_EQ(V_ColorResBitmap(&bitmap, &target, sizeof(_BITMAPHANDLE), 8, 6, palette, nullptr, 3, nullptr,
                               nullptr),
              RESULT_SUCCESS);
    // Each pixel takes the nearest entry: 250, 250, 250 is closest to white at 2, 200, 10, 10 to
    // red at 1, and 5, 5, 5 to black at 0.
    EXPECT_EQ(target.Row(0), (Bytes{2, 1, 0}));
    // The result has the three entries given and is not filled up to 256.
    EXPECT_EQ(target->ColorCount, 3);

    // None of these is a supported depth: 0 and 65 lie outside the range, while 2 and 12 fall
    // between supported values.
    for (int32_t bits : {0, 2, 12, 65}) {
        EXPECT_LT(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), bits, 6, nullptr, nullptr, 0,
                                   nullptr, nullptr),
                  0);
    }
    _BITMAPHANDLE empty{};
    EXPECT_LT(
        V_ColorResBitmap(&empty, &empty, sizeof(_BITMAPHANDLE), 24, 6, nullptr, nullptr, 0, nullptr, nullptr),
        0);
    EXPECT_LT(V_ColorResBitmap(nullptr, &empty, sizeof(_BITMAPHANDLE), 24, 6, nullptr, nullptr, 0, nullptr,
                               nullptr),
              0);
    // Makes the next allocation fail, which falls inside the conversion below. As source and
    // target are one record, the old pixels may be given up only once the new ones exist.
    KernelControl::FailAllocationAt(1);
    EXPECT_EQ(V_ColorResBitmap(&bitmap, &bitmap, sizeof(_BITMAPHANDLE), 32, 6, nullptr, nullptr, 0, nullptr,
                               nullptr),
              RESULT_NO_MEMORY);
    EXPECT_EQ(bitmap->BitsPerPixel, 24); // untouched
    // The depth field alone would not show lost pixels, so a pixel byte is read back as well.
    EXPECT_EQ(bitmap.Row(0)[0], 250);
}

} // namespace
