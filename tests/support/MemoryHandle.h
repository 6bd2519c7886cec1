// A redirected handle closed at the end of the scope: over bytes in memory, or one the test opened.
#pragma once

#include "TestSupport.h"

struct MemoryHandle {
    REDIRECTED_HANDLE Handle;
    explicit MemoryHandle(const Bytes& bytes)
        : Handle(KernelControl::OpenMemoryFile(bytes.data(), bytes.size())) {}
    explicit MemoryHandle(REDIRECTED_HANDLE h) : Handle(h) {}
    ~MemoryHandle() {
        if (Handle != INVALID_REDIRECTED_HANDLE)
            V_RedirectedClose(Handle);
    }
    MemoryHandle(const MemoryHandle&) = delete;
    MemoryHandle& operator=(const MemoryHandle&) = delete;
};
