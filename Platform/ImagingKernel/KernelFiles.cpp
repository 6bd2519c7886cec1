// Redirected files of the stand-in imaging kernel.
#include "Platform/ImagingKernel/KernelControl.h"

REDIRECTED_HANDLE V_RedirectedOpen(const char16_t*, int32_t, int32_t) {
    return INVALID_REDIRECTED_HANDLE;
}
uint32_t V_RedirectedRead(REDIRECTED_HANDLE, void*, uint32_t) {
    return 0;
}
uint32_t V_RedirectedWrite(REDIRECTED_HANDLE, const void*, uint32_t) {
    return 0;
}
uint64_t V_RedirectedWriteBig(REDIRECTED_HANDLE, const void*, uint64_t) {
    return 0;
}
int64_t V_RedirectedSeek(REDIRECTED_HANDLE, int64_t, int32_t) {
    return -1;
}
int32_t V_RedirectedClose(REDIRECTED_HANDLE) {
    return -1;
}

namespace KernelControl {
void ShortReadAt(uint64_t) {}
void ShortWriteAt(uint64_t) {}
void FailOpenAt(uint64_t) {}
void ClearFaults() {}
uint64_t ReadCount() {
    return 0;
}
uint64_t WriteCount() {
    return 0;
}
int32_t OpenHandleCount() {
    return 0;
}
REDIRECTED_HANDLE OpenMemoryFile(const void*, uint64_t) {
    return INVALID_REDIRECTED_HANDLE;
}
REDIRECTED_HANDLE CreateMemoryFile() {
    return INVALID_REDIRECTED_HANDLE;
}
std::vector<uint8_t> MemoryFileContents(REDIRECTED_HANDLE) {
    return {};
}
void RegisterMemoryFile(const std::string&, std::vector<uint8_t>) {}
std::vector<uint8_t> RegisteredMemoryFile(const std::string&) {
    return {};
}
void UnregisterMemoryFile(const std::string&) {}
} // namespace KernelControl
