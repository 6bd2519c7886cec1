// The row kernels between the codec's delivered rows and the tool's output rows: byte order of 16-bit
// samples and an opaque alpha sample added after the colour samples. x86 builds run SSSE3 code chosen
// at run time; the scalar loops finish each row and serve other processors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tool {

// samples 16-bit samples from in to out with their two bytes exchanged (in may equal out).
void SwapBytes16(const uint8_t* in, uint8_t* out, size_t samples);

// pixels of `channels` 8-bit samples (1 or 3) from in to out with a fourth (second) sample 255 after them.
void AddAlpha8(const uint8_t* in, uint8_t* out, size_t pixels, int32_t channels);

// The same for 16-bit samples, whose bytes are exchanged on the way (little-endian in, big-endian out).
void AddAlphaSwap16(const uint8_t* in, uint8_t* out, size_t pixels, int32_t channels);

} // namespace Tool
