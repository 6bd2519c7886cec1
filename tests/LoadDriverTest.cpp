// The load driver: request checks, the walk to the image data, the palette and 16-bit fields of the output
// bitmap, the choice of path, stopping by the callback and the clean-up on every exit (temporary copies
// included).
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "Platform/WindowsServices/WindowsSettings.h"
#include "support/TestFiles.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <sys/stat.h>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

// Runs whole loads through the codec and records what the host would see. LoadName turns a Request
// into a load request, and CollectRow receives the rows through a Sink whose address travels in
// UserData. What the driver may release before it returns, such as the palette, is copied during
// the first row; Bitmap shows the state after the load. Tests build a small document, write it to
// a temporary file, load it and compare the result code, the rows and what is left over: handles,
// memory, temporary files and the bitmap's palette.
struct Loaded {
    int32_t Result = 0;
    std::vector<Bytes> Rows;
    std::vector<uint32_t> Flags;
    int32_t ColorCount = -1;       // as the bitmap held it during the first row
    std::vector<_RGBQUAD> Palette; // likewise
    _BITMAPHANDLE Bitmap{};        // after the load
    int32_t TempFilesDuringLoad = -1;
    bool RecordsPassed = true; // every row came with the request's FileInfo and Bitmap
};

// What the callback needs to know. It lives on the stack of LoadName, which is long enough because
// rows arrive only while the load runs.
struct Sink {
    Loaded* Out;
    // The bytes that hold pixels, without the padding at the end of a bitmap line.
    size_t RowBytes;
    // Index of the row at which the callback returns StopWith; -1 matches no row, so the load runs
    // to its end.
    int32_t StopAt;
    int32_t StopWith;
    std::string WatchDir;
    const _FILEINFO* FileInfo;
};

// Counts the names that begin with PSD, the prefix by which these tests recognise the driver's
// temporary copies. Searching backwards from position 0 can only match at the start.
int32_t CountPsdFiles(const std::string& dir) {
    int32_t n = 0;
    for (const std::string& name : ListDirectory(dir))
        if (name.rfind("PSD", 0) == 0)
            ++n;
    return n;
}

// Plays the host's row callback: checks the records it is given, takes a snapshot at the first
// row, then stores the row or stops the load.
int32_t CollectRow(_FILEINFO* fileInfo, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                   int32_t, uint64_t user) {
    Sink* sink = reinterpret_cast<Sink*>(user);
    if (fileInfo != sink->FileInfo || bitmap != &sink->Out->Bitmap)
        sink->Out->RecordsPassed = false;
    // Done before the stop test, so a load stopped at row 0 still gets its snapshot.
    if (sink->Out->Rows.empty()) {
        sink->Out->ColorCount = bitmap->ColorCount;
        // The colours are copied because a composite load frees the palette before it returns.
        if (bitmap->Palette && bitmap->ColorCount > 0)
            sink->Out->Palette.assign(bitmap->Palette, bitmap->Palette + bitmap->ColorCount);
        if (!sink->WatchDir.empty())
            sink->Out->TempFilesDuringLoad = CountPsdFiles(sink->WatchDir);
    }
    // The row that stops the load is not stored. With StopAt 5, rows 0 to 4 are kept.
    if (index == sink->StopAt)
        return sink->StopWith;
    // Copied by value, so the result does not depend on what happens to the row buffer after the
    // callback returns.
    sink->Out->Rows.emplace_back(row, row + sink->RowBytes);
    sink->Out->Flags.push_back(flags);
    return RESULT_SUCCESS;
}

// The defaults describe a 1 x 1 load in 24 bits with no layer or channel request and no stop.
struct Request {
    int32_t Bpp = 24;
    int32_t Width = 1;
    int32_t Height = 1;
    _FILEINFO* FileInfo = nullptr;
    _LAYERINFO* LayerInfo = nullptr;
    _CHANNELINFO* ChannelInfo = nullptr;
    int32_t ChannelIndex = 0;
    int32_t StopAt = -1;
    int32_t StopWith = 0;
    std::string WatchDir;
    bool HostPalette = false; // the bitmap comes with a grey palette, bottom-up rows and order 1
};

// Takes a pointer so that a test can pass no name at all. A palette that the load leaves in the
// returned Bitmap belongs to the test, which must free it.
Loaded LoadName(const std::u16string* name, const Request& q) {
    Loaded out;
    out.Bitmap.Width = q.Width;
    out.Bitmap.Height = q.Height;
    out.Bitmap.BitsPerPixel = q.Bpp;
    // Lines are padded to 4 bytes. Two pixels of 24 bits are 48 bits, so (48 + 31) / 32 * 4 gives
    // 8 bytes, of which the sink keeps the first 6.
    out.Bitmap.BytesPerLine = (q.Bpp * q.Width + 31) / 32 * 4;
    // Gives the bitmap values the driver would change, so a test can tell whether the load got as
    // far as touching it.
    if (q.HostPalette) {
        out.Bitmap.ViewPerspective = 4;
        out.Bitmap.Order = ORDER_BGR;
        EXPECT_EQ(V_CreateBitmapGrayPalette(&out.Bitmap), RESULT_SUCCESS);
    }
    Sink sink{&out, size_t((q.Bpp * q.Width + 7) / 8), q.StopAt, q.StopWith, q.WatchDir, q.FileInfo};
    _LOADDISPATCH load{};
    load.FileName = name ? name->c_str() : nullptr;
    load.Bitmap = &out.Bitmap;
    load.RowCallback = CollectRow;
    load.UserData = reinterpret_cast<uint64_t>(&sink);
    load.FileInfo = q.FileInfo;
    load.LayerInfo = q.LayerInfo;
    load.ChannelInfo = q.ChannelInfo;
    load.ChannelIndex = q.ChannelIndex;
    psd::PsdCodec codec;
    out.Result = codec.fltLoad(&load);
    return out;
}

// The converted name is held in a local, because the request stores only a pointer to its
// characters.
Loaded LoadPath(const std::string& path, const Request& q) {
    const std::u16string name = U16(path);
    return LoadName(&name, q);
}

PsdBuilder Rgb2x2() {
    PsdBuilder doc;
    doc.Rows = 2;
    doc.Columns = 2;
    // One plane per channel, as the file stores them: red 1 to 4, green 5 to 8, blue 9 to 12.
    doc.Planes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    return doc;
}

// The same pixels interleaved, red first: the top left one is 1, 5, 9. The rows are listed without
// line padding.
const std::vector<Bytes> kRgb2x2Rows = {{1, 5, 9, 2, 6, 10}, {3, 7, 11, 4, 8, 12}};

Request RgbRequest(int32_t width = 2, int32_t height = 2) {
    Request q;
    q.Width = width;
    q.Height = height;
    return q;
}

// Grey, 1 x rows, pixel r = r.
PsdBuilder GreyColumn(uint32_t rows) {
    PsdBuilder doc;
    doc.ColorMode = 1;
    doc.Channels = 1;
    doc.Rows = rows;
    // The value of a pixel is its row number, so a row that is lost or out of place shows in the
    // data. Past 256 rows the values would repeat.
    Bytes plane;
    for (uint32_t r = 0; r < rows; ++r)
        plane.push_back(uint8_t(r));
    doc.Planes = {plane};
    return doc;
}

class LoadDriverTest : public TrackedTest {
  protected:
    // Drives and the temporary directory are settings of the whole process and must not reach the
    // next test.
    void TearDown() override {
        WindowsSettings::ClearDrives();
        WindowsSettings::SetTempDirectory("");
        TrackedTest::TearDown();
    }
    // A directory that plays a removable drive R:, and a temporary directory to watch.
    std::string UseRemovableDrive() {
        // The marker is written only to learn which directory the test files go to; its contents
        // do not matter.
        const std::string marker = WriteTempFile("marker", {});
        const std::string base = marker.substr(0, marker.rfind('/'));
        const std::string drive = base + "/drive", temp = base + "/temp";
        mkdir(drive.c_str(), 0700);
        mkdir(temp.c_str(), 0700);
        // From here on a name on R: leads to the drive directory and counts as removable, which
        // makes the driver work on a copy in the temporary directory.
        WindowsSettings::SetDrive('R', drive, MEDIA_TYPE_REMOVABLE);
        WindowsSettings::SetTempDirectory(temp);
        TempDir = temp;
        return drive;
    }
    std::string TempDir;
};

// A wrong depth wins over a missing file name, and the unchanged read count shows that the
// existing file was not read.
TEST_F(LoadDriverTest, BitsPerPixelIsCheckedBeforeAnythingElse) {
    const std::string path = WriteTempFile("rgb.psd", Rgb2x2().Build());
    for (int32_t bpp : {2, 12, 0, -24, 3, 96, 128}) {
        SCOPED_TRACE(bpp);
        Request q = RgbRequest();
        q.Bpp = bpp;
        EXPECT_EQ(LoadName(nullptr, q).Result, RESULT_UNSUPPORTED_BPP);
        // Taken before the load, since the counter runs on through the whole test.
        const uint64_t reads = KernelControl::ReadCount();
        Loaded got = LoadPath(path, q);
        EXPECT_EQ(got.Result, RESULT_UNSUPPORTED_BPP);
        EXPECT_EQ(KernelControl::ReadCount(), reads);
        EXPECT_TRUE(got.Rows.empty());
    }
}

// The file ends after 6 bytes, inside the header. A read failure therefore means that the depth
// was accepted and the driver went on to the file.
TEST_F(LoadDriverTest, OneAndFourBitsPerPixelPassTheDepthCheck) {
    const std::string path = WriteTempFile("short.psd", Bytes{'8', 'B', 'P', 'S', 0, 1});
    for (int32_t bpp : {1, 4, 8, 16, 24, 32, 48, 64}) {
        Request q;
        q.Bpp = bpp;
        EXPECT_EQ(LoadPath(path, q).Result, RESULT_READ_FAILED) << bpp;
    }
}

TEST_F(LoadDriverTest, NullFileNameOpensNothing) {
    const uint64_t reads = KernelControl::ReadCount();
    EXPECT_EQ(LoadName(nullptr, RgbRequest()).Result, RESULT_NO_FILE_NAME);
    EXPECT_EQ(KernelControl::ReadCount(), reads);
}

// Fills the request in step by step: no request, then a name without a bitmap, then a bitmap
// without a callback. A missing bitmap is reported as an unsupported depth.
TEST_F(LoadDriverTest, NullRecordsAndCallbackAreRefused) {
    psd::PsdCodec codec;
    EXPECT_EQ(codec.fltLoad(nullptr), RESULT_BAD_FORMAT);
    const std::u16string name = U16(WriteTempFile("rgb.psd", Rgb2x2().Build()));
    _LOADDISPATCH load{};
    load.FileName = name.c_str();
    EXPECT_EQ(codec.fltLoad(&load), RESULT_UNSUPPORTED_BPP);
    _BITMAPHANDLE bitmap{};
    bitmap.Width = bitmap.Height = 2;
    bitmap.BitsPerPixel = 24;
    load.Bitmap = &bitmap;
    EXPECT_EQ(codec.fltLoad(&load), RESULT_BAD_FORMAT);
}

// 259 units and the terminator fit the source path; 260 units are refused, never cut to a name that may
// be another file.
TEST_F(LoadDriverTest, FileNameOfTwoHundredSixtyUnitsIsRefusedNotCut) {
    const std::string marker = WriteTempFile("m", {});
    // Cutting off the one-letter name leaves the directory with its final slash.
    const std::string dir = marker.substr(0, marker.size() - 1);
    // Keeps the subtraction below well above zero; as an unsigned value it would otherwise wrap to
    // a huge length.
    ASSERT_LT(dir.size(), 200u);
    const std::string fits = dir + std::string(259 - dir.size() - 4, 'a') + ".psd";
    ASSERT_EQ(fits.size(), 259u);
    // WriteTempFile takes a name within the directory, so the directory part is removed again.
    WriteTempFile(fits.substr(dir.size()), Rgb2x2().Build());
    Loaded got = LoadPath(fits, RgbRequest());
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows, kRgb2x2Rows);

    // Cut to 259 units this name would be the file above.
    EXPECT_EQ(LoadPath(fits + "x", RgbRequest()).Result, RESULT_NO_FILE_NAME);
    // A name far above the limit gets the same answer as one that is a single unit too long.
    EXPECT_EQ(LoadPath(fits + std::string(300, 'x'), RgbRequest()).Result, RESULT_NO_FILE_NAME);
}

TEST_F(LoadDriverTest, MissingFileIsOpenFailed) {
    EXPECT_EQ(LoadPath("/nonexistent-dir/none.psd", RgbRequest()).Result, RESULT_OPEN_FAILED);
    const std::string drive = UseRemovableDrive();
    // On a removable drive the driver makes a copy first, so a missing source must leave no file
    // behind in the temporary directory.
    const std::u16string name = u"R:\\missing.psd";
    EXPECT_EQ(LoadName(&name, RgbRequest()).Result, RESULT_OPEN_FAILED);
    EXPECT_EQ(CountPsdFiles(TempDir), 0);
}

// A callback result other than 1 ends the load with that value, after the clean-up.
TEST_F(LoadDriverTest, CallbackStopsTheLoadWithItsResult) {
    const std::string path = WriteTempFile("grey.psd", GreyColumn(9).Build());
    // 0 and the negative value could be taken for the driver's own codes, and the last one is an
    // error code the driver uses itself. All four must come back unchanged.
    for (int32_t stop : {0, 7, -3, RESULT_NO_MEMORY}) {
        SCOPED_TRACE(stop);
        Request q;
        q.Bpp = 8;
        q.Height = 9;
        q.StopAt = 5;
        q.StopWith = stop;
        Loaded got = LoadPath(path, q);
        EXPECT_EQ(got.Result, stop);
        ASSERT_EQ(got.Rows.size(), 5u);
        // Rows 0 to 4 were delivered before the stop, and the last of them holds the value 4.
        EXPECT_EQ(got.Rows[4], Bytes{4});
        EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
        EXPECT_EQ(KernelControl::OutstandingBytes(), 0u);
    }
}

TEST_F(LoadDriverTest, CopyFromRemovableMediaIsDeletedOnEveryExit) {
    const std::string drive = UseRemovableDrive();
    const Bytes grey = GreyColumn(9).Build();
    // Written directly, because these files must lie in the directory that stands for the drive.
    FILE* f = fopen((drive + "/grey.psd").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(grey.data(), 1, grey.size(), f);
    fclose(f);
    f = fopen((drive + "/short.psd").c_str(), "wb");
    // 20 bytes are less than the 26 of the header, so the load fails after the copy has been made.
    fwrite(grey.data(), 1, 20, f);
    fclose(f);

    const std::u16string name = u"R:\\grey.psd";
    Request q;
    q.Bpp = 8;
    q.Height = 9;
    q.WatchDir = TempDir;
    Loaded got = LoadName(&name, q);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows.size(), 9u);
    // The copy exists while rows are delivered and is gone after the load. Without the first
    // check, a driver that makes no copy would pass as well.
    EXPECT_EQ(got.TempFilesDuringLoad, 1);
    EXPECT_EQ(CountPsdFiles(TempDir), 0);

    // StopWith is still 0, so the stopped load returns 0. The copy has to go on this exit too.
    q.StopAt = 5;
    EXPECT_EQ(LoadName(&name, q).Result, 0);
    EXPECT_EQ(CountPsdFiles(TempDir), 0);

    // A forward slash after the drive letter has to work as well: a read failure, not an open
    // failure, shows that the file was found.
    const std::u16string shortName = u"R:/short.psd";
    EXPECT_EQ(LoadName(&shortName, q).Result, RESULT_READ_FAILED);
    EXPECT_EQ(CountPsdFiles(TempDir), 0);
    EXPECT_EQ(KernelControl::OpenHandleCount(), 0);
}

TEST_F(LoadDriverTest, IndexedPaletteComesFromTheColourModeData) {
    PsdBuilder doc;
    doc.ColorMode = 2;
    doc.Channels = 1;
    doc.Columns = 3;
    // The palette is stored as 256 reds, 256 greens and 256 blues. The planes differ, so a mix-up
    // is seen: index 5 gives 5, 10 + 17 = 27 and 15 + 34 = 49.
    for (int plane = 0; plane < 3; ++plane)
        for (int i = 0; i < 256; ++i)
            doc.ColorModeData.push_back(uint8_t(i * (plane + 1) + plane * 17));
    doc.Planes = {{5, 0, 255}};
    Request q;
    q.Bpp = 8;
    q.Width = 3;
    Loaded got = LoadPath(WriteTempFile("indexed.psd", doc.Build()), q);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows[0], (Bytes{5, 0, 255}));
    EXPECT_EQ(got.ColorCount, 256);
    ASSERT_EQ(got.Palette.size(), 256u);
    const _RGBQUAD& e = got.Palette[5];
    EXPECT_EQ(e.Red, doc.ColorModeData[5]);
    EXPECT_EQ(e.Green, doc.ColorModeData[256 + 5]);
    EXPECT_EQ(e.Blue, doc.ColorModeData[512 + 5]);
    EXPECT_EQ(e.Reserved, 0);

    // Fewer than 768 bytes of colour mode data cannot hold the palette.
    doc.ColorModeData.resize(700);
    EXPECT_EQ(LoadPath(WriteTempFile("short-palette.psd", doc.Build()), q).Result, RESULT_BAD_FORMAT);
}

// One document kind and what the bitmap must hold: ColorCount as seen during the first row, Order
// after the load. A count of 0 stands for a bitmap without a palette.
struct BitmapFieldsCase {
    const char* Name;
    uint16_t Mode;
    int16_t Depth;
    int32_t Bpp;
    int32_t ColorCount;
    int32_t Order;
};

TEST_F(LoadDriverTest, OutputBitmapFieldsFollowTheMode) {
    const BitmapFieldsCase cases[] = {
        {"bitmap", 0, 1, 1, 2, 0},
        {"grey 8", 1, 8, 8, 256, 0},
        {"duotone", 8, 8, 8, 256, 0},
        {"grey 16", 1, 16, 16, 0, 2},
        {"rgb", 3, 8, 24, 0, 0},
        // 16-bit colour samples are little-endian too, but only 16-bit grey is sample order 2.
        {"rgb 16", 3, 16, 48, 0, 0},
    };
    for (const BitmapFieldsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PsdBuilder doc;
        doc.ColorMode = c.Mode;
        doc.Depth = c.Depth;
        doc.Channels = c.Mode == 3 ? 3 : 1;
        if (c.Mode == 8)
            doc.ColorModeData = Bytes(26, 0x11); // duotone inks and curves, skipped
        // One pixel per plane. Both bytes of a 16-bit sample are equal, so the swap to
        // little-endian does not show in the row; Order is what is tested here.
        for (int i = 0; i < doc.Channels; ++i)
            doc.Planes.push_back(Bytes(c.Depth == 16 ? 2 : 1, uint8_t(0x80 + i)));
        Request q;
        q.Bpp = c.Bpp;
        Loaded got = LoadPath(WriteTempFile("fields.psd", doc.Build()), q);
        ASSERT_EQ(got.Result, RESULT_SUCCESS);
        EXPECT_EQ(got.ColorCount, c.ColorCount);
        EXPECT_EQ(got.Bitmap.ViewPerspective, 1);
        EXPECT_EQ(got.Bitmap.Order, c.Order);
        if (c.Mode == 0) {
            ASSERT_EQ(got.Palette.size(), 2u);
            // In bitmap mode a 0 bit is white and a 1 bit is black, so entry 0 sums to 3 * 255 and
            // entry 1 to 0.
            EXPECT_EQ(got.Palette[0].Red + got.Palette[0].Green + got.Palette[0].Blue, 3 * 255);
            EXPECT_EQ(got.Palette[1].Red + got.Palette[1].Green + got.Palette[1].Blue, 0);
        }
        if (c.ColorCount == 256) {
            ASSERT_EQ(got.Palette.size(), 256u);
            // The palette is a grey ramp, where entry i has the value i. Duotone documents get it
            // too, as their ink data are skipped.
            EXPECT_EQ(got.Palette[200].Red, 200);
            EXPECT_EQ(got.Palette[200].Blue, 200);
        }
        // 16-bit grey has no palette; the bitmap describes its range instead, bits 0 to 15 and
        // values 0 to 65535.
        if (c.Bpp == 16) {
            EXPECT_TRUE(got.Palette.empty());
            EXPECT_EQ(got.Bitmap.LowBit, 0);
            EXPECT_EQ(got.Bitmap.HighBit, 15);
            EXPECT_EQ(got.Bitmap.MinValue, 0);
            EXPECT_EQ(got.Bitmap.MaxValue, 65535);
            EXPECT_EQ(got.Rows[0], (Bytes{0x80, 0x80}));
        }
    }
}

// The image data is found after the three sections whatever they hold; empty ones put it at offset 40.
TEST_F(LoadDriverTest, WalksPastEverySectionToTheImageData) {
    // Variant 0 leaves the three sections empty, and the others fill one each. The 13 bytes of
    // variant 1 show that an odd length is skipped as it stands, without rounding.
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        PsdBuilder doc = Rgb2x2();
        if (variant == 1)
            doc.ColorModeData = Bytes(13, 0xEE);
        if (variant == 2)
            doc.AddResolution(300, 1, 300, 1);
        if (variant == 3) {
            BuiltLayer layer;
            layer.Bottom = layer.Right = 1;
            layer.Channels = {{0, {1}, 0}, {1, {2}, 0}, {2, {3}, 1}};
            layer.Name = "one";
            doc.Layers = {layer};
        }
        const Bytes file = doc.Build();
        if (variant == 0) {
            // 26 bytes of header, three empty lengths of 4 bytes and the compression word make 40;
            // four pixels in three planes add 12.
            ASSERT_EQ(file.size(), 40u + 12u);
        }
        Loaded got = LoadPath(WriteTempFile("walk.psd", file), RgbRequest());
        ASSERT_EQ(got.Result, RESULT_SUCCESS);
        EXPECT_EQ(got.Rows, kRgb2x2Rows);
    }
}

TEST_F(LoadDriverTest, NegativeSectionLengthsAreBadFormat) {
    const Bytes file = Rgb2x2().Build();
    // With empty sections the length fields follow the header directly, at 26, 30 and 34. Both
    // values have the top bit set, so as signed numbers they would move the walk backwards.
    for (size_t offset : {26u, 30u, 34u}) {
        for (uint32_t length : {0x80000000u, 0xFFFFFFF0u}) {
            SCOPED_TRACE(offset);
            Bytes bad = file;
            PatchBE32(bad, offset, length);
            EXPECT_EQ(LoadPath(WriteTempFile("negative.psd", bad), RgbRequest()).Result, RESULT_BAD_FORMAT);
        }
    }
}

// Cut anywhere before the image data, the file is a read failure.
TEST_F(LoadDriverTest, TruncatedBeforeTheImageDataIsReadFailed) {
    PsdBuilder doc = Rgb2x2();
    doc.AddResolution(72, 1, 72, 1);
    const Bytes file = doc.Build();
    // The document ends with 4 pixels in 3 planes, so this is the offset of the first sample. The
    // compression word lies before it and is among the places where the file is cut.
    const size_t imageData = file.size() - 12;
    for (size_t size = 0; size < imageData; ++size) {
        SCOPED_TRACE(size);
        Loaded got =
            LoadPath(WriteTempFile("cut.psd", Bytes(file.begin(), file.begin() + long(size))), RgbRequest());
        EXPECT_EQ(got.Result, RESULT_READ_FAILED);
        EXPECT_TRUE(got.Rows.empty());
    }
}

// Layer and channel requests need a full _FILEINFO; otherwise the composite image is loaded.
TEST_F(LoadDriverTest, ShortFileInfoLoadsTheCompositeWhateverIsRequested) {
    const std::string path = WriteTempFile("rgb.psd", Rgb2x2().Build());
    _LAYERINFO layer{};
    layer.StructSize = 548;
    _CHANNELINFO channel{};
    _FILEINFO info{};
    // 0 stands for no record at all, and the other sizes are 4 bytes and 1 byte short of the full
    // 2188.
    for (uint32_t size : {0u, 2184u, 2187u}) {
        SCOPED_TRACE(size);
        info.StructSize = size;
        Request q = RgbRequest();
        q.FileInfo = size ? &info : nullptr;
        q.LayerInfo = &layer;
        q.ChannelInfo = &channel;
        Loaded got = LoadPath(path, q);
        ASSERT_EQ(got.Result, RESULT_SUCCESS);
        EXPECT_EQ(got.Rows, kRgb2x2Rows);
        EXPECT_TRUE(got.RecordsPassed);
    }
    info.StructSize = 2188;
    Request q = RgbRequest();
    q.FileInfo = &info;
    q.LayerInfo = &layer;
    q.ChannelInfo = &channel;
    // At the full size the layer request counts, and this file has no layers. The channel request
    // is set too, but the layer request comes first.
    EXPECT_EQ(LoadPath(path, q).Result, RESULT_BAD_LAYER_SETUP);

    // A full record with only a channel request runs the channel path: channel 1 as grey.
    q.LayerInfo = nullptr;
    // Channel 1 is the green plane 5, 6, 7, 8, delivered as two 8-bit rows of two pixels.
    q.ChannelIndex = 1;
    q.Bpp = 8;
    Loaded got = LoadPath(path, q);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows, (std::vector<Bytes>{{5, 6}, {7, 8}}));
    EXPECT_TRUE(got.RecordsPassed);
}

// The palette the driver attaches is released after a composite load, and kept for the host after a layer
// request that succeeded.
TEST_F(LoadDriverTest, OnlyASuccessfulLayerRequestKeepsTheBitmapPalette) {
    PsdBuilder doc = GreyColumn(2);
    BuiltLayer layer;
    layer.Bottom = 2;
    layer.Right = 1;
    // The layer holds 9 and 8 while the composite holds 0 and 1, so the rows show which of the two
    // was loaded.
    layer.Channels = {{0, {9, 8}, 0}};
    doc.Layers = {layer};
    const std::string path = WriteTempFile("layer.psd", doc.Build());
    _FILEINFO info{};
    info.StructSize = FILEINFO_FULL_SIZE;
    Request q;
    q.Bpp = 8;
    q.Height = 2;
    q.FileInfo = &info;
    Loaded composite = LoadPath(path, q);
    ASSERT_EQ(composite.Result, RESULT_SUCCESS);
    EXPECT_EQ(composite.ColorCount, 256);
    // ColorCount was taken during the first row, when the palette was there. After the load the
    // pointer is null.
    EXPECT_EQ(composite.Bitmap.Palette, nullptr);

    _LAYERINFO layerInfo{};
    layerInfo.StructSize = LAYERINFO_SIZE;
    q.LayerInfo = &layerInfo;
    Loaded got = LoadPath(path, q);
    ASSERT_EQ(got.Result, RESULT_SUCCESS);
    EXPECT_EQ(got.Rows, (std::vector<Bytes>{{9}, {8}}));
    EXPECT_TRUE(got.RecordsPassed);
    EXPECT_NE(got.Bitmap.Palette, nullptr);
    EXPECT_EQ(got.Bitmap.ColorCount, 256);
    // After a successful layer load the palette belongs to the host, here the test.
    V_FreeBitmap(&got.Bitmap);
}

// The driver touches the host's bitmap only from the palette step on: a load that ends before it (header,
// depth, section walk) leaves the bitmap's palette and fields as the host made them; one that ends after it
// releases the bitmap.
TEST_F(LoadDriverTest, ExitsBeforeThePaletteStepLeaveTheHostBitmapAlone) {
    const Bytes grey = GreyColumn(3).Build();
    Bytes negativeLength = grey;
    // Grey documents have empty colour mode data here, so offset 30 is the length of the
    // resources.
    PatchBE32(negativeLength, 30, 0x80000000u);
    Bytes oddDepth = grey;
    // The depth is a big-endian 16-bit field at offset 22; 24 is not a sample depth the driver
    // takes.
    oddDepth[22] = 0;
    oddDepth[23] = 24;
    const struct {
        const char* Name;
        Bytes File;
        int32_t Expected;
    } before[] = {
        {"header cut short", Bytes(grey.begin(), grey.begin() + 20), RESULT_READ_FAILED},
        {"24-bit samples", oddDepth, RESULT_UNSUPPORTED_BPP},
        {"negative resources length", negativeLength, RESULT_BAD_FORMAT},
        {"cut before the compression word", Bytes(grey.begin(), grey.begin() + 38), RESULT_READ_FAILED},
    };
    Request q;
    q.Bpp = 8;
    q.Height = 3;
    q.HostPalette = true;
    for (const auto& c : before) {
        SCOPED_TRACE(c.Name);
        Loaded got = LoadPath(WriteTempFile("early.psd", c.File), q);
        // The result code tells that the load ended at the intended step and not at an earlier
        // check.
        EXPECT_EQ(got.Result, c.Expected);
        EXPECT_NE(got.Bitmap.Palette, nullptr);
        EXPECT_EQ(got.Bitmap.ColorCount, 256);
        EXPECT_EQ(got.Bitmap.ViewPerspective, 4);
        EXPECT_EQ(got.Bitmap.Order, ORDER_BGR);
        // The driver left the palette alone, so the test that had it made must free it.
        V_FreeBitmap(&got.Bitmap);
    }

    // Image data cut short, and a stop by the callback: both after the palette step.
    Loaded cut = LoadPath(WriteTempFile("cut.psd", Bytes(grey.begin(), grey.end() - 1)), q);
    EXPECT_EQ(cut.Result, RESULT_READ_FAILED);
    EXPECT_EQ(cut.Bitmap.Palette, nullptr);
    q.StopAt = 1;
    Loaded stopped = LoadPath(WriteTempFile("grey.psd", grey), q);
    EXPECT_EQ(stopped.Result, 0);
    EXPECT_EQ(stopped.Bitmap.Palette, nullptr);
    // The host had set 4; the 1 shows that the driver had already filled in its own values when
    // the callback stopped it.
    EXPECT_EQ(stopped.Bitmap.ViewPerspective, 1);
}

} // namespace
