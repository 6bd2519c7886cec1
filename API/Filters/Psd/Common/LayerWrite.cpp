// The layer and mask section of a saved file.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t WriteLayerSection(REDIRECTED_HANDLE file, _SAVEDISPATCH* save) {
    return RESULT_WRITE_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
