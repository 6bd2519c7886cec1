// At a thread limit the input chooses: the query, then the composite load at the depth it reports and at one
// the input chooses; then the composite rendered from the layers, asked for with the request's composite
// flags.
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCommon::Begin(data, size);
    FuzzCommon::ChooseThreads(data, size);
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
    _LOADDISPATCH render{};
    render.CompositeFlags = LOAD_COMPOSITE_RENDERED;
    if (FuzzCommon::Query(&fileInfo, &render) == RESULT_SUCCESS)
        FuzzCommon::Load(&fileInfo, &render);
    FuzzCommon::End();
    return 0;
}
