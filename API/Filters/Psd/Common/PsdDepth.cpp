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
        // 32-bit grey is delivered at 16 bits, as 16-bit grey.
        return depth == 16 || (depth == 32 && header.ColorMode == PSD_MODE_GRAYSCALE) ? 16 : 8;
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
    case PSD_MODE_RGB:
        // 32-bit float samples are delivered as 16-bit samples.
        return (depth == 32 ? 16 : depth) * channels;
    default:
        return depth * channels;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
