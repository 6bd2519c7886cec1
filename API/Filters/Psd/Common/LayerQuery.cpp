// What the information query asks of the layer directory: index mapping and channel counts.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t MapLayerIndex(const _PSDLayerInfoStruct* directory, int32_t index) {
    return 0;
}

int32_t CountLayerChannels(const _LayerRecordStruct* record, REDIRECTED_HANDLE file,
                           const PSDHeaderStruct* header) {
    return RESULT_READ_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
