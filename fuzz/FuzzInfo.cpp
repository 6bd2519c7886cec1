// The query alone, for the composite, the first layer and the first channel, and the layer tree.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    _FILEINFO fileInfo;
    FuzzCommon::Query(&fileInfo, nullptr);
    _LAYERINFO layer{};
    layer.StructSize = LAYERINFO_SIZE;
    _LOADDISPATCH layerRequest{};
    layerRequest.LayerInfo = &layer;
    FuzzCommon::Query(&fileInfo, &layerRequest);
    _CHANNELINFO channel{};
    _LOADDISPATCH channelRequest{};
    channelRequest.ChannelInfo = &channel;
    channelRequest.ChannelIndex = size > 0 ? data[size - 1] % 8 : 0;
    FuzzCommon::Query(&fileInfo, &channelRequest);
    FuzzCommon::QueryTree();
    FuzzCommon::QueryProfile();
    FuzzCommon::End();
    return 0;
}
