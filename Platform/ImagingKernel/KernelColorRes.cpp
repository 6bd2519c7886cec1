// Depth changes between 1, 4, 8, 16, 24, 32, 48 and 64 bits per pixel.
//
// Every pixel goes through 16-bit red, green, blue and alpha:
//  - palette bitmaps expand through their palette; palette-less 1/4/8-bit bitmaps are grey levels;
//  - 8-bit samples widen by 257, 16-bit samples narrow to (s * 255 + 32767) / 65535 (rounded);
//  - colour to grey (16 bits, or 1/4/8 bits) uses BT.601 luminance;
//  - alpha comes from the alpha byte/sample, the attached plane, or is opaque, and survives: a
//    target without alpha samples gets it as an attached plane.
// 1/4/8-bit targets keep the indexes and palette of a palette source of no more bits; otherwise
// they get the caller's palette (nearest entry) or a grey palette (grey level). No dithering.
#include "Platform/ImagingKernel/KernelInternal.h"

#include <cstring>
#include <vector>

using namespace KernelInternal;

namespace {

struct Pixel16 {
    uint16_t Red, Green, Blue, Alpha;
};

uint32_t Get16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

void Put16(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

// One stored row to 16-bit pixels. alphaRow: the attached plane's row or null.
void DecodeRow(const _BITMAPHANDLE* bitmap, int64_t y, const uint8_t* alphaRow, Pixel16* out) {
    const uint8_t* row = RowPointer(bitmap, y);
    const int32_t bits = bitmap->BitsPerPixel;
    const int64_t width = bitmap->Width;
    const bool bgr = bitmap->Order == ORDER_BGR;
    const int32_t entries = PaletteEntries(bitmap);
    for (int64_t x = 0; x < width; ++x) {
        Pixel16 p{0, 0, 0, 0xFFFF};
        if (bits <= 8) {
            uint32_t index = GetPacked(row, x, bits);
            if (entries) {
                const _RGBQUAD& e = bitmap->Palette[index < uint32_t(entries) ? index : 0];
                p.Red = uint16_t(e.Red * 257);
                p.Green = uint16_t(e.Green * 257);
                p.Blue = uint16_t(e.Blue * 257);
            } else {
                p.Red = p.Green = p.Blue = uint16_t(IndexGrey(index, bits) * 257);
            }
        } else if (bits == 16) {
            p.Red = p.Green = p.Blue = uint16_t(Get16(row + 2 * x));
        } else if (bits == 24 || bits == 32) {
            const uint8_t* s = row + x * (bits / 8);
            p.Red = uint16_t((bgr ? s[2] : s[0]) * 257);
            p.Green = uint16_t(s[1] * 257);
            p.Blue = uint16_t((bgr ? s[0] : s[2]) * 257);
            if (bits == 32)
                p.Alpha = uint16_t(s[3] * 257);
        } else {
            const uint8_t* s = row + x * (bits / 8);
            p.Red = uint16_t(Get16(bgr ? s + 4 : s));
            p.Green = uint16_t(Get16(s + 2));
            p.Blue = uint16_t(Get16(bgr ? s : s + 4));
            if (bits == 64)
                p.Alpha = uint16_t(Get16(s + 6));
        }
        if (alphaRow)
            p.Alpha = uint16_t(alphaRow[x] * 257);
        out[x] = p;
    }
}

enum class IndexMode { Keep, Palette, Grey };

void EncodeRow(_BITMAPHANDLE* bitmap, int64_t y, const Pixel16* in, const uint8_t* keptIndexes,
               IndexMode mode, uint8_t* alphaRow) {
    uint8_t* row = RowPointer(bitmap, y);
    const int32_t bits = bitmap->BitsPerPixel;
    const int64_t width = bitmap->Width;
    const bool bgr = bitmap->Order == ORDER_BGR;
    for (int64_t x = 0; x < width; ++x) {
        const Pixel16& p = in[x];
        if (bits <= 8) {
            uint32_t index;
            if (mode == IndexMode::Keep)
                index = keptIndexes[x];
            else if (mode == IndexMode::Palette)
                index = NearestEntry(bitmap->Palette, PaletteEntries(bitmap), To8(p.Red), To8(p.Green),
                                     To8(p.Blue));
            else
                index = GreyIndex(To8(Luminance(p.Red, p.Green, p.Blue)), bits);
            SetPacked(row, x, bits, index);
        } else if (bits == 16) {
            Put16(row + 2 * x, Luminance(p.Red, p.Green, p.Blue));
        } else if (bits == 24 || bits == 32) {
            uint8_t* d = row + x * (bits / 8);
            d[0] = uint8_t(To8(bgr ? p.Blue : p.Red));
            d[1] = uint8_t(To8(p.Green));
            d[2] = uint8_t(To8(bgr ? p.Red : p.Blue));
            if (bits == 32)
                d[3] = uint8_t(To8(p.Alpha));
        } else {
            uint8_t* d = row + x * (bits / 8);
            Put16(d, bgr ? p.Blue : p.Red);
            Put16(d + 2, p.Green);
            Put16(d + 4, bgr ? p.Red : p.Blue);
            if (bits == 64)
                Put16(d + 6, p.Alpha);
        }
        if (alphaRow)
            alphaRow[x] = uint8_t(To8(p.Alpha));
    }
}

bool HasAlphaSamples(int32_t bits) {
    return bits == 32 || bits == 64;
}

// 24 and 32 bits of one sample order into each other: the 16-bit round trip gives every 8-bit sample
// back unchanged (s * 257 narrows to s), so the bytes are moved as they are; alpha as in EncodeRow.
void MoveRow8(const _BITMAPHANDLE* source, int64_t y, const uint8_t* alphaRow, _BITMAPHANDLE* target,
              uint8_t* targetAlphaRow) {
    const uint8_t* s = RowPointer(source, y);
    uint8_t* d = RowPointer(target, y);
    const int64_t width = source->Width;
    const int32_t from = source->BitsPerPixel / 8, to = target->BitsPerPixel / 8;
    for (int64_t x = 0; x < width; ++x, s += from, d += to) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        const uint8_t alpha = alphaRow ? alphaRow[x] : from == 4 ? s[3] : 0xFF;
        if (to == 4)
            d[3] = alpha;
        if (targetAlphaRow)
            targetAlphaRow[x] = alpha;
    }
}

} // namespace

int32_t V_ColorResBitmap(_BITMAPHANDLE* source, _BITMAPHANDLE* target, uint32_t structSize,
                         int32_t bitsPerPixel, uint32_t flags, const _RGBQUAD* palette, void* hPalette,
                         int32_t colors, COLORRESCALLBACK callback, void* userData) {
    if (!source || !target || structSize < sizeof(_BITMAPHANDLE) || !IsSupportedDepth(bitsPerPixel))
        return KERNEL_ERROR_INVALID_PARAMETER;
    if (!IsUsable(source))
        return KERNEL_ERROR_NO_BITMAP;
    const int32_t fromBits = source->BitsPerPixel;
    const _BITMAPHANDLE* sourceAlpha = AttachedAlpha(source);
    if (sourceAlpha && (sourceAlpha->Width != source->Width || sourceAlpha->Height != source->Height))
        sourceAlpha = nullptr;
    const bool sourceHasAlpha = HasAlphaSamples(fromBits) || sourceAlpha;

    // Target order: colour sources keep theirs; grey and palette sources become red, green, blue.
    int32_t order;
    if (bitsPerPixel == 16)
        order = ORDER_GRAY;
    else if (bitsPerPixel >= 24)
        order = fromBits >= 24 && (source->Order == ORDER_RGB || source->Order == ORDER_BGR) ? source->Order
                                                                                             : ORDER_RGB;
    else
        order = ORDER_RGB;

    _BITMAPHANDLE made;
    int32_t result = CreatePixels(&made, source->Width, source->Height, bitsPerPixel, order);
    if (result != RESULT_SUCCESS)
        return result;
    made.ViewPerspective = source->ViewPerspective;
    made.XResolution = source->XResolution;
    made.YResolution = source->YResolution;

    IndexMode mode = IndexMode::Grey;
    if (bitsPerPixel <= 8) {
        const int32_t entries = PaletteEntries(source);
        if (fromBits <= 8 && fromBits <= bitsPerPixel && !palette) {
            mode = IndexMode::Keep;
            if (entries) {
                made.Palette = NewPalette(source->Palette, entries);
                made.ColorCount = entries;
            }
        } else if (palette && colors > 0 && colors <= 256) {
            mode = IndexMode::Palette;
            made.Palette = NewPalette(palette, std::min<int32_t>(colors, 1 << bitsPerPixel));
            made.ColorCount = std::min<int32_t>(colors, 1 << bitsPerPixel);
        } else {
            result = AttachGrayPalette(&made);
        }
        if ((mode != IndexMode::Grey && made.ColorCount && !made.Palette) || result != RESULT_SUCCESS) {
            ReleaseAll(&made);
            return RESULT_NO_MEMORY;
        }
        // A kept palette-less grey source stays palette-less only when the depth is unchanged;
        // widened grey indexes must be re-levelled (a 1-bit 1 is white, an 8-bit 1 is not).
        if (mode == IndexMode::Keep && !entries && fromBits != bitsPerPixel) {
            mode = IndexMode::Grey;
            result = AttachGrayPalette(&made);
            if (result != RESULT_SUCCESS) {
                ReleaseAll(&made);
                return result;
            }
        }
    }

    // Alpha the target cannot hold in its samples travels as an attached plane.
    if (sourceHasAlpha && !HasAlphaSamples(bitsPerPixel)) {
        made.Alpha = static_cast<_BITMAPHANDLE*>(Allocate(sizeof(_BITMAPHANDLE), true, __LINE__));
        result = made.Alpha ? CreatePixels(made.Alpha, source->Width, source->Height, 8, ORDER_RGB)
                            : RESULT_NO_MEMORY;
        if (result != RESULT_SUCCESS) {
            if (made.Alpha)
                Release(made.Alpha, __LINE__);
            made.Alpha = nullptr;
            ReleaseAll(&made);
            return result;
        }
        made.Alpha->ViewPerspective = source->ViewPerspective;
    }

    if ((fromBits == 24 || fromBits == 32) && (bitsPerPixel == 24 || bitsPerPixel == 32) &&
        (source->Order == ORDER_RGB || source->Order == ORDER_BGR) && order == source->Order) {
        for (int64_t y = 0; y < source->Height; ++y)
            MoveRow8(source, y, sourceAlpha ? RowPointer(sourceAlpha, y) : nullptr, &made,
                     made.Alpha ? RowPointer(made.Alpha, y) : nullptr);
        if ((target->Flags & BITMAP_ALLOCATED) || target == source)
            ReleaseAll(target);
        *target = made;
        target->StructSize = structSize;
        return RESULT_SUCCESS;
    }

    std::vector<Pixel16> pixels(size_t(source->Width));
    std::vector<uint8_t> indexes(mode == IndexMode::Keep ? size_t(source->Width) : 0);
    for (int64_t y = 0; y < source->Height; ++y) {
        DecodeRow(source, y, sourceAlpha ? RowPointer(sourceAlpha, y) : nullptr, pixels.data());
        if (mode == IndexMode::Keep) {
            const uint8_t* row = RowPointer(source, y);
            for (int64_t x = 0; x < source->Width; ++x)
                indexes[size_t(x)] = uint8_t(GetPacked(row, x, fromBits));
        }
        EncodeRow(&made, y, pixels.data(), indexes.data(), mode,
                  made.Alpha ? RowPointer(made.Alpha, y) : nullptr);
    }

    if ((target->Flags & BITMAP_ALLOCATED) || target == source)
        ReleaseAll(target);
    *target = made;
    target->StructSize = structSize;
    return RESULT_SUCCESS;
}
