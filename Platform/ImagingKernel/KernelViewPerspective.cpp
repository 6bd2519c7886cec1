// Re-laying bitmaps between view perspectives (TIFF orientation codes): 1 first row on top,
// first column left; 2 mirrored left-right; 3 rotated 180 degrees; 4 first row at the bottom;
// 5..8 the transposed layouts, in which stored rows are shown as columns (width and height swap).
#include "Platform/ImagingKernel/KernelInternal.h"

#include <cstring>

using namespace KernelInternal;

namespace {

// Where the displayed pixel (x, y) lives in a bitmap stored with the given perspective and
// stored size width x height.
inline void StoredPosition(int32_t perspective, int64_t width, int64_t height, int64_t x, int64_t y,
                           int64_t* column, int64_t* row) {
    switch (perspective) {
    default:
    case 1:
        *column = x, *row = y;
        break;
    case 2:
        *column = width - 1 - x, *row = y;
        break;
    case 3:
        *column = width - 1 - x, *row = height - 1 - y;
        break;
    case 4:
        *column = x, *row = height - 1 - y;
        break;
    // Transposed: displayed width = stored height, displayed height = stored width.
    case 5:
        *column = y, *row = x;
        break;
    case 6:
        *column = y, *row = height - 1 - x;
        break;
    case 7:
        *column = width - 1 - y, *row = height - 1 - x;
        break;
    case 8:
        *column = width - 1 - y, *row = x;
        break;
    }
}

bool Transposed(int32_t perspective) {
    return perspective >= 5;
}

// Builds in made a copy of source stored with perspective target.
int32_t Relay(_BITMAPHANDLE* made, const _BITMAPHANDLE* source, int32_t target) {
    int32_t from = source->ViewPerspective >= 1 && source->ViewPerspective <= 8 ? source->ViewPerspective : 1;
    const int64_t shownWidth = Transposed(from) ? source->Height : source->Width;
    const int64_t shownHeight = Transposed(from) ? source->Width : source->Height;
    const int64_t width = Transposed(target) ? shownHeight : shownWidth;
    const int64_t height = Transposed(target) ? shownWidth : shownHeight;
    int32_t result = CreatePixels(made, int32_t(width), int32_t(height), source->BitsPerPixel, source->Order);
    if (result != RESULT_SUCCESS)
        return result;
    made->ViewPerspective = target;
    made->XResolution = Transposed(from) != Transposed(target) ? source->YResolution : source->XResolution;
    made->YResolution = Transposed(from) != Transposed(target) ? source->XResolution : source->YResolution;
    made->LowBit = source->LowBit;
    made->HighBit = source->HighBit;
    made->MinValue = source->MinValue;
    made->MaxValue = source->MaxValue;
    const int32_t bits = source->BitsPerPixel;
    if (from == target) {
        for (int64_t y = 0; y < height; ++y)
            std::memcpy(RowPointer(made, y), RowPointer(source, y), size_t(made->BytesPerLine));
        return RESULT_SUCCESS;
    }
    for (int64_t y = 0; y < shownHeight; ++y) {
        for (int64_t x = 0; x < shownWidth; ++x) {
            int64_t sc, sr, tc, tr;
            StoredPosition(from, source->Width, source->Height, x, y, &sc, &sr);
            StoredPosition(target, width, height, x, y, &tc, &tr);
            CopyPixel(RowPointer(made, tr), tc, RowPointer(source, sr), sc, bits);
        }
    }
    return RESULT_SUCCESS;
}

} // namespace

int32_t V_ChangeBitmapViewPerspective(_BITMAPHANDLE* target, const _BITMAPHANDLE* source, uint32_t structSize,
                                      int32_t viewPerspective) {
    if (!target || !source || structSize < sizeof(_BITMAPHANDLE) || viewPerspective < 1 ||
        viewPerspective > 8)
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(source))
        return KERNEL_ERROR_NO_BITMAP;
    _BITMAPHANDLE made;
    int32_t result = Relay(&made, source, viewPerspective);
    if (result != RESULT_SUCCESS)
        return result;
    if (source->Palette && source->ColorCount > 0 && source->ColorCount <= 256) {
        made.Palette = NewPalette(source->Palette, source->ColorCount);
        if (!made.Palette) {
            ReleaseAll(&made);
            return RESULT_NO_MEMORY;
        }
        made.ColorCount = source->ColorCount;
    }
    if (const _BITMAPHANDLE* alpha = AttachedAlpha(source)) {
        made.Alpha = static_cast<_BITMAPHANDLE*>(Allocate(sizeof(_BITMAPHANDLE), true, __LINE__));
        if (!made.Alpha) {
            ReleaseAll(&made);
            return RESULT_NO_MEMORY;
        }
        // The plane follows its bitmap: laid out from the bitmap's perspective to the new one.
        _BITMAPHANDLE plane = *alpha;
        plane.ViewPerspective = source->ViewPerspective;
        result = Relay(made.Alpha, &plane, viewPerspective);
        if (result != RESULT_SUCCESS) {
            Release(made.Alpha, __LINE__);
            made.Alpha = nullptr;
            ReleaseAll(&made);
            return result;
        }
    }
    if (target->Flags & BITMAP_ALLOCATED || target == source)
        ReleaseAll(target);
    *target = made;
    target->StructSize = structSize;
    return RESULT_SUCCESS;
}
