#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

void DecodePsdHeader(const uint8_t*, PSDHeaderStruct* header) {
    *header = PSDHeaderStruct();
}
void EncodePsdHeader(const PSDHeaderStruct&, uint8_t* bytes) {
    for (uint32_t i = 0; i < PSD_HEADER_BYTES; ++i)
        bytes[i] = 0;
}
int32_t ReadPsdHeader(REDIRECTED_HANDLE, PSDHeaderStruct*) {
    return RESULT_READ_FAILED;
}
int32_t CheckPsdHeader(const PSDHeaderStruct&) {
    return RESULT_BAD_FORMAT;
}
int16_t ClampChannelCount(const PSDHeaderStruct& header) {
    return header.Channels;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
