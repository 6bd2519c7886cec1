// ZIP rows inflated ahead on worker threads: a list of queues that want a row, served by the workers one
// row at a time, so that a queue whose slots are full, or that is being read, waits while the others go on.
#include "ZipReadAhead.h"

#include "../Psd.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

struct ZipRowQueue {
    ZipReadAhead* Owner;
    ZipRowCursor* Cursor;
    ZipRowHook Hook;
    void* Context;
    uint8_t* Ring; // Slots rows of the cursor's RowBytes; with no slots, one row the hook consumes
    uint32_t Slots;
    uint32_t Rows;
    bool Finish;
    // Under the owner's lock:
    uint32_t Ready;       // rows read without failure
    uint32_t Taken;       // rows released by the caller (queues with slots)
    int32_t Result;       // the failure that ended the queue, or RESULT_SUCCESS
    bool Busy;            // a worker is reading its next row
    bool Listed;          // waiting in the work list
    ZipRowQueue* Next;    // in the work list
    ZipRowQueue* NextAll; // in the owner's list of every queue, freed by StopZipReadAhead
};

struct ZipReadAhead {
    std::mutex Lock;
    std::condition_variable Work; // workers wait here for a queue to serve
    std::condition_variable Done; // the caller waits here for a row
    ZipRowQueue* Head = nullptr;  // work list, served first in first out
    ZipRowQueue* Tail = nullptr;
    ZipRowQueue* All = nullptr;
    std::thread* Threads = nullptr;
    int32_t ThreadCount = 0;
    int32_t IdleWorkers = 0;        // waiting on Work
    ZipRowQueue* Awaited = nullptr; // the queue the caller waits on, on Done
    bool Stopping = false;
};

namespace {

uint32_t SlotBytes(const ZipRowQueue* queue) {
    return queue->Cursor->RowBytes ? queue->Cursor->RowBytes : 1;
}

// Whether the queue has a row to read and room for it (under the lock).
bool WantsRow(const ZipRowQueue* queue) {
    if (queue->Busy || queue->Listed || queue->Result != RESULT_SUCCESS || queue->Ready == queue->Rows)
        return false;
    return queue->Slots == 0 || queue->Ready - queue->Taken < queue->Slots;
}

void List(ZipReadAhead* owner, ZipRowQueue* queue) {
    queue->Listed = true;
    queue->Next = nullptr;
    if (owner->Tail != nullptr)
        owner->Tail->Next = queue;
    else
        owner->Head = queue;
    owner->Tail = queue;
    if (owner->IdleWorkers > 0)
        owner->Work.notify_one();
}

// Takes a queue out of the work list wherever it stands (under the lock).
void Unlink(ZipReadAhead* owner, ZipRowQueue* queue) {
    ZipRowQueue* previous = nullptr;
    for (ZipRowQueue* q = owner->Head; q != nullptr; previous = q, q = q->Next) {
        if (q != queue)
            continue;
        if (previous != nullptr)
            previous->Next = q->Next;
        else
            owner->Head = q->Next;
        if (owner->Tail == q)
            owner->Tail = previous;
        break;
    }
    queue->Listed = false;
}

ZipRowQueue* Unlist(ZipReadAhead* owner) {
    ZipRowQueue* queue = owner->Head;
    owner->Head = queue->Next;
    if (owner->Head == nullptr)
        owner->Tail = nullptr;
    queue->Listed = false;
    return queue;
}

// One row of the queue, read outside the lock: the queue is Busy, so no one else touches its cursor.
int32_t ReadRow(ZipRowQueue* queue, uint32_t index) {
    uint8_t* row = queue->Ring + (queue->Slots ? size_t(index % queue->Slots) * SlotBytes(queue) : 0);
    int32_t result = ReadZipRow(queue->Cursor, row);
    if (result == RESULT_SUCCESS && queue->Hook != nullptr)
        result = queue->Hook(queue->Context, row, index);
    if (result == RESULT_SUCCESS && queue->Finish && index + 1 == queue->Rows)
        result = FinishZipRows(queue->Cursor);
    return result;
}

// What a read row leaves (under the lock): the queue free again, the row counted or the failure kept, the
// queue back in the work list while it has room, and the caller woken when it waits on it.
void Record(ZipReadAhead* owner, ZipRowQueue* queue, int32_t result) {
    queue->Busy = false;
    if (result == RESULT_SUCCESS)
        ++queue->Ready;
    else
        queue->Result = result;
    if (WantsRow(queue))
        List(owner, queue);
    if (owner->Awaited == queue)
        owner->Done.notify_one();
}

// The caller reads the queue's next row itself when no worker is at it, as when the workers get no processor
// time: the same row a worker would read next (the lock is held on entry and on return).
void ReadOnCaller(std::unique_lock<std::mutex>& lock, ZipRowQueue* queue) {
    ZipReadAhead* owner = queue->Owner;
    if (queue->Listed)
        Unlink(owner, queue);
    queue->Busy = true;
    const uint32_t index = queue->Ready;
    lock.unlock();
    const int32_t result = ReadRow(queue, index);
    lock.lock();
    Record(owner, queue, result);
}

// Until ready says the caller can go on: reads rows itself while the queue is free, waits while a worker
// reads one (under the lock).
template <typename Ready> void Await(std::unique_lock<std::mutex>& lock, ZipRowQueue* queue, Ready ready) {
    ZipReadAhead* owner = queue->Owner;
    while (!ready()) {
        if (!queue->Busy) {
            ReadOnCaller(lock, queue);
            continue;
        }
        owner->Awaited = queue;
        owner->Done.wait(lock, [queue] { return !queue->Busy; });
        owner->Awaited = nullptr;
    }
}

void Serve(ZipReadAhead* owner) {
    std::unique_lock<std::mutex> lock(owner->Lock);
    for (;;) {
        ++owner->IdleWorkers;
        owner->Work.wait(lock, [owner] { return owner->Stopping || owner->Head != nullptr; });
        --owner->IdleWorkers;
        if (owner->Stopping)
            return;
        ZipRowQueue* queue = Unlist(owner);
        queue->Busy = true;
        const uint32_t index = queue->Ready;
        lock.unlock();
        const int32_t result = ReadRow(queue, index);
        lock.lock();
        Record(owner, queue, result);
    }
}

} // namespace

int32_t ZipWorkerThreads(int32_t wanted) {
    const int32_t limit = V_GetThreadLimit() - 1;
    if (limit <= 0 || wanted <= 0)
        return 0;
    return limit < wanted ? limit : wanted;
}

int32_t StartZipReadAhead(ZipReadAhead** readAhead, int32_t workers) {
    *readAhead = nullptr;
    if (workers < 1)
        return RESULT_SUCCESS;
    void* block = PSD_ALLOC(1, sizeof(ZipReadAhead));
    if (block == nullptr)
        return RESULT_NO_MEMORY;
    ZipReadAhead* owner = new (block) ZipReadAhead;
    owner->Threads = static_cast<std::thread*>(PSD_ALLOC(uint64_t(workers), sizeof(std::thread)));
    if (owner->Threads == nullptr) {
        StopZipReadAhead(owner);
        return RESULT_NO_MEMORY;
    }
    for (int32_t t = 0; t < workers; ++t) {
        try {
            new (&owner->Threads[t]) std::thread(Serve, owner);
        } catch (...) { // no thread (system_error) or no memory for its start (bad_alloc)
            break;
        }
        ++owner->ThreadCount;
    }
    if (owner->ThreadCount == 0) {
        StopZipReadAhead(owner);
        return RESULT_SUCCESS;
    }
    *readAhead = owner;
    return RESULT_SUCCESS;
}

int32_t AddZipRowQueue(ZipReadAhead* readAhead, ZipRowCursor* cursor, uint32_t rows, bool finish,
                       uint32_t slots, ZipRowHook hook, void* context, ZipRowQueue** queue) {
    *queue = nullptr;
    ZipRowQueue* q = static_cast<ZipRowQueue*>(PSD_ALLOC(1, sizeof(ZipRowQueue)));
    if (q == nullptr)
        return RESULT_NO_MEMORY;
    std::memset(static_cast<void*>(q), 0, sizeof *q);
    q->Owner = readAhead;
    q->Cursor = cursor;
    q->Hook = hook;
    q->Context = context;
    q->Slots = slots;
    q->Rows = rows;
    q->Finish = finish;
    q->Result = RESULT_SUCCESS;
    q->Ring = static_cast<uint8_t*>(PSD_ALLOC(uint64_t(slots ? slots : 1), SlotBytes(q)));
    if (q->Ring == nullptr) {
        PSD_FREE(q);
        return RESULT_NO_MEMORY;
    }
    cursor->Positional = true;
    std::lock_guard<std::mutex> guard(readAhead->Lock);
    q->NextAll = readAhead->All;
    readAhead->All = q;
    if (WantsRow(q))
        List(readAhead, q);
    *queue = q;
    return RESULT_SUCCESS;
}

int32_t TakeZipRow(ZipRowQueue* queue, uint8_t** row) {
    ZipReadAhead* owner = queue->Owner;
    std::unique_lock<std::mutex> lock(owner->Lock);
    Await(lock, queue, [queue] {
        return queue->Taken < queue->Ready || queue->Result != RESULT_SUCCESS || queue->Ready == queue->Rows;
    });
    if (queue->Taken == queue->Ready)
        return queue->Result != RESULT_SUCCESS ? queue->Result : RESULT_BAD_FORMAT;
    *row = queue->Ring + size_t(queue->Taken % queue->Slots) * SlotBytes(queue);
    return RESULT_SUCCESS;
}

void ReleaseZipRow(ZipRowQueue* queue) {
    ZipReadAhead* owner = queue->Owner;
    std::lock_guard<std::mutex> guard(owner->Lock);
    ++queue->Taken;
    // A full queue goes back to the workers once half of it is taken.
    if (WantsRow(queue) && queue->Ready - queue->Taken <= queue->Slots / 2)
        List(owner, queue);
}

int32_t WaitZipRowQueue(ZipRowQueue* queue) {
    ZipReadAhead* owner = queue->Owner;
    std::unique_lock<std::mutex> lock(owner->Lock);
    Await(lock, queue, [queue] { return queue->Ready == queue->Rows || queue->Result != RESULT_SUCCESS; });
    return queue->Result;
}

void StopZipReadAhead(ZipReadAhead* readAhead) {
    if (readAhead == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(readAhead->Lock);
        readAhead->Stopping = true;
    }
    readAhead->Work.notify_all();
    for (int32_t t = 0; t < readAhead->ThreadCount; ++t) {
        readAhead->Threads[t].join();
        readAhead->Threads[t].~thread();
    }
    if (readAhead->Threads != nullptr)
        PSD_FREE(readAhead->Threads);
    for (ZipRowQueue* q = readAhead->All; q != nullptr;) {
        ZipRowQueue* next = q->NextAll;
        PSD_FREE(q->Ring);
        PSD_FREE(q);
        q = next;
    }
    readAhead->~ZipReadAhead();
    PSD_FREE(readAhead);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
