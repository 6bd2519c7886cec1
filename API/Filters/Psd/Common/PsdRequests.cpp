// Layer and channel requests of the load driver.
#include "Layer.h"
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t LoadLayerRequest(_LOADDISPATCH*, PSDLoadState*) { return RESULT_BAD_FORMAT; }
int32_t LoadChannelRequest(_LOADDISPATCH*, PSDLoadState*) { return RESULT_BAD_FORMAT; }

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
