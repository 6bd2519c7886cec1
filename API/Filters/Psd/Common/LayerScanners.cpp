// Scanners of the additional layer information: the block signature and the Unicode layer name.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t FindBlockSignature(const char* text) {
    return 0;
}

int32_t FindUnicodeLayerName(char16_t* name, const uint8_t* buffer, int32_t length) {
    return 0;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
