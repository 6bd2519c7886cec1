// The layer directory: layer count and one record per layer, read from the layer and mask section.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t ReadLayerDirectory(REDIRECTED_HANDLE file, _PSDLayerInfoStruct* directory, uint32_t* nonEmptyCount) {
    return RESULT_READ_FAILED;
}

uint32_t ConvertLayerFlags(uint8_t stored) {
    return 0;
}

void ChannelExtent(const _LayerRecordStruct& record, int16_t channelId, int64_t* width, int64_t* height) {
    *width = 0;
    *height = 0;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
