// Layer extraction: one layer record into channel bitmaps.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t LoadLayer(_BITMAPHANDLE*, uint32_t, _LAYERINFO*, _PSDLayerInfoStruct*, REDIRECTED_HANDLE, int32_t, uint16_t,
                  int16_t) {
    return RESULT_BAD_FORMAT;
}
int32_t ReadChannelTables(_Layerchannellengthinfo** table, const _PSDLayerInfoStruct*, REDIRECTED_HANDLE) {
    *table = nullptr;
    return RESULT_BAD_FORMAT;
}
void FreeChannelTables(_Layerchannellengthinfo*) {}
int32_t ReadLayerMaskData(_LayerMaskData*, REDIRECTED_HANDLE) { return RESULT_BAD_FORMAT; }
int32_t SeekToLayerChannelData(const _LayerRecordStruct*, const _PSDLayerInfoStruct*, const _Layerchannellengthinfo*,
                               int32_t, REDIRECTED_HANDLE, int16_t) {
    return RESULT_BAD_FORMAT;
}
int32_t CreateChannelBitmaps(_BITMAPHANDLE*, uint16_t, const _LayerRecordStruct*, const _Channellengthinfo*) {
    return RESULT_BAD_FORMAT;
}
void FreeChannelBitmaps(_BITMAPHANDLE*, uint16_t) {}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
