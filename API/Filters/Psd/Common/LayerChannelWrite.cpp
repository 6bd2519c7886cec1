// Channel image data of saved layers.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t WriteLayerChannelData(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, int32_t channelCount,
                              uint32_t* channelPositions, uint32_t* sectionBytes) {
    return RESULT_WRITE_FAILED;
}

int32_t WriteLayerRow(REDIRECTED_HANDLE file, const uint8_t* row, int32_t width, uint32_t* tableCursor,
                      uint32_t* dataCursor, uint32_t* sectionBytes, uint32_t* channelBytes) {
    return RESULT_WRITE_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
