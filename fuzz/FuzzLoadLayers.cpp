// Every layer of the input (up to a bound, at a thread limit the input chooses), each prepared by the query
// and then loaded; the first also at a depth the input chooses.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    FuzzCommon::ChooseThreads(data, size);
    _FILEINFO fileInfo;
    if (FuzzCommon::Query(&fileInfo, nullptr) == RESULT_SUCCESS) {
        const int32_t layers = fileInfo.LayerCount < 16 ? fileInfo.LayerCount : 16;
        for (int32_t i = 0; i < layers; ++i) {
            _LAYERINFO layer{};
            layer.StructSize = LAYERINFO_SIZE;
            _BITMAPHANDLE mask{};
            layer.MaskBitmap = &mask;
            _LOADDISPATCH request{};
            request.LayerInfo = &layer;
            request.LayerIndex = i;
            if (FuzzCommon::Query(&fileInfo, &request) == RESULT_SUCCESS) {
                // The first layer is loaded again at a depth the input chooses.
                const _LOADDISPATCH prepared = request;
                FuzzCommon::Load(&fileInfo, &request);
                if (i == 0) {
                    V_FreeBitmap(&mask);
                    request = prepared;
                    FuzzCommon::Load(&fileInfo, &request, FuzzCommon::OtherDepth(data, size));
                }
            }
            V_FreeBitmap(&mask);
        }
    }
    FuzzCommon::End();
    return 0;
}
