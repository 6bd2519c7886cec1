// Helpers shared by the kernel's source files; not part of the codec's interface.
#pragma once

#include "Platform/ImagingKernel/KernelControl.h"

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

inline uint8_t* RowPointer(const _BITMAPHANDLE* bitmap, int64_t row) {
    return bitmap->Data + uint64_t(row) * uint64_t(bitmap->BytesPerLine);
}

} // namespace KernelInternal
