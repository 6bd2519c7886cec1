// Row cursors over layer channel data: each channel is read one row at a time, in order, so that a layer
// never needs more than the row being drawn. Raw rows are read in place; PackBits rows through their row
// count table, read a few counts ahead; ZIP rows through a ZIP row cursor over the channel's deflate stream.
#include "Render.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint16_t CODING_RAW = 0;
constexpr uint16_t CODING_PACKBITS = 1;
// Rows of a ZIP channel inflated ahead on the workers.
constexpr uint32_t ZIP_READ_AHEAD_ROWS = 4;

// Packed bytes into a window of the row: bytes [skip, skip + keep) of the unpacked row go to out; the rest of
// the row is decoded and dropped. Output the packets do not reach is zero.
void UnpackWindow(const uint8_t* packed, uint32_t packedCount, uint32_t rowBytes, uint32_t skip,
                  uint32_t keep, uint8_t* out) {
    const uint8_t* p = packed;
    const uint8_t* const end = packed + packedCount;
    const uint32_t stop = skip + keep;
    uint32_t at = 0; // bytes of the row produced so far
    while (at < stop && at < rowBytes && p != end) {
        const uint32_t h = *p++;
        if (h & 0x80) {
            if (p == end)
                break;
            const uint32_t k = uint32_t(uint8_t(~h)) + 2;
            const uint8_t value = *p++;
            const uint32_t from = at > skip ? at : skip;
            const uint32_t to = at + k < stop ? at + k : stop;
            if (to > from)
                std::memset(out + (from - skip), value, to - from);
            at += k;
        } else {
            uint32_t k = h + 1;
            if (k > uint32_t(end - p))
                k = uint32_t(end - p);
            const uint32_t from = at > skip ? at : skip;
            const uint32_t to = at + k < stop ? at + k : stop;
            if (to > from)
                std::memcpy(out + (from - skip), p + (from - at), to - from);
            at += k;
            p += k;
        }
    }
    if (at < stop) {
        const uint32_t from = at > skip ? at : skip;
        std::memset(out + (from - skip), 0, stop - from);
    }
}

// The count of the cursor's next row, read ahead in small batches.
int32_t NextRowCount(REDIRECTED_HANDLE file, ChannelRowCursor* cursor, uint32_t* count) {
    const uint32_t row = cursor->NextRow;
    if (row < cursor->CountsFirst || row >= cursor->CountsFirst + cursor->CountsHeld) {
        const uint32_t left = cursor->Rows - row;
        const uint32_t batch = left < CURSOR_COUNT_BUFFER ? left : CURSOR_COUNT_BUFFER;
        const uint32_t width = cursor->CountBytes;
        uint8_t bytes[4 * CURSOR_COUNT_BUFFER];
        int32_t result = SeekTo(file, int64_t(cursor->TablePosition));
        if (result == RESULT_SUCCESS)
            result = ReadExact(file, bytes, width * batch);
        if (result != RESULT_SUCCESS)
            return result;
        for (uint32_t i = 0; i < batch; ++i) {
            // Counts were checked against the scratch when the cursor was opened.
            const uint64_t value = GetBEField(bytes + width * i, width);
            if (value > 0xFFFF)
                return RESULT_BAD_FORMAT;
            cursor->Counts[i] = uint16_t(value);
        }
        cursor->CountsFirst = row;
        cursor->CountsHeld = batch;
        cursor->TablePosition += width * uint64_t(batch);
    }
    *count = cursor->Counts[row - cursor->CountsFirst];
    return RESULT_SUCCESS;
}

// The inflate state of a ZIP channel, set up by its first row.
int32_t OpenZip(REDIRECTED_HANDLE file, ChannelRowCursor* cursor) {
    if (cursor->Zip != nullptr)
        return RESULT_SUCCESS;
    cursor->Zip = static_cast<ZipRowCursor*>(RENDER_ALLOC(1, sizeof(ZipRowCursor)));
    if (cursor->Zip == nullptr)
        return RESULT_NO_MEMORY;
    std::memset(static_cast<void*>(cursor->Zip), 0, sizeof(ZipRowCursor));
    cursor->ZipRow = static_cast<uint8_t*>(RENDER_ALLOC(cursor->RowBytes == 0 ? 1 : cursor->RowBytes, 1));
    if (cursor->ZipRow == nullptr)
        return RESULT_NO_MEMORY;
    const int32_t result = OpenZipRows(
        cursor->Zip, file, cursor->DataPosition, cursor->ZipLength, cursor->RowBytes / cursor->SampleBytes,
        int16_t(cursor->SampleBytes * 8), cursor->Compression == PSD_COMPRESSION_ZIP_PREDICTED);
    if (result != RESULT_SUCCESS || cursor->ReadAhead == nullptr)
        return result;
    return AddZipRowQueue(cursor->ReadAhead, cursor->Zip, cursor->Rows, false, ZIP_READ_AHEAD_ROWS, nullptr,
                          nullptr, &cursor->Queue);
}

// The next whole row of a ZIP channel into the cursor's row, from its queue when the workers read it.
int32_t NextZipRow(ChannelRowCursor* cursor) {
    if (cursor->Queue == nullptr)
        return ReadZipRow(cursor->Zip, cursor->ZipRow);
    uint8_t* row = nullptr;
    const int32_t result = TakeZipRow(cursor->Queue, &row);
    if (result != RESULT_SUCCESS)
        return result;
    std::memcpy(cursor->ZipRow, row, cursor->RowBytes);
    ReleaseZipRow(cursor->Queue);
    return RESULT_SUCCESS;
}

} // namespace

void CloseChannelCursor(ChannelRowCursor* cursor) {
    if (cursor->Zip != nullptr) {
        CloseZipRows(cursor->Zip);
        RENDER_FREE(cursor->Zip);
        cursor->Zip = nullptr;
    }
    if (cursor->ZipRow != nullptr) {
        RENDER_FREE(cursor->ZipRow);
        cursor->ZipRow = nullptr;
    }
}

int32_t OpenChannelCursor(REDIRECTED_HANDLE file, uint64_t position, uint64_t fileEnd, uint64_t width,
                          uint64_t height, uint32_t sampleBytes, uint64_t dataLength,
                          ChannelRowCursor* cursor, uint64_t* end, uint32_t countBytes) {
    std::memset(cursor, 0, sizeof *cursor);
    if (position + 2 > fileEnd)
        return RESULT_READ_FAILED;
    int32_t result = SeekTo(file, int64_t(position));
    if (result != RESULT_SUCCESS)
        return result;
    uint16_t compression = 0;
    result = ReadBE16(file, &compression);
    if (result != RESULT_SUCCESS)
        return result;
    position += 2;
    const uint64_t left = fileEnd - position;
    const uint64_t rowBytes = width * sampleBytes;
    // Rows longer than a 16-bit count can describe are not PSD rows.
    if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || rowBytes > 0x7FFFFFFFu)
        return RESULT_BAD_FORMAT;
    cursor->Compression = compression;
    cursor->SampleBytes = sampleBytes;
    cursor->RowBytes = uint32_t(rowBytes);
    cursor->Rows = uint32_t(height);
    if (compression == CODING_RAW) {
        if (rowBytes != 0 && height > left / rowBytes)
            return RESULT_READ_FAILED;
        cursor->DataPosition = position;
        *end = position + rowBytes * height;
        return RESULT_SUCCESS;
    }
    if (IsZipCompression(compression)) {
        // Deflated rows have no row table: the channel entry's length (compression word included) tells
        // where the next channel starts.
        if (dataLength < 2 || dataLength - 2 > left)
            return RESULT_READ_FAILED;
        cursor->DataPosition = position;
        cursor->ZipLength = dataLength - 2;
        *end = position + (dataLength - 2);
        return RESULT_SUCCESS;
    }
    if (compression != CODING_PACKBITS)
        return RESULT_BAD_FORMAT;
    if (height > left / countBytes)
        return RESULT_READ_FAILED;
    cursor->CountBytes = countBytes;
    cursor->TablePosition = position;
    cursor->DataPosition = position + countBytes * height;
    // A packet yields at most 129 bytes for 2 packed bytes: shorter counts cannot fill their row, so a small
    // file cannot stand for huge rows. Longer ones cannot come from a PackBits writer. Counts stay within the
    // 16 bits the row scratch holds, in large documents too.
    uint32_t minimum = 0, maximum = 0xFFFF;
    if (rowBytes > 0) {
        const uint64_t least = (rowBytes + 128) / 129 * 2;
        if (least > 0xFFFF)
            return RESULT_BAD_FORMAT;
        minimum = uint32_t(least);
        if (rowBytes * 3 + 2 < maximum)
            maximum = uint32_t(rowBytes * 3 + 2);
    } else {
        maximum = 0;
    }
    uint64_t sum = 0;
    result = SumRowCounts(file, height, minimum, maximum, &sum, countBytes);
    if (result != RESULT_SUCCESS)
        return result;
    if (sum > fileEnd - cursor->DataPosition)
        return RESULT_READ_FAILED;
    *end = cursor->DataPosition + sum;
    return RESULT_SUCCESS;
}

int32_t ReadCursorRow(REDIRECTED_HANDLE file, ChannelRowCursor* cursor, uint32_t skip, uint32_t keep,
                      uint8_t* packed, uint8_t* out) {
    if (cursor->NextRow >= cursor->Rows || uint64_t(skip) + keep > cursor->RowBytes)
        return RESULT_BAD_FORMAT;
    int32_t result = RESULT_SUCCESS;
    if (IsZipCompression(cursor->Compression)) {
        result = OpenZip(file, cursor);
        if (result == RESULT_SUCCESS)
            result = NextZipRow(cursor);
        if (result != RESULT_SUCCESS)
            return result;
        std::memcpy(out, cursor->ZipRow + skip, keep);
        // The inflate state goes with the last row.
        if (++cursor->NextRow == cursor->Rows)
            CloseChannelCursor(cursor);
        return RESULT_SUCCESS;
    }
    if (cursor->Compression == CODING_RAW) {
        result = SeekTo(file, int64_t(cursor->DataPosition + skip));
        if (result == RESULT_SUCCESS)
            result = ReadExact(file, out, keep);
        if (result != RESULT_SUCCESS)
            return result;
        cursor->DataPosition += cursor->RowBytes;
        ++cursor->NextRow;
        return RESULT_SUCCESS;
    }
    uint32_t count = 0;
    result = NextRowCount(file, cursor, &count);
    if (result != RESULT_SUCCESS)
        return result;
    result = SeekTo(file, int64_t(cursor->DataPosition));
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, packed, count);
    if (result != RESULT_SUCCESS)
        return result;
    UnpackWindow(packed, count, cursor->RowBytes, skip, keep, out);
    cursor->DataPosition += count;
    ++cursor->NextRow;
    return RESULT_SUCCESS;
}

int32_t SkipCursorRow(REDIRECTED_HANDLE file, ChannelRowCursor* cursor) {
    if (cursor->NextRow >= cursor->Rows)
        return RESULT_BAD_FORMAT;
    if (IsZipCompression(cursor->Compression)) {
        int32_t result = OpenZip(file, cursor);
        if (result == RESULT_SUCCESS)
            result =
                cursor->Queue != nullptr ? NextZipRow(cursor) : SkipZipBytes(cursor->Zip, cursor->RowBytes);
        if (result != RESULT_SUCCESS)
            return result;
        if (++cursor->NextRow == cursor->Rows)
            CloseChannelCursor(cursor);
        return RESULT_SUCCESS;
    }
    if (cursor->Compression == CODING_RAW) {
        cursor->DataPosition += cursor->RowBytes;
    } else {
        uint32_t count = 0;
        const int32_t result = NextRowCount(file, cursor, &count);
        if (result != RESULT_SUCCESS)
            return result;
        cursor->DataPosition += count;
    }
    ++cursor->NextRow;
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
