#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

void PackBitsDecodeRow(const uint8_t*, uint8_t*, uint32_t, uint32_t) {}
uint16_t PackBitsEncodeRow(const uint8_t*, int32_t, uint8_t*) {
    return 0;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
