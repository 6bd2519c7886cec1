/*
 * Searches a row for three equal bytes and measures runs by comparing whole vectors and turning
 * each comparison into a bit mask, one bit per byte. The encoder calls a triple search first, then
 * extends the run found. Tails shorter than a step are left to its scalar loops, so no load passes
 * the row's end.
 */
#include "PackBitsScan.h"

#ifdef PSD_VECTOR_X86
#include <immintrin.h>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// A step reads bytes p .. p + width + 1, so it needs width + 2 bytes left.
__attribute__((target("sse2"))) const uint8_t* FindTripleSse2(const uint8_t* p, const uint8_t* end) {
    while (end - p >= 18) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        // Bit i is set when p[i], p[i + 1] and p[i + 2] are equal: 5 7 7 7 9 sets bit 1 first,
        // giving p + 1.
        const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
        if (mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
    return p;
}

__attribute__((target("avx2"))) const uint8_t* FindTripleAvx2(const uint8_t* p, const uint8_t* end) {
    while (end - p >= 34) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const int mask =
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, b), _mm256_cmpeq_epi8(b, c)));
        // A match at position 31 makes mask negative, hence the test against zero and not for a
        // positive value.
        if (mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 32;
    }
    return p;
}

__attribute__((target("sse2"))) int32_t ExtendRunSse2(const uint8_t* p, uint8_t value, int32_t k,
                                                      int32_t limit) {
    const __m128i v = _mm_set1_epi8(char(value));
    while (k + 16 <= limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        const unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, v)));
        // If five bytes match from k = 2, equal ends in 011111, the lowest clear bit is 5 and k
        // becomes 7.
        if (equal != 0xFFFFu)
            return k + __builtin_ctz(~equal);
        k += 16;
    }
    return k;
}

__attribute__((target("avx2"))) int32_t ExtendRunAvx2(const uint8_t* p, uint8_t value, int32_t k,
                                                      int32_t limit) {
    const __m256i v = _mm256_set1_epi8(char(value));
    // From k = 2 with limit 126, full steps reach 34, 66 and 98, then stop because 130 exceeds the
    // limit.
    while (k + 32 <= limit) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
        const unsigned equal = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, v)));
        if (equal != 0xFFFFFFFFu)
            return k + __builtin_ctz(~equal);
        k += 32;
    }
    return k;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
#endif
