// Layer channel decoding and composition.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t DecodeLayerChannels(_BITMAPHANDLE*, const _LayerRecordStruct*, const _Channellengthinfo*, REDIRECTED_HANDLE,
                            int16_t) {
    return RESULT_BAD_FORMAT;
}
int32_t ComposeLayer(_BITMAPHANDLE*, const _LayerMaskData*, _BITMAPHANDLE*, uint32_t, const _LayerRecordStruct*,
                     _BITMAPHANDLE*, const _Channellengthinfo*, uint16_t) {
    return RESULT_BAD_FORMAT;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
