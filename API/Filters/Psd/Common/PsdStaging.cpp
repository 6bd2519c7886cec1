// Source staging: a source on media that is not a fixed disk is copied whole into a temporary file
// and the load reads the copy; everything else is read in place.
#include "PsdLoad.h"

#include "../Host/WindowsServices.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr char16_t kDevicePrefix[] = u"\\\\.\\";
constexpr uint32_t kDevicePrefixUnits = 4;
constexpr uint32_t kTempDirectoryUnits = 260;
// Drive paths need the prefix and two units; an absolute POSIX path is queried whole, so the
// device path holds a whole source path.
constexpr uint32_t kDevicePathUnits = kDevicePrefixUnits + SOURCE_PATH_UNITS;

constexpr int32_t kOpenReadFlags = REDIRECT_OPEN_READ;
constexpr int32_t kOpenReadMode = REDIRECT_MODE_READ;
constexpr int32_t kOpenTempFlags =
    REDIRECT_OPEN_BINARY | REDIRECT_OPEN_TRUNC | REDIRECT_OPEN_CREATE | REDIRECT_OPEN_RDWR;
constexpr int32_t kOpenTempMode = REDIRECT_MODE_WRITE;

bool IsInvalid(REDIRECTED_HANDLE file) {
    return file == INVALID_REDIRECTED_HANDLE;
}

} // namespace

int32_t GetDriveMediaType(const char16_t* path) {
    if (path == nullptr)
        return DRIVE_QUERY_FAILED;
    char16_t device[kDevicePathUnits] = {};
    for (uint32_t i = 0; i < kDevicePrefixUnits; ++i)
        device[i] = kDevicePrefix[i];
    // A drive path is queried by its first two units ("X:"); on this platform an absolute POSIX path
    // names its own device, so it is passed whole.
    const uint32_t take = path[0] == u'/' ? SOURCE_PATH_UNITS : 2;
    uint32_t n = 0;
    while (n < take && path[n] != 0) {
        device[kDevicePrefixUnits + n] = path[n];
        ++n;
    }
    if (n == SOURCE_PATH_UNITS) // not terminated within a source path buffer
        return DRIVE_QUERY_FAILED;

    HANDLE drive =
        CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE)
        return DRIVE_QUERY_FAILED;
    _DISK_GEOMETRY geometry = {};
    uint32_t returned = 0;
    const int32_t ok = DeviceIoControl(drive, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                       sizeof(geometry), &returned, nullptr);
    CloseHandle(drive);
    if (ok != 1)
        return DRIVE_QUERY_FAILED;
    return geometry.MediaType == MEDIA_TYPE_FIXED ? int32_t(MEDIA_TYPE_FIXED) : int32_t(MEDIA_TYPE_REMOVABLE);
}

bool IsUncPath(const char16_t* path) {
    if (path == nullptr)
        return false;
    while (*path == u' ')
        ++path;
    return path[0] == u'\\' && path[1] == u'\\';
}

int32_t CopyFileToTemp(char16_t* path, REDIRECTED_HANDLE* file, bool* created) {
    *file = INVALID_REDIRECTED_HANDLE;
    *created = false;

    REDIRECTED_HANDLE source = V_RedirectedOpen(path, kOpenReadFlags, kOpenReadMode);
    if (IsInvalid(source))
        return RESULT_OPEN_FAILED;
    const int64_t start = V_RedirectedSeek(source, 0, SEEK_FROM_START);
    const int64_t size = V_RedirectedSeek(source, 0, SEEK_FROM_END);
    const int64_t rewound = V_RedirectedSeek(source, 0, SEEK_FROM_START);
    // One read and one write of a 32-bit count: a larger source cannot be copied.
    if (start != 0 || rewound != 0 || size < 0 || size > int64_t(UINT32_MAX)) {
        V_RedirectedClose(source);
        return 0;
    }
    const uint32_t count = uint32_t(size);

    // An empty source still gets a (one-byte) block, so that a null result always means no memory.
    uint8_t* buffer = static_cast<uint8_t*>(PSD_ALLOC(count == 0 ? 1 : count, 1));
    if (buffer == nullptr) {
        V_RedirectedClose(source);
        return 0;
    }
    if (V_RedirectedRead(source, buffer, count) != count) {
        PSD_FREE(buffer);
        V_RedirectedClose(source);
        return 0;
    }
    V_RedirectedClose(source);

    char16_t directory[kTempDirectoryUnits] = {};
    if (GetTempPathW(kTempDirectoryUnits, directory) == 0) {
        PSD_FREE(buffer);
        return 0;
    }
    if (GetTempFileNameW(directory, u"PSD", 0, path) == 0) {
        PSD_FREE(buffer);
        return 0;
    }
    *created = true; // path now names the new, empty temporary file

    REDIRECTED_HANDLE copy = V_RedirectedOpen(path, kOpenTempFlags, kOpenTempMode);
    if (IsInvalid(copy)) {
        PSD_FREE(buffer);
        return 0;
    }
    if (V_RedirectedWrite(copy, buffer, count) != count) {
        PSD_FREE(buffer);
        V_RedirectedClose(copy);
        return 0;
    }
    PSD_FREE(buffer);
    *file = copy;
    return 1;
}

int32_t OpenLoadSource(PSDLoadState* state) {
    state->SourceFile = INVALID_REDIRECTED_HANDLE;
    state->IsTempCopy = false;

    const int32_t media = GetDriveMediaType(state->SourcePath);
    if (media >= 1 && media != int32_t(MEDIA_TYPE_FIXED) && !IsUncPath(state->SourcePath)) {
        REDIRECTED_HANDLE copy = INVALID_REDIRECTED_HANDLE;
        bool created = false;
        const int32_t result = CopyFileToTemp(state->SourcePath, &copy, &created);
        state->IsTempCopy = created;
        if (result == 1) {
            state->SourceFile = copy;
            return RESULT_SUCCESS;
        }
        // The failed copy is removed here already, so that no exit of the caller can leave it behind;
        // the caller's clean-up then finds nothing to do.
        CloseLoadSource(state);
        return result == RESULT_OPEN_FAILED ? RESULT_OPEN_FAILED : RESULT_READ_FAILED;
    }

    state->SourceFile = V_RedirectedOpen(state->SourcePath, kOpenReadFlags, kOpenReadMode);
    if (IsInvalid(state->SourceFile))
        return RESULT_OPEN_FAILED;
    return RESULT_SUCCESS;
}

void CloseLoadSource(PSDLoadState* state) {
    if (state == nullptr)
        return;
    if (!IsInvalid(state->SourceFile)) {
        V_RedirectedClose(state->SourceFile);
        state->SourceFile = INVALID_REDIRECTED_HANDLE;
    }
    if (state->IsTempCopy) {
        DeleteFileW(state->SourcePath);
        state->IsTempCopy = false;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
