// Colour profiles in the tool's files: what a written PNG says about its colours (the document's own
// ICC profile, or sRGB), and the conversion of grey and RGB pixels to sRGB for convert --to-srgb.
#pragma once

#include "HostGlue.h"
#include "Image.h"

#include <memory>
#include <string>
#include <vector>

namespace Tool {

// The tag of the pixels the codec delivers for doc: grey, RGB and indexed documents with a usable
// profile carry it; CMYK, Lab and 32-bit documents, delivered as sRGB, carry sRGB; others nothing.
ColourTag DeliveredTag(const PsdDocument& doc);

// The words for a profile status ("usable", "cut: ...") and for what a document's profile is.
std::string ProfileStatusText(int32_t status);

// ICC colour space signature of a profile's header (bytes 16 to 19), 0 when too short.
uint32_t ProfileColorSpace(const std::vector<uint8_t>& profile);
constexpr uint32_t kIccSpaceRgb = 0x52474220;  // 'RGB '
constexpr uint32_t kIccSpaceGray = 0x47524159; // 'GRAY'

// An iCCP chunk name from a profile description: Latin-1 printable, single spaces, 1 to 79 bytes.
std::string IccChunkName(const std::string& description);

// Converts grey or RGB(A) pixels (8 or 16 bits, 16-bit samples big-endian) and palettes from a
// profile to sRGB in place: relative colorimetric with black point compensation; grey stays grey
// (sRGB tone curve). Alpha samples are kept.
class SrgbConversion {
  public:
    SrgbConversion();
    ~SrgbConversion();
    SrgbConversion(const SrgbConversion&) = delete;
    SrgbConversion& operator=(const SrgbConversion&) = delete;

    bool Open(const std::vector<uint8_t>& profile, PixelKind kind, int32_t depth, std::string* error);
    void Row(uint8_t* row, int32_t width) const;
    void Palette(std::vector<PaletteEntry>* palette) const;
    void Image(Tool::Image* image) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when converting from the profile to sRGB leaves every 8-bit value within one level (the
// profile is sRGB or an equivalent of it): such documents need no conversion.
bool IsSrgbEquivalent(const std::vector<uint8_t>& profile);

// Whether convert --to-srgb converts doc: a grey, RGB or indexed document with a usable profile that is
// not sRGB.
bool NeedsSrgbConversion(const PsdDocument& doc);

} // namespace Tool
