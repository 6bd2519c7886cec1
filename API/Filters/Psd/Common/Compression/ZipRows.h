// ZIP image data: rows of a deflate stream, compression 2 (no prediction) and 3 (prediction per row).
// Prediction: 8-bit samples are byte deltas, 16-bit samples deltas of big-endian 16-bit values, and a
// 32-bit row is stored as four byte planes (every sample's first byte, then every second byte, ...) that are
// delta-coded byte by byte across the whole row.
#pragma once

#include "../../Host/HostTypes.h"

#include <cstdint>
#include <zlib.h>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

constexpr uint16_t PSD_COMPRESSION_RAW = 0;
constexpr uint16_t PSD_COMPRESSION_RLE = 1;
constexpr uint16_t PSD_COMPRESSION_ZIP = 2;
constexpr uint16_t PSD_COMPRESSION_ZIP_PREDICTED = 3;

inline bool IsZipCompression(uint16_t compression) {
    return compression == PSD_COMPRESSION_ZIP || compression == PSD_COMPRESSION_ZIP_PREDICTED;
}

// Deflate's largest expansion: no stream makes more than 1032 bytes per byte it holds.
constexpr uint64_t ZIP_MAX_RATIO = 1032;

// Compressed bytes read from the file at a time, per cursor.
constexpr uint32_t ZIP_INPUT_BYTES = 16384;

// A row cursor over one deflate stream that lies in the file between two positions. It reads the file a
// chunk at a time (seeking to its own place first, so several cursors can share one file) and inflates
// straight into the caller's row: memory is the input chunk, zlib's state and, at 32 bits with
// prediction, one row of byte planes.
struct ZipRowCursor {
    z_stream Stream;
    REDIRECTED_HANDLE File;
    uint64_t Next; // file position of the next compressed byte to read
    uint64_t End;  // file position at which the stream's bytes end
    uint8_t* Input;
    uint8_t* Planes; // 32-bit prediction only: the row as stored
    uint32_t Samples;
    uint32_t RowBytes;
    int16_t Depth;
    bool Predicted;
    bool Positional; // read the file with positional reads, leaving its position alone (worker threads)
    bool Open;       // inflate state initialised (and to be ended)
    bool Ended;      // the stream's end was reached
};

// Bytes of one row of samples at a depth: (depth x samples + 7) / 8.
uint64_t ZipRowBytes(uint32_t samples, int16_t depth);

// Sets up a cursor over the length bytes at start. Depth 1, 8, 16 or 32 (prediction: 8, 16 or 32; anything
// else is RESULT_UNSUPPORTED_COMPRESSION). Allocation failure: RESULT_NO_MEMORY. The cursor is always
// fit for CloseZipRows afterwards. Nothing is read here: the caller checks that the stream's declared
// bytes lie in the file.
int32_t OpenZipRows(ZipRowCursor* cursor, REDIRECTED_HANDLE file, uint64_t start, uint64_t length,
                    uint32_t samples, int16_t depth, bool predicted);
// The next row, RowBytes bytes with the prediction undone: samples big-endian as a raw row holds them.
// A stream that ends before the row is complete or does not inflate is RESULT_BAD_FORMAT; a short read
// of bytes the stream was declared to have is RESULT_READ_FAILED.
int32_t ReadZipRow(ZipRowCursor* cursor, uint8_t* row);
// Inflates and drops count bytes of output (rows that belong to someone else).
int32_t SkipZipBytes(ZipRowCursor* cursor, uint64_t count);
// After the last row: the stream must end there. Output beyond it, or a stream without its end (a cut
// trailer), is RESULT_BAD_FORMAT. Bytes after the stream's end are not looked at.
int32_t FinishZipRows(ZipRowCursor* cursor);
// For a cursor whose rows end before the stream does: zlib stops computing the check value over its
// output, which only the cursor that reaches the end would compare. Rows are unchanged.
void DropZipCheck(ZipRowCursor* cursor);
// A second cursor standing where this one stands (inflateCopy), with its own input chunk.
int32_t CopyZipRows(ZipRowCursor* to, const ZipRowCursor* from);
// Releases the cursor's memory and inflate state; safe on a cursor that failed to open or was zeroed.
void CloseZipRows(ZipRowCursor* cursor);

// Undoes the prediction of one row in place (row of samples at depth; planes is a RowBytes scratch for
// 32 bits). Exposed for the tests and for callers that inflate themselves.
void UndoZipPrediction(uint8_t* row, uint8_t* planes, uint32_t samples, int16_t depth);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
