/*
 * Paints layers in the order given onto a white RGB canvas. Flatten picks the canvas depth from
 * the layers, then blends 8-bit pixels in its own loop or hands rows to Blend16. Both paths clip
 * to the canvas, choose mask or alpha, scale by opacity and round to nearest, so a change to one
 * path belongs in the other too.
 */
#include "Compose.h"

namespace Tool {

namespace {

inline uint32_t Get16(const uint8_t* p) {
    return (uint32_t(p[0]) << 8) | p[1];
}

// Row y of a 16-bit layer over the canvas row out (RGB 16-bit), as the 8-bit loop below does it.
void Blend16(const SaveLayer& layer, int32_t y, int32_t width, uint8_t* out) {
    const Image& src = layer.Pixels;
    const uint8_t* in = src.Row(y);
    // A mask counts only when it has exactly the layer's size, so the same x and y index both;
    // otherwise the pixel's own alpha is used.
    const bool useMask =
        layer.Mask.Width == src.Width && layer.Mask.Height == src.Height && layer.Mask.Width > 0;
    const uint8_t* maskRow = useMask ? layer.Mask.Row(y) : nullptr;
    for (int32_t x = 0; x < src.Width; ++x) {
        // Summed in 64 bits, since offset plus x could overflow int32; columns off the canvas are
        // skipped.
        const int64_t cx = int64_t(layer.Left) + x;
        if (cx < 0 || cx >= width)
            continue;
        const uint8_t* p = in + size_t(x) * 8;
        // Times 257 spreads 0..255 over 0..65535: 255 becomes 65535, 128 becomes 32896.
        const uint64_t alpha = maskRow ? maskRow[x] * 257u : Get16(p + 6);
        const uint64_t a = (alpha * layer.Opacity + 127) / 255;
        uint8_t* o = out + size_t(cx) * 6;
        for (int c = 0; c < 3; ++c) {
            const uint64_t v = (Get16(p + 2 * c) * a + Get16(o + 2 * c) * (65535 - a) + 32767) / 65535;
            o[2 * c] = uint8_t(v >> 8);
            o[2 * c + 1] = uint8_t(v);
        }
    }
}

} // namespace

Image Flatten(int32_t width, int32_t height, const std::vector<SaveLayer>& layers) {
    Image canvas;
    canvas.Kind = PixelKind::Rgb;
    canvas.Width = width;
    canvas.Height = height;
    for (const SaveLayer& layer : layers)
        if (layer.Pixels.BitDepth == 16)
            canvas.BitDepth = 16;
    canvas.Allocate();
    // Bytes of 255 are white at either depth, as two of them form the 16-bit sample 65535.
    std::fill(canvas.Pixels.begin(), canvas.Pixels.end(), uint8_t(255));
    for (const SaveLayer& layer : layers) {
        if (canvas.BitDepth == 16) {
            for (int32_t y = 0; y < layer.Pixels.Height; ++y) {
                const int64_t cy = int64_t(layer.Top) + y;
                if (cy >= 0 && cy < height)
                    Blend16(layer, y, width, canvas.Row(int32_t(cy)));
            }
            continue;
        }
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
                // The 127 makes the division round to nearest. Alpha 255 at opacity 128 gives 128,
                // and black over white then gives (255 * 127 + 127) / 255 = 127.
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
