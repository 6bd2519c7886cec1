// The information query: header checks and depths, sizes, sections, the channel request and the layer step.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "tests/support/TestSupport.h"

#include <cstring>

using namespace Vexaworks::Codecs::Psd;

namespace {

// Byte written over the records before a query. Two of them make a char16_t of 0xA5A5 and four
// make FILLED, so a field that still reads that way was not touched.
constexpr uint8_t FILL = 0xA5;
// What an untouched 32-bit field reads as. It is negative as an int32_t, so no width, height or
// count these tests expect can be mistaken for it; unsigned fields are compared after a cast to
// uint32_t.
const int32_t FILLED = int32_t(0xA5A5A5A5u);

// The host's records around one query, prefilled so that untouched fields show.
struct Query {
    // Load holds the address of Info, and after AskLayer or AskChannel those of Layer and Channel
    // too. A copy of a Query would still point into the original, so each test builds its own in
    // place.
    _FILEINFO Info;
    _LOADDISPATCH Load;
    _LAYERINFO Layer;
    _CHANNELINFO Channel;
    uint64_t FailAllocation = 0, ShortRead = 0; // faults armed just before the query
    uint64_t Allocations = 0, Reads = 0;        // what the query used
    Query() {
        std::memset(&Info, FILL, sizeof Info);
        Info.StructSize = FILEINFO_FULL_SIZE;
        // Zeroed rather than filled: a null LayerInfo or ChannelInfo is how a request is left out,
        // and a pattern of 0xA5 bytes would look like a pointer.
        std::memset(&Load, 0, sizeof Load);
        Load.FileInfo = &Info;
        std::memset(&Layer, FILL, sizeof Layer);
        Layer.StructSize = LAYERINFO_SIZE;
        std::memset(&Channel, FILL, sizeof Channel);
    }
    // LayerIndex is both input and output. The query overwrites it with the index of a record, so
    // running one Query twice would map an already mapped index: with the second of three layers
    // empty, 1 becomes 2 and then 3.
    void AskLayer(int32_t index) {
        Load.LayerInfo = &Layer;
        Load.LayerIndex = index;
    }
    void AskChannel(int32_t index) {
        Load.ChannelInfo = &Channel;
        Load.ChannelIndex = index;
    }
    // Runs fltInfo over the bytes through a host handle, which the query must leave open.
    int32_t Run(const Bytes& file, bool withRequest = true) {
        // Opened before the faults are armed and the counters are sampled, so that whatever
        // opening the file costs is not charged to the query.
        const REDIRECTED_HANDLE h = KernelControl::OpenMemoryFile(file.data(), file.size());
        EXPECT_NE(h, INVALID_REDIRECTED_HANDLE);
        // Without the request the query sees no Load at all, whatever AskLayer or AskChannel
        // stored in it.
        _INFODISPATCH dispatch = {h, &Info, withRequest ? &Load : nullptr};
        if (FailAllocation != 0)
            KernelControl::FailAllocationAt(FailAllocation);
        if (ShortRead != 0)
            KernelControl::ShortReadAt(ShortRead);
        // The counters are running totals, so the query's own use is the difference between two
        // samples. The fault tests use that difference as the upper bound of their loops.
        const uint64_t allocations = KernelControl::AllocationCount();
        const uint64_t reads = KernelControl::ReadCount();
        const int32_t result = fltInfo(&dispatch);
        Allocations = KernelControl::AllocationCount() - allocations;
        Reads = KernelControl::ReadCount() - reads;
        // Faults are dropped before the handle is checked and closed, so that one which the query
        // never reached cannot strike the harness instead.
        KernelControl::ClearFaults();
        // Exactly one handle may be open here, the one opened above. More would mean that the
        // query leaked one, and a caller that keeps another file open during Run would fail this
        // check as well.
        EXPECT_EQ(KernelControl::OpenHandleCount(), 1);
        EXPECT_EQ(V_RedirectedSeek(h, 0, SEEK_FROM_START), 0) << "handle closed by the query";
        V_RedirectedClose(h);
        return result;
    }
    // The field has no terminator when a name fills all 64 units, so the scan is bounded by the
    // field's size and the string is built from a counted length.
    std::u16string ChannelName() const {
        size_t n = 0;
        while (n < size_t(CHANNEL_NAME_UNITS) && Channel.Name[n] != 0)
            ++n;
        return std::u16string(Channel.Name, n);
    }
};

// Each row is rounded up to a multiple of 32 bits. For 24 bits and a width of 7: 168 + 31 = 199,
// 199 / 32 = 6 words, 24 bytes a row, and 96 bytes for 4 rows. The product can wrap for extreme
// sizes, so those cases need a literal expectation.
uint64_t ExpectedMemory(uint64_t bitsPerPixel, uint64_t width, uint64_t height) {
    return (bitsPerPixel * width + 31) / 32 * 4 * height;
}

// Builds a document of 5 x 3 pixels unless told otherwise. Depth and channels are taken unchecked,
// because some tests need values that the query must refuse.
PsdBuilder Document(uint16_t mode, int16_t depth, int16_t channels, uint32_t width = 5, uint32_t height = 3) {
    PsdBuilder b;
    b.ColorMode = mode;
    b.Depth = depth;
    b.Channels = channels;
    b.Columns = width;
    b.Rows = height;
    // An indexed document carries a palette of 256 entries with three bytes each.
    if (mode == PSD_MODE_INDEXED)
        b.ColorModeData = Bytes(768, 0);
    // The planes the query requires to be in the file, for documents small enough to hold them.
    const uint64_t plane = uint64_t(height) * ((uint64_t(width) * uint64_t(depth) + 7) / 8);
    // Also keeps bad headers from asking for absurd vectors. A negative depth or channel count
    // becomes a huge unsigned number, as with 15 * uint64_t(-3), which is far above the limit, so
    // no planes are assigned. The largest size tested wraps in this product, yet still lands above
    // the limit.
    if (plane * uint64_t(channels) <= (1u << 20))
        b.Planes.assign(size_t(channels), Bytes(size_t(plane), 0));
    return b;
}

// Arguments follow the order of the file, top, left, bottom, right, and not x before y. The
// default ids are transparency (-1) and three colour channels, which gives an RGB layer four
// channels.
BuiltLayer Layer(int32_t top, int32_t left, int32_t bottom, int32_t right,
                 std::vector<int16_t> ids = {-1, 0, 1, 2}) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    // Raw samples over the rectangle, which the query requires to be in the file.
    const int64_t area = (int64_t(right) - left) * (int64_t(bottom) - top);
    for (int16_t id : ids)
        layer.Channels.push_back({id, Bytes(size_t(area > 0 ? area : 0), 0), 0});
    return layer;
}

class Info : public TrackedTest {};

// The plain query, without a request record. It pins the fields that describe the merged image
// when neither a layer nor a channel is asked for.
TEST_F(Info, DescribesTheCompositeImage) {
    PsdBuilder b = Document(PSD_MODE_RGB, 8, 3, 7, 4);
    // The second and fourth arguments are units: 1 for pixels per inch, 2 for pixels per
    // centimetre. 118 per centimetre is 118 * 2.54 = 299.72 per inch, and the expected 299 shows
    // that the fraction is cut off, not rounded.
    b.AddResolution(118, 2, 72, 1);
    Query q;
    ASSERT_EQ(q.Run(b.Build(), false), RESULT_SUCCESS);
    EXPECT_EQ(q.Info.Format, 76);
    EXPECT_EQ(q.Info.Width, 7);
    EXPECT_EQ(q.Info.Height, 4);
    EXPECT_EQ(q.Info.BitsPerPixel, 24);
    EXPECT_EQ(q.Info.MemorySize, ExpectedMemory(24, 7, 4));
    EXPECT_EQ(q.Info.ViewPerspective, 1);
    EXPECT_EQ(q.Info.Order, 0);
    EXPECT_EQ(q.Info.PageCount, 1);
    EXPECT_EQ(q.Info.ColorSpace, 0);
    EXPECT_EQ(q.Info.XResolution, 299);
    EXPECT_EQ(q.Info.YResolution, 72);
    EXPECT_EQ(q.Info.LayerCount, 0);
    EXPECT_EQ(q.Info.ChannelCount, 3);
    EXPECT_EQ(std::u16string(q.Info.Compression), u"None");
}

// Bits per pixel are not simply depth times channels. RGB stops at four channels, so 6 channels of
// 8 bits give 32; grey ignores its extra channels; 32-bit RGB and grey count as 16 bits, while
// 32-bit duotone counts as 8. CMYK with four channels is reported as 24 bits, and a fifth channel
// brings it to 32.
TEST_F(Info, DepthFollowsModeDepthAndClampedChannels) {
    struct Case {
        uint16_t Mode;
        int16_t Depth, Channels;
        int32_t Result, BitsPerPixel, ColorSpace;
    };
    // In the refused rows the last two numbers are placeholders, since the loop does not look at
    // the fields after a failure.
    const Case cases[] = {
        {PSD_MODE_BITMAP, 1, 1, RESULT_SUCCESS, 1, 0},
        {PSD_MODE_GRAYSCALE, 8, 1, RESULT_SUCCESS, 8, 0},
        {PSD_MODE_GRAYSCALE, 8, 2, RESULT_SUCCESS, 8, 0},
        {PSD_MODE_GRAYSCALE, 16, 1, RESULT_SUCCESS, 16, 0},
        {PSD_MODE_GRAYSCALE, 32, 1, RESULT_SUCCESS, 16, 0},
        {PSD_MODE_GRAYSCALE, 32, 2, RESULT_SUCCESS, 16, 0},
        {PSD_MODE_DUOTONE, 32, 1, RESULT_SUCCESS, 8, 0},
        {PSD_MODE_RGB, 32, 3, RESULT_SUCCESS, 48, 0},
        {PSD_MODE_RGB, 32, 4, RESULT_SUCCESS, 64, 0},
        {PSD_MODE_DUOTONE, 16, 1, RESULT_SUCCESS, 16, 0},
        {PSD_MODE_INDEXED, 8, 1, RESULT_SUCCESS, 8, 0},
        {PSD_MODE_RGB, 8, 3, RESULT_SUCCESS, 24, 0},
        {PSD_MODE_RGB, 8, 4, RESULT_SUCCESS, 32, 0},
        {PSD_MODE_RGB, 8, 6, RESULT_SUCCESS, 32, 0},
        {PSD_MODE_RGB, 16, 3, RESULT_SUCCESS, 48, 0},
        {PSD_MODE_RGB, 16, 4, RESULT_SUCCESS, 64, 0},
        {PSD_MODE_CMYK, 8, 4, RESULT_SUCCESS, 24, 2},
        {PSD_MODE_CMYK, 8, 5, RESULT_SUCCESS, 32, 2},
        {PSD_MODE_CMYK, 8, 6, RESULT_SUCCESS, 32, 2},
        {PSD_MODE_CMYK, 16, 4, RESULT_SUCCESS, 24, 2},
        {PSD_MODE_CMYK, 16, 5, RESULT_UNSUPPORTED_MODE, 0, 0},
        {PSD_MODE_CMYK, 8, 3, RESULT_UNSUPPORTED_MODE, 0, 0},
        {PSD_MODE_CMYK, 1, 4, RESULT_UNSUPPORTED_MODE, 0, 0},
        {PSD_MODE_LAB, 8, 3, RESULT_SUCCESS, 24, 3},
        {PSD_MODE_LAB, 16, 3, RESULT_SUCCESS, 24, 3},
        {PSD_MODE_LAB, 8, 4, RESULT_SUCCESS, 32, 3},
        {PSD_MODE_MULTICHANNEL, 8, 3, RESULT_UNSUPPORTED_MODE, 0, 0},
        {PSD_MODE_RGB, 0, 3, RESULT_BAD_FORMAT, 0, 0},
        {PSD_MODE_RGB, -8, 3, RESULT_BAD_FORMAT, 0, 0},
        {PSD_MODE_RGB, 8, 0, RESULT_BAD_FORMAT, 0, 0},
        {PSD_MODE_RGB, 8, -3, RESULT_BAD_FORMAT, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string what = "mode " + std::to_string(c.Mode) + " depth " + std::to_string(c.Depth) +
                                 " channels " + std::to_string(c.Channels);
        Query q;
        ASSERT_EQ(q.Run(Document(c.Mode, c.Depth, c.Channels).Build(), false), c.Result) << what;
        if (c.Result != RESULT_SUCCESS)
            continue;
        EXPECT_EQ(q.Info.BitsPerPixel, c.BitsPerPixel) << what;
        // For the merged image, order 2 goes with 16 bits per pixel and not with 16 bits per
        // sample: RGB at 16 bits gives 48 or 64 and keeps order 0.
        EXPECT_EQ(q.Info.Order, c.BitsPerPixel == 16 ? 2 : 0) << what;
        EXPECT_EQ(q.Info.ColorSpace, c.ColorSpace) << what;
        EXPECT_EQ(q.Info.ChannelCount, c.Channels) << what; // as stored, not clamped
        EXPECT_EQ(q.Info.MemorySize, ExpectedMemory(uint64_t(c.BitsPerPixel), 5, 3)) << what;
    }
}

TEST_F(Info, SixteenBitGreyIsOrderTwoWithPaddedRows) {
    Query q;
    ASSERT_EQ(q.Run(Document(PSD_MODE_GRAYSCALE, 16, 1, 3, 5).Build(), false), RESULT_SUCCESS);
    EXPECT_EQ(q.Info.BitsPerPixel, 16);
    EXPECT_EQ(q.Info.Order, 2);
    EXPECT_EQ(q.Info.MemorySize, 40u); // rows of 6 bytes padded to 8, five of them
}

// Each case damages one field of a document that is otherwise valid, so the refusal can be traced
// to that field. Sizes from 2^31 upwards do not fit the signed 32-bit Width and Height.
TEST_F(Info, HeadersTheCodecDoesNotReadAreRefused) {
    struct Case {
        const char* What;
        size_t Offset;
        Bytes Patch;
        int32_t Result;
    };
    const Case cases[] = {
        {"version 3", 4, {0, 3}, RESULT_BAD_FORMAT},
        {"version 0", 4, {0, 0}, RESULT_BAD_FORMAT},
        {"signature", 3, {'s'}, RESULT_BAD_FORMAT},
        {"rows of 2^31", 14, {0x80, 0, 0, 0}, RESULT_BAD_FORMAT},
        {"columns of 2^32 - 1", 18, {0xFF, 0xFF, 0xFF, 0xFF}, RESULT_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        Bytes file = Document(PSD_MODE_RGB, 8, 3).Build();
        // The patch replaces bytes in place and must not change the file's length. The offsets
        // follow the PSD header: signature at 0, version at 4, rows at 14, columns at 18, all
        // big-endian.
        std::copy(c.Patch.begin(), c.Patch.end(), file.begin() + long(c.Offset));
        Query q;
        EXPECT_EQ(q.Run(file), c.Result) << c.What;
        EXPECT_EQ(q.Info.Format, FILLED) << c.What; // refused before anything is written
    }
}

// The size must be computed in 64 bits. At 24 bits and a width of 0x7FFFFFFF a row takes
// 6442450944 bytes, more than 2^32. In the square case a row of 8 * (2^31 - 1) bytes times 2^31 -
// 1 rows comes close to 2^65, so the result saturates.
TEST_F(Info, MemorySizeNeverWraps) {
    struct Case {
        int16_t Depth, Channels;
        uint32_t Width, Height;
        uint64_t Expected;
    };
    const Case cases[] = {
        // The row alone passes 32 bits.
        {8, 3, 0x7FFFFFFF, 2, ExpectedMemory(24, 0x7FFFFFFF, 2)},
        {16, 4, 0x40000000, 1, ExpectedMemory(64, 0x40000000, 1)},
        // Row times height passes 64 bits: the largest size is reported instead.
        {16, 4, 0x7FFFFFFF, 0x7FFFFFFF, UINT64_MAX},
        {8, 3, 1, 0, 0},
    };
    for (const Case& c : cases) {
        Query q;
        // The size is written before the sections are walked; the pixels of such sizes are not in the file.
        EXPECT_EQ(q.Run(Document(PSD_MODE_RGB, c.Depth, c.Channels, c.Width, c.Height).Build(), false),
                  c.Height == 0 ? RESULT_SUCCESS : RESULT_READ_FAILED);
        EXPECT_EQ(q.Info.Width, int32_t(c.Width));
        EXPECT_EQ(q.Info.MemorySize, c.Expected) << c.Width << " x " << c.Height;
    }
}

// Words above 3 do not fail the query; they get the same name as uncompressed data.
TEST_F(Info, CompressionIsNamedForTheWordsTheCodecReads) {
    const struct {
        uint16_t Word;
        const char16_t* Name;
    } cases[] = {{0, u"None"}, {1, u"Run Length"}, {2, u"ZIP"}, {3, u"ZIP with prediction"},
                 {4, u"None"}, {0xFFFF, u"None"}};
    for (const auto& c : cases) {
        PsdBuilder b = Document(PSD_MODE_RGB, 8, 3);
        b.Compression = c.Word;
        // Packed planes from the builder for 1; 64 bytes of anything for the others.
        if (c.Word != 1)
            b.ImageDataOverride = Bytes(64, 0);
        Query q;
        ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS) << c.Word;
        EXPECT_EQ(std::u16string(q.Info.Compression), c.Name) << c.Word;
    }
}

// Fields are written as the query moves through the file, so a failure leaves the earlier ones
// filled in. XResolution shows how far it got: 300 once the resources have been read, the fill
// pattern if it stopped before or inside them.
TEST_F(Info, ShortOrBrokenSectionsEndTheQueryWithFieldsAlreadyWritten) {
    struct Case {
        const char* What;
        Bytes File;
        int32_t Result;
        int32_t XResolution;
    };
    PsdBuilder withResolution = Document(PSD_MODE_RGB, 8, 3);
    withResolution.AddResolution(300, 1, 300, 1);
    const Bytes good = withResolution.Build();
    Bytes negativeLayers = good;
    // Offset 30 holds the length of the resource section. After its 4 bytes comes one resolution
    // block of 28 bytes, a 12-byte head with 16 bytes of data, and then the length of the layer
    // section. With the top bit set that length is negative as a signed number.
    PatchBE32(negativeLayers, 30 + 4 + 28, 0x80000000u);
    Bytes badBlock = good;
    // The block needs 28 bytes but the section now claims 20.
    PatchBE32(badBlock, 30, 20); // the resolution block runs past the section
    const Case cases[] = {
        {"exactly the 30-byte header", Bytes(good.begin(), good.begin() + 30), RESULT_READ_FAILED, FILLED},
        {"no compression word", Bytes(good.begin(), good.end() - 2), RESULT_READ_FAILED, 300},
        {"negative layer section length", negativeLayers, RESULT_BAD_FORMAT, 300},
        {"resource block past the section", badBlock, RESULT_READ_FAILED, FILLED},
    };
    for (const Case& c : cases) {
        Query q;
        EXPECT_EQ(q.Run(c.File), c.Result) << c.What;
        EXPECT_EQ(q.Info.Format, 76) << c.What;
        EXPECT_EQ(q.Info.Width, 5) << c.What;
        EXPECT_EQ(q.Info.Height, 3) << c.What;
        EXPECT_EQ(q.Info.BitsPerPixel, 24) << c.What;
        EXPECT_EQ(q.Info.XResolution, c.XResolution) << c.What;
    }
}

// A channel request turns the description into that of a single plane. Colour channels get a type
// code and an empty name. Extra channels get type 0 and the alpha name at their index minus the
// number of colour channels: channel 4 of RGB takes name 4 - 3 = 1, and channel 5 of CMYK takes 5
// - 4 = 1.
TEST_F(Info, ChannelRequestNamesAndTypesOneChannel) {
    const std::u16string forty(40, u'F');
    const std::u16string sixtyFour(64, u'S');
    struct Case {
        const char* What;
        uint16_t Mode;
        int16_t Depth, Channels;
        std::vector<std::u16string> Names;
        int32_t Index;
        uint32_t Type;
        std::u16string Name;
    };
    const Case cases[] = {
        {"RGB channel 4", PSD_MODE_RGB, 8, 5, {u"Alpha 1", u"Second"}, 4, 0, u"Second"},
        {"RGB channel 3", PSD_MODE_RGB, 8, 5, {u"Alpha 1", u"Second"}, 3, 0, u"Alpha 1"},
        {"RGB channel 0", PSD_MODE_RGB, 8, 5, {u"Alpha 1", u"Second"}, 0, 1, u""},
        {"Lab channel 1", PSD_MODE_LAB, 8, 3, {}, 1, 11, u""},
        {"CMYK channel 3 of 6", PSD_MODE_CMYK, 8, 6, {u"x", u"y"}, 3, 7, u""},
        {"CMYK channel 5 of 6", PSD_MODE_CMYK, 8, 6, {u"x", u"y"}, 5, 0, u"y"},
        {"16-bit grey extra", PSD_MODE_GRAYSCALE, 16, 2, {u"Mask"}, 1, 0, u"Mask"},
        {"name of 40 units, whole", PSD_MODE_RGB, 8, 4, {forty}, 3, 0, forty},
        {"name of 64 units, whole", PSD_MODE_RGB, 8, 4, {sixtyFour}, 3, 0, sixtyFour},
        {"indexed", PSD_MODE_INDEXED, 8, 2, {u"Alpha"}, 1, 0, u"Alpha"},
        {"32-bit RGB alpha, at 16 bits", PSD_MODE_RGB, 32, 4, {u"Alpha"}, 3, 0, u"Alpha"},
        {"32-bit grey, at 16 bits", PSD_MODE_GRAYSCALE, 32, 1, {}, 0, 8, u""},
    };
    for (const Case& c : cases) {
        PsdBuilder b = Document(c.Mode, c.Depth, c.Channels, 9, 2);
        if (!c.Names.empty())
            b.AddAlphaNames(c.Names);
        Query q;
        q.AskChannel(c.Index);
        ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS) << c.What;
        EXPECT_EQ(q.Channel.ChannelType, c.Type) << c.What;
        EXPECT_EQ(q.ChannelName(), c.Name) << c.What;
        // The whole 64-unit field is written: zero after a shorter name.
        for (size_t u = c.Name.size(); u < size_t(CHANNEL_NAME_UNITS); ++u)
            EXPECT_EQ(q.Channel.Name[u], 0) << c.What << " unit " << u;
        // The query fills in the type and the name but leaves this field of the record to the
        // host.
        EXPECT_EQ(q.Channel.HostField, uint32_t(FILLED)) << c.What;
        // 32-bit channels are delivered at 16 bits.
        const int32_t bits = c.Depth == 32 ? 16 : c.Depth;
        EXPECT_EQ(q.Info.BitsPerPixel, bits) << c.What;
        // Order 2 holds for a single channel at 8 bits too, unlike the 8-bit merged image, which
        // has order 0.
        EXPECT_EQ(q.Info.Order, 2) << c.What;
        // A row of 9 samples is padded from 9 to 12 bytes at 8 bits, and from 18 to 20 bytes at 16
        // bits, which makes 24 and 40 bytes for two rows.
        EXPECT_EQ(q.Info.MemorySize, ExpectedMemory(uint64_t(bits), 9, 2)) << c.What;
        EXPECT_EQ(q.Info.ChannelCount, c.Channels) << c.What;
        EXPECT_EQ(q.Info.LayerCount, 0) << c.What; // the layer step still ran
    }
}

// With five channels the valid indexes are 0 to 4, so 5 is the first one outside. The query still
// succeeds, and the merged image stays described: ChannelCount is 5 and the depth is that of four
// clamped channels. A host has to compare its index with ChannelCount to notice.
TEST_F(Info, ChannelIndexOutsideTheFileIsAnsweredWithNothing) {
    for (int32_t index : {5, 6, -1, INT32_MIN}) {
        PsdBuilder b = Document(PSD_MODE_RGB, 8, 5);
        b.AddAlphaNames({u"a", u"b"});
        b.Layers = {Layer(0, 0, 2, 2)};
        Query q;
        q.AskChannel(index);
        q.AskLayer(0);
        ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS) << index;
        EXPECT_EQ(q.Info.ChannelCount, 5) << index;
        EXPECT_EQ(q.Info.BitsPerPixel, 32) << index;
        EXPECT_EQ(q.Channel.ChannelType, uint32_t(FILLED)) << index;
        EXPECT_EQ(q.Channel.Name[0], char16_t(0xA5A5)) << index;
        // Nothing else: no layer step either.
        EXPECT_EQ(q.Info.LayerCount, FILLED) << index;
        EXPECT_EQ(q.Layer.Left, FILLED) << index;
    }
}

TEST_F(Info, ShortRecordsGetNoChannelAnswerButTheLayerStep) {
    PsdBuilder b = Document(PSD_MODE_RGB, 8, 4);
    b.Layers = {Layer(1, 2, 5, 8)};
    Query q;
    // With this smaller size the query leaves ChannelCount alone and skips the channel request,
    // while the layer step goes on and reports 8 - 2 = 6 by 5 - 1 = 4.
    q.Info.StructSize = 2184;
    q.AskChannel(3);
    q.AskLayer(0);
    ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS);
    EXPECT_EQ(q.Info.ChannelCount, FILLED);
    EXPECT_EQ(q.Channel.ChannelType, uint32_t(FILLED));
    EXPECT_EQ(q.Info.LayerCount, 1);
    EXPECT_EQ(q.Info.Width, 6);
    EXPECT_EQ(q.Info.Height, 4);
    EXPECT_EQ(q.Layer.Left, 2);
    EXPECT_EQ(q.Layer.Top, 1);
}

// The host counts only layers that have pixels, while the file's records include the empty ones.
// The query translates the first count into the second and stores the result in LayerIndex. With
// record 1 empty, index 1 becomes record 2. Indexes 2 and 3 both become 3, the number of records,
// and -1 stays as it is.
TEST_F(Info, LayerRequestsCountNonEmptyLayersAndMapTheIndex) {
    struct Case {
        int32_t Index;
        int32_t MappedIndex;
        bool Described;
        int32_t Width, Height, Left, Top;
    };
    // Records: 10 x 20 at (1, 2); Bottom 0; 30 x 40 at (3, 4).
    const Case cases[] = {
        {0, 0, true, 10, 20, 1, 2},
        {1, 2, true, 30, 40, 3, 4},
        // A third non-empty layer does not exist: the index is carried past the last record, so that the
        // load refuses it, and the composite is described.
        {2, 3, false, 5, 3, FILLED, FILLED},
        {3, 3, false, 5, 3, FILLED, FILLED},
        {-1, -1, false, 5, 3, FILLED, FILLED},
    };
    for (const Case& c : cases) {
        PsdBuilder b = Document(PSD_MODE_RGB, 8, 3);
        // The middle record is the one passed over. LayerCount is therefore 2 although the file
        // holds three records.
        b.Layers = {Layer(2, 1, 22, 11), Layer(5, 5, 0, 9), Layer(4, 3, 44, 33)};
        Query q;
        q.AskLayer(c.Index);
        ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS) << c.Index;
        EXPECT_EQ(q.Info.LayerCount, 2) << c.Index;
        EXPECT_EQ(q.Load.LayerIndex, c.MappedIndex) << c.Index;
        EXPECT_EQ(q.Info.Width, c.Width) << c.Index;
        EXPECT_EQ(q.Info.Height, c.Height) << c.Index;
        EXPECT_EQ(q.Layer.Left, c.Left) << c.Index;
        EXPECT_EQ(q.Layer.Top, c.Top) << c.Index;
        // The default layer has four channels of 8 bits, whereas the composite of this document
        // has three.
        EXPECT_EQ(q.Info.BitsPerPixel, c.Described ? 32 : 24) << c.Index;
        EXPECT_EQ(q.Info.MemorySize,
                  ExpectedMemory(uint64_t(q.Info.BitsPerPixel), uint64_t(c.Width), uint64_t(c.Height)))
            << c.Index;
    }
}

// Matches the load's row callback. The user data carries the address of an int32_t, which must
// outlive the load. Returning 1 lets the load go on to the next row.
int32_t CountRows(_FILEINFO*, _BITMAPHANDLE*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t userData) {
    ++*reinterpret_cast<int32_t*>(userData);
    return 1;
}

// The host's exchange: the query maps the index, the load reads the record it names.
// The host's exchange: the query maps the index among non-empty layers to a record index, and the load
// reads the record it names; an index past the non-empty layers is carried past the last record and
// refused by the load, a negative one is kept and refused too.
TEST_F(Info, TheLoadReadsTheRecordTheQueryMappedTo) {
    struct Case {
        int32_t Index;
        int32_t LoadResult;
        int32_t Rows;
    };
    // Row counts are the heights of the mapped records: index 0 is record 0 with 2 rows, index 1
    // is record 2 with 7 - 3 = 4 rows. A load that used the host's index unmapped would meet the
    // empty record 1 instead.
    const Case cases[] = {{0, RESULT_SUCCESS, 2},
                          {1, RESULT_SUCCESS, 4},
                          {2, RESULT_LAYER_NOT_FOUND, 0},
                          {-1, RESULT_LAYER_NOT_FOUND, 0}};
    PsdBuilder b = Document(PSD_MODE_RGB, 8, 3, 8, 8);
    b.Layers = {Layer(0, 0, 2, 3), Layer(0, 1, 0, 1), Layer(3, 2, 7, 5)};
    for (BuiltLayer& layer : b.Layers)
        for (BuiltChannel& channel : layer.Channels)
            channel.Samples = Bytes(size_t((layer.Right - layer.Left) * (layer.Bottom - layer.Top)), 0x40);
    b.Planes = std::vector<Bytes>(3, Bytes(64, 0x80));
    const Bytes file = b.Build();
    // The query reads through a handle but the load is given a file name, so the same bytes are
    // needed on disk too.
    const std::string path = WriteTempFile("layers.psd", file);
    // Load.FileName points into this string, so it is declared outside the loop and outlives each
    // load.
    const std::u16string name = U16(path);
    for (const Case& c : cases) {
        Query q;
        q.AskLayer(c.Index);
        ASSERT_EQ(q.Run(file), RESULT_SUCCESS) << c.Index;
        _BITMAPHANDLE bitmap;
        std::memset(&bitmap, 0, sizeof bitmap);
        // The bitmap takes its shape from the query's answer, as a host's would. For the two
        // refused indexes that is the 8 x 8 composite.
        ASSERT_EQ(V_InitBitmap(&bitmap, sizeof bitmap, q.Info.Width, q.Info.Height, q.Info.BitsPerPixel), 1);
        int32_t rows = 0;
        q.Load.FileName = name.c_str();
        q.Load.Bitmap = &bitmap;
        q.Load.RowCallback = CountRows;
        q.Load.UserData = reinterpret_cast<uint64_t>(&rows);
        // Layer was prefilled with 0xA5 bytes, so this pointer is garbage until it is cleared. The
        // query has no use for it, but the load could take it for a mask bitmap.
        q.Layer.MaskBitmap = nullptr;
        PsdCodec codec;
        EXPECT_EQ(codec.fltLoad(&q.Load), c.LoadResult) << c.Index;
        EXPECT_EQ(rows, c.Rows) << c.Index;
        // The test owns the bitmap whether or not the load succeeded.
        V_FreeBitmap(&bitmap);
    }
}

TEST_F(Info, IndexIsKeptWhenEveryLayerHasPixels) {
    PsdBuilder b = Document(PSD_MODE_RGB, 8, 3);
    b.Layers = {Layer(0, 0, 1, 1), Layer(0, 0, 2, 3)};
    // A PSD file may store its layer count as a negative number; the magnitude is the count. The
    // query must report 2 here and still find the second record.
    b.LayerCountOverride = -2;
    Query q;
    q.AskLayer(1);
    ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS);
    EXPECT_EQ(q.Info.LayerCount, 2);
    EXPECT_EQ(q.Load.LayerIndex, 1);
    EXPECT_EQ(q.Info.Width, 3);
    EXPECT_EQ(q.Info.Height, 2);
}

// A layer's depth follows its own channel list and not the header. Transparency raises grey and
// duotone to 32 bits, at 16 bits per sample too, and takes RGB and Lab from 24 to 32. User masks
// (-2) are left out, and so is the transparency of CMYK, whose four colour channels already make
// 32.
TEST_F(Info, LayerDepthCountsTheChannelsTheLayerLoadsWith) {
    struct Case {
        const char* What;
        uint16_t Mode;
        int16_t Depth, Channels;
        std::vector<int16_t> Ids;
        int32_t BitsPerPixel;
    };
    const Case cases[] = {
        {"RGB with transparency", PSD_MODE_RGB, 8, 3, {-1, 0, 1, 2}, 32},
        {"RGB without transparency", PSD_MODE_RGB, 8, 3, {0, 1, 2}, 24},
        {"RGB user mask not counted", PSD_MODE_RGB, 8, 3, {-2, -1, 0, 1, 2}, 32},
        {"grey 8 with transparency", PSD_MODE_GRAYSCALE, 8, 1, {-1, 0}, 32},
        {"grey 8 without", PSD_MODE_GRAYSCALE, 8, 1, {0}, 8},
        {"grey 16 with transparency", PSD_MODE_GRAYSCALE, 16, 1, {-1, 0}, 32},
        {"CMYK transparency not counted", PSD_MODE_CMYK, 8, 4, {-1, 0, 1, 2, 3}, 32},
        {"Lab with transparency", PSD_MODE_LAB, 8, 3, {-1, 0, 1, 2}, 32},
        {"Lab without", PSD_MODE_LAB, 8, 3, {0, 1, 2}, 24},
        {"duotone with transparency", PSD_MODE_DUOTONE, 8, 1, {-1, 0}, 32},
        {"duotone 16 without", PSD_MODE_DUOTONE, 16, 1, {0}, 16},
        {"no channels", PSD_MODE_RGB, 8, 3, {}, 0},
    };
    for (const Case& c : cases) {
        PsdBuilder b = Document(c.Mode, c.Depth, c.Channels);
        b.Layers = {Layer(0, 0, 2, 2, c.Ids)};
        Query q;
        q.AskLayer(0);
        ASSERT_EQ(q.Run(b.Build()), RESULT_SUCCESS) << c.What;
        EXPECT_EQ(q.Info.BitsPerPixel, c.BitsPerPixel) << c.What;
    }
}

// Lengths and rectangles in the layer section are checked before they are used. Data that ends too
// early is a read failure; values that cannot be valid are a format error.
TEST_F(Info, HostileLayerSectionsFailCleanly) {
    struct Case {
        const char* What;
        Bytes Section;
        bool AskLayer;
        int32_t Result;
    };
    Bytes huge;
    // The section length of 6 covers the 4-byte length of the layer info and its 2 bytes of
    // content, which are just the record count. As a signed word 0x8000 is -32768, hence the 32768
    // records.
    AppendBE32(huge, 6);
    AppendBE32(huge, 2);
    AppendBE16(huge, 0x8000); // 32768 records announced, none present
    PsdBuilder negative;
    negative.Layers = {Layer(0, 0, 2, 2)};
    Bytes negativeE = negative.LayerSection();
    // Adds up to offset 64: two lengths of 4 bytes, the 2-byte count, a rectangle and channel
    // count of 18, four channel entries of 6, and 12 bytes of blend settings. The length of the
    // extra data follows, set here to -256.
    PatchBE32(negativeE, 4 + 4 + 2 + 18 + 4 * 6 + 12, 0xFFFFFF00u);
    PsdBuilder inverted;
    // The width is 4 - 10 = -6 while Bottom is 5. This record is not passed over as empty, unlike
    // those with Bottom 0 in the other tests, but is refused.
    inverted.Layers = {Layer(0, 10, 5, 4)};
    // Patched after building: the rectangle of the record at section offset 10 (top, left, bottom, right).
    PsdBuilder wideLayer;
    wideLayer.Layers = {Layer(0, 0, 5, 5)};
    Bytes wide = wideLayer.LayerSection();
    // Giving these edges to Layer() would make it allocate samples for the whole area, so a small
    // layer is built first and only its rectangle is changed. The width becomes 2^32 - 1, which
    // overflows if it is computed in 32 bits.
    PatchBE32(wide, 10 + 4, uint32_t(INT32_MIN));
    PatchBE32(wide, 10 + 12, uint32_t(INT32_MAX));
    const Case cases[] = {
        {"32768 records, none there", huge, false, RESULT_READ_FAILED},
        {"negative extra length", negativeE, false, RESULT_BAD_FORMAT},
        {"Right below Left", inverted.LayerSection(), true, RESULT_BAD_FORMAT},
        {"width beyond 32 bits", wide, true, RESULT_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        PsdBuilder b = Document(PSD_MODE_RGB, 8, 3);
        b.LayerSectionOverride = c.Section;
        Query q;
        if (c.AskLayer)
            q.AskLayer(0);
        EXPECT_EQ(q.Run(b.Build()), c.Result) << c.What;
    }
}

// A document that takes every allocation and most reads of the query: names, a channel and a layer.
Bytes FullDocument() {
    PsdBuilder b = Document(PSD_MODE_RGB, 8, 5, 6, 6);
    b.AddResolution(72, 1, 72, 1);
    b.AddAlphaNames({u"Alpha", u"Beta"});
    // The empty record in the middle makes the index mapping take part as well: layer 1 becomes
    // record 2.
    b.Layers = {Layer(0, 0, 3, 3), Layer(0, 0, 0, 0), Layer(1, 1, 4, 5)};
    return b.Build();
}

// A clean run counts the allocations, then each of them is made to fail in turn. The outstanding
// bytes must come back to zero whichever one fails, so every exit of the query has to release what
// was taken before it.
TEST_F(Info, EveryFailingAllocationIsReportedAndReleasesTheRest) {
    const Bytes file = FullDocument();
    Query clean;
    clean.AskChannel(4);
    clean.AskLayer(1);
    ASSERT_EQ(clean.Run(file), RESULT_SUCCESS);
    EXPECT_EQ(clean.Load.LayerIndex, 2);
    EXPECT_EQ(clean.ChannelName(), u"Beta");
    // Guards the loop below, which would pass without testing anything if the count were zero.
    ASSERT_GE(clean.Allocations, 3u); // channel table, layer records, channel entries
    for (uint64_t n = 1; n <= clean.Allocations; ++n) {
        // A fresh Query for each round, because the previous one has had its LayerIndex and
        // records rewritten.
        Query q;
        q.AskChannel(4);
        q.AskLayer(1);
        q.FailAllocation = n;
        EXPECT_EQ(q.Run(file), RESULT_NO_MEMORY) << n;
        EXPECT_EQ(KernelControl::OutstandingBytes(), 0u) << n << "\n" << KernelControl::OutstandingReport();
    }
}

// The same sweep for reads. Here success is also accepted, so the result alone proves little; the
// memory check in each round and the failure count at the end carry the test.
TEST_F(Info, EveryShortReadEndsCleanly) {
    const Bytes file = FullDocument();
    Query clean;
    clean.AskChannel(4);
    clean.AskLayer(1);
    ASSERT_EQ(clean.Run(file), RESULT_SUCCESS);
    ASSERT_GT(clean.Reads, 10u);
    int failures = 0;
    for (uint64_t n = 1; n <= clean.Reads; ++n) {
        Query q;
        q.AskChannel(4);
        q.AskLayer(1);
        q.ShortRead = n;
        const int32_t result = q.Run(file);
        // Only the name search may fail without failing the query.
        EXPECT_TRUE(result == RESULT_SUCCESS || result == RESULT_READ_FAILED) << n << ": " << result;
        failures += result != RESULT_SUCCESS;
        EXPECT_EQ(KernelControl::OutstandingBytes(), 0u) << n << "\n" << KernelControl::OutstandingReport();
    }
    // If no round had failed, the short reads would not have reached the query, and the loop would
    // have shown nothing.
    EXPECT_GT(failures, 0);
}

// Both a dispatch without an Info record and a missing dispatch must return an error instead of
// being dereferenced. The calls go straight to fltInfo because Run always supplies an Info record.
// The handle remains the test's to close.
TEST_F(Info, NoRecordToFillIsRefused) {
    const Bytes file = Document(PSD_MODE_RGB, 8, 3).Build();
    const REDIRECTED_HANDLE h = KernelControl::OpenMemoryFile(file.data(), file.size());
    _INFODISPATCH dispatch = {h, nullptr, nullptr};
    EXPECT_EQ(fltInfo(&dispatch), RESULT_BAD_FORMAT);
    EXPECT_EQ(fltInfo(nullptr), RESULT_BAD_FORMAT);
    V_RedirectedClose(h);
}

} // namespace
