/*
 * Keeps a fixed set of threads waiting on a condition variable and gives each one share of a task
 * per round. StartRound stores the task under the lock and raises Round; each Serve loop copies
 * the task out, runs its share unlocked and lowers Running, and the thread that brings it to zero
 * wakes WaitSplitWork. A round must be waited for before the next is posted, since both use the
 * same fields. With a null pool the task runs on the caller's thread as one share.
 */
#include "SplitWork.h"

#include "../Psd.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {
constexpr int32_t MAX_SHARES = 64;
} // namespace

struct SplitWork {
    std::mutex Lock;
    std::condition_variable Begin;
    std::condition_variable End;
    uint64_t Round = 0; // counts RunSplitWork calls: a new value starts the threads on Task
    int32_t Running = 0;
    bool Stopping = false;
    bool CallerTakesShare = false; // RunSplitWork: share 0 is the caller's, the threads take 1 ..
    SplitTask Task = nullptr;
    void* Context = nullptr;
    int32_t Threads = 0;
    std::thread Pool[MAX_SHARES - 1];
};

namespace {

void Serve(SplitWork* work, int32_t share) {
    // Round also starts at 0, so a thread that first gets the lock after a round was posted still
    // sees 1 != 0 and takes its share.
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(work->Lock);
    for (;;) {
        work->Begin.wait(lock, [&] { return work->Stopping || work->Round != seen; });
        if (work->Stopping)
            return;
        seen = work->Round;
        const SplitTask task = work->Task;
        void* const context = work->Context;
        // With three threads, RunSplitWork gives them shares 1 to 3 of 4, while PostSplitWork
        // shifts them to 0 to 2 of 3.
        const int32_t shift = work->CallerTakesShare ? 0 : 1;
        const int32_t shares = work->Threads + 1 - shift;
        lock.unlock();
        task(context, share - shift, shares);
        lock.lock();
        if (--work->Running == 0)
            work->End.notify_one();
    }
}

} // namespace

int32_t StartSplitWork(SplitWork** work, int32_t wanted) {
    *work = nullptr;
    int32_t shares = V_GetThreadLimit();
    if (shares > wanted)
        shares = wanted;
    if (shares > MAX_SHARES)
        shares = MAX_SHARES;
    if (shares <= 1)
        return RESULT_SUCCESS;
    void* block = PSD_ALLOC(1, sizeof(SplitWork));
    if (block == nullptr)
        return RESULT_NO_MEMORY;
    SplitWork* pool = new (block) SplitWork();
    for (int32_t t = 0; t < shares - 1; ++t) {
        try {
            pool->Pool[t] = std::thread(Serve, pool, t + 1);
        } catch (const std::system_error&) {
            break; // the threads started so far do the work
        }
        // Counts only threads that started, so StopSplitWork never joins an empty std::thread,
        // which would throw.
        pool->Threads = t + 1;
    }
    if (pool->Threads == 0) {
        StopSplitWork(pool);
        return RESULT_SUCCESS;
    }
    *work = pool;
    return RESULT_SUCCESS;
}

int32_t SplitWorkShares(const SplitWork* work) {
    return work == nullptr ? 1 : work->Threads + 1;
}

namespace {

void StartRound(SplitWork* work, SplitTask task, void* context, bool callerTakesShare) {
    {
        std::lock_guard<std::mutex> guard(work->Lock);
        work->Task = task;
        work->Context = context;
        work->CallerTakesShare = callerTakesShare;
        // Set under the same lock as Round, so no thread can finish its share and lower an old
        // count.
        work->Running = work->Threads;
        ++work->Round;
    }
    work->Begin.notify_all();
}

} // namespace

void RunSplitWork(SplitWork* work, SplitTask task, void* context) {
    if (work == nullptr) {
        task(context, 0, 1);
        return;
    }
    StartRound(work, task, context, true);
    task(context, 0, work->Threads + 1);
    WaitSplitWork(work);
}

void PostSplitWork(SplitWork* work, SplitTask task, void* context) {
    if (work == nullptr)
        task(context, 0, 1);
    else
        StartRound(work, task, context, false);
}

void WaitSplitWork(SplitWork* work) {
    if (work == nullptr)
        return;
    std::unique_lock<std::mutex> lock(work->Lock);
    work->End.wait(lock, [&] { return work->Running == 0; });
}

void StopSplitWork(SplitWork* work) {
    if (work == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(work->Lock);
        work->Stopping = true;
    }
    work->Begin.notify_all();
    for (int32_t t = 0; t < work->Threads; ++t)
        work->Pool[t].join();
    // Destroyed by hand because the object was built in PSD_ALLOC memory; the joins come first
    // since the threads use Lock until they return.
    work->~SplitWork();
    PSD_FREE(work);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
