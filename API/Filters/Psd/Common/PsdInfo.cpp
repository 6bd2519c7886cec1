// The information query.
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t fltInfo(_INFODISPATCH* info) {
    return RESULT_BAD_FORMAT;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
