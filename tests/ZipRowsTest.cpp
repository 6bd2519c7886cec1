// ZIP rows: the row cursor over a deflate stream at every prediction depth and odd widths, streams that end
// early, hold too much or do not inflate, cursors copied mid-stream, and the 32-bit float to 16-bit mapping.
#include "API/Filters/Psd/Common/Compression/ZipRows.h"
#include "API/Filters/Psd/Common/Psd.h"
#include "API/Filters/Psd/Common/PsdVector.h"
#include "API/Filters/Psd/Common/Samples/FloatSamples.h"
#include "support/MemoryHandle.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace Vexaworks::Codecs::Psd;

namespace {

class ZipRowsTest : public TrackedTest {};

Bytes RandomRows(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(bytes);
    for (auto& b : out)
        b = uint8_t(rng() >> 24);
    // Smooth stretches too, so the deltas are small as well as wild.
    for (size_t i = bytes / 2; i < bytes; ++i)
        out[i] = uint8_t(i / 7);
    return out;
}

// Opens a cursor over the whole stream placed after a few bytes of something else.
struct StreamFile {
    Bytes File;
    size_t Start = 5;
    // Sized first and copied in: GCC 12 at -O3 misreads vector::insert on a short vector as out of bounds.
    explicit StreamFile(const Bytes& stream) : File(5 + stream.size() + 3, 0xEE) {
        std::copy(stream.begin(), stream.end(), File.begin() + 5); // the 3 bytes after it are not its own
    }
};

// Reads rows through a cursor; the result of the first failing call, or of the final end check.
int32_t ReadAll(REDIRECTED_HANDLE file, uint64_t start, uint64_t length, uint32_t width, int16_t depth,
                bool predicted, uint32_t rows, Bytes* out) {
    ZipRowCursor cursor;
    int32_t result = OpenZipRows(&cursor, file, start, length, width, depth, predicted);
    Bytes row(cursor.RowBytes + 1, 0xCD);
    for (uint32_t r = 0; r < rows && result == RESULT_SUCCESS; ++r) {
        result = ReadZipRow(&cursor, row.data());
        EXPECT_EQ(row.back(), 0xCD) << "wrote past the row";
        if (result == RESULT_SUCCESS && out != nullptr)
            out->insert(out->end(), row.begin(), row.end() - 1);
    }
    if (result == RESULT_SUCCESS)
        result = FinishZipRows(&cursor);
    CloseZipRows(&cursor);
    return result;
}

TEST_F(ZipRowsTest, RowsOfEveryDepthAndOddWidthsComeBackWithThePredictionUndone) {
    for (int16_t depth : {8, 16, 32})
        for (uint32_t width : {1u, 3u, 127u, 129u})
            for (bool predicted : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "depth " << depth << " width " << width << " predicted " << predicted);
                const uint32_t rows = 5;
                const Bytes samples = RandomRows(size_t(rows) * width * (depth / 8), width * depth);
                const Bytes stream = ReferenceZip(samples, width, depth, predicted);
                StreamFile f(stream);
                MemoryHandle h(f.File);
                Bytes got;
                EXPECT_EQ(ReadAll(h.Handle, f.Start, stream.size(), width, depth, predicted, rows, &got),
                          RESULT_SUCCESS);
                EXPECT_EQ(got, samples);
            }
}

// The vector sums (16 bytes or 8 samples at a time, the last sum carried on) give the scalar loop's bytes at
// every width around their steps.
TEST_F(ZipRowsTest, PredictionIsUndoneAlikeAtEveryVectorLevel) {
    struct Restore {
        ~Restore() { ForceVectorLevel(VECTOR_AUTO); }
    } restore;
    for (int level : {VECTOR_SCALAR, VECTOR_SSSE3, VECTOR_AVX2})
        for (int16_t depth : {8, 16, 32})
            for (uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 1000u}) {
                SCOPED_TRACE(testing::Message()
                             << "level " << level << " depth " << depth << " width " << width);
                ForceVectorLevel(level);
                const Bytes samples = RandomRows(size_t(width) * (depth / 8), width + uint32_t(depth));
                Bytes row = ReferencePredict(samples, width, depth);
                Bytes planes(row.size());
                UndoZipPrediction(row.data(), planes.data(), width, depth);
                EXPECT_EQ(row, samples);
            }
}

TEST_F(ZipRowsTest, PredictionFollowsTheFormatsRulesByHand) {
    // 8-bit byte deltas wrap; 16-bit deltas are of big-endian values and wrap at 16 bits; a 32-bit row of two
    // samples is stored as planes b0 b0' b1 b1' b2 b2' b3 b3', delta-coded across the whole row.
    struct Case {
        int16_t Depth;
        uint32_t Samples;
        Bytes Stored, Expected;
    } cases[] = {
        {8, 4, {10, 250, 0, 1}, {10, 4, 4, 5}},
        {16, 3, {0x12, 0x34, 0xFF, 0xFF, 0x00, 0x02}, {0x12, 0x34, 0x12, 0x33, 0x12, 0x35}},
        {32,
         2,
         {0x3F, 0x01, 0x7F, 0x01, 0x40, 0x00, 0x00, 0x10},
         {0x3F, 0xBF, 0x00, 0x00, 0x40, 0xC0, 0x00, 0x10}},
    };
    for (const Case& c : cases) {
        Bytes row = c.Stored;
        Bytes planes(row.size());
        UndoZipPrediction(row.data(), planes.data(), c.Samples, c.Depth);
        EXPECT_EQ(row, c.Expected) << "depth " << c.Depth;
        // The test encoder agrees with the hand-worked rows.
        EXPECT_EQ(ReferencePredict(c.Expected, c.Samples, c.Depth), c.Stored) << "depth " << c.Depth;
    }
}

TEST_F(ZipRowsTest, AStreamCutAtEveryEighthByteIsBadFormat) {
    const uint32_t width = 129, rows = 7;
    for (int16_t depth : {8, 32}) {
        const Bytes samples = RandomRows(size_t(rows) * width * (depth / 8), 99);
        const Bytes stream = ReferenceZip(samples, width, depth, true);
        for (size_t cut = 0; cut < stream.size(); cut += 8) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " cut at " << cut);
            // The file goes on past the cut: only the stream's declared bytes may be used.
            StreamFile f(stream);
            MemoryHandle h(f.File);
            EXPECT_EQ(ReadAll(h.Handle, f.Start, cut, width, depth, true, rows, nullptr), RESULT_BAD_FORMAT);
        }
        // The trailer alone missing still counts as cut.
        StreamFile f(stream);
        MemoryHandle h(f.File);
        EXPECT_EQ(ReadAll(h.Handle, f.Start, stream.size() - 1, width, depth, true, rows, nullptr),
                  RESULT_BAD_FORMAT);
    }
}

TEST_F(ZipRowsTest, StreamsThatHoldTooMuchOrDoNotInflateAreBadFormat) {
    const uint32_t width = 3, rows = 4;
    const Bytes samples = RandomRows(size_t(rows) * width, 7);
    const Bytes longer = ReferenceZip(Bytes(samples.size() + 1, 1), width, 8, false);
    const Bytes good = ReferenceZip(samples, width, 8, false);
    Bytes corrupt = good;
    corrupt[0] ^= 0xFF; // the zlib header
    Bytes damaged = good;
    damaged[damaged.size() / 2] ^= 0x55; // caught by the inflater or by the checksum
    for (const Bytes* stream : std::initializer_list<const Bytes*>{&longer, &corrupt, &damaged}) {
        StreamFile f(*stream);
        MemoryHandle h(f.File);
        EXPECT_EQ(ReadAll(h.Handle, f.Start, stream->size(), width, 8, false, rows, nullptr),
                  RESULT_BAD_FORMAT);
    }
    // Fewer rows in the stream than asked for.
    StreamFile f(good);
    MemoryHandle h(f.File);
    EXPECT_EQ(ReadAll(h.Handle, f.Start, good.size(), width, 8, false, rows + 1, nullptr), RESULT_BAD_FORMAT);
    // Prediction is defined for 8, 16 and 32 bits only.
    ZipRowCursor cursor;
    EXPECT_EQ(OpenZipRows(&cursor, h.Handle, 0, 1, 8, 1, true), RESULT_UNSUPPORTED_COMPRESSION);
    CloseZipRows(&cursor);
}

TEST_F(ZipRowsTest, ACopiedCursorGoesOnFromWhereItsSourceStood) {
    // A stream larger than one input chunk, copied at row boundaries, as the composite positions its
    // channels: each copy reads exactly the rows after its position, and the source is not disturbed.
    const uint32_t width = 4000, rows = 12;
    const Bytes samples = RandomRows(size_t(rows) * width * 2, 3);
    const Bytes stream = ReferenceZip(samples, width, 16, true);
    ASSERT_GT(stream.size(), 2 * ZIP_INPUT_BYTES);
    StreamFile f(stream);
    MemoryHandle h(f.File);
    ZipRowCursor first, copies[3];
    ASSERT_EQ(OpenZipRows(&first, h.Handle, f.Start, stream.size(), width, 16, true), RESULT_SUCCESS);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(SkipZipBytes(&first, uint64_t(width) * 2 * 4), RESULT_SUCCESS);
        ASSERT_EQ(CopyZipRows(&copies[k], &first), RESULT_SUCCESS);
    }
    Bytes row(width * 2);
    for (int k = 2; k >= 0; --k) {
        for (uint32_t r = 4 * uint32_t(k + 1); r < rows; ++r) {
            ASSERT_EQ(ReadZipRow(&copies[k], row.data()), RESULT_SUCCESS);
            EXPECT_EQ(std::memcmp(row.data(), samples.data() + size_t(r) * row.size(), row.size()), 0)
                << "copy " << k << " row " << r;
        }
        EXPECT_EQ(FinishZipRows(&copies[k]), RESULT_SUCCESS);
    }
    // The source skipped every row: it stands at the end.
    EXPECT_EQ(FinishZipRows(&first), RESULT_SUCCESS);
    CloseZipRows(&first);
    for (auto& c : copies)
        CloseZipRows(&c);
}

TEST_F(ZipRowsTest, EveryAllocationFailureIsNoMemoryAndLeavesNothingBehind) {
    const uint32_t width = 129, rows = 3;
    const Bytes samples = RandomRows(size_t(rows) * width * 4, 5);
    const Bytes stream = ReferenceZip(samples, width, 32, true);
    StreamFile f(stream);
    MemoryHandle h(f.File);
    for (int64_t n = 1;; ++n) {
        KernelControl::FailAllocationAt(uint64_t(n));
        ZipRowCursor a, b;
        int32_t result = OpenZipRows(&a, h.Handle, f.Start, stream.size(), width, 32, true);
        Bytes row(a.RowBytes);
        if (result == RESULT_SUCCESS)
            result = ReadZipRow(&a, row.data());
        if (result == RESULT_SUCCESS)
            result = CopyZipRows(&b, &a);
        else
            std::memset(&b, 0, sizeof b);
        for (uint32_t r = 1; r < rows && result == RESULT_SUCCESS; ++r)
            result = ReadZipRow(&b, row.data());
        if (result == RESULT_SUCCESS)
            result = FinishZipRows(&b);
        CloseZipRows(&a);
        CloseZipRows(&b);
        KernelControl::ClearFaults();
        if (result == RESULT_SUCCESS)
            break;
        EXPECT_EQ(result, RESULT_NO_MEMORY) << "allocation " << n;
        ASSERT_LT(n, 50);
    }
}

TEST_F(ZipRowsTest, FloatSamplesMapToSixteenBitsThroughTheSrgbCurveOrLinearly) {
    // round(65535 x encoded), encoded = 12.92 v below 0.0031308, else 1.055 v^(1/2.4) - 0.055.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float Value;
        uint16_t Color, Alpha;
    } cases[] = {
        {0.0f, 0, 0},          {0.001f, 847, 66},    {0.01f, 6544, 655},
        {0.18f, 30235, 11796}, {0.5f, 48192, 32768}, {0.9999f, 65532, 65528},
        {1.0f, 65535, 65535},  {1.5f, 65535, 65535}, {-0.2f, 0, 0},
        {nan, 0, 0},           {inf, 65535, 65535},  {-inf, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeFloatColor16(c.Value), c.Color) << c.Value;
        EXPECT_EQ(EncodeFloatAlpha16(c.Value), c.Alpha) << c.Value;
    }
    // A row in place: big-endian floats in, big-endian 16-bit samples out.
    Bytes row;
    for (float v : {0.5f, 1.0f, 0.25f}) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        AppendBE32(row, bits);
    }
    FloatRowTo16(row.data(), row.data(), 3, true);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 6), (Bytes{0xBC, 0x40, 0xFF, 0xFF, 0x89, 0x7F}));
    Bytes alpha;
    for (float v : {0.5f, 0.25f}) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        AppendBE32(alpha, bits);
    }
    FloatRowTo16(alpha.data(), alpha.data(), 2, false);
    EXPECT_EQ(Bytes(alpha.begin(), alpha.begin() + 4), (Bytes{0x80, 0x00, 0x40, 0x00}));
}

} // namespace
