// The save side: the prologue writer (header, palette, resolution resource, layer section,
// compression word). The save driver itself is fltSave (PsdLoad.h declares the entry points).
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t WritePsdPrologue(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap, int32_t bitsPerPixel,
                         int32_t layerCount, _SAVEDISPATCH* save, const uint8_t* paletteBlock);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
