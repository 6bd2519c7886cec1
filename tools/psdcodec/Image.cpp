/*
 * Describes the layout of pixel rows and converts images between palette, grey and colour forms at
 * 8 or 16 bits per sample. The row functions do the conversion through the sample readers, and the
 * whole-image functions allocate a blank result and call them row by row. Rows are tightly packed
 * and 16-bit samples are big-endian throughout. The remaining functions inspect an image or
 * palette, so that a caller can tell whether it is grey, transparent or a plain ramp.
 */
#include "Image.h"

namespace Tool {

int32_t ChannelsOf(PixelKind kind) {
    switch (kind) {
    // A palette pixel is a single index, so it counts as one channel even though its entry holds
    // four values.
    case PixelKind::Gray:
    case PixelKind::Palette:
        return 1;
    case PixelKind::GrayAlpha:
        return 2;
    case PixelKind::Rgb:
        return 3;
    case PixelKind::Rgba:
        return 4;
    }
    // Reached only by a value outside the enumeration.
    return 1;
}

const char* KindName(PixelKind kind) {
    switch (kind) {
    case PixelKind::Gray:
        return "grey";
    case PixelKind::GrayAlpha:
        return "grey+alpha";
    case PixelKind::Rgb:
        return "RGB";
    case PixelKind::Rgba:
        return "RGBA";
    case PixelKind::Palette:
        return "palette";
    }
    return "?";
}

int32_t Image::Channels() const {
    return ChannelsOf(Kind);
}

// There is no padding at the end of a row: 10 RGB pixels at 16 bits take 10 * 3 * 2 = 60 bytes.
size_t Image::RowBytes() const {
    return size_t(Width) * size_t(Channels()) * size_t(BitDepth / 8);
}

// Tells whether the format can carry alpha. For a palette one entry that is not opaque suffices,
// used or not; HasTransparency looks at the pixels.
bool Image::HasAlpha() const {
    if (Kind == PixelKind::GrayAlpha || Kind == PixelKind::Rgba)
        return true;
    if (Kind == PixelKind::Palette)
        for (const PaletteEntry& e : Palette)
            if (e.Alpha != 255)
                return true;
    return false;
}

// Kind, size and BitDepth must be set first, as they give the buffer size. Earlier pixels are
// overwritten with zero.
void Image::Allocate() {
    Pixels.assign(RowBytes() * size_t(Height), 0);
}

namespace {

// Sample c of pixel x in a row, reduced to 8 bits (16-bit samples are big-endian).
inline uint8_t Sample8(const Image& img, const uint8_t* row, int32_t x, int32_t c) {
    int32_t channels = img.Channels();
    if (img.BitDepth == 16) {
        const uint8_t* p = row + (size_t(x) * channels + c) * 2;
        uint32_t v = (uint32_t(p[0]) << 8) | p[1];
        // Scales with rounding instead of dropping the low byte: 32768 gives (32768 * 255 + 32767)
        // / 65535 = 128, and 65535 gives 255. The product fits into 32 bits.
        return uint8_t((v * 255 + 32767) / 65535);
    }
    return row[size_t(x) * channels + c];
}

// Sample c of pixel x as a 16-bit value: 16-bit samples as stored, 8-bit ones widened by 257.
inline uint16_t Sample16(const Image& img, const uint8_t* row, int32_t x, int32_t c) {
    const int32_t channels = img.Channels();
    if (img.BitDepth == 16) {
        const uint8_t* p = row + (size_t(x) * channels + c) * 2;
        return uint16_t((p[0] << 8) | p[1]);
    }
    // 257 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes 65535. Sample8 turns such a
    // value back into the same byte, because 257 * 255 is 65535.
    return uint16_t(row[size_t(x) * channels + c] * 257);
}

inline void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// An image of the given kind and depth with the source's size, resolution and source depth, all zero.
Image BlankLike(const Image& source, PixelKind kind, int32_t depth = 8) {
    Image out;
    out.Kind = kind;
    out.Width = source.Width;
    out.Height = source.Height;
    out.BitDepth = depth;
    // The source's own depth is carried along, so it stays known after a conversion changes
    // BitDepth.
    out.SourceBitDepth = source.SourceBitDepth;
    out.XDpi = source.XDpi;
    out.YDpi = source.YDpi;
    // Must follow the assignments above, which determine the size.
    out.Allocate();
    return out;
}

} // namespace

// source supplies only the width, kind, depth and palette; the pixels come from in, which may be a
// row held elsewhere. o needs 4 bytes per pixel.
void RowToRgba8(const Image& source, const uint8_t* in, uint8_t* o) {
    for (int32_t x = 0; x < source.Width; ++x, o += 4) {
        switch (source.Kind) {
        case PixelKind::Gray:
            o[0] = o[1] = o[2] = Sample8(source, in, x, 0);
            o[3] = 255;
            break;
        case PixelKind::GrayAlpha:
            o[0] = o[1] = o[2] = Sample8(source, in, x, 0);
            o[3] = Sample8(source, in, x, 1);
            break;
        case PixelKind::Rgb:
            o[0] = Sample8(source, in, x, 0);
            o[1] = Sample8(source, in, x, 1);
            o[2] = Sample8(source, in, x, 2);
            o[3] = 255;
            break;
        case PixelKind::Rgba:
            o[0] = Sample8(source, in, x, 0);
            o[1] = Sample8(source, in, x, 1);
            o[2] = Sample8(source, in, x, 2);
            o[3] = Sample8(source, in, x, 3);
            break;
        case PixelKind::Palette: {
            // An index without a palette entry becomes opaque black instead of reading past the
            // palette.
            uint8_t index = in[x];
            PaletteEntry e =
                index < source.Palette.size() ? source.Palette[index] : PaletteEntry{0, 0, 0, 255};
            o[0] = e.Red;
            o[1] = e.Green;
            o[2] = e.Blue;
            o[3] = e.Alpha;
            break;
        }
        }
    }
}

// Takes the first sample, or the palette entry's red, without weighing the colours. The result
// stands for the whole pixel only when IsGrayImage holds; alpha is dropped.
void RowToGray8(const Image& source, const uint8_t* in, uint8_t* o) {
    for (int32_t x = 0; x < source.Width; ++x) {
        if (source.Kind == PixelKind::Palette) {
            uint8_t index = in[x];
            o[x] = index < source.Palette.size() ? source.Palette[index].Red : 0;
        } else {
            o[x] = Sample8(source, in, x, 0);
        }
    }
}

// Writes 8 bytes per pixel, big-endian. An 8-bit source is widened, while a 16-bit one keeps its
// exact values.
void RowToRgba16(const Image& source, const uint8_t* in, uint8_t* o) {
    const int32_t channels = source.Channels();
    for (int32_t x = 0; x < source.Width; ++x, o += 8) {
        if (source.Kind == PixelKind::Palette) {
            const uint8_t index = in[x];
            const PaletteEntry e =
                index < source.Palette.size() ? source.Palette[index] : PaletteEntry{0, 0, 0, 255};
            const uint8_t v[4] = {e.Red, e.Green, e.Blue, e.Alpha};
            for (int c = 0; c < 4; ++c)
                Put16(o + 2 * c, v[c] * 257u);
            continue;
        }
        // One or two channels mean grey with or without alpha, so sample 0 serves red, green and
        // blue.
        const bool grey = channels <= 2;
        for (int c = 0; c < 3; ++c)
            Put16(o + 2 * c, Sample16(source, in, x, grey ? 0 : c));
        // Alpha is the last channel in both kinds that have it: 1 for grey with alpha, 3 for RGBA.
        Put16(o + 6, source.HasAlpha() ? Sample16(source, in, x, channels - 1) : 65535u);
    }
}

// Same choice of sample as RowToGray8, but at 2 bytes per pixel and without loss for 16-bit
// sources.
void RowToGray16(const Image& source, const uint8_t* in, uint8_t* o) {
    for (int32_t x = 0; x < source.Width; ++x, o += 2) {
        if (source.Kind == PixelKind::Palette) {
            const uint8_t index = in[x];
            Put16(o, (index < source.Palette.size() ? source.Palette[index].Red : 0) * 257u);
        } else {
            Put16(o, Sample16(source, in, x, 0));
        }
    }
}

Image ToRgba16(const Image& source) {
    Image out = BlankLike(source, PixelKind::Rgba, 16);
    for (int32_t y = 0; y < source.Height; ++y)
        RowToRgba16(source, source.Row(y), out.Row(y));
    return out;
}

Image ToGray16(const Image& source) {
    Image out = BlankLike(source, PixelKind::Gray, 16);
    for (int32_t y = 0; y < source.Height; ++y)
        RowToGray16(source, source.Row(y), out.Row(y));
    return out;
}

Image ToRgba8(const Image& source) {
    Image out = BlankLike(source, PixelKind::Rgba);
    for (int32_t y = 0; y < source.Height; ++y)
        RowToRgba8(source, source.Row(y), out.Row(y));
    return out;
}

Image ToGray8(const Image& source) {
    Image out = BlankLike(source, PixelKind::Gray);
    for (int32_t y = 0; y < source.Height; ++y)
        RowToGray8(source, source.Row(y), out.Row(y));
    return out;
}

// Decides from the kind where it can, then from the palette entries, including unused ones, and
// only for RGB and RGBA from the pixels. Alpha is not considered, and an image without pixels
// counts as grey.
bool IsGrayImage(const Image& source) {
    if (source.Kind == PixelKind::Gray || source.Kind == PixelKind::GrayAlpha)
        return true;
    if (source.Kind == PixelKind::Palette) {
        for (const PaletteEntry& e : source.Palette)
            if (e.Red != e.Green || e.Green != e.Blue)
                return false;
        return true;
    }
    // Samples are compared byte by byte, so one loop serves both depths. At 16 bits bytes 0 and 1
    // are compared with 2 and 3 and with 4 and 5.
    size_t sampleBytes = size_t(source.BitDepth / 8);
    size_t step = size_t(source.Channels()) * sampleBytes;
    for (int32_t y = 0; y < source.Height; ++y) {
        const uint8_t* p = source.Row(y);
        for (int32_t x = 0; x < source.Width; ++x, p += step)
            for (size_t b = 0; b < sampleBytes; ++b)
                if (p[b] != p[sampleBytes + b] || p[b] != p[2 * sampleBytes + b])
                    return false;
    }
    return true;
}

// Looks for a pixel that is not fully opaque and stops at the first. SavePsd uses the answer to
// choose a layer depth with or without alpha.
bool HasTransparency(const Image& source) {
    if (!source.HasAlpha())
        return false;
    // Only entries that pixels use matter here. An index without an entry counts as opaque, in
    // line with the row conversions.
    if (source.Kind == PixelKind::Palette) {
        for (int32_t y = 0; y < source.Height; ++y) {
            const uint8_t* p = source.Row(y);
            for (int32_t x = 0; x < source.Width; ++x)
                if (p[x] < source.Palette.size() && source.Palette[p[x]].Alpha != 255)
                    return true;
        }
        return false;
    }
    int32_t alpha = source.Channels() - 1;
    for (int32_t y = 0; y < source.Height; ++y) {
        const uint8_t* p = source.Row(y);
        // Sample8 would round 65534 up to 255 and hide a slightly transparent pixel.
        for (int32_t x = 0; x < source.Width; ++x)
            if (Sample16(source, p, x, alpha) != 65535) // exact at 16 bits too
                return true;
    }
    return false;
}

// Entry i must be grey level i, so that indexes can be read directly as grey values. A palette
// with fewer than 256 entries can qualify, an empty one cannot, and alpha is not checked.
bool IsGrayRamp(const std::vector<PaletteEntry>& palette) {
    if (palette.empty())
        return false;
    for (size_t i = 0; i < palette.size(); ++i)
        if (palette[i].Red != i || palette[i].Green != i || palette[i].Blue != i)
            return false;
    return true;
}

} // namespace Tool
