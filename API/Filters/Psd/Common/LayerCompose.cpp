// Layer channel decoding and composition: the channel data of one layer into its 8-bit channel bitmaps
// (16-bit ones for the colour and transparency of a deep load), and those into the layer's grey or colour
// bitmap, its alpha and the host's mask bitmap.
#include "Compression/ZipReadAhead.h"
#include "Compression/ZipRows.h"
#include "Layer.h"
#include "Samples/FloatSamples.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// 16-bit big-endian samples to 8 bits, floor(s * 255 / 65535), in place: sample i lands at byte i.
void ScaleSamples(uint8_t* row, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t s = GetBE16(row + 2 * i);
        row[i] = uint8_t(s * 255u / 65535u);
    }
}

// A row of samples as stored to the samples of a channel bitmap, in place: 32-bit floats first brought to 16
// bits (colour channels through the sRGB curve, the others linear); then, for an 8-bit bitmap, 16-bit
// samples scaled, for a 16-bit one (a deep layer load) the 16-bit samples in the kernel's little-endian
// order.
void ReduceSamples(uint8_t* row, uint32_t width, int32_t sampleBytes, bool color, bool deep) {
    if (sampleBytes == 4)
        FloatRowTo16(row, row, width, color);
    if (deep) {
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t high = row[2 * i];
            row[2 * i] = row[2 * i + 1];
            row[2 * i + 1] = high;
        }
    } else if (sampleBytes != 1) {
        ScaleSamples(row, width);
    }
}

// A decoded row of width samples into row y of a channel bitmap (8 or 16 bits a sample).
int32_t PutChannelRow(_BITMAPHANDLE* bitmap, uint8_t* row, uint32_t y, uint32_t width, int32_t sampleBytes,
                      bool color) {
    const bool deep = bitmap->BitsPerPixel == 16;
    ReduceSamples(row, width, sampleBytes, color, deep);
    const uint32_t bytes = deep ? 2 * width : width;
    const int64_t stored = V_PutBitmapRowCol(bitmap, row, int32_t(y), 0, bytes);
    return stored == int64_t(bytes) ? RESULT_SUCCESS : int32_t(stored);
}

// Colour channels of the documents with float samples (grey and RGB); transparency, masks and other ids are
// linear.
bool IsColorChannel(int16_t id) {
    return id >= 0 && id <= 2;
}

// One channel of a non-empty extent into its bitmap.
int32_t DecodeChannel(_BITMAPHANDLE* bitmap, uint16_t compression, uint32_t width, uint32_t height,
                      int32_t sampleBytes, bool color, REDIRECTED_HANDLE file, uint16_t version) {
    const uint64_t rowBytes = uint64_t(width) * uint64_t(sampleBytes);
    uint8_t* row = static_cast<uint8_t*>(LAYER_ALLOC(rowBytes, 1));
    if (row == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(row, 0, rowBytes);
    uint8_t* counts = nullptr;
    uint8_t* packed = nullptr;
    int32_t result = RESULT_SUCCESS;
    do {
        if (compression == 0) {
            for (uint32_t y = 0; y < height; ++y) {
                result = ReadExact(file, row, uint32_t(rowBytes));
                if (result != RESULT_SUCCESS)
                    break;
                result = PutChannelRow(bitmap, row, y, width, sampleBytes, color);
                if (result != RESULT_SUCCESS)
                    break;
            }
            break;
        }
        const uint32_t countBytes = RowCountBytes(version);
        counts = static_cast<uint8_t*>(LAYER_ALLOC(height, countBytes));
        if (counts == nullptr) {
            result = RESULT_NO_MEMORY;
            break;
        }
        if (ReadExact(file, counts, countBytes * height) != RESULT_SUCCESS) {
            result = RESULT_BAD_FORMAT;
            break;
        }
        // Packed bytes one row can need: the decoder's buffer holds three rows' worth, and no more than the
        // version's row count can say.
        const uint64_t capacity = 3 * rowBytes;
        const uint64_t allocated = capacity < MaxRowCount(version) ? capacity : MaxRowCount(version);
        packed = static_cast<uint8_t*>(LAYER_ALLOC(allocated, 1));
        if (packed == nullptr) {
            result = RESULT_NO_MEMORY;
            break;
        }
        V_MemorySet(packed, 0, allocated);
        for (uint32_t y = 0; y < height; ++y) {
            const uint32_t count = uint32_t(GetBEField(counts + countBytes * y, countBytes));
            // The row is read from where its own count says, whatever the previous row's packets used.
            if (count > capacity) {
                result = RESULT_BAD_FORMAT;
                break;
            }
            // A packed row cut short is reported as RESULT_NO_MEMORY on this path, as hosts expect it.
            if (ReadExact(file, packed, count) != RESULT_SUCCESS) {
                result = RESULT_NO_MEMORY;
                break;
            }
            if (!PackedRowComplete(packed, count, uint32_t(rowBytes))) {
                result = RESULT_BAD_FORMAT;
                break;
            }
            PackBitsDecodeRowBounded(packed, count, row, uint32_t(rowBytes), 1);
            result = PutChannelRow(bitmap, row, y, width, sampleBytes, color);
            if (result != RESULT_SUCCESS)
                break;
        }
    } while (false);
    if (packed != nullptr)
        LAYER_FREE(packed);
    if (counts != nullptr)
        LAYER_FREE(counts);
    LAYER_FREE(row);
    return result;
}

// One deflated channel of a non-empty extent into its bitmap: its stream is the dataLength - 2 bytes at the
// file position, and the file is left after them, where the next channel begins.
int32_t DecodeZipChannel(_BITMAPHANDLE* bitmap, bool predicted, uint32_t width, uint32_t height,
                         int32_t sampleBytes, bool color, uint32_t dataLength, REDIRECTED_HANDLE file) {
    const int64_t start = TellPosition(file);
    if (start < 0)
        return RESULT_SEEK_FAILED;
    ZipRowCursor cursor;
    int32_t result = OpenZipRows(&cursor, file, uint64_t(start), dataLength - 2, width,
                                 int16_t(8 * sampleBytes), predicted);
    uint8_t* row = nullptr;
    if (result == RESULT_SUCCESS) {
        row = static_cast<uint8_t*>(LAYER_ALLOC(cursor.RowBytes ? cursor.RowBytes : 1, 1));
        if (row == nullptr)
            result = RESULT_NO_MEMORY;
    }
    for (uint32_t y = 0; y < height && result == RESULT_SUCCESS; ++y) {
        result = ReadZipRow(&cursor, row);
        if (result != RESULT_SUCCESS)
            break;
        result = PutChannelRow(bitmap, row, y, width, sampleBytes, color);
    }
    // The stream ends with the channel's last row.
    if (result == RESULT_SUCCESS)
        result = FinishZipRows(&cursor);
    if (result == RESULT_SUCCESS)
        result = SeekTo(file, start + int64_t(dataLength - 2));
    if (row != nullptr)
        LAYER_FREE(row);
    CloseZipRows(&cursor);
    return result;
}

// Deflated channels of one layer inflated side by side on the codec's threads, each straight into its
// bitmap, while the caller's thread reads the other channels; results are taken in channel order, so the
// first failing channel gives the result, as one after the other.
struct ZipChannelJob {
    ZipRowCursor Cursor;
    _BITMAPHANDLE* Bitmap;
    uint32_t Width;
    int32_t SampleBytes;
    bool Color;
    ZipRowQueue* Queue; // null: not handed to the workers
};

struct ZipChannelJobs {
    ZipReadAhead* ReadAhead = nullptr;
    ZipChannelJob* Jobs = nullptr; // one per channel of the record
    uint32_t Count = 0;
    bool Tried = false; // threads asked for once

    ~ZipChannelJobs() {
        StopZipReadAhead(ReadAhead);
        if (Jobs != nullptr) {
            for (uint32_t c = 0; c < Count; ++c)
                CloseZipRows(&Jobs[c].Cursor);
            LAYER_FREE(Jobs);
        }
    }
};

int32_t PutZipRow(void* context, uint8_t* row, uint32_t y) {
    const ZipChannelJob* job = static_cast<const ZipChannelJob*>(context);
    return PutChannelRow(job->Bitmap, row, y, job->Width, job->SampleBytes, job->Color);
}

// Workers for the layer's channels, started at its first deflated channel when the host allows threads.
int32_t StartZipChannelJobs(ZipChannelJobs* jobs, uint32_t channels) {
    jobs->Tried = true;
    const int32_t workers = ZipWorkerThreads(int32_t(channels < 64 ? channels : 64));
    if (workers == 0)
        return RESULT_SUCCESS;
    jobs->Jobs = static_cast<ZipChannelJob*>(LAYER_ALLOC(channels, sizeof(ZipChannelJob)));
    if (jobs->Jobs == nullptr)
        return RESULT_NO_MEMORY;
    std::memset(static_cast<void*>(jobs->Jobs), 0, size_t(channels) * sizeof(ZipChannelJob));
    jobs->Count = channels;
    return StartZipReadAhead(&jobs->ReadAhead, workers);
}

// Hands channel c's stream (at the file position) to the workers and steps the file over it.
int32_t QueueZipChannel(ZipChannelJobs* jobs, uint32_t c, _BITMAPHANDLE* bitmap, bool predicted,
                        uint32_t width, uint32_t height, int32_t sampleBytes, bool color, uint32_t dataLength,
                        REDIRECTED_HANDLE file) {
    const int64_t start = TellPosition(file);
    if (start < 0)
        return RESULT_SEEK_FAILED;
    ZipChannelJob* job = &jobs->Jobs[c];
    int32_t result = OpenZipRows(&job->Cursor, file, uint64_t(start), dataLength - 2, width,
                                 int16_t(8 * sampleBytes), predicted);
    if (result != RESULT_SUCCESS)
        return result;
    job->Bitmap = bitmap;
    job->Width = width;
    job->SampleBytes = sampleBytes;
    job->Color = color;
    result = AddZipRowQueue(jobs->ReadAhead, &job->Cursor, height, true, 0, PutZipRow, job, &job->Queue);
    if (result != RESULT_SUCCESS)
        return result;
    return SeekTo(file, start + int64_t(dataLength - 2));
}

// The result of the channels in order: the first queued channel before `failed` that failed, else
// `result` (the caller's own result at channel `failed`, or success with failed = Count).
int32_t FinishZipChannelJobs(ZipChannelJobs* jobs, uint32_t failed, int32_t result) {
    for (uint32_t c = 0; c < jobs->Count && c < failed; ++c) {
        if (jobs->Jobs[c].Queue == nullptr)
            continue;
        const int32_t done = WaitZipRowQueue(jobs->Jobs[c].Queue);
        if (done != RESULT_SUCCESS)
            return done;
    }
    return result;
}

bool IsAllocated(const _BITMAPHANDLE* bitmap) {
    return bitmap != nullptr && (bitmap->Flags & BITMAP_ALLOCATED);
}

// The mask bitmap covers the layer rectangle in the default colour; the mask channel goes to its offset from
// the layer's corner, cut to the bitmap.
int32_t BuildMask(_BITMAPHANDLE* maskBitmap, uint32_t bitmapSize, const _LayerRecordStruct* record,
                  _BITMAPHANDLE* maskChannel, uint8_t defaultColor) {
    const int64_t width = int64_t(record->Right) - record->Left;
    const int64_t height = int64_t(record->Bottom) - record->Top;
    if (width > INT32_MAX || height > INT32_MAX)
        return RESULT_NO_MEMORY;
    const bool hasPixels = IsAllocated(maskChannel);
    if (hasPixels)
        maskChannel->ViewPerspective = 1;
    // The host's record is filled anew; pixels it still holds would be lost to the kernel otherwise.
    if (maskBitmap->Flags & BITMAP_ALLOCATED)
        V_FreeBitmap(maskBitmap);
    int32_t result =
        V_CreateBitmap(maskBitmap, bitmapSize, BITMAP_MEMORY_CONVENTIONAL, int32_t(width), int32_t(height),
                       hasPixels ? maskChannel->BitsPerPixel : 8, hasPixels ? maskChannel->Order : ORDER_RGB,
                       hasPixels ? maskChannel->Palette : nullptr, 1, nullptr, 0);
    if (result != RESULT_SUCCESS)
        return result;
    if (maskBitmap->Palette == nullptr) {
        result = V_CreateBitmapGrayPalette(maskBitmap);
        if (result != RESULT_SUCCESS) {
            V_FreeBitmap(maskBitmap);
            return result;
        }
        maskBitmap->ColorCount = 256;
    }
    V_FillBitmap(maskBitmap, uint32_t(defaultColor) * 0x010101u);
    if (!hasPixels)
        return RESULT_SUCCESS;
    const int64_t x = int64_t(record->MaskLeft) - record->Left;
    const int64_t y = int64_t(record->MaskTop) - record->Top;
    const int64_t targetX = x < 0 ? 0 : x;
    const int64_t targetY = y < 0 ? 0 : y;
    const int64_t rightEdge = x + maskChannel->Width < width ? x + maskChannel->Width : width;
    const int64_t bottomEdge = y + maskChannel->Height < height ? y + maskChannel->Height : height;
    const int64_t areaWidth = rightEdge - targetX;
    const int64_t areaHeight = bottomEdge - targetY;
    if (areaWidth <= 0 || areaHeight <= 0)
        return RESULT_SUCCESS;
    result = V_CombineBitmap(maskBitmap, int32_t(targetX), int32_t(targetY), int32_t(areaWidth),
                             int32_t(areaHeight), maskChannel, int32_t(targetX - x), int32_t(targetY - y),
                             COMBINE_SOURCE_COPY, 0);
    if (result != RESULT_SUCCESS) {
        // A failed load hands no half-made mask to the host.
        V_FreeBitmap(maskBitmap);
        return result;
    }
    return RESULT_SUCCESS;
}

// The 16-bit planes (grey, or red, green and blue) and, for 64 bits, the 16-bit transparency (opaque without
// one) of a deep layer load interleaved into output: grey 16, RGB 48 or RGBA 64 bits a pixel, red first.
int32_t MergeDeepPlanes(_BITMAPHANDLE* output, uint32_t bitmapSize, int32_t bits, _BITMAPHANDLE** planes,
                        uint32_t planeCount, _BITMAPHANDLE* alpha) {
    const int32_t width = planes[0]->Width, height = planes[0]->Height;
    if (bits != 64 || !IsAllocated(alpha))
        alpha = nullptr;
    for (uint32_t i = 0; i < planeCount + (alpha != nullptr ? 1 : 0); ++i) {
        const _BITMAPHANDLE* plane = i < planeCount ? planes[i] : alpha;
        if (!IsAllocated(plane) || plane->BitsPerPixel != 16 || plane->Width != width ||
            plane->Height != height)
            return RESULT_BAD_FORMAT;
    }
    if (output->Flags & BITMAP_ALLOCATED)
        V_FreeBitmap(output);
    int32_t result = V_InitBitmap(output, bitmapSize, width, height, bits);
    if (result == RESULT_SUCCESS)
        result = V_AllocateBitmap(output, BITMAP_MEMORY_CONVENTIONAL);
    if (result == RESULT_SUCCESS)
        result = V_AccessBitmap(output);
    if (result != RESULT_SUCCESS)
        return result;
    output->Order = bits == 16 ? ORDER_GRAY : ORDER_RGB;
    output->ViewPerspective = planes[0]->ViewPerspective;
    const uint32_t step = uint32_t(bits / 8);
    const uint64_t sampleBytes = 2 * uint64_t(width);
    const uint64_t rowBytes = uint64_t(width) * step;
    uint8_t* samples = static_cast<uint8_t*>(LAYER_ALLOC(sampleBytes != 0 ? sampleBytes : 1, 1));
    uint8_t* row = static_cast<uint8_t*>(LAYER_ALLOC(rowBytes != 0 ? rowBytes : 1, 1));
    if (samples == nullptr || row == nullptr)
        result = RESULT_NO_MEMORY;
    else
        V_MemorySet(row, 0xFF, rowBytes); // opaque where there is no transparency
    for (int32_t y = 0; y < height && result == RESULT_SUCCESS; ++y) {
        for (uint32_t i = 0; i < planeCount + (alpha != nullptr ? 1 : 0) && result == RESULT_SUCCESS; ++i) {
            _BITMAPHANDLE* plane = i < planeCount ? planes[i] : alpha;
            const int64_t fetched = V_GetBitmapRowCol(plane, samples, y, 0, uint32_t(sampleBytes));
            if (fetched != int64_t(sampleBytes)) {
                result = fetched < 0 ? int32_t(fetched) : RESULT_BAD_FORMAT;
                break;
            }
            const uint32_t at = 2 * (i < planeCount ? i : 3);
            for (int32_t x = 0; x < width; ++x) {
                row[uint64_t(x) * step + at] = samples[2 * x];
                row[uint64_t(x) * step + at + 1] = samples[2 * x + 1];
            }
        }
        if (result != RESULT_SUCCESS)
            break;
        const int64_t stored = V_PutBitmapRowCol(output, row, y, 0, uint32_t(rowBytes));
        if (stored != int64_t(rowBytes))
            result = stored < 0 ? int32_t(stored) : RESULT_BAD_FORMAT;
    }
    if (row != nullptr)
        LAYER_FREE(row);
    if (samples != nullptr)
        LAYER_FREE(samples);
    return result;
}

// Channel c of the record: its compression word, then its data decoded, stepped over (an empty extent) or
// handed to the workers.
int32_t DecodeLayerChannel(_BITMAPHANDLE* bitmaps, const _LayerRecordStruct* record,
                           const _Channellengthinfo* channels, REDIRECTED_HANDLE file, int32_t sampleBytes,
                           uint16_t version, uint32_t c, ZipChannelJobs* jobs) {
    // Every channel has its compression word, also one of an empty extent.
    uint16_t compression = 0;
    int32_t result = ReadBE16(file, &compression);
    if (result != RESULT_SUCCESS)
        return result;
    // Packed rows of 32-bit floats are not read, as in the composite and channel requests.
    if ((compression != 0 && compression != 1 && !IsZipCompression(compression)) ||
        (compression == 1 && sampleBytes == 4))
        return RESULT_UNSUPPORTED_COMPRESSION;
    // A deflated channel is read whole: its length (8 bytes in large documents) must fit 32 bits.
    if (IsZipCompression(compression) && (channels[c].DataLength < 2 || channels[c].DataLength > UINT32_MAX))
        return RESULT_BAD_FORMAT;
    const uint32_t dataLength = uint32_t(channels[c].DataLength);
    int64_t width = 0, height = 0;
    LayerChannelExtent(*record, channels[c].ChannelId, &width, &height);
    if (width < 0 || height < 0)
        return RESULT_BAD_FORMAT;
    if (width == 0 || height == 0) {
        // Nothing to decode, but a packed channel still has its row counts and their rows, and a deflated
        // one its stream.
        if (IsZipCompression(compression)) {
            if (V_RedirectedSeekBig(file, int64_t(dataLength - 2), SEEK_FROM_CURRENT) < 0)
                return RESULT_SEEK_FAILED;
        } else if (compression == 1 && height != 0) {
            uint64_t sum = 0;
            result = SumRowCountTable(file, uint64_t(height), RowCountBytes(version), 0, MaxRowCount(version),
                                      &sum);
            if (result != RESULT_SUCCESS)
                return result;
            if (V_RedirectedSeekBig(file, int64_t(sum), SEEK_FROM_CURRENT) < 0)
                return RESULT_SEEK_FAILED;
        }
        return RESULT_SUCCESS;
    }
    _BITMAPHANDLE* bitmap = &bitmaps[c];
    // 16-bit channel bitmaps only for the samples of 16- and 32-bit documents.
    if (!IsAllocated(bitmap) || bitmap->Width != width || bitmap->Height != height ||
        (bitmap->BitsPerPixel != 8 && (bitmap->BitsPerPixel != 16 || sampleBytes == 1)))
        return RESULT_BAD_FORMAT;
    const bool color = IsColorChannel(channels[c].ChannelId);
    if (IsZipCompression(compression) && !jobs->Tried) {
        result = StartZipChannelJobs(jobs, record->ChannelCount);
        if (result != RESULT_SUCCESS)
            return result;
    }
    if (IsZipCompression(compression) && jobs->ReadAhead != nullptr)
        return QueueZipChannel(jobs, c, bitmap, compression == PSD_COMPRESSION_ZIP_PREDICTED, uint32_t(width),
                               uint32_t(height), sampleBytes, color, dataLength, file);
    if (IsZipCompression(compression))
        result = DecodeZipChannel(bitmap, compression == PSD_COMPRESSION_ZIP_PREDICTED, uint32_t(width),
                                  uint32_t(height), sampleBytes, color, dataLength, file);
    else
        result = DecodeChannel(bitmap, compression, uint32_t(width), uint32_t(height), sampleBytes, color,
                               file, version);
    return result;
}

} // namespace

int32_t DecodeLayerChannels(_BITMAPHANDLE* bitmaps, const _LayerRecordStruct* record,
                            const _Channellengthinfo* channels, REDIRECTED_HANDLE file, int16_t depth,
                            uint16_t version) {
    ZipChannelJobs jobs;
    const int32_t sampleBytes = LayerSampleBytes(depth);
    uint32_t c = 0;
    int32_t result = RESULT_SUCCESS;
    for (; c < record->ChannelCount && result == RESULT_SUCCESS; ++c)
        result = DecodeLayerChannel(bitmaps, record, channels, file, sampleBytes, version, c, &jobs);
    // The workers read the file by position, so it stands after the last channel read, as without them.
    if (jobs.ReadAhead != nullptr)
        result = FinishZipChannelJobs(&jobs, result == RESULT_SUCCESS ? jobs.Count : c - 1, result);
    return result;
}

int32_t ComposeLayer(_BITMAPHANDLE* output, const _LayerMaskData* mask, _BITMAPHANDLE* maskBitmap,
                     uint32_t bitmapSize, const _LayerRecordStruct* record, _BITMAPHANDLE* bitmaps,
                     const _Channellengthinfo* channels, uint16_t colorMode, HCOLORCONVERTER converter,
                     int32_t deepBits) {
    // Duotone layers are their grey plane, as the composite is. Lab layers are merged like RGB ones, L, a and
    // b in the place of red, green and blue: the caller converts them as it converts the composite's rows.
    const bool grey = colorMode == PSD_MODE_GRAYSCALE || colorMode == PSD_MODE_DUOTONE;
    const bool threePlanes = colorMode == PSD_MODE_RGB || colorMode == PSD_MODE_LAB;
    uint32_t planeCount = 0;
    if (threePlanes)
        planeCount = 3;
    else if (colorMode == PSD_MODE_CMYK)
        planeCount = 4;
    else if (!grey)
        return RESULT_BAD_FORMAT;
    // Deep loads: grey layers at 16, 48 or 64 bits, RGB ones at 48 or 64.
    if (deepBits != 0 && deepBits != 48 && deepBits != 64 && (deepBits != 16 || !grey))
        return RESULT_BAD_FORMAT;
    if (deepBits != 0 && !grey && colorMode != PSD_MODE_RGB)
        return RESULT_BAD_FORMAT;

    _BITMAPHANDLE** planes = nullptr;
    if (planeCount != 0) {
        planes = static_cast<_BITMAPHANDLE**>(LAYER_ALLOC(planeCount, sizeof(_BITMAPHANDLE*)));
        if (planes == nullptr)
            return RESULT_NO_MEMORY;
        for (uint32_t i = 0; i < planeCount; ++i)
            planes[i] = nullptr;
    }

    // Channels are taken by id, not by position. Other ids (a fifth colour channel, ids below -2) are decoded
    // but take no part.
    _BITMAPHANDLE* greyPlane = nullptr;
    _BITMAPHANDLE* alpha = nullptr;
    _BITMAPHANDLE* maskChannel = nullptr;
    bool maskSeen = false;
    int32_t result = RESULT_SUCCESS;
    for (uint32_t c = 0; c < record->ChannelCount && result == RESULT_SUCCESS; ++c) {
        const int16_t id = channels[c].ChannelId;
        _BITMAPHANDLE* bitmap = &bitmaps[c];
        if (id == CHANNEL_ID_TRANSPARENCY) {
            alpha = bitmap;
        } else if (id == CHANNEL_ID_USER_MASK) {
            maskChannel = bitmap;
            maskSeen = true;
        } else if (grey) {
            if (id == 0)
                greyPlane = bitmap;
        } else if (threePlanes) {
            if (id >= 0 && id <= 2)
                planes[id] = bitmap;
        } else if (id >= 0 && id <= 3) {
            // CMYK samples are stored as 255 - ink; the merge takes inks, yellow, magenta, cyan, black.
            static const int kPlaneOfInk[4] = {2, 1, 0, 3};
            if (IsAllocated(bitmap))
                result = V_InvertBitmap(bitmap, 0);
            planes[kPlaneOfInk[id]] = bitmap;
        }
    }

    do {
        if (result != RESULT_SUCCESS)
            break;
        // A layer without one of its colour channels is refused; nothing works on an empty plane.
        if (grey) {
            if (!IsAllocated(greyPlane)) {
                result = RESULT_BAD_FORMAT;
                break;
            }
            // At 48 and 64 bits the grey plane is red, green and blue.
            _BITMAPHANDLE* greyPlanes[3] = {greyPlane, greyPlane, greyPlane};
            if (deepBits != 0)
                result =
                    MergeDeepPlanes(output, bitmapSize, deepBits, greyPlanes, deepBits == 16 ? 1 : 3, alpha);
            else
                result = V_CopyBitmap(output, greyPlane, bitmapSize);
        } else {
            for (uint32_t i = 0; i < planeCount; ++i)
                if (!IsAllocated(planes[i]))
                    result = RESULT_BAD_FORMAT;
            if (result != RESULT_SUCCESS)
                break;
            if (deepBits != 0)
                result = MergeDeepPlanes(output, bitmapSize, deepBits, planes, planeCount, alpha);
            else if (colorMode == PSD_MODE_CMYK && converter != nullptr)
                result = V_ClrMergeBitmap(output, planes, bitmapSize, converter);
            else
                result = V_ColorMergeBitmap(output, planes, bitmapSize,
                                            threePlanes ? COLORSEP_RGB : COLORSEP_CMYK);
        }
        if (result != RESULT_SUCCESS)
            break;
        if (IsAllocated(alpha) && deepBits == 0) {
            result = V_SetBitmapAlpha(output, alpha);
            if (result != RESULT_SUCCESS)
                break;
        }
        if (maskSeen && maskBitmap != nullptr)
            result = BuildMask(maskBitmap, bitmapSize, record, maskChannel,
                               mask != nullptr ? mask->DefaultColor : 0);
    } while (false);

    if (planes != nullptr)
        LAYER_FREE(planes);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
