// The save driver: composite image as PackBits rows after the prologue.
#include "PsdLoad.h"
#include "PsdSave.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t fltSave(_SAVEDISPATCH* save) {
    return RESULT_UNSUPPORTED_BPP;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
