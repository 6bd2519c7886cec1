// PNG files through libpng: whole-image reading for save, row-by-row writing for convert and layers.
#pragma once

#include "Image.h"

#include <cstdio>
#include <memory>
#include <string>

namespace Tool {

// Reads a PNG ("-" = standard input). Palette images keep their indexes and palette (with tRNS
// alpha); grey below 8 bits is scaled to 8; tRNS of grey and RGB images becomes an alpha channel;
// 16-bit samples stay 16-bit. XDpi/YDpi come from pHYs when its unit is the metre; an iCCP profile
// goes to Colour.Icc as it stands (libpng's check against known sRGB profiles is skipped), an sRGB
// chunk sets Colour.Srgb.
bool ReadPng(const std::string& path, Image* image, std::string* error);

struct PngFormat {
    int32_t Width = 0;
    int32_t Height = 0;
    PixelKind Kind = PixelKind::Rgb;
    int32_t BitDepth = 8; // 1 (grey only), 8 or 16
    std::vector<PaletteEntry> Palette;
    double XDpi = 0; // written as pHYs when both are positive
    double YDpi = 0;
    ColourTag Colour; // written as iCCP (bytes unchanged) or sRGB
};

// How PNG files are deflated: Threads blocks of rows side by side (1: on the calling thread), at zlib
// level Level (0-9).
struct PngSettings {
    int32_t Threads = 1;
    int32_t Level = 3;
};

// The settings every writer starts with: the processor count and the default level until changed
// (-j, --png-level).
PngSettings DefaultPngSettings();
void SetDefaultPngSettings(const PngSettings& settings);

// Streams a PNG to an open stdio file, one row at a time (16-bit samples big-endian, 1-bit rows
// packed most significant bit first). Rows are gathered into blocks that are filtered and deflated
// on the settings' threads, each block ending on a byte boundary (a sync flush), and joined in order
// into one zlib stream whose checksum is combined from the blocks'; memory stays a few blocks per
// thread whatever the height.
class PngWriter {
  public:
    PngWriter();
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool Open(FILE* file, const PngFormat& format, const PngSettings& settings = DefaultPngSettings());
    bool WriteRow(const uint8_t* row);
    bool Finish();
    const std::string& Error() const { return error_; }
    // True when the profile given to Open could not be written (the file is written without it).
    bool ProfileRefused() const { return profileRefused_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
    bool profileRefused_ = false;
};

// Writes a whole image (kinds and depths as PngWriter).
bool WritePng(FILE* file, const Image& image, std::string* error);

} // namespace Tool
