// 32-bit float samples to the codec's 16-bit samples.
#include "FloatSamples.h"

#include "../Psd.h"

#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// [0, 1], with NaN taken as 0.
double Clamp01(float v) {
    // Written as a negation so that NaN, which fails the comparison, returns 0; testing v <= 0
    // instead would let NaN reach the next line and come out as 1.
    if (!(v > 0.0f))
        return 0.0;
    return v < 1.0f ? double(v) : 1.0;
}

uint16_t To16(double unit) {
    // The cast truncates, so adding 0.5 rounds to nearest: 0.5 gives 32767.5 + 0.5 = 32768. unit
    // must lie in [0, 1] for the result to fit.
    return uint16_t(unit * 65535.0 + 0.5);
}

} // namespace

uint16_t EncodeFloatColor16(float linear) {
    const double v = Clamp01(linear);
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return To16(encoded < 0.0 ? 0.0 : encoded > 1.0 ? 1.0 : encoded);
}

uint16_t EncodeFloatAlpha16(float value) {
    return To16(Clamp01(value));
}

float GetBEFloat(const uint8_t* p) {
    const uint32_t bits = GetBE32(p);
    float value;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void FloatRowTo16(const uint8_t* in, uint8_t* out, uint32_t samples, bool color) {
    for (uint32_t i = 0; i < samples; ++i) {
        const float v = GetBEFloat(in + 4 * size_t(i));
        PutBE16(out + 2 * size_t(i), color ? EncodeFloatColor16(v) : EncodeFloatAlpha16(v));
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
