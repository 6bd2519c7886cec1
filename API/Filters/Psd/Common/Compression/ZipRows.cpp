// ZIP image data: a row cursor over one deflate stream of the file, through zlib's streaming interface.
#include "ZipRows.h"

#include "../Psd.h"
#include "../PsdVector.h"

#include <cstring>

#ifdef PSD_VECTOR_X86
#include <immintrin.h>
#endif

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// zlib's memory comes from the kernel like every other block, so it is tracked and can be refused.
voidpf ZipAlloc(voidpf, uInt items, uInt size) {
    return PSD_ALLOC(items, size);
}
void ZipFree(voidpf, voidpf block) {
    PSD_FREE(block);
}

// Reads the next chunk of the stream's bytes into the input buffer.
int32_t Refill(ZipRowCursor* cursor) {
    const uint64_t left = cursor->End - cursor->Next;
    const uint32_t chunk = left < ZIP_INPUT_BYTES ? uint32_t(left) : ZIP_INPUT_BYTES;
    if (cursor->Positional) {
        if (V_RedirectedReadAt(cursor->File, cursor->Next, cursor->Input, chunk) != chunk)
            return RESULT_READ_FAILED;
    } else {
        int32_t result = SeekTo(cursor->File, int64_t(cursor->Next));
        if (result != RESULT_SUCCESS)
            return result;
        result = ReadExact(cursor->File, cursor->Input, chunk);
        if (result != RESULT_SUCCESS)
            return result;
    }
    cursor->Next += chunk;
    cursor->Stream.next_in = cursor->Input;
    cursor->Stream.avail_in = chunk;
    return RESULT_SUCCESS;
}

// One inflate call, the input refilled first when it is used up. Running out of the stream's bytes before
// its end is a stream that ends early.
int32_t InflateStep(ZipRowCursor* cursor) {
    z_stream& stream = cursor->Stream;
    if (stream.avail_in == 0) {
        if (cursor->Next >= cursor->End)
            return RESULT_BAD_FORMAT;
        const int32_t result = Refill(cursor);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END)
        cursor->Ended = true;
    else if (status == Z_MEM_ERROR)
        return RESULT_NO_MEMORY;
    else if (status != Z_OK && status != Z_BUF_ERROR)
        return RESULT_BAD_FORMAT;
    return RESULT_SUCCESS;
}

// Inflates exactly count bytes into out. The end of the stream before that is RESULT_BAD_FORMAT.
int32_t InflateBytes(ZipRowCursor* cursor, uint8_t* out, uint32_t count) {
    if (!cursor->Open)
        return RESULT_BAD_FORMAT;
    z_stream& stream = cursor->Stream;
    stream.next_out = out;
    stream.avail_out = count;
    while (stream.avail_out != 0) {
        if (cursor->Ended)
            return RESULT_BAD_FORMAT;
        const int32_t result = InflateStep(cursor);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

} // namespace

uint64_t ZipRowBytes(uint32_t samples, int16_t depth) {
    return (uint64_t(depth > 0 ? depth : 0) * samples + 7) / 8;
}

int32_t OpenZipRows(ZipRowCursor* cursor, REDIRECTED_HANDLE file, uint64_t start, uint64_t length,
                    uint32_t samples, int16_t depth, bool predicted) {
    std::memset(cursor, 0, sizeof *cursor);
    const bool depthKnown = depth == 8 || depth == 16 || depth == 32 || (depth == 1 && !predicted);
    if (!depthKnown)
        return RESULT_UNSUPPORTED_COMPRESSION;
    const uint64_t rowBytes = ZipRowBytes(samples, depth);
    if (rowBytes > UINT32_MAX || start > UINT64_MAX - length)
        return RESULT_BAD_FORMAT;
    cursor->File = file;
    cursor->Next = start;
    cursor->End = start + length;
    cursor->Samples = samples;
    cursor->RowBytes = uint32_t(rowBytes);
    cursor->Depth = depth;
    cursor->Predicted = predicted;
    cursor->Input = static_cast<uint8_t*>(PSD_ALLOC(ZIP_INPUT_BYTES, 1));
    if (cursor->Input == nullptr)
        return RESULT_NO_MEMORY;
    if (predicted && depth == 32) {
        cursor->Planes = static_cast<uint8_t*>(PSD_ALLOC(rowBytes ? rowBytes : 1, 1));
        if (cursor->Planes == nullptr)
            return RESULT_NO_MEMORY;
    }
    cursor->Stream.zalloc = ZipAlloc;
    cursor->Stream.zfree = ZipFree;
    cursor->Stream.opaque = Z_NULL;
    cursor->Stream.next_in = cursor->Input;
    cursor->Stream.avail_in = 0;
    const int status = inflateInit(&cursor->Stream);
    if (status != Z_OK)
        return status == Z_MEM_ERROR ? RESULT_NO_MEMORY : RESULT_BAD_FORMAT;
    cursor->Open = true;
    return RESULT_SUCCESS;
}

namespace {

// Running sums of byte deltas from `from` on (from >= 1), and of big-endian 16-bit deltas.
void SumBytesScalar(uint8_t* p, uint32_t from, uint32_t count) {
    for (uint32_t i = from; i < count; ++i)
        p[i] = uint8_t(p[i] + p[i - 1]);
}

void SumWordsScalar(uint8_t* row, uint32_t from, uint32_t samples) {
    uint32_t previous = GetBE16(row + 2 * (from - 1));
    for (uint32_t i = from; i < samples; ++i) {
        previous = (previous + GetBE16(row + 2 * i)) & 0xFFFFu;
        PutBE16(row + 2 * i, uint16_t(previous));
    }
}

#ifdef PSD_VECTOR_X86
// Sixteen bytes at a time: the sums within the vector in four shifted adds, then the last sum of the vector
// before added to every lane. The same wrapping sums as the scalar loop.
__attribute__((target("ssse3"))) void SumBytesSsse3(uint8_t* p, uint32_t count) {
    const __m128i last = _mm_set1_epi8(15);
    __m128i carry = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi8(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
        carry = _mm_shuffle_epi8(v, last);
    }
    SumBytesScalar(p, i == 0 ? 1 : i, count);
}

// Eight big-endian 16-bit samples at a time, swapped to lanes, summed, swapped back.
__attribute__((target("ssse3"))) void SumWordsSsse3(uint8_t* row, uint32_t samples) {
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i last = _mm_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15);
    __m128i carry = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i)), swap);
        v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi16(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * i), _mm_shuffle_epi8(v, swap));
        carry = _mm_shuffle_epi8(v, last);
    }
    SumWordsScalar(row, i == 0 ? 1 : i, samples);
}
#endif

void SumBytes(uint8_t* p, uint32_t count) {
#ifdef PSD_VECTOR_X86
    if (VectorLevel() >= VECTOR_SSSE3) {
        SumBytesSsse3(p, count);
        return;
    }
#endif
    SumBytesScalar(p, 1, count);
}

void SumWords(uint8_t* row, uint32_t samples) {
#ifdef PSD_VECTOR_X86
    if (VectorLevel() >= VECTOR_SSSE3) {
        SumWordsSsse3(row, samples);
        return;
    }
#endif
    SumWordsScalar(row, 1, samples);
}

} // namespace

void UndoZipPrediction(uint8_t* row, uint8_t* planes, uint32_t samples, int16_t depth) {
    if (samples == 0)
        return;
    if (depth == 8) {
        SumBytes(row, samples);
    } else if (depth == 16) {
        SumWords(row, samples);
    } else if (depth == 32) {
        // The row holds the byte planes; the deltas run on across plane boundaries.
        const uint32_t bytes = 4 * samples;
        std::memcpy(planes, row, bytes);
        SumBytes(planes, bytes);
        for (uint32_t i = 0; i < samples; ++i) {
            row[4 * i] = planes[i];
            row[4 * i + 1] = planes[samples + i];
            row[4 * i + 2] = planes[2 * samples + i];
            row[4 * i + 3] = planes[3 * samples + i];
        }
    }
}

int32_t ReadZipRow(ZipRowCursor* cursor, uint8_t* row) {
    const int32_t result = InflateBytes(cursor, row, cursor->RowBytes);
    if (result != RESULT_SUCCESS)
        return result;
    if (cursor->Predicted)
        UndoZipPrediction(row, cursor->Planes, cursor->Samples, cursor->Depth);
    return RESULT_SUCCESS;
}

int32_t SkipZipBytes(ZipRowCursor* cursor, uint64_t count) {
    uint8_t sink[32768];
    while (count != 0) {
        const uint32_t chunk = count < sizeof sink ? uint32_t(count) : uint32_t(sizeof sink);
        const int32_t result = InflateBytes(cursor, sink, chunk);
        if (result != RESULT_SUCCESS)
            return result;
        count -= chunk;
    }
    return RESULT_SUCCESS;
}

int32_t FinishZipRows(ZipRowCursor* cursor) {
    if (!cursor->Open)
        return RESULT_BAD_FORMAT;
    // One byte of room: the stream must reach its end without producing it.
    uint8_t extra = 0;
    while (!cursor->Ended) {
        cursor->Stream.next_out = &extra;
        cursor->Stream.avail_out = 1;
        const int32_t result = InflateStep(cursor);
        if (result != RESULT_SUCCESS)
            return result;
        if (cursor->Stream.avail_out == 0)
            return RESULT_BAD_FORMAT;
    }
    return RESULT_SUCCESS;
}

void DropZipCheck(ZipRowCursor* cursor) {
    if (cursor->Open)
        inflateValidate(&cursor->Stream, 0);
}

int32_t CopyZipRows(ZipRowCursor* to, const ZipRowCursor* from) {
    std::memset(to, 0, sizeof *to);
    if (!from->Open)
        return RESULT_BAD_FORMAT;
    to->File = from->File;
    to->Next = from->Next;
    to->End = from->End;
    to->Samples = from->Samples;
    to->RowBytes = from->RowBytes;
    to->Depth = from->Depth;
    to->Predicted = from->Predicted;
    to->Ended = from->Ended;
    to->Input = static_cast<uint8_t*>(PSD_ALLOC(ZIP_INPUT_BYTES, 1));
    if (to->Input == nullptr)
        return RESULT_NO_MEMORY;
    if (from->Planes != nullptr) {
        to->Planes = static_cast<uint8_t*>(PSD_ALLOC(from->RowBytes ? from->RowBytes : 1, 1));
        if (to->Planes == nullptr)
            return RESULT_NO_MEMORY;
    }
    // inflateCopy takes const-less pointers; the source is not changed.
    const int status = inflateCopy(&to->Stream, const_cast<z_stream*>(&from->Stream));
    if (status != Z_OK)
        return status == Z_MEM_ERROR ? RESULT_NO_MEMORY : RESULT_BAD_FORMAT;
    to->Open = true;
    // The input the source has read but not yet inflated moves into the copy's own chunk.
    const uint32_t pending = from->Stream.avail_in;
    if (pending != 0)
        std::memcpy(to->Input, from->Stream.next_in, pending);
    to->Stream.next_in = to->Input;
    to->Stream.avail_in = pending;
    return RESULT_SUCCESS;
}

void CloseZipRows(ZipRowCursor* cursor) {
    if (cursor->Open)
        inflateEnd(&cursor->Stream);
    cursor->Open = false;
    if (cursor->Input != nullptr)
        PSD_FREE(cursor->Input);
    if (cursor->Planes != nullptr)
        PSD_FREE(cursor->Planes);
    cursor->Input = nullptr;
    cursor->Planes = nullptr;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
