// Tracked memory of the stand-in imaging kernel. Every block is recorded with its size and the
// source file and line that asked for it, so tests can prove that nothing leaks and can make any
// chosen allocation fail.
#include "Platform/ImagingKernel/KernelInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <sys/mman.h>
#include <unordered_set>

namespace {

// Blocks of at least this size (whole bitmaps) ask for huge pages: a 64 MB bitmap then takes 32 page
// faults instead of 16384 when it is first written. Untouched parts still cost nothing.
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t(2) << 20;
constexpr uint64_t HUGE_PAGE_BLOCK_BYTES = 4 * HUGE_PAGE_BYTES;

void AdviseHugePages(void* block, uint64_t bytes) {
    if (bytes < HUGE_PAGE_BLOCK_BYTES)
        return;
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(HUGE_PAGE_BYTES - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // advice only: failure is fine
}

// Largest single block handed out: twice the largest bitmap a version 1 document can describe
// (30000 x 30000 pixels of 64 bits). Larger requests fail like any allocation the system refuses;
// sanitizer allocators would abort on them instead of returning null.
constexpr uint64_t MAX_BLOCK_BYTES = uint64_t(16) << 30;

// New blocks from V_LocalAlloc are not zeroed (C semantics); they are filled with this pattern so
// that code relying on zeroed memory shows up in tests instead of working by accident. Beyond
// PATTERN_BYTES only the head is filled, so that a huge block nobody touches costs no memory.
constexpr int NEW_BLOCK_PATTERN = 0xCD;
constexpr uint64_t PATTERN_BYTES = uint64_t(256) << 20;
constexpr uint64_t PATTERN_HEAD_BYTES = uint64_t(1) << 20;

struct BlockInfo {
    uint64_t Bytes;
    int32_t Line;
    const std::string* Source; // interned
};

struct Tracker {
    std::mutex Lock;
    std::unordered_map<const void*, BlockInfo> Blocks;
    std::unordered_set<std::string> Sources;
    uint64_t OutstandingBytes = 0;
    uint64_t PeakBytes = 0;
    uint64_t Limit = 0;
    uint64_t AllocationCount = 0;
    uint64_t FailAt = 0; // absolute allocation number that fails, 0 = none
    uint64_t UnknownFrees = 0;
};

Tracker& GetTracker() {
    static Tracker* tracker = new Tracker; // never destroyed: blocks may be freed during exit
    return *tracker;
}

void* TrackedAllocate(uint64_t count, uint64_t elementSize, int32_t line, const char* sourceFile,
                      bool zeroed) {
    Tracker& t = GetTracker();
    uint64_t bytes = 0;
    bool overflow = elementSize != 0 && count > UINT64_MAX / elementSize;
    if (!overflow)
        bytes = count * elementSize;
    {
        std::lock_guard<std::mutex> guard(t.Lock);
        ++t.AllocationCount;
        if (t.FailAt != 0 && t.AllocationCount == t.FailAt) {
            t.FailAt = 0;
            return nullptr;
        }
        if (overflow || bytes > MAX_BLOCK_BYTES)
            return nullptr;
        if (t.Limit != 0 && (bytes > t.Limit || t.OutstandingBytes > t.Limit - bytes))
            return nullptr;
        // Reserve the bytes now so that concurrent callers cannot overshoot the limit together.
        t.OutstandingBytes += bytes;
        if (t.OutstandingBytes > t.PeakBytes)
            t.PeakBytes = t.OutstandingBytes;
    }
    void* block = zeroed ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (block)
        AdviseHugePages(block, bytes);
    if (block && !zeroed)
        std::memset(block, NEW_BLOCK_PATTERN, size_t(bytes <= PATTERN_BYTES ? bytes : PATTERN_HEAD_BYTES));
    std::lock_guard<std::mutex> guard(t.Lock);
    if (!block) {
        t.OutstandingBytes -= bytes;
        return nullptr;
    }
    const std::string* source = &*t.Sources.insert(sourceFile ? sourceFile : "(null)").first;
    t.Blocks[block] = BlockInfo{bytes, line, source};
    return block;
}

void TrackedFree(void* block, int32_t line, const char* sourceFile) {
    if (!block)
        return;
    Tracker& t = GetTracker();
    {
        std::lock_guard<std::mutex> guard(t.Lock);
        auto it = t.Blocks.find(block);
        if (it == t.Blocks.end()) {
            ++t.UnknownFrees;
            std::fprintf(stderr, "kernel: release of unknown block %p at %s:%d ignored\n", block,
                         sourceFile ? sourceFile : "(null)", line);
            return;
        }
        t.OutstandingBytes -= it->second.Bytes;
        t.Blocks.erase(it);
    }
    std::free(block);
}

} // namespace

void* V_LocalAlloc(uint64_t count, uint64_t elementSize, int32_t line, const char* sourceFile) {
    return TrackedAllocate(count, elementSize, line, sourceFile, false);
}

void V_LocalFree(void* block, int32_t line, const char* sourceFile) {
    TrackedFree(block, line, sourceFile);
}

void V_GlobalFree(void* block, int32_t line, const char* sourceFile) {
    TrackedFree(block, line, sourceFile);
}

void V_MemorySet(void* target, int32_t value, uint64_t length) {
    if (target && length)
        std::memset(target, value, length);
}

void V_MemoryCopy(void* target, const void* source, uint64_t length) {
    if (target && source && length)
        std::memmove(target, source, length);
}

int32_t V_MemoryCompare(const void* a, const void* b, uint64_t length) {
    if (length == 0 || a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    int r = std::memcmp(a, b, length);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace KernelInternal {

void* Allocate(uint64_t bytes, bool zeroed, int32_t line) {
    return TrackedAllocate(bytes, 1, line, KERNEL_SOURCE, zeroed);
}

void Release(void* block, int32_t line) {
    TrackedFree(block, line, KERNEL_SOURCE);
}

bool IsTracked(const void* block) {
    if (!block)
        return false;
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.Blocks.count(block) != 0;
}

} // namespace KernelInternal

namespace KernelControl {

std::vector<OutstandingBlock> Outstanding() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    std::vector<OutstandingBlock> blocks;
    blocks.reserve(t.Blocks.size());
    for (const auto& entry : t.Blocks)
        blocks.push_back(OutstandingBlock{entry.second.Bytes, entry.second.Line, *entry.second.Source});
    return blocks;
}

uint64_t OutstandingBytes() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.OutstandingBytes;
}

uint64_t PeakBytes() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.PeakBytes;
}

void ResetPeak() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.PeakBytes = t.OutstandingBytes;
}

std::string OutstandingReport() {
    std::ostringstream out;
    for (const OutstandingBlock& block : Outstanding())
        out << block.SourceFile << ":" << block.Line << " " << block.Bytes << "\n";
    return out.str();
}

void SetMemoryLimit(uint64_t bytes) {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.Limit = bytes;
}

uint64_t MemoryLimit() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.Limit;
}

void FailAllocationAt(uint64_t n) {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.FailAt = n == 0 ? 0 : t.AllocationCount + n;
}

uint64_t AllocationCount() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.AllocationCount;
}

uint64_t UnknownReleaseCount() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.UnknownFrees;
}

} // namespace KernelControl

void KernelInternal::ClearAllocationFault() {
    Tracker& t = GetTracker();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.FailAt = 0;
}
