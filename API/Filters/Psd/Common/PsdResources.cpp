#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t WalkResourceBlocks(REDIRECTED_HANDLE, uint32_t, uint16_t, int32_t, ResourceReader, void*) {
    return RESULT_READ_FAILED;
}
int32_t FindResolutionInfo(REDIRECTED_HANDLE, uint32_t, _FILEINFO*) {
    return RESULT_READ_FAILED;
}
int32_t ReadResolutionInfo(REDIRECTED_HANDLE, _FILEINFO*, uint32_t) {
    return RESULT_READ_FAILED;
}
int32_t WriteResourceBlock(REDIRECTED_HANDLE, uint16_t, uint32_t, const uint8_t*) {
    return RESULT_WRITE_FAILED;
}
int32_t WriteResolutionResources(REDIRECTED_HANDLE, const _BITMAPHANDLE*) {
    return RESULT_WRITE_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
