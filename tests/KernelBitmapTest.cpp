// Kernel bitmaps: records, pixel storage, row access, palettes, fill, copy, combine and lists.
#include "support/TestSupport.h"

#include <cstring>

namespace {

// Drives the kernel's bitmap functions through one record type, from setup and pixel storage to
// rows, palettes, fills, copies and lists, and checks return codes, record fields and stored
// bytes. The tests share the allocation controls in KernelControl, which are global state rather
// than fixture members, so the fixture lifts the memory limit after each test. Most tests hold
// their records in Bitmap, whose destructor frees them, while tests of the record's own life cycle
// use a plain _BITMAPHANDLE and free it by hand.
class KernelBitmapTest : public TrackedTest {
  protected:
    void TearDown() override {
        // A failed ASSERT leaves a test early, possibly with a small limit still set. Clearing it
        // here keeps later tests from running out of memory.
        KernelControl::SetMemoryLimit(0);
        TrackedTest::TearDown();
    }
};

// A bitmap record released at the end of the scope.
struct Bitmap {
    // Zeroed from the start, because the destructor hands this record to V_FreeBitmap even if no
    // bitmap was ever created in it.
    _BITMAPHANDLE H{};
    Bitmap() = default;
    // A negative order picks a default by depth: 2 for 16-bit, 0 for the rest. The check is an
    // EXPECT because ASSERT returns from the function, which a constructor does not allow.
    Bitmap(int32_t width, int32_t height, int32_t bits, int32_t order = -1) {
        EXPECT_EQ(V_CreateBitmap(&H, sizeof H, 1, width, height, bits,
                                 order < 0 ? (bits == 16 ? 2 : 0) : order, nullptr, 1, nullptr, 0),
                  RESULT_SUCCESS);
    }
    ~Bitmap() { V_FreeBitmap(&H); }
    // Yields the inner record, so &bitmap can be passed straight to the V_ functions. Their size
    // argument is therefore written as sizeof(_BITMAPHANDLE), the record and not the wrapper.
    _BITMAPHANDLE* operator&() { return &H; }
    _BITMAPHANDLE* operator->() { return &H; }
    // Reads the full stored row including its padding, so comparisons must list the padding bytes
    // too: a 3-pixel 8-bit row comes back as 4 bytes.
    Bytes Row(int32_t row) {
        Bytes out(size_t(H.BytesPerLine));
        EXPECT_EQ(V_GetBitmapRow(&H, out.data(), row, uint32_t(out.size())), int64_t(out.size()));
        return out;
    }
    // Writes from column 0 as many bytes as given; more than BytesPerLine makes the call fail and
    // the EXPECT report it.
    void SetRow(int32_t row, const Bytes& bytes) {
        EXPECT_EQ(V_PutBitmapRow(&H, bytes.data(), row, uint32_t(bytes.size())), int64_t(bytes.size()));
    }
};

// Cuts off padding and unused bytes before a comparison. n must not exceed the row's size, since
// the end iterator is not checked.
Bytes Head(const Bytes& row, size_t n) {
    return Bytes(row.begin(), row.begin() + long(n));
}

TEST_F(KernelBitmapTest, InitSetsTheRecordWithoutPixels) {
    // Rows are padded to a multiple of 4 bytes. Three 48-bit pixels take 18 bytes and are stored
    // in 20; 33 one-bit pixels need 5 bytes and get 8.
    struct Case {
        int32_t Width, Height, Bits, BytesPerLine, Order;
    } cases[] = {{3, 2, 1, 4, ORDER_RGB},   {33, 1, 1, 8, ORDER_RGB}, {5, 1, 4, 4, ORDER_RGB},
                 {9, 1, 4, 8, ORDER_RGB},   {3, 1, 8, 4, ORDER_RGB},  {3, 1, 16, 8, ORDER_GRAY},
                 {3, 1, 24, 12, ORDER_BGR}, {1, 1, 32, 4, ORDER_BGR}, {3, 1, 48, 20, ORDER_BGR},
                 {3, 1, 64, 24, ORDER_BGR}, {0, 0, 8, 0, ORDER_RGB}};
    for (const Case& c : cases) {
        _BITMAPHANDLE bitmap;
        std::memset(&bitmap, 0xCD, sizeof bitmap); // not zeroed by the caller
        ASSERT_EQ(V_InitBitmap(&bitmap, sizeof bitmap, c.Width, c.Height, c.Bits), RESULT_SUCCESS);
        EXPECT_EQ(bitmap.Width, c.Width);
        EXPECT_EQ(bitmap.Height, c.Height);
        EXPECT_EQ(bitmap.BitsPerPixel, c.Bits);
        EXPECT_EQ(bitmap.BytesPerLine, c.BytesPerLine) << c.Width << "x" << c.Bits;
        EXPECT_EQ(bitmap.Order, c.Order);
        EXPECT_EQ(bitmap.ViewPerspective, 1);
        EXPECT_EQ(bitmap.Flags & BITMAP_ALLOCATED, 0u);
        EXPECT_EQ(bitmap.Palette, nullptr);
        EXPECT_EQ(bitmap.StructSize, sizeof bitmap);
        // Freeing succeeds only if V_InitBitmap replaced the 0xCD filler in the pointers and
        // flags, as otherwise the release would act on garbage.
        EXPECT_EQ(V_FreeBitmap(&bitmap), RESULT_SUCCESS);
    }
}

TEST_F(KernelBitmapTest, AllocateGivesZeroedPixelsAndFreeReleasesEverything) {
    _BITMAPHANDLE bitmap{};
    ASSERT_EQ(V_InitBitmap(&bitmap, sizeof bitmap, 5, 3, 8), RESULT_SUCCESS);
    ASSERT_EQ(V_AllocateBitmap(&bitmap, BITMAP_MEMORY_CONVENTIONAL), RESULT_SUCCESS);
    EXPECT_NE(bitmap.Flags & BITMAP_ALLOCATED, 0u);
    // Five 8-bit pixels are padded to 8 bytes, so the buffer holds one whole stored row.
    uint8_t row[8];
    for (int32_t y = 0; y < 3; ++y) {
        // Refilled with ones before each read, so a call that reports 8 without writing anything
        // is caught by the zero check.
        std::memset(row, 1, sizeof row);
        EXPECT_EQ(V_GetBitmapRow(&bitmap, row, y, 8), 8);
        for (uint8_t b : row)
            EXPECT_EQ(b, 0);
    }
    ASSERT_EQ(V_CreateBitmapGrayPalette(&bitmap), RESULT_SUCCESS);
    // Pixels and palette are separate allocations, hence at least two blocks. The exact number is
    // left open.
    EXPECT_GE(KernelControl::Outstanding().size(), 2u);
    EXPECT_EQ(V_FreeBitmap(&bitmap), RESULT_SUCCESS);
    // The flag and both pointers must be reset, because the second free below relies on them to
    // see that nothing is left to release.
    EXPECT_EQ(bitmap.Flags & BITMAP_ALLOCATED, 0u);
    EXPECT_EQ(bitmap.Data, nullptr);
    EXPECT_EQ(bitmap.Palette, nullptr);
    EXPECT_EQ(V_FreeBitmap(&bitmap), RESULT_SUCCESS); // twice
    _BITMAPHANDLE zero{};
    EXPECT_EQ(V_FreeBitmap(&zero), RESULT_SUCCESS);
    // Access and release are counted, never refused.
    EXPECT_EQ(V_AccessBitmap(&zero), RESULT_SUCCESS);
    EXPECT_EQ(V_ReleaseBitmap(&zero), RESULT_SUCCESS);
    EXPECT_EQ(V_ReleaseBitmap(&zero), RESULT_SUCCESS);
}

TEST_F(KernelBitmapTest, PaletteOfARecordWithoutPixelsIsFreedByFreeBitmap) {
    // The load driver gives the host's output bitmap a palette before any pixels exist.
    _BITMAPHANDLE host{};
    // The depth alone decides how many palette entries are made; width, height and pixels stay
    // zero here.
    host.BitsPerPixel = 8;
    ASSERT_EQ(V_CreateBitmapGrayPalette(&host), RESULT_SUCCESS);
    ASSERT_EQ(V_CreateBitmapGrayPalette(&host), RESULT_SUCCESS); // replaces, no leak
    EXPECT_EQ(KernelControl::Outstanding().size(), 1u);
    V_FreeBitmap(&host);
}

TEST_F(KernelBitmapTest, CreateCopiesPaletteAndData) {
    // Two entries match the depth of 1 bit. V_CreateBitmap gets no entry count, so the array has
    // to be as long as the depth implies.
    _RGBQUAD palette[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
    // Both rows, 4 bytes each with padding. The top bit is the leftmost pixel: 0xA0 is 1,0,1 and
    // 0x40 is 0,1,0.
    const uint8_t data[] = {0xA0, 0, 0, 0, 0x40, 0, 0, 0};
    Bitmap bitmap;
    ASSERT_EQ(V_CreateBitmap(&bitmap, sizeof(_BITMAPHANDLE), 1, 3, 2, 1, 0, palette, 4, data, sizeof data),
              RESULT_SUCCESS);
    EXPECT_EQ(bitmap->ColorCount, 2);
    EXPECT_EQ(bitmap->Palette[0].Red, 255);
    // The record must own a copy, since the array passed in lives on the stack and is not the
    // record's to free.
    EXPECT_NE(bitmap->Palette, palette);
    EXPECT_EQ(bitmap->ViewPerspective, 4);
    EXPECT_EQ(bitmap.Row(1), (Bytes{0x40, 0, 0, 0}));
}

TEST_F(KernelBitmapTest, NonsenseArgumentsFailWithoutPixels) {
    // Each case spoils one argument of an otherwise valid call, so a refusal can be traced to that
    // argument.
    struct Case {
        const char* What;
        int32_t Width, Height, Bits, Kind, Order, View;
        uint32_t Size;
    } cases[] = {
        {"negative width", -1, 2, 8, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"negative height", 2, -5, 8, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"depth 0", 2, 2, 0, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"depth 2", 2, 2, 2, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"depth 12", 2, 2, 12, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"depth 128", 2, 2, 128, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"row length overflow", INT32_MAX, 1, 64, 1, 0, 1, sizeof(_BITMAPHANDLE)},
        {"memory kind", 2, 2, 8, 0, 0, 1, sizeof(_BITMAPHANDLE)},
        {"order", 2, 2, 24, 1, 7, 1, sizeof(_BITMAPHANDLE)},
        {"view perspective 0", 2, 2, 8, 1, 0, 0, sizeof(_BITMAPHANDLE)},
        {"view perspective 9", 2, 2, 8, 1, 0, 9, sizeof(_BITMAPHANDLE)},
        {"record size", 2, 2, 8, 1, 0, 1, 8},
    };
    for (const Case& c : cases) {
        _BITMAPHANDLE bitmap{};
        int32_t result = V_CreateBitmap(&bitmap, c.Size, c.Kind, c.Width, c.Height, c.Bits, c.Order, nullptr,
                                        c.View, nullptr, 0);
        EXPECT_LT(result, 0) << c.What;
        // The refusal has to come from argument checking, not from an allocation that was tried
        // and failed. INT32_MAX pixels of 64 bits would need about 17 GB per row, more than a
        // 32-bit row length can hold.
        EXPECT_NE(result, RESULT_NO_MEMORY) << c.What;
        EXPECT_EQ(bitmap.Flags & BITMAP_ALLOCATED, 0u) << c.What;
        // Freeing after a failed create must be harmless, as callers may clean up without looking
        // at the result.
        V_FreeBitmap(&bitmap);
    }
    EXPECT_LT(V_InitBitmap(nullptr, sizeof(_BITMAPHANDLE), 1, 1, 8), 0);
    EXPECT_LT(V_CreateBitmap(nullptr, sizeof(_BITMAPHANDLE), 1, 1, 1, 8, 0, nullptr, 1, nullptr, 0), 0);
    EXPECT_LT(V_AllocateBitmap(nullptr, 1), 0);
    EXPECT_LT(V_FreeBitmap(nullptr), 0);
    EXPECT_LT(V_FillBitmap(nullptr, 0), 0);
    EXPECT_LT(V_CreateBitmapGrayPalette(nullptr), 0);
}

TEST_F(KernelBitmapTest, AllocationFailuresGiveNoMemory) {
    _BITMAPHANDLE bitmap{};
    // 40 TB of pixels: a size no machine grants.
    EXPECT_EQ(V_CreateBitmap(&bitmap, sizeof bitmap, 1, 100000, 100000000, 32, 0, nullptr, 1, nullptr, 0),
              RESULT_NO_MEMORY);
    EXPECT_EQ(bitmap.Flags & BITMAP_ALLOCATED, 0u);
    // The limit counts what is already allocated, so it leaves 1000 bytes of room, while 100 x 100
    // pixels at 8 bits need 10000.
    KernelControl::SetMemoryLimit(KernelControl::OutstandingBytes() + 1000);
    EXPECT_EQ(V_CreateBitmap(&bitmap, sizeof bitmap, 1, 100, 100, 8, 0, nullptr, 1, nullptr, 0),
              RESULT_NO_MEMORY);
    KernelControl::SetMemoryLimit(0);
    // Makes the next allocation fail, once: the create after this one succeeds without any reset.
    KernelControl::FailAllocationAt(1);
    EXPECT_EQ(V_CreateBitmap(&bitmap, sizeof bitmap, 1, 4, 4, 8, 0, nullptr, 1, nullptr, 0),
              RESULT_NO_MEMORY);
    // An 8-bit bitmap reads 256 entries from a palette argument, so the array has the full length
    // for the create at the end of this test.
    _RGBQUAD palette[256] = {};
    ASSERT_EQ(V_CreateBitmap(&bitmap, sizeof bitmap, 1, 4, 4, 8, 0, nullptr, 1, nullptr, 0), RESULT_SUCCESS);
    KernelControl::FailAllocationAt(1);
    EXPECT_EQ(V_SetBitmapNewPalette(&bitmap, palette, 256), RESULT_NO_MEMORY);
    // The failed palette call left the pixels in place, so the record has to be emptied before it
    // is used for another create.
    V_FreeBitmap(&bitmap);
    KernelControl::FailAllocationAt(2); // the palette after the pixels
    EXPECT_EQ(V_CreateBitmap(&bitmap, sizeof bitmap, 1, 4, 4, 8, 0, palette, 1, nullptr, 0),
              RESULT_NO_MEMORY);
    // The pixels had been allocated when the palette failed, so the create must undo its first
    // step instead of leaving a half-built record.
    EXPECT_EQ(bitmap.Flags & BITMAP_ALLOCATED, 0u);
}

TEST_F(KernelBitmapTest, RowAccessChecksEveryArgument) {
    Bitmap bitmap(5, 3, 8);   // 8 bytes per row
    Bitmap bilevel(20, 2, 1); // 4 bytes per row
    _BITMAPHANDLE empty{};
    // Has a valid size and depth but no pixels, so only the missing storage can cause the refusal.
    V_InitBitmap(&empty, sizeof empty, 5, 3, 8);
    uint8_t buffer[16] = {};
    struct Case {
        const char* What;
        _BITMAPHANDLE* Target;
        uint8_t* Buffer;
        // Column counts pixels while Bytes counts bytes. In the 1-bit bitmap column 8 is byte 1,
        // and 3 more bytes end exactly at 4; column 3 lies inside a byte and is refused. In the
        // 8-bit one, column 4 plus 5 bytes passes the 8-byte row by one.
        int32_t Row, Column;
        uint32_t Bytes;
        int64_t Expected; // > 0: the count; < 0: any negative code
    } cases[] = {
        {"whole row", &bitmap, buffer, 2, 0, 8, 8},
        {"part of a row", &bitmap, buffer, 0, 0, 5, 5},
        {"from a column", &bitmap, buffer, 1, 3, 5, 5},
        {"nothing", &bitmap, buffer, 1, 0, 0, 0},
        {"past the row", &bitmap, buffer, 0, 0, 9, -1},
        {"past the row from a column", &bitmap, buffer, 0, 4, 5, -1},
        {"column past the row", &bitmap, buffer, 0, 9, 0, -1},
        {"negative column", &bitmap, buffer, 0, -1, 1, -1},
        {"negative row", &bitmap, buffer, -1, 0, 1, -1},
        {"row past the end", &bitmap, buffer, 3, 0, 1, -1},
        {"null buffer", &bitmap, nullptr, 0, 0, 1, -1},
        {"null bitmap", nullptr, buffer, 0, 0, 1, -1},
        {"no pixels", &empty, buffer, 0, 0, 1, -1},
        {"1-bit byte column", &bilevel, buffer, 1, 8, 3, 3},
        {"1-bit inside a byte", &bilevel, buffer, 1, 3, 1, -1},
    };
    for (const Case& c : cases) {
        // Reading comes before writing, so the put stores back the bytes just read and the
        // successful cases leave the pixels unchanged.
        int64_t got = V_GetBitmapRowCol(c.Target, c.Buffer, c.Row, c.Column, c.Bytes);
        int64_t put = V_PutBitmapRowCol(c.Target, c.Buffer, c.Row, c.Column, c.Bytes);
        // Zero belongs to the success side: asking for no bytes at a valid position returns 0. A
        // column beyond the row is refused even for zero bytes.
        if (c.Expected >= 0) {
            EXPECT_EQ(got, c.Expected) << c.What;
            EXPECT_EQ(put, c.Expected) << c.What;
        } else {
            EXPECT_LT(got, 0) << c.What;
            EXPECT_LT(put, 0) << c.What;
        }
    }
    // Row and column land where they should, in stored order.
    bitmap.SetRow(1, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    const uint8_t patch[2] = {90, 91};
    EXPECT_EQ(V_PutBitmapRowCol(&bitmap, patch, 1, 2, 2), 2);
    EXPECT_EQ(bitmap.Row(1), (Bytes{1, 2, 90, 91, 5, 6, 7, 8}));
    EXPECT_EQ(bitmap.Row(0), Bytes(8, 0));
    Bitmap wide(3, 1, 24);
    const uint8_t pixel[3] = {7, 8, 9};
    // Column 2 of a 24-bit row starts at byte 2 * 3 = 6, which shows that the column is scaled by
    // the pixel size.
    EXPECT_EQ(V_PutBitmapRowCol(&wide, pixel, 0, 2, 3), 3);
    EXPECT_EQ(wide.Row(0), (Bytes{0, 0, 0, 0, 0, 0, 7, 8, 9, 0, 0, 0}));
}

TEST_F(KernelBitmapTest, GrayAndNewPalettes) {
    struct Case {
        int32_t Bits, Entries;
    } cases[] = {{1, 2}, {4, 16}, {8, 256}};
    for (const Case& c : cases) {
        Bitmap bitmap(2, 2, c.Bits);
        ASSERT_EQ(V_CreateBitmapGrayPalette(&bitmap), RESULT_SUCCESS);
        EXPECT_EQ(bitmap->ColorCount, c.Entries);
        EXPECT_EQ(bitmap->Palette[0].Red, 0);
        EXPECT_EQ(bitmap->Palette[c.Entries - 1].Green, 255);
        // Grey levels are spread evenly from 0 to 255, so entry 1 equals the step: 255 for 2
        // entries, 17 for 16 and 1 for 256.
        EXPECT_EQ(bitmap->Palette[1].Blue, 255 / (c.Entries - 1));
    }
    Bitmap bitmap(2, 2, 8);
    _RGBQUAD two[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
    // A palette may have fewer entries than the depth can address, and ColorCount follows the
    // number given.
    ASSERT_EQ(V_SetBitmapNewPalette(&bitmap, two, 2), RESULT_SUCCESS);
    EXPECT_EQ(bitmap->ColorCount, 2);
    EXPECT_EQ(bitmap->Palette[0].Blue, 255);
    _RGBQUAD many[256];
    for (int i = 0; i < 256; ++i)
        many[i] = _RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0};
    ASSERT_EQ(V_SetBitmapNewPalette(&bitmap, many, 256), RESULT_SUCCESS);
    EXPECT_EQ(bitmap->Palette[200].Green, 55);
    // Null entries, a count of zero and a count above 256 are refused before the current palette
    // is touched, which the final ColorCount check confirms.
    EXPECT_LT(V_SetBitmapNewPalette(&bitmap, nullptr, 2), 0);
    EXPECT_LT(V_SetBitmapNewPalette(&bitmap, many, 0), 0);
    EXPECT_LT(V_SetBitmapNewPalette(&bitmap, many, 257), 0);
    EXPECT_EQ(bitmap->ColorCount, 256);
}

TEST_F(KernelBitmapTest, FillHonoursDepthOrderAndPalette) {
    _RGBQUAD bitmapMode[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}}; // entry 0 white, as PSD bitmap mode
    _RGBQUAD ramp[256];
    for (int i = 0; i < 256; ++i)
        ramp[i] = _RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    // Colors are written 0xRRGGBB. The 48- and 64-bit depths repeat each byte to widen it, so 0x01
    // becomes 0x0101, and 32 and 64 bits get a full alpha. Grey is a weighted sum: 0x102030 gives
    // 0.299*16 + 0.587*32 + 0.114*48, about 29. Below 8 bits, pixels fill from the high bits and
    // the unused ones stay 0, so three 1-bit pixels set to 1 give 0xE0.
    struct Case {
        const char* What;
        int32_t Width, Bits, Order;
        const _RGBQUAD* Palette;
        uint32_t Color;
        Bytes Expected; // the start of row 0
    } cases[] = {
        {"24 BGR", 2, 24, ORDER_BGR, nullptr, 0x102030, {0x30, 0x20, 0x10, 0x30, 0x20, 0x10}},
        {"24 RGB", 2, 24, ORDER_RGB, nullptr, 0x102030, {0x10, 0x20, 0x30, 0x10, 0x20, 0x30}},
        {"32 BGR opaque", 1, 32, ORDER_BGR, nullptr, 0x102030, {0x30, 0x20, 0x10, 0xFF}},
        {"48 RGB", 1, 48, ORDER_RGB, nullptr, 0xFF0001, {0xFF, 0xFF, 0, 0, 1, 1}},
        {"64 BGR", 1, 64, ORDER_BGR, nullptr, 0x000102, {2, 2, 1, 1, 0, 0, 0xFF, 0xFF}},
        {"16 grey luminance", 2, 16, ORDER_GRAY, nullptr, 0xFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"8 grey without palette", 3, 8, ORDER_RGB, nullptr, 0x102030, {29, 29, 29}},
        {"8 nearest palette entry", 2, 8, ORDER_RGB, ramp, 0x808080, {128, 128}},
        {"1-bit black is entry 1", 3, 1, ORDER_RGB, bitmapMode, 0x000000, {0xE0}},
        {"1-bit white is entry 0", 3, 1, ORDER_RGB, bitmapMode, 0xFFFFFF, {0x00}},
        {"1-bit without palette", 9, 1, ORDER_RGB, nullptr, 0xFFFFFF, {0xFF, 0x80}},
        {"4-bit without palette", 3, 4, ORDER_RGB, nullptr, 0xFFFFFF, {0xFF, 0xF0}},
    };
    for (const Case& c : cases) {
        Bitmap bitmap;
        ASSERT_EQ(V_CreateBitmap(&bitmap, sizeof(_BITMAPHANDLE), 1, c.Width, 2, c.Bits, c.Order, c.Palette, 1,
                                 nullptr, 0),
                  RESULT_SUCCESS);
        ASSERT_EQ(V_FillBitmap(&bitmap, c.Color), RESULT_SUCCESS) << c.What;
        // Only the listed bytes are compared; a 2-pixel 24-bit row has 6 of them and 2 bytes of
        // padding.
        EXPECT_EQ(Head(bitmap.Row(0), c.Expected.size()), c.Expected) << c.What;
        // Row 1 must match as well, which catches a fill that stops after the first row.
        EXPECT_EQ(bitmap.Row(1), bitmap.Row(0)) << c.What;
    }
    _BITMAPHANDLE empty{};
    EXPECT_LT(V_FillBitmap(&empty, 0), 0);
}

TEST_F(KernelBitmapTest, CopyIsIndependentAndReleasesTheOldTarget) {
    Bitmap source(3, 2, 8);
    source.SetRow(0, Bytes{1, 2, 3, 0});
    ASSERT_EQ(V_CreateBitmapGrayPalette(&source), RESULT_SUCCESS);
    Bitmap alpha(3, 2, 8);
    // Grey 0x404040 is stored as 0x40 in each 8-bit pixel, a value the alpha check on the copy can
    // recognise.
    ASSERT_EQ(V_FillBitmap(&alpha, 0x404040), RESULT_SUCCESS);
    ASSERT_EQ(V_SetBitmapAlpha(&source, &alpha), RESULT_SUCCESS);
    source->ViewPerspective = 4;

    Bitmap target(7, 7, 24); // has pixels: released by the copy
    ASSERT_EQ(V_CopyBitmap(&target, &source, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    EXPECT_EQ(target->Width, 3);
    EXPECT_EQ(target->BitsPerPixel, 8);
    EXPECT_EQ(target->ViewPerspective, 4);
    EXPECT_EQ(target->ColorCount, 256);
    // Pixels, palette and alpha must each be a separate allocation, because source and target are
    // freed independently.
    EXPECT_NE(target->Data, source->Data);
    EXPECT_NE(target->Palette, source->Palette);
    ASSERT_NE(target->Alpha, nullptr);
    EXPECT_NE(target->Alpha, source->Alpha);

    // Changing the source after the copy shows whether anything is still shared: the target must
    // keep its old row and grey entry 1.
    source.SetRow(0, Bytes{9, 9, 9, 9});
    source->Palette[1].Red = 77;
    EXPECT_EQ(target.Row(0), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(target->Palette[1].Red, 1);
    Bitmap plane;
    // Reads the alpha through the target, so the values are checked as well as the pointer. Row 1
    // is used to show that the plane was copied beyond its first row.
    ASSERT_EQ(V_GetBitmapAlpha(&target, &plane, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    EXPECT_EQ(Head(plane.Row(1), 3), Bytes(3, 0x40));

    // Copying a record onto itself must succeed; releasing the target first would destroy the
    // pixels about to be copied.
    EXPECT_EQ(V_CopyBitmap(&source, &source, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    _BITMAPHANDLE empty{};
    EXPECT_EQ(V_CopyBitmap(&target, &empty, sizeof(_BITMAPHANDLE)), KERNEL_ERROR_NO_BITMAP);
    EXPECT_EQ(target->Width, 3); // left as it was
    KernelControl::FailAllocationAt(1);
    // The target still has pixels after a failed allocation, so the new copy must be complete
    // before the old contents are released.
    EXPECT_EQ(V_CopyBitmap(&target, &source, sizeof(_BITMAPHANDLE)), RESULT_NO_MEMORY);
    EXPECT_NE(target->Flags & BITMAP_ALLOCATED, 0u);
}

TEST_F(KernelBitmapTest, CombineCopiesAClippedRectangle) {
    // Clipping applies to both bitmaps and moves both origins together. With a target origin of
    // -1,-1 the first source row and column fall outside, so 22 lands at 0,0. With a source origin
    // of -1 the first target column has no source pixel and 11 lands in column 1. In the huge case
    // X + Width exceeds a 32-bit integer, so the sum needs a wider type or another form of check.
    struct Case {
        const char* What;
        int32_t X, Y, Width, Height, SourceX, SourceY;
        Bytes Row0, Row1, Row2; // first 4 bytes of the 4x3 target's rows after the copy
    } cases[] = {
        {"inside", 1, 1, 2, 2, 0, 0, {0, 0, 0, 0}, {0, 11, 12, 0}, {0, 21, 22, 0}},
        {"clipped right and bottom", 2, 1, 9, 9, 0, 0, {0, 0, 0, 0}, {0, 0, 11, 12}, {0, 0, 21, 22}},
        {"negative target origin", -1, -1, 3, 3, 0, 0, {22, 23, 0, 0}, {32, 33, 0, 0}, {0, 0, 0, 0}},
        {"source offset", 0, 0, 2, 1, 1, 2, {32, 33, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"negative source origin", 0, 0, 2, 2, -1, 0, {0, 11, 0, 0}, {0, 21, 0, 0}, {0, 0, 0, 0}},
        {"empty", 0, 0, 0, 2, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"outside", 4, 0, 2, 2, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"huge", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Both bitmaps are made anew for each case, so pixels copied by one case cannot show up in
        // the next.
        Bitmap source(3, 3, 8);
        source.SetRow(0, Bytes{11, 12, 13, 0});
        source.SetRow(1, Bytes{21, 22, 23, 0});
        source.SetRow(2, Bytes{31, 32, 33, 0});
        Bitmap target(4, 3, 8);
        // A rectangle that is empty or wholly outside counts as success and changes nothing.
        ASSERT_EQ(V_CombineBitmap(&target, c.X, c.Y, c.Width, c.Height, &source, c.SourceX, c.SourceY,
                                  COMBINE_SOURCE_COPY, 0),
                  RESULT_SUCCESS)
            << c.What;
        EXPECT_EQ(target.Row(0), c.Row0) << c.What;
        EXPECT_EQ(target.Row(1), c.Row1) << c.What;
        EXPECT_EQ(target.Row(2), c.Row2) << c.What;
    }
    Bitmap bilevelSource(8, 1, 1), bilevel(8, 1, 1);
    bilevelSource.SetRow(0, Bytes{0xFF, 0, 0, 0});
    ASSERT_EQ(V_CombineBitmap(&bilevel, 3, 0, 2, 1, &bilevelSource, 0, 0, COMBINE_SOURCE_COPY, 0),
              RESULT_SUCCESS);
    // Two pixels from column 3 set bits 3 and 4 counted from the left, 00011000 or 0x18. The copy
    // must work on single bits and keep the neighbours in the same byte.
    EXPECT_EQ(bilevel.Row(0)[0], 0x18);

    Bitmap other(3, 3, 24);
    // Clipping does not cover these: differing depths, the operation value 0x8 and a negative
    // width are refused.
    EXPECT_LT(V_CombineBitmap(&bilevel, 0, 0, 1, 1, &other, 0, 0, COMBINE_SOURCE_COPY, 0), 0);
    EXPECT_LT(V_CombineBitmap(&other, 0, 0, 1, 1, &other, 0, 0, 0x8, 0), 0);
    EXPECT_LT(V_CombineBitmap(&other, 0, 0, -1, 1, &other, 0, 0, COMBINE_SOURCE_COPY, 0), 0);
    // A bitmap combined with itself: overlapping areas copy from the original pixels.
    Bitmap self(4, 1, 8);
    self.SetRow(0, Bytes{1, 2, 3, 4});
    ASSERT_EQ(V_CombineBitmap(&self, 1, 0, 3, 1, &self, 0, 0, COMBINE_SOURCE_COPY, 0), RESULT_SUCCESS);
    // Pixels 1, 2, 3 move one column right. A plain left-to-right copy would read what it had just
    // written and give 1, 1, 1, 1.
    EXPECT_EQ(self.Row(0), (Bytes{1, 1, 2, 3}));
}

TEST_F(KernelBitmapTest, ListsHoldAndHandOutIndependentCopies) {
    HBITMAPLIST list = nullptr;
    ASSERT_EQ(V_CreateBitmapList(&list), RESULT_SUCCESS);
    // Starts at -1, so a call that succeeds without storing the count cannot pass as an empty
    // list.
    int32_t count = -1;
    ASSERT_EQ(V_GetBitmapListCount(list, &count), RESULT_SUCCESS);
    EXPECT_EQ(count, 0);
    {
        // The sources live in an inner scope and are freed at its end, so the later fetches prove
        // that the list does not depend on them.
        Bitmap first(2, 1, 24);
        first.SetRow(0, Bytes{1, 2, 3, 4, 5, 6, 0, 0});
        Bitmap second(3, 1, 8);
        ASSERT_EQ(V_InsertBitmapListItem(list, &first), RESULT_SUCCESS);
        ASSERT_EQ(V_InsertBitmapListItem(list, &second), RESULT_SUCCESS);
        first.SetRow(0, Bytes(8, 9)); // the list holds its own copy
    }
    ASSERT_EQ(V_GetBitmapListCount(list, &count), RESULT_SUCCESS);
    EXPECT_EQ(count, 2);

    Bitmap item;
    // Items are numbered from 0 in the order of insertion.
    ASSERT_EQ(V_GetBitmapListItem(list, 0, &item, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    EXPECT_EQ(item->Width, 2);
    EXPECT_EQ(item.Row(0), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
    item.SetRow(0, Bytes(8, 7)); // the caller's copy
    // Fetching into the same record again releases the previous copy (no leak at the end).
    ASSERT_EQ(V_GetBitmapListItem(list, 0, &item, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    // Still 1 after the caller wrote 7 into its fetched copy, so each fetch copies from the list's
    // own pixels.
    EXPECT_EQ(item.Row(0)[0], 1);
    ASSERT_EQ(V_GetBitmapListItem(list, 1, &item, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    EXPECT_EQ(item->Width, 3);

    // A record straight from V_LocalAlloc (not zeroed) is a valid destination.
    auto* raw = static_cast<_BITMAPHANDLE*>(V_LocalAlloc(1, sizeof(_BITMAPHANDLE), __LINE__, "Test"));
    ASSERT_EQ(V_GetBitmapListItem(list, 0, raw, sizeof(_BITMAPHANDLE)), RESULT_SUCCESS);
    // The bitmap's contents go first and then the record's own block, because V_FreeBitmap has to
    // read the record to find what to release.
    V_FreeBitmap(raw);
    V_LocalFree(raw, __LINE__, "Test");

    // With two items the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(V_GetBitmapListItem(list, 2, &item, sizeof(_BITMAPHANDLE)), KERNEL_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(V_GetBitmapListItem(list, -1, &item, sizeof(_BITMAPHANDLE)), KERNEL_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_LT(V_GetBitmapListItem(list, 0, nullptr, sizeof(_BITMAPHANDLE)), 0);
    EXPECT_LT(V_GetBitmapListCount(list, nullptr), 0);
    _BITMAPHANDLE empty{};
    // A record without pixels cannot be inserted, so there is nothing empty for a later fetch to
    // copy.
    EXPECT_LT(V_InsertBitmapListItem(list, &empty), 0);
    EXPECT_EQ(V_DestroyBitmapList(list), RESULT_SUCCESS);
    // A destroyed or foreign list is refused, not followed.
    EXPECT_LT(V_GetBitmapListCount(list, &count), 0);
    EXPECT_LT(V_DestroyBitmapList(list), 0);
    EXPECT_LT(V_CreateBitmapList(nullptr), 0);
    EXPECT_LT(V_GetBitmapListCount(nullptr, &count), 0);
}

} // namespace
