// Netpbm PAM (P7) output: a plain header and raw rows, the fastest way out of the tool.
#pragma once

#include "Image.h"

#include <cstdio>
#include <string>

namespace Tool {

// Tuple types: BLACKANDWHITE (1 = white, one byte per pixel), GRAYSCALE, GRAYSCALE_ALPHA, RGB,
// RGB_ALPHA; maxval 1, 255 or 65535 (16-bit samples big-endian).
class PamWriter {
  public:
    // kind Palette is not accepted (callers expand palettes to RGB first); bitDepth 1 needs Gray.
    bool Open(FILE* file, int32_t width, int32_t height, PixelKind kind, int32_t bitDepth);
    // row: width pixels of one byte (1-bit and 8-bit samples) or two big-endian bytes per sample.
    bool WriteRow(const uint8_t* row);
    bool Finish();
    const std::string& Error() const { return error_; }
    size_t RowBytes() const { return rowBytes_; }

  private:
    FILE* file_ = nullptr;
    size_t rowBytes_ = 0;
    std::string error_;
};

bool WritePam(FILE* file, const Image& image, std::string* error);

} // namespace Tool
