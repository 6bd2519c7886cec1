/*
 * Settles the kernel level from two inputs: the processor's capability, detected once on first
 * use, and a process-wide atomic override that can lower the level but never lift it above what
 * was detected.
 */
#include "PsdVector.h"

#include <atomic>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

std::atomic<int> Forced{VECTOR_AUTO};

int DetectLevel() {
#ifdef PSD_VECTOR_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return VECTOR_AVX2;
    if (__builtin_cpu_supports("ssse3"))
        return VECTOR_SSSE3;
#endif
    return VECTOR_SCALAR;
}

} // namespace

int VectorLevel() {
    static const int available = DetectLevel();
    // Relaxed order suffices because the override publishes no other data.
    const int forced = Forced.load(std::memory_order_relaxed);
    return forced < 0 || forced > available ? available : forced;
}

void ForceVectorLevel(int level) {
    Forced.store(level < 0 ? VECTOR_AUTO : level, std::memory_order_relaxed);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
