// Hostile files under the memory limit the fuzz targets use: sizes and counts a file declares but does not
// back with bytes. A declared size that needs more memory than the limit allows fails with
// RESULT_NO_MEMORY before any pixel is decoded; a declared count with few bytes behind it fails with a read
// failure after a handful of reads. Work is measured in reads and allocations, never in time.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

constexpr uint64_t kLimit = 64ull << 20;

struct Outcome {
    int32_t Info = 0;
    int32_t Load = 0;
    _FILEINFO FileInfo;
    uint64_t Reads = 0;       // reads of the query and the load together
    uint64_t Allocations = 0; // allocation calls of both
    uint64_t Rows = 0;        // rows delivered
};

struct HostRecords {
    _FILEINFO Info;
    _LAYERINFO Layer;
    _CHANNELINFO Channel;
    _BITMAPHANDLE Bitmap;
    _BITMAPHANDLE Mask;
    _LOADDISPATCH Load;
    uint64_t Rows = 0;
    HostRecords() {
        std::memset(static_cast<void*>(this), 0, sizeof *this);
        Info.StructSize = FILEINFO_FULL_SIZE;
        Layer.StructSize = LAYERINFO_SIZE;
        Layer.MaskBitmap = &Mask;
    }
    ~HostRecords() {
        V_FreeBitmap(&Bitmap);
        V_FreeBitmap(&Mask);
    }
};

// Counts the row and reads all of it, as a host copying a row of its bitmap does.
int32_t CountRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t user) {
    ++reinterpret_cast<HostRecords*>(user)->Rows;
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < bitmap->BytesPerLine; ++i)
        sum = uint8_t(sum + row[i]);
    return RESULT_SUCCESS;
}

enum class Ask { Composite, Layer, Channel };

// The query, then (when it succeeds) the load it describes, at the depth it reports.
Outcome Attempt(const Bytes& file, Ask ask = Ask::Composite, int32_t index = 0, int32_t bitsPerPixel = 0) {
    static int serial = 0;
    const std::string name = "hostile-" + std::to_string(serial++) + ".psd";
    KernelControl::RegisterMemoryFile(name, file);
    const std::u16string path = U16("mem:" + name);
    HostRecords h;
    if (ask == Ask::Layer) {
        h.Load.LayerInfo = &h.Layer;
        h.Load.LayerIndex = index;
    } else if (ask == Ask::Channel) {
        h.Load.ChannelInfo = &h.Channel;
        h.Load.ChannelIndex = index;
    }
    Outcome out;
    const uint64_t reads = KernelControl::ReadCount(), allocations = KernelControl::AllocationCount();
    psd::PsdCodec codec;
    _INFODISPATCH info{};
    info.FileHandle = V_RedirectedOpen(path.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    info.FileInfo = &h.Info;
    info.LoadRequest = ask == Ask::Composite ? nullptr : &h.Load;
    out.Info = codec.fltInfo(&info);
    V_RedirectedClose(info.FileHandle);
    if (out.Info == RESULT_SUCCESS) {
        h.Bitmap.Width = h.Info.Width;
        h.Bitmap.Height = h.Info.Height;
        h.Bitmap.BitsPerPixel = bitsPerPixel ? bitsPerPixel : h.Info.BitsPerPixel;
        h.Bitmap.BytesPerLine = int32_t((int64_t(h.Bitmap.BitsPerPixel) * h.Info.Width + 31) / 32 * 4);
        h.Load.FileName = path.c_str();
        h.Load.Bitmap = &h.Bitmap;
        h.Load.RowCallback = CountRow;
        h.Load.UserData = reinterpret_cast<uint64_t>(&h);
        h.Load.FileInfo = &h.Info;
        out.Load = codec.fltLoad(&h.Load);
    }
    out.FileInfo = h.Info;
    out.Reads = KernelControl::ReadCount() - reads;
    out.Allocations = KernelControl::AllocationCount() - allocations;
    out.Rows = h.Rows;
    KernelControl::UnregisterMemoryFile(name);
    return out;
}

class HostileInputTest : public TrackedTest {
  protected:
    void SetUp() override {
        TrackedTest::SetUp();
        KernelControl::SetMemoryLimit(kLimit);
        KernelControl::ResetPeak();
    }
    void TearDown() override {
        EXPECT_LE(KernelControl::PeakBytes(), kLimit);
        KernelControl::SetMemoryLimit(0);
        TrackedTest::TearDown();
    }
};

// An RGB document of the given size whose image data is only the compression word and `data`.
PsdBuilder Declared(uint32_t rows, uint32_t columns, uint16_t compression, const Bytes& data) {
    PsdBuilder doc;
    doc.Rows = rows;
    doc.Columns = columns;
    doc.Compression = compression;
    doc.ImageDataOverride = data.empty() ? Bytes{0} : data;
    return doc;
}

// A layer over rect whose channels hold only their compression word.
BuiltLayer HollowLayer(int32_t top, int32_t left, int32_t bottom, int32_t right) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    for (int16_t id : {-1, 0, 1, 2})
        layer.Channels.push_back(BuiltChannel{id, {}, 0, 1, true});
    layer.Name = "hollow";
    return layer;
}

TEST_F(HostileInputTest, CompositeDeclaredHugeWithoutItsBytesIsRefusedByTheQuery) {
    // 30000 x 30000 pixels, and two rows of 30 million pixels (one row alone beyond the memory limit): raw
    // planes and row count tables that are not in the file; packed rows too wide for any 16-bit count.
    const struct {
        uint32_t Rows, Columns;
        uint16_t Compression;
        int32_t Result;
    } cases[] = {
        {30000, 30000, 0, RESULT_READ_FAILED},
        {30000, 30000, 1, RESULT_READ_FAILED},
        {2, 30000000, 0, RESULT_READ_FAILED},
        {2, 30000000, 1, RESULT_BAD_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rows << " x " << c.Columns << ", compression " << c.Compression);
        const Outcome out = Attempt(Declared(c.Rows, c.Columns, c.Compression, Bytes(64, 0x11)).Build());
        EXPECT_EQ(out.Info, c.Result);
        EXPECT_EQ(out.FileInfo.Width, int32_t(c.Columns));
        EXPECT_EQ(out.Rows, 0u);
        EXPECT_LT(out.Reads, 64u);
        EXPECT_LT(KernelControl::PeakBytes(), 1u << 20);
    }
}

// Packed data of a width x height channel in the fewest bytes: runs of 129 bytes, two bytes each.
Bytes DensePackedChannel(uint32_t width, uint32_t height) {
    Bytes row;
    for (uint32_t left = width; left > 0; left -= std::min(left, 129u)) {
        row.push_back(0x80);
        row.push_back(0x42);
    }
    Bytes data;
    for (uint32_t y = 0; y < height; ++y)
        AppendBE16(data, uint16_t(row.size()));
    for (uint32_t y = 0; y < height; ++y)
        data.insert(data.end(), row.begin(), row.end());
    return data;
}

TEST_F(HostileInputTest, LayerLargerThanTheMemoryLimitIsNoMemoryBeforeAnyRow) {
    // Four channels of 4100 x 4100 samples, packed into 1 MB: their bitmaps need more than the limit.
    const Bytes packed = DensePackedChannel(4100, 4100);
    BuiltLayer layer;
    layer.Bottom = layer.Right = 4100;
    for (int16_t id : {-1, 0, 1, 2})
        layer.Channels.push_back(BuiltChannel{id, packed, 1, 1, true});
    PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
    doc.Layers = {layer};
    const Outcome out = Attempt(doc.Build(), Ask::Layer, 0);
    ASSERT_EQ(out.Info, RESULT_SUCCESS);
    EXPECT_EQ(out.FileInfo.Width, 4100);
    EXPECT_EQ(out.Load, RESULT_NO_MEMORY);
    EXPECT_EQ(out.Rows, 0u);
}

TEST_F(HostileInputTest, LayerDeclaredHugeWithoutItsBytesFailsBeforeAnyBitmap) {
    // Channel bitmaps of 30000 x 30000 pixels, of 2^31 - 1 columns by 2 rows, reaching outside the canvas:
    // the channels hold only their compression word.
    for (const BuiltLayer& layer : {HollowLayer(0, 0, 30000, 30000), HollowLayer(0, 0, 2, INT32_MAX),
                                    HollowLayer(-15000, -15000, 15000, 15000)}) {
        SCOPED_TRACE(testing::Message() << layer.Right << " x " << layer.Bottom);
        PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
        doc.Layers = {layer};
        const Outcome out = Attempt(doc.Build(), Ask::Layer, 0);
        EXPECT_EQ(out.Info, RESULT_READ_FAILED);
        EXPECT_LT(out.Allocations, 64u);
        EXPECT_LT(KernelControl::PeakBytes(), 1u << 20);
        EXPECT_EQ(out.Rows, 0u);
    }
}

TEST_F(HostileInputTest, DeflatedLayerChannelsThatCannotHoldTheirRowsFailBeforeAnyBitmap) {
    // A 30000 x 30000 layer whose deflated channels are a few bytes (no stream expands more than 1032 times),
    // and one whose channel entry claims more bytes than the file holds.
    const Bytes tiny = ReferenceZip(Bytes(64, 0), 8, 8, false);
    struct Case {
        const char* What;
        uint32_t DataLength; // 0: the stream's own
        int32_t Result;
    } cases[] = {{"tiny streams", 0, RESULT_BAD_FORMAT},
                 {"a length beyond the file", 0x7FFFFFF0u, RESULT_READ_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        BuiltLayer layer = HollowLayer(0, 0, 30000, 30000);
        for (BuiltChannel& channel : layer.Channels) {
            channel.Compression = 2;
            channel.Samples = tiny;
        }
        PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
        doc.Layers = {layer};
        Bytes file = doc.Build();
        if (c.DataLength != 0) {
            // The first channel entry's length: header 26, three section lengths, the layer info length and
            // count, the rectangle, the channel count and the id.
            const size_t entry = 26 + 4 + 4 + 4 + 4 + 2 + 16 + 2 + 2;
            PatchBE32(file, entry, c.DataLength);
        }
        const Outcome out = Attempt(file, Ask::Layer, 0);
        EXPECT_EQ(out.Info == RESULT_SUCCESS ? out.Load : out.Info, c.Result);
        EXPECT_LT(KernelControl::PeakBytes(), 1u << 20);
        EXPECT_EQ(out.Rows, 0u);
    }
}

TEST_F(HostileInputTest, LayerMaskDeclaredHugeWithoutItsBytesFailsBeforeAnyBitmap) {
    PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
    BuiltLayer layer = HollowLayer(0, 0, 2, 2);
    layer.Channels.push_back(BuiltChannel{-2, {}, 0, 1, true});
    for (uint32_t v : {0u, 0u, 30000u, 30000u})
        AppendBE32(layer.MaskData, v);
    layer.MaskData.insert(layer.MaskData.end(), {0, 0, 0, 0});
    doc.Layers = {layer};
    const Outcome out = Attempt(doc.Build(), Ask::Layer, 0);
    EXPECT_EQ(out.Info, RESULT_READ_FAILED);
    EXPECT_LT(KernelControl::PeakBytes(), 1u << 20);
    EXPECT_EQ(out.Rows, 0u);
}

TEST_F(HostileInputTest, ChannelOfAHugeDocumentWithoutItsBytesIsRefusedByTheQuery) {
    const Outcome out = Attempt(Declared(30000, 30000, 0, Bytes(10, 0)).Build(), Ask::Channel, 1);
    EXPECT_EQ(out.Info, RESULT_READ_FAILED);
    EXPECT_EQ(out.Rows, 0u);
    EXPECT_LT(KernelControl::PeakBytes(), 1u << 20);
}

// Counts that promise many records, channels or blocks, followed by a few bytes only; and a data length
// that the walk to a later layer does not trust.
TEST_F(HostileInputTest, HugeCountsWithFewBytesEndAfterAFewReads) {
    struct Case {
        const char* Name;
        Bytes File;
        bool Loads = false; // the lie is never relied on: the file loads
    };
    std::vector<Case> cases;
    {
        // 32767 layer records promised, none there.
        PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
        Bytes section;
        AppendBE32(section, 10);
        AppendBE32(section, 6);
        AppendBE16(section, 0x7FFF);
        AppendBE32(section, 0);
        doc.LayerSectionOverride = section;
        cases.push_back({"layer count 32767", doc.Build()});
        section[9] = 0x00;
        section[8] = 0x80; // -32768: 32768 records
        doc.LayerSectionOverride = section;
        cases.push_back({"layer count -32768", doc.Build()});
    }
    {
        // One record declaring 65535 channels, the file ending after a few of them.
        PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
        Bytes section;
        AppendBE32(section, 0xFFFF);
        AppendBE32(section, 0xFFF0);
        AppendBE16(section, 1);
        for (uint32_t v : {0u, 0u, 4u, 4u})
            AppendBE32(section, v);
        AppendBE16(section, 0xFFFF);
        for (int i = 0; i < 3; ++i) {
            AppendBE16(section, uint16_t(i));
            AppendBE32(section, 2);
        }
        doc.LayerSectionOverride = section;
        cases.push_back({"65535 channels", doc.Build()});
    }
    {
        // A resource section declared 4 GB long holding one truncated block.
        PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
        Bytes file = doc.Build();
        Bytes hostile(file.begin(), file.begin() + 26);
        AppendBE32(hostile, 0); // colour mode data
        AppendBE32(hostile, 0xFFFFFFF0);
        AppendText(hostile, "8BIM");
        AppendBE16(hostile, 1005);
        AppendBE16(hostile, 0);
        AppendBE32(hostile, 0x7FFFFFF0);
        cases.push_back({"resources of 4 GB", hostile});
    }
    {
        // Layer channel data lengths of 4 GB in front of the layer asked for.
        PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
        BuiltLayer solid;
        solid.Bottom = solid.Right = 4;
        for (int16_t id : {-1, 0, 1, 2})
            solid.Channels.push_back(BuiltChannel{id, Bytes(16, uint8_t(id + 9)), 0});
        doc.Layers = {solid, solid};
        Bytes file = doc.Build();
        // The first record's first channel length sits after the section and info lengths, the count,
        // the rectangle, the channel count and the channel id.
        const size_t section = 26 + 4 + 4 + doc.Resources.size();
        PatchBE32(file, section + 4 + 4 + 2 + 16 + 2 + 2, 0xFFFFFFF0);
        cases.push_back({"channel length of 4 GB", file, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (Ask ask : {Ask::Composite, Ask::Layer}) {
            const Outcome out = Attempt(c.File, ask, 1);
            const int32_t result = out.Info != RESULT_SUCCESS ? out.Info : out.Load;
            if (c.Loads)
                EXPECT_EQ(result, RESULT_SUCCESS);
            else
                EXPECT_LT(result, 0);
            EXPECT_LT(out.Reads, 100u);
            EXPECT_LT(out.Allocations, 64u);
        }
    }
}

// A host may ask for any depth the codec takes, whatever the file holds: the rows it gets stay within
// the bitmap's rows, whatever the result.
TEST_F(HostileInputTest, EveryDepthOverEveryKindOfDocument) {
    struct Kind {
        uint16_t Mode;
        int16_t Channels, Depth;
    };
    for (const Kind& k :
         {Kind{0, 1, 1}, Kind{1, 1, 8}, Kind{1, 1, 16}, Kind{1, 3, 16}, Kind{2, 1, 8}, Kind{3, 3, 8},
          Kind{3, 4, 8}, Kind{3, 5, 8}, Kind{3, 3, 16}, Kind{3, 4, 16}, Kind{4, 4, 8}, Kind{4, 5, 8},
          Kind{4, 4, 16}, Kind{8, 1, 8}, Kind{9, 3, 8}, Kind{9, 4, 8}, Kind{9, 3, 16}})
        for (uint16_t compression : {0, 1})
            for (int32_t bits : {1, 4, 8, 16, 24, 32, 48, 64}) {
                SCOPED_TRACE(testing::Message()
                             << "mode " << k.Mode << ", " << k.Channels << " x " << k.Depth
                             << " bits, compression " << compression << ", loaded at " << bits);
                PsdBuilder doc;
                doc.ColorMode = k.Mode;
                doc.Channels = k.Channels;
                doc.Depth = k.Depth;
                doc.Rows = 3;
                doc.Columns = 5;
                doc.Compression = compression;
                if (k.Mode == 2)
                    doc.ColorModeData = Bytes(768, 7);
                const size_t plane = size_t(doc.Rows) * ((doc.Columns * uint32_t(k.Depth) + 7) / 8);
                for (int16_t c = 0; c < k.Channels; ++c)
                    doc.Planes.push_back(Bytes(plane, uint8_t(0x35 * (c + 1))));
                for (Ask ask : {Ask::Composite, Ask::Channel}) {
                    const Outcome out = Attempt(doc.Build(), ask, 0, bits);
                    EXPECT_TRUE(out.Load == RESULT_SUCCESS || out.Load < 0) << out.Load;
                }
            }
}

} // namespace
