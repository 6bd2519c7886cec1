// Device handles and the drive geometry query.
#include "ServicesInternal.h"

HANDLE CreateFileW(const char16_t* fileName, uint32_t desiredAccess, uint32_t shareMode,
                   void* securityAttributes, uint32_t creationDisposition, uint32_t flagsAndAttributes,
                   HANDLE templateFile) {
    return INVALID_HANDLE_VALUE;
}

int32_t DeviceIoControl(HANDLE device, uint32_t controlCode, void* inBuffer, uint32_t inSize, void* outBuffer,
                        uint32_t outSize, uint32_t* bytesReturned, void* overlapped) {
    return 0;
}

int32_t CloseHandle(HANDLE handle) {
    return 0;
}
