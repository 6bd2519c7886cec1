// The prologue of a saved file: header, palette, resolution resource, layer section, compression word.
#include "Layer.h"
#include "PsdSave.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t WritePsdPrologue(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap, int32_t bitsPerPixel,
                         int32_t layerCount, _SAVEDISPATCH* save, const uint8_t* paletteBlock) {
    return RESULT_WRITE_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
