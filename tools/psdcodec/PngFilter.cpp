/*
 * Turns one image row into a filter type byte and filtered bytes, either copied unchanged or by
 * computing all four predictions into scratch and keeping the cheapest. It holds no state between
 * calls, so threads can run it side by side with their own buffers.
 */
#include "PngFilter.h"

#include <cstdlib>
#include <cstring>

namespace Tool {

namespace {

// Picks the neighbour closest to a + b - c, with ties going to a, then b, as decoders do. For 10,
// 20, 15 the estimate is 15, so c wins.
uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

uint64_t Cost(const uint8_t* bytes, size_t count) {
    uint64_t sum = 0;
    // Read as signed, 255 counts as 1 and 128 as 128, so small differences either way are cheap.
    for (size_t i = 0; i < count; ++i)
        sum += uint64_t(std::abs(int(int8_t(bytes[i]))));
    return sum;
}

} // namespace

void FilterRow(const uint8_t* row, const uint8_t* prior, size_t rowBytes, size_t pixelBytes, bool adaptive,
               uint8_t* scratch, uint8_t* out) {
    if (!adaptive) {
        out[0] = 0;
        std::memcpy(out + 1, row, rowBytes);
        return;
    }
    uint8_t* sub = scratch;
    uint8_t* up = scratch + rowBytes;
    uint8_t* average = scratch + 2 * rowBytes;
    uint8_t* paeth = scratch + 3 * rowBytes;
    // The first pixel has no left neighbour, so a and c count as zero there.
    const size_t lead = pixelBytes < rowBytes ? pixelBytes : rowBytes;
    for (size_t i = 0; i < lead; ++i) {
        sub[i] = row[i];
        up[i] = uint8_t(row[i] - prior[i]);
        average[i] = uint8_t(row[i] - (prior[i] >> 1));
        paeth[i] = uint8_t(row[i] - prior[i]); // Paeth of (0, b, 0) is b
    }
    for (size_t i = lead; i < rowBytes; ++i) {
        // Neighbours come from the unfiltered row, which a decoder has rebuilt by then.
        // Differences wrap modulo 256: 3 - 5 is stored as 254.
        const uint8_t a = row[i - pixelBytes], b = prior[i], c = prior[i - pixelBytes];
        sub[i] = uint8_t(row[i] - a);
        up[i] = uint8_t(row[i] - b);
        average[i] = uint8_t(row[i] - ((unsigned(a) + unsigned(b)) >> 1));
        paeth[i] = uint8_t(row[i] - Paeth(a, b, c));
    }
    // The index is written as the filter type, so this order is fixed by the PNG format.
    const uint8_t* candidates[5] = {row, sub, up, average, paeth};
    int best = 0;
    uint64_t bestCost = Cost(row, rowBytes);
    for (int f = 1; f < 5; ++f) {
        const uint64_t cost = Cost(candidates[f], rowBytes);
        if (cost < bestCost) {
            bestCost = cost;
            best = f;
        }
    }
    out[0] = uint8_t(best);
    std::memcpy(out + 1, candidates[best], rowBytes);
}

} // namespace Tool
