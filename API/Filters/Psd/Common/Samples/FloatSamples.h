// 32-bit float samples, as 32-bit documents store them (linear light, big-endian IEEE floats), brought to the
// 16-bit samples the codec delivers: colour clamped to [0, 1] and encoded with the sRGB transfer curve, alpha
// clamped and kept linear; v16 = round(65535 x value).
#pragma once

#include <cstdint>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

uint16_t EncodeFloatColor16(float linear);
uint16_t EncodeFloatAlpha16(float value);
// Big-endian float from four bytes.
float GetBEFloat(const uint8_t* p);
// A row of samples big-endian floats into big-endian 16-bit samples (color: the sRGB curve, else alpha).
// out may be in itself: sample i is read before anything at or after 2i + 2 is written.
void FloatRowTo16(const uint8_t* in, uint8_t* out, uint32_t samples, bool color);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
