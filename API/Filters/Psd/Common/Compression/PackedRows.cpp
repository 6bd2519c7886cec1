// Packed rows read and written through a table cursor (the row's byte count) and a data cursor (its bytes).
#include "../PsdDeclaredData.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t ReadPackedChannelRow(REDIRECTED_HANDLE file, PackedRowCursor* cursor, uint8_t* packed,
                             uint32_t packedCapacity, uint8_t* destination, uint32_t count, uint32_t stride,
                             uint32_t countBytes) {
    int32_t result = SeekTo(file, int64_t(cursor->Table));
    if (result != RESULT_SUCCESS)
        return result;
    uint64_t field = 0;
    result = ReadBEField(file, countBytes, &field);
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Table += countBytes;
    // A count the buffer cannot hold is never read into it.
    if (field > packedCapacity)
        return RESULT_BAD_FORMAT;
    const uint32_t packedCount = uint32_t(field);
    result = SeekTo(file, int64_t(cursor->Data));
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
                       uint8_t* packed, uint32_t* packedLength, uint32_t countBytes) {
    const uint32_t length = PackBitsEncodeRowLength(row, n, packed);
    // A count field too narrow for the row cannot describe it: nothing is written at all.
    if (countBytes < 4 && length > 0xFFFFu)
        return RESULT_WRITE_FAILED;
    if (packedLength)
        *packedLength = length;
    int32_t result = SeekTo(file, int64_t(cursor->Data));
    if (result != RESULT_SUCCESS)
        return result;
    result = WriteExact(file, packed, length);
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Data += length;
    result = SeekTo(file, int64_t(cursor->Table));
    if (result != RESULT_SUCCESS)
        return result;
    cursor->Table += countBytes;
    return WriteBEField(file, countBytes, length);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
