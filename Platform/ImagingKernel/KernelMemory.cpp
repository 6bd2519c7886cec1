// Tracked memory of the stand-in imaging kernel.
#include "Platform/ImagingKernel/KernelControl.h"

#include <cstring>

void* V_LocalAlloc(uint64_t, uint64_t, int32_t, const char*) {
    return nullptr;
}
void V_LocalFree(void*, int32_t, const char*) {}
void V_GlobalFree(void*, int32_t, const char*) {}
void V_MemorySet(void* target, int32_t value, uint64_t length) {
    std::memset(target, value, length);
}
void V_MemoryCopy(void* target, const void* source, uint64_t length) {
    std::memmove(target, source, length);
}
int32_t V_MemoryCompare(const void* a, const void* b, uint64_t length) {
    return std::memcmp(a, b, length);
}

namespace KernelControl {
std::vector<OutstandingBlock> Outstanding() {
    return {};
}
uint64_t OutstandingBytes() {
    return 0;
}
uint64_t PeakBytes() {
    return 0;
}
void ResetPeak() {}
std::string OutstandingReport() {
    return {};
}
void SetMemoryLimit(uint64_t) {}
uint64_t MemoryLimit() {
    return 0;
}
void FailAllocationAt(uint64_t) {}
uint64_t AllocationCount() {
    return 0;
}
} // namespace KernelControl
