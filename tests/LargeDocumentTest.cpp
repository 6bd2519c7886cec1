// Large documents (version 2): the same structures as version 1 with wider fields. Every document here is
// built twice, as version 1 and as version 2, from the same samples, and must deliver the same rows, layers
// and channels; then what only large documents have: packed rows longer than a 16-bit count, 8-byte tagged
// block lengths, positions past 2 GiB (read and written), and lengths that lie.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/Layer.h"
#include "support/HostDriver.h"
#include "support/LayerSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

using namespace Vexaworks::Codecs::Psd;

namespace {

class LargeDocumentTest : public TrackedTest {};

// Deterministic samples: the value moves up by 7 after three bytes, and 11 is added at indices
// divisible by 5. With seed 1 the start is 12, 1, 1, 8, 8, 19, 15, 15, 15, so PackBits meets short
// runs as well as single bytes.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + (i / 3) * 7 + (i % 5 == 0 ? 11 : 0));
    return b;
}

// Builds a document without layers. The samples are the same whatever version is set afterwards,
// which is what makes two builds comparable.
PsdBuilder Composite(uint16_t mode, int16_t channels, int16_t depth, uint16_t compression, uint32_t columns,
                     uint32_t rows) {
    PsdBuilder b;
    b.ColorMode = mode;
    b.Channels = channels;
    b.Depth = depth;
    b.Columns = columns;
    b.Rows = rows;
    b.Compression = compression;
    // Bytes of one channel plane: rows are rounded up to whole bytes before multiplying. 30
    // columns at depth 1 give (30 + 7) / 8 = 4 bytes a row, so 12 bytes for 3 rows.
    const size_t plane = (size_t(columns) * size_t(depth) + 7) / 8 * rows;
    for (int16_t c = 0; c < channels; ++c)
        b.Planes.push_back(Pattern(plane, uint8_t(40 * c + 1)));
    return b;
}

// Takes the builder by value, so setting the version leaves the caller's builder as it was and
// both twins start from identical samples.
Bytes AsVersion(PsdBuilder b, uint16_t version) {
    b.Version = version;
    return b.Build();
}

// A failed ASSERT leaves this helper but not the test that called it, so callers check the load
// result themselves before they compare rows.
void LoadComposite(HostLoad& h, const Bytes& file) {
    AskInfo(h, file);
    ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
    RunLoad(h, WriteTempFile("doc.psb", file));
}

TEST_F(LargeDocumentTest, CompositesLoadAsTheirVersion1Twins) {
    struct Case {
        const char* What;
        uint16_t Mode;
        int16_t Channels, Depth;
        uint16_t Compression;
        uint32_t Columns, Rows;
    };
    const Case cases[] = {
        {"RGB 8 PackBits", PSD_MODE_RGB, 3, 8, 1, 37, 5},
        {"RGBA 8 PackBits, 5 channels stored", PSD_MODE_RGB, 5, 8, 1, 20, 4},
        {"RGB 16 raw", PSD_MODE_RGB, 3, 16, 0, 9, 3},
        {"RGB 16 PackBits", PSD_MODE_RGB, 4, 16, 1, 9, 3},
        {"grey 16 PackBits", PSD_MODE_GRAYSCALE, 1, 16, 1, 13, 4},
        {"bitmap PackBits", PSD_MODE_BITMAP, 1, 1, 1, 30, 3},
        {"CMYK PackBits", PSD_MODE_CMYK, 4, 8, 1, 11, 2},
        {"Lab 16 PackBits", PSD_MODE_LAB, 3, 16, 1, 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const PsdBuilder b = Composite(c.Mode, c.Channels, c.Depth, c.Compression, c.Columns, c.Rows);
        HostLoad v1, v2;
        LoadComposite(v1, AsVersion(b, 1));
        LoadComposite(v2, AsVersion(b, 2));
        EXPECT_EQ(v1.Info.Version, 1);
        EXPECT_EQ(v2.Info.Version, 2);
        ASSERT_EQ(v1.Result, RESULT_SUCCESS);
        ASSERT_EQ(v2.Result, RESULT_SUCCESS);
        // The pixel format must not depend on the version, otherwise the row comparison below
        // would set unlike layouts side by side.
        EXPECT_EQ(v2.Info.BitsPerPixel, v1.Info.BitsPerPixel);
        EXPECT_EQ(v2.Rows, v1.Rows);
        // A version 1 reading of the version 2 bytes would take the 8-byte length for two 4-byte ones.
        ASSERT_EQ(v2.Rows.size(), size_t(c.Rows));
    }
}

TEST_F(LargeDocumentTest, PackedRowsLongerThanASixteenBitCountLoad) {
    // 70000 bytes without runs pack to more than 65535 bytes: only a 4-byte count can hold them.
    const uint32_t width = 70000;
    PsdBuilder b = Composite(PSD_MODE_GRAYSCALE, 1, 8, 1, width, 2);
    // Neighbouring bytes differ by 37, or by 38 where i crosses a multiple of 256, so no two are
    // equal and PackBits finds no run. A literal packet holds at most 128 bytes, so a row needs at
    // least 547 header bytes and packs to 70547 bytes or more.
    for (uint32_t i = 0; i < width * 2; ++i)
        b.Planes[0][i] = uint8_t(i * 37 + (i >> 8));
    b.Version = 2;
    HostLoad h;
    LoadComposite(h, b.Build());
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    ASSERT_EQ(h.Rows.size(), 2u);
    // A version 1 twin cannot hold these rows, so they are compared with the source samples: row r
    // is the slice from r * 70000 to (r + 1) * 70000.
    for (uint32_t r = 0; r < 2; ++r)
        EXPECT_EQ(h.Rows[r], Bytes(b.Planes[0].begin() + r * width, b.Planes[0].begin() + (r + 1) * width));

    // The same long rows through the single-channel path. In a one-channel grey document, channel
    // 0 alone must equal the composite.
    HostLoad channel;
    LoadChannelAsHost(channel, b.Build(), 0);
    ASSERT_EQ(channel.Result, RESULT_SUCCESS);
    EXPECT_EQ(channel.Rows, h.Rows);
}

TEST_F(LargeDocumentTest, ChannelsLoadAloneAsInVersion1) {
    // Raw channels are found by plane size alone, packed ones by adding up the row counts before
    // them. The width of a count therefore matters just for compression 1, and raw serves as the
    // comparison.
    for (uint16_t compression : {0, 1}) {
        // Four channels in an RGB document, so index 3 reaches a channel beyond the three colours.
        const PsdBuilder b = Composite(PSD_MODE_RGB, 4, 8, compression, 17, 6);
        for (int32_t index = 0; index < 4; ++index) {
            SCOPED_TRACE(std::to_string(compression) + " channel " + std::to_string(index));
            HostLoad v1, v2;
            LoadChannelAsHost(v1, AsVersion(b, 1), index);
            LoadChannelAsHost(v2, AsVersion(b, 2), index);
            ASSERT_EQ(v2.Result, RESULT_SUCCESS);
            EXPECT_EQ(v2.Rows, v1.Rows);
        }
    }
}

// Makes a layer from its top left corner and size; Bottom and Right are exclusive. A height or
// width of 0 gives channels without samples.
BuiltLayer Layer(int32_t top, int32_t left, int32_t h, int32_t w, uint16_t compression, uint8_t seed) {
    BuiltLayer l;
    l.Top = top;
    l.Left = left;
    l.Bottom = top + h;
    l.Right = left + w;
    // Channel -1 is transparency, 0 to 2 are the colours. Spacing the seeds by 50 makes a mixed-up
    // channel visible: seed 3 gives 209 (-47 wrapped to a byte), 3, 53 and 103.
    for (int16_t id : {-1, 0, 1, 2})
        l.Channels.push_back({id, Pattern(size_t(w) * size_t(h), uint8_t(seed + 50 * id)), compression});
    return l;
}

// Tagged block with a length field of lengthBytes.
Bytes Block(const char* signature, const char* key, uint32_t lengthBytes, const Bytes& data) {
    // Writes signature, key, length and data with no padding, so callers pass data of even size.
    Bytes b;
    AppendText(b, signature);
    AppendText(b, key);
    // Big-endian, highest byte first: a size of 10 in 8 bytes is seven zeros and then 10. The size
    // is widened to 64 bits because the first shift of an 8-byte field is 56. The test before the
    // decrement lets the unsigned index stop after 0.
    for (uint32_t i = lengthBytes; i-- > 0;)
        b.push_back(uint8_t(uint64_t(data.size()) >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(LargeDocumentTest, LayersLoadAsTheirVersion1Twins) {
    PsdBuilder b = FlatDocument(PSD_MODE_RGB, 3, 8, 10);
    b.Layers.push_back(Layer(1, 2, 5, 6, 1, 3));
    b.Layers.push_back(Layer(0, 0, 0, 0, 1, 9)); // empty: its channels hold compression words only
    // Starts two rows above the document and is stored raw. Its channel data comes after that of
    // the two layers before it, so a misread channel length there would shift these samples.
    b.Layers.push_back(Layer(-2, 4, 7, 9, 0, 17));
    b.Layers[0].UnicodeName = u"Première";
    b.Layers[0].Name = "Premiere";
    b.Layers[2].Name = "raw";
    // The mask record is a big-endian rectangle, top 1, left 5, bottom 4, right 9, then default
    // colour 0x80, flags and padding: 20 bytes in all.
    b.Layers[2].MaskData = {0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 9, 0x80, 0, 0, 0};
    // Channel -2 holds the mask samples. Their number must match the rectangle above: 3 rows of 4
    // columns.
    b.Layers[2].Channels.push_back({-2, Pattern(3 * 4, 99), 1});
    for (int32_t index : {0, 1}) {
        SCOPED_TRACE(index);
        HostLoad v1, v2;
        LoadLayerAsHost(v1, AsVersion(b, 1), index, true);
        LoadLayerAsHost(v2, AsVersion(b, 2), index, true);
        ASSERT_EQ(v1.Result, RESULT_SUCCESS);
        ASSERT_EQ(v2.Result, RESULT_SUCCESS);
        EXPECT_EQ(v2.Info.Width, v1.Info.Width);
        EXPECT_EQ(v2.Info.Height, v1.Info.Height);
        EXPECT_EQ(v2.Rows, v1.Rows);
        EXPECT_EQ(v2.Name(), v1.Name());
        EXPECT_EQ(v2.Layer.Top, v1.Layer.Top);
        // Bit 0 has to agree before mask rows are read. The loop condition tests it again, so a
        // layer without it reads no rows.
        ASSERT_EQ(v2.Mask.Flags & 1, v1.Mask.Flags & 1);
        for (int32_t y = 0; y < v1.Mask.Height && (v1.Mask.Flags & 1); ++y) {
            // Each buffer takes the line size of its own bitmap, so a difference in mask width
            // shows up as unequal rows.
            Bytes a(size_t(v1.Mask.BytesPerLine)), c(size_t(v2.Mask.BytesPerLine));
            V_GetBitmapRow(&v1.Mask, a.data(), y, uint32_t(a.size()));
            V_GetBitmapRow(&v2.Mask, c.data(), y, uint32_t(c.size()));
            EXPECT_EQ(c, a) << "mask row " << y;
        }
    }
}

TEST_F(LargeDocumentTest, RenderedCompositeIsTheSameAsFromItsVersion1Twin) {
    PsdBuilder b = FlatDocument(PSD_MODE_RGB, 3, 8, 10);
    b.Layers.push_back(Layer(1, 2, 5, 6, 1, 3));
    b.Layers.push_back(Layer(-2, 4, 7, 9, 0, 17));
    // Partial opacity makes the result depend on both layers where they overlap, in rows 1 to 4
    // and columns 4 to 7.
    b.Layers[1].Opacity = 128;
    HostLoad v1, v2;
    for (uint16_t version : {1, 2}) {
        HostLoad& h = version == 1 ? v1 : v2;
        // A block whose length is 8 bytes wide in large documents, before the layer's own blocks end.
        b.Layers[1].ExtraBlocks = Block("8BIM", "FMsk", version == 1 ? 4 : 8, Pattern(12, 1));
        // Has to be set before the load, since it is the request to build the image from the
        // layers.
        h.Load.CompositeFlags = LOAD_COMPOSITE_RENDERED;
        LoadComposite(h, AsVersion(b, version));
        ASSERT_EQ(h.Result, RESULT_SUCCESS);
        // Without this check, equal rows could simply mean that both loads delivered the stored
        // composite and left the layers unread.
        EXPECT_EQ(h.Load.CompositeSource, COMPOSITE_SOURCE_RENDERED);
    }
    EXPECT_EQ(v2.Rows, v1.Rows);
}

TEST_F(LargeDocumentTest, UnicodeNameIsFoundBehindBlocksWithEightByteLengths) {
    struct Case {
        const char* What;
        Bytes Before;
        const char16_t* Expected; // the Pascal name "ansi" when the walk cannot pass the block
    };
    const Bytes data = Pattern(10, 5);
    // The last case is misread as follows: the 4-byte length 16 and the first four data bytes 16,
    // 5, 5, 12 are taken as one 8-byte length of more than 68 billion. That cannot fit in the
    // extra data, so the walk ends before luni.
    const Case cases[] = {
        {"FMsk: 8-byte length", Block("8BIM", "FMsk", 8, data), u"wide"},
        {"8B64 signature, Lr16", Block("8B64", "Lr16", 8, data), u"wide"},
        {"other keys keep 4 bytes", Block("8BIM", "lyid", 4, data), u"wide"},
        {"FMsk with a 4-byte length is misread", Block("8BIM", "FMsk", 4, Pattern(16, 5)), u"ansi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        PsdBuilder b = FlatDocument(PSD_MODE_RGB, 3, 4, 4);
        b.Version = 2;
        b.Layers.push_back(Layer(0, 0, 2, 2, 1, 1));
        b.Layers[0].Name = "ansi";
        // The builder writes its luni block first: this one goes before it by hand.
        b.Layers[0].ExtraBlocks = c.Before;
        // The luni data is a 4-byte count of UTF-16 units, here 4, followed by the big-endian
        // units of "wide". Its own length field stays 4 bytes wide in version 2.
        const Bytes luni = Block("8BIM", "luni", 4, {0, 0, 0, 4, 0, 'w', 0, 'i', 0, 'd', 0, 'e'});
        b.Layers[0].ExtraBlocks.insert(b.Layers[0].ExtraBlocks.end(), luni.begin(), luni.end());
        HostLoad h;
        LoadLayerAsHost(h, b.Build(), 0);
        ASSERT_EQ(h.Result, RESULT_SUCCESS);
        EXPECT_EQ(h.Name(), std::u16string(c.Expected));
    }
}

TEST_F(LargeDocumentTest, LyingLengthsGiveClearCodes) {
    PsdBuilder layered = FlatDocument(PSD_MODE_RGB, 3, 4, 4);
    layered.Version = 2;
    layered.Layers.push_back(Layer(0, 0, 2, 2, 1, 1));
    const Bytes good = layered.Build();
    // The header of 26 bytes and the empty colour mode length make 30, and the empty resources
    // length 4 more, so the section length stands at 34.
    const size_t section = 30 + 4; // no colour mode data, no resources
    // Skips the 8-byte section length, the 8-byte layer info length and the 2-byte layer count: 34
    // + 18 = 52.
    const size_t firstRecord = section + 8 + 8 + 2;
    // The record: rectangle and count, 4 channel entries of 10 bytes, the blend record ending in the extra
    // data length; the first channel's compression word and its first row count follow the extra data.
    const size_t extra = firstRecord + 18 + 40 + 16;
    // The extra data starts at 52 + 18 + 40 + 16 = 126, and its big-endian length is in the four
    // bytes before that. The closing 2 steps over the compression word.
    const size_t firstCount = extra +
                              ((size_t(good[extra - 4]) << 24) | (size_t(good[extra - 3]) << 16) |
                               (size_t(good[extra - 2]) << 8) | good[extra - 1]) +
                              2;
    struct Case {
        const char* What;
        size_t Offset;
        Bytes Patch;
    };
    // Patches are as wide as the field they replace. Offset 14 in the header is the row count, and
    // 0x000493E1 is 300001, one above the 300000 that version 2 allows.
    const Case cases[] = {
        {"layer section length 2^63", section, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"layer section length 2^64 - 1", section, Bytes(8, 0xFF)},
        {"layer section length past the file", section, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"layer row count 2^32 - 1", firstCount, Bytes(4, 0xFF)},
        {"layer row count past the file", firstCount, {0x10, 0, 0, 0}},
        {"rows 300001", 14, {0, 4, 0x93, 0xE1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes file = good;
        // Overwrites in place, so the file keeps its true size and just the one field lies.
        std::copy(c.Patch.begin(), c.Patch.end(), file.begin() + long(c.Offset));
        HostLoad composite;
        AskInfo(composite, file);
        // Some lies show when the header is examined, others not until rows are read, so the load
        // is tried only after a successful info call.
        if (composite.InfoResult == RESULT_SUCCESS) {
            RunLoad(composite, WriteTempFile("lying.psb", file));
            HostLoad layer;
            AskLayer(layer, file, 0);
            if (layer.InfoResult == RESULT_SUCCESS)
                RunLoad(layer, WriteTempFile("lying.psb", file));
            // A bad row count inside a layer need not disturb the composite, so one failure among
            // the composite load, the layer info and the layer load is enough.
            EXPECT_TRUE(composite.Result < 0 || layer.Result < 0 || layer.InfoResult < 0);
        } else {
            EXPECT_LT(composite.InfoResult, 0);
        }
        // Checked within the loop so that memory left behind by a failed load is reported under
        // the case that caused it.
        EXPECT_EQ(KernelControl::OutstandingBytes(), 0u);
    }
}

// A sparse file whose layer section ends past 3 GiB: the composite behind it is found with 64-bit positions.
// Version 1 cannot describe such a file and is refused.
TEST_F(LargeDocumentTest, CompositeBeyondTwoGibibytesLoads) {
    // 3 GiB + 6 is 0xC0000006: it fits 32 unsigned bits but is above the largest signed 32-bit
    // value.
    const uint64_t layerLength = (uint64_t(3) << 30) + 6;
    for (uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        PsdBuilder b = Composite(PSD_MODE_RGB, 3, 8, 1, 23, 4);
        b.Version = version;
        Bytes section;
        for (int i = 7; i >= 0; --i)
            section.push_back(uint8_t(layerLength >> (8 * i)));
        // The same length in the 4-byte field of version 1, with its top bit set.
        if (version == 1)
            section = {0xC0, 0, 0, 6};
        b.LayerSectionOverride = section;
        const Bytes built = b.Build();
        // The bytes up to and including the section length: 42 in version 2 and 38 in version 1.
        // What the builder wrote after them is the composite.
        const size_t head = 30 + 4 + section.size();
        const std::string path = WriteTempFile("far.psb", Bytes(built.begin(), built.begin() + long(head)));
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The section length counts from the end of its own field, so the composite belongs at
        // head + length, 3221225520 in version 2.
        const off_t tail = off_t(head + (version == 2 ? layerLength : 0xC0000006u));
        // Writing far past the end leaves a hole that reads as zeros, so the gap needs no buffer
        // and, where sparse files are supported, hardly any disk space.
        ASSERT_EQ(::pwrite(fd, built.data() + head, built.size() - head, tail), ssize_t(built.size() - head));
        ::close(fd);

        const std::u16string name = U16(path);
        HostLoad h;
        const REDIRECTED_HANDLE file = V_RedirectedOpen(name.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
        ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
        _INFODISPATCH info{};
        info.FileHandle = file;
        info.FileInfo = &h.Info;
        // The codec is called directly on the open file, because AskInfo works from bytes in
        // memory and this file is over 3 GiB long.
        PsdCodec codec;
        h.InfoResult = codec.fltInfo(&info);
        V_RedirectedClose(file);
        if (version == 1) {
            ::unlink(path.c_str());
            EXPECT_EQ(h.InfoResult, RESULT_BAD_FORMAT);
            continue;
        }
        EXPECT_EQ(h.InfoResult, RESULT_SUCCESS);
        // The bitmap is sized as for the same document without the gap, and the rows must be the same.
        HostLoad twin, far;
        LoadComposite(twin, AsVersion(Composite(PSD_MODE_RGB, 3, 8, 1, 23, 4), 2));
        AskInfo(far, AsVersion(Composite(PSD_MODE_RGB, 3, 8, 1, 23, 4), 2));
        // Only the file differs from the twin's load, so equal rows show that the composite was
        // found behind the gap.
        RunLoad(far, path);
        ::unlink(path.c_str());
        ASSERT_EQ(far.Result, RESULT_SUCCESS);
        EXPECT_EQ(far.Rows, twin.Rows);
    }
}

// The row writers of a large save reach past 4 GiB: a row's bytes and its 4-byte count land at 64-bit
// positions of a sparse file (composite rows through WritePackedRow, layer rows through WriteLayerRow) and
// read back through the same cursors.
TEST_F(LargeDocumentTest, RowsAreWrittenPastFourGibibytes) {
    const std::string path = WriteTempFile("far-write.psb", Bytes{});
    const std::u16string name = U16(path);
    // Both positions need more than 32 bits. Cut to 32 bits they would become 10 and 1 GiB + 3,
    // and the read at the true table position further down would not find the counts.
    const uint64_t table = (uint64_t(4) << 30) + 10, data = (uint64_t(5) << 30) + 3;
    const Bytes rowA = Pattern(300, 5), rowB(40, 0x7E);
    // Twice the row is ample: 300 bytes without runs pack to 303, one header for up to 128
    // literals.
    Bytes packed(2 * rowA.size());
    uint32_t length = 0;
    {
        const REDIRECTED_HANDLE file =
            V_RedirectedOpen(name.c_str(), REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE, REDIRECT_MODE_WRITE);
        ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
        // The cursor carries two positions, one in the table of row counts and one in the packed
        // data. Writing a row moves the first by the count width and the second by the packed
        // size.
        PackedRowCursor cursor{table, data};
        EXPECT_EQ(WritePackedRow(file, &cursor, rowA.data(), int32_t(rowA.size()), packed.data(), &length, 4),
                  RESULT_SUCCESS);
        // The layer row continues where the composite row stopped, so both writers share one table
        // and one run of data, and a single cursor can read them back.
        uint64_t layerTable = cursor.Table, layerData = cursor.Data, section = 0, channel = 0;
        EXPECT_EQ(WriteLayerRow(file, rowB.data(), int32_t(rowB.size()), &layerTable, &layerData, &section,
                                &channel, PSD_VERSION_LARGE),
                  RESULT_SUCCESS);
        // Two rows, one 4-byte count each.
        EXPECT_EQ(layerTable, table + 8);
        EXPECT_EQ(layerData, data + length + 2); // 40 equal bytes: one run
        V_RedirectedClose(file);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t counts[8] = {};
    // The counts are read with plain system calls, so an error shared by the codec's writer and
    // reader cannot hide here.
    EXPECT_EQ(::pread(fd, counts, 8, off_t(table)), 8);
    ::close(fd);
    EXPECT_EQ(GetBEField(counts, 4), length);
    // The run of 40 packs to a header byte, 257 - 40 = 217, and the value 0x7E.
    EXPECT_EQ(GetBEField(counts + 4, 4), 2u);

    const REDIRECTED_HANDLE file = V_RedirectedOpen(name.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    // Starts again at the first row. The second read finds row B only if the first one moved both
    // positions by the right amounts.
    PackedRowCursor cursor{table, data};
    Bytes a(rowA.size()), b(rowB.size());
    EXPECT_EQ(ReadPackedChannelRow(file, &cursor, packed.data(), uint32_t(packed.size()), a.data(),
                                   uint32_t(a.size()), 1, 4),
              RESULT_SUCCESS);
    EXPECT_EQ(ReadPackedChannelRow(file, &cursor, packed.data(), uint32_t(packed.size()), b.data(),
                                   uint32_t(b.size()), 1, 4),
              RESULT_SUCCESS);
    V_RedirectedClose(file);
    ::unlink(path.c_str());
    EXPECT_EQ(a, rowA);
    EXPECT_EQ(b, rowB);
}

} // namespace
