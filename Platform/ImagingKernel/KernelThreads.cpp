// The thread limit of the stand-in imaging kernel: how many threads a codec may keep busy for one call.
#include "Platform/ImagingKernel/KernelControl.h"

#include <atomic>

namespace {

constexpr int32_t MAX_THREADS = 256;

std::atomic<int32_t> g_threadLimit{1};

} // namespace

int32_t V_GetThreadLimit() {
    return g_threadLimit.load(std::memory_order_relaxed);
}

namespace KernelControl {

void SetThreadLimit(int32_t threads) {
    g_threadLimit.store(threads < 1             ? 1
                        : threads > MAX_THREADS ? MAX_THREADS
                                                : threads,
                        std::memory_order_relaxed);
}

int32_t ThreadLimit() {
    return V_GetThreadLimit();
}

} // namespace KernelControl
