// Bits per pixel at which a document's composite image loads.
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t CompositeBitsPerPixel(const PSDHeaderStruct& header, int16_t clampedChannels) {
    const int32_t depth = header.Depth;
    const int32_t channels = clampedChannels;
    switch (header.ColorMode) {
    case PSD_MODE_GRAYSCALE:
    case PSD_MODE_DUOTONE:
        return depth == 16 ? 16 : 8;
    case PSD_MODE_CMYK:
        if (depth == 8 && channels == 4)
            return 24;
        if (depth == 8 && channels == 5)
            return 32;
        if (depth == 16 && channels == 4)
            return 24;
        return RESULT_UNSUPPORTED_MODE;
    case PSD_MODE_LAB:
        return 8 * channels;
    default:
        return depth * channels;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
