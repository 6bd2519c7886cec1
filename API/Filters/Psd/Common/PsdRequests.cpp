// Layer and channel requests of the load driver: one layer composed into a work bitmap, or one channel of
// the image data read into a grey work bitmap, then handed to the host row by row.
#include "Compression/ZipRows.h"
#include "Layer.h"
#include "PsdDeclaredData.h"
#include "PsdLoad.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Bytes of one row of a bitmap of that width and depth, padded to 4 as the kernel stores rows.
uint64_t PaddedRowBytes(int64_t width, int64_t bitsPerPixel) {
    if (width <= 0 || bitsPerPixel <= 0)
        return 0;
    return uint64_t((width * bitsPerPixel + 31) / 32 * 4);
}

int32_t DeliverRow(_LOADDISPATCH* load, uint8_t* row, int32_t r, int32_t height) {
    return load->RowCallback(load->FileInfo, load->Bitmap, row, RowFlags(r, height), r, 1, load->UserData);
}

void ReleaseWorkBitmap(_BITMAPHANDLE* work) {
    if (work == nullptr)
        return;
    V_ReleaseBitmap(work);
    V_FreeBitmap(work);
    PSD_FREE(work);
}

// A fresh grey palette for a bitmap, replacing the one it has.
int32_t FreshGrayPalette(_BITMAPHANDLE* bitmap) {
    if (bitmap->Palette != nullptr) {
        V_GlobalFree(bitmap->Palette, __LINE__, "Psd");
        bitmap->Palette = nullptr;
    }
    return V_CreateBitmapGrayPalette(bitmap);
}

// Rows of the composed layer, fetched whole from the work bitmap.
int32_t DeliverLayerRows(_LOADDISPATCH* load, _BITMAPHANDLE* work) {
    // The host reads a row laid out as one of its bitmap; the buffer is never smaller than that.
    uint64_t bytes = uint64_t(work->BytesPerLine > 0 ? work->BytesPerLine : 0);
    const uint64_t hostRow = PaddedRowBytes(load->Bitmap->Width, load->Bitmap->BitsPerPixel);
    if (hostRow > bytes)
        bytes = hostRow;
    uint8_t* row = static_cast<uint8_t*>(PSD_ALLOC(bytes ? bytes : 1, 1));
    if (row == nullptr)
        return RESULT_NO_MEMORY;
    int32_t result = RESULT_SUCCESS;
    for (int32_t r = 0; r < work->Height; ++r) {
        V_MemorySet(row, 0, bytes);
        const int64_t fetched = V_GetBitmapRowCol(work, row, r, 0, uint32_t(work->BytesPerLine));
        if (fetched != int64_t(work->BytesPerLine)) {
            result = 0;
            break;
        }
        result = DeliverRow(load, row, r, work->Height);
        if (result != RESULT_SUCCESS)
            break;
    }
    PSD_FREE(row);
    return result;
}

// Big-endian 16-bit samples of the file become the kernel's little-endian grey samples.
void SwapSamples(const uint8_t* row, uint8_t* swapped, uint32_t rowBytes) {
    for (uint32_t i = 0; i + 1 < rowBytes; i += 2) {
        swapped[i] = row[i + 1];
        swapped[i + 1] = row[i];
    }
}

// Fills the channel work bitmap from the image data. rowBytes is one channel row of the file.
int32_t ReadChannelRows(_LOADDISPATCH* load, PSDLoadState* state, _BITMAPHANDLE* work, uint8_t* row,
                        uint32_t rowBytes) {
    _BITMAPHANDLE* bitmap = load->Bitmap;
    const REDIRECTED_HANDLE file = state->SourceFile;
    const int32_t bits = bitmap->BitsPerPixel;
    const int32_t height = bitmap->Height;
    const int32_t channel = load->ChannelIndex;
    int32_t result = RESULT_SUCCESS;

    if (state->ImageCompression == 0) {
        // Channels are stored one after the other, each height rows of rowBytes.
        result = SeekTo(file, int64_t(state->ImageDataStart) + int64_t(rowBytes) * height * channel);
        if (result != RESULT_SUCCESS)
            return result;
        if (bits == 8) {
            bitmap->ColorCount = 256;
            result = FreshGrayPalette(work);
            if (result == RESULT_SUCCESS)
                result = FreshGrayPalette(bitmap);
            if (result != RESULT_SUCCESS)
                return result;
        }
        uint8_t* swapped = nullptr;
        if (bits == 16) {
            bitmap->Order = ORDER_GRAY;
            swapped = static_cast<uint8_t*>(PSD_ALLOC(rowBytes, 1));
            if (swapped == nullptr)
                return RESULT_NO_MEMORY;
        }
        for (int32_t r = 0; r < height && result == RESULT_SUCCESS; ++r) {
            V_MemorySet(row, 0, rowBytes);
            result = ReadExact(file, row, rowBytes);
            if (result != RESULT_SUCCESS)
                break;
            int64_t stored = 0;
            if (bits == 16) {
                SwapSamples(row, swapped, rowBytes);
                stored = V_PutBitmapRow(work, swapped, r, rowBytes);
            } else if (bits == 8) {
                stored = V_PutBitmapRowCol(work, row, r, 0, rowBytes);
            } else {
                stored = V_PutBitmapRow(work, row, r, rowBytes);
            }
            if (stored != int64_t(rowBytes))
                result = int32_t(stored);
        }
        if (swapped != nullptr)
            PSD_FREE(swapped);
        return result;
    }

    if (state->ImageCompression != 1)
        return RESULT_UNSUPPORTED_COMPRESSION;
    // Packed rows of 1-bit channels are not read; 16-bit rows pack the big-endian bytes of their samples.
    if (bits != 8 && bits != 16)
        return RESULT_UNSUPPORTED_COMPRESSION;
    uint8_t* swapped = nullptr;
    if (bits == 8) {
        result = FreshGrayPalette(work);
        if (result == RESULT_SUCCESS)
            result = FreshGrayPalette(bitmap);
        if (result != RESULT_SUCCESS)
            return result;
        bitmap->ColorCount = 256;
    } else {
        bitmap->Order = ORDER_GRAY;
        swapped = static_cast<uint8_t*>(PSD_ALLOC(rowBytes, 1));
        if (swapped == nullptr)
            return RESULT_NO_MEMORY;
    }

    // The counts of every channel come first, channel after channel; the packed rows follow in the same
    // order. Only the earlier channels' counts are needed, to find where the requested channel's rows begin.
    const uint16_t version = state->Header.Version;
    const uint32_t countBytes = RowCountBytes(version);
    int64_t dataPosition =
        int64_t(state->ImageDataStart) + int64_t(countBytes) * int64_t(height) * state->FileChannelCount;
    uint8_t* counts = nullptr;
    uint8_t* packed = nullptr;
    do {
        result = SeekTo(file, int64_t(state->ImageDataStart));
        for (int32_t k = 0; k < channel && result == RESULT_SUCCESS; ++k) {
            uint64_t sum = 0;
            result = SumRowCountTable(file, uint64_t(height), countBytes, 0, MaxRowCount(version), &sum);
            if (result == RESULT_READ_FAILED)
                result = RESULT_BAD_FORMAT;
            dataPosition += int64_t(sum);
        }
        if (result != RESULT_SUCCESS)
            break;
        counts = static_cast<uint8_t*>(PSD_ALLOC(uint64_t(height), countBytes));
        const uint64_t capacity = 3 * uint64_t(rowBytes);
        const uint64_t allocated = ChannelPackedRowCapacity(rowBytes, version);
        packed = counts != nullptr ? static_cast<uint8_t*>(PSD_ALLOC(allocated ? allocated : 1, 1)) : nullptr;
        if (packed == nullptr) {
            result = RESULT_NO_MEMORY;
            break;
        }
        V_MemorySet(packed, 0, allocated);
        if (ReadExact(file, counts, countBytes * uint32_t(height)) != RESULT_SUCCESS) {
            result = RESULT_BAD_FORMAT;
            break;
        }
        result = SeekTo(file, dataPosition);
        if (result != RESULT_SUCCESS)
            break;
        for (int32_t r = 0; r < height; ++r) {
            const uint32_t count = uint32_t(GetBEField(counts + countBytes * size_t(r), countBytes));
            if (count > capacity) {
                result = RESULT_BAD_FORMAT;
                break;
            }
            // A packed row cut short is reported as RESULT_NO_MEMORY on this path, as hosts expect it.
            if (ReadExact(file, packed, count) != RESULT_SUCCESS) {
                result = RESULT_NO_MEMORY;
                break;
            }
            if (!PackedRowComplete(packed, count, rowBytes)) {
                result = RESULT_BAD_FORMAT;
                break;
            }
            PackBitsDecodeRowBounded(packed, count, row, rowBytes, 1);
            if (swapped != nullptr)
                SwapSamples(row, swapped, rowBytes);
            const int64_t stored = V_PutBitmapRow(work, swapped != nullptr ? swapped : row, r, rowBytes);
            if (stored != int64_t(rowBytes)) {
                result = int32_t(stored);
                break;
            }
        }
    } while (false);
    if (packed != nullptr)
        PSD_FREE(packed);
    if (counts != nullptr)
        PSD_FREE(counts);
    if (swapped != nullptr)
        PSD_FREE(swapped);
    return result;
}

} // namespace

int32_t LoadLayerRequest(_LOADDISPATCH* load, PSDLoadState* state) {
    _LAYERINFO* layerInfo = load->LayerInfo;
    if (layerInfo->StructSize != LAYERINFO_SIZE)
        return RESULT_BAD_LAYER_SETUP;
    _BITMAPHANDLE* work = static_cast<_BITMAPHANDLE*>(PSD_ALLOC(1, sizeof(_BITMAPHANDLE)));
    if (work == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(work, 0, sizeof(_BITMAPHANDLE));

    _PSDLayerInfoStruct directory;
    V_MemorySet(&directory, 0, sizeof directory);
    // What the host's mask record held before, to tell a mask of this request's making from the host's own.
    _BITMAPHANDLE* hostMask = layerInfo->MaskBitmap;
    const bool maskHadPixels = hostMask != nullptr && (hostMask->Flags & BITMAP_ALLOCATED);
    const uint8_t* maskPixels = hostMask != nullptr ? hostMask->Data : nullptr;
    int32_t result = RESULT_SUCCESS;
    do {
        uint32_t nonEmpty = 0;
        result = ReadLayerDirectory(state->SourceFile, &directory, &nonEmpty);
        if (result != RESULT_SUCCESS)
            break;
        if (directory.LayerCount == 0) {
            result = RESULT_BAD_LAYER_SETUP;
            break;
        }
        const int32_t index = load->LayerIndex;
        if (index < 0 || index >= int32_t(directory.LayerCount)) {
            result = RESULT_LAYER_NOT_FOUND;
            break;
        }
        directory.Records =
            static_cast<_LayerRecordStruct*>(PSD_ALLOC(directory.LayerCount, sizeof(_LayerRecordStruct)));
        if (directory.Records == nullptr) {
            result = RESULT_NO_MEMORY;
            break;
        }
        V_MemorySet(directory.Records, 0, uint64_t(directory.LayerCount) * sizeof(_LayerRecordStruct));
        result = ReadLayerDirectory(state->SourceFile, &directory, &nonEmpty);
        if (result != RESULT_SUCCESS)
            break;
        const _LayerRecordStruct& record = directory.Records[index];
        // An empty layer answers success with no rows.
        if (record.Right == record.Left || record.Bottom == record.Top)
            break;

        // Grey and RGB layers of 16- and 32-bit documents asked for at 16 bits a sample come with their
        // stored 16-bit samples; every other request is the 8-bit layer brought to the host's depth.
        const int32_t deepBits =
            DeepLayerBits(state->Header.ColorMode, state->Header.Depth, load->Bitmap->BitsPerPixel);
        result = LoadLayer(work, sizeof(_BITMAPHANDLE), layerInfo, &directory, state->SourceFile, index,
                           state->Header.ColorMode, state->Header.Depth, state->Converter, deepBits);
        if (result == RESULT_SUCCESS && state->Header.ColorMode == PSD_MODE_LAB)
            result = ConvertLabLayer(state, work);
        if (result != RESULT_SUCCESS)
            break;
        if (work->BitsPerPixel != load->Bitmap->BitsPerPixel) {
            result = V_ColorResBitmap(work, work, sizeof(_BITMAPHANDLE), load->Bitmap->BitsPerPixel,
                                      COLORRES_FLAGS_DEFAULT, nullptr, nullptr, 0, nullptr, nullptr);
            // Rows of another depth than the host's bitmap would be read as its rows.
            if (result == RESULT_SUCCESS && work->BitsPerPixel != load->Bitmap->BitsPerPixel)
                result = RESULT_UNSUPPORTED_BPP;
            if (result != RESULT_SUCCESS)
                break;
        }
        result = DeliverLayerRows(load, work);
        if (result != RESULT_SUCCESS)
            break;
        layerInfo->StructSize = LAYERINFO_SIZE;
        layerInfo->Left = record.Left;
        layerInfo->Top = record.Top;
    } while (false);

    // A request that does not succeed leaves no mask bitmap of its own making with the host.
    if (result != RESULT_SUCCESS && hostMask != nullptr && (hostMask->Flags & BITMAP_ALLOCATED) &&
        (!maskHadPixels || hostMask->Data != maskPixels))
        V_FreeBitmap(hostMask);
    if (directory.Records != nullptr)
        PSD_FREE(directory.Records);
    ReleaseWorkBitmap(work);
    return result;
}

int32_t LoadChannelRequest(_LOADDISPATCH* load, PSDLoadState* state) {
    if (load->ChannelIndex < 0 || load->ChannelIndex >= state->FileChannelCount)
        return RESULT_CHANNEL_NOT_FOUND;
    _BITMAPHANDLE* bitmap = load->Bitmap;
    const int32_t width = bitmap->Width;
    const int32_t height = bitmap->Height;
    const int32_t bits = bitmap->BitsPerPixel;
    // A channel is delivered at the file's depth (32-bit floats at 16): anything else would be rows of
    // another layout.
    const bool floats = state->Header.Depth == 32;
    if (bits != (floats ? 16 : state->Header.Depth) || (bits != 1 && bits != 8 && bits != 16))
        return RESULT_UNSUPPORTED_BPP;
    if (width < 0 || height < 0)
        return RESULT_BAD_FORMAT;
    // The channel is found by the bitmap's size: any other size than the file's would deliver the data of
    // another place in the file as this channel.
    if (uint32_t(width) != state->Header.Columns || uint32_t(height) != state->Header.Rows)
        return RESULT_UNSUPPORTED_BPP;
    // One-bit rows are packed 8 pixels to the byte.
    const uint32_t rowBytes =
        bits == 1 ? uint32_t((int64_t(width) + 7) / 8) : uint32_t(bits / 8) * uint32_t(width);

    // Everything that can refuse the request is settled before the work bitmap is made: packed rows are
    // unpacked at 8 and 16 bits only, and the channel's data must be in the file.
    const uint16_t compression = state->ImageCompression;
    const bool decoded = IsZipCompression(compression) || floats;
    if (compression > PSD_COMPRESSION_ZIP_PREDICTED || (compression == 1 && (bits == 1 || floats)) ||
        (compression == PSD_COMPRESSION_ZIP_PREDICTED && bits == 1))
        return RESULT_UNSUPPORTED_COMPRESSION;
    int32_t result =
        CheckImageDataInFile(state->SourceFile, state->Header, state->ImageDataStart, compression,
                             uint32_t(load->ChannelIndex) + 1,
                             ChannelPackedRowCapacity(rowBytes, state->Header.Version), CHANNEL_MISSING_DATA);
    if (result != RESULT_SUCCESS)
        return result;

    _BITMAPHANDLE* work = static_cast<_BITMAPHANDLE*>(PSD_ALLOC(1, sizeof(_BITMAPHANDLE)));
    if (work == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(work, 0, sizeof(_BITMAPHANDLE));
    result = V_CreateBitmap(work, sizeof(_BITMAPHANDLE), BITMAP_MEMORY_CONVENTIONAL, width, height, bits,
                            ORDER_GRAY, nullptr, 1, nullptr, 0);
    if (result != RESULT_SUCCESS) {
        ReleaseWorkBitmap(work);
        return result;
    }
    // The host may read its padded row length; the buffer covers it.
    const uint64_t bufferBytes =
        PaddedRowBytes(width, bits) > rowBytes ? PaddedRowBytes(width, bits) : rowBytes;
    uint8_t* row = static_cast<uint8_t*>(PSD_ALLOC(bufferBytes ? bufferBytes : 1, 1));
    if (row == nullptr) {
        ReleaseWorkBitmap(work);
        return RESULT_NO_MEMORY;
    }
    V_MemorySet(row, 0, bufferBytes);
    bool accessed = false;
    do {
        result = V_AccessBitmap(work);
        if (result != RESULT_SUCCESS)
            break;
        V_FillBitmap(work, 0xFFFFFF);
        result = decoded ? ReadChannelRowsDecoded(load, state, work, rowBytes)
                         : ReadChannelRows(load, state, work, row, rowBytes);
        V_ReleaseBitmap(work);
        if (result != RESULT_SUCCESS)
            break;

        result = V_AccessBitmap(work);
        if (result != RESULT_SUCCESS)
            break;
        accessed = true;
        for (int32_t r = 0; r < height; ++r) {
            V_MemorySet(row, 0, bufferBytes);
            const int64_t fetched = V_GetBitmapRow(work, row, r, rowBytes);
            if (fetched != int64_t(rowBytes)) {
                result = int32_t(fetched);
                break;
            }
            result = DeliverRow(load, row, r, height);
            if (result != RESULT_SUCCESS)
                break;
        }
    } while (false);
    PSD_FREE(row);
    if (accessed)
        V_ReleaseBitmap(work);
    V_FreeBitmap(work);
    PSD_FREE(work);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
