// In-memory raster used by the tool between the codec and the PNG/PAM files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tool {

enum class PixelKind { Gray, GrayAlpha, Rgb, Rgba, Palette };

struct PaletteEntry {
    uint8_t Red;
    uint8_t Green;
    uint8_t Blue;
    uint8_t Alpha;
};

// What a PNG says about its colours: an iCCP chunk (Icc, named IccName), an sRGB chunk, or nothing.
struct ColourTag {
    std::vector<uint8_t> Icc;
    std::string IccName;
    bool Srgb = false;
};

// Samples are 8 or 16 bits (16-bit samples stored big-endian, as PNG and PAM want them); palette
// images hold one 8-bit index per pixel. Rows are packed without padding.
struct Image {
    PixelKind Kind = PixelKind::Rgb;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitDepth = 8;       // 8 or 16
    int32_t SourceBitDepth = 8; // depth of the file the image came from (1, 2, 4, 8, 16)
    std::vector<PaletteEntry> Palette;
    double XDpi = 0; // 0: unknown
    double YDpi = 0;
    ColourTag Colour; // of the PNG it came from or goes to
    std::vector<uint8_t> Pixels;

    int32_t Channels() const;
    size_t RowBytes() const;
    uint8_t* Row(int32_t y) { return Pixels.data() + size_t(y) * RowBytes(); }
    const uint8_t* Row(int32_t y) const { return Pixels.data() + size_t(y) * RowBytes(); }
    bool HasAlpha() const;
    void Allocate(); // sizes Pixels from the fields above
};

int32_t ChannelsOf(PixelKind kind);
const char* KindName(PixelKind kind);

// Conversions used by save, layers and sample. All produce 8-bit samples.
Image ToRgba8(const Image& source); // any kind -> RGBA, 8 bits
Image ToGray8(const Image& source); // grey / grey+alpha / grey palette -> grey (alpha dropped)
// One row of the same conversions: in holds a row of samples of source's kind, depth and width (its
// pixels are not read), out receives Width pixels.
void RowToRgba8(const Image& source, const uint8_t* in, uint8_t* out);
void RowToGray8(const Image& source, const uint8_t* in, uint8_t* out);
// The same at 16 bits: samples big-endian, 8-bit samples widened (v x 257), palette colours too.
Image ToRgba16(const Image& source); // any kind -> RGBA, 16 bits
Image ToGray16(const Image& source); // grey / grey+alpha / grey palette -> grey (alpha dropped)
void RowToRgba16(const Image& source, const uint8_t* in, uint8_t* out);
void RowToGray16(const Image& source, const uint8_t* in, uint8_t* out);
bool IsGrayImage(const Image& source);     // every pixel has R == G == B (or the kind is grey)
bool HasTransparency(const Image& source); // some pixel is not fully opaque
bool IsGrayRamp(const std::vector<PaletteEntry>& palette); // entry i is (i, i, i) for all entries

// Writes every row of the image through a writer that opened (PngWriter, PamWriter) and finishes the
// file; on failure the writer's message goes to *error.
template <class Writer>
bool WriteImageRows(Writer& writer, bool opened, const Image& image, std::string* error) {
    bool ok = opened;
    for (int32_t y = 0; ok && y < image.Height; ++y)
        ok = writer.WriteRow(image.Row(y));
    if (ok)
        ok = writer.Finish();
    if (!ok)
        *error = writer.Error();
    return ok;
}

} // namespace Tool
