// Row colour conversion of CMYK and Lab rows.
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t InitRowConverter(PSDLoadState*) {
    return RESULT_BAD_FORMAT;
}
int32_t ConvertCmykRow(PSDLoadState*, uint8_t*, int32_t, uint32_t) {
    return RESULT_SUCCESS;
}
int32_t ConvertLabRow(PSDLoadState*, uint8_t*, int32_t, uint32_t) {
    return RESULT_SUCCESS;
}
void FreeRowConverter(PSDLoadState*) {}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
