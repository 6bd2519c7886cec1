// Hostile files: sizes and counts a file declares but does not back with bytes. The query refuses what it
// would describe when its data cannot be in the file, the loads refuse it before their first allocation, and
// a declared count with few bytes behind it fails after a handful of reads. Work is measured in reads,
// allocations and bytes delivered, never in time.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "support/TestSupport.h"

#include <lcms2.h>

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
    uint64_t Delivered = 0;   // bytes of the rows delivered (padded rows, as the host receives them)
};

struct HostRecords {
    _FILEINFO Info;
    _LAYERINFO Layer;
    _CHANNELINFO Channel;
    _BITMAPHANDLE Bitmap;
    _BITMAPHANDLE Mask;
    _LOADDISPATCH Load;
    uint64_t Rows = 0;
    uint64_t Delivered = 0;
    uint64_t StopAfter = UINT64_MAX; // the host stops a load that delivers more bytes than this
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
    HostRecords* h = reinterpret_cast<HostRecords*>(user);
    ++h->Rows;
    h->Delivered += uint64_t(bitmap->BytesPerLine > 0 ? bitmap->BytesPerLine : 0);
    if (h->Delivered > h->StopAfter)
        return 0;
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < bitmap->BytesPerLine; ++i)
        sum = uint8_t(sum + row[i]);
    return RESULT_SUCCESS;
}

enum class Ask { Composite, Layer, Channel };

// How the host sizes its bitmap: from the query's answer (and only after a successful query), or from what
// it believes the file holds whatever the query said, as a host that skips or ignores the query does.
enum class Host { Asks, Insists };

// The query, then (when it succeeds, or always for a host that insists) the load it describes, at the depth
// it reports.
Outcome Attempt(const Bytes& file, Ask ask = Ask::Composite, int32_t index = 0, int32_t bitsPerPixel = 0,
                Host host = Host::Asks, int32_t width = 0, int32_t height = 0) {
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
    // Far more than any file of this size can fill: a load that gets there is stopped, and its result (0)
    // shows it.
    h.StopAfter = 1000 * uint64_t(file.size()) + (1u << 20);
    Outcome out;
    const uint64_t reads = KernelControl::ReadCount(), allocations = KernelControl::AllocationCount();
    psd::PsdCodec codec;
    _INFODISPATCH info{};
    info.FileHandle = V_RedirectedOpen(path.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    info.FileInfo = &h.Info;
    info.LoadRequest = ask == Ask::Composite ? nullptr : &h.Load;
    out.Info = codec.fltInfo(&info);
    V_RedirectedClose(info.FileHandle);
    if (host == Host::Insists) {
        h.Info.Width = width;
        h.Info.Height = height;
    }
    if (out.Info == RESULT_SUCCESS || host == Host::Insists) {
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
    out.Delivered = h.Delivered;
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
        // An Lr16 block of a 16-bit document promising 32767 records in its 2 bytes, or running past its
        // section.
        PsdBuilder doc = Declared(1, 1, 0, Bytes(7, 0));
        doc.Depth = 16;
        Bytes section;
        AppendBE32(section, 24);
        AppendBE32(section, 0);
        AppendBE32(section, 0);
        AppendText(section, "8BIMLr16");
        AppendBE32(section, 2);
        AppendBE16(section, 0x7FFF);
        AppendBE16(section, 0);
        doc.LayerSectionOverride = section;
        cases.push_back({"Lr16 block of 32767 records", doc.Build()});
        PatchBE32(section, 20, 0x7FFFFFF0);
        doc.LayerSectionOverride = section;
        cases.push_back({"Lr16 block of 2 GB", doc.Build()});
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

TEST_F(HostileInputTest, MaskDataDeclaredHugeInsideASmallRecordIsRefusedAfterAFewReads) {
    PsdBuilder doc = Declared(1, 1, 0, Bytes(3, 0));
    BuiltLayer layer = HollowLayer(0, 0, 2, 2);
    for (BuiltChannel& channel : layer.Channels)
        channel.Samples = Bytes(4, 9);
    doc.Layers = {layer};
    Bytes file = doc.Build();
    // The mask data length opens the extra data, after the record's rectangle, channels and blend record.
    const size_t section = 26 + 4 + 4 + doc.Resources.size();
    PatchBE32(file, section + 4 + 4 + 2 + 16 + 2 + 6 * 4 + 16, 0x7FFFFFF0);
    const Outcome out = Attempt(file, Ask::Layer, 0);
    EXPECT_LT(out.Info == RESULT_SUCCESS ? out.Load : out.Info, 0);
    EXPECT_LT(out.Reads, 100u);
    EXPECT_LT(KernelControl::PeakBytes(), 1u << 20);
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
                // And a layer, kept in an Lr16 block in 16-bit documents, with mask data and parameters.
                BuiltLayer layer;
                layer.Top = 1;
                layer.Bottom = layer.Right = 3;
                const uint8_t sampleBytes = uint8_t(k.Depth == 16 ? 2 : 1);
                for (int16_t id = -2; id < (k.Mode == 4 ? 4 : 3); ++id)
                    layer.Channels.push_back(
                        BuiltChannel{id, Bytes(size_t((id == -2 ? 4 : 6) * sampleBytes), uint8_t(id * 9)),
                                     compression, sampleBytes});
                for (uint32_t v : {1u, 0u, 3u, 2u})
                    AppendBE32(layer.MaskData, v);
                layer.MaskData.insert(layer.MaskData.end(), {40, 0x10, 0x01, 80, 0, 0, 0, 0});
                doc.Layers = {layer};
                if (k.Depth == 16)
                    doc.LayerBlockKey = "Lr16";
                for (Ask ask : {Ask::Composite, Ask::Channel, Ask::Layer}) {
                    const Outcome out = Attempt(doc.Build(), ask, 0, bits);
                    const int32_t result = out.Info != RESULT_SUCCESS ? out.Info : out.Load;
                    EXPECT_TRUE(result == RESULT_SUCCESS || result < 0) << result;
                }
            }
}

// ---------------------------------------------------------------------------------------------
// Every field that declares a size, at its extremes, in small documents of every mode and compression (raw,
// PackBits, ZIP and ZIP with prediction), through every request. The bound: the tracked peak stays below 16
// MB plus four times the bytes of the rows delivered (a layer holds its channel bitmaps, the composed bitmap
// and its mask at once), and the work stays in proportion to the file: at most 64 + 4 x its bytes in reads,
// and no more row bytes delivered than 130 x its bytes (a PackBits packet makes at most 129 bytes from 2).
// ---------------------------------------------------------------------------------------------
constexpr uint64_t kPeakBase = 16ull << 20;

// A size field of a document: where it stands, how wide it is, and the requests it decides.
enum Reach : unsigned { ToComposite = 1, ToChannels = 2, ToLayer = 4, ToAll = 7 };
struct SizeField {
    std::string Name;
    size_t Offset;
    int Width;         // bytes: 1, 2 or 4
    unsigned MustFail; // the requests a value beyond the document's bytes must fail
    bool Signed = false;
};

uint32_t GetBE32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Whether value makes the field declare more than a small document holds: large counts and lengths, and
// coordinates far out (-1 is a small coordinate, and -1 as a 16-bit layer count is one layer).
bool Grows(const SizeField& f, uint32_t value) {
    if (f.Width == 1)
        return value == 0xFF;
    if (f.Name == "layer count" && value == 0xFFFF)
        return false;
    if (f.Signed && value == 0xFFFFFFFFu)
        return false;
    return value >= 0x7FFF;
}

uint32_t ReadField(const Bytes& file, const SizeField& f) {
    uint32_t v = 0;
    for (int i = 0; i < f.Width; ++i)
        v = (v << 8) | file[f.Offset + size_t(i)];
    return v;
}

void WriteField(Bytes& file, const SizeField& f, uint32_t v) {
    for (int i = f.Width - 1; i >= 0; --i, v >>= 8)
        file[f.Offset + size_t(i)] = uint8_t(v);
}

// Walks a document the builder made (at most one layer) and lists its size fields.
std::vector<SizeField> SizeFields(const Bytes& file, uint16_t layerCompression, uint16_t compression) {
    // A lying channel count can leave the planes asked for where they are: no outcome is required.
    std::vector<SizeField> fields = {{"channels", 12, 2, 0},
                                     {"rows", 14, 4, ToComposite | ToChannels},
                                     {"columns", 18, 4, ToComposite | ToChannels},
                                     {"depth", 22, 2, ToAll},
                                     {"colour mode data length", 26, 4, ToAll}};
    auto be32 = [&](size_t at) { return GetBE32At(file, at); };
    const size_t resources = 30 + be32(26);
    fields.push_back({"resources length", resources, 4, ToAll});
    const size_t section = resources + 4 + be32(resources);
    fields.push_back({"layer section length", section, 4, ToAll});
    const uint32_t sectionLength = be32(section);
    if (sectionLength != 0) {
        fields.push_back({"layer info length", section + 4, 4, 0});
        fields.push_back({"layer count", section + 8, 2, ToAll});
        const size_t record = section + 10;
        const char* sides[] = {"top", "left", "bottom", "right"};
        for (int k = 0; k < 4; ++k)
            fields.push_back({std::string("layer ") + sides[k], record + 4 * size_t(k), 4, ToLayer, true});
        fields.push_back({"layer channel count", record + 16, 2, ToAll});
        const size_t channels = size_t(file[record + 16]) << 8 | file[record + 17];
        fields.push_back({"layer channel data length", record + 20, 4, 0});
        const size_t blend = record + 18 + 6 * channels;
        const size_t extra = blend + 12;
        fields.push_back({"layer extra data length", extra, 4, ToLayer});
        const uint32_t mask = be32(extra + 4);
        fields.push_back({"layer mask data length", extra + 4, 4, ToLayer});
        if (mask >= 16) {
            fields.push_back({"layer mask bottom", extra + 8 + 8, 4, ToLayer, true});
            fields.push_back({"layer mask right", extra + 8 + 12, 4, ToLayer, true});
        }
        const size_t ranges = extra + 8 + mask;
        fields.push_back({"layer blending ranges length", ranges, 4, ToLayer});
        fields.push_back({"layer name length", ranges + 4 + be32(ranges), 1, 0});
        const size_t data = extra + 4 + be32(extra);
        if (layerCompression == 1)
            fields.push_back({"layer first row count", data + 2, 2, ToLayer});
    }
    if (compression == 1)
        fields.push_back(
            {"composite first row count", section + 4 + sectionLength + 2, 2, ToComposite | ToChannels});
    return fields;
}

std::vector<uint32_t> Extremes(int width) {
    if (width == 1)
        return {0, 0xFF};
    if (width == 2)
        return {0, 1, 0x7FFF, 0x8000, 0xFFFF};
    return {0, 1, 0x7FFF, 30000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
}

struct SmallDocument {
    uint16_t Mode;
    int16_t Channels, Depth;
};

// A 5 x 3 document of the mode, its planes made of distinct bytes, with one 4 x 2 layer (and a 3 x 2 user
// mask for RGB) where the mode has layers.
PsdBuilder SmallDoc(const SmallDocument& d, uint16_t compression) {
    PsdBuilder doc;
    doc.ColorMode = d.Mode;
    doc.Channels = d.Channels;
    doc.Depth = d.Depth;
    doc.Rows = 3;
    doc.Columns = 5;
    doc.Compression = compression;
    if (d.Mode == 2)
        doc.ColorModeData = Bytes(768, 7);
    const size_t plane = size_t(doc.Rows) * ((doc.Columns * uint32_t(d.Depth) + 7) / 8);
    for (int16_t c = 0; c < d.Channels; ++c) {
        Bytes p(plane);
        for (size_t i = 0; i < plane; ++i)
            p[i] = uint8_t(0x35 * (c + 1) + i);
        doc.Planes.push_back(p);
    }
    if ((d.Mode == 1 || d.Mode == 3 || d.Mode == 4) && (d.Depth == 8 || d.Depth == 16)) {
        BuiltLayer layer;
        layer.Bottom = 2;
        layer.Right = 4;
        const uint8_t sampleBytes = uint8_t(d.Depth / 8);
        // Layers of ZIP documents keep raw channels: the composite's stream is what those documents test.
        const uint16_t layerCompression = compression == 1 ? 1 : 0;
        std::vector<int16_t> ids = d.Mode == 1   ? std::vector<int16_t>{-1, 0}
                                   : d.Mode == 3 ? std::vector<int16_t>{-1, 0, 1, 2}
                                                 : std::vector<int16_t>{0, 1, 2, 3};
        for (int16_t id : ids)
            layer.Channels.push_back(
                BuiltChannel{id, Bytes(8 * sampleBytes, uint8_t(0x40 + id)), layerCompression, sampleBytes});
        if (d.Mode == 3) {
            for (uint32_t v : {0u, 1u, 2u, 4u})
                AppendBE32(layer.MaskData, v);
            layer.MaskData.insert(layer.MaskData.end(), {0, 0, 0, 0});
            layer.Channels.push_back(
                BuiltChannel{-2, Bytes(6 * sampleBytes, 0x80), layerCompression, sampleBytes});
        }
        layer.Name = "L";
        doc.Layers = {layer};
    }
    return doc;
}

TEST_F(HostileInputTest, EverySizeFieldAtItsExtremesThroughEveryRequest) {
    // The bound is measured by the peak; the limit only keeps a regression from taking the machine with it.
    KernelControl::SetMemoryLimit(512ull << 20);
    const SmallDocument kinds[] = {{0, 1, 1}, {1, 1, 8},  {1, 1, 16}, {1, 2, 8}, {2, 1, 8},  {3, 3, 8},
                                   {3, 4, 8}, {3, 3, 16}, {4, 4, 8},  {4, 5, 8}, {4, 4, 16}, {8, 1, 8},
                                   {9, 3, 8}, {9, 3, 16}, {1, 1, 32}, {3, 3, 32}};
    size_t cases = 0, refused = 0;
    for (const SmallDocument& kind : kinds)
        for (uint16_t compression : {0, 1, 2, 3}) {
            const PsdBuilder doc = SmallDoc(kind, compression);
            const Bytes original = doc.Build();
            const bool hasLayer = !doc.Layers.empty();
            for (const SizeField& field :
                 SizeFields(original, doc.Layers.empty() ? 0 : (compression == 1 ? 1 : 0), compression))
                for (uint32_t value : Extremes(field.Width)) {
                    if (value == ReadField(original, field))
                        continue;
                    Bytes file = original;
                    WriteField(file, field, value);
                    const bool grows = Grows(field, value);
                    struct Request {
                        Ask What;
                        int32_t Index;
                        unsigned Reach;
                    };
                    std::vector<Request> requests = {{Ask::Composite, 0, ToComposite},
                                                     {Ask::Channel, 0, ToChannels},
                                                     {Ask::Channel, kind.Channels - 1, ToChannels}};
                    if (hasLayer)
                        requests.push_back({Ask::Layer, 0, ToLayer});
                    for (const Request& request : requests)
                        for (Host host : {Host::Asks, Host::Insists}) {
                            if (host == Host::Insists && request.What == Ask::Layer)
                                continue; // the layer's size is the query's to tell
                            SCOPED_TRACE(testing::Message()
                                         << "mode " << kind.Mode << ", " << kind.Channels << " x "
                                         << kind.Depth << " bits, compression " << compression << ", "
                                         << field.Name << " = " << value << ", request " << int(request.What)
                                         << " " << request.Index
                                         << (host == Host::Insists ? ", host sized from the header" : ""));
                            KernelControl::ResetPeak();
                            const uint32_t rows = GetBE32At(file, 14), columns = GetBE32At(file, 18);
                            const Outcome out = Attempt(file, request.What, request.Index, 0, host,
                                                        int32_t(std::min<uint32_t>(columns, INT32_MAX)),
                                                        int32_t(std::min<uint32_t>(rows, INT32_MAX)));
                            const int32_t result = out.Info != RESULT_SUCCESS ? out.Info : out.Load;
                            ++cases;
                            if (result < 0)
                                ++refused;
                            EXPECT_TRUE(result == RESULT_SUCCESS || result < 0) << result;
                            if (host == Host::Asks && grows && (field.MustFail & request.Reach)) {
                                EXPECT_LT(result, 0);
                            }
                            EXPECT_LE(KernelControl::PeakBytes(), kPeakBase + 4 * out.Delivered);
                            EXPECT_LE(out.Reads, 64 + 4 * file.size());
                            EXPECT_LE(out.Delivered, 130 * file.size());
                            EXPECT_EQ(KernelControl::OutstandingBytes(), 0u);
                        }
                }
        }
    std::printf("hostile sizes: %zu cases, %zu refused\n", cases, refused);
}

} // namespace

// A damaged colour profile (image resource 1039) is judged and ignored: the query, the profile call and the
// CMYK load (the one path that uses the profile) all succeed, the load converting as without a profile.
TEST_F(HostileInputTest, DamagedProfilesAreIgnoredAndTheDocumentStillLoads) {
    Bytes grey;
    {
        cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
        cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
        cmsUInt32Number size = 0;
        ASSERT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
        grey.resize(size);
        ASSERT_TRUE(cmsSaveProfileToMem(profile, grey.data(), &size));
        cmsCloseProfile(profile);
        cmsFreeToneCurve(curve);
    }
    auto cmyk = [](const Bytes& profileBlocks) {
        PsdBuilder doc;
        doc.ColorMode = 4;
        doc.Channels = 4;
        doc.Rows = 2;
        doc.Columns = 3;
        doc.Planes = {Bytes(6, 10), Bytes(6, 200), Bytes(6, 90), Bytes(6, 255)};
        doc.AddResolution(72, 1, 72, 1); // the query's walk stops here, before a block it could not pass
        doc.Resources.insert(doc.Resources.end(), profileBlocks.begin(), profileBlocks.end());
        return doc.Build();
    };
    auto block = [](uint32_t declared, const Bytes& data) {
        Bytes b = {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(uint8_t(declared >> shift));
        b.insert(b.end(), data.begin(), data.end());
        if (b.size() % 2)
            b.push_back(0);
        return b;
    };
    const Bytes garbage(300, 0xAB);
    const Bytes halfGrey(grey.begin(), grey.begin() + grey.size() / 2);
    Bytes strangeSpace = grey; // a colour space signature that names no colour space
    strangeSpace[16] = 0xF6;
    strangeSpace[17] = strangeSpace[18] = strangeSpace[19] = 0xFF;
    const struct {
        const char* What;
        Bytes Blocks;
        int32_t Status;
    } cases[] = {
        {"cut: the block runs past its section", block(100000, garbage), PROFILE_CUT},
        {"declared 2 GB in a small section", block(0x7FFFFFF0u, garbage), PROFILE_CUT},
        {"garbage", block(uint32_t(garbage.size()), garbage), PROFILE_REFUSED},
        {"a profile cut inside its own header's size", block(uint32_t(halfGrey.size()), halfGrey),
         PROFILE_REFUSED},
        {"a grey profile in a CMYK document", block(uint32_t(grey.size()), grey), PROFILE_WRONG_SPACE},
        {"a colour space that names none", block(uint32_t(strangeSpace.size()), strangeSpace),
         PROFILE_REFUSED},
        {"an empty block", block(0, {}), PROFILE_NONE},
    };
    const Outcome plain = Attempt(cmyk({}));
    ASSERT_EQ(plain.Load, RESULT_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const Bytes file = cmyk(c.Blocks);
        const Outcome got = Attempt(file);
        EXPECT_EQ(got.Info, RESULT_SUCCESS);
        EXPECT_EQ(got.Load, RESULT_SUCCESS);
        EXPECT_EQ(got.Rows, plain.Rows);
        const std::string path = WriteTempFile("profile.psd", file);
        _PROFILEINFO info{};
        ASSERT_EQ(DescribeProfile(path, &info), RESULT_SUCCESS);
        EXPECT_EQ(info.Status, c.Status);
        EXPECT_EQ(info.ColorMode, 4);
        EXPECT_LE(got.Allocations, plain.Allocations + 4) << "nothing is allocated for what is not there";
    }
}
