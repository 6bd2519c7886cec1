// The save driver: asks the host for the rows, writes the prologue and then the composite image as
// PackBits rows, channel after channel (16-bit samples big-endian, two bytes each, packed as bytes).
#include "Compression/PackedRowBlocks.h"
#include "PsdLoad.h"
#include "PsdSave.h"
#include "PsdVector.h"

#include "../Host/WindowsServices.h"

#ifdef PSD_VECTOR_X86
#include <immintrin.h>
#endif

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Sample c of each of the first `width` pixels of `channels` bytes, moved to the front of the row. Reads
// lie at or after the byte written, so the gather works in place.
void GatherScalar(uint8_t* row, int32_t from, int32_t width, int32_t channels, int32_t c) {
    const uint8_t* sample = row + int64_t(from) * channels + c;
    for (int32_t p = from; p < width; ++p, sample += channels)
        row[p] = *sample;
}

#ifdef PSD_VECTOR_X86
// Sixteen samples per step from 16 x K bytes; every load of a step comes before its store, which lands
// before the next step's first byte.
template <int K>
__attribute__((target("ssse3"))) int32_t GatherSsse3(uint8_t* row, int32_t width, int32_t c) {
    alignas(16) int8_t masks[K][16];
    for (int j = 0; j < K; ++j)
        for (int k = 0; k < 16; ++k) {
            const int at = K * k + c - 16 * j;
            masks[j][k] = int8_t(at >= 0 && at < 16 ? at : -1);
        }
    __m128i m[K];
    for (int j = 0; j < K; ++j)
        m[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[j]));
    int32_t p = 0;
    for (; p + 16 <= width; p += 16) {
        const uint8_t* in = row + int64_t(p) * K;
        __m128i out = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), m[0]);
        for (int j = 1; j < K; ++j)
            out = _mm_or_si128(
                out, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)), m[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + p), out);
    }
    return p;
}
#endif

void GatherChannel(uint8_t* row, int32_t width, int32_t channels, int32_t c) {
    int32_t done = 0;
#ifdef PSD_VECTOR_X86
    const bool ssse3 = VectorLevel() >= VECTOR_SSSE3;
    if (ssse3 && channels == 3)
        done = GatherSsse3<3>(row, width, c);
    else if (ssse3 && channels == 4)
        done = GatherSsse3<4>(row, width, c);
#endif
    GatherScalar(row, done, width, channels, c);
}

// 16-bit little-endian sample c of the pixels from `from` to `width` of `channels` samples, moved to the
// front of the row big-endian, as the file stores it. Every read lies at or after the pair written.
void GatherScalar16(uint8_t* row, int32_t from, int32_t width, int32_t channels, int32_t c) {
    const uint8_t* sample = row + 2 * (int64_t(from) * channels + c);
    uint8_t* out = row + 2 * int64_t(from);
    for (int32_t p = from; p < width; ++p, sample += 2 * channels, out += 2) {
        const uint8_t low = sample[0], high = sample[1];
        out[0] = high;
        out[1] = low;
    }
}

#ifdef PSD_VECTOR_X86
// Eight samples per step from the 16 x C bytes of eight pixels, bytes swapped; as GatherSsse3, every load
// of a step comes before its store, which ends where the next step's first load begins or before.
template <int C>
__attribute__((target("ssse3"))) int32_t GatherSsse3x16(uint8_t* row, int32_t width, int32_t c) {
    alignas(16) int8_t masks[C][16];
    for (int j = 0; j < C; ++j)
        for (int k = 0; k < 16; ++k) {
            const int at = 2 * C * (k / 2) + 2 * c + (k % 2 == 0 ? 1 : 0) - 16 * j;
            masks[j][k] = int8_t(at >= 0 && at < 16 ? at : -1);
        }
    __m128i m[C];
    for (int j = 0; j < C; ++j)
        m[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[j]));
    int32_t p = 0;
    for (; p + 8 <= width; p += 8) {
        const uint8_t* in = row + int64_t(p) * 2 * C;
        __m128i out = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), m[0]);
        for (int j = 1; j < C; ++j)
            out = _mm_or_si128(
                out, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)), m[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * int64_t(p)), out);
    }
    return p;
}
#endif

void GatherChannel16(uint8_t* row, int32_t width, int32_t channels, int32_t c) {
    int32_t done = 0;
#ifdef PSD_VECTOR_X86
    if (VectorLevel() >= VECTOR_SSSE3) {
        if (channels == 1)
            done = GatherSsse3x16<1>(row, width, c);
        else if (channels == 3)
            done = GatherSsse3x16<3>(row, width, c);
        else if (channels == 4)
            done = GatherSsse3x16<4>(row, width, c);
    }
#endif
    GatherScalar16(row, done, width, channels, c);
}

// A fourth composite channel (32 or 64 bits) is written only beside layers.
bool IsAcceptedDepth(int32_t bitsPerPixel, int32_t layerCount) {
    return bitsPerPixel == 1 || bitsPerPixel == 8 || bitsPerPixel == 24 || bitsPerPixel == 16 ||
           bitsPerPixel == 48 || ((bitsPerPixel == 32 || bitsPerPixel == 64) && layerCount > 0);
}

// Everything one save holds; released by Finish on every way out after BeginCallback.
struct SaveCall {
    _SAVEDISPATCH* Save;
    _BITMAPHANDLE* Work = nullptr;
    uint8_t* RowBuffer = nullptr;
    uint8_t* PaletteBlock = nullptr;
    uint32_t Flags = 0;
    uint8_t* Packed = nullptr;
    REDIRECTED_HANDLE File = INVALID_REDIRECTED_HANDLE;
    bool BuiltLayerInfos = false;

    int32_t Finish(int32_t result) {
        if (File != INVALID_REDIRECTED_HANDLE)
            V_RedirectedClose(File);
        File = INVALID_REDIRECTED_HANDLE;
        Save->EndCallback(Save->Bitmap, &Work, &Flags, &RowBuffer, &PaletteBlock);
        if (Packed)
            PSD_FREE(Packed);
        Packed = nullptr;
        if (BuiltLayerInfos) {
            PSD_FREE(Save->LayerInfos);
            Save->LayerInfos = nullptr;
            BuiltLayerInfos = false;
        }
        return result;
    }
};

// The work bitmap must describe rows that the document's version can hold and that the row buffer
// can serve: the same height as the source, at most 30000 x 30000 pixels (300000 x 300000 for a large
// document), packed rows whose worst case fits the row counts, and BytesPerLine covering a whole pixel row
// (two bytes a sample at 16 bits).
int32_t CheckWorkBitmap(const SaveCall& call, uint16_t version, int32_t bitsPerPixel, int32_t channels) {
    const _BITMAPHANDLE* work = call.Work;
    if (work == nullptr || call.RowBuffer == nullptr)
        return RESULT_BAD_FORMAT;
    if ((bitsPerPixel == 1 || bitsPerPixel == 8) && call.PaletteBlock == nullptr)
        return RESULT_BAD_FORMAT;
    const int64_t maxSide = MaxSaveSide(version);
    if (work->Width < 0 || work->Height < 0 || work->Width > maxSide || work->Height > maxSide ||
        work->Height != call.Save->Bitmap->Height)
        return RESULT_BAD_FORMAT;
    const int64_t sampleBytes = SavedSampleBytes(bitsPerPixel);
    const int64_t rowLength =
        bitsPerPixel == 1 ? (int64_t(work->Width) + 7) / 8 : int64_t(work->Width) * sampleBytes;
    if (!PackedRowFits(rowLength, version))
        return RESULT_BAD_FORMAT;
    const int64_t gathered = bitsPerPixel == 1 ? rowLength : rowLength * channels;
    if (int64_t(work->BytesPerLine) < gathered)
        return RESULT_BAD_FORMAT;
    return RESULT_SUCCESS;
}

int32_t BuildDefaultLayerInfos(_SAVEDISPATCH* save, bool* built) {
    int32_t count = 0;
    const int32_t result = V_GetBitmapListCount(save->BitmapList, &count);
    if (result != RESULT_SUCCESS)
        return result;
    save->LayerCount = count;
    if (count <= 0)
        return RESULT_SUCCESS;
    // One full record per layer: our _LAYERINFO is larger than the 550 bytes its StructSize announces.
    auto* infos = static_cast<_LAYERINFO*>(PSD_ALLOC(uint64_t(count), sizeof(_LAYERINFO)));
    if (infos == nullptr)
        return RESULT_NO_MEMORY;
    for (int32_t i = 0; i < count; ++i) {
        _LAYERINFO& info = infos[i];
        V_MemorySet(&info, 0, sizeof info);
        info.StructSize = LAYERINFO_SIZE;
        info.Opacity = 255;
        V_MemoryCopy(info.BlendKey, "norm", 4);
        wcscpy_s(info.Name, LAYER_NAME_UNITS, u"Layer");
    }
    save->LayerInfos = infos;
    *built = true;
    return RESULT_SUCCESS;
}

} // namespace

int32_t fltSave(_SAVEDISPATCH* save) {
    return fltSaveProfile(save, nullptr, 0);
}

int32_t fltSaveProfile(_SAVEDISPATCH* save, const uint8_t* profile, uint32_t profileSize) {
    if (save == nullptr)
        return RESULT_BAD_FORMAT;
    const int32_t bitsPerPixel = save->BitsPerPixel;
    if (!IsAcceptedDepth(bitsPerPixel, save->LayerCount))
        return RESULT_UNSUPPORTED_BPP;
    if (save->Bitmap == nullptr || save->BeginCallback == nullptr || save->RowCallback == nullptr ||
        save->EndCallback == nullptr)
        return RESULT_BAD_FORMAT;
    const int32_t channels = SavedChannelCount(bitsPerPixel);
    const int32_t sampleBytes = SavedSampleBytes(bitsPerPixel);

    SaveCall call{save};
    call.Flags = save->Flags;
    int32_t result = save->BeginCallback(save->Bitmap, &call.Work, bitsPerPixel, &call.Flags, &call.RowBuffer,
                                         1, save->UserData, save->UserData2, &call.PaletteBlock);
    if (result < 1)
        return call.Finish(result);
    if (call.Work == nullptr)
        return call.Finish(RESULT_BAD_FORMAT);
    const uint16_t version = SaveVersion(save->Flags, call.Work->Width, call.Work->Height);
    result = CheckWorkBitmap(call, version, bitsPerPixel, channels);
    if (result != RESULT_SUCCESS)
        return call.Finish(result);

    const int32_t width = call.Work->Width;
    const int32_t height = call.Work->Height;
    const bool invert = bitsPerPixel == 1 && call.PaletteBlock[PALETTE_BLOCK_OFFSET + 2] != 255;
    const int32_t rowLength = bitsPerPixel == 1 ? (width + 7) / 8 : width * sampleBytes;
    const uint32_t bytesPerLine = uint32_t(call.Work->BytesPerLine);
    if (save->Bitmap->BitsPerPixel == 24 && bitsPerPixel == 24)
        save->Flags |= SAVE_FLAG_RGB24;
    if (IsLargeDocument(version))
        save->Flags |= SAVE_FLAG_LARGE_DOCUMENT;

    const uint64_t packedSize = bitsPerPixel == 1 ? (2 * uint64_t(width) + 14) / 8 : 2 * uint64_t(rowLength);
    call.Packed = static_cast<uint8_t*>(PSD_ALLOC(packedSize < 2 ? 2 : packedSize, 1));
    if (call.Packed == nullptr)
        return call.Finish(RESULT_NO_MEMORY);
    if (save->FileName != nullptr)
        call.File =
            V_RedirectedOpen(save->FileName, REDIRECT_OPEN_RDWR | REDIRECT_OPEN_CREATE, REDIRECT_MODE_WRITE);
    if (call.File == INVALID_REDIRECTED_HANDLE)
        return call.Finish(RESULT_CREATE_FAILED);
    if (save->LayerInfos == nullptr && save->BitmapList != nullptr) {
        result = BuildDefaultLayerInfos(save, &call.BuiltLayerInfos);
        if (result != RESULT_SUCCESS)
            return call.Finish(result);
    }

    result = WritePsdPrologue(call.File, version, call.Work, bitsPerPixel, save->LayerCount, save,
                              call.PaletteBlock, profile, profileSize);
    if (result != RESULT_SUCCESS)
        return call.Finish(result);

    const int64_t position = TellPosition(call.File);
    if (position < 0)
        return call.Finish(RESULT_SEEK_FAILED);
    // The row-count table comes first and is filled in as the rows go by: a row's count is written at the
    // table cursor after its bytes at the data cursor, both 64-bit positions.
    const uint32_t countBytes = RowCountBytes(version);
    const uint64_t maxPosition = MaxSavePosition(version);
    const uint64_t tableEnd = uint64_t(position) + countBytes * uint64_t(height) * uint64_t(channels);
    if (tableEnd > maxPosition)
        return call.Finish(RESULT_BAD_FORMAT);
    PackedRowCursor cursor{uint64_t(position), tableEnd};

    // Rows are packed a block at a time on the codec's threads when the host allows them.
    PackedRowBlocks blocks;
    StartPackedRowBlocks(&blocks, call.File, &cursor, uint32_t(rowLength), int64_t(height) * channels,
                         countBytes, maxPosition, call.Packed);

    // View perspective 4 stores the bottom row first: the file wants the top row first.
    const bool bottomUp = save->Bitmap->ViewPerspective == 4;
    for (int32_t c = 0; c < channels; ++c) {
        for (int32_t r = 0; r < height; ++r) {
            const int32_t rowIndex = bottomUp ? height - 1 - r : r;
            result = save->RowCallback(save->Bitmap, call.Work, call.RowBuffer, rowIndex, 1, save->Flags,
                                       save->UserData, save->UserData2, call.PaletteBlock);
            if (result != RESULT_SUCCESS) {
                FlushPackedRows(&blocks); // the rows before it are in the file, as without blocks
                return call.Finish(result);
            }
            uint8_t* row = call.RowBuffer;
            if (invert) {
                for (uint32_t i = 0; i < bytesPerLine; ++i)
                    row[i] = uint8_t(~row[i]);
            } else if (sampleBytes == 2) {
                GatherChannel16(row, width, channels, c);
            } else if (channels > 1) {
                GatherChannel(row, width, channels, c);
            }
            // Checked there against the worst case of the encoder, a row of literals.
            result = PutPackedRow(&blocks, row);
            if (result != RESULT_SUCCESS)
                return call.Finish(result);
        }
    }
    return call.Finish(FlushPackedRows(&blocks));
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
