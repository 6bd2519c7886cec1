// The query, then the composite load at the depth it reports.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    _FILEINFO fileInfo;
    _LOADDISPATCH request{};
    if (FuzzCommon::Query(&fileInfo, nullptr) == RESULT_SUCCESS)
        FuzzCommon::Load(&fileInfo, &request);
    FuzzCommon::End();
    return 0;
}
