/*
 * Writes a text header and then each row's bytes unchanged to a stdio stream that the caller owns
 * and closes. Open must come first, since it sets the stream and the row size that WriteRow relies
 * on; Finish flushes at the end. WritePam drives this for a whole image, expanding a palette to
 * RGBA beforehand.
 */
#include "PamIo.h"

#include <cerrno>
#include <cstring>

namespace Tool {

bool PamWriter::Open(FILE* file, int32_t width, int32_t height, PixelKind kind, int32_t bitDepth) {
    file_ = file;
    if (kind == PixelKind::Palette || (bitDepth == 1 && kind != PixelKind::Gray)) {
        error_ = "internal error: PAM has no palettes";
        return false;
    }
    const char* tupleType = "RGB";
    switch (kind) {
    case PixelKind::Gray:
        tupleType = bitDepth == 1 ? "BLACKANDWHITE" : "GRAYSCALE";
        break;
    case PixelKind::GrayAlpha:
        tupleType = "GRAYSCALE_ALPHA";
        break;
    case PixelKind::Rgb:
        tupleType = "RGB";
        break;
    case PixelKind::Rgba:
        tupleType = "RGB_ALPHA";
        break;
    case PixelKind::Palette:
        break;
    }
    int32_t channels = ChannelsOf(kind);
    int32_t maxval = bitDepth == 1 ? 1 : bitDepth == 16 ? 65535 : 255;
    // A 1-bit sample still takes a whole byte: 100 grey pixels make 100 bytes, while 100 RGB
    // pixels of 16 bits make 600.
    rowBytes_ = size_t(width) * size_t(channels) * (bitDepth == 16 ? 2 : 1);
    if (std::fprintf(file_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", width,
                     height, channels, maxval, tupleType) < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

bool PamWriter::WriteRow(const uint8_t* row) {
    if (rowBytes_ && std::fwrite(row, 1, rowBytes_, file_) != rowBytes_) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

// Rows may still sit in the stdio buffer after WriteRow succeeded, so a full disk may show only
// here.
bool PamWriter::Finish() {
    if (std::fflush(file_) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

bool WritePam(FILE* file, const Image& image, std::string* error) {
    if (image.Kind == PixelKind::Palette) {
        Image rgba = ToRgba8(image);
        return WritePam(file, rgba, error);
    }
    PamWriter writer;
    // Open runs while the arguments are evaluated, so its result is handed on instead of being
    // tested here.
    return WriteImageRows(writer, writer.Open(file, image.Width, image.Height, image.Kind, image.BitDepth),
                          image, error);
}

} // namespace Tool
