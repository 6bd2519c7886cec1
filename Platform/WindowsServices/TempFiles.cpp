// Temporary directory, unique temporary files and deletion.
#include "ServicesInternal.h"

uint32_t GetTempPathW(uint32_t bufferLength, char16_t* buffer) {
    return 0;
}

uint32_t GetTempFileNameW(const char16_t* pathName, const char16_t* prefix, uint32_t unique,
                          char16_t* tempFileName) {
    return 0;
}

int32_t DeleteFileW(const char16_t* fileName) {
    return 0;
}

namespace WindowsSettings {
void SetTempDirectory(const std::string& directory) {}
} // namespace WindowsSettings
