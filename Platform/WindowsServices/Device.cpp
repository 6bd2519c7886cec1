// Device handles and the drive geometry query. A device path "\\.\X:" names a drive of the drive
// table; "\\.\/posix/path" names the block device that holds that path, whose media type comes from
// the kernel's "removable" attribute.
#include "ServicesInternal.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace WindowsServicesInternal;

namespace {

// Turns device names into handles that carry just a media type, settled once at open, and answers
// the geometry query from it. CreateFileW takes the type from the drive table or from the block
// device's sysfs attribute, then registers the new handle in liveHandles. DeviceIoControl and
// CloseHandle act only on pointers found in that set. One mutex guards the set and the sysfs root,
// so a handle cannot be deleted while a query reads it.
struct DeviceHandle {
    uint32_t MediaType;
};

std::mutex handleMutex;
std::set<DeviceHandle*> liveHandles;
std::string blockDeviceRoot = "/sys/dev/block";

bool IsDevicePrefix(const char16_t* name) {
    return name[0] == u'\\' && name[1] == u'\\' && name[2] == u'.' && name[3] == u'\\';
}

// 1 or 0 from a sysfs attribute; -1 when it cannot be read.
int ReadFlag(const std::string& file) {
    std::ifstream in(file);
    int value = -1;
    if (!(in >> value))
        return -1;
    return value;
}

// Media type of the block device holding path; false when path does not exist.
bool BlockDeviceMediaType(const std::string& path, uint32_t* mediaType) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    std::string root;
    {
        // Copied under the lock so that the file reads below run without holding it.
        std::lock_guard<std::mutex> lock(handleMutex);
        root = blockDeviceRoot;
    }
    // A path on the device with major 8 and minor 1 gives "<root>/8:1".
    const std::string device =
        root + "/" + std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    // If neither attribute can be read, the value stays -1 and the device counts as fixed.
    int removable = ReadFlag(device + "/removable");
    if (removable < 0)
        removable = ReadFlag(device + "/../removable"); // a partition: ask the whole disk
    *mediaType = removable == 1 ? MEDIA_TYPE_REMOVABLE : MEDIA_TYPE_FIXED;
    return true;
}

// The caller must hold handleMutex. The pointer is compared, not followed, so null or a foreign
// value simply yields false.
bool IsLive(DeviceHandle* handle) {
    return liveHandles.count(handle) != 0;
}

} // namespace

HANDLE CreateFileW(const char16_t* fileName, uint32_t desiredAccess, uint32_t shareMode,
                   void* securityAttributes, uint32_t creationDisposition, uint32_t flagsAndAttributes,
                   HANDLE templateFile) {
    // Five units are the prefix plus at least one more, so device[0] is not the terminator and
    // device[1] can be read; device[2] is read only once device[1] is a colon.
    if (fileName == nullptr || Utf16Length(fileName) < 5 || !IsDevicePrefix(fileName) ||
        creationDisposition != OPEN_EXISTING)
        return INVALID_HANDLE_VALUE;
    const char16_t* device = fileName + 4;
    uint32_t mediaType = 0;
    DriveEntry drive;
    if (device[0] == u'/') {
        std::string path;
        if (!DecodeUtf16(device, Utf16Length(device), &path, true) || !BlockDeviceMediaType(path, &mediaType))
            return INVALID_HANDLE_VALUE;
    } else if (device[1] == u':' && device[2] == 0 && LookupDrive(device[0], &drive)) {
        mediaType = drive.MediaType;
    } else {
        return INVALID_HANDLE_VALUE;
    }
    auto* handle = new DeviceHandle{mediaType};
    std::lock_guard<std::mutex> lock(handleMutex);
    liveHandles.insert(handle);
    return handle;
}

int32_t DeviceIoControl(HANDLE device, uint32_t controlCode, void* inBuffer, uint32_t inSize, void* outBuffer,
                        uint32_t outSize, uint32_t* bytesReturned, void* overlapped) {
    std::lock_guard<std::mutex> lock(handleMutex);
    auto* handle = static_cast<DeviceHandle*>(device);
    if (!IsLive(handle) || controlCode != IOCTL_DISK_GET_DRIVE_GEOMETRY || outBuffer == nullptr ||
        outSize < sizeof(_DISK_GEOMETRY))
        return 0;
    // Only the media type depends on the handle. The other figures are constant and multiply to
    // 8,422,686,720 bytes whatever the size of the real device.
    _DISK_GEOMETRY geometry{};
    geometry.Cylinders = 1024;
    geometry.MediaType = handle->MediaType;
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = 512;
    *static_cast<_DISK_GEOMETRY*>(outBuffer) = geometry;
    if (bytesReturned != nullptr)
        *bytesReturned = sizeof(_DISK_GEOMETRY);
    return 1;
}

int32_t CloseHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(handleMutex);
    auto* device = static_cast<DeviceHandle*>(handle);
    if (!IsLive(device))
        return 0;
    // Unregistered and freed under the same lock, so a second close of this pointer finds no entry
    // and returns 0 instead of freeing twice.
    liveHandles.erase(device);
    delete device;
    return 1;
}

namespace WindowsSettings {
void SetBlockDeviceRoot(const std::string& directory) {
    std::lock_guard<std::mutex> lock(handleMutex);
    blockDeviceRoot = directory.empty() ? std::string("/sys/dev/block") : directory;
}

int32_t OpenDeviceHandleCount() {
    std::lock_guard<std::mutex> lock(handleMutex);
    return static_cast<int32_t>(liveHandles.size());
}
} // namespace WindowsSettings
