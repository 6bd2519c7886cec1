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

int32_t WritePsdPrologue(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap, int32_t bitsPerPixel,
                         int32_t layerCount, _SAVEDISPATCH* save, const uint8_t* paletteBlock,
                         const uint8_t* profile, uint32_t profileSize);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
