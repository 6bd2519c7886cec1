// The save side: the prologue writer (header, palette, resolution resource, layer section,
// compression word). The save driver itself is fltSave (PsdLoad.h declares the entry points).
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// Limits of what the writers produce: a version-1 document is at most 30000 pixels each way, every
// file position fits the signed 32-bit positions readers use, and a packed row's worst case (all
// literals: n + ceil(n / 127) bytes) must fit the row counts.
constexpr int32_t PSD_MAX_DIMENSION = 30000;
constexpr uint64_t PSD_MAX_POSITION = 0x7FFFFFFF;
inline bool PackedRowFits(int64_t n) {
    return n >= 0 && n + (n + 126) / 127 <= 32767;
}

// What a save's BitsPerPixel makes of the document: 16 is grey, 48 RGB and 64 RGB with a fourth channel,
// all at 16 bits per sample; 1, 8, 24 and 32 one channel per byte (or a bit plane).
inline bool IsDeepSave(int32_t bitsPerPixel) {
    return bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64;
}
inline int32_t SavedSampleBytes(int32_t bitsPerPixel) {
    return IsDeepSave(bitsPerPixel) ? 2 : 1;
}
inline int32_t SavedChannelCount(int32_t bitsPerPixel) {
    return IsDeepSave(bitsPerPixel) ? bitsPerPixel / 16 : (bitsPerPixel + 7) / 8;
}

int32_t WritePsdPrologue(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap, int32_t bitsPerPixel,
                         int32_t layerCount, _SAVEDISPATCH* save, const uint8_t* paletteBlock,
                         const uint8_t* profile, uint32_t profileSize);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
