// Layer channel decoding and composition: grey, RGB and CMYK layers with their transparency, channels taken
// by id, the host's mask bitmap over the layer rectangle, packed rows and their limits, 16-bit samples, and
// the refusals of layers that cannot be composed.
#include "API/Filters/Psd/Common/Layer.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "support/HostDriver.h"
#include "support/LayerSupport.h"
#include "support/TestSupport.h"

#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;
using psd::_Channellengthinfo;
using psd::_LayerMaskData;
using psd::_LayerRecordStruct;
using psd::_PSDLayerInfoStruct;

namespace {

// Builds layers with known samples, has them decoded and composed, and compares the rows byte for
// byte. One route writes a whole document with PsdBuilder and loads a layer through
// LoadLayerAsHost, so the directory, decoding and composition run together. The other route uses
// the Channels fixture, which hands channel bytes directly to CreateChannelBitmaps,
// DecodeLayerChannels and ComposeLayer, in that order. Sample data is a function of size and seed,
// so two layers that share a channel id and size hold equal samples. Several tests also compare
// the file position after decoding with the size of the channel data, which shows how much was
// consumed.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t s = seed * 2654435761u + 3u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        // Groups of four bytes alternate between generator noise and one repeated value, so packed
        // rows get both literals and runs. With seed 10, bytes 4 to 7 are all 10 * 17 + 1 = 171.
        b[i] = (i / 4) % 2 ? uint8_t(seed * 17 + i / 4) : uint8_t(s >> 16);
    }
    return b;
}

// A layer of w x h pixels whose channel with id k holds Pattern(w * h, k + 10).
BuiltLayer Layer(int32_t w, int32_t h, const std::vector<int16_t>& ids, uint16_t compression = 1) {
    BuiltLayer layer;
    // The origin is (2, 3) rather than (0, 0), so the layer's place differs from its size: a 5 x 3
    // layer ends at right 7 and bottom 6.
    layer.Top = 3;
    layer.Left = 2;
    layer.Bottom = 3 + h;
    layer.Right = 2 + w;
    // The seed depends on the id and not on the position in the list. Id -1 gets seed 9 and id 2
    // gets seed 12 wherever they stand, which lets tests reorder channels and keep the same
    // expected rows.
    for (int16_t id : ids)
        layer.Channels.push_back(BuiltChannel{id, Pattern(size_t(w) * h, uint32_t(id + 10)), compression});
    return layer;
}

class LayerComposeTest : public TrackedTest {};

// ---------------------------------------------------------------------------------------------------------
// Grey, RGB and CMYK layers through the host.
// ---------------------------------------------------------------------------------------------------------
TEST_F(LayerComposeTest, GreyLayerWithTransparencyIsGreyWithAlphaAndWithoutItPlainGrey) {
    PsdBuilder doc = FlatDocument(1, 1, 4, 4);
    const BuiltLayer withAlpha = Layer(5, 3, {-1, 0});
    // The second layer is stored raw while the first is packed, so the two loads also cover both
    // encodings. Loading index 1 needs the first layer's channel data to be stepped over.
    const BuiltLayer plain = Layer(5, 3, {0}, 0);
    doc.Layers = {withAlpha, plain};
    const Bytes file = doc.Build();

    HostLoad a;
    LoadLayerAsHost(a, file, 0);
    ASSERT_EQ(a.Result, RESULT_SUCCESS);
    EXPECT_EQ(a.Info.BitsPerPixel, 32);
    // The grey sample is repeated in the three colour bytes and the transparency sample follows as
    // the fourth, which accounts for the 32 bits per pixel.
    EXPECT_EQ(a.Rows, Interleave(withAlpha, {0, 0, 0, -1}));

    HostLoad g;
    LoadLayerAsHost(g, file, 1);
    ASSERT_EQ(g.Result, RESULT_SUCCESS);
    EXPECT_EQ(g.Info.BitsPerPixel, 8);
    EXPECT_EQ(g.Rows, Interleave(plain, {0}));
}

TEST_F(LayerComposeTest, RgbPlanesAreTakenByIdNotByPosition) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    const BuiltLayer inOrder = Layer(6, 4, {-1, 0, 1, 2});
    const BuiltLayer reversed = Layer(6, 4, {2, 1, 0, -1});
    const BuiltLayer opaque = Layer(6, 4, {1, 2, 0}, 0);
    doc.Layers = {inOrder, reversed, opaque};
    const Bytes file = doc.Build();
    // One expectation serves both orders, because inOrder and reversed hold the same samples under
    // the same ids. A decoder that went by position would swap colour with alpha in the second
    // layer.
    const std::vector<Bytes> expected = Interleave(inOrder, {0, 1, 2, -1});
    for (int32_t index : {0, 1}) {
        HostLoad h;
        LoadLayerAsHost(h, file, index);
        ASSERT_EQ(h.Result, RESULT_SUCCESS);
        EXPECT_EQ(h.Rows, expected) << index;
    }
    HostLoad h;
    LoadLayerAsHost(h, file, 2);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    EXPECT_EQ(h.Info.BitsPerPixel, 24);
    // Without a channel of id -1 there is no alpha byte, so the pixel shrinks to three bytes,
    // again in id order although the file stores 1, 2, 0.
    EXPECT_EQ(h.Rows, Interleave(opaque, {0, 1, 2}));
}

TEST_F(LayerComposeTest, ChannelsOfOtherIdsAreDecodedButTakeNoPart) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    const BuiltLayer plain = Layer(4, 3, {0, 1, 2, -1});
    // Ids 4 and -4 stand between channels that are needed. Their data must be consumed in full, or
    // channels 1, 2 and -1 would be read from the wrong place.
    const BuiltLayer extra = Layer(4, 3, {0, 4, 1, -4, 2, -1});
    doc.Layers = {plain, extra};
    const Bytes file = doc.Build();
    HostLoad h;
    LoadLayerAsHost(h, file, 1);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    // The expectation comes from the plain layer: its four ids have the same samples as in the
    // extra layer, so a trace of channel 4 or -4 in the output would show as a difference.
    EXPECT_EQ(h.Rows, Interleave(plain, {0, 1, 2, -1}));
}

// The kernel's CMYK merge of the layer's inks, with the alpha bytes after it.
std::vector<Bytes> KernelCmykRows(const BuiltLayer& layer, bool withAlpha) {
    const int32_t w = layer.Right - layer.Left, h = layer.Bottom - layer.Top;
    // The samples go in as stored, in the order of ids 0 to 3, and come back as one row of
    // three-byte pixels for each line.
    const std::vector<Bytes> rgb =
        KernelCmykMerge(Samples(layer, 0), Samples(layer, 1), Samples(layer, 2), Samples(layer, 3), w, h);
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < h; ++y) {
        Bytes row;
        for (int32_t x = 0; x < w; ++x) {
            // Each output pixel takes its three merged bytes from offset 3 * x and then a fourth:
            // the layer's own alpha sample, or 255 for opaque when alpha is not wanted.
            row.insert(row.end(), rgb[size_t(y)].begin() + 3 * x, rgb[size_t(y)].begin() + 3 * x + 3);
            row.push_back(withAlpha ? Samples(layer, -1)[size_t(y) * w + x] : 255);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(LayerComposeTest, CmykInksAreInvertedAndMergedYellowMagentaCyanBlack) {
    PsdBuilder doc = FlatDocument(4, 4, 4, 4);
    // With this order, Channels[3], which is overwritten below, is the channel of id 2 and not the
    // one of id 3. The expected rows are computed after the overwrite, so they include it.
    BuiltLayer layer = Layer(5, 3, {-1, 3, 0, 2, 1});
    // An all-255 channel is no ink at all.
    std::fill(layer.Channels[3].Samples.begin(), layer.Channels[3].Samples.end(), 255);
    doc.Layers = {layer};
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    EXPECT_EQ(h.Info.BitsPerPixel, 32);
    EXPECT_EQ(h.Rows, KernelCmykRows(layer, true));
}

// ---------------------------------------------------------------------------------------------------------
// Direct decoding and composition over hand-made channel data.
// ---------------------------------------------------------------------------------------------------------
struct Channels {
    _LayerRecordStruct Record;
    std::vector<_Channellengthinfo> Entries;
    _BITMAPHANDLE* Bitmaps = nullptr;
    Bytes Data;

    Channels(int32_t w, int32_t h) {
        // Clearing the record leaves HasMask and the mask rectangle at zero; a test that wants a
        // user mask sets them before Create.
        std::memset(&Record, 0, sizeof Record);
        Record.Top = 10;
        Record.Left = 20;
        Record.Bottom = 10 + h;
        Record.Right = 20 + w;
    }
    // The array exists here only if Create succeeded, and it is then released together with its
    // bitmaps, so a test may return early from a failed ASSERT.
    ~Channels() {
        if (Bitmaps != nullptr)
            psd::FreeChannelBitmaps(Bitmaps, Record.ChannelCount);
    }
    void Add(int16_t id, uint16_t compression, const Bytes& data) {
        // The entry's length covers the two-byte compression word as well as the data, so four raw
        // samples give a length of 6.
        Entries.push_back(_Channellengthinfo{id, uint32_t(2 + data.size())});
        AppendBE16(Data, compression);
        Data.insert(Data.end(), data.begin(), data.end());
        Record.ChannelCount = uint16_t(Entries.size());
    }
    int32_t Create() {
        // The array comes from the kernel's allocator because a failing CreateChannelBitmaps
        // releases it, and FreeChannelBitmaps does so otherwise. Memory from new or a vector would
        // not fit that ownership.
        Bitmaps = static_cast<_BITMAPHANDLE*>(
            V_LocalAlloc(Entries.size(), sizeof(_BITMAPHANDLE), __LINE__, "Test"));
        // Every handle starts without BITMAP_ALLOCATED, so a channel that gets no bitmap can be
        // told from one that does.
        std::memset(Bitmaps, 0, Entries.size() * sizeof(_BITMAPHANDLE));
        const int32_t result =
            psd::CreateChannelBitmaps(Bitmaps, Record.ChannelCount, &Record, Entries.data());
        // Dropping the pointer keeps the destructor from releasing the array a second time.
        if (result != RESULT_SUCCESS)
            Bitmaps = nullptr; // released by the call
        return result;
    }
    // Decodes Data (plus trailing bytes) and reports where the file stands afterwards.
    int32_t Decode(int16_t depth = 8, int64_t* position = nullptr, const Bytes& trailing = Bytes(4, 0xEE)) {
        Bytes file = Data;
        file.insert(file.end(), trailing.begin(), trailing.end());
        const REDIRECTED_HANDLE handle = KernelControl::OpenMemoryFile(file.data(), file.size());
        const int32_t result = psd::DecodeLayerChannels(Bitmaps, &Record, Entries.data(), handle, depth);
        // The position must be taken before the handle is closed. It is reported for failed
        // decodes too.
        if (position)
            *position = V_RedirectedSeek(handle, 0, SEEK_FROM_CURRENT);
        V_RedirectedClose(handle);
        return result;
    }
    // The channel is the index in the order of Add, not the channel id. One byte per pixel is
    // enough even after a 16-bit decode, since the samples have been scaled to eight bits by then.
    Bytes Row(size_t channel, int32_t y) {
        Bytes row(size_t(Bitmaps[channel].Width));
        V_GetBitmapRowCol(&Bitmaps[channel], row.data(), y, 0, uint32_t(row.size()));
        return row;
    }
};

// Makes the row table of a packed channel: one big-endian 16-bit byte count per row, and the whole
// table stands before the first row's packets.
Bytes Counts(std::initializer_list<uint16_t> counts) {
    Bytes b;
    for (uint16_t c : counts)
        AppendBE16(b, c);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(LayerComposeTest, PackedRowIsCutAtTheWidthAndTheNextRowReadByItsOwnCount) {
    Channels c(4, 2);
    // Row 0: a literal of 6 (cut at 4) and two bytes the count includes; row 1: a run of 4.
    const Bytes row0{0x05, 1, 2, 3, 4, 5, 6, 0x77, 0x77};
    const Bytes row1{0xFD, 0x33};
    // The table holds 9 and 2. Header 0x05 announces six literal bytes, of which four fit; the 5,
    // the 6 and both 0x77 bytes are skipped because row 1 starts nine bytes after row 0. Header
    // 0xFD is -3, a run of 1 + 3 = 4 bytes of 0x33.
    c.Add(0, 1, Concat({Counts({uint16_t(row0.size()), uint16_t(row1.size())}), row0, row1}));
    // The raw channel after the packed one shows that decoding resumed at the right byte once row
    // 0 had been cut.
    c.Add(1, 0, Bytes{9, 8, 7, 6, 5, 4, 3, 2});
    ASSERT_EQ(c.Create(), RESULT_SUCCESS);
    int64_t position = 0;
    ASSERT_EQ(c.Decode(8, &position), RESULT_SUCCESS);
    // The position stops in front of the four trailing bytes, so nothing past the last channel was
    // consumed.
    EXPECT_EQ(position, int64_t(c.Data.size()));
    EXPECT_EQ(c.Row(0, 0), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(c.Row(0, 1), (Bytes{0x33, 0x33, 0x33, 0x33}));
    EXPECT_EQ(c.Row(1, 1), (Bytes{5, 4, 3, 2}));
}

TEST_F(LayerComposeTest, ZipChannelsOfEveryDepthAreReadByTheirEntrysLength) {
    // A deflated channel between others: its rows come back with the prediction undone (16-bit samples
    // scaled to 8), and the next channel is found by the entry's length, however far the stream's own end
    // lies before it.
    for (int16_t depth : {8, 16})
        for (uint16_t compression : {uint16_t(2), uint16_t(3)})
            for (int32_t width : {1, 3, 127, 129}) {
                SCOPED_TRACE(testing::Message()
                             << "depth " << depth << " compression " << compression << " width " << width);
                const int32_t height = 3;
                // A 16-bit row is twice as many bytes as the bitmap is wide, so buffer sizes and
                // offsets below are multiplied by this while the row lengths compared are not.
                const size_t sampleBytes = size_t(depth / 8);
                Bytes samples(size_t(width) * height * sampleBytes);
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = uint8_t(i * 37 + i / 5);
                Channels c(width, height);
                c.Add(-1, 0, Bytes(size_t(width) * height * sampleBytes, 0x10));
                // Compression 2 is a plain deflate stream and 3 is one with prediction. The raw
                // channels on both sides have constant samples, so a misplaced start of channel 2
                // would bring in bytes other than 0x20.
                c.Add(0, compression, ReferenceZip(samples, uint32_t(width), depth, compression == 3));
                c.Add(1, 0, Bytes(size_t(width) * height * sampleBytes, 0x20));
                ASSERT_EQ(c.Create(), RESULT_SUCCESS);
                int64_t position = 0;
                ASSERT_EQ(c.Decode(depth, &position), RESULT_SUCCESS);
                EXPECT_EQ(position, int64_t(c.Data.size()));
                for (int32_t y = 0; y < height; ++y) {
                    Bytes expected;
                    for (int32_t x = 0; x < width; ++x) {
                        const uint8_t* s = samples.data() + (size_t(y) * width + x) * sampleBytes;
                        // The samples are big-endian and the division rounds down. In the second
                        // sample, bytes 74 and 111 make 19055, and 19055 * 255 / 65535 gives 74.
                        expected.push_back(depth == 16 ? uint8_t(((s[0] << 8) | s[1]) * 255u / 65535u)
                                                       : s[0]);
                    }
                    EXPECT_EQ(c.Row(1, y), expected) << "row " << y;
                    EXPECT_EQ(c.Row(2, y), Bytes(size_t(width), 0x20))
                        << "row " << y; // 0x2020 scales to 0x20
                }
            }
}

TEST_F(LayerComposeTest, EmptyPackedMaskConsumesItsCountsAndRows) {
    Channels c(3, 1);
    // The user mask takes its size from its own rectangle, here 0 x 3, and not from the 3 x 1
    // layer.
    c.Record.HasMask = 1;
    c.Record.MaskTop = 0;
    c.Record.MaskBottom = 3;
    c.Record.MaskLeft = c.Record.MaskRight = 7; // width 0, height 3
    // Three mask rows need three counts, 6 bytes, followed by 2 + 0 + 1 = 3 bytes of packets.
    // Although no pixel comes of them, the 9 bytes must be passed over before the next channel can
    // be read.
    c.Add(-2, 1, Concat({Counts({2, 0, 1}), Bytes{0xFF, 0x01, 0x00}}));
    c.Add(0, 0, Bytes{4, 5, 6});
    ASSERT_EQ(c.Create(), RESULT_SUCCESS);
    // A channel without area gets no bitmap, and Create still succeeds.
    EXPECT_FALSE(c.Bitmaps[0].Flags & BITMAP_ALLOCATED);
    int64_t position = 0;
    ASSERT_EQ(c.Decode(8, &position), RESULT_SUCCESS);
    EXPECT_EQ(position, int64_t(c.Data.size()));
    EXPECT_EQ(c.Row(1, 0), (Bytes{4, 5, 6}));
}

TEST_F(LayerComposeTest, DecodeFailures) {
    // Each case is one channel of 4 x 2 samples. Raw data needs 8 bytes, so 5 break off in the
    // second row, and the table needs 4 bytes but has 2. A count of 13 exceeds 3 * 4 = 12 although
    // its 15 bytes are there. Header 0xFE gives a run of 3, one short of the width. Header 0x03
    // wants four literals where the count leaves two. Zip data of 12 or 4 bytes unpacks to three
    // rows or one instead of two.
    const struct {
        const char* What;
        uint16_t Compression;
        Bytes Data;
        // Usually empty, so that the file ends with the channel. The cut zip stream has eight
        // bytes after it: its entry covers 4 bytes, and the decoder may not continue the stream
        // with what follows.
        Bytes Trailing;
        int32_t Result;
    } cases[] = {
        {"compression 4", 4, Bytes{0x78, 0x9C}, Bytes{}, RESULT_UNSUPPORTED_COMPRESSION},
        {"zip stream cut short", 2, Bytes{0x78, 0x9C}, Bytes(8, 0), RESULT_BAD_FORMAT},
        {"zip stream of a row too many", 3, ReferenceZip(Bytes(12, 3), 4, 8, true), Bytes{},
         RESULT_BAD_FORMAT},
        {"zip stream of a row too few", 2, ReferenceZip(Bytes(4, 3), 4, 8, false), Bytes{},
         RESULT_BAD_FORMAT},
        {"not a deflate stream", 3, Bytes(12, 0x55), Bytes{}, RESULT_BAD_FORMAT},
        {"raw row cut short", 0, Bytes{1, 2, 3, 4, 5}, Bytes{}, RESULT_READ_FAILED},
        {"row table cut short", 1, Bytes{0, 2}, Bytes{}, RESULT_BAD_FORMAT},
        {"count beyond three rows' worth", 1, Concat({Counts({13, 2}), Bytes(15, 0)}), Bytes{},
         RESULT_BAD_FORMAT},
        {"packets stop before the row is full", 1, Concat({Counts({2, 2}), Bytes{0xFE, 1, 0xFD, 2}}), Bytes{},
         RESULT_BAD_FORMAT},
        {"literal cut by the count", 1, Concat({Counts({3, 2}), Bytes{0x03, 1, 2, 0xFD, 2}}), Bytes{},
         RESULT_BAD_FORMAT},
        {"packed row cut by the end of the file", 1, Concat({Counts({2, 9}), Bytes{0xFD, 1, 0x03}}), Bytes{},
         RESULT_NO_MEMORY},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        Channels c(4, 2);
        c.Add(0, k.Compression, k.Data);
        // Bitmaps are created from the rectangle alone, so bad channel data shows first in Decode.
        // The bitmaps stay with the fixture after the failure and are released by its destructor.
        ASSERT_EQ(c.Create(), RESULT_SUCCESS);
        EXPECT_EQ(c.Decode(8, nullptr, k.Trailing), k.Result);
    }
}

TEST_F(LayerComposeTest, SixteenBitSamplesAreScaledToEightBits) {
    // floor(s * 255 / 65535): 0, 256 -> 0; 257 -> 1; 32768 -> 127; 65534 -> 254; 65535 -> 255.
    const uint16_t values[] = {0, 256, 257, 32768, 65534, 65535};
    const Bytes expected{0, 0, 1, 127, 254, 255};
    Bytes samples;
    for (uint16_t v : values)
        AppendBE16(samples, v);
    for (uint16_t compression : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(compression);
        Channels c(3, 2);
        if (compression == 0) {
            c.Add(0, 0, samples);
        } else {
            // Each row of three samples is packed as its 6 stored bytes, high byte first, so
            // packets are undone before pairs of bytes are scaled. The counts are for packed bytes
            // and do not depend on the depth.
            const Bytes r0 = ReferencePackBits(samples.data(), 6),
                        r1 = ReferencePackBits(samples.data() + 6, 6);
            c.Add(0, 1, Concat({Counts({uint16_t(r0.size()), uint16_t(r1.size())}), r0, r1}));
        }
        ASSERT_EQ(c.Create(), RESULT_SUCCESS);
        int64_t position = 0;
        ASSERT_EQ(c.Decode(16, &position), RESULT_SUCCESS);
        EXPECT_EQ(position, int64_t(c.Data.size()));
        // The six values are split over two rows of three, in reading order.
        EXPECT_EQ(c.Row(0, 0), Bytes(expected.begin(), expected.begin() + 3));
        EXPECT_EQ(c.Row(0, 1), Bytes(expected.begin() + 3, expected.end()));
    }
}

TEST_F(LayerComposeTest, SixteenBitDocumentLayersLoadThroughTheHost) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4, 16);
    BuiltLayer layer;
    layer.Top = 0;
    layer.Left = 0;
    layer.Bottom = 2;
    layer.Right = 3;
    for (int16_t id : {-1, 0, 1, 2}) {
        Bytes s;
        for (int i = 0; i < 6; ++i)
            AppendBE16(s, uint16_t(257 * (id * 40 + 60 + i)));
        layer.Channels.push_back(BuiltChannel{id, s, uint16_t(id == 1 ? 1 : 0), 2});
    }
    doc.Layers = {layer};
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    // Four 16-bit samples per pixel; each 8-bit value v comes back as the kernel widens it.
    ASSERT_EQ(h.Info.BitsPerPixel, 64);
    ASSERT_EQ(h.Rows.size(), 2u);
    // The expectation is made by the kernel itself: an 8-bit-per-sample bitmap is filled with the
    // known values and then widened in place, so the test does not fix how the low byte is filled.
    _BITMAPHANDLE eight;
    std::memset(&eight, 0, sizeof eight);
    ASSERT_EQ(V_CreateBitmap(&eight, sizeof eight, 1, 3, 2, 32, ORDER_RGB, nullptr, 1, nullptr, 0),
              RESULT_SUCCESS);
    for (int32_t y = 0; y < 2; ++y) {
        Bytes row;
        for (int x = 0; x < 3; ++x)
            for (int16_t id : {0, 1, 2, -1})
                row.push_back(uint8_t(id * 40 + 60 + y * 3 + x));
        V_PutBitmapRow(&eight, row.data(), y, uint32_t(row.size()));
    }
    ASSERT_EQ(V_ColorResBitmap(&eight, &eight, sizeof eight, 64, COLORRES_FLAGS_DEFAULT, nullptr, nullptr, 0,
                               nullptr, nullptr),
              RESULT_SUCCESS);
    for (int32_t y = 0; y < 2; ++y) {
        Bytes row(size_t(eight.BytesPerLine));
        V_GetBitmapRow(&eight, row.data(), y, uint32_t(row.size()));
        // A row may be padded up to BytesPerLine, so the comparison takes the 3 pixels of 8 bytes
        // each.
        EXPECT_EQ(h.Rows[size_t(y)], Bytes(row.begin(), row.begin() + 24)) << y;
    }
    V_FreeBitmap(&eight);
}

TEST_F(LayerComposeTest, ModesWithoutCompositionFailAfterTheChannelsWereDecoded) {
    for (uint16_t mode : {uint16_t(0), uint16_t(2), uint16_t(7)}) {
        SCOPED_TRACE(mode);
        Channels c(2, 2);
        c.Add(0, 0, Bytes{1, 2, 3, 4});
        c.Add(1, 0, Bytes{1, 2, 3, 4});
        // With ids 0, 1 and 2 present, the refusal is due to the mode and not to a missing colour
        // channel.
        c.Add(2, 0, Bytes{1, 2, 3, 4});
        ASSERT_EQ(c.Create(), RESULT_SUCCESS);
        ASSERT_EQ(c.Decode(), RESULT_SUCCESS);
        _BITMAPHANDLE output{};
        _LayerMaskData mask{};
        EXPECT_EQ(psd::ComposeLayer(&output, &mask, nullptr, sizeof output, &c.Record, c.Bitmaps,
                                    c.Entries.data(), mode),
                  RESULT_BAD_FORMAT);
        // A refused composition leaves no bitmap in the output, so the caller has nothing to free.
        EXPECT_FALSE(output.Flags & BITMAP_ALLOCATED);
    }
}

// The channel count alone is not enough. Ids 0, 2, 4 are three channels but lack id 1, and 0, 1,
// 2, -1 are four channels but lack the fourth ink.
TEST_F(LayerComposeTest, LayerWithoutOneOfItsColourChannelsIsRefused) {
    const struct {
        uint16_t Mode;
        std::vector<int16_t> Ids;
    } cases[] = {{1, {-1}}, {1, {1, 2}}, {3, {0, 1, -1}}, {3, {0, 2, 4}}, {4, {0, 1, 2, -1}}, {4, {1, 2, 3}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << k.Mode << ", " << k.Ids.size() << " channels");
        Channels c(2, 2);
        for (int16_t id : k.Ids)
            c.Add(id, 0, Bytes{1, 2, 3, 4});
        ASSERT_EQ(c.Create(), RESULT_SUCCESS);
        ASSERT_EQ(c.Decode(), RESULT_SUCCESS);
        _BITMAPHANDLE output{};
        _BITMAPHANDLE hostMask{};
        _LayerMaskData mask{};
        EXPECT_EQ(psd::ComposeLayer(&output, &mask, &hostMask, sizeof output, &c.Record, c.Bitmaps,
                                    c.Entries.data(), k.Mode),
                  RESULT_BAD_FORMAT);
        EXPECT_FALSE(output.Flags & BITMAP_ALLOCATED);
        // The mask bitmap was asked for here, and a refusal must leave it unallocated just like
        // the output.
        EXPECT_FALSE(hostMask.Flags & BITMAP_ALLOCATED);
    }
}

TEST_F(LayerComposeTest, CmykChannelOfNoInkBecomesZeroInThePlane) {
    Channels c(2, 1);
    c.Add(0, 0, Bytes{255, 255});
    c.Add(1, 0, Bytes{0, 10});
    c.Add(2, 0, Bytes{255, 0});
    c.Add(3, 0, Bytes{200, 100});
    ASSERT_EQ(c.Create(), RESULT_SUCCESS);
    ASSERT_EQ(c.Decode(), RESULT_SUCCESS);
    _BITMAPHANDLE output{};
    _LayerMaskData mask{};
    // Composition rewrites the ink bitmaps in place as 255 - v, which the rows read afterwards
    // show: 10 becomes 245 and 200 becomes 55. The channel bitmaps no longer hold the decoded
    // samples after this call.
    ASSERT_EQ(
        psd::ComposeLayer(&output, &mask, nullptr, sizeof output, &c.Record, c.Bitmaps, c.Entries.data(), 4),
        RESULT_SUCCESS);
    EXPECT_EQ(c.Row(0, 0), (Bytes{0, 0}));
    EXPECT_EQ(c.Row(1, 0), (Bytes{255, 245}));
    EXPECT_EQ(c.Row(2, 0), (Bytes{0, 255}));
    EXPECT_EQ(c.Row(3, 0), (Bytes{55, 155}));
    EXPECT_EQ(output.Width, 2);
    EXPECT_EQ(output.BitsPerPixel, 24);
    // The output bitmap belongs to the caller on success; the fixture releases just the channels.
    V_FreeBitmap(&output);
}

// ---------------------------------------------------------------------------------------------------------
// The host's mask bitmap.
// ---------------------------------------------------------------------------------------------------------
TEST_F(LayerComposeTest, MaskBitmapCoversTheLayerWithTheMaskChannelAtItsOffset) {
    // Layer (left 10, top 20) of 8 x 6. The mask rectangle moves around it.
    const struct {
        const char* What;
        int32_t Top, Left, Bottom, Right;
    } placements[] = {
        {"inside", 21, 12, 24, 16},
        {"past the right and bottom edges", 23, 14, 29, 22},
        {"before the left and top edges", 18, 7, 22, 12},
        {"wholly outside", 40, 40, 43, 44},
        {"same as the layer", 20, 10, 26, 18},
        // No mask samples at all: the default colour over the layer.
        {"empty", 21, 12, 21, 16},
    };
    for (uint16_t mode : {uint16_t(1), uint16_t(3), uint16_t(4)}) {
        for (const auto& p : placements) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ": " << p.What);
            PsdBuilder doc = FlatDocument(mode, mode == 1 ? 1 : mode == 3 ? 3 : 4, 4, 4);
            BuiltLayer layer;
            layer.Top = 20;
            layer.Left = 10;
            layer.Bottom = 26;
            layer.Right = 18;
            const int colours = mode == 1 ? 1 : mode == 3 ? 3 : 4;
            for (int16_t id = -1; id < colours; ++id)
                layer.Channels.push_back(BuiltChannel{id, Pattern(48, uint32_t(id + 5)), 1});
            // The empty placement has width 4 and height 0, so it yields no samples while its mask
            // channel is still listed.
            const int32_t mw = p.Right - p.Left, mh = p.Bottom - p.Top;
            const Bytes maskSamples = Pattern(size_t(mw) * mh, 91);
            Bytes maskData;
            // The mask data is 20 bytes: the rectangle in the order top, left, bottom, right, then
            // the default colour, a flags byte and two bytes of padding.
            for (int32_t v : {p.Top, p.Left, p.Bottom, p.Right})
                AppendBE32(maskData, uint32_t(v));
            maskData.push_back(0x40); // default colour
            maskData.push_back(0);
            AppendBE16(maskData, 0);
            layer.MaskData = maskData;
            layer.Channels.push_back(BuiltChannel{-2, maskSamples, 1});
            doc.Layers = {layer};
            HostLoad h;
            LoadLayerAsHost(h, doc.Build(), 0, true);
            ASSERT_EQ(h.Result, RESULT_SUCCESS);
            ASSERT_TRUE(h.Mask.Flags & BITMAP_ALLOCATED);
            EXPECT_EQ(h.Mask.Width, 8);
            EXPECT_EQ(h.Mask.Height, 6);
            EXPECT_EQ(h.Mask.BitsPerPixel, 8);
            for (int32_t y = 0; y < 6; ++y) {
                Bytes row(size_t(h.Mask.BytesPerLine));
                V_GetBitmapRow(&h.Mask, row.data(), y, uint32_t(row.size()));
                Bytes expected(8, 0x40);
                for (int32_t x = 0; x < 8; ++x) {
                    // Layer pixels are moved into mask coordinates. With the mask at left 7 and
                    // top 18, pixel (0, 0) maps to column 3 and row 2, sample 2 * 5 + 3 = 13.
                    // Columns from 2 on fall outside its width of 5 and keep the default colour
                    // 0x40.
                    const int32_t mx = x + 10 - p.Left, my = y + 20 - p.Top;
                    if (mx >= 0 && mx < mw && my >= 0 && my < mh)
                        expected[size_t(x)] = maskSamples[size_t(my) * mw + mx];
                }
                EXPECT_EQ(Bytes(row.begin(), row.begin() + 8), expected) << "row " << y;
            }
        }
    }
}

TEST_F(LayerComposeTest, UserMaskIsDecodedAndIgnoredWithoutAHostMaskBitmap) {
    PsdBuilder doc = FlatDocument(3, 3, 4, 4);
    BuiltLayer layer = Layer(4, 3, {-1, 0, 1, 2});
    Bytes maskData;
    for (int32_t v : {2, 1, 5, 4})
        AppendBE32(maskData, uint32_t(v));
    // The zero bytes after the rectangle bring the mask data to 20 bytes, with a default colour of
    // 0.
    maskData.resize(20, 0);
    layer.MaskData = maskData;
    // The mask is 3 x 3, so it has 9 samples where the layer's channels have 12. Standing second,
    // it would shift the three colour channels if it were read with the layer's size.
    layer.Channels.insert(layer.Channels.begin() + 1, BuiltChannel{-2, Pattern(9, 3), 1});
    doc.Layers = {layer};
    HostLoad h;
    LoadLayerAsHost(h, doc.Build(), 0, false);
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    EXPECT_EQ(h.Rows, Interleave(layer, {0, 1, 2, -1}));
}

TEST_F(LayerComposeTest, FailingChannelBitmapReleasesTheArrayOnce) {
    bool completed = false;
    // Each round fails a later allocation until Create finishes without meeting the fault. The
    // bound of 60 ends the loop if that point is not reached, and the final check then fails.
    for (uint64_t n = 1; n < 60 && !completed; ++n) {
        SCOPED_TRACE(n);
        Channels c(3, 3);
        c.Add(-1, 0, Bytes(9, 1));
        c.Add(0, 0, Bytes(9, 2));
        c.Add(1, 0, Bytes(9, 3));
        const uint64_t before = KernelControl::AllocationCount();
        // The array itself is the test's first allocation: fail from the second on.
        KernelControl::FailAllocationAt(n + 1);
        const int32_t result = c.Create();
        // The array is allocation 1, so the fault at n + 1 was met only if more than n allocations
        // were requested. This must be known before the result can be judged.
        const bool reached = KernelControl::AllocationCount() - before > n;
        KernelControl::ClearFaults();
        if (!reached) {
            completed = true;
            EXPECT_EQ(result, RESULT_SUCCESS);
            continue;
        }
        EXPECT_LT(result, 0);
        EXPECT_EQ(c.Bitmaps, nullptr);
        // Checked while the fixture is still alive: bitmaps made before the failing one and the
        // array itself must already have been released by the call.
        EXPECT_EQ(KernelControl::Outstanding().size(), 0u) << KernelControl::OutstandingReport();
    }
    EXPECT_TRUE(completed);
}

} // namespace
