// Bitmap records, pixel storage, row access and palettes of the stand-in imaging kernel.
// Pixel layout: see _BITMAPHANDLE in HostTypes.h. Rows are addressed in stored order.
#include "Platform/ImagingKernel/KernelInternal.h"

#include <cstring>

using namespace KernelInternal;

namespace {

// Builds, checks, clones and releases bitmap records, and copies bytes in and out of their rows. A
// record starts with its shape, then gets pixel storage, and may gain a palette and an attached
// alpha plane, each in a tracked kernel block. Functions that read pixels first ask IsUsable,
// which ties width, depth, line length and data size together so that row addresses stay inside
// the storage. ReleaseAll is the common way back: it frees the tracked blocks and leaves a record
// that can be released again without effect.
bool ValidOrder(int32_t order) {
    return order == ORDER_RGB || order == ORDER_BGR || order == ORDER_GRAY;
}

int32_t DefaultOrder(int32_t bitsPerPixel) {
    if (bitsPerPixel == 16)
        return ORDER_GRAY;
    if (bitsPerPixel >= 24)
        return ORDER_BGR;
    return ORDER_RGB;
}

// Gives the bits of one sample, not of one pixel. At 1, 4 and 8 bits the pixel is a single sample,
// so the depth itself is returned.
int32_t SampleBits(int32_t bitsPerPixel) {
    if (bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64)
        return 16;
    if (bitsPerPixel == 24 || bitsPerPixel == 32)
        return 8;
    return bitsPerPixel;
}

void SetRecord(_BITMAPHANDLE* bitmap, uint32_t structSize, int32_t width, int32_t height,
               int32_t bitsPerPixel) {
    // Clearing drops any pointers without freeing them, so a record that owns pixels, a palette or
    // alpha must be released before it comes here.
    std::memset(bitmap, 0, sizeof(_BITMAPHANDLE));
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->BitsPerPixel = bitsPerPixel;
    bitmap->BytesPerLine = int32_t(RowBytes(width, bitsPerPixel));
    bitmap->ViewPerspective = 1;
    bitmap->Order = DefaultOrder(bitsPerPixel);
    int32_t bits = SampleBits(bitsPerPixel);
    bitmap->LowBit = 0;
    bitmap->HighBit = bits - 1;
    bitmap->MinValue = 0;
    // Samples have at most 16 bits, so the shift cannot overflow: 8 bits give 255 and 16 bits give
    // 65535.
    bitmap->MaxValue = int32_t((uint32_t(1) << bits) - 1);
    bitmap->StructSize = structSize;
}

// Zero width or height is accepted. The row length is worked out here so that a width whose line
// would not fit BytesPerLine is refused before anything is stored.
bool ValidShape(int32_t width, int32_t height, int32_t bitsPerPixel) {
    if (width < 0 || height < 0 || !IsSupportedDepth(bitsPerPixel))
        return false;
    int64_t rowBytes = RowBytes(width, bitsPerPixel);
    return rowBytes >= 0;
}

// Checks a row/column request and returns the byte offset of the column, or a negative code.
int64_t RowRequest(const _BITMAPHANDLE* bitmap, const void* buffer, int32_t row, int32_t column,
                   uint32_t bytes) {
    if (!bitmap || (!buffer && bytes))
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(bitmap))
        return KERNEL_ERROR_NO_BITMAP;
    if (row < 0 || row >= bitmap->Height || column < 0)
        return KERNEL_ERROR_INVALID_PARAMETER;
    // A column must start on a byte boundary, which matters only below 8 bits: at 1 bit column 8
    // is byte 1 while column 4 is refused, and at 4 bits column 3 is refused.
    uint64_t bitOffset = uint64_t(column) * uint64_t(bitmap->BitsPerPixel);
    if (bitOffset % 8 != 0)
        return KERNEL_ERROR_INVALID_PARAMETER;
    uint64_t offset = bitOffset / 8;
    // Comparing against the room left avoids a sum that could overflow. In a 16-byte line, offset
    // 12 allows 4 bytes and refuses 5. The limit is the whole line, so padding can be read and
    // written too.
    if (offset > uint64_t(bitmap->BytesPerLine) || bytes > uint64_t(bitmap->BytesPerLine) - offset)
        return KERNEL_ERROR_INVALID_PARAMETER;
    return int64_t(offset);
}

} // namespace

namespace KernelInternal {

// Rounds a row up to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8
// words, 32 bytes. Returns -1 for bad arguments or a length beyond int32, which BytesPerLine could
// not hold.
int64_t RowBytes(int64_t width, int64_t bitsPerPixel) {
    if (width < 0 || bitsPerPixel <= 0 || bitsPerPixel > 64)
        return -1;
    int64_t bytes = ((width * bitsPerPixel + 31) / 32) * 4;
    return bytes > INT32_MAX ? -1 : bytes;
}

bool IsSupportedDepth(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
    case 64:
        return true;
    default:
        return false;
    }
}

const _BITMAPHANDLE* AttachedAlpha(const _BITMAPHANDLE* bitmap) {
    const _BITMAPHANDLE* alpha = bitmap->Alpha;
    // The order of the tests matters: a pointer that is not a tracked block is rejected before
    // IsUsable or the depth test reads through it.
    if (!alpha || alpha == bitmap || !IsTracked(alpha) || !IsUsable(alpha) || alpha->BitsPerPixel != 8)
        return nullptr;
    return alpha;
}

bool HasPixels(const _BITMAPHANDLE* bitmap) {
    return bitmap && (bitmap->Flags & BITMAP_ALLOCATED) && bitmap->Data;
}

bool IsUsable(const _BITMAPHANDLE* bitmap) {
    if (!HasPixels(bitmap) || !ValidShape(bitmap->Width, bitmap->Height, bitmap->BitsPerPixel))
        return false;
    // A line may be longer than the minimum but not shorter, or a row's last pixels would lie in
    // the next row.
    if (bitmap->BytesPerLine < RowBytes(bitmap->Width, bitmap->BitsPerPixel))
        return false;
    // All rows must lie within the data. The shape check above has ruled out a negative height, so
    // the cast to unsigned is sound.
    return uint64_t(bitmap->BytesPerLine) * uint64_t(bitmap->Height) <= bitmap->DataSize;
}

// Sets up a record from scratch and gives it storage. Old contents are overwritten, not released,
// so it is meant for fresh records; order is stored as given.
int32_t CreatePixels(_BITMAPHANDLE* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                     int32_t order) {
    if (!ValidShape(width, height, bitsPerPixel))
        return KERNEL_ERROR_INVALID_PARAMETER;
    SetRecord(bitmap, sizeof(_BITMAPHANDLE), width, height, bitsPerPixel);
    bitmap->Order = order;
    uint64_t bytes = uint64_t(bitmap->BytesPerLine) * uint64_t(height);
    bitmap->Data = static_cast<uint8_t*>(Allocate(bytes, true, __LINE__));
    if (!bitmap->Data)
        return RESULT_NO_MEMORY;
    bitmap->DataSize = bytes;
    bitmap->Flags |= BITMAP_ALLOCATED;
    return RESULT_SUCCESS;
}

// Frees what the record points to but not the record, which may be a local or the caller's.
void ReleaseAll(_BITMAPHANDLE* bitmap) {
    // Only blocks this kernel handed out are released: records may arrive with stale pointers.
    if (bitmap->Data && IsTracked(bitmap->Data))
        Release(bitmap->Data, __LINE__);
    if (bitmap->Palette && IsTracked(bitmap->Palette))
        Release(bitmap->Palette, __LINE__);
    // An attached plane is a full bitmap, so its own blocks go first and its record block after. A
    // record that names itself as its alpha would otherwise recurse into itself.
    if (bitmap->Alpha && bitmap->Alpha != bitmap && IsTracked(bitmap->Alpha)) {
        ReleaseAll(bitmap->Alpha);
        Release(bitmap->Alpha, __LINE__);
    }
    bitmap->Data = nullptr;
    bitmap->DataSize = 0;
    bitmap->Palette = nullptr;
    bitmap->ColorCount = 0;
    bitmap->Alpha = nullptr;
    bitmap->Flags &= ~BITMAP_ALLOCATED;
}

// Returns null for a count outside 1..256 as well as when memory runs out. With null entries the
// caller has to fill the palette itself.
_RGBQUAD* NewPalette(const _RGBQUAD* entries, int32_t count) {
    if (count <= 0 || count > 256)
        return nullptr;
    auto* palette = static_cast<_RGBQUAD*>(Allocate(uint64_t(count) * sizeof(_RGBQUAD), true, __LINE__));
    if (palette && entries)
        std::memcpy(palette, entries, size_t(count) * sizeof(_RGBQUAD));
    return palette;
}

// Makes a deep copy in a local record and stores it in target only on success. Whatever target
// held is overwritten without being released, so callers pass a fresh record and swap it in
// afterwards.
int32_t CloneInto(_BITMAPHANDLE* target, const _BITMAPHANDLE* source) {
    _BITMAPHANDLE copy = *source;
    copy.AccessCount = 0;
    // The plain copy above shares the source's pointers. They are cleared before anything can
    // fail, so that ReleaseAll on the copy cannot free blocks of the source.
    copy.Data = nullptr;
    copy.Palette = nullptr;
    copy.Alpha = nullptr;
    copy.DataSize = 0;
    copy.Flags &= ~BITMAP_ALLOCATED;
    copy.ColorCount = 0;
    // A source without pixels is not an error; its shape, palette and alpha are still copied. One
    // that claims pixels must pass the full check before they are read.
    if (HasPixels(source)) {
        if (!IsUsable(source))
            return KERNEL_ERROR_INVALID_PARAMETER;
        copy.Data = static_cast<uint8_t*>(Allocate(source->DataSize, false, __LINE__));
        if (!copy.Data)
            return RESULT_NO_MEMORY;
        std::memcpy(copy.Data, source->Data, source->DataSize);
        copy.DataSize = source->DataSize;
        copy.Flags |= BITMAP_ALLOCATED;
    }
    // A palette whose count is outside 1..256 is left out, and the clone then has no palette and a
    // count of 0.
    if (source->Palette && source->ColorCount > 0 && source->ColorCount <= 256) {
        copy.Palette = NewPalette(source->Palette, source->ColorCount);
        if (!copy.Palette) {
            ReleaseAll(&copy);
            return RESULT_NO_MEMORY;
        }
        copy.ColorCount = source->ColorCount;
    }
    if (AttachedAlpha(source)) {
        copy.Alpha = static_cast<_BITMAPHANDLE*>(Allocate(sizeof(_BITMAPHANDLE), true, __LINE__));
        if (!copy.Alpha) {
            ReleaseAll(&copy);
            return RESULT_NO_MEMORY;
        }
        int32_t result = CloneInto(copy.Alpha, source->Alpha);
        if (result != RESULT_SUCCESS) {
            // The block is released and the pointer cleared first, so that ReleaseAll does not
            // walk into a record that was never filled.
            Release(copy.Alpha, __LINE__);
            copy.Alpha = nullptr;
            ReleaseAll(&copy);
            return result;
        }
    }
    *target = copy;
    return RESULT_SUCCESS;
}

int32_t AttachGrayPalette(_BITMAPHANDLE* bitmap) {
    // The ramp has one entry for each value a pixel can take: 2, 16 or 256. Depths above 8 bits
    // also get 256.
    int32_t count = bitmap->BitsPerPixel == 1 ? 2 : (bitmap->BitsPerPixel == 4 ? 16 : 256);
    _RGBQUAD* palette = NewPalette(nullptr, count);
    if (!palette)
        return RESULT_NO_MEMORY;
    for (int32_t i = 0; i < count; ++i) {
        // Spreads the entries evenly from 0 to 255: at 4 bits entry 5 is 5 * 255 / 15 = 85, at 1
        // bit the levels are 0 and 255, and at 8 bits each entry equals its index.
        uint8_t level = uint8_t(i * 255 / (count - 1));
        palette[i] = _RGBQUAD{level, level, level, 0};
    }
    if (bitmap->Palette && IsTracked(bitmap->Palette))
        Release(bitmap->Palette, __LINE__);
    bitmap->Palette = palette;
    bitmap->ColorCount = count;
    return RESULT_SUCCESS;
}

} // namespace KernelInternal

int32_t V_InitBitmap(_BITMAPHANDLE* bitmap, uint32_t structSize, int32_t width, int32_t height,
                     int32_t bitsPerPixel) {
    if (!bitmap || structSize < sizeof(_BITMAPHANDLE) || !ValidShape(width, height, bitsPerPixel))
        return KERNEL_ERROR_INVALID_PARAMETER;
    SetRecord(bitmap, structSize, width, height, bitsPerPixel);
    return RESULT_SUCCESS;
}

// Gives a record storage for the shape it already holds. Earlier pixels are dropped, not carried
// over, while palette and alpha stay.
int32_t V_AllocateBitmap(_BITMAPHANDLE* bitmap, int32_t memoryKind) {
    if (!bitmap || memoryKind != BITMAP_MEMORY_CONVENTIONAL ||
        !ValidShape(bitmap->Width, bitmap->Height, bitmap->BitsPerPixel))
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (bitmap->Flags & BITMAP_ALLOCATED) {
        if (bitmap->Data && IsTracked(bitmap->Data))
            Release(bitmap->Data, __LINE__);
        bitmap->Data = nullptr;
        bitmap->DataSize = 0;
        bitmap->Flags &= ~BITMAP_ALLOCATED;
    }
    // The line length is recomputed because the caller may have changed width or depth since the
    // record was set up.
    bitmap->BytesPerLine = int32_t(RowBytes(bitmap->Width, bitmap->BitsPerPixel));
    uint64_t bytes = uint64_t(bitmap->BytesPerLine) * uint64_t(bitmap->Height);
    bitmap->Data = static_cast<uint8_t*>(Allocate(bytes, true, __LINE__));
    if (!bitmap->Data)
        return RESULT_NO_MEMORY;
    bitmap->DataSize = bytes;
    bitmap->Flags |= BITMAP_ALLOCATED;
    return RESULT_SUCCESS;
}

int32_t V_CreateBitmap(_BITMAPHANDLE* bitmap, uint32_t structSize, int32_t memoryKind, int32_t width,
                       int32_t height, int32_t bitsPerPixel, int32_t order, const _RGBQUAD* palette,
                       int32_t viewPerspective, const uint8_t* data, uint64_t dataSize) {
    if (!bitmap || structSize < sizeof(_BITMAPHANDLE) || memoryKind != BITMAP_MEMORY_CONVENTIONAL ||
        !ValidShape(width, height, bitsPerPixel) || !ValidOrder(order) || viewPerspective < 1 ||
        viewPerspective > 8 || (!data && dataSize))
        return KERNEL_ERROR_INVALID_PARAMETER;
    // Starts from an empty record, so a bitmap already held in it must be freed by the caller
    // beforehand.
    SetRecord(bitmap, structSize, width, height, bitsPerPixel);
    bitmap->Order = order;
    bitmap->ViewPerspective = viewPerspective;
    int32_t result = V_AllocateBitmap(bitmap, memoryKind);
    if (result != RESULT_SUCCESS)
        return result;
    if (palette && bitsPerPixel <= 8) {
        // The palette argument must hold one entry for each pixel value, so 16 at 4 bits and 256
        // at 8 bits. Above 8 bits it is ignored.
        int32_t count = 1 << bitsPerPixel;
        bitmap->Palette = NewPalette(palette, count);
        if (!bitmap->Palette) {
            ReleaseAll(bitmap);
            return RESULT_NO_MEMORY;
        }
        bitmap->ColorCount = count;
    }
    // The data must already have the bitmap's row layout, padding included. Shorter data fills the
    // leading bytes and longer data is cut off at the end of the storage.
    if (data)
        std::memcpy(bitmap->Data, data, size_t(std::min<uint64_t>(dataSize, bitmap->DataSize)));
    return RESULT_SUCCESS;
}

int32_t V_FreeBitmap(_BITMAPHANDLE* bitmap) {
    if (!bitmap)
        return KERNEL_ERROR_INVALID_PARAMETER;
    ReleaseAll(bitmap);
    return RESULT_SUCCESS;
}

int32_t V_AccessBitmap(_BITMAPHANDLE* bitmap) {
    if (!bitmap)
        return KERNEL_ERROR_INVALID_PARAMETER;
    // This is a plain counter in the record; V_FreeBitmap does not consult it.
    ++bitmap->AccessCount;
    return RESULT_SUCCESS;
}

int32_t V_ReleaseBitmap(_BITMAPHANDLE* bitmap) {
    if (!bitmap)
        return KERNEL_ERROR_INVALID_PARAMETER;
    // The count stops at 0, so an extra release is harmless and still reports success.
    if (bitmap->AccessCount > 0)
        --bitmap->AccessCount;
    return RESULT_SUCCESS;
}

// Returns the number of bytes copied, or a negative code. The 64-bit result keeps a large unsigned
// count from looking like an error.
int64_t V_GetBitmapRowCol(_BITMAPHANDLE* bitmap, uint8_t* buffer, int32_t row, int32_t column,
                          uint32_t bytes) {
    int64_t offset = RowRequest(bitmap, buffer, row, column, bytes);
    if (offset < 0)
        return offset;
    if (bytes)
        std::memcpy(buffer, RowPointer(bitmap, row) + offset, bytes);
    return bytes;
}

int64_t V_PutBitmapRowCol(_BITMAPHANDLE* bitmap, const uint8_t* buffer, int32_t row, int32_t column,
                          uint32_t bytes) {
    int64_t offset = RowRequest(bitmap, buffer, row, column, bytes);
    if (offset < 0)
        return offset;
    if (bytes)
        std::memcpy(RowPointer(bitmap, row) + offset, buffer, bytes);
    return bytes;
}

int64_t V_GetBitmapRow(_BITMAPHANDLE* bitmap, uint8_t* buffer, int32_t row, uint32_t bytes) {
    return V_GetBitmapRowCol(bitmap, buffer, row, 0, bytes);
}

int64_t V_PutBitmapRow(_BITMAPHANDLE* bitmap, const uint8_t* buffer, int32_t row, uint32_t bytes) {
    return V_PutBitmapRowCol(bitmap, buffer, row, 0, bytes);
}

int32_t V_CreateBitmapGrayPalette(_BITMAPHANDLE* bitmap) {
    if (!bitmap)
        return KERNEL_ERROR_INVALID_PARAMETER;
    return AttachGrayPalette(bitmap);
}

int32_t V_SetBitmapNewPalette(_BITMAPHANDLE* bitmap, const _RGBQUAD* palette, int32_t colors) {
    if (!bitmap || !palette || colors <= 0 || colors > 256)
        return KERNEL_ERROR_INVALID_PARAMETER;
    // The new palette is complete before the old one is released, so a failure keeps the old one,
    // and the caller may pass the bitmap's own palette. The count is not compared with the depth.
    _RGBQUAD* copy = NewPalette(palette, colors);
    if (!copy)
        return RESULT_NO_MEMORY;
    if (bitmap->Palette && IsTracked(bitmap->Palette))
        Release(bitmap->Palette, __LINE__);
    bitmap->Palette = copy;
    bitmap->ColorCount = colors;
    return RESULT_SUCCESS;
}
