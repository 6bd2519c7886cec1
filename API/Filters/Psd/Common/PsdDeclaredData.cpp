// Whether the data a header declares can be in the file.
#include "PsdDeclaredData.h"

#include "Compression/ZipRows.h"
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// The most a deflate stream can make of one of its bytes: a 258-byte match in as little as two bits.
constexpr uint64_t DEFLATE_MOST_BYTES_PER_BYTE = 1032;

} // namespace

int64_t RedirectedFileLength(REDIRECTED_HANDLE file) {
    const int64_t noted = TellPosition(file);
    if (noted < 0)
        return -1;
    const int64_t end = V_RedirectedSeekBig(file, 0, SEEK_FROM_END);
    if (SeekTo(file, noted) != RESULT_SUCCESS)
        return -1;
    return end;
}

uint64_t MinimumPackedRowBytes(uint64_t rowBytes) {
    return (rowBytes + 128) / 129 * 2;
}

uint64_t ImageRowBytes(const PSDHeaderStruct& header) {
    return header.Depth <= 0 ? 0 : (uint64_t(header.Depth) * header.Columns + 7) / 8;
}

uint32_t CompositePackedRowCapacity(uint64_t rowBytes, uint16_t version) {
    const uint64_t largest = MaxRowCount(version);
    return uint32_t(2 * rowBytes + 2 > largest ? largest : 2 * rowBytes + 2);
}

uint32_t ChannelPackedRowCapacity(uint64_t rowBytes, uint16_t version) {
    const uint64_t largest = MaxRowCount(version);
    return uint32_t(3 * rowBytes > largest ? largest : 3 * rowBytes);
}

bool PackedRowComplete(const uint8_t* packed, uint32_t count, uint32_t length) {
    uint64_t p = 0, produced = 0;
    while (produced < length) {
        if (p >= count)
            return false;
        const uint8_t header = packed[p++];
        if (header & 0x80) {
            if (p >= count)
                return false;
            ++p;
            produced += uint32_t(uint8_t(~header)) + 2;
        } else {
            // A literal that runs past the row's end is needed only as far as the row.
            uint64_t k = uint64_t(header) + 1;
            if (k > length - produced)
                k = length - produced;
            if (p + k > count)
                return false;
            p += k;
            produced += k;
        }
    }
    return true;
}

int32_t CheckImageDataInFile(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, uint64_t imageDataStart,
                             uint16_t compression, uint32_t planes, uint32_t maxPackedRow,
                             MissingDataResults missing) {
    if (header.Depth <= 0 || header.Channels < 1)
        return RESULT_BAD_FORMAT;
    const uint64_t rows = header.Rows;
    const uint64_t rowBytes = ImageRowBytes(header);
    if (rows == 0)
        return RESULT_SUCCESS;
    // Rows without bytes would cost the host a row each and the file nothing.
    if (rowBytes == 0)
        return RESULT_BAD_FORMAT;
    const int64_t length = RedirectedFileLength(file);
    if (length < 0)
        return RESULT_SEEK_FAILED;
    const uint64_t end = uint64_t(length);
    const uint64_t start = imageDataStart;
    if (start > end)
        return RESULT_READ_FAILED;
    const uint64_t left = end - start;
    if (compression == 0) {
        // Divisions keep rows x row bytes x planes from overflowing.
        if (planes != 0 && rows > left / rowBytes / planes)
            return RESULT_READ_FAILED;
        return RESULT_SUCCESS;
    }
    if (IsZipCompression(compression)) {
        // One deflate stream over the channels: the planes before and including the last one asked for must
        // inflate from the bytes that are left, at no more than a deflate stream can expand.
        // A stream that cannot hold them ends early, as the row reader reports it.
        if (planes != 0 && rows > left / planes * DEFLATE_MOST_BYTES_PER_BYTE / rowBytes)
            return RESULT_BAD_FORMAT;
        return RESULT_SUCCESS;
    }
    if (compression != PSD_COMPRESSION_RLE)
        return RESULT_SUCCESS;

    const uint32_t countBytes = RowCountBytes(header.Version);
    const uint64_t table = countBytes * rows * uint64_t(header.Channels);
    if (table > left)
        return missing.ShortTable;
    const uint64_t minimum = MinimumPackedRowBytes(rowBytes);
    // A row that no count of the version can hold cannot be stored.
    if (minimum > maxPackedRow)
        return RESULT_BAD_FORMAT;
    int32_t result = SeekTo(file, int64_t(start));
    if (result != RESULT_SUCCESS)
        return result;
    uint64_t packed = 0;
    for (uint32_t p = 0; p < planes; ++p) {
        uint64_t sum = 0;
        result = SumRowCountTable(file, rows, countBytes, minimum, maxPackedRow, &sum);
        if (result != RESULT_SUCCESS)
            return result == RESULT_READ_FAILED ? missing.ShortTable : result;
        packed += sum;
    }
    return packed > left - table ? missing.ShortRows : RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
