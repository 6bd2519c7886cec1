// A channel is located by the bitmap's size: a bitmap of another size than the file's is refused instead
// of delivering bytes from another place of the file as the channel.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "support/TestSupport.h"

namespace {

// Saves a small three-channel file, once with compression 0 and once with 1, and asks the codec
// for channel 2 through bitmaps of the matching size and of sizes one row or one column off. The
// user data carries the address of a counter local to the case, which the row callback increments,
// so a case checks both the result code and the number of rows delivered.
int32_t CountRows(_FILEINFO*, _BITMAPHANDLE*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t rows) {
    ++*reinterpret_cast<int32_t*>(rows);
    return RESULT_SUCCESS;
}

class ChannelGeometryTest : public TrackedTest {};

TEST_F(ChannelGeometryTest, BitmapOfAnotherSizeThanTheFileIsRefused) {
    for (uint16_t compression : {0, 1}) {
        PsdBuilder doc;
        doc.Channels = 3;
        doc.Rows = 2;
        doc.Columns = 8;
        doc.Compression = compression;
        // Sixteen bytes are 2 rows of 8 one-byte samples; the fill of 0, 10 or 20 tells the planes
        // apart.
        for (int c = 0; c < 3; ++c)
            doc.Planes.push_back(Bytes(16, uint8_t(10 * c)));
        const std::string path = WriteTempFile("channel.psd", doc.Build());
        const std::u16string name = U16(path);
        const struct {
            int32_t Width, Height, Result;
        } cases[] = {{8, 2, RESULT_SUCCESS},
                     {8, 3, RESULT_UNSUPPORTED_BPP},
                     {8, 1, RESULT_UNSUPPORTED_BPP},
                     {7, 2, RESULT_UNSUPPORTED_BPP},
                     {9, 2, RESULT_UNSUPPORTED_BPP}};
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message()
                         << "compression " << compression << ", " << k.Width << " x " << k.Height);
            _FILEINFO info{};
            info.StructSize = sizeof(info);
            _CHANNELINFO channel{};
            _BITMAPHANDLE bitmap{};
            bitmap.Width = k.Width;
            bitmap.Height = k.Height;
            bitmap.BitsPerPixel = 8;
            // Rounds the row up to a multiple of four bytes: widths 7 and 8 give 8, width 9 gives
            // 12.
            bitmap.BytesPerLine = (k.Width + 3) / 4 * 4;
            int32_t rows = 0;
            _LOADDISPATCH load{};
            load.FileName = name.c_str();
            load.Bitmap = &bitmap;
            load.RowCallback = CountRows;
            load.UserData = reinterpret_cast<uint64_t>(&rows);
            load.FileInfo = &info;
            load.ChannelIndex = 2;
            load.ChannelInfo = &channel;
            Vexaworks::Codecs::Psd::PsdCodec codec;
            EXPECT_EQ(codec.fltLoad(&load), k.Result);
            // A refused size must be caught before the first row goes out, hence zero calls; the
            // matching one delivers both rows.
            EXPECT_EQ(rows, k.Result == RESULT_SUCCESS ? 2 : 0);
        }
    }
}

} // namespace
