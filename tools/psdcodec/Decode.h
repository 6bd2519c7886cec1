// Turning the rows the codec delivers into PNG, PAM or an in-memory image.
#pragma once

#include "HostGlue.h"
#include "Image.h"

#include <cstdio>
#include <string>

namespace Tool {

enum class OutputFormat { Png, Pam };

// --format value, or the extension of path (".png", ".pam"); "-" without --format is PNG.
bool ChooseFormat(const std::string& path, const std::string& formatOption, OutputFormat* format,
                  std::string* error);

enum class Target { Composite, Layer, Channel };

// Row layout of what the codec delivers at a given depth, and how the tool writes it.
struct RowLayout {
    PixelKind Kind = PixelKind::Rgb; // output kind
    int32_t Depth = 8;               // output sample depth: 1, 8 or 16
    int32_t InChannels = 3;          // samples per delivered pixel
    bool Swap16 = false;             // delivered little-endian, written big-endian
    bool InvertBits = false;         // 1-bit rows whose index 0 is white (PNG grey: 0 is black)
    bool AddAlpha = false;           // layers: opaque alpha added to a delivery without one
    std::vector<PaletteEntry> Palette;
};

// Layout for what was delivered (bitsPerPixel, the output bitmap's palette during the load).
bool ChooseLayout(Target target, const _BITMAPHANDLE& bitmap, RowLayout* layout, std::string* error);

// Colours of what a decode writes: PNGs of the composite and of layers carry the document's profile or
// sRGB (DeliveredTag); with ToSrgb, grey and RGB pixels in a profile other than sRGB are converted to
// sRGB first. Channels carry neither.
struct ColourOptions {
    bool ToSrgb = false;
};

// Runs the load doc has prepared and streams it to out in format; errors are reported naming
// inputName. Returns an exit code.
int DecodeToStream(PsdDocument& doc, const std::string& inputName, Target target, OutputFormat format,
                   FILE* out, const std::string& progressLabel,
                   const ColourOptions& colour = ColourOptions());

// Runs the load into memory. Layers come out RGBA, or grey+alpha when every pixel is grey (unless an RGB
// profile is to be carried). image->Colour is the tag its PNG carries. failure, when given, receives
// the message of a failed load.
int DecodeToImage(PsdDocument& doc, const std::string& inputName, Target target, Image* image,
                  const std::string& progressLabel, std::string* failure = nullptr,
                  const ColourOptions& colour = ColourOptions());

// Writes image as PNG or PAM.
bool WriteImage(FILE* out, const Image& image, OutputFormat format, std::string* error);

} // namespace Tool
