// The load driver: fltLoad.
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t fltLoad(_LOADDISPATCH*) {
    return RESULT_BAD_FORMAT;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
