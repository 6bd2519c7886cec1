// psdcodec sample: a small layered RGB document made from scratch, for demos and tests. Every value
// is computed with integer arithmetic (and correctly rounded square roots), so the file is the same
// on every machine.
#include "Commands.h"
#include "Compose.h"
#include "SaveJob.h"

#include <cmath>

namespace Tool {

namespace {

constexpr int32_t kWidth = 480;
constexpr int32_t kHeight = 320;
constexpr int32_t kDpi = 150;

Image NewRgba(int32_t width, int32_t height) {
    Image image;
    image.Kind = PixelKind::Rgba;
    image.Width = width;
    image.Height = height;
    image.Allocate();
    return image;
}

void Put(Image& image, int32_t x, int32_t y, int r, int g, int b, int a) {
    uint8_t* p = image.Row(y) + size_t(x) * 4;
    p[0] = uint8_t(r);
    p[1] = uint8_t(g);
    p[2] = uint8_t(b);
    p[3] = uint8_t(a);
}

int Clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Evening sky: blue at the top to orange at the horizon, a little warmer to the right.
Image Background() {
    Image image = NewRgba(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            int t = y * 255 / (kHeight - 1);
            int s = x * 40 / (kWidth - 1);
            Put(image, x, y, Clamp255(30 + t * 210 / 255 + s), Clamp255(60 + t * 100 / 255),
                Clamp255(170 - t * 120 / 255), 255);
        }
    return image;
}

// A disc with a soft rim: the rim's alpha falls from 255 to 0 over 12 pixels.
Image Sun() {
    const int32_t size = 160;
    Image image = NewRgba(size, size);
    const double centre = (size - 1) / 2.0;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            double d = std::sqrt((x - centre) * (x - centre) + (y - centre) * (y - centre));
            int alpha = d <= 64 ? 255 : d >= 76 ? 0 : int((76 - d) * 255 / 12);
            int warm = Clamp255(int(d * 2));
            Put(image, x, y, 255, Clamp255(230 - warm / 2), Clamp255(120 - warm / 2), alpha);
        }
    return image;
}

// Rolling hills: a row of parabolas, with a one-pixel soft edge along the ridge.
Image Hills() {
    const int32_t width = kWidth, height = 140;
    Image image = NewRgba(width, height);
    for (int32_t x = 0; x < width; ++x) {
        int u = (x % 160) - 80;
        int ridge16 = 16 * 30 + (u * u * 16) / 128; // ridge height in 1/16 pixel
        for (int32_t y = 0; y < height; ++y) {
            int below16 = y * 16 - ridge16; // how far below the ridge, in 1/16 pixel
            int alpha = below16 >= 16 ? 255 : below16 <= 0 ? 0 : below16 * 255 / 16;
            int shade = y * 60 / height;
            Put(image, x, y, 40 + shade / 2, 120 - shade, 50, alpha);
        }
    }
    return image;
}

// A frosted panel hanging off the left edge: translucent, with opaque stripes.
Image Panel() {
    const int32_t width = 200, height = 90;
    Image image = NewRgba(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            bool stripe = ((x + y) / 12) % 4 == 0;
            Put(image, x, y, stripe ? 250 : 235, stripe ? 250 : 240, 255, stripe ? 230 : 110);
        }
    return image;
}

// A ring: opaque between radius 25 and 40, clear inside and out.
Image Ring() {
    const int32_t size = 90;
    Image image = NewRgba(size, size);
    const double centre = (size - 1) / 2.0;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            double d = std::sqrt((x - centre) * (x - centre) + (y - centre) * (y - centre));
            int alpha = (d >= 25 && d <= 40) ? 255 : 0;
            Put(image, x, y, 200, 30 + int(d), 40, alpha);
        }
    return image;
}

SaveLayer MakeLayer(Image pixels, const char16_t* name, int32_t left, int32_t top, uint8_t opacity) {
    SaveLayer layer;
    layer.Pixels = std::move(pixels);
    layer.Name = name;
    layer.Left = left;
    layer.Top = top;
    layer.Opacity = opacity;
    return layer;
}

} // namespace

int RunSample(const Args& args) {
    if (args.Positional.size() != 1)
        return UsageError("sample", args.Positional.empty() ? "missing OUT.psd" : "too many arguments");
    SaveJob job;
    job.BitsPerPixel = 24;
    job.Dpi = kDpi;
    job.Layers.push_back(MakeLayer(Background(), u"Background", 0, 0, 255));
    job.Layers.push_back(MakeLayer(Sun(), u"Sun \u2014 Gr\u00fc\u00dfe", 280, 30, 255));
    job.Layers.push_back(MakeLayer(Hills(), u"Hills", 0, 180, 255));
    job.Layers.push_back(MakeLayer(Panel(), u"Glass \u2600 panel", -30, 20, 200));
    job.Layers.push_back(MakeLayer(Ring(), u"Ring", 60, 200, 255));
    job.Composite = Flatten(kWidth, kHeight, job.Layers);
    return SaveAtomically(job, args.Positional[0]);
}

} // namespace Tool
