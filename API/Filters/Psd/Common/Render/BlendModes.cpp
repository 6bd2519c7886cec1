// Blend modes: the colour a source sample gives over a backdrop sample, before opacity and transparency are
// applied. Values are 0..1. Separable modes work on each channel alone; darker and lighter colour compare
// the luminosity of the two pixels; hue, saturation, color and luminosity work on the first three channels
// with the luminosity weights 0.3, 0.59, 0.11 (a fourth channel, CMYK's black, is taken from the backdrop, or
// from the source for luminosity).
#include "Render.h"

#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

struct KeyedMode {
    char Key[5];
    BlendMode Mode;
};

const KeyedMode MODES[] = {
    {"norm", BlendMode::Normal},      {"diss", BlendMode::Normal},      {"dark", BlendMode::Darken},
    {"mul ", BlendMode::Multiply},    {"idiv", BlendMode::ColorBurn},   {"lbrn", BlendMode::LinearBurn},
    {"dkCl", BlendMode::DarkerColor}, {"lite", BlendMode::Lighten},     {"scrn", BlendMode::Screen},
    {"div ", BlendMode::ColorDodge},  {"lddg", BlendMode::LinearDodge}, {"lgCl", BlendMode::LighterColor},
    {"over", BlendMode::Overlay},     {"sLit", BlendMode::SoftLight},   {"hLit", BlendMode::HardLight},
    {"vLit", BlendMode::VividLight},  {"lLit", BlendMode::LinearLight}, {"pLit", BlendMode::PinLight},
    {"hMix", BlendMode::HardMix},     {"diff", BlendMode::Difference},  {"smud", BlendMode::Exclusion},
    {"fsub", BlendMode::Subtract},    {"fdiv", BlendMode::Divide},      {"hue ", BlendMode::Hue},
    {"sat ", BlendMode::Saturation},  {"colr", BlendMode::Color},       {"lum ", BlendMode::Luminosity},
    {"pass", BlendMode::PassThrough},
};

inline float Clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

inline float ColorBurn(float b, float s) {
    if (b >= 1.0f)
        return 1.0f;
    if (s <= 0.0f)
        return 0.0f;
    return 1.0f - Clamp01((1.0f - b) / s);
}

inline float ColorDodge(float b, float s) {
    if (b <= 0.0f)
        return 0.0f;
    if (s >= 1.0f)
        return 1.0f;
    return Clamp01(b / (1.0f - s));
}

inline float HardLight(float b, float s) {
    return s <= 0.5f ? b * 2.0f * s : 1.0f - (1.0f - b) * (1.0f - (2.0f * s - 1.0f));
}

inline float SoftLight(float b, float s) {
    if (s <= 0.5f)
        return b - (1.0f - 2.0f * s) * b * (1.0f - b);
    return b + (2.0f * s - 1.0f) * (std::sqrt(b) - b);
}

// Vivid light burns or dodges by twice the source; at the source's extremes the source decides (black
// burns to black, white dodges to white, whatever the backdrop).
inline float VividLight(float b, float s) {
    if (s <= 0.5f)
        return s <= 0.0f ? 0.0f : ColorBurn(b, 2.0f * s);
    return s >= 1.0f ? 1.0f : ColorDodge(b, 2.0f * s - 1.0f);
}

// Hard mix is vivid light thresholded at one half: 1 where backdrop and source add up to 1 or more, except
// over a black backdrop, which color dodge keeps black.
inline float HardMix(float b, float s) {
    return b > 0.0f && b + s >= 1.0f ? 1.0f : 0.0f;
}

float Separable(BlendMode mode, float b, float s) {
    switch (mode) {
    case BlendMode::Darken:
        return b < s ? b : s;
    case BlendMode::Multiply:
        return b * s;
    case BlendMode::ColorBurn:
        return ColorBurn(b, s);
    case BlendMode::LinearBurn:
        return Clamp01(b + s - 1.0f);
    case BlendMode::Lighten:
        return b > s ? b : s;
    case BlendMode::Screen:
        return b + s - b * s;
    case BlendMode::ColorDodge:
        return ColorDodge(b, s);
    case BlendMode::LinearDodge:
        return Clamp01(b + s);
    case BlendMode::Overlay:
        return HardLight(s, b);
    case BlendMode::SoftLight:
        return SoftLight(b, s);
    case BlendMode::HardLight:
        return HardLight(b, s);
    case BlendMode::VividLight:
        return VividLight(b, s);
    case BlendMode::LinearLight:
        return Clamp01(b + 2.0f * s - 1.0f);
    case BlendMode::PinLight:
        if (s <= 0.5f)
            return b < 2.0f * s ? b : 2.0f * s;
        return b > 2.0f * s - 1.0f ? b : 2.0f * s - 1.0f;
    case BlendMode::HardMix:
        return HardMix(b, s);
    case BlendMode::Difference:
        return std::fabs(b - s);
    case BlendMode::Exclusion:
        return b + s - 2.0f * b * s;
    case BlendMode::Subtract:
        return Clamp01(b - s);
    case BlendMode::Divide:
        if (s <= 0.0f)
            return b <= 0.0f ? 0.0f : 1.0f;
        return Clamp01(b / s);
    default:
        return s;
    }
}

// Non-separable helpers over three channels.
inline float Lum(const float* c) {
    return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
}

void ClipColor(float* c) {
    const float l = Lum(c);
    float n = c[0], x = c[0];
    for (int i = 1; i < 3; ++i) {
        n = c[i] < n ? c[i] : n;
        x = c[i] > x ? c[i] : x;
    }
    for (int i = 0; i < 3; ++i) {
        if (n < 0.0f && l - n > 0.0f)
            c[i] = l + (c[i] - l) * l / (l - n);
        if (x > 1.0f && x - l > 0.0f)
            c[i] = l + (c[i] - l) * (1.0f - l) / (x - l);
        c[i] = Clamp01(c[i]);
    }
}

void SetLum(const float* c, float l, float* out) {
    const float d = l - Lum(c);
    for (int i = 0; i < 3; ++i)
        out[i] = c[i] + d;
    ClipColor(out);
}

inline float Sat(const float* c) {
    float n = c[0], x = c[0];
    for (int i = 1; i < 3; ++i) {
        n = c[i] < n ? c[i] : n;
        x = c[i] > x ? c[i] : x;
    }
    return x - n;
}

void SetSat(const float* c, float s, float* out) {
    int order[3] = {0, 1, 2}; // indices of min, mid, max
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2 - i; ++j)
            if (c[order[j]] > c[order[j + 1]]) {
                const int t = order[j];
                order[j] = order[j + 1];
                order[j + 1] = t;
            }
    const float lo = c[order[0]], mid = c[order[1]], hi = c[order[2]];
    out[order[0]] = out[order[1]] = out[order[2]] = 0.0f;
    if (hi > lo) {
        out[order[1]] = (mid - lo) * s / (hi - lo);
        out[order[2]] = s;
    }
}

// Luminosity of a whole pixel: grey as it is; CMYK's black scales the luminosity of the other three.
inline float PixelLum(const float* c, int32_t channels) {
    if (channels < 3)
        return c[0];
    const float l = 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
    return channels > 3 ? l * c[3] : l;
}

} // namespace

bool BlendModeFromKey(const char key[4], BlendMode* mode) {
    for (const KeyedMode& entry : MODES)
        if (std::memcmp(entry.Key, key, 4) == 0) {
            *mode = entry.Mode;
            return true;
        }
    *mode = BlendMode::Normal;
    return false;
}

void BlendPixel(BlendMode mode, const float* backdrop, const float* source, int32_t channels, float* out) {
    switch (mode) {
    case BlendMode::Normal:
    case BlendMode::PassThrough:
        for (int32_t i = 0; i < channels; ++i)
            out[i] = source[i];
        return;
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor: {
        const bool sourceDarker = PixelLum(source, channels) < PixelLum(backdrop, channels);
        const float* pick = (mode == BlendMode::DarkerColor) == sourceDarker ? source : backdrop;
        for (int32_t i = 0; i < channels; ++i)
            out[i] = pick[i];
        return;
    }
    case BlendMode::Hue:
    case BlendMode::Saturation:
    case BlendMode::Color:
    case BlendMode::Luminosity: {
        if (channels < 3) {
            // One grey channel has neither hue nor saturation: only luminosity takes the source.
            out[0] = mode == BlendMode::Luminosity ? source[0] : backdrop[0];
            return;
        }
        float t[3];
        if (mode == BlendMode::Hue) {
            SetSat(source, Sat(backdrop), t);
            SetLum(t, Lum(backdrop), out);
        } else if (mode == BlendMode::Saturation) {
            SetSat(backdrop, Sat(source), t);
            SetLum(t, Lum(backdrop), out);
        } else if (mode == BlendMode::Color) {
            SetLum(source, Lum(backdrop), out);
        } else {
            SetLum(backdrop, Lum(source), out);
        }
        for (int32_t i = 3; i < channels; ++i)
            out[i] = mode == BlendMode::Luminosity ? source[i] : backdrop[i];
        return;
    }
    default:
        for (int32_t i = 0; i < channels; ++i)
            out[i] = Separable(mode, backdrop[i], source[i]);
        return;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
