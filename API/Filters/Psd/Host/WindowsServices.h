// Operating-system services the codec calls: drive media query, temporary files, the ANSI code
// page conversion and the C runtime's bounded string functions. Declarations only; text is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

using HANDLE = void*;
// All bits set rather than null, so a failed CreateFileW has to be tested against this value; a
// null check would let the failure through.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~uintptr_t(0)))

constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t OPEN_EXISTING = 3;
// Holds disk device type 7 in the upper word and no access bits, so a handle opened with desired
// access 0 can issue it.
constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr uint32_t MEDIA_TYPE_FIXED = 12;
constexpr uint32_t MEDIA_TYPE_REMOVABLE = 11;
constexpr uint32_t CP_ACP = 0;
// Counts the terminating null, so a path holds at most 259 units.
constexpr uint32_t MAX_PATH = 260;

// DeviceIoControl fills this as raw bytes, so field order and widths are fixed: 8 + 4 * 4 = 24.
struct _DISK_GEOMETRY {
    int64_t Cylinders;
    uint32_t MediaType;
    uint32_t TracksPerCylinder;
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
};
static_assert(sizeof(_DISK_GEOMETRY) == 24, "disk geometry is 24 bytes");

HANDLE CreateFileW(const char16_t* fileName, uint32_t desiredAccess, uint32_t shareMode,
                   void* securityAttributes, uint32_t creationDisposition, uint32_t flagsAndAttributes,
                   HANDLE templateFile);
int32_t DeviceIoControl(HANDLE device, uint32_t controlCode, void* inBuffer, uint32_t inSize, void* outBuffer,
                        uint32_t outSize, uint32_t* bytesReturned, void* overlapped);
int32_t CloseHandle(HANDLE handle);
uint32_t GetTempPathW(uint32_t bufferLength, char16_t* buffer);
// With unique 0 the system picks a free name and also creates the empty file, so the caller has a
// file to delete even if it never writes to it.
uint32_t GetTempFileNameW(const char16_t* pathName, const char16_t* prefix, uint32_t unique,
                          char16_t* tempFileName);
int32_t DeleteFileW(const char16_t* fileName);
int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* multiByte, int32_t multiByteCount,
                            char16_t* wide, int32_t wideCount);

// Bounded C runtime functions (0 on success, an errno value otherwise).
int32_t wcscpy_s(char16_t* destination, size_t destinationUnits, const char16_t* source);
int32_t sprintf_s(char* buffer, size_t bufferSize, const char* format, ...);
int32_t wcstombs_s(size_t* converted, char* destination, size_t destinationSize, const char16_t* source,
                   size_t count);
