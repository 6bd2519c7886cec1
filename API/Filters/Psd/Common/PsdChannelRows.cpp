// Channel requests of ZIP image data and of 32-bit documents: the requested channel's rows, read raw or
// inflated from the one stream of the image data, 32-bit floats brought to 16 bits (colour channels through
// the sRGB curve, extra channels linear), stored into the grey work bitmap.
#include "Compression/ZipRows.h"
#include "PsdDeclaredData.h"
#include "PsdLoad.h"
#include "Samples/FloatSamples.h"

#include <initializer_list>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Colour channels of the modes with 32-bit documents: the rest are alpha and spot channels.
int32_t ColorChannelCount(uint16_t mode) {
    return mode == PSD_MODE_RGB ? 3 : 1;
}

// Blocks of one request, released together.
struct ChannelRowBuffers {
    ZipRowCursor Zip{};
    uint8_t* In = nullptr;  // one row as the file stores it
    uint8_t* Out = nullptr; // 16-bit rows: the samples swapped for the kernel
    ~ChannelRowBuffers() {
        CloseZipRows(&Zip);
        if (In != nullptr)
            PSD_FREE(In);
        if (Out != nullptr)
            PSD_FREE(Out);
    }
};

// The next row of the channel: from its place in the raw planes, or the next one out of the stream.
int32_t NextChannelRow(const PSDLoadState* state, ChannelRowBuffers* buffers, uint64_t rawPosition,
                       uint32_t fileRowBytes) {
    if (!IsZipCompression(state->ImageCompression)) {
        const int32_t result = SeekTo(state->SourceFile, int64_t(rawPosition));
        return result == RESULT_SUCCESS ? ReadExact(state->SourceFile, buffers->In, fileRowBytes) : result;
    }
    return ReadZipRow(&buffers->Zip, buffers->In);
}

} // namespace

int32_t ReadChannelRowsDecoded(_LOADDISPATCH* load, PSDLoadState* state, _BITMAPHANDLE* work,
                               uint32_t rowBytes) {
    const PSDHeaderStruct& header = state->Header;
    _BITMAPHANDLE* bitmap = load->Bitmap;
    const int32_t bits = bitmap->BitsPerPixel;
    const int32_t height = bitmap->Height;
    const int32_t channel = load->ChannelIndex;
    const uint64_t fileRowBytes = ImageRowBytes(header);
    if (fileRowBytes > UINT32_MAX)
        return RESULT_BAD_FORMAT;
    const uint64_t channelBytes = fileRowBytes * header.Rows;

    if (bits == 8) {
        bitmap->ColorCount = 256;
        for (_BITMAPHANDLE* b : {work, bitmap}) {
            if (b->Palette != nullptr) {
                V_GlobalFree(b->Palette, __LINE__, "Psd");
                b->Palette = nullptr;
            }
            const int32_t result = V_CreateBitmapGrayPalette(b);
            if (result != RESULT_SUCCESS)
                return result;
        }
    } else if (bits == 16) {
        bitmap->Order = ORDER_GRAY;
    }

    ChannelRowBuffers buffers;
    buffers.In = static_cast<uint8_t*>(PSD_ALLOC(fileRowBytes ? fileRowBytes : 1, 1));
    if (buffers.In == nullptr)
        return RESULT_NO_MEMORY;
    if (bits == 16) {
        buffers.Out = static_cast<uint8_t*>(PSD_ALLOC(rowBytes ? rowBytes : 1, 1));
        if (buffers.Out == nullptr)
            return RESULT_NO_MEMORY;
    }
    int32_t result = RESULT_SUCCESS;
    const bool zip = IsZipCompression(state->ImageCompression);
    if (zip) {
        // The stream runs from the image data to the end of the file; the channels before this one are
        // inflated and dropped.
        const int64_t end = RedirectedFileLength(state->SourceFile);
        if (end < 0)
            return RESULT_SEEK_FAILED;
        const uint64_t start = state->ImageDataStart;
        result = OpenZipRows(&buffers.Zip, state->SourceFile, start,
                             uint64_t(end) > start ? uint64_t(end) - start : 0, header.Columns, header.Depth,
                             state->ImageCompression == PSD_COMPRESSION_ZIP_PREDICTED);
        if (result == RESULT_SUCCESS)
            result = SkipZipBytes(&buffers.Zip, channelBytes * uint64_t(channel));
        if (result != RESULT_SUCCESS)
            return result;
    }

    const bool color = channel < ColorChannelCount(header.ColorMode);
    const uint64_t rawStart = uint64_t(state->ImageDataStart) + channelBytes * uint64_t(channel);
    for (int32_t r = 0; r < height; ++r) {
        result =
            NextChannelRow(state, &buffers, rawStart + fileRowBytes * uint64_t(r), uint32_t(fileRowBytes));
        if (result != RESULT_SUCCESS)
            return result;
        // The stream must end after the last channel's last row.
        if (zip && r == height - 1 && channel == state->FileChannelCount - 1) {
            result = FinishZipRows(&buffers.Zip);
            if (result != RESULT_SUCCESS)
                return result;
        }
        if (header.Depth == 32)
            FloatRowTo16(buffers.In, buffers.In, header.Columns, color);
        int64_t stored = 0;
        if (bits == 16) {
            // Big-endian samples become the kernel's little-endian grey samples.
            for (uint32_t i = 0; i + 1 < rowBytes; i += 2) {
                buffers.Out[i] = buffers.In[i + 1];
                buffers.Out[i + 1] = buffers.In[i];
            }
            stored = V_PutBitmapRow(work, buffers.Out, r, rowBytes);
        } else if (bits == 8) {
            stored = V_PutBitmapRowCol(work, buffers.In, r, 0, rowBytes);
        } else {
            stored = V_PutBitmapRow(work, buffers.In, r, rowBytes);
        }
        if (stored != int64_t(rowBytes))
            return int32_t(stored);
    }
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
