// Declared data against the bytes of the file: what a header or a record says is stored must be able to be
// there before anything of the declared size is made. The query refuses what it describes when it cannot
// be; the loads ask again before their first allocation.
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// Length of the file behind a handle, the position left where it was; -1 when the kernel cannot tell.
int64_t RedirectedFileLength(REDIRECTED_HANDLE file);

// Fewest packed bytes a row of rowBytes bytes can come from: a packet takes at least two bytes and makes at
// most 129 (a run with the header -128).
uint64_t MinimumPackedRowBytes(uint64_t rowBytes);

// Bytes of one row of one channel of the image data.
uint64_t ImageRowBytes(const PSDHeaderStruct& header);
// Largest packed row the composite load reads: every legal packed row fits, since a packet costs at most two
// bytes per byte it produces, and some writers pad rows to an even count. No count exceeds what the version's
// count holds (16 bits, 32 in large documents).
uint32_t CompositePackedRowCapacity(uint64_t rowBytes, uint16_t version = PSD_VERSION);
// Largest packed row the channel load reads: three rows' worth, within the version's count.
uint32_t ChannelPackedRowCapacity(uint64_t rowBytes, uint16_t version = PSD_VERSION);

// True when the packets in the count bytes at packed produce at least length bytes, so that decoding the row
// never takes a byte beyond its count.
bool PackedRowComplete(const uint8_t* packed, uint32_t count, uint32_t length);

// How a load reports image data that is not in the file: a cut row byte-count table, cut packed rows.
struct MissingDataResults {
    int32_t ShortTable;
    int32_t ShortRows;
};
constexpr MissingDataResults COMPOSITE_MISSING_DATA = {RESULT_READ_FAILED, RESULT_READ_FAILED};
constexpr MissingDataResults CHANNEL_MISSING_DATA = {RESULT_BAD_FORMAT, RESULT_NO_MEMORY};

// Planes 0 .. planes - 1 of the image data section, which starts (after its compression word) at
// imageDataStart, as header describes them:
// - raw: every plane's rows x row bytes are in the file (RESULT_READ_FAILED otherwise);
// - PackBits: the row byte-count table of all the file's channels (counts of the header's version) is in the
// file (missing.ShortTable), each
//   count of the planes lies between MinimumPackedRowBytes and maxPackedRow (RESULT_BAD_FORMAT), and the
//   packed rows they add up to are in the file (missing.ShortRows);
// - ZIP: the planes' rows x row bytes can inflate from the bytes left in the file, at the most (1032 bytes a
//   byte) a deflate stream makes (RESULT_BAD_FORMAT, a stream that ends early);
// - rows of no bytes make no image (RESULT_BAD_FORMAT), whatever the compression.
// Other compressions are the caller's to refuse. The file position is not kept.
int32_t CheckImageDataInFile(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, uint64_t imageDataStart,
                             uint16_t compression, uint32_t planes, uint32_t maxPackedRow,
                             MissingDataResults missing);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
