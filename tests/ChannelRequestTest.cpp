// Single-channel requests: the channel found by index in raw and packed image data, 8-, 16- and 1-bit
// documents, the refusals of requests the file cannot answer, and failure paths that leave nothing behind.
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "support/HostDriver.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Builds documents in memory, requests one channel by index, and compares the delivered rows,
// indexes, flags and result codes with values worked out from the document's own planes. Bad
// requests and damaged data are checked by their refusal codes, and the last test makes the nth
// allocation or read fail, for rising n, until a load gets through untouched. The sample bytes
// generated here depend on the seed alone, so a failure repeats with the same data.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t s = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        // Groups of three bytes alternate between noise and one repeated value, which gives a
        // packer both literals and runs. With seed 1, bytes 3 to 5 are all 13 + 1 = 14.
        b[i] = (i / 3) % 2 ? uint8_t(seed * 13 + i / 3) : uint8_t(s >> 16);
    }
    return b;
}

// Gives each channel a full plane in the file's byte order. The seed is the channel index plus
// one, so rows taken from the wrong channel differ from the expected ones.
PsdBuilder Document(uint16_t mode, int16_t channels, uint32_t rows, uint32_t columns, int16_t depth,
                    uint16_t compression) {
    PsdBuilder doc;
    doc.ColorMode = mode;
    doc.Channels = channels;
    doc.Rows = rows;
    doc.Columns = columns;
    doc.Depth = depth;
    doc.Compression = compression;
    // Rounding up matters at 1 bit: 10 columns need (10 + 7) / 8 = 2 bytes. At 8 bits and above
    // the division is exact.
    const size_t rowBytes = (size_t(columns) * size_t(depth) + 7) / 8;
    for (int16_t c = 0; c < channels; ++c)
        doc.Planes.push_back(Pattern(rowBytes * rows, uint32_t(c + 1)));
    return doc;
}

// Cuts one plane into rows without changing the stored byte order. That is already the delivered
// form at 1 and 8 bits; deeper samples need DeliveredRows. The plane must hold at least Rows times
// rowBytes bytes, as nothing checks it here.
std::vector<Bytes> PlaneRows(const PsdBuilder& doc, int16_t channel) {
    const size_t rowBytes = (size_t(doc.Columns) * size_t(doc.Depth) + 7) / 8;
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < doc.Rows; ++r) {
        const uint8_t* p = doc.Planes[size_t(channel)].data() + r * rowBytes;
        rows.emplace_back(p, p + rowBytes);
    }
    return rows;
}

class ChannelRequestTest : public TrackedTest {};

TEST_F(ChannelRequestTest, EveryChannelOfRawAndPackedDataIsFoundByItsIndex) {
    // RGB with two extra channels: the fifth can be asked for although the composite uses four.
    for (uint16_t compression : {uint16_t(0), uint16_t(1), uint16_t(2), uint16_t(3)}) {
        const PsdBuilder doc = Document(3, 5, 3, 7, 8, compression);
        const Bytes file = doc.Build();
        for (int16_t channel = 0; channel < 5; ++channel) {
            SCOPED_TRACE(testing::Message() << "compression " << compression << ", channel " << channel);
            HostLoad c;
            LoadChannelAsHost(c, file, channel);
            ASSERT_EQ(c.InfoResult, RESULT_SUCCESS);
            EXPECT_EQ(c.Info.BitsPerPixel, 8);
            ASSERT_EQ(c.Result, RESULT_SUCCESS);
            EXPECT_EQ(c.Rows, PlaneRows(doc, channel));
            EXPECT_EQ(c.Indexes, (std::vector<int32_t>{0, 1, 2}));
            // With three rows the first and last flags fall on different rows, and the middle row
            // must carry the base flag alone.
            EXPECT_EQ(c.RowFlags, (std::vector<uint32_t>{ROW_FLAG_BASE | ROW_FLAG_FIRST, ROW_FLAG_BASE,
                                                         ROW_FLAG_BASE | ROW_FLAG_LAST}));
            EXPECT_EQ(c.ColorCountSeen, 256);
        }
    }
}

TEST_F(ChannelRequestTest, RawChannelTwoOfAFourByTwoImageStartsSixteenBytesIn) {
    PsdBuilder doc = Document(3, 3, 2, 4, 8, 0);
    // The bytes count up from 0, so each delivered value is its own offset in the image data. A
    // plane takes 4 x 2 = 8 bytes, so channel 2 starts at 2 x 8 = 16.
    Bytes data;
    for (int i = 0; i < 24; ++i)
        data.push_back(uint8_t(i));
    doc.ImageDataOverride = data;
    HostLoad c;
    LoadChannelAsHost(c, doc.Build(), 2);
    ASSERT_EQ(c.Result, RESULT_SUCCESS);
    EXPECT_EQ(c.Rows, (std::vector<Bytes>{{16, 17, 18, 19}, {20, 21, 22, 23}}));
}

TEST_F(ChannelRequestTest, SixteenBitSamplesArriveLittleEndianWithGreyOrder) {
    for (uint16_t compression : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(compression);
        PsdBuilder doc = Document(1, 2, 2, 3, 16, compression);
        // The two bytes of each sample differ, so a missing swap cannot go unnoticed: 12 34 in the
        // file must arrive as 34 12.
        doc.Planes[1] = Bytes{0x00, 0xFF, 0x12, 0x34, 0xFF, 0x00, 0xAB, 0xCD, 0x00, 0x01, 0x80, 0x00};
        HostLoad c;
        LoadChannelAsHost(c, doc.Build(), 1);
        EXPECT_EQ(c.Info.BitsPerPixel, 16);
        ASSERT_EQ(c.Result, RESULT_SUCCESS);
        EXPECT_EQ(c.Rows, (std::vector<Bytes>{{0xFF, 0x00, 0x34, 0x12, 0x00, 0xFF},
                                              {0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80}}));
        EXPECT_EQ(c.OrderSeen, ORDER_GRAY);
    }
}

// Planes of big-endian floats across and beyond [0, 1].
void FloatPlanes(PsdBuilder* doc) {
    // Zero, one, values outside the range on both sides and a NaN are all included, so the
    // conversion to 16 bits is tried at its edges.
    static const float values[] = {0.0f, 0.5f, 1.0f, 0.001f, 0.18f, 2.5f, -1.0f, 0.75f, std::nanf(""), 0.9f};
    for (size_t c = 0; c < doc->Planes.size(); ++c) {
        Bytes& plane = doc->Planes[c];
        plane.clear();
        for (size_t i = 0; i < size_t(doc->Rows) * doc->Columns; ++i) {
            uint32_t bits;
            // Steps of 3 visit all ten values before repeating, and c * 7 starts each channel at
            // another one: channel 1 begins with 0.75, 0.0, 0.001.
            const float v = values[(i * 3 + c * 7) % 10];
            std::memcpy(&bits, &v, 4);
            AppendBE32(plane, bits);
        }
    }
}

// Rows a channel request must deliver: the stored samples, 16-bit ones little-endian, 32-bit floats as
// 16-bit samples.
std::vector<Bytes> DeliveredRows(const PsdBuilder& doc, int16_t channel, bool color) {
    std::vector<Bytes> rows = PlaneRows(doc, channel);
    for (Bytes& row : rows) {
        if (doc.Depth == 32) {
            Bytes out;
            // Four stored bytes become two, so a 32-bit row is delivered at half its stored
            // length.
            for (size_t i = 0; i + 3 < row.size(); i += 4) {
                const uint32_t bits = (uint32_t(row[i]) << 24) | (uint32_t(row[i + 1]) << 16) |
                                      (uint32_t(row[i + 2]) << 8) | row[i + 3];
                float v;
                std::memcpy(&v, &bits, 4);
                // The flag chooses between the conversion for colour samples and the linear one
                // for alpha; it has no effect at other depths.
                const uint16_t s = ReferenceFloat16(v, color);
                out.push_back(uint8_t(s));
                out.push_back(uint8_t(s >> 8));
            }
            row = out;
        }
        // The test is on the document's depth, so converted 32-bit rows, which were written low
        // byte first above, are not swapped again.
        for (size_t i = 0; doc.Depth == 16 && i + 1 < row.size(); i += 2)
            std::swap(row[i], row[i + 1]);
    }
    return rows;
}

TEST_F(ChannelRequestTest, ZipAndThirtyTwoBitChannelsOfEveryDepthAndOddWidths) {
    // RGB with alpha: channel 1 is colour, channel 3 alpha (linear at 32 bits). 32-bit channels come at 16.
    for (int16_t depth : {8, 16, 32})
        for (uint16_t compression : {uint16_t(0), uint16_t(2), uint16_t(3)})
            for (uint32_t width : {1u, 3u, 127u, 129u}) {
                if (depth != 32 && compression == 0)
                    continue; // raw 8- and 16-bit channels are covered above
                PsdBuilder doc = Document(3, 4, 3, width, depth, compression);
                if (depth == 32)
                    FloatPlanes(&doc);
                const Bytes file = doc.Build();
                for (int16_t channel : {int16_t(1), int16_t(3)}) {
                    SCOPED_TRACE(testing::Message() << "depth " << depth << " compression " << compression
                                                    << " width " << width << " channel " << channel);
                    HostLoad c;
                    LoadChannelAsHost(c, file, channel);
                    ASSERT_EQ(c.InfoResult, RESULT_SUCCESS);
                    EXPECT_EQ(c.Info.BitsPerPixel, depth == 32 ? 16 : depth);
                    ASSERT_EQ(c.Result, RESULT_SUCCESS);
                    // Channels 0 to 2 are the colours of this RGB document, so channel 1 is
                    // expected with the colour conversion and channel 3 with the linear one.
                    EXPECT_EQ(c.Rows, DeliveredRows(doc, channel, channel < 3));
                    if (depth != 8) {
                        EXPECT_EQ(c.OrderSeen, ORDER_GRAY);
                    }
                }
            }
}

TEST_F(ChannelRequestTest, OneBitChannelRowsArePackedEightPixelsToTheByte) {
    PsdBuilder doc = Document(0, 1, 3, 10, 1, 0);
    HostLoad c;
    LoadChannelAsHost(c, doc.Build(), 0);
    EXPECT_EQ(c.Info.BitsPerPixel, 1);
    ASSERT_EQ(c.Result, RESULT_SUCCESS);
    // Ten pixels leave six spare bits in the second byte. The pattern fills those too, and they
    // are expected back exactly as stored, neither masked nor inverted.
    EXPECT_EQ(c.Rows, PlaneRows(doc, 0));
    ASSERT_EQ(c.Rows.size(), 3u);
    EXPECT_EQ(c.Rows[0].size(), 2u);
}

TEST_F(ChannelRequestTest, RequestsTheFileCannotAnswer) {
    const struct {
        const char* What;
        uint16_t Mode;
        int16_t Channels, Depth;
        uint16_t Compression;
        int32_t Index, BitsPerPixel, Result;
    } cases[] = {
        {"index equal to the channel count", 3, 3, 8, 0, 3, 8, RESULT_CHANNEL_NOT_FOUND},
        {"negative index", 3, 3, 8, 1, -1, 8, RESULT_CHANNEL_NOT_FOUND},
        {"24-bit bitmap over raw data", 3, 3, 8, 0, 0, 24, RESULT_UNSUPPORTED_BPP},
        {"24-bit bitmap over packed data", 3, 3, 8, 1, 0, 24, RESULT_UNSUPPORTED_BPP},
        {"8-bit bitmap over 16-bit data", 1, 1, 16, 0, 0, 8, RESULT_UNSUPPORTED_BPP},
        {"packed 1-bit data", 0, 1, 1, 1, 0, 1, RESULT_UNSUPPORTED_COMPRESSION},
        {"compression 4", 3, 3, 8, 4, 0, 8, RESULT_UNSUPPORTED_COMPRESSION},
        {"prediction of 1-bit rows", 0, 1, 1, 3, 0, 1, RESULT_UNSUPPORTED_COMPRESSION},
        {"packed 32-bit data", 1, 1, 32, 1, 0, 16, RESULT_UNSUPPORTED_COMPRESSION},
        {"32-bit bitmap over 32-bit data", 1, 1, 32, 0, 0, 32, RESULT_UNSUPPORTED_BPP},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        PsdBuilder doc = Document(k.Mode, k.Channels, 2, 8, k.Depth, k.Compression);
        // The format defines compressions 0 to 3, so there is no encoding to produce for 4, and
        // zero bytes serve as filler.
        if (k.Compression == 4)
            doc.ImageDataOverride = Bytes(40, 0);
        HostLoad c;
        // The last argument sets the bitmap's depth by hand instead of following the query, which
        // is how a host asking for an unsuitable bitmap is imitated.
        LoadChannelAsHost(c, doc.Build(), k.Index, k.BitsPerPixel);
        EXPECT_EQ(c.Result, k.Result);
        // The refusal has to come before any row callback, so that a host is not left with part of
        // a channel.
        EXPECT_TRUE(c.Rows.empty());
    }
}

TEST_F(ChannelRequestTest, DamagedImageDataIsRefused) {
    // Four columns, two rows, two channels; the request is for channel 1.
    const Bytes zip = ReferenceZip(Bytes(16, 9), 4, 8, false);
    // Puts the row table in front of the packed rows. The table holds a big-endian 16-bit count
    // for each row, channel by channel, so of the four counts used here the last two belong to
    // channel 1.
    auto packed = [](const Bytes& counts, const Bytes& rows) {
        Bytes d(counts.size() + rows.size());
        std::copy(counts.begin(), counts.end(), d.begin());
        std::copy(rows.begin(), rows.end(), d.begin() + std::ptrdiff_t(counts.size()));
        return d;
    };
    // In the packed cases, a byte b above 0x80 repeats the next one 257 - b times: 0xFD gives 4
    // bytes, a full 8-bit row, while 0xFE gives 3 and leaves it short. At 16 bits a row takes 8
    // bytes, which 0xF9 fills and 0xFD fills by half. The counts 13 and 25 are one more than three
    // rows of 4 and 8 bytes.
    const struct {
        const char* What;
        int16_t Depth;
        uint16_t Compression;
        // Twelve raw bytes end after the first row of channel 1, which occupies offsets 8 to 11.
        // The streams of 20 and 12 bytes are one 4-byte row above and below the 16 the image
        // needs.
        Bytes Data;
        int32_t Result;
    } cases[] = {
        {"raw data cut short", 8, 0, Bytes(12, 1), RESULT_READ_FAILED},
        {"row table cut short", 8, 1, Bytes{0, 2, 0, 2, 0, 2}, RESULT_BAD_FORMAT},
        {"count beyond three rows' worth", 8, 1, packed({0, 2, 0, 2, 0, 13, 0, 2}, Bytes(30, 0)),
         RESULT_BAD_FORMAT},
        {"packets that stop before the row is full", 8, 1,
         packed({0, 2, 0, 2, 0, 2, 0, 2}, {0xFD, 7, 0xFD, 7, 0xFE, 7, 0xFD, 7}), RESULT_BAD_FORMAT},
        {"16-bit packets that fill half the row", 16, 1,
         packed({0, 2, 0, 2, 0, 2, 0, 2}, {0xF9, 7, 0xF9, 7, 0xFD, 7, 0xF9, 7}), RESULT_BAD_FORMAT},
        {"16-bit count beyond three rows' worth", 16, 1, packed({0, 2, 0, 2, 0, 25, 0, 2}, Bytes(40, 0)),
         RESULT_BAD_FORMAT},
        {"packed row cut by the end of the file", 8, 1,
         packed({0, 2, 0, 2, 0, 2, 0, 9}, {0xFD, 7, 0xFD, 7, 0xFD, 7}), RESULT_NO_MEMORY},
        {"zip stream cut short", 8, 2, Bytes(zip.begin(), zip.end() - 6), RESULT_BAD_FORMAT},
        {"zip stream with a row too many", 8, 3, ReferenceZip(Bytes(20, 5), 4, 8, true), RESULT_BAD_FORMAT},
        {"zip stream with a row too few", 8, 3, ReferenceZip(Bytes(12, 5), 4, 8, true), RESULT_BAD_FORMAT},
        {"not a deflate stream", 8, 2, Bytes(16, 0x55), RESULT_BAD_FORMAT},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        PsdBuilder doc = Document(1, 2, 2, 4, k.Depth, k.Compression);
        doc.ImageDataOverride = k.Data;
        HostLoad c;
        LoadChannelAsHost(c, doc.Build(), 1);
        EXPECT_EQ(c.Result, k.Result);
    }
}

TEST_F(ChannelRequestTest, EveryFailingAllocationOrReadEndsCleanly) {
    // Raw and packed 8-bit data, raw and packed 16-bit data with their swap buffer, ZIP and 32-bit data.
    const struct {
        uint16_t Compression;
        int16_t Depth;
    } kinds[] = {{0, 8}, {1, 8}, {0, 16}, {1, 16}, {2, 8}, {3, 16}, {0, 32}, {3, 32}};
    for (const auto& k : kinds) {
        const uint16_t compression = k.Compression;
        PsdBuilder doc = Document(k.Depth == 8 ? 3 : 1, 4, 5, 6, k.Depth, compression);
        if (k.Depth == 32)
            FloatPlanes(&doc);
        const Bytes file = doc.Build();
        for (int kind = 0; kind < 2; ++kind) {
            bool completed = false;
            // Each pass lets one more operation succeed before the fault. If a load makes 12
            // reads, n from 1 to 12 fails each of them in turn and n = 13 gets through, which ends
            // the loop. The limit of 300 stops a load that keeps failing, and the check after the
            // loop reports it.
            for (uint64_t n = 1; n < 300 && !completed; ++n) {
                SCOPED_TRACE(testing::Message() << "compression " << compression << ", depth " << k.Depth
                                                << (kind ? ", short read " : ", allocation ") << n);
                HostLoad c;
                // The query runs first, unharmed: arm the fault from the load on.
                AskChannel(c, file, 3);
                ASSERT_EQ(c.InfoResult, RESULT_SUCCESS);
                const std::string path = WriteTempFile("fault.psd", file);
                const std::u16string name = U16(path);
                // The counters keep running across loads, so the starting value is taken after the
                // query and the file writing; what they used is not charged to the load.
                const uint64_t start = kind ? KernelControl::ReadCount() : KernelControl::AllocationCount();
                if (kind)
                    KernelControl::ShortReadAt(n);
                else
                    KernelControl::FailAllocationAt(n);
                RunLoad(c, name);
                const uint64_t used =
                    (kind ? KernelControl::ReadCount() : KernelControl::AllocationCount()) - start;
                // A fault that was not reached is still armed here and would otherwise strike the
                // next query or file.
                KernelControl::ClearFaults();
                // Fewer operations than n means that the fault did not fire, so this load has to
                // be complete and correct.
                if (used < n) {
                    completed = true;
                    EXPECT_EQ(c.Result, RESULT_SUCCESS);
                    EXPECT_EQ(c.Rows, DeliveredRows(doc, 3, false));
                    continue;
                }
                // The exact code depends on where the fault struck, so a negative one is enough;
                // what matters is that no handle or memory block stays behind.
                EXPECT_LT(c.Result, 0);
                EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
                EXPECT_EQ(KernelControl::Outstanding().size(), 0u) << KernelControl::OutstandingReport();
            }
            EXPECT_TRUE(completed);
        }
    }
}

} // namespace
