// Composite image decoding.
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t LoadCompositeImage(_LOADDISPATCH*, PSDLoadState*) {
    return RESULT_BAD_FORMAT;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
