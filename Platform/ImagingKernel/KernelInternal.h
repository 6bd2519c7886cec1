// Helpers shared by the kernel's source files; not part of the codec's interface.
#pragma once

#include "Platform/ImagingKernel/KernelControl.h"

#include <algorithm>
#include <cstdint>

namespace KernelInternal {

// Source name under which the kernel's own blocks appear in the tracker.
constexpr const char* KERNEL_SOURCE = "Kernel";

// Tracked block for the kernel itself; zero-filled when asked. Null on failure.
void* Allocate(uint64_t bytes, bool zeroed, int32_t line);
void Release(void* block, int32_t line);
bool IsTracked(const void* block);
void ClearAllocationFault();

// Bytes per row for a width and depth, or -1 when it does not fit a 32-bit row length.
int64_t RowBytes(int64_t width, int64_t bitsPerPixel);
bool IsSupportedDepth(int32_t bitsPerPixel);
bool HasPixels(const _BITMAPHANDLE* bitmap);
// A bitmap whose record is consistent with its pixel block (sizes, depth, data present).
bool IsUsable(const _BITMAPHANDLE* bitmap);
// The attached 8-bit alpha plane when it is one this kernel made and it holds pixels, else null.
const _BITMAPHANDLE* AttachedAlpha(const _BITMAPHANDLE* bitmap);

// Makes bitmap a new bitmap of the given shape with zeroed pixels; does not release anything first.
int32_t CreatePixels(_BITMAPHANDLE* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                     int32_t order);
// Releases pixels, palette and alpha plane of bitmap (the record itself stays).
void ReleaseAll(_BITMAPHANDLE* bitmap);
// Deep copy of source into a fresh record (target is overwritten without releasing).
int32_t CloneInto(_BITMAPHANDLE* target, const _BITMAPHANDLE* source);
// Palette of count entries (copy of entries, or zero entries when null).
_RGBQUAD* NewPalette(const _RGBQUAD* entries, int32_t count);
int32_t AttachGrayPalette(_BITMAPHANDLE* bitmap);

// Nearest-ink CMYK to RGB as the colour converter does it (profile when available, else formula).
// inks: cyan, magenta, yellow, black per pixel, 0 = no ink. rgb: 3 bytes per pixel.
int32_t CmykToRgb(const uint8_t* inks, uint8_t* rgb, uint64_t pixels);
// The same through a CMYK converter made by V_ClrInit (the profile it chose).
int32_t ConvertCmykPixels(HCOLORCONVERTER converter, const uint8_t* inks, uint8_t* rgb, uint64_t pixels);

inline uint8_t* RowPointer(const _BITMAPHANDLE* bitmap, int64_t row) {
    return bitmap->Data + uint64_t(row) * uint64_t(bitmap->BytesPerLine);
}

// Index x of a 1-, 4- or 8-bit row (most significant bits first).
inline uint32_t GetPacked(const uint8_t* row, int64_t x, int32_t bitsPerPixel) {
    if (bitsPerPixel == 8)
        return row[x];
    if (bitsPerPixel == 4)
        return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

inline void SetPacked(uint8_t* row, int64_t x, int32_t bitsPerPixel, uint32_t value) {
    if (bitsPerPixel == 8) {
        row[x] = uint8_t(value);
    } else if (bitsPerPixel == 4) {
        int shift = (x & 1) ? 0 : 4;
        row[x >> 1] = uint8_t((row[x >> 1] & ~(0xF << shift)) | ((value & 0xF) << shift));
    } else {
        int shift = 7 - int(x & 7);
        row[x >> 3] = uint8_t((row[x >> 3] & ~(1 << shift)) | ((value & 1) << shift));
    }
}

// Copies pixel sx of one row to pixel dx of another row of the same depth.
inline void CopyPixel(uint8_t* target, int64_t dx, const uint8_t* source, int64_t sx, int32_t bitsPerPixel) {
    if (bitsPerPixel < 8) {
        SetPacked(target, dx, bitsPerPixel, GetPacked(source, sx, bitsPerPixel));
        return;
    }
    int64_t n = bitsPerPixel / 8;
    for (int64_t i = 0; i < n; ++i)
        target[dx * n + i] = source[sx * n + i];
}

// Grey level of a colour (ITU-R BT.601 weights, rounded); exact for grey input.
inline uint32_t Luminance(uint32_t red, uint32_t green, uint32_t blue) {
    return (red * 299 + green * 587 + blue * 114 + 500) / 1000;
}

// Palette index nearest to a colour (squared distance; the first of equals wins).
inline uint32_t NearestEntry(const _RGBQUAD* palette, int32_t count, uint32_t red, uint32_t green,
                             uint32_t blue) {
    uint32_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (int32_t i = 0; i < count; ++i) {
        int64_t dr = int64_t(palette[i].Red) - red, dg = int64_t(palette[i].Green) - green,
                db = int64_t(palette[i].Blue) - blue;
        int64_t distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = uint32_t(i);
        }
    }
    return best;
}

// Usable palette entries of a 1-, 4- or 8-bit bitmap (0 when it has none: its indexes are grey levels).
inline int32_t PaletteEntries(const _BITMAPHANDLE* bitmap) {
    if (!bitmap->Palette || bitmap->ColorCount <= 0 || bitmap->BitsPerPixel > 8)
        return 0;
    return std::min<int32_t>(bitmap->ColorCount, 1 << bitmap->BitsPerPixel);
}

// Grey level (0-255) that index v of a palette-less 1-, 4- or 8-bit bitmap stands for.
inline uint32_t IndexGrey(uint32_t value, int32_t bitsPerPixel) {
    return bitsPerPixel == 1 ? value * 255 : (bitsPerPixel == 4 ? value * 17 : value);
}

// Index of a palette-less 1-, 4- or 8-bit bitmap nearest to a grey level.
inline uint32_t GreyIndex(uint32_t level, int32_t bitsPerPixel) {
    return bitsPerPixel == 1 ? (level >= 128 ? 1 : 0)
                             : (bitsPerPixel == 4 ? (level * 15 + 127) / 255 : level);
}

// 16-bit sample to 8 bits, rounded: (s * 255 + 32767) / 65535; 8-bit v * 257 comes back as v.
inline uint32_t To8(uint32_t sample16) {
    return (sample16 * 255 + 32767) / 65535;
}

} // namespace KernelInternal
