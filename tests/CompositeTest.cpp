// Composite image decoding through fltLoad: placement of every mode and depth, run-length cursors, colour
// conversion of CMYK and Lab rows, the refusals that keep placements inside the row, and fault injection.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "support/TestSupport.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace psd = Vexaworks::Codecs::Psd;
using Vexaworks::ColorConversion::RasterColorConverterEngine;

namespace {

// What the host side saw of one load. Rows that arrived before a failure are kept, so tests can
// check both the error code and how far the load got.
struct Loaded {
    int32_t Result = 0;
    std::vector<Bytes> Rows;
    std::vector<uint32_t> Flags;
    std::vector<int32_t> Indexes;
};

// Travels through UserData to the row callback. RowBytes counts just the bytes that hold pixels,
// which can be fewer than the padded BytesPerLine of the bitmap.
struct Sink {
    Loaded* Out;
    size_t RowBytes;
};

// Copies each row so that it can be compared after the load has ended and the codec's buffers are
// gone. It expects one row per call and returns success, so a load in these tests is never stopped
// by the host.
int32_t CollectRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t flags, int32_t index, int32_t count,
                   uint64_t user) {
    Sink* sink = reinterpret_cast<Sink*>(user);
    EXPECT_EQ(count, 1);
    sink->Out->Rows.emplace_back(row, row + sink->RowBytes);
    sink->Out->Flags.push_back(flags);
    sink->Out->Indexes.push_back(index);
    return RESULT_SUCCESS;
}

// Rounds the bits of a row up to whole 32-bit units: 3 pixels at 24 bits are 72 bits, 3 units, 12
// bytes. The product is taken in 64 bits, and a line that does not fit an int32_t becomes 0, which
// the tests with huge widths rely on.
int32_t PaddedLine(int64_t bpp, int64_t width) {
    const int64_t line = (bpp * width + 31) / 32 * 4;
    return line > INT32_MAX ? 0 : int32_t(line);
}

// Loads the composite of path as a host does, with a bitmap of the given size and depth.
Loaded LoadFile(const std::string& path, int32_t bpp, int32_t width, int32_t height) {
    Loaded out;
    const std::u16string name = U16(path);
    _BITMAPHANDLE bitmap{};
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.BitsPerPixel = bpp;
    bitmap.BytesPerLine = PaddedLine(bpp, width);
    // Pixel bits rounded up to bytes, without the padding: 13 pixels at 1 bit take 2 bytes here
    // against 4 in BytesPerLine.
    Sink sink{&out, size_t((int64_t(bpp) * width + 7) / 8)};
    _LOADDISPATCH load{};
    load.FileName = name.c_str();
    load.Bitmap = &bitmap;
    load.RowCallback = CollectRow;
    // The dispatch record holds plain pointers to name, bitmap and sink, which are locals of this
    // function; they stay valid because fltLoad has finished using the record when it returns.
    load.UserData = reinterpret_cast<uint64_t>(&sink);
    psd::PsdCodec codec;
    out.Result = codec.fltLoad(&load);
    return out;
}

// A negative height selects the document's own rows. Zero cannot serve for that because it is a
// height under test. The width is the document's, so tests of a width mismatch call LoadFile
// directly.
Loaded LoadDoc(const PsdBuilder& doc, int32_t bpp, int32_t height = -1) {
    const std::string path = WriteTempFile("doc.psd", doc.Build());
    return LoadFile(path, bpp, int32_t(doc.Columns), height < 0 ? int32_t(doc.Rows) : height);
}

// Planes with runs and literals, so that both kinds of packet occur.
Bytes PatternPlane(size_t bytes, uint32_t seed) {
    Bytes plane(bytes);
    // A fixed generator instead of a random source: the same seed gives the same plane on each
    // run, so a failure can be repeated.
    uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&]() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (size_t i = 0; i < bytes;) {
        // Lengths from 1 to 6. Lengths above 2 repeat one value, while 1 and 2 draw a new value
        // for each byte, which gives the packer literals between the runs.
        const size_t run = 1 + next() % 6;
        const uint8_t value = uint8_t(next());
        for (size_t k = 0; k < run && i < bytes; ++k, ++i)
            plane[i] = run > 2 ? value : uint8_t(next());
    }
    return plane;
}

// Builds a document whose planes are filled with patterns. Tests that need particular samples
// overwrite Planes or ImageDataOverride afterwards, before Build is called.
PsdBuilder MakeDoc(uint16_t mode, int16_t depth, int16_t channels, uint32_t rows, uint32_t columns,
                   uint16_t compression) {
    PsdBuilder doc;
    doc.ColorMode = mode;
    doc.Depth = depth;
    doc.Channels = channels;
    doc.Rows = rows;
    doc.Columns = columns;
    doc.Compression = compression;
    if (mode == psd::PSD_MODE_INDEXED)
        doc.ColorModeData = PatternPlane(768, 99);
    // A depth of zero or below counts as 8 here, because a negative value cast to size_t would ask
    // for an enormous plane; the header still carries the bad depth. For valid depths the bits are
    // rounded up: 13 columns at 1 bit take 2 bytes.
    const size_t rowBytes = (size_t(columns) * size_t(depth > 0 ? depth : 8) + 7) / 8;
    // Each channel gets a different seed, so swapped or repeated channels show up in the
    // comparison.
    for (int16_t c = 0; c < channels; ++c)
        doc.Planes.push_back(PatternPlane(rowBytes * rows, uint32_t(c + 1)));
    return doc;
}

// Rows as the codec must deliver them for the modes without conversion.
std::vector<Bytes> ExpectedRows(const PsdBuilder& doc, int32_t bpp) {
    const size_t rowBytes = (size_t(doc.Columns) * size_t(doc.Depth) + 7) / 8;
    const size_t sampleBytes = doc.Depth == 16 ? 2 : 1;
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < doc.Rows; ++r) {
        Bytes out;
        // At 8 bits per pixel or fewer there is a single plane to deliver, and its row is passed
        // on byte for byte, packed 1-bit rows included.
        if (bpp <= 8) {
            const uint8_t* in = doc.Planes[0].data() + r * rowBytes;
            out.assign(in, in + rowBytes);
        } else {
            // The channel count comes from the bitmap and not from the document: 32 / 8 = 4 leaves
            // out the fifth and sixth channels of an RGB file, and 16 / 16 = 1 leaves out the
            // extra channel of a grey one.
            const size_t channels = size_t(bpp) / size_t(doc.Depth);
            for (uint32_t x = 0; x < doc.Columns; ++x)
                for (size_t c = 0; c < channels; ++c) {
                    const uint8_t* s = doc.Planes[c].data() + r * rowBytes + x * sampleBytes;
                    // The file stores 16-bit samples with the high byte first and the rows are
                    // delivered with the low byte first.
                    if (sampleBytes == 2) {
                        out.push_back(s[1]);
                        out.push_back(s[0]);
                    } else {
                        out.push_back(s[0]);
                    }
                }
        }
        rows.push_back(out);
    }
    return rows;
}

// The kernel converter fed directly, with the record the codec fills: the reference for CMYK and Lab rows.
Bytes KernelConvert(uint16_t mode, const Bytes& pixels, int32_t width) {
    // Startup and Shutdown bracket the work because no codec does it here. Only the colour mode is
    // set in the zeroed state, so the header names no profile and no other property of a document.
    RasterColorConverterEngine::Startup();
    psd::PSDLoadState state{};
    state.Header.ColorMode = mode;
    Bytes out(size_t(width) * 3);
    EXPECT_EQ(psd::InitRowConverter(&state), RESULT_SUCCESS);
    // Skipped when init left no converter; the result then stays all zero bytes. FreeRowConverter
    // runs in both cases.
    if (state.Converter)
        V_ClrConvert(state.Converter, pixels.data(), out.data(), width, 1, 0, 0);
    psd::FreeRowConverter(&state);
    RasterColorConverterEngine::Shutdown();
    return out;
}

uint8_t Sample8(const PsdBuilder& doc, size_t c, uint32_t r, uint32_t x) {
    if (doc.Depth == 16) {
        const uint8_t* s = doc.Planes[c].data() + (size_t(r) * doc.Columns + x) * 2;
        // 65535 = 255 * 257, so dividing by 257 equals floor(s * 255 / 65535). 0x8000 becomes 127,
        // where taking the high byte would give 128.
        return uint8_t(((s[0] << 8) | s[1]) / 257);
    }
    return doc.Planes[c][size_t(r) * doc.Columns + x];
}

// CMYK and Lab rows: the stored samples reduced to bytes (inks turned back from their inverted storage),
// converted by the kernel, then the alpha channel appended when there is one.
std::vector<Bytes> ExpectedConvertedRows(const PsdBuilder& doc, size_t alphaChannel) {
    // Turns planes into the pixel order the converter reads, with all inks or Lab values of one
    // pixel together, then converts row by row.
    const bool cmyk = doc.ColorMode == psd::PSD_MODE_CMYK;
    const size_t colours = cmyk ? 4 : 3;
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < doc.Rows; ++r) {
        Bytes pixels;
        for (uint32_t x = 0; x < doc.Columns; ++x)
            for (size_t c = 0; c < colours; ++c)
                pixels.push_back(cmyk ? uint8_t(255 - Sample8(doc, c, r, x)) : Sample8(doc, c, r, x));
        Bytes rgb = KernelConvert(doc.ColorMode, pixels, int32_t(doc.Columns));
        // Zero can stand for no alpha because channel 0 is a colour in both modes.
        if (alphaChannel == 0) {
            rows.push_back(rgb);
            continue;
        }
        Bytes out;
        for (uint32_t x = 0; x < doc.Columns; ++x) {
            out.insert(out.end(), rgb.begin() + 3 * x, rgb.begin() + 3 * x + 3);
            // Alpha is appended as stored. It is not turned round like the inks, even in a CMYK
            // document.
            out.push_back(Sample8(doc, alphaChannel, r, x));
        }
        rows.push_back(out);
    }
    return rows;
}

class CompositeTest : public TrackedTest {};

TEST_F(CompositeTest, RawRgbTwoByTwoInterleavesThePlanes) {
    PsdBuilder doc = MakeDoc(3, 8, 3, 2, 2, 0);
    // Numbered samples make the order readable: the first pixel takes the first byte of each
    // plane, 1, 5, 9, and the second row starts with 3, 7, 11.
    doc.Planes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    Loaded got = LoadDoc(doc, 24);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows, (std::vector<Bytes>{{1, 5, 9, 2, 6, 10}, {3, 7, 11, 4, 8, 12}}));
    // Both values share the bits of 3; the first row adds 4 and the last row adds 8.
    EXPECT_EQ(got.Flags, (std::vector<uint32_t>{7, 11}));
    EXPECT_EQ(got.Indexes, (std::vector<int32_t>{0, 1}));
}

TEST_F(CompositeTest, OneRowImageCarriesFirstAndLastFlags) {
    Loaded got = LoadDoc(MakeDoc(1, 8, 1, 1, 5, 1), 8);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    // A single row is first and last at once, so it carries 7 | 11 = 15.
    EXPECT_EQ(got.Flags, (std::vector<uint32_t>{15}));
}

struct PlacementCase {
    const char* Name;
    uint16_t Mode;
    int16_t Depth;
    int16_t Channels;
    int32_t Bpp;
    uint32_t Columns;
};

// Every mode that is delivered without conversion, raw and run-length, against rows built from the planes.
TEST_F(CompositeTest, DeliversThePlanesOfEveryUnconvertedMode) {
    // The cases cover single planes, interleaved planes, both sample sizes and files with more
    // channels than the bitmap takes. The 13 and 3 pixel bitmaps end in the middle of a byte.
    const PlacementCase cases[] = {
        {"bitmap 1-bit, 13 pixels", 0, 1, 1, 1, 13},
        {"bitmap 1-bit, 3 pixels", 0, 1, 1, 1, 3},
        {"grey 8", 1, 8, 1, 8, 17},
        {"grey 8 with an extra channel", 1, 8, 2, 8, 9},
        {"duotone 8", 8, 8, 1, 8, 6},
        {"grey 16, little-endian", 1, 16, 1, 16, 7},
        {"grey 16 with an extra channel", 1, 16, 2, 16, 7},
        {"indexed", 2, 8, 1, 8, 11},
        {"rgb 8", 3, 8, 3, 24, 10},
        {"rgb 8 with alpha", 3, 8, 4, 32, 10},
        {"rgb 8, five channels as rgba", 3, 8, 5, 32, 6},
        {"rgb 8, six channels as rgba", 3, 8, 6, 32, 6},
        {"rgb 16", 3, 16, 3, 48, 5},
        {"rgb 16 with alpha", 3, 16, 4, 64, 5},
    };
    for (const PlacementCase& c : cases)
        for (uint16_t compression : {0, 1, 2, 3}) {
            // Prediction is not defined for 1-bit rows.
            if (c.Depth == 1 && compression == 3)
                continue;
            SCOPED_TRACE(std::string(c.Name) + " compression " + std::to_string(compression));
            // Four rows, so that there are rows between the first and the last, and a row position
            // that is wrong by a constant step would show.
            PsdBuilder doc = MakeDoc(c.Mode, c.Depth, c.Channels, 4, c.Columns, compression);
            Loaded got = LoadDoc(doc, c.Bpp);
            ASSERT_EQ(got.Result, RESULT_SUCCESS);
            EXPECT_EQ(got.Rows, ExpectedRows(doc, c.Bpp));
        }
}

TEST_F(CompositeTest, SixteenBitSamplesAreDeliveredLittleEndian) {
    for (uint16_t compression : {0, 1}) {
        SCOPED_TRACE(compression);
        PsdBuilder rgb = MakeDoc(3, 16, 3, 1, 1, compression);
        // The planes hold big-endian 0x1234, 0xABCD and 0x00FF. Bytes that differ within each
        // sample make a missing swap visible, which equal bytes would hide.
        rgb.Planes = {{0x12, 0x34}, {0xAB, 0xCD}, {0x00, 0xFF}};
        Loaded got = LoadDoc(rgb, 48);
        ASSERT_EQ(got.Result, RESULT_SUCCESS);
        EXPECT_EQ(got.Rows[0], (Bytes{0x34, 0x12, 0xCD, 0xAB, 0xFF, 0x00}));

        PsdBuilder grey = MakeDoc(1, 16, 1, 1, 2, compression);
        grey.Planes = {{0x12, 0x34, 0x56, 0x78}};
        got = LoadDoc(grey, 16);
        ASSERT_EQ(got.Result, RESULT_SUCCESS);
        EXPECT_EQ(got.Rows[0], (Bytes{0x34, 0x12, 0x78, 0x56}));
    }
}

// ---------------------------------------------------------------------------------------------
// ZIP image data and 32-bit float documents.
// ---------------------------------------------------------------------------------------------
Bytes FloatBytes(float v) {
    // Copies the bit pattern through memcpy, since reading a float through an integer pointer is
    // undefined. The bytes are stored high first: 1.0f becomes 3F 80 00 00.
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Bytes out;
    AppendBE32(out, bits);
    return out;
}

// Linear values across and beyond [0, 1], NaN included.
float FloatSample(size_t c, size_t i) {
    static const float values[] = {0.0f, 0.5f, 1.0f, 0.001f, 0.18f, 2.5f, -1.0f, 0.75f, 0.0031f, 0.9f};
    // NaN turns up at scattered positions that differ by channel: in channel 0 the first is sample
    // 4, as 4 * 7 % 23 = 5.
    if ((i * 7 + c) % 23 == 5)
        return std::nanf("");
    // The factor runs from 1.00 to 1.04 and takes some of the 1.0 entries just above 1, so
    // clipping is tested right at the limit as well as at 2.5 and -1.
    return values[(i * 3 + c * 5) % 10] * (1.0f + float(i % 5) / 100.0f);
}

TEST_F(CompositeTest, ThirtyTwoBitDocumentsAreDeliveredAtSixteenBitsThroughTheSrgbCurve) {
    struct FloatCase {
        const char* Name;
        uint16_t Mode;
        int16_t Channels;
        int32_t Bpp;
        size_t Colors;
    } cases[] = {
        {"grey", 1, 1, 16, 1},
        {"grey with an extra channel", 1, 2, 16, 1},
        {"rgb", 3, 3, 48, 3},
        {"rgb with alpha", 3, 4, 64, 3},
    };
    for (const FloatCase& c : cases)
        for (uint32_t width : {1u, 3u, 127u, 129u})
            for (uint16_t compression : {0, 1, 2, 3}) {
                SCOPED_TRACE(std::string(c.Name) + " width " + std::to_string(width) + " compression " +
                             std::to_string(compression));
                const uint32_t rows = 3;
                PsdBuilder doc = MakeDoc(c.Mode, 32, c.Channels, rows, width, compression);
                for (int16_t ch = 0; ch < c.Channels; ++ch) {
                    // The byte patterns from MakeDoc are replaced, because as floats they would be
                    // arbitrary values instead of the listed ones.
                    doc.Planes[size_t(ch)].clear();
                    for (size_t i = 0; i < size_t(rows) * width; ++i) {
                        const Bytes f = FloatBytes(FloatSample(size_t(ch), i));
                        doc.Planes[size_t(ch)].insert(doc.Planes[size_t(ch)].end(), f.begin(), f.end());
                    }
                }
                // Output samples are 16 bits wide: 64 / 16 = 4 includes alpha, while 16 / 16 = 1
                // drops the extra channel of a grey document.
                const size_t delivered = size_t(c.Bpp / 16);
                std::vector<Bytes> expected;
                for (uint32_t r = 0; r < rows; ++r) {
                    Bytes row;
                    for (uint32_t x = 0; x < width; ++x)
                        for (size_t ch = 0; ch < delivered; ++ch) {
                            // The second argument tells colour from alpha: with 4 channels
                            // delivered and 3 colours it is false for channel 3. The same
                            // FloatSample indices filled the planes, so no file bytes have to be
                            // decoded again.
                            const uint16_t v =
                                ReferenceFloat16(FloatSample(ch, size_t(r) * width + x), ch < c.Colors);
                            row.push_back(uint8_t(v));
                            row.push_back(uint8_t(v >> 8));
                        }
                    expected.push_back(row);
                }
                Loaded got = LoadDoc(doc, c.Bpp);
                ASSERT_EQ(got.Result, RESULT_SUCCESS);
                EXPECT_EQ(got.Rows, expected);
            }
}

TEST_F(CompositeTest, ZipStreamsThatEndEarlyHoldTooMuchOrDoNotInflateAreBadFormat) {
    // One stream over all channels: a cut anywhere, even in channel 0, is seen before the last row goes out.
    PsdBuilder doc = MakeDoc(3, 16, 3, 5, 129, 3);
    Bytes all;
    for (const Bytes& plane : doc.Planes)
        all.insert(all.end(), plane.begin(), plane.end());
    // The planes are joined first because the ZIP image data is a single stream over all channels;
    // the last argument goes with compression 3, which uses prediction.
    const Bytes stream = ReferenceZip(all, doc.Columns, 16, true);
    doc.ImageDataOverride = stream;
    const Bytes whole = doc.Build();
    // Shows that the uncut stream loads. Without this, the failures below could come from a bad
    // stream instead of from the cut.
    ASSERT_EQ(LoadDoc(doc, 48).Result, RESULT_SUCCESS);
    // The image data ends the file, so the stream begins its own length before the end. The first
    // cut falls exactly there and leaves no stream bytes at all.
    const size_t start = whole.size() - stream.size();
    for (size_t cut = start; cut < whole.size(); cut += 8) {
        SCOPED_TRACE(cut - start);
        const std::string path = WriteTempFile("cut.psd", Bytes(whole.begin(), whole.begin() + long(cut)));
        const Loaded got = LoadFile(path, 48, int32_t(doc.Columns), int32_t(doc.Rows));
        EXPECT_EQ(got.Result, RESULT_BAD_FORMAT);
        EXPECT_LT(got.Rows.size(), size_t(doc.Rows));
    }
    Bytes more = all;
    // A row of one channel is 129 samples of 2 bytes, 258 bytes. The stream now holds all the
    // image needs and more, and must still be refused.
    more.insert(more.end(), all.begin(), all.begin() + 258); // one more row
    Bytes damaged = stream;
    // One flipped bit keeps the length the same, so only the decoding can notice the damage.
    damaged[2] ^= 0x40;
    for (const Bytes& data : {ReferenceZip(more, doc.Columns, 16, true), damaged}) {
        doc.ImageDataOverride = data;
        const Loaded got = LoadDoc(doc, 48);
        EXPECT_EQ(got.Result, RESULT_BAD_FORMAT);
        EXPECT_LT(got.Rows.size(), size_t(doc.Rows));
    }
    // Rows past the header's rows are not in the stream.
    doc.ImageDataOverride = stream;
    // Here the stream is whole and the bitmap is too tall: the sixth row has no data, which counts
    // as a bad format and not as a failed read.
    EXPECT_EQ(LoadDoc(doc, 48, int32_t(doc.Rows) + 1).Result, RESULT_BAD_FORMAT);
}

// Row counts are unsigned 16-bit: a packed row of more than 32767 bytes still places the next channel's
// rows after it.
TEST_F(CompositeTest, RunLengthCountsAboveThirtyTwoThousandAreUnsigned) {
    PsdBuilder doc = MakeDoc(3, 8, 3, 2, 40000, 1);
    // Read as signed 16-bit, a count of 40000 would be -25536, and each later channel would be
    // looked for before its true position. Three channels and two rows make such an error reach
    // the output.
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < doc.Planes[c].size(); ++i)
            doc.Planes[c][i] =
                uint8_t(i * 7 + c * 13 + (i >> 3)); // no runs: every row packs to > 40000 bytes
    const Bytes file = doc.Build();
    const size_t counts = 30 + 4 + 4 + 2; // header piece, resources and layer lengths, compression
    // Checks the first stored count, high byte first, to prove that the file really exceeds the
    // signed range. A packer that found runs would make the test pass without covering it.
    ASSERT_GT((file[counts] << 8) | file[counts + 1], 40000);
    Loaded got = LoadDoc(doc, 24);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows, ExpectedRows(doc, 24));
}

TEST_F(CompositeTest, CmykInksReachTheConverterInverted) {
    PsdBuilder doc = MakeDoc(4, 8, 4, 1, 2, 0);
    // Pixel 0 stores 255 in each plane, which is no ink, and pixel 1 stores 0, which is full ink.
    // The expected row is built from the converter's own answers for 0 and 255, so it holds with
    // any CMYK profile.
    doc.Planes = {{255, 0}, {255, 0}, {255, 0}, {255, 0}};
    Loaded got = LoadDoc(doc, 24);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    Bytes none = KernelConvert(4, {0, 0, 0, 0}, 1), full = KernelConvert(4, {255, 255, 255, 255}, 1);
    Bytes expected = none;
    expected.insert(expected.end(), full.begin(), full.end());
    EXPECT_EQ(got.Rows[0], expected);
    // If both inputs gave the same colour, the comparison above could not tell inverted inks from
    // plain ones.
    EXPECT_NE(none, full);
}

// 16-bit inks become floor(s * 255 / 65535) before conversion: the same row as 8-bit inks of those values.
TEST_F(CompositeTest, SixteenBitCmykIsReducedToBytesBeforeConversion) {
    for (uint16_t compression : {0, 1}) {
        PsdBuilder wide = MakeDoc(4, 16, 4, 1, 3, compression);
        wide.Planes = {{0xFF, 0xFF, 0x80, 0x00, 0x01, 0x01},
                       {0x80, 0x00, 0x01, 0x01, 0xFF, 0xFF},
                       {0x01, 0x01, 0xFF, 0xFF, 0x80, 0x00},
                       {0x00, 0x00, 0x7F, 0xFF, 0x00, 0xFE}};
        PsdBuilder narrow = MakeDoc(4, 8, 4, 1, 3, 0);
        // The wide samples divided by 257: 0xFFFF gives 255, 0x8000 gives 127, 0x0101 gives 1,
        // 0x7FFF gives 127 and 0x00FE gives 0. These are still stored values, so the codec inverts
        // them in both documents.
        narrow.Planes = {{255, 127, 1}, {127, 1, 255}, {1, 255, 127}, {0, 127, 0}};
        Loaded a = LoadDoc(wide, 24), b = LoadDoc(narrow, 24);
        ASSERT_EQ(a.Result, RESULT_SUCCESS);
        ASSERT_EQ(b.Result, RESULT_SUCCESS);
        EXPECT_EQ(a.Rows, b.Rows);
        // Equality of the two loads alone would also hold if both were wrong in the same way, so
        // the row is checked against the reference too.
        EXPECT_EQ(a.Rows, ExpectedConvertedRows(narrow, 0));
    }
}

struct ConvertedCase {
    const char* Name;
    uint16_t Mode;
    int16_t Depth;
    int16_t Channels;
    int32_t Bpp;
    // The index of the plane that goes out as the fourth byte. In the case with seven channels it
    // is 4, the first after the inks, and the remaining two are ignored.
    size_t AlphaChannel; // 0: none
};

TEST_F(CompositeTest, ConvertsCmykAndLabRowsAndAppendsAlpha) {
    const ConvertedCase cases[] = {
        {"cmyk 8", 4, 8, 4, 24, 0},
        {"cmyk 16", 4, 16, 4, 24, 0},
        {"cmyk 8 with alpha", 4, 8, 5, 32, 4},
        {"cmyk 8, seven channels", 4, 8, 7, 32, 4},
        {"lab 8", 9, 8, 3, 24, 0},
        {"lab 16", 9, 16, 3, 24, 0},
        {"lab 8 with alpha", 9, 8, 4, 32, 3},
        {"lab 16 with alpha", 9, 16, 4, 32, 3},
    };
    for (const ConvertedCase& c : cases)
        for (uint16_t compression : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(c.Name) + " compression " + std::to_string(compression));
            // Three rows and nine columns with a different pattern in each plane, so a scratch row
            // that kept data from the row before would be seen.
            PsdBuilder doc = MakeDoc(c.Mode, c.Depth, c.Channels, 3, 9, compression);
            Loaded got = LoadDoc(doc, c.Bpp);
            ASSERT_EQ(got.Result, RESULT_SUCCESS);
            EXPECT_EQ(got.Rows, ExpectedConvertedRows(doc, c.AlphaChannel));
        }
}

// The converter is asked for the document's colour space: known colours come out as themselves, whatever
// record the codec builds (CMYK through the plain formula, Lab through the D50 profile).
TEST_F(CompositeTest, ConvertedRowsShowTheDocumentsColours) {
    // A guard object, because a failed ASSERT returns from the test at once and this fixture has
    // no TearDown of its own to restore the setting.
    struct FormulaOnly {
        FormulaOnly() { KernelControl::SetCmykFormulaOnly(true); }
        ~FormulaOnly() { KernelControl::SetCmykFormulaOnly(false); }
    } formula;
    // Stored inks are inverted: 255 is no ink. Paper, full cyan, full black, inks 100, 50, 25, 0.
    PsdBuilder cmyk = MakeDoc(4, 8, 4, 1, 4, 0);
    // Read down the columns, one pixel each. The last one stores 155, 205, 230, 255, which are
    // inks 100, 50, 25, 0, and with no black the formula gives back 155, 205, 230.
    cmyk.Planes = {{255, 0, 255, 155}, {255, 255, 255, 205}, {255, 255, 255, 230}, {255, 255, 0, 255}};
    Loaded got = LoadDoc(cmyk, 24);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows[0], (Bytes{255, 255, 255, 0, 255, 255, 0, 0, 0, 155, 205, 230}));

    // L = v x 100 / 255, a and b = v - 128: white and black.
    PsdBuilder lab = MakeDoc(9, 8, 3, 1, 2, 1);
    lab.Planes = {{255, 0}, {128, 128}, {128, 128}};
    got = LoadDoc(lab, 24);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows[0], (Bytes{255, 255, 255, 0, 0, 0}));
}

TEST_F(CompositeTest, ConverterRecordIsFilledByteForByte) {
    struct Expect {
        uint16_t Mode;
        uint32_t Kind;
        std::vector<uint32_t> Block;
    };
    // The blocks are compared as 32-bit words. The first word equals the size of the block in
    // bytes: three words are 12 and eight words are 32.
    const Expect cases[] = {{4, 2, {12, 250, 1}}, {9, 1, {32, 16, 0, 100, 130, 260, 130, 260}}};
    RasterColorConverterEngine::Startup();
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.Mode);
        psd::PSDLoadState state{};
        state.Header.ColorMode = e.Mode;
        const int32_t init = psd::InitRowConverter(&state);
        // Releases whatever a failed init had already taken, before the ASSERT below leaves the
        // test.
        if (init != RESULT_SUCCESS)
            psd::FreeRowConverter(&state);
        ASSERT_EQ(init, RESULT_SUCCESS);
        const uint8_t* record = reinterpret_cast<const uint8_t*>(&state.ConversionParams);
        // Reads by byte offset instead of by member name, so a member that moved within the record
        // fails the test even if the code still compiles.
        auto u32 = [&](size_t offset) {
            uint32_t v;
            std::memcpy(&v, record + offset, 4);
            return v;
        };
        // The first word is the record's size and agrees with the last field checked here: 1644
        // plus 4 bytes is 1648.
        EXPECT_EQ(u32(0), 1648u);
        EXPECT_EQ(u32(4), e.Kind);
        EXPECT_EQ(u32(1640), e.Kind);
        EXPECT_EQ(u32(1644), 8u);
        const void* blocks[2] = {state.ConversionParams.CmykParams, state.ConversionParams.LabParams};
        const void* block = e.Mode == 4 ? blocks[0] : blocks[1];
        // Only the block for the document's own mode is attached; the pointer of the other kind
        // must stay null.
        EXPECT_EQ(blocks[e.Mode == 4 ? 1 : 0], nullptr);
        // Starts as zeros, so a missing block fails the comparison below instead of reading
        // through a null pointer.
        std::vector<uint32_t> fields(e.Block.size());
        if (block != nullptr)
            std::memcpy(fields.data(), block, 4 * fields.size());
        EXPECT_EQ(fields, e.Block);
        uint32_t common[5];
        std::memcpy(common, state.ConversionParams.CommonParams, sizeof common);
        EXPECT_EQ(common[0], 50u);
        // The OR of the four words is zero only when each of them is.
        EXPECT_EQ(common[1] | common[2] | common[3] | common[4], 0u);
        // Every byte that is neither a listed field nor a block pointer is zero.
        size_t firstNonZero = 0;
        // Starts at 16, which leaves 0 free to mean that nothing was found, and stops at the first
        // offending byte so that the failure message gives its offset. The two gaps are 8-byte
        // pointers at 1616 and 1632.
        for (size_t i = 16; i < 1640 && firstNonZero == 0; ++i)
            if (!(i >= 1616 && i < 1624) && !(i >= 1632 && i < 1640) && record[i] != 0)
                firstNonZero = i;
        EXPECT_EQ(firstNonZero, 0u);
        psd::FreeRowConverter(&state);
        // Freeing also resets the fields, so the state holds no pointer to released memory and no
        // dead handle.
        EXPECT_EQ(state.ConversionParams.CommonParams, nullptr);
        EXPECT_EQ(state.Converter, nullptr);
    }
    RasterColorConverterEngine::Shutdown();
}

// Buffers, the converter's scratch row included, are taken once per load: a taller image of the same width
// costs no further allocation. Reads grow by one per channel and row (raw) or two (run-length).
TEST_F(CompositeTest, CostsPerRowAreOneReadOrTwoPerChannelAndNoAllocation) {
    struct Cost {
        const char* Name;
        uint16_t Mode;
        int16_t Depth, Channels;
        int32_t Bpp;
        // Indexed by the compression value, 0 or 1. All channels of the file count, alpha
        // included: CMYK with alpha has 5, so 5 reads raw and 10 run-length.
        uint64_t ReadsPerRow[2]; // raw, run-length
    };
    const Cost cases[] = {
        {"rgb 8", 3, 8, 3, 24, {3, 6}},       {"grey 16", 1, 16, 1, 16, {1, 2}},
        {"rgb 16", 3, 16, 3, 48, {3, 6}},     {"cmyk 8", 4, 8, 4, 24, {4, 8}},
        {"cmyk alpha", 4, 8, 5, 32, {5, 10}}, {"lab 16 alpha", 9, 16, 4, 32, {4, 8}},
    };
    for (const Cost& c : cases)
        for (uint16_t compression : {0, 1}) {
            SCOPED_TRACE(std::string(c.Name) + (compression ? " run-length" : " raw"));
            uint64_t allocations[2], reads[2];
            // Two heights that differ by one row: in the difference the fixed cost of opening the
            // file and reading the header cancels out, and what is left is the cost of a row.
            const uint32_t heights[2] = {10, 11};
            for (int k = 0; k < 2; ++k) {
                const std::string path = WriteTempFile(
                    "cost.psd", MakeDoc(c.Mode, c.Depth, c.Channels, heights[k], 8, compression).Build());
                // The counters keep running across loads, so differences are taken. They are read
                // after the file has been built and written, which keeps that work out of the
                // count.
                const uint64_t a0 = KernelControl::AllocationCount(), r0 = KernelControl::ReadCount();
                ASSERT_EQ(LoadFile(path, c.Bpp, 8, int32_t(heights[k])).Result, RESULT_SUCCESS);
                allocations[k] = KernelControl::AllocationCount() - a0;
                reads[k] = KernelControl::ReadCount() - r0;
            }
            EXPECT_EQ(allocations[1], allocations[0]);
            EXPECT_EQ(reads[1] - reads[0], c.ReadsPerRow[compression]);
        }
}

// Raw: the rows past the file's own are read from where the planes would continue, and the last channel's
// read runs past the end of the file.
TEST_F(CompositeTest, HeightBeyondTheFileRowsFailsAtTheFirstExtraRow) {
    PsdBuilder doc = MakeDoc(3, 8, 3, 2, 4, 0);
    // Planes are 8 bytes each. Row 2 of channel 0 would start at byte 8, which is channel 1's data
    // and reads without error; row 2 of channel 2 would start at byte 24, where the 24 bytes of
    // image data end.
    Loaded got = LoadDoc(doc, 24, 3);
    EXPECT_EQ(got.Result, RESULT_READ_FAILED);
    // The failure does not take back the two good rows: they have already gone to the host.
    ASSERT_EQ(got.Rows.size(), 2u);
    EXPECT_EQ(got.Rows, ExpectedRows(doc, 24));
}

TEST_F(CompositeTest, ShorterHeightDeliversTheTopRowsAndZeroHeightNone) {
    PsdBuilder doc = MakeDoc(3, 8, 3, 5, 4, 1);
    Loaded got = LoadDoc(doc, 24, 2);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    std::vector<Bytes> expected = ExpectedRows(doc, 24);
    expected.resize(2);
    EXPECT_EQ(got.Rows, expected);
    // The last-row flag follows the bitmap's height and not the file's, so row 1 carries it
    // although the file has five rows.
    EXPECT_EQ(got.Flags, (std::vector<uint32_t>{7, 11}));
    // With nothing to deliver the load still succeeds, and the callback is not called.
    got = LoadDoc(doc, 24, 0);
    EXPECT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_TRUE(got.Rows.empty());
}

struct RefusalCase {
    const char* Name;
    uint16_t Mode;
    int16_t Depth;
    int16_t Channels;
    int32_t Bpp;
    // Added to the file's 8 columns for the bitmap only: 1 asks for 9 pixels and -1 for 7, while
    // the header keeps 8.
    int32_t WidthDelta;
    uint16_t Compression;
    int32_t Expected;
};

// Layouts whose placement would not produce the row the query describes are refused before any row.
TEST_F(CompositeTest, RefusesWhatItCannotPlace) {
    // Each case breaks one thing in a layout that is otherwise close to a valid one, and the
    // expected code shows which check has to speak up: the bitmap depth or width, the colour mode
    // with its channels, the compression, or a malformed header.
    const RefusalCase cases[] = {
        {"rgb at 8 bits per pixel", 3, 8, 3, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"rgb at 32 without alpha", 3, 8, 3, 32, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"rgb at 4", 3, 8, 3, 4, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"grey at 24", 1, 8, 1, 24, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"grey 16 at 8", 1, 16, 1, 8, 0, 1, RESULT_UNSUPPORTED_BPP},
        {"bitmap at 8", 0, 1, 1, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"cmyk at 32 without alpha", 4, 8, 4, 32, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"rgb 16 at 24", 3, 16, 3, 24, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"wider bitmap than the file", 3, 8, 3, 24, 1, 0, RESULT_UNSUPPORTED_BPP},
        {"narrower bitmap than the file", 3, 8, 3, 24, -1, 1, RESULT_UNSUPPORTED_BPP},
        {"compression 4", 3, 8, 3, 24, 0, 4, RESULT_UNSUPPORTED_COMPRESSION},
        {"prediction of 1-bit rows", 0, 1, 1, 1, 0, 3, RESULT_UNSUPPORTED_COMPRESSION},
        {"compression 0x8001", 1, 8, 1, 8, 0, 0x8001, RESULT_UNSUPPORTED_COMPRESSION},
        {"32-bit float rgb", 3, 32, 3, 24, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"32-bit float grey", 1, 32, 1, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"32-bit float lab", 9, 32, 3, 24, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"32-bit float duotone", 8, 32, 1, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"32-bit float cmyk", 4, 32, 4, 24, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"depth 4", 1, 4, 1, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"depth 0", 1, 0, 1, 8, 0, 0, RESULT_BAD_FORMAT},
        {"negative depth", 1, -8, 1, 8, 0, 0, RESULT_BAD_FORMAT},
        {"no channels", 1, 8, 0, 8, 0, 0, RESULT_BAD_FORMAT},
        {"negative channels", 3, 8, -3, 24, 0, 0, RESULT_BAD_FORMAT},
        {"grey stored at 1 bit", 1, 1, 1, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"bitmap stored at 8 bits", 0, 8, 1, 8, 0, 0, RESULT_UNSUPPORTED_BPP},
        {"bitmap with four channels", 0, 1, 4, 4, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"indexed with an extra channel", 2, 8, 2, 16, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"rgb with two channels", 3, 8, 2, 16, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"lab with one channel", 9, 8, 1, 8, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"cmyk with three channels", 4, 8, 3, 24, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"cmyk 16 with alpha", 4, 16, 5, 32, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"multichannel", 7, 8, 3, 24, 0, 0, RESULT_UNSUPPORTED_MODE},
        {"unknown mode 5", 5, 8, 3, 24, 0, 0, RESULT_UNSUPPORTED_MODE},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // No planes can be built for a negative channel count, so MakeDoc gets 0 and the real
        // value is put into the header afterwards.
        PsdBuilder doc = MakeDoc(c.Mode, c.Depth, c.Channels > 0 ? c.Channels : 0, 3, 8, c.Compression);
        doc.Channels = c.Channels;
        const std::string path = WriteTempFile("refused.psd", doc.Build());
        Loaded got = LoadFile(path, c.Bpp, 8 + c.WidthDelta, 3);
        EXPECT_EQ(got.Result, c.Expected);
        EXPECT_TRUE(got.Rows.empty());
    }
}

// The packed-row buffer holds twice the row plus two bytes: every legal row, also the two-byte rows of
// 1-bit images of 1 to 4 pixels. A larger count is refused before it is read.
TEST_F(CompositeTest, PackedRowCountsBeyondTheBufferAreBadFormat) {
    struct CountCase {
        uint16_t Mode;
        int16_t Depth;
        uint32_t Columns;
        Bytes Packed; // one row
        int32_t Expected;
    };
    // A 0x00 byte announces one literal byte and 0x80 does nothing, so padding after the finished
    // row is legal. Rows of 1 to 4 one-bit pixels are 1 byte, which allows 4 packed bytes and
    // refuses 5; a row of 4 grey pixels allows 2 * 4 + 2 = 10 and refuses 11.
    const CountCase cases[] = {
        {0, 1, 1, {0x00, 0x80}, RESULT_SUCCESS},
        {0, 1, 4, {0x00, 0xF0}, RESULT_SUCCESS},
        {0, 1, 3, {0x00, 0xE0, 0x80, 0x00}, RESULT_SUCCESS}, // padded to 2 * 1 + 2
        {0, 1, 2, {0x00, 0xC0, 0x80, 0x00, 0x00}, RESULT_BAD_FORMAT},
        {1, 8, 4, Bytes(10, 0x00), RESULT_SUCCESS},
        {1, 8, 4, Bytes(11, 0x00), RESULT_BAD_FORMAT},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.Packed.size());
        PsdBuilder doc = MakeDoc(c.Mode, c.Depth, 1, 1, c.Columns, 1);
        // One row and one channel, so the count table is a single big-endian entry, followed
        // directly by the packed bytes. The override replaces the planes that MakeDoc generated.
        AppendBE16(doc.ImageDataOverride, uint16_t(c.Packed.size()));
        doc.ImageDataOverride.insert(doc.ImageDataOverride.end(), c.Packed.begin(), c.Packed.end());
        Loaded got = LoadDoc(doc, c.Depth == 1 ? 1 : 8);
        EXPECT_EQ(got.Result, c.Expected);
        if (c.Expected == RESULT_SUCCESS) {
            ASSERT_EQ(got.Rows.size(), 1u);
            // Packed[1] is the literal that follows the first packet byte, and so the first byte
            // of the row.
            EXPECT_EQ(got.Rows[0][0], c.Packed[1]);
        }
    }
}

// Sizes and positions derived from the header are computed in 64 bits: nothing wraps, and what cannot be
// addressed with 32-bit positions or allocated is refused.
TEST_F(CompositeTest, HugeDimensionsAreRefusedWithoutWrapping) {
    struct HugeCase {
        const char* Name;
        uint16_t Mode;
        int16_t Depth, Channels;
        uint32_t Rows, Columns;
        uint16_t Compression;
        int32_t Bpp;
        int32_t Expected;
    };
    // The sizes sit where 32-bit arithmetic breaks: 0x40000000 samples of 2 bytes are 2^31, and
    // 0x10000 rows of 0x10000 bytes are 2^32, which would wrap to 0 and look like an empty plane.
    const HugeCase cases[] = {
        {"16-bit row of 2 GiB", 3, 16, 3, 1, 0x40000000u, 0, 48, RESULT_BAD_FORMAT},
        {"raw planes past 2 GiB", 1, 8, 1, 0x10000u, 0x10000u, 0, 8, RESULT_BAD_FORMAT},
        // Tables and planes that are not in the file are refused before the row buffers are made.
        {"count table past 2 GiB", 3, 8, 3, 0x40000000u, 4, 1, 24, RESULT_READ_FAILED},
        {"rows of 2^31 - 1 rgb pixels", 3, 8, 3, 1, 0x7FFFFFFFu, 1, 24, RESULT_BAD_FORMAT},
        {"row larger than the memory limit", 3, 8, 3, 1, 50000000u, 0, 24, RESULT_READ_FAILED},
    };
    // 64 MiB is 67108864 bytes, while a row of 50000000 RGB pixels needs 150000000.
    KernelControl::SetMemoryLimit(64u << 20);
    for (const HugeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Built as a one-pixel document, then given the huge header values, so the test itself
        // never has to create planes of that size. The 64 zero bytes are all the image data there
        // is.
        PsdBuilder doc = MakeDoc(c.Mode, c.Depth, c.Channels, 1, 1, c.Compression);
        doc.Rows = c.Rows;
        doc.Columns = c.Columns;
        doc.Planes.clear();
        doc.ImageDataOverride = Bytes(64, 0);
        const std::string path = WriteTempFile("huge.psd", doc.Build());
        Loaded got = LoadFile(path, c.Bpp, int32_t(c.Columns), 2);
        EXPECT_EQ(got.Result, c.Expected);
        EXPECT_TRUE(got.Rows.empty());
    }
    KernelControl::SetMemoryLimit(0);
}

// ---------------------------------------------------------------------------------------------
// Fault injection: every allocation and every read of a load, one at a time, over a file of each mode.
// ---------------------------------------------------------------------------------------------
struct FaultCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and needs each name to be unique.
    const char* Name;
    uint16_t Mode;
    int16_t Depth, Channels;
    int32_t Bpp;
    uint16_t Compression;
};

class CompositeFaultTest : public TrackedTest, public ::testing::WithParamInterface<FaultCase> {};

// Fails operation 1, then 2, and so on, with a whole load each time, until the armed number lies
// beyond what the load uses and it succeeds. If a load makes k allocations and each failure ends
// it, the loop stops at n = k + 1.
TEST_P(CompositeFaultTest, EveryFailedAllocationAndShortReadEndsCleanly) {
    const FaultCase& c = GetParam();
    const std::string path =
        WriteTempFile("fault.psd", MakeDoc(c.Mode, c.Depth, c.Channels, 3, 5, c.Compression).Build());
    // The undisturbed result, against which the last, successful run of each fault kind is
    // compared.
    const Loaded clean = LoadFile(path, c.Bpp, 5, 3);
    ASSERT_EQ(clean.Result, RESULT_SUCCESS);
    using Arm = std::function<void(uint64_t)>;
    const std::pair<const char*, Arm> faults[] = {{"allocation", KernelControl::FailAllocationAt},
                                                  {"read", KernelControl::ShortReadAt}};
    for (const auto& fault : faults) {
        uint64_t n = 1;
        for (; n < 500; ++n) {
            SCOPED_TRACE(std::string(fault.first) + " " + std::to_string(n));
            fault.second(n);
            const Loaded got = LoadFile(path, c.Bpp, 5, 3);
            // Cleared before the checks, so a fault that was never reached cannot strike in a
            // later step.
            KernelControl::ClearFaults();
            // The codec is a local of LoadFile and is already destroyed here, so anything still
            // allocated or open was lost on this error path. ASSERT ends the test at the first
            // leak, which would otherwise be reported again for each following n.
            ASSERT_EQ(KernelControl::OutstandingBytes(), 0u) << KernelControl::OutstandingReport();
            ASSERT_EQ(KernelControl::OpenHandleCount(), 0);
            if (got.Result == RESULT_SUCCESS) {
                EXPECT_EQ(got.Rows, clean.Rows);
                break;
            }
            ASSERT_LT(got.Result, 0);
            // A failed load may have delivered some rows, but never more than the image has.
            EXPECT_LE(got.Rows.size(), clean.Rows.size());
        }
        // Above 1 means that failing the first operation really made the load fail, so the
        // injection works. Below 500 means that the loop ended with a success and did not just run
        // out of attempts.
        EXPECT_GT(n, 1u) << fault.first << ": the load never needed one";
        EXPECT_LT(n, 500u);
    }
}

// Each entry runs as a test of its own. Together they take the error paths through raw,
// run-length, ZIP and predicted data, with and without the colour converter and its scratch row,
// and through 32-bit float samples.
INSTANTIATE_TEST_SUITE_P(
    Modes, CompositeFaultTest,
    ::testing::Values(FaultCase{"Bitmap", 0, 1, 1, 1, 1}, FaultCase{"Grey8", 1, 8, 1, 8, 0},
                      FaultCase{"Grey16", 1, 16, 1, 16, 1}, FaultCase{"Duotone", 8, 8, 1, 8, 1},
                      FaultCase{"Indexed", 2, 8, 1, 8, 1}, FaultCase{"Rgb8Raw", 3, 8, 3, 24, 0},
                      FaultCase{"Rgba8Rle", 3, 8, 4, 32, 1}, FaultCase{"Rgb16", 3, 16, 3, 48, 1},
                      FaultCase{"Cmyk8", 4, 8, 4, 24, 1}, FaultCase{"CmykAlpha", 4, 8, 5, 32, 0},
                      FaultCase{"Cmyk16", 4, 16, 4, 24, 1}, FaultCase{"Lab8", 9, 8, 3, 24, 0},
                      FaultCase{"LabAlpha16", 9, 16, 4, 32, 1}, FaultCase{"Rgb8Zip", 3, 8, 3, 24, 2},
                      FaultCase{"Rgba16ZipPredicted", 3, 16, 4, 64, 3},
                      FaultCase{"CmykAlphaZip", 4, 8, 5, 32, 2}, FaultCase{"Grey32Raw", 1, 32, 1, 16, 0},
                      FaultCase{"Rgba32ZipPredicted", 3, 32, 4, 64, 3}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.Name; });

} // namespace
