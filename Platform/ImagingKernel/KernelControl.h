// Controls of the stand-in imaging kernel for host programs and tests: the resource tracker,
// fault injection, the memory limit and memory-backed redirected files.
#pragma once

#include "../../API/Filters/Psd/Host/Kernel.h"

#include <string>
#include <vector>

namespace KernelControl {

// --- tracked memory ---
struct OutstandingBlock {
    uint64_t Bytes;
    int32_t Line;
    std::string SourceFile;
};
std::vector<OutstandingBlock> Outstanding(); // blocks not yet released
uint64_t OutstandingBytes();
uint64_t PeakBytes(); // peak of outstanding bytes since the last ResetPeak
void ResetPeak();
std::string OutstandingReport();     // one line per block: "source:line bytes"
void SetMemoryLimit(uint64_t bytes); // 0 = no limit; allocations beyond it fail
uint64_t MemoryLimit();
uint64_t UnknownReleaseCount(); // releases of blocks the tracker never handed out (reported, ignored)

// --- fault injection (counters run from the moment the fault is armed; 0 disarms) ---
// A short transfer moves half the bytes asked for (rounded down).
void FailAllocationAt(uint64_t n); // the nth V_LocalAlloc from now returns null
void ShortReadAt(uint64_t n);      // the nth V_RedirectedRead from now moves fewer bytes
void ShortWriteAt(uint64_t n);     // the nth V_RedirectedWrite/WriteBig from now moves fewer bytes
void FailOpenAt(uint64_t n);       // the nth V_RedirectedOpen from now fails
void ClearFaults();                // disarms the faults above (the memory limit stays)
uint64_t AllocationCount();        // V_LocalAlloc calls since start
uint64_t ReadCount();
uint64_t WriteCount();
uint64_t OpenCount(); // V_RedirectedOpen calls since start

// --- redirected files ---
int32_t OpenHandleCount(); // redirected handles currently open
// A read-only handle over a copy of data.
REDIRECTED_HANDLE OpenMemoryFile(const void* data, uint64_t size);
// A writable, growing memory handle; Contents returns what it holds.
REDIRECTED_HANDLE CreateMemoryFile();
std::vector<uint8_t> MemoryFileContents(REDIRECTED_HANDLE file);

// Named memory files: V_RedirectedOpen of "mem:NAME" opens the registered buffer, so path-based calls
// run without a disk. Writes land in the entry as they happen; opening with create makes the entry.
void RegisterMemoryFile(const std::string& name, std::vector<uint8_t> data);
std::vector<uint8_t> RegisteredMemoryFile(const std::string& name); // empty when not registered
bool IsMemoryFileRegistered(const std::string& name);
void UnregisterMemoryFile(const std::string& name);

// --- colour converter ---
// Fallback CMYK profile for documents without a usable profile of their own; empty = the system ones.
void SetCmykProfilePath(const std::string& path);
// One CMYK profile for every document, their own profiles included; empty = $PSD_CMYK_PROFILE_OVERRIDE.
void SetCmykProfileOverride(const std::string& path);
std::string CmykProfileInUse(); // path used for a document without a profile, or "" for the formula
void SetCmykFormulaOnly(bool formulaOnly); // true: ignore every profile and use the formula
// CMYK through a profile runs on a precomputed table (within 2 levels of the profile's transform) unless
// exact is set here or $PSD_EXACT_COLOR is set (and not "0"); handles made before a change keep their way.
void SetExactColorTransforms(bool exact);
bool CmykTableInUse(); // the table serves new CMYK handles of documents without a profile of their own
// Test hook, with the codec's levels: 0 scalar, 1 SSSE3, 2 AVX2, -1 the processor's best, for the
// kernel's row kernels (the CMYK table); a level the processor lacks gives its best.
void ForceVectorLevel(int level);

// --- threads ---
// What V_GetThreadLimit answers: the most threads a codec may keep busy for one call, the caller's
// included. Values below 1 are taken as 1, above 256 as 256. Default 1: no threads of the codec's own.
void SetThreadLimit(int32_t threads);
int32_t ThreadLimit();

} // namespace KernelControl
