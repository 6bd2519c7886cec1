/*
 * Decides which colour tag goes with a document's pixels and converts pixels to sRGB through
 * LittleCMS. BuildTransform is the shared core: SrgbConversion keeps its result for rows and
 * palettes, while IsSrgbEquivalent builds a temporary 8-bit one to measure how far a profile moves
 * sample colours. NeedsSrgbConversion puts the cheap document checks in front of that measurement.
 * An SrgbConversion must be opened successfully, with the kind and depth of the pixels, before it
 * converts anything.
 */
#include "Profiles.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>

namespace Tool {

namespace {

// The document modes whose delivered pixels are the stored values, in the profile's colour space.
constexpr int32_t kModeGray = 1;
constexpr int32_t kModeIndexed = 2;
constexpr int32_t kModeRgb = 3;
constexpr int32_t kModeCmyk = 4;
constexpr int32_t kModeLab = 9;

// sRGB's tone curve as a grey profile: the target of grey conversions, so that grey stays grey.
cmsHPROFILE CreateSrgbGray() {
    // Order for LittleCMS type 4: gamma, a, b, c, d. From d up the curve is (a*x + b)^gamma, below
    // it c*x; at x = 0.04045 both give about 0.0031, so the pieces meet.
    const cmsFloat64Number parameters[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, parameters);
    if (!curve)
        return nullptr;
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    // The profile holds its own copy of the curve, so this one can be freed.
    cmsFreeToneCurve(curve);
    return profile;
}

// The _SE formats swap the bytes of each 16-bit sample, which is how big-endian samples are read
// and written on a little-endian machine. Palette shares the RGB layout because its entries are
// converted as colours, not its pixels.
cmsUInt32Number FormatOf(PixelKind kind, int32_t depth) {
    const bool wide = depth == 16;
    switch (kind) {
    case PixelKind::Gray:
        return wide ? TYPE_GRAY_16_SE : TYPE_GRAY_8;
    case PixelKind::GrayAlpha:
        return wide ? TYPE_GRAYA_16_SE : TYPE_GRAYA_8;
    case PixelKind::Rgb:
    case PixelKind::Palette:
        return wide ? TYPE_RGB_16_SE : TYPE_RGB_8;
    case PixelKind::Rgba:
        return wide ? TYPE_RGBA_16_SE : TYPE_RGBA_8;
    }
    return TYPE_RGB_8;
}

bool IsGrayKind(PixelKind kind) {
    return kind == PixelKind::Gray || kind == PixelKind::GrayAlpha;
}

// The transform from profile to sRGB (or sRGB grey) for pixels of kind at depth; null when LittleCMS
// cannot build it. 16-bit pixels take the unoptimised pipeline: the optimised one is many levels off on
// colours outside sRGB's gamut, where the 8-bit and the unoptimised paths agree.
cmsHTRANSFORM BuildTransform(const std::vector<uint8_t>& profile, PixelKind kind, int32_t depth) {
    cmsHPROFILE input = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    if (!input)
        return nullptr;
    const bool gray = IsGrayKind(kind);
    cmsHTRANSFORM transform = nullptr;
    // Grey pixels need a grey profile and all other kinds an RGB one. The second test is what
    // turns away CMYK or Lab profiles, which pass the first when the pixels are not grey.
    if ((cmsGetColorSpace(input) == cmsSigGrayData) == gray &&
        (gray || cmsGetColorSpace(input) == cmsSigRgbData)) {
        cmsHPROFILE output = gray ? CreateSrgbGray() : cmsCreate_sRGBProfile();
        if (output) {
            const cmsUInt32Number format = FormatOf(kind, depth);
            // Without COPY_ALPHA LittleCMS would leave the output's alpha samples unwritten.
            // NOCACHE drops the one-pixel cache, so the transform keeps no changing state between
            // calls.
            cmsUInt32Number flags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA;
            if (depth == 16)
                flags |= cmsFLAGS_NOOPTIMIZE;
            transform =
                cmsCreateTransform(input, format, output, format, INTENT_RELATIVE_COLORIMETRIC, flags);
            // The transform does not depend on the profile handles once it is made, so both are
            // closed whether or not it succeeded.
            cmsCloseProfile(output);
        }
    }
    cmsCloseProfile(input);
    return transform;
}

} // namespace

// Defined here so that the header needs no LittleCMS types.
struct SrgbConversion::State {
    cmsHTRANSFORM Transform = nullptr;
    PixelKind Kind = PixelKind::Rgb;
};

SrgbConversion::SrgbConversion() : state_(new State()) {}

SrgbConversion::~SrgbConversion() {
    if (state_->Transform)
        cmsDeleteTransform(state_->Transform);
}

bool SrgbConversion::Open(const std::vector<uint8_t>& profile, PixelKind kind, int32_t depth,
                          std::string* error) {
    state_->Kind = kind;
    // Palette entries are 8-bit whatever depth the caller passes, so the transform is built for
    // bytes.
    state_->Transform = BuildTransform(profile, kind, kind == PixelKind::Palette ? 8 : depth);
    if (!state_->Transform) {
        *error = "LittleCMS cannot convert these pixels from the document's profile to sRGB";
        return false;
    }
    return true;
}

// Input and output share one format, so the row can be converted over itself. Palette rows are
// left alone: their bytes are indexes, and the colours change in Palette().
void SrgbConversion::Row(uint8_t* row, int32_t width) const {
    if (state_->Kind != PixelKind::Palette && width > 0)
        cmsDoTransform(state_->Transform, row, row, cmsUInt32Number(width));
}

void SrgbConversion::Palette(std::vector<PaletteEntry>* palette) const {
    for (PaletteEntry& entry : *palette) {
        uint8_t rgb[3] = {entry.Red, entry.Green, entry.Blue};
        // Passes three 8-bit samples, so the transform must have been opened for Palette, not for
        // 16-bit or alpha pixels.
        cmsDoTransform(state_->Transform, rgb, rgb, 1);
        entry.Red = rgb[0];
        entry.Green = rgb[1];
        entry.Blue = rgb[2];
    }
}

// The image's kind and depth must match those given to Open, since Row hands over its bytes
// without looking at the layout.
void SrgbConversion::Image(Tool::Image* image) const {
    if (image->Kind == PixelKind::Palette) {
        Palette(&image->Palette);
        return;
    }
    for (int32_t y = 0; y < image->Height; ++y)
        Row(image->Row(y), image->Width);
}

// A grey, indexed or RGB document whose profile is missing or not usable gets an empty tag:
// neither ICC bytes nor the sRGB mark.
ColourTag DeliveredTag(const PsdDocument& doc) {
    ColourTag tag;
    const DocumentProfile& profile = doc.Profile;
    // 32-bit documents are delivered sRGB-encoded, whatever (linear) profile they carry.
    if (profile.Depth == 32) {
        tag.Srgb = true;
        return tag;
    }
    switch (profile.ColorMode) {
    case kModeGray:
    case kModeIndexed:
    case kModeRgb:
        if (profile.Status == PROFILE_USABLE && !profile.Bytes.empty()) {
            tag.Icc = profile.Bytes;
            tag.IccName = IccChunkName(profile.Description);
        }
        break;
    case kModeCmyk:
    case kModeLab:
        tag.Srgb = true;
        break;
    default:
        break;
    }
    return tag;
}

std::string ProfileStatusText(int32_t status) {
    switch (status) {
    case PROFILE_NONE:
        return "none";
    case PROFILE_USABLE:
        return "usable";
    case PROFILE_CUT:
        return "ignored: the resource runs past the end of its section or file";
    case PROFILE_REFUSED:
        return "ignored: LittleCMS cannot open it";
    case PROFILE_WRONG_SPACE:
        return "ignored: its colour space does not fit the document's colour mode";
    default:
        return "unknown status " + std::to_string(status);
    }
}

uint32_t ProfileColorSpace(const std::vector<uint8_t>& profile) {
    // The signature ends at byte 19, so 20 bytes are enough. It is put together most significant
    // byte first: 47 52 41 59 becomes kIccSpaceGray.
    if (profile.size() < 20)
        return 0;
    return (uint32_t(profile[16]) << 24) | (uint32_t(profile[17]) << 16) | (uint32_t(profile[18]) << 8) |
           uint32_t(profile[19]);
}

std::string IccChunkName(const std::string& description) {
    std::string name;
    for (unsigned char c : description) {
        // UTF-8 sequences and control characters become a space; runs of spaces become one.
        const char keep = (c >= 0x21 && c <= 0x7E) ? char(c) : ' ';
        // Dropping a space when name is empty removes leading ones. A two-byte UTF-8 letter gives
        // two spaces, of which one is kept.
        if (keep == ' ' && (name.empty() || name.back() == ' '))
            continue;
        name.push_back(keep);
        if (name.size() == 79)
            break;
    }
    // At most one trailing space can be left, also when the cut at 79 fell just after one. A
    // description with nothing printable gets the fixed name.
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name.empty() ? "ICC profile" : name;
}

// Grey profiles are tried on all 256 levels, RGB ones on a grid. A profile for which no transform
// can be built counts as not equivalent.
bool IsSrgbEquivalent(const std::vector<uint8_t>& profile) {
    const uint32_t space = ProfileColorSpace(profile);
    const bool gray = space == kIccSpaceGray;
    if (!gray && space != kIccSpaceRgb)
        return false;
    std::vector<uint8_t> samples;
    if (gray) {
        for (int v = 0; v < 256; ++v)
            samples.push_back(uint8_t(v));
    } else {
        // Step 15 reaches both 0 and 255, giving 18 levels a channel and 5832 colours.
        for (int r = 0; r < 256; r += 15)
            for (int g = 0; g < 256; g += 15)
                for (int b = 0; b < 256; b += 15) {
                    samples.push_back(uint8_t(r));
                    samples.push_back(uint8_t(g));
                    samples.push_back(uint8_t(b));
                }
    }
    cmsHTRANSFORM transform = BuildTransform(profile, gray ? PixelKind::Gray : PixelKind::Rgb, 8);
    if (!transform)
        return false;
    std::vector<uint8_t> out(samples.size());
    // LittleCMS counts pixels, not samples, hence the division by 3 for RGB.
    cmsDoTransform(transform, samples.data(), out.data(), cmsUInt32Number(samples.size() / (gray ? 1 : 3)));
    cmsDeleteTransform(transform);
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs(int(samples[i]) - int(out[i])) > 1)
            return false;
    return true;
}

bool NeedsSrgbConversion(const PsdDocument& doc) {
    const DocumentProfile& profile = doc.Profile;
    const bool fits =
        profile.ColorMode == kModeGray || profile.ColorMode == kModeRgb || profile.ColorMode == kModeIndexed;
    // The equivalence test comes last because it builds a transform and converts thousands of
    // samples; the other conditions spare that work.
    return fits && profile.Depth != 32 && profile.Status == PROFILE_USABLE && !profile.Bytes.empty() &&
           !IsSrgbEquivalent(profile.Bytes);
}

} // namespace Tool
