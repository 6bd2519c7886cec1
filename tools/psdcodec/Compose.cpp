#include "Compose.h"

namespace Tool {

Image Flatten(int32_t width, int32_t height, const std::vector<SaveLayer>& layers) {
    Image canvas;
    canvas.Kind = PixelKind::Rgb;
    canvas.Width = width;
    canvas.Height = height;
    canvas.Allocate();
    std::fill(canvas.Pixels.begin(), canvas.Pixels.end(), uint8_t(255));
    for (const SaveLayer& layer : layers) {
        const Image& src = layer.Pixels;
        const bool useMask =
            layer.Mask.Width == src.Width && layer.Mask.Height == src.Height && layer.Mask.Width > 0;
        for (int32_t y = 0; y < src.Height; ++y) {
            const int64_t cy = int64_t(layer.Top) + y;
            if (cy < 0 || cy >= height)
                continue;
            const uint8_t* in = src.Row(y);
            const uint8_t* maskRow = useMask ? layer.Mask.Row(y) : nullptr;
            uint8_t* out = canvas.Row(int32_t(cy));
            for (int32_t x = 0; x < src.Width; ++x) {
                const int64_t cx = int64_t(layer.Left) + x;
                if (cx < 0 || cx >= width)
                    continue;
                const uint8_t* p = in + size_t(x) * 4;
                const uint32_t alpha = maskRow ? maskRow[x] : p[3];
                const uint32_t a = (alpha * layer.Opacity + 127) / 255;
                uint8_t* o = out + size_t(cx) * 3;
                for (int c = 0; c < 3; ++c)
                    o[c] = uint8_t((p[c] * a + o[c] * (255 - a) + 127) / 255);
            }
        }
    }
    return canvas;
}

} // namespace Tool
