// Every channel of the input (up to a bound), each described by the query and then loaded; the first also
// at a depth the input chooses.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    _FILEINFO fileInfo;
    if (FuzzCommon::Query(&fileInfo, nullptr) == RESULT_SUCCESS) {
        const int32_t channels = fileInfo.ChannelCount < 8 ? fileInfo.ChannelCount : 8;
        for (int32_t c = 0; c < channels; ++c) {
            _CHANNELINFO channel{};
            _LOADDISPATCH request{};
            request.ChannelInfo = &channel;
            request.ChannelIndex = c;
            if (FuzzCommon::Query(&fileInfo, &request) == RESULT_SUCCESS) {
                FuzzCommon::Load(&fileInfo, &request);
                if (c == 0) // also at a depth the input chooses
                    FuzzCommon::Load(&fileInfo, &request, FuzzCommon::OtherDepth(data, size));
            }
        }
    }
    FuzzCommon::End();
    return 0;
}
