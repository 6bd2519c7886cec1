// PackBits rows and the row byte-count tables through which packed rows are read and written.
#pragma once

#include "../../Host/HostTypes.h"

#include <cstdint>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// Produces exactly count bytes at out, out + stride, ...; reads at most 2 * count packed bytes.
void PackBitsDecodeRow(const uint8_t* packed, uint8_t* out, uint32_t count, uint32_t stride);
// Packs n bytes (n <= 0 packs nothing) into out (at least 2 * n bytes); returns the packed length.
uint16_t PackBitsEncodeRow(const uint8_t* row, int32_t n, uint8_t* out);
// PackBitsDecodeRow that takes no more than packedCount packed bytes: output they do not reach is zero.
// Returns the number of packed bytes used.
uint32_t PackBitsDecodeRowBounded(const uint8_t* packed, uint32_t packedCount, uint8_t* out, uint32_t count,
                                  uint32_t stride);
// PackBitsEncodeRow with the packed length in full (it can pass 65535 for rows wider than the format allows).
uint32_t PackBitsEncodeRowLength(const uint8_t* row, int32_t n, uint8_t* out);

// Table cursor (next count) and data cursor (next packed row) of one channel.
struct PackedRowCursor {
    uint64_t Table;
    uint64_t Data;
};
// Reads one packed row through the cursors and unpacks count bytes at stride. Row counts are countBytes
// wide (2, or 4 in large documents). A row count larger than packedCapacity, or packets that cannot make
// count bytes, are RESULT_BAD_FORMAT; short reads are RESULT_READ_FAILED. Only the count's bytes are decoded.
int32_t ReadPackedChannelRow(REDIRECTED_HANDLE file, PackedRowCursor* cursor, uint8_t* packed,
                             uint32_t packedCapacity, uint8_t* destination, uint32_t count, uint32_t stride,
                             uint32_t countBytes = 2);
// Packs n bytes into packed and writes them at the data cursor and their count, countBytes wide, at the
// table cursor. A row whose packed length does not fit the count is RESULT_WRITE_FAILED, with nothing
// written.
int32_t WritePackedRow(REDIRECTED_HANDLE file, PackedRowCursor* cursor, const uint8_t* row, int32_t n,
                       uint8_t* packed, uint32_t* packedLength, uint32_t countBytes = 2);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
