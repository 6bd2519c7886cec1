/*
 * Copies rows of 8-bit or 16-bit samples while exchanging bytes, appending opaque alpha, or both.
 * Each public function hands a shuffle mask and a fill to ShuffleRows, which converts whole
 * 16-byte output blocks and returns how many pixels it did. The function's scalar loop then
 * continues from that count, or does the whole row where SSSE3 is not available. Both paths must
 * give the same bytes, since one row can pass through both.
 */
#include "RowCopy.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TOOL_VECTOR_X86 1
#include <immintrin.h>
#endif

namespace Tool {

namespace {

#ifdef TOOL_VECTOR_X86
bool HasSsse3() {
    // Static, so the processor is asked once and later rows only read the stored answer.
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
}

// One shuffle per 16 output bytes; returns the number of input pixels done. Each step reads 16 bytes
// of which it uses inBytes, so it stops while 16 bytes of input remain.
__attribute__((target("ssse3"))) size_t ShuffleRows(const uint8_t* in, uint8_t* out, size_t pixels,
                                                    size_t inPixelBytes, size_t outPixelBytes, __m128i mask,
                                                    __m128i fill) {
    const size_t perStep = 16 / outPixelBytes;
    size_t done = 0;
    // With 8 RGB pixels (24 bytes) going to RGBA, the step at 0 reads bytes 0 to 15 and makes 4
    // pixels; a step at 4 would read up to byte 27, so 4 is returned and the caller does the rest.
    for (; done + perStep <= pixels && done * inPixelBytes + 16 <= pixels * inPixelBytes; done += perStep) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done * inPixelBytes));
        v = _mm_or_si128(_mm_shuffle_epi8(v, mask), fill);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * outPixelBytes), v);
    }
    return done;
}
#endif

} // namespace

void SwapBytes16(const uint8_t* in, uint8_t* out, size_t samples) {
    size_t i = 0;
#ifdef TOOL_VECTOR_X86
    if (HasSsse3()) {
        const __m128i mask = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        // The zero fill leaves the shuffled bytes as they are. Working in place is possible
        // because input and output advance equally and each block is loaded before it is stored.
        i = ShuffleRows(in, out, samples, 2, 2, mask, _mm_setzero_si128());
    }
#endif
    for (; i < samples; ++i) {
        // Kept aside because the next line overwrites it when in equals out.
        const uint8_t low = in[2 * i];
        out[2 * i] = in[2 * i + 1];
        out[2 * i + 1] = low;
    }
}

void AddAlpha8(const uint8_t* in, uint8_t* out, size_t pixels, int32_t channels) {
    size_t i = 0;
#ifdef TOOL_VECTOR_X86
    if (HasSsse3()) {
        // -1 in a mask gives 0, which the fill turns into the alpha value.
        const __m128i mask = channels == 3
                                 ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                 : _mm_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1);
        // x86 is little-endian, so the top byte of each 32-bit or 16-bit unit is the last in
        // memory, where alpha belongs.
        const __m128i fill =
            channels == 3 ? _mm_set1_epi32(int32_t(0xFF000000u)) : _mm_set1_epi16(int16_t(0xFF00));
        i = ShuffleRows(in, out, pixels, size_t(channels), size_t(channels) + 1, mask, fill);
    }
#endif
    for (; i < pixels; ++i) {
        const uint8_t* p = in + i * size_t(channels);
        uint8_t* o = out + i * size_t(channels + 1);
        for (int32_t c = 0; c < channels; ++c)
            o[c] = p[c];
        o[channels] = 255;
    }
}

void AddAlphaSwap16(const uint8_t* in, uint8_t* out, size_t pixels, int32_t channels) {
    size_t i = 0;
#ifdef TOOL_VECTOR_X86
    if (HasSsse3()) {
        const __m128i mask = channels == 3
                                 ? _mm_setr_epi8(1, 0, 3, 2, 5, 4, -1, -1, 7, 6, 9, 8, 11, 10, -1, -1)
                                 : _mm_setr_epi8(1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6, -1, -1);
        const __m128i fill = channels == 3 ? _mm_setr_epi32(0, int32_t(0xFFFF0000u), 0, int32_t(0xFFFF0000u))
                                           : _mm_set1_epi32(int32_t(0xFFFF0000u));
        i = ShuffleRows(in, out, pixels, size_t(channels) * 2, size_t(channels + 1) * 2, mask, fill);
    }
#endif
    for (; i < pixels; ++i) {
        const uint8_t* p = in + i * size_t(channels) * 2;
        uint8_t* o = out + i * size_t(channels + 1) * 2;
        for (int32_t c = 0; c < channels; ++c) {
            // Unlike SwapBytes16 this needs separate buffers: o is written before the second byte
            // of p is read.
            o[2 * c] = p[2 * c + 1];
            o[2 * c + 1] = p[2 * c];
        }
        // 65535 has the same two bytes in either order, so alpha needs no exchange.
        o[2 * channels] = o[2 * channels + 1] = 255;
    }
}

} // namespace Tool
