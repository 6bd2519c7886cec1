// ZIP rows inflated ahead on threads of the codec's own, as many as the host's thread limit allows.
// Each cursor's rows go into a bounded queue of row slots that the caller takes in order, or into a hook
// that consumes them on the worker (a layer channel going into its bitmap). Memory stays the slots
// whatever the image's height; the bytes of every row are those the cursor gives on the caller's thread.
#pragma once

#include "ZipRows.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

struct ZipReadAhead;
struct ZipRowQueue;

// Runs on a worker after a row is inflated: may change the row in place, or consume it (queues without
// slots). Anything but RESULT_SUCCESS ends the queue with that result.
using ZipRowHook = int32_t (*)(void* context, uint8_t* row, uint32_t index);

// Worker threads beside the caller's for one call: the host's limit less the caller's own thread, at most
// wanted; 0 means everything stays on the caller's thread.
int32_t ZipWorkerThreads(int32_t wanted);

// Starts workers threads (at least 1). RESULT_NO_MEMORY when its memory is refused; when the system starts
// no thread, RESULT_SUCCESS with *readAhead null: the caller reads on its own thread.
int32_t StartZipReadAhead(ZipReadAhead** readAhead, int32_t workers);
// Hands the cursor's next rows to the workers: rows rows, then FinishZipRows when finish. With slots > 0
// up to that many rows wait for TakeZipRow; with 0 the hook consumes each row. From here on the cursor
// belongs to the workers (it reads the file positionally) until StopZipReadAhead; close it after that.
int32_t AddZipRowQueue(ZipReadAhead* readAhead, ZipRowCursor* cursor, uint32_t rows, bool finish,
                       uint32_t slots, ZipRowHook hook, void* context, ZipRowQueue** queue);
// The queue's next row (RowBytes bytes, the hook already run): waiting while a worker reads it, reading it
// on the caller's thread when no worker is at it (the workers may get no processor time); the failure of the
// row (or of the stream's end after the last row) instead. The row stays valid until ReleaseZipRow.
int32_t TakeZipRow(ZipRowQueue* queue, uint8_t** row);
void ReleaseZipRow(ZipRowQueue* queue);
// Queues without slots: until every row is consumed (the caller reading rows itself while no worker is at
// the queue), then the first failure or RESULT_SUCCESS.
int32_t WaitZipRowQueue(ZipRowQueue* queue);
// Stops the workers (a row being inflated is finished first), joins them and frees the queues; safe on
// null. Every thread has ended when it returns.
void StopZipReadAhead(ZipReadAhead* readAhead);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
