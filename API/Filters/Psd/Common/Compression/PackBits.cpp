// PackBits rows: a header byte h, then h + 1 literal bytes (h 0..127) or one byte repeated 1 - h times
// (h -1..-128, so -128 repeats 129 times). Rows are packed independently.
#include "../Psd.h"
#include "PackBitsScan.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// The one decoder behind both entry points. Every packet is cut to the bytes still wanted, and input is
// never taken beyond `available` bytes: output the packed data does not reach is zero. Each packet costs at
// most two input bytes per output byte, so with available >= 2 * count the limit is never the one that stops.
template <bool Contiguous>
inline uint64_t Decode(const uint8_t* packed, uint64_t available, uint8_t* out, uint32_t count,
                       uint32_t stride) {
    const uint8_t* p = packed;
    const uint8_t* const end = packed + available;
    uint32_t remaining = count;
    while (remaining != 0) {
        if (p == end)
            break;
        const uint32_t h = *p++;
        if (h & 0x80) {
            uint32_t k = uint32_t(uint8_t(~h)) + 2;
            if (k > remaining)
                k = remaining;
            if (p == end)
                break;
            const uint8_t value = *p++;
            if (Contiguous) {
                // Short runs with room behind them are stored as one fixed-size fill; the bytes past the run
                // are overwritten by the packets that follow.
                if (k <= 16 && remaining >= 16)
                    std::memset(out, value, 16);
                else
                    std::memset(out, value, k);
                out += k;
            } else {
                for (uint32_t j = 0; j < k; ++j, out += stride)
                    *out = value;
            }
            remaining -= k;
        } else {
            uint32_t k = h + 1;
            if (k > remaining)
                k = remaining;
            const uint64_t left = uint64_t(end - p);
            const bool cut = k > left;
            if (cut)
                k = uint32_t(left);
            if (Contiguous) {
                if (k <= 16 && remaining >= 16 && left >= 16)
                    std::memcpy(out, p, 16);
                else
                    std::memcpy(out, p, k);
                out += k;
                p += k;
            } else {
                for (uint32_t j = 0; j < k; ++j, out += stride)
                    *out = *p++;
            }
            remaining -= k;
            if (cut)
                break;
        }
    }
    if (remaining != 0) {
        if (Contiguous) {
            std::memset(out, 0, remaining);
        } else {
            for (; remaining != 0; --remaining, out += stride)
                *out = 0;
        }
    }
    return uint64_t(p - packed);
}

inline uint64_t DecodeAny(const uint8_t* packed, uint64_t available, uint8_t* out, uint32_t count,
                          uint32_t stride) {
    if (stride == 1)
        return Decode<true>(packed, available, out, count, 1);
    return Decode<false>(packed, available, out, count, stride);
}

// Literal bytes row[0..length) as packets of at most 127 bytes.
inline uint8_t* FlushLiterals(const uint8_t* row, uint32_t length, uint8_t* o) {
    // Whole packets copy a fixed size, which the compiler turns into a few vector moves.
    for (; length >= 127; length -= 127, row += 127, o += 127) {
        *o++ = 126;
        std::memcpy(o, row, 127);
    }
    if (length != 0) {
        *o++ = uint8_t(length - 1);
        std::memcpy(o, row, length);
        o += length;
    }
    return o;
}

// The encoder, with the searches of the widest vectors the processor has (the bytes never depend on
// it: the vector searches stop exactly where the scalar ones would).
template <int Level> uint32_t EncodeRow(const uint8_t* row, int32_t n, uint8_t* out) {
    // Runs of 3 to 127 equal bytes become run packets; everything else, pairs included, goes into literal
    // packets of at most 127 bytes. Pending literals are always the stretch of the row between the last
    // run and the current byte, so they are copied from the row itself when flushed.
    const uint8_t* p = row;
    const uint8_t* const end = row + n;
    const uint8_t* literal = row;
    uint8_t* o = out;
    for (;;) {
#ifdef PSD_VECTOR_X86
        if (Level == VECTOR_AVX2)
            p = FindTripleAvx2(p, end);
        else if (Level == VECTOR_SSSE3)
            p = FindTripleSse2(p, end);
#endif
        // Find the next byte that starts three equal bytes. When p[1] != p[2] neither p nor p + 1 can.
        while (end - p >= 3) {
            if (p[1] != p[2])
                p += 2;
            else if (p[0] != p[1])
                p += 1;
            else
                break;
        }
        if (end - p < 3) {
            o = FlushLiterals(literal, uint32_t(end - literal), o);
            break;
        }
        o = FlushLiterals(literal, uint32_t(p - literal), o);
        // Run length k + 1: k bytes after p[0] equal it, at most 126, never past the last byte.
        const uint8_t value = p[0];
        const int64_t after = end - p - 1;
        const int32_t limit = after < 126 ? int32_t(after) : 126;
        int32_t k = 2;
#ifdef PSD_VECTOR_X86
        if (Level == VECTOR_AVX2)
            k = ExtendRunAvx2(p, value, k, limit);
        else if (Level == VECTOR_SSSE3)
            k = ExtendRunSse2(p, value, k, limit);
#endif
        // Eight bytes at a time through long runs, then byte by byte to the first that differs.
        const uint64_t pattern = uint64_t(value) * 0x0101010101010101ull;
        while (k + 8 <= limit) {
            uint64_t word;
            std::memcpy(&word, p + k + 1, 8);
            if (word != pattern)
                break;
            k += 8;
        }
        while (k < limit && p[k + 1] == value)
            ++k;
        *o++ = uint8_t(256 - k);
        *o++ = value;
        p += k + 1;
        literal = p;
    }
    return uint32_t(o - out);
}

} // namespace

void PackBitsDecodeRow(const uint8_t* packed, uint8_t* out, uint32_t count, uint32_t stride) {
    DecodeAny(packed, uint64_t(count) * 2, out, count, stride);
}

uint32_t PackBitsDecodeRowBounded(const uint8_t* packed, uint32_t packedCount, uint8_t* out, uint32_t count,
                                  uint32_t stride) {
    return uint32_t(DecodeAny(packed, packedCount, out, count, stride));
}

uint32_t PackBitsEncodeRowLength(const uint8_t* row, int32_t n, uint8_t* out) {
    if (n <= 0)
        return 0;
    const int level = VectorLevel();
    if (level >= VECTOR_AVX2)
        return EncodeRow<VECTOR_AVX2>(row, n, out);
    if (level >= VECTOR_SSSE3)
        return EncodeRow<VECTOR_SSSE3>(row, n, out);
    return EncodeRow<VECTOR_SCALAR>(row, n, out);
}

uint16_t PackBitsEncodeRow(const uint8_t* row, int32_t n, uint8_t* out) {
    // The packed length is a 16-bit count in the row table.
    return uint16_t(PackBitsEncodeRowLength(row, n, out));
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
