// The query, then the composite load at the depth it reports and at one the input chooses.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    _FILEINFO fileInfo;
    _LOADDISPATCH request{};
    if (FuzzCommon::Query(&fileInfo, nullptr) == RESULT_SUCCESS) {
        FuzzCommon::Load(&fileInfo, &request);
        // And at another depth, as a host that wants its own format asks.
        const int32_t other = FuzzCommon::OtherDepth(data, size);
        if (other != fileInfo.BitsPerPixel) {
            _LOADDISPATCH again{};
            FuzzCommon::Load(&fileInfo, &again, other);
        }
    }
    FuzzCommon::End();
    return 0;
}
