#include "Platform/ImagingKernel/KernelColorTable.h"
#include "Platform/ImagingKernel/KernelControl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KERNEL_VECTOR_X86 1
#include <immintrin.h>
#endif

namespace KernelInternal {

namespace {

constexpr uint32_t kPoints = 17; // grid points per ink, at 16-bit levels 65535 * i / 16
constexpr uint32_t kCells = kPoints - 1;
// Strides of one grid step of each ink in the node array.
constexpr uint32_t kBlack = 1, kYellow = kPoints, kMagenta = kPoints * kPoints,
                   kCyan = kPoints * kPoints * kPoints;
constexpr uint32_t kFar = kMagenta + kYellow + kBlack; // the cell's corner opposite its first
// Positions inside a cell are in 255ths: an 8-bit level v lies at v * 16 / 255 grid steps.
constexpr uint32_t kUnit = 255;
// Nodes hold each channel at 4 x its 8-bit level (0 to 1020). A pixel's sum is that times 255 for
// the cyan blend and 255 for the tetrahedron: its level is sum / kDivisor, rounded.
constexpr uint32_t kNodeScale = 4;
constexpr uint32_t kDivisor = kNodeScale * kUnit * kUnit, kHalf = kDivisor / 2;

} // namespace

std::atomic<int> g_forcedLevel{-1};

namespace {

inline uint32_t Channel(uint32_t node, int c) {
    return (node >> (10 * c)) & 0x3FF;
}

// Cell (0 to 15) and position in it (0 to 255) of an 8-bit level; 255 ends the last cell.
inline void CellOf(uint32_t v, uint32_t* index, uint32_t* fraction) {
    const uint32_t x = v * kCells;
    *index = std::min((x * 257 + 257) >> 16, kCells - 1); // x / 255 for x up to 4080
    *fraction = x - *index * kUnit;
}

void ConvertPixel(const uint32_t* nodes, const uint8_t* p, uint8_t* o) {
    uint32_t ci, t, mi, fm, yi, fy, ki, fk;
    CellOf(p[0], &ci, &t);
    CellOf(p[1], &mi, &fm);
    CellOf(p[2], &yi, &fy);
    CellOf(p[3], &ki, &fk);
    // The tetrahedron: from the cell's first corner a step along the ink of the largest position, then
    // along the next, then the last (the order of equal positions does not change the result).
    const uint32_t f1 = std::max({fm, fy, fk}), f3 = std::min({fm, fy, fk}), f2 = fm + fy + fk - f1 - f3;
    const uint32_t s1 = fm == f1 ? kMagenta : fy == f1 ? kYellow : kBlack;
    const uint32_t s3 = fk == f3 ? kBlack : fy == f3 ? kYellow : kMagenta;
    const uint32_t base = ci * kCyan + mi * kMagenta + yi * kYellow + ki * kBlack;
    const uint32_t corner[4] = {base, base + s1, base + kFar - s3, base + kFar};
    const uint32_t weight[4] = {kUnit - f1, f1 - f2, f2 - f3, f3};
    uint32_t sum[3] = {kHalf, kHalf, kHalf};
    for (int i = 0; i < 4; ++i) {
        const uint32_t low = nodes[corner[i]], high = nodes[corner[i] + kCyan];
        const uint32_t wl = weight[i] * (kUnit - t), wh = weight[i] * t;
        for (int c = 0; c < 3; ++c)
            sum[c] += Channel(low, c) * wl + Channel(high, c) * wh;
    }
    for (int c = 0; c < 3; ++c)
        o[c] = uint8_t(sum[c] / kDivisor);
}

#ifdef KERNEL_VECTOR_X86
bool UseAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    const int forced = g_forcedLevel.load(std::memory_order_relaxed);
    return available && (forced < 0 || forced >= 2);
}

__attribute__((target("avx2"))) inline void CellOf8(__m256i v, __m256i* index, __m256i* fraction) {
    const __m256i x = _mm256_slli_epi32(v, 4);
    __m256i q = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(x, 8), x), _mm256_set1_epi32(257)), 16);
    q = _mm256_min_epu32(q, _mm256_set1_epi32(int(kCells - 1)));
    *index = q;
    *fraction = _mm256_sub_epi32(x, _mm256_sub_epi32(_mm256_slli_epi32(q, 8), q));
}

// sum / kDivisor for sums below 2^27: a multiply by 2^45 / kDivisor (rounded up) and a shift.
__attribute__((target("avx2"))) inline __m256i Divide8(__m256i sum) {
    const __m256i magic = _mm256_set1_epi64x(int64_t((uint64_t(1) << 45) / kDivisor + 1));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(sum, magic), 45);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(sum, 32), magic), 45);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// Eight pixels a step, while 28 bytes of output remain (the last 16-byte store reaches that far).
__attribute__((target("avx2"))) size_t ConvertAvx2(const uint32_t* nodes, const uint8_t* inks, uint8_t* rgb,
                                                   size_t pixels) {
    const __m256i byteMask = _mm256_set1_epi32(0xFF), unit = _mm256_set1_epi32(int(kUnit));
    const __m256i channelMask = _mm256_set1_epi32(0x3FF);
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const int* table = reinterpret_cast<const int*>(nodes);
    const int* tableHigh = reinterpret_cast<const int*>(nodes + kCyan);
    size_t i = 0;
    for (; i + 10 <= pixels; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inks + 4 * i));
        __m256i ci, t, mi, fm, yi, fy, ki, fk;
        CellOf8(_mm256_and_si256(v, byteMask), &ci, &t);
        CellOf8(_mm256_and_si256(_mm256_srli_epi32(v, 8), byteMask), &mi, &fm);
        CellOf8(_mm256_and_si256(_mm256_srli_epi32(v, 16), byteMask), &yi, &fy);
        CellOf8(_mm256_srli_epi32(v, 24), &ki, &fk);
        const __m256i f1 = _mm256_max_epu32(_mm256_max_epu32(fm, fy), fk);
        const __m256i f3 = _mm256_min_epu32(_mm256_min_epu32(fm, fy), fk);
        const __m256i f2 =
            _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(fm, fy), fk), f1), f3);
        const __m256i magenta = _mm256_set1_epi32(int(kMagenta)), yellow = _mm256_set1_epi32(int(kYellow)),
                      black = _mm256_set1_epi32(int(kBlack));
        const __m256i s1 = _mm256_blendv_epi8(_mm256_blendv_epi8(black, yellow, _mm256_cmpeq_epi32(fy, f1)),
                                              magenta, _mm256_cmpeq_epi32(fm, f1));
        const __m256i s3 = _mm256_blendv_epi8(_mm256_blendv_epi8(magenta, yellow, _mm256_cmpeq_epi32(fy, f3)),
                                              black, _mm256_cmpeq_epi32(fk, f3));
        const __m256i base =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(ci, _mm256_set1_epi32(int(kCyan))),
                                              _mm256_mullo_epi32(mi, magenta)),
                             _mm256_add_epi32(_mm256_mullo_epi32(yi, yellow), ki));
        const __m256i far = _mm256_set1_epi32(int(kFar));
        const __m256i corner[4] = {base, _mm256_add_epi32(base, s1),
                                   _mm256_add_epi32(base, _mm256_sub_epi32(far, s3)),
                                   _mm256_add_epi32(base, far)};
        const __m256i weight[4] = {_mm256_sub_epi32(unit, f1), _mm256_sub_epi32(f1, f2),
                                   _mm256_sub_epi32(f2, f3), f3};
        const __m256i tl = _mm256_sub_epi32(unit, t);
        __m256i sum[3];
        for (int c = 0; c < 3; ++c)
            sum[c] = _mm256_set1_epi32(int(kHalf));
        for (int k = 0; k < 4; ++k) {
            const __m256i low = _mm256_i32gather_epi32(table, corner[k], 4);
            const __m256i high = _mm256_i32gather_epi32(tableHigh, corner[k], 4);
            const __m256i wl = _mm256_mullo_epi32(weight[k], tl), wh = _mm256_mullo_epi32(weight[k], t);
            for (int c = 0; c < 3; ++c) {
                const __m256i l = _mm256_and_si256(_mm256_srli_epi32(low, 10 * c), channelMask);
                const __m256i h = _mm256_and_si256(_mm256_srli_epi32(high, 10 * c), channelMask);
                sum[c] = _mm256_add_epi32(
                    sum[c], _mm256_add_epi32(_mm256_mullo_epi32(l, wl), _mm256_mullo_epi32(h, wh)));
            }
        }
        // Red, green and blue of each pixel into one 32-bit lane, then three bytes per pixel.
        const __m256i packed =
            _mm256_or_si256(_mm256_or_si256(Divide8(sum[0]), _mm256_slli_epi32(Divide8(sum[1]), 8)),
                            _mm256_slli_epi32(Divide8(sum[2]), 16));
        const __m256i bytes = _mm256_shuffle_epi8(packed, pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i + 12), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}
#endif

uint16_t GridLevel(uint32_t i) {
    return uint16_t((65535 * i + kCells / 2) / kCells);
}

} // namespace

bool CmykTable::Build(const Exact16& exact16) {
    try {
        const size_t count = size_t(kPoints) * kCyan;
        std::vector<uint16_t> inks(count * 4);
        std::vector<uint16_t> rgb(count * 3);
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t* p = inks.data() + 4 * i;
            p[0] = GridLevel(i / kCyan);
            p[1] = GridLevel(i / kMagenta % kPoints);
            p[2] = GridLevel(i / kYellow % kPoints);
            p[3] = GridLevel(i % kPoints);
        }
        exact16(inks.data(), rgb.data(), count);
        nodes_.assign(count, 0);
        for (size_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c) {
                // 16-bit level v is v / 257 on the 8-bit scale.
                const uint32_t scaled = (uint32_t(rgb[3 * i + size_t(c)]) * kNodeScale + 128) / 257;
                nodes_[i] |= scaled << (10 * c);
            }
    } catch (const std::bad_alloc&) {
        nodes_.clear();
        return false;
    }
    return true;
}

void CmykTable::Convert(const uint8_t* inks, uint8_t* rgb, size_t pixels) const {
    const uint32_t* nodes = nodes_.data();
    size_t i = 0;
#ifdef KERNEL_VECTOR_X86
    if (UseAvx2())
        i = ConvertAvx2(nodes, inks, rgb, pixels);
#endif
    for (; i < pixels; ++i)
        ConvertPixel(nodes, inks + 4 * i, rgb + 3 * i);
}

int CmykTable::CheckedError(const Exact8& exact8) const {
    std::vector<uint8_t> inks;
    auto add = [&inks](uint32_t c, uint32_t m, uint32_t y, uint32_t k) {
        inks.insert(inks.end(), {uint8_t(c), uint8_t(m), uint8_t(y), uint8_t(k)});
    };
    // Cell centres and points just past the grid points at every 8th cyan level, and each ink through
    // all its levels with the others on a coarse spread.
    for (uint32_t c = 3; c < 256; c += 8)
        for (uint32_t m = 0; m < kCells; ++m)
            for (uint32_t y = 0; y < kCells; ++y)
                for (uint32_t k = 0; k < kCells; ++k) {
                    add(c, m * kUnit / kCells + 8, y * kUnit / kCells + 8, k * kUnit / kCells + 8);
                    add(c, (m * kUnit + kCells - 1) / kCells, (y * kUnit + kCells - 1) / kCells,
                        (k * kUnit + kCells - 1) / kCells);
                }
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t o = 0; o < 256; o += 51)
            for (uint32_t k = 0; k < 256; k += 85) {
                add(v, o, 255 - o, k);
                add(o, v, k, 255 - o);
                add(k, 255 - o, v, o);
                add(o, k, 255 - o, v);
            }
    const size_t pixels = inks.size() / 4;
    std::vector<uint8_t> ours(pixels * 3), theirs(pixels * 3);
    Convert(inks.data(), ours.data(), pixels);
    exact8(inks.data(), theirs.data(), pixels);
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    return worst;
}

} // namespace KernelInternal

void KernelControl::ForceVectorLevel(int level) {
    KernelInternal::g_forcedLevel.store(level < 0 ? -1 : level, std::memory_order_relaxed);
}
