/*
 * Both functions ignore their arguments: reading answers RESULT_READ_FAILED and writing
 * RESULT_WRITE_FAILED, with the file, cursor and buffers left untouched.
 */
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t ReadPackedChannelRow(REDIRECTED_HANDLE, PackedRowCursor*, uint8_t*, uint32_t, uint8_t*, uint32_t,
                             uint32_t) {
    return RESULT_READ_FAILED;
}
int32_t WritePackedRow(REDIRECTED_HANDLE, PackedRowCursor*, const uint8_t*, int32_t, uint8_t*, uint16_t*) {
    return RESULT_WRITE_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
