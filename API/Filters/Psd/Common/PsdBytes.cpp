#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t ReadExact(REDIRECTED_HANDLE, void*, uint32_t) {
    return RESULT_READ_FAILED;
}
int32_t WriteExact(REDIRECTED_HANDLE, const void*, uint32_t) {
    return RESULT_WRITE_FAILED;
}
int32_t ReadBE16(REDIRECTED_HANDLE, uint16_t*) {
    return RESULT_READ_FAILED;
}
int32_t ReadBE32(REDIRECTED_HANDLE, uint32_t*) {
    return RESULT_READ_FAILED;
}
int32_t WriteBE16(REDIRECTED_HANDLE, uint16_t) {
    return RESULT_WRITE_FAILED;
}
int32_t WriteBE32(REDIRECTED_HANDLE, uint32_t) {
    return RESULT_WRITE_FAILED;
}
int32_t SeekTo(REDIRECTED_HANDLE, int64_t) {
    return RESULT_SEEK_FAILED;
}
int64_t TellPosition(REDIRECTED_HANDLE) {
    return -1;
}
int32_t SkipSectionLength(REDIRECTED_HANDLE, uint32_t) {
    return RESULT_SEEK_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
