/*
 * Reads a PNG into an Image through libpng, and passes an Image to PngWriter for writing. ReadPng
 * checks the signature, lets ReadHeader fill in the format and request conversions, allocates the
 * pixels, and has ReadBody decode straight into them. Both steps share one ReadContext and each
 * sets its own jump target. Whatever the outcome, ReadPng alone frees the libpng structures and
 * closes the file, leaving standard input open.
 */
#include "PngIo.h"

#include <png.h>

#include <cmath>
#include <cstring>

namespace Tool {

namespace {

// libpng reports errors through a callback that must not return; it long-jumps back to the
// setjmp of the function that made the call. Everything those functions change after setjmp lives
// in a context reached through a pointer, and no C++ object with a destructor is created between
// the setjmp and the libpng calls.
struct ErrorSink {
    // A plain array, because a jump out of libpng runs no destructors. Longer messages are cut to
    // 255 characters.
    char Message[256];
};

void PngError(png_structp png, png_const_charp message) {
    ErrorSink* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    if (sink) {
        std::snprintf(sink->Message, sizeof(sink->Message), "%s", message ? message : "libpng error");
    }
    png_longjmp(png, 1);
}

// Warnings are dropped; an image that libpng can still decode is accepted silently.
void PngWarning(png_structp, png_const_charp) {}

constexpr double kMetresPerInch = 0.0254;

struct ReadContext {
    ErrorSink Sink;
    FILE* File;
    png_structp Png;
    png_infop Info;
    Image* Out;
    std::vector<png_bytep>* Rows;
    // Null when the failure came from libpng, whose text is then in Sink.
    const char* Failure; // tool-side failure, set before returning false
};

// Reads the header; on success Out has its fields set (not its pixels).
bool ReadHeader(ReadContext* c) {
    // An error in a libpng call below returns here a second time with a nonzero value.
    if (setjmp(png_jmpbuf(c->Png)))
        return false;
    png_init_io(c->Png, c->File);
    // ReadPng has already consumed the 8 signature bytes from the stream, so libpng must not
    // expect them.
    png_set_sig_bytes(c->Png, 8);
    // The profile is taken as it stands, also the common sRGB profiles libpng knows as "incorrect".
    png_set_option(c->Png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    // Errors libpng regards as benign become warnings, and so do not stop the read.
    png_set_benign_errors(c->Png, 1);
    // The tool keeps whole images in memory; refuse absurd sizes before allocating.
    png_set_user_limits(c->Png, 300000, 300000);
    png_read_info(c->Png, c->Info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(c->Png, c->Info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    Image* out = c->Out;
    out->Width = int32_t(width);
    out->Height = int32_t(height);
    out->SourceBitDepth = bitDepth;
    // Depths 1, 2 and 4 are widened to 8 by the conversions below; SourceBitDepth keeps the
    // original figure.
    out->BitDepth = bitDepth == 16 ? 16 : 8;
    bool trns = png_get_valid(c->Png, c->Info, PNG_INFO_tRNS) != 0;
    switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
        out->Kind = PixelKind::Palette;
        out->BitDepth = 8;
        png_colorp palette = nullptr;
        int count = 0;
        png_get_PLTE(c->Png, c->Info, &palette, &count);
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        if (trns)
            png_get_tRNS(c->Png, c->Info, &alpha, &alphaCount, nullptr);
        out->Palette.resize(size_t(count));
        for (int i = 0; i < count; ++i) {
            // tRNS may be shorter than the palette: with 3 alpha values for 16 colours, the last
            // 13 are opaque.
            out->Palette[size_t(i)] = PaletteEntry{palette[i].red, palette[i].green, palette[i].blue,
                                                   uint8_t(alpha && i < alphaCount ? alpha[i] : 255)};
        }
        // Spreads packed indexes to one per byte without scaling them, as they must still point
        // into the palette.
        if (bitDepth < 8)
            png_set_packing(c->Png);
        break;
    }
    case PNG_COLOR_TYPE_GRAY:
        out->Kind = trns ? PixelKind::GrayAlpha : PixelKind::Gray;
        // Scales as well as unpacks: a 4-bit 15 becomes 255.
        if (bitDepth < 8)
            png_set_expand_gray_1_2_4_to_8(c->Png);
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        out->Kind = PixelKind::GrayAlpha;
        break;
    case PNG_COLOR_TYPE_RGB:
        out->Kind = trns ? PixelKind::Rgba : PixelKind::Rgb;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        out->Kind = PixelKind::Rgba;
        break;
    default:
        c->Failure = "unknown PNG colour type";
        return false;
    }
    // Palette images are left out because their alpha is already in the palette entries.
    if (trns && colorType != PNG_COLOR_TYPE_PALETTE)
        png_set_tRNS_to_alpha(c->Png);
    png_charp iccName = nullptr;
    int iccCompression = 0;
    png_bytep icc = nullptr;
    png_uint_32 iccLength = 0;
    if (png_get_iCCP(c->Png, c->Info, &iccName, &iccCompression, &icc, &iccLength) && icc && iccLength) {
        // Copied, since libpng owns these bytes and frees them with its structures.
        out->Colour.Icc.assign(icc, icc + iccLength);
        out->Colour.IccName = iccName ? iccName : "";
    }
    int srgbIntent = 0;
    out->Colour.Srgb = png_get_sRGB(c->Png, c->Info, &srgbIntent) != 0;
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // With an unknown unit the two numbers give only a pixel shape, so the resolution stays unset.
    // 2835 pixels per metre come to about 72 dpi.
    if (png_get_pHYs(c->Png, c->Info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
        out->XDpi = double(resX) * kMetresPerInch;
        out->YDpi = double(resY) * kMetresPerInch;
    }
    png_set_interlace_handling(c->Png);
    // Must follow all conversion requests: it applies them, so that the row size checked next is
    // that of the decoded output.
    png_read_update_info(c->Png, c->Info);
    // libpng will write this many bytes into each row of the Image, so a different size would
    // overrun or misalign the rows.
    if (png_get_rowbytes(c->Png, c->Info) != out->RowBytes()) {
        c->Failure = "unexpected PNG row layout";
        return false;
    }
    return true;
}

// Needs its own setjmp, as the jump target set in ReadHeader died when that function returned.
// Reading to the end chunk means that damage after the pixels also fails the read.
bool ReadBody(ReadContext* c) {
    if (setjmp(png_jmpbuf(c->Png)))
        return false;
    png_read_image(c->Png, c->Rows->data());
    png_read_end(c->Png, nullptr);
    return true;
}

} // namespace

bool ReadPng(const std::string& path, Image* image, std::string* error) {
    bool useStdin = path == "-";
    FILE* file = useStdin ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        if (!useStdin)
            std::fclose(file);
        *error = "not a PNG file";
        return false;
    }
    *image = Image();
    std::vector<png_bytep> rows;
    ReadContext c{};
    c.File = file;
    c.Out = image;
    c.Rows = &rows;
    c.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c.Sink, PngError, PngWarning);
    c.Info = c.Png ? png_create_info_struct(c.Png) : nullptr;
    bool ok = c.Png && c.Info;
    if (!ok)
        std::snprintf(c.Sink.Message, sizeof(c.Sink.Message), "out of memory");
    if (ok)
        ok = ReadHeader(&c);
    if (ok) {
        // Computed in 64 bits and checked before allocating: the side limits alone would still
        // admit 300000 x 300000 pixels.
        uint64_t bytes = uint64_t(image->RowBytes()) * uint64_t(image->Height);
        if (image->Width <= 0 || image->Height <= 0) {
            c.Failure = "empty PNG";
            ok = false;
        } else if (bytes > (uint64_t(1) << 32)) {
            c.Failure = "PNG too large for this tool (more than 4 GiB of pixels)";
            ok = false;
        }
    }
    if (ok) {
        image->Allocate();
        rows.resize(size_t(image->Height));
        // libpng gets pointers into the image's own buffer, so that buffer must not be reallocated
        // until ReadBody returns.
        for (int32_t y = 0; y < image->Height; ++y)
            rows[size_t(y)] = image->Row(y);
        ok = ReadBody(&c);
    }
    // The tool's own reason takes precedence; otherwise the text stored by PngError is used.
    if (!ok)
        *error =
            c.Failure ? c.Failure : std::string("damaged PNG: ") + (c.Sink.Message[0] ? c.Sink.Message : "?");
    // Info is passed only if it was created, so this also cleans up after a partly failed setup.
    if (c.Png)
        png_destroy_read_struct(&c.Png, c.Info ? &c.Info : nullptr, nullptr);
    if (!useStdin)
        std::fclose(file);
    return ok;
}

// Carries over format, resolution and colour data; unlike PAM output, a palette image keeps its
// palette. Row errors and a failed Open both come back through WriteImageRows.
bool WritePng(FILE* file, const Image& image, std::string* error) {
    PngFormat format;
    format.Width = image.Width;
    format.Height = image.Height;
    format.Kind = image.Kind;
    format.BitDepth = image.BitDepth;
    format.Palette = image.Palette;
    format.XDpi = image.XDpi;
    format.YDpi = image.YDpi;
    format.Colour = image.Colour;
    PngWriter writer;
    return WriteImageRows(writer, writer.Open(file, format), image, error);
}

} // namespace Tool
