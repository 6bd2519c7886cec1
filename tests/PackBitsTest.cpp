// PackBits rows: exact encoder output, the decoder's cuts and bounds, and packed rows through the cursors.
#include "API/Filters/Psd/Common/Psd.h"
#include "API/Filters/Psd/Common/PsdVector.h"
#include "support/MemoryHandle.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

using namespace Vexaworks::Codecs::Psd;

namespace {

Bytes Repeat(size_t n, uint8_t value) {
    return Bytes(n, value);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes first..first+n-1 (mod 256): no two neighbours equal, so no run can start in them.
Bytes Ramp(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(first + i);
    return out;
}

// Returns just the packed bytes: the encoder writes into an oversized buffer, which is then cut to
// the length it reports. That length is 16 bits wide, so this helper suits only rows whose packed
// size is below 65536; a longer one would come back cut to the wrapped count.
Bytes Encode(const Bytes& row) {
    // A lone literal costs two output bytes for one input byte, so twice the row is ample. The
    // extra 2 keeps the buffer from being empty for an empty row, and the 0xCD fill makes
    // unwritten bytes stand out in a failed comparison.
    Bytes out(2 * row.size() + 2, 0xCD);
    const uint16_t length = PackBitsEncodeRow(row.data(), int32_t(row.size()), out.data());
    out.resize(length);
    return out;
}

// The packing rule step by step, with the staging area and the 16-bit counter, as an oracle for the
// encoder's shortcuts.
Bytes StepwisePack(const Bytes& row) {
    const int32_t n = int32_t(row.size());
    Bytes out;
    // Literals wait here until a run or the end of the row forces them out. At most 127 are ever
    // staged, because a full stage is flushed before the next byte is added.
    uint8_t stage[128];
    int32_t pending = 0;
    auto flush = [&]() {
        if (pending > 0) {
            out.push_back(uint8_t(pending - 1));
            out.insert(out.end(), stage, stage + pending);
            pending = 0;
        }
    };
    int32_t i = 0;
    while (i < n) {
        // k counts the bytes after row[i] that equal it, so the run is k + 1 bytes long. The guard
        // on n - 1 leaves the last byte of the row with k = 0, since it has no neighbour to
        // compare with.
        int32_t k = 0;
        if (i < n - 1) {
            for (;;) {
                // The cap of 126 limits one packet to 127 bytes. Reading row[i + k + 1] is in
                // range because the loop is entered, and continued, only while i + k is below n -
                // 1.
                if (k == 126 || row[i + k] != row[i + k + 1])
                    break;
                ++k;
                if (i + k == n - 1)
                    break;
            }
        }
        // A run needs three equal bytes. A pair gives k = 1 and goes to the literals, so 61 61 62
        // becomes the single packet 02 61 61 62 and does not split the literal in two.
        if (k > 1) {
            // The staged literals come before the run in the row, so they have to be written
            // before its header.
            flush();
            // The header is 256 - k for k + 1 copies: three equal bytes give k = 2 and FE, the
            // longest run gives k = 126 and 82.
            out.push_back(uint8_t(256 - k));
            out.push_back(row[i]);
            i += k + 1;
        } else {
            if (pending == 127)
                flush();
            // Only one byte is staged even when k is 1; the second byte of a pair is examined
            // again on the next pass and staged there.
            stage[pending++] = row[i++];
        }
    }
    flush();
    return out;
}

// Rows of flat stretches, pairs, short repeats and noise, of length n.
Bytes MixedRow(std::mt19937& rng, size_t n) {
    Bytes row;
    while (row.size() < n) {
        // Kind 0 gives flat stretches of up to 300 bytes, long enough to need several run packets,
        // kind 4 gives noise, and the rest give repeats of 1 to 8 bytes that fall on both sides of
        // the three-byte minimum. The last stretch is cut so that the row has exactly n bytes.
        const uint32_t kind = rng() % 5;
        const size_t length = kind == 0 ? 1 + rng() % 300 : 1 + rng() % 8;
        const uint8_t value = uint8_t(rng());
        for (size_t j = 0; j < length && row.size() < n; ++j)
            row.push_back(kind == 4 ? uint8_t(rng()) : value);
    }
    return row;
}

struct EncodeCase {
    const char* Name;
    Bytes Row;
    Bytes Packed;
};

// Expected bytes are written out by hand so that an error shared by the encoder and the oracle
// would still show. The equal-byte cases follow what is left after a 127-byte run: 128 leaves one
// literal, 129 leaves a literal pair, 130 leaves three bytes and so a second run. 300 splits into
// 127 + 127 + 46, and the last header is 256 - 45 = D3.
std::vector<EncodeCase> EncodeCases() {
    // The second ramp starts at 0 right after 255, so the 512 bytes hold no equal neighbours. They
    // split into four literals of 127 (508 bytes, header 7E) and one of 4 (header 03).
    const Bytes twice = Concat({Ramp(256), Ramp(256)});
    const Bytes literal127 = Ramp(127);
    return {
        {"mixed", {0x01, 0x01, 0x01, 0x02, 0x03, 0x03}, {0xFE, 0x01, 0x02, 0x02, 0x03, 0x03}},
        {"pair then single", {0x61, 0x61, 0x62}, {0x02, 0x61, 0x61, 0x62}},
        {"triple then single", {0x61, 0x61, 0x61, 0x62}, {0xFE, 0x61, 0x00, 0x62}},
        {"one byte", {0x61}, {0x00, 0x61}},
        {"empty", {}, {}},
        {"two equal", {0x55, 0x55}, {0x01, 0x55, 0x55}},
        {"three equal", Repeat(3, 0x55), {0xFE, 0x55}},
        {"127 equal", Repeat(127, 0x07), {0x82, 0x07}},
        {"128 equal", Repeat(128, 0x07), {0x82, 0x07, 0x00, 0x07}},
        {"129 equal", Repeat(129, 0x07), {0x82, 0x07, 0x01, 0x07, 0x07}},
        {"130 equal", Repeat(130, 0x07), {0x82, 0x07, 0xFE, 0x07}},
        {"300 equal", Repeat(300, 0x07), {0x82, 0x07, 0x82, 0x07, 0xD3, 0x07}},
        {"ramp twice", twice,
         Concat({{0x7E},
                 Bytes(twice.begin(), twice.begin() + 127),
                 {0x7E},
                 Bytes(twice.begin() + 127, twice.begin() + 254),
                 {0x7E},
                 Bytes(twice.begin() + 254, twice.begin() + 381),
                 {0x7E},
                 Bytes(twice.begin() + 381, twice.begin() + 508),
                 {0x03},
                 Bytes(twice.begin() + 508, twice.end())})},
        {"127 literals then run of 3", Concat({literal127, Repeat(3, 0xF0)}),
         Concat({{0x7E}, literal127, {0xFE, 0xF0}})},
        {"128 literals", Ramp(128), Concat({{0x7E}, Ramp(127), {0x00, 0x7F}})},
        {"run inside literals", Concat({{1, 2}, Repeat(4, 9), {3}}), {0x01, 1, 2, 0xFD, 9, 0x00, 3}},
        {"pair at the end", Concat({{1, 2}, Repeat(2, 9)}), {0x03, 1, 2, 9, 9}},
    };
}

class PackBitsTest : public TrackedTest {};

TEST_F(PackBitsTest, EncodesEveryExampleExactlyAndDecodesItBack) {
    for (const EncodeCase& c : EncodeCases()) {
        SCOPED_TRACE(c.Name);
        const Bytes packed = Encode(c.Row);
        EXPECT_EQ(packed, c.Packed);
        // Checking the oracle against the same fixed bytes is what lets the random-row test rely
        // on it.
        EXPECT_EQ(StepwisePack(c.Row), c.Packed);
        Bytes decoded(c.Row.size(), 0xEE);
        PackBitsDecodeRow(packed.data(), decoded.data(), uint32_t(decoded.size()), 1);
        EXPECT_EQ(decoded, c.Row);
    }
}

// Zero and negative lengths both return 0, and the first output byte keeps its fill, so no header
// is written for a row without bytes.
TEST_F(PackBitsTest, NonPositiveLengthPacksNothing) {
    uint8_t row[4] = {1, 1, 1, 1};
    uint8_t out[8] = {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD};
    EXPECT_EQ(PackBitsEncodeRow(row, 0, out), 0);
    EXPECT_EQ(PackBitsEncodeRow(row, -5, out), 0);
    EXPECT_EQ(out[0], 0xCD);
}

// Packed input, the number of row bytes asked for, and the Count bytes that must result. It serves
// both the decoder cases with complete input and those where the input runs out.
struct DecodeCase {
    const char* Name;
    Bytes Packed;
    uint32_t Count;
    Bytes Expected;
};

// The decoder stops on the number of bytes wanted, not on packet ends. In the first case 80 yields
// 256 - 128 + 1 = 129 copies, then B9 offers 72 and only the 71 still missing are written, which
// makes 200.
TEST_F(PackBitsTest, DecodesPacketsAndCutsThemAtTheRowEnd) {
    const std::vector<DecodeCase> cases = {
        // 80 is a run of 129 like any other negative header; the next header is read after it.
        {"80 gives 129 copies", {0x80, 0xAA, 0xB9, 0xBB}, 200, Concat({Repeat(129, 0xAA), Repeat(71, 0xBB)})},
        {"literal cut at the row end", Concat({{0x7F}, Ramp(128, 1)}), 10, Ramp(10, 1)},
        {"FF b with one wanted", {0xFF, 0x42}, 1, {0x42}},
        {"run cut at the row end", {0x81, 0x42}, 5, Repeat(5, 0x42)},
        {"bytes after the row ignored", {0x00, 0x11, 0x00, 0x22, 0x00, 0x33}, 2, {0x11, 0x22}},
        {"nothing wanted", {0x00, 0x11}, 0, {}},
        {"literal of 128", Concat({{0x7F}, Ramp(128, 3)}), 128, Ramp(128, 3)},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Four guard bytes follow the row, so a packet that is not cut at Count shows up as a
        // changed EE.
        Bytes out(c.Count + 4, 0xEE);
        PackBitsDecodeRow(c.Packed.data(), out.data(), c.Count, 1);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.Count), c.Expected);
        EXPECT_EQ(Bytes(out.begin() + c.Count, out.end()), Repeat(4, 0xEE)) << "wrote past the row";
        // A bounded decode that has every packed byte gives the same row.
        Bytes bounded(c.Count, 0xEE);
        PackBitsDecodeRowBounded(c.Packed.data(), uint32_t(c.Packed.size()), bounded.data(), c.Count, 1);
        EXPECT_EQ(bounded, c.Expected);
    }
}

TEST_F(PackBitsTest, RoundTripsMixedRowsOfEveryLengthUpTo600) {
    // The fixed seed gives the same rows on each run, so a reported n can be reproduced.
    std::mt19937 rng(20240601);
    for (size_t n = 0; n <= 600; ++n) {
        for (int rep = 0; rep < 3; ++rep) {
            const Bytes row = MixedRow(rng, n);
            const Bytes packed = Encode(row);
            ASSERT_EQ(packed, StepwisePack(row)) << "n=" << n;
            // Worst case is all literals, with one header per 127 bytes begun: 600 bytes give at
            // most 600 + 726 / 127 = 605. A run cannot exceed this, because it stores three or
            // more bytes in two and so pays for the header of the literal after it.
            ASSERT_LE(packed.size(), n + (n + 126) / 127) << "n=" << n;
            Bytes decoded(n, 0xEE);
            PackBitsDecodeRow(packed.data(), decoded.data(), uint32_t(n), 1);
            ASSERT_EQ(decoded, row) << "n=" << n;
            Bytes bounded(n, 0xEE);
            // The bounded decoder returns the number of packed bytes it used. Equality with the
            // packed size shows that the encoder emits nothing beyond what the row needs.
            EXPECT_EQ(PackBitsDecodeRowBounded(packed.data(), uint32_t(packed.size()), bounded.data(),
                                               uint32_t(n), 1),
                      packed.size());
            ASSERT_EQ(bounded, row) << "n=" << n;
        }
    }
}

// The encoder as it was before its searches went vector-wide: files written today must keep their bytes.
Bytes PreviousEncoder(const Bytes& row) {
    Bytes out;
    const size_t n = row.size();
    size_t p = 0, literal = 0;
    // Splits a literal stretch into packets of up to 127 bytes counted from its start, so 300
    // bytes become 127, 127 and 46. An empty stretch writes nothing, which is what happens when
    // one run directly follows another.
    auto flush = [&](size_t from, size_t to) {
        while (from < to) {
            const size_t k = std::min<size_t>(to - from, 127);
            out.push_back(uint8_t(k - 1));
            out.insert(out.end(), row.begin() + long(from), row.begin() + long(from + k));
            from += k;
        }
    };
    for (;;) {
        // The subtraction is unsigned and relies on p never passing n. The skips move p by at most
        // 2 while at least 3 bytes remain, and a run ends at n at the latest.
        while (n - p >= 3) {
            // When the second and third bytes differ, no run of three can start at p or at p + 1,
            // so both are skipped. When only the first differs, p + 1 may still start a run and p
            // moves by one.
            if (row[p + 1] != row[p + 2])
                p += 2;
            else if (row[p] != row[p + 1])
                p += 1;
            else
                break;
        }
        // Fewer than three bytes are left, so no run can start any more and the rest of the row
        // goes out as literals.
        if (p + 3 > n) {
            flush(literal, n);
            break;
        }
        flush(literal, p);
        const uint8_t value = row[p];
        // The limit counts bytes after the first: 126 keeps the packet at 127 bytes, and n - p - 1
        // keeps row[p + k + 1] inside the row. It is at least 2 here, which matches the starting
        // value of k.
        const size_t limit = std::min<size_t>(n - p - 1, 126);
        size_t k = 2;
        while (k < limit && row[p + k + 1] == value)
            ++k;
        out.push_back(uint8_t(256 - k));
        out.push_back(value);
        p += k + 1;
        literal = p;
    }
    return out;
}

// Rows that put runs, pairs and literals at every place relative to the 16- and 32-byte steps of the vector
// searches and the 127-byte packets, and random rows of several kinds.
std::vector<std::pair<std::string, Bytes>> EncoderPatterns() {
    std::mt19937 rng(1812);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& v : b)
            v = uint8_t(rng());
        return b;
    };
    std::vector<std::pair<std::string, Bytes>> rows;
    for (size_t length :
         {3, 4, 15, 16, 17, 31, 32, 33, 34, 35, 63, 64, 65, 125, 126, 127, 128, 129, 200, 254, 255})
        for (size_t at = 0; at < 40; ++at)
            for (size_t tail : {0, 1, 2, 3, 33}) {
                Bytes row = noise(at + length + tail);
                // The run's value differs from the first byte, but noise next to the run may still
                // match it and lengthen it by chance. That does no harm, as the expected bytes are
                // computed from the finished row.
                std::fill(row.begin() + long(at), row.begin() + long(at + length), uint8_t(row[0] + 1));
                rows.push_back({"run of " + std::to_string(length) + " at " + std::to_string(at) + ", " +
                                    std::to_string(tail) + " after",
                                row});
            }
    for (size_t n : {1, 2, 3, 17, 33, 34, 35, 127, 128, 1000, 8000}) {
        rows.push_back({"noise " + std::to_string(n), noise(n)});
        rows.push_back({"flat " + std::to_string(n), Repeat(n, 0x5A)});
        Bytes pairs(n), small(n), binary(n), steps(n);
        for (size_t i = 0; i < n; ++i) {
            // Each value appears exactly twice in a row, so this pattern is full of equal
            // neighbours yet has no run of three: a search that stops at pairs must still pack it
            // as literals.
            pairs[i] = uint8_t(i / 2);
            small[i] = uint8_t(rng() % 4);
            binary[i] = uint8_t(rng() % 2);
            // The divisor cycles through 1 to 7, which mixes jumps with stretches of equal or
            // slowly changing values.
            steps[i] = uint8_t(i / (1 + i % 7));
        }
        rows.push_back({"pairs " + std::to_string(n), pairs});
        rows.push_back({"four levels " + std::to_string(n), small});
        rows.push_back({"two levels " + std::to_string(n), binary});
        rows.push_back({"steps " + std::to_string(n), steps});
    }
    for (int i = 0; i < 300; ++i)
        rows.push_back({"mixed " + std::to_string(i), MixedRow(rng, 1 + rng() % 3000)});
    return rows;
}

TEST_F(PackBitsTest, EveryVectorLevelPacksAsThePreviousEncoder) {
    const auto rows = EncoderPatterns();
    // The forced level outlives the test body, and a failing ASSERT returns from it early.
    // Restoring in a destructor puts automatic selection back on that path too, so later tests do
    // not run at a forced level.
    struct Restore {
        ~Restore() { ForceVectorLevel(VECTOR_AUTO); }
    } restore;
    for (int level : {VECTOR_SCALAR, VECTOR_SSSE3, VECTOR_AVX2}) {
        ForceVectorLevel(level);
        for (const auto& [name, row] : rows) {
            // The row alone in its allocation, so that a search reading past its end is caught by the
            // sanitizer build.
            const std::unique_ptr<uint8_t[]> exact(new uint8_t[row.size()]);
            std::memcpy(exact.get(), row.data(), row.size());
            Bytes out(2 * row.size() + 2);
            // This variant returns the full 32-bit length, so the comparison does not depend on
            // the 16-bit wrap.
            const uint32_t length = PackBitsEncodeRowLength(exact.get(), int32_t(row.size()), out.data());
            out.resize(length);
            ASSERT_EQ(out, PreviousEncoder(row)) << name << " at level " << level;
        }
    }
}

// 70000 + 552 = 70552, and the 16-bit result keeps 70552 - 65536 = 5016. The bytes written are the
// same length either way, so a caller that sees only the short count cannot tell that it wrapped;
// the full length is there for that check.
TEST_F(PackBitsTest, PackedLengthWrapsInSixteenBitsWhileTheFullLengthIsKept) {
    // 70000 literal bytes need 70000 + 552 packed bytes: more than a 16-bit count holds.
    Bytes row(70000);
    // Neighbours differ by 7, or by 8 where i crosses a multiple of 256, so no run forms and the
    // packed size is known in advance.
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint8_t(i * 7 + (i >> 8));
    for (size_t i = 1; i < row.size(); ++i)
        if (row[i] == row[i - 1])
            row[i] ^= 0x80;
    Bytes out(2 * row.size());
    const uint32_t full = PackBitsEncodeRowLength(row.data(), int32_t(row.size()), out.data());
    EXPECT_EQ(full, 70000u + (70000u + 126) / 127);
    EXPECT_EQ(PackBitsEncodeRow(row.data(), int32_t(row.size()), out.data()), uint16_t(full));
}

// The decoder's input bound: whatever the data, a buffer of exactly 2 * count bytes is never read past.
// The buffers are heap blocks of that exact size, so an address sanitizer build reports any overrun.
TEST_F(PackBitsTest, GarbageNeverReadsPastTwiceTheRowLength) {
    std::mt19937 rng(77);
    for (uint32_t count = 1; count <= 600; ++count) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::unique_ptr<uint8_t[]> packed(new uint8_t[2 * count]);
            for (uint32_t i = 0; i < 2 * count; ++i) {
                switch (pattern) {
                case 0:
                    packed[i] = uint8_t(rng());
                    break;
                case 1:
                    packed[i] = 0x00;
                    break; // one-byte literals: 2 bytes each
                case 2:
                    packed[i] = (i % 2) ? uint8_t(rng()) : 0xFF; // two-byte runs
                    break;
                default:
                    packed[i] = uint8_t(0x7F + (rng() % 3)); // long literals and 129-byte runs
                }
            }
            std::unique_ptr<uint8_t[]> out(new uint8_t[count]);
            PackBitsDecodeRow(packed.get(), out.get(), count, 1);
            // The last sample lands at (count - 1) * 3, so the block ends right there and a write
            // to the gap after it would leave the allocation. This size is also why count starts
            // at 1.
            std::unique_ptr<uint8_t[]> strided(new uint8_t[size_t(count - 1) * 3 + 1]);
            PackBitsDecodeRow(packed.get(), strided.get(), count, 3);
            for (uint32_t j = 0; j < count; ++j)
                ASSERT_EQ(strided[size_t(j) * 3], out[j]) << "count=" << count << " pattern=" << pattern;
            // This reuses out after the comparison above; only the number of bytes consumed
            // matters here.
            EXPECT_LE(PackBitsDecodeRowBounded(packed.get(), 2 * count, out.get(), count, 1), 2 * count);
        }
    }
}

// With a stride, decoded byte j goes to j * stride and the bytes between stay as they were.
// Interleaved channels depend on this, since each one is decoded into a buffer that already holds
// the others.
TEST_F(PackBitsTest, StridedDecodeScattersTheContiguousRow) {
    std::mt19937 rng(5);
    for (uint32_t stride : {2u, 3u, 4u, 8u}) {
        for (size_t n : {size_t(1), size_t(2), size_t(129), size_t(333), size_t(600)}) {
            SCOPED_TRACE(testing::Message() << "stride=" << stride << " n=" << n);
            const Bytes row = MixedRow(rng, n);
            const Bytes packed = Encode(row);
            Bytes contiguous(n);
            PackBitsDecodeRow(packed.data(), contiguous.data(), uint32_t(n), 1);
            Bytes scattered(n * stride, 0xEE);
            PackBitsDecodeRow(packed.data(), scattered.data(), uint32_t(n), stride);
            for (size_t j = 0; j < scattered.size(); ++j) {
                if (j % stride == 0)
                    ASSERT_EQ(scattered[j], contiguous[j / stride]) << j;
                else
                    ASSERT_EQ(scattered[j], 0xEE) << "touched a byte between samples at " << j;
            }
        }
    }
}

// When the packed bytes run out, the rest of the row becomes zero and not stale data. In the
// second case FE has no value byte after it, so the last two bytes are zero, yet the return value
// still counts that header as consumed.
TEST_F(PackBitsTest, BoundedDecodeFillsWhatShortInputDoesNotReach) {
    const std::vector<DecodeCase> cases = {
        {"literal stops early", {0x7F, 1, 2, 3}, 6, {1, 2, 3, 0, 0, 0}},
        {"header without its byte", {0x02, 7, 8, 9, 0xFE}, 5, {7, 8, 9, 0, 0}},
        {"nothing at all", {}, 3, {0, 0, 0}},
        {"runs then end", {0xFE, 5}, 4, {5, 5, 5, 0}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The extra byte keeps the block non-empty for the case without input, and the check below
        // avoids calling memcpy with the null pointer an empty vector may return.
        std::unique_ptr<uint8_t[]> packed(new uint8_t[c.Packed.size() + 1]);
        if (!c.Packed.empty())
            std::memcpy(packed.get(), c.Packed.data(), c.Packed.size());
        for (uint32_t stride : {1u, 2u}) {
            Bytes out(size_t(c.Count) * stride, 0xEE);
            EXPECT_EQ(PackBitsDecodeRowBounded(packed.get(), uint32_t(c.Packed.size()), out.data(), c.Count,
                                               stride),
                      c.Packed.size());
            for (uint32_t j = 0; j < c.Count; ++j)
                EXPECT_EQ(out[size_t(j) * stride], c.Expected[j]) << "stride " << stride << " byte " << j;
        }
    }
}

// --- packed rows through the table and data cursors ---

class PackedRowTest : public TrackedTest {};

// The cursor holds two absolute file offsets: Table steps by 2 per row through the counts, and
// Data steps by each row's packed size. With four rows Data starts at 12 + 8 = 20, the rows pack
// to 2, 41, 23 and 2 bytes, and the file ends at 88.
TEST_F(PackedRowTest, WritesTableAndRowsThenReadsThemBackAtAStride) {
    const std::vector<Bytes> rows = {Repeat(40, 9), Ramp(40, 100), Concat({Repeat(20, 1), Ramp(20)}),
                                     Bytes(40, 0)};
    const uint32_t tableStart = 12;
    Bytes file;
    {
        MemoryHandle out(KernelControl::CreateMemoryFile());
        ASSERT_NE(out.Handle, INVALID_REDIRECTED_HANDLE);
        ASSERT_EQ(SeekTo(out.Handle, 0), RESULT_SUCCESS);
        // The prefix stands for whatever precedes the table in a file; it must still be intact in
        // the final comparison.
        const Bytes prefix(tableStart, 0x5A);
        ASSERT_EQ(WriteExact(out.Handle, prefix.data(), tableStart), RESULT_SUCCESS);
        PackedRowCursor cursor{tableStart, tableStart + 2 * uint32_t(rows.size())};
        // Room for the worst case of a 40-byte row, 2 * 40.
        Bytes packed(80);
        for (const Bytes& row : rows) {
            uint32_t length = 0;
            ASSERT_EQ(
                WritePackedRow(out.Handle, &cursor, row.data(), int32_t(row.size()), packed.data(), &length),
                RESULT_SUCCESS);
            EXPECT_EQ(Bytes(packed.begin(), packed.begin() + length), Encode(row));
        }
        file = KernelControl::MemoryFileContents(out.Handle);
        EXPECT_EQ(cursor.Table, tableStart + 2 * rows.size());
        EXPECT_EQ(cursor.Data, file.size());
    }
    // The file holds the prefix, the big-endian count table, then the packed rows back to back.
    Bytes expected(tableStart, 0x5A);
    for (const Bytes& row : rows)
        AppendBE16(expected, uint16_t(Encode(row).size()));
    for (const Bytes& row : rows) {
        const Bytes p = Encode(row);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    ASSERT_EQ(file, expected);

    MemoryHandle in(KernelControl::OpenMemoryFile(file.data(), file.size()));
    ASSERT_NE(in.Handle, INVALID_REDIRECTED_HANDLE);
    PackedRowCursor cursor{tableStart, tableStart + 2 * uint32_t(rows.size())};
    Bytes packed(80, 0xEE);
    for (const Bytes& row : rows) {
        // Decoding starts at offset 1 with stride 2, so samples fall on the odd bytes, the last at
        // 79 of 80. The even bytes must keep their fill.
        Bytes pixels(2 * row.size(), 0xEE);
        ASSERT_EQ(ReadPackedChannelRow(in.Handle, &cursor, packed.data(), uint32_t(packed.size()),
                                       pixels.data() + 1, uint32_t(row.size()), 2),
                  RESULT_SUCCESS);
        for (size_t j = 0; j < row.size(); ++j) {
            EXPECT_EQ(pixels[2 * j + 1], row[j]);
            EXPECT_EQ(pixels[2 * j], 0xEE);
        }
    }
    EXPECT_EQ(cursor.Data, file.size());
}

TEST_F(PackedRowTest, CountsAreUnsignedAndBoundedByTheBuffer) {
    // One row of 0x8000 packed bytes (16384 one-byte literals), then a row whose count is 9.
    Bytes file;
    AppendBE16(file, 0x8000);
    AppendBE16(file, 9);
    for (uint32_t i = 0; i < 0x4000; ++i) {
        file.push_back(0x00);
        file.push_back(uint8_t(i));
    }
    file.insert(file.end(), 9, 0x00);
    MemoryHandle in(KernelControl::OpenMemoryFile(file.data(), file.size()));
    PackedRowCursor cursor{0, 4};
    // The buffer is exactly as large as the count, which must still be accepted. Read as a signed
    // 16-bit value, 0x8000 would be negative.
    Bytes packed(0x8000);
    Bytes row(0x4000);
    ASSERT_EQ(ReadPackedChannelRow(in.Handle, &cursor, packed.data(), uint32_t(packed.size()), row.data(),
                                   0x4000, 1),
              RESULT_SUCCESS);
    for (uint32_t i = 0; i < 0x4000; ++i)
        ASSERT_EQ(row[i], uint8_t(i));
    EXPECT_EQ(cursor.Data, 4u + 0x8000);

    // The second count is larger than an 8-byte buffer: refused, nothing read into it.
    Bytes small(8, 0xEE);
    const PackedRowCursor before = cursor;
    // The nine bytes are present in the file, so the refusal comes from the buffer size and not
    // from a short read. The data offset must stay where it was.
    EXPECT_EQ(ReadPackedChannelRow(in.Handle, &cursor, small.data(), 8, row.data(), 4, 1), RESULT_BAD_FORMAT);
    EXPECT_EQ(small, Bytes(8, 0xEE));
    EXPECT_EQ(cursor.Data, before.Data);
}

TEST_F(PackedRowTest, RowWhosePacketsStopShortIsBadFormat) {
    // Count 2 for a row of 6: the packets make 4 bytes, and stale buffer bytes after them must not complete
    // the row either.
    Bytes file;
    AppendBE16(file, 2);
    file.push_back(0xFD);
    file.push_back(0x33);
    MemoryHandle in(KernelControl::OpenMemoryFile(file.data(), file.size()));
    PackedRowCursor cursor{0, 2};
    Bytes packed(12, 0x01); // stale bytes: decoded, they would give 01 01
    // Six bytes are wanted but FD 33 makes only 256 - 253 + 1 = 4, so filling the gap with zeros
    // must not be reported as success.
    Bytes row(6, 0xEE);
    EXPECT_EQ(
        ReadPackedChannelRow(in.Handle, &cursor, packed.data(), uint32_t(packed.size()), row.data(), 6, 1),
        RESULT_BAD_FORMAT);
    // The same packets fill a row of 4.
    PackedRowCursor again{0, 2};
    ASSERT_EQ(
        ReadPackedChannelRow(in.Handle, &again, packed.data(), uint32_t(packed.size()), row.data(), 4, 1),
        RESULT_SUCCESS);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 4), Repeat(4, 0x33));
}

TEST_F(PackedRowTest, ShortReadsFail) {
    Bytes file;
    AppendBE16(file, 3);
    // FE 44 alone would complete the row of 3, so the failure has to come from the count of 3
    // asking for a byte the file lacks.
    file.insert(file.end(), {0xFE, 0x44}); // one byte short of the count
    Bytes packed(16), row(8);
    {
        MemoryHandle in(KernelControl::OpenMemoryFile(file.data(), file.size()));
        PackedRowCursor cursor{0, 2};
        EXPECT_EQ(ReadPackedChannelRow(in.Handle, &cursor, packed.data(), 16, row.data(), 3, 1),
                  RESULT_READ_FAILED);
        // The file is 4 bytes long, so a table offset of 4 finds no count to read.
        PackedRowCursor pastTable{4, 2};
        EXPECT_EQ(ReadPackedChannelRow(in.Handle, &pastTable, packed.data(), 16, row.data(), 3, 1),
                  RESULT_READ_FAILED);
    }
    // The file now holds all three counted bytes, so any failure below comes from the injected
    // fault.
    file.push_back(0x00);
    for (uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing);
        MemoryHandle in(KernelControl::OpenMemoryFile(file.data(), file.size()));
        PackedRowCursor cursor{0, 2};
        KernelControl::ShortReadAt(failing);
        EXPECT_EQ(ReadPackedChannelRow(in.Handle, &cursor, packed.data(), 16, row.data(), 3, 1),
                  RESULT_READ_FAILED);
        // The check above is an EXPECT, so this line is reached even when it fails and the fault
        // does not leak into the next round.
        KernelControl::ClearFaults();
    }
}

TEST_F(PackedRowTest, ShortWritesFail) {
    const Bytes row = Ramp(10);
    Bytes packed(20);
    // Faulting the first write and then the second requires each of the writes a row needs, its
    // count and its packed bytes, to be checked. The null last argument shows that the length
    // output is optional.
    for (uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing);
        MemoryHandle out(KernelControl::CreateMemoryFile());
        PackedRowCursor cursor{0, 2};
        KernelControl::ShortWriteAt(failing);
        EXPECT_EQ(
            WritePackedRow(out.Handle, &cursor, row.data(), int32_t(row.size()), packed.data(), nullptr),
            RESULT_WRITE_FAILED);
        KernelControl::ClearFaults();
    }
}

TEST_F(PackedRowTest, EmptyRowWritesCountZeroOnly) {
    MemoryHandle out(KernelControl::CreateMemoryFile());
    PackedRowCursor cursor{0, 2};
    // A starting value other than 0 proves that the length is really stored for an empty row.
    uint32_t length = 77;
    uint8_t packed[2] = {0xCD, 0xCD};
    ASSERT_EQ(WritePackedRow(out.Handle, &cursor, packed, 0, packed, &length), RESULT_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(cursor.Data, 2u);
    EXPECT_EQ(cursor.Table, 2u);
    EXPECT_EQ(KernelControl::MemoryFileContents(out.Handle), (Bytes{0x00, 0x00}));
}

// Alternating bytes form no runs, so the row packs to 70552 bytes, more than the 65535 a table
// entry can hold. Writing the wrapped count of 5016 would make a reader look for the next row in
// the wrong place, so the row is refused before anything is written or either offset moves.
TEST_F(PackedRowTest, RowTooLongForItsCountIsNotWritten) {
    Bytes row(70000);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint8_t(i & 1 ? 0x10 : 0x20);
    Bytes packed(2 * row.size());
    MemoryHandle out(KernelControl::CreateMemoryFile());
    PackedRowCursor cursor{0, 2};
    EXPECT_EQ(WritePackedRow(out.Handle, &cursor, row.data(), int32_t(row.size()), packed.data(), nullptr),
              RESULT_WRITE_FAILED);
    EXPECT_TRUE(KernelControl::MemoryFileContents(out.Handle).empty());
    EXPECT_EQ(cursor.Data, 2u);
    EXPECT_EQ(cursor.Table, 0u);
}

} // namespace
