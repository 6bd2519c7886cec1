// Packed rows read and written through a table cursor (the row's byte count) and a data cursor (its bytes).
#include "../PsdDeclaredData.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t ReadPackedChannelRow(REDIRECTED_HANDLE file, PackedRowCursor* cursor, uint8_t* packed,
                             uint32_t packedCapacity, uint8_t* destination, uint32_t count, uint32_t stride) {
    int32_t result = SeekTo(file, cursor->Table);
    if (result != RESULT_SUCCESS)
        return result;
    uint16_t packedCount = 0;
    result = ReadBE16(file, &packedCount);
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Table += 2;
    // A count the buffer cannot hold is never read into it.
    if (packedCount > packedCapacity)
        return RESULT_BAD_FORMAT;
    result = SeekTo(file, cursor->Data);
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadExact(file, packed, packedCount);
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Data += packedCount;
    // A row whose packets stop short of its length is damage, not a row to complete: every delivered row
    // is made of bytes of the file.
    if (!PackedRowComplete(packed, packedCount, count))
        return RESULT_BAD_FORMAT;
    PackBitsDecodeRowBounded(packed, packedCount, destination, count, stride);
    return RESULT_SUCCESS;
}

int32_t WritePackedRow(REDIRECTED_HANDLE file, PackedRowCursor* cursor, const uint8_t* row, int32_t n,
                       uint8_t* packed, uint16_t* packedLength) {
    const uint32_t length = PackBitsEncodeRowLength(row, n, packed);
    // The row table holds 16-bit counts: a longer row cannot be described and is not written at all.
    if (length > 0xFFFFu)
        return RESULT_WRITE_FAILED;
    if (packedLength)
        *packedLength = uint16_t(length);
    int32_t result = SeekTo(file, cursor->Data);
    if (result != RESULT_SUCCESS)
        return result;
    result = WriteExact(file, packed, length);
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Data += length;
    result = SeekTo(file, cursor->Table);
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Table += 2;
    return WriteBE16(file, uint16_t(length));
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
