// Netpbm input for save: PAM (P7), binary PPM (P6) and PGM (P5). Rows are read in place, one at a time
// at their offset in the file, so that a save keeps one row of the file in memory.
#pragma once

#include "Image.h"

#include <string>

namespace Tool {

// True when the file starts like a binary PGM, PPM or PAM.
bool IsPnmFile(const std::string& path);

class PnmReader {
  public:
    PnmReader() = default;
    ~PnmReader();
    PnmReader(const PnmReader&) = delete;
    PnmReader& operator=(const PnmReader&) = delete;

    // Reads the header. Accepted: maxval 255 or 65535 (16-bit samples big-endian), and maxval 1 with one
    // channel (BLACKANDWHITE: 1 = white), which reads as 8-bit grey 0 / 255 of source depth 1. Tuple
    // types GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA, BLACKANDWHITE, or none (then by depth 1 to 4).
    bool Open(const std::string& path, std::string* error);

    // Kind, size and depth of the pixels; no pixels.
    const Image& Shape() const { return shape_; }

    // Row y as Shape() lays it out (Shape().RowBytes() bytes).
    bool ReadRow(int32_t y, uint8_t* row, std::string* error) const;

    // The whole image.
    bool ReadAll(Image* image, std::string* error) const;

  private:
    int fd_ = -1;
    Image shape_;
    uint64_t dataOffset_ = 0;
    bool bilevel_ = false;
};

} // namespace Tool
