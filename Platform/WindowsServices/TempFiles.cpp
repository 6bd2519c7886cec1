// Temporary directory, unique temporary files and deletion.
#include "ServicesInternal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace WindowsServicesInternal;

namespace {

std::mutex tempMutex;
std::string tempDirectory;

// Seed for the search of a free unique number; differs between processes and between calls.
std::atomic<uint32_t> uniqueCounter{0};

uint32_t NextUniqueCandidate() {
    static const uint32_t seed =
        static_cast<uint32_t>(getpid()) * 2654435761u ^
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed + uniqueCounter.fetch_add(1) * 40503u;
}

const char16_t kHex[] = u"0123456789ABCDEF";

} // namespace

uint32_t GetTempPathW(uint32_t bufferLength, char16_t* buffer) {
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(tempMutex);
        directory = tempDirectory;
    }
    if (directory.empty()) {
        const char* environment = std::getenv("TMPDIR");
        directory = environment != nullptr && environment[0] != 0 ? environment : "/tmp";
    }
    if (directory.back() != '/')
        directory += '/';
    std::u16string wide = WindowsSettings::Widen(directory);
    if (buffer == nullptr || wide.size() + 1 > bufferLength)
        return 0;
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    return static_cast<uint32_t>(wide.size());
}

// Windows semantics: with unique 0 a free number is searched and the file created (exclusively, so a
// name is never handed out twice); with a given unique only the name is formed. Names are
// <directory><up to 3 prefix units><hex number>.tmp and must fit MAX_PATH units with the terminator.
uint32_t GetTempFileNameW(const char16_t* pathName, const char16_t* prefix, uint32_t unique,
                          char16_t* tempFileName) {
    if (pathName == nullptr || tempFileName == nullptr)
        return 0;
    std::u16string base(pathName);
    if (base.empty())
        return 0;
    if (base.back() != u'/' && base.back() != u'\\')
        base += base.find(u'/') == std::u16string::npos && base.find(u'\\') != std::u16string::npos ? u'\\'
                                                                                                    : u'/';
    if (prefix != nullptr)
        for (size_t i = 0; i < 3 && prefix[i] != 0; ++i)
            base += prefix[i];

    auto nameFor = [&](uint32_t number) {
        std::u16string name = base;
        char16_t digits[8];
        int count = 0;
        do {
            digits[count++] = kHex[number & 0xF];
            number >>= 4;
        } while (number != 0);
        while (count > 0)
            name += digits[--count];
        name += u".tmp";
        return name;
    };

    if (unique != 0) {
        const std::u16string name = nameFor(unique & 0xFFFF);
        if (name.size() + 1 > MAX_PATH)
            return 0;
        name.copy(tempFileName, name.size());
        tempFileName[name.size()] = 0;
        return unique & 0xFFFF;
    }

    // Every candidate name has the length of the longest one at most; refuse before creating anything.
    if (nameFor(0xFFFF).size() + 1 > MAX_PATH)
        return 0;
    const uint32_t start = NextUniqueCandidate();
    for (uint32_t attempt = 0; attempt < 0xFFFF; ++attempt) {
        const uint32_t number = (start + attempt) % 0xFFFF + 1; // 1..0xFFFF; 0 means failure
        const std::u16string name = nameFor(number);
        std::string posix;
        if (!WindowsSettings::ResolvePath(name.c_str(), &posix))
            return 0;
        const int fd = open(posix.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return 0;
        }
        close(fd);
        if (name.size() + 1 > MAX_PATH) { // cannot happen after the check above; never leave a file
            unlink(posix.c_str());
            return 0;
        }
        name.copy(tempFileName, name.size());
        tempFileName[name.size()] = 0;
        return number;
    }
    return 0;
}

int32_t DeleteFileW(const char16_t* fileName) {
    std::string posix;
    if (!WindowsSettings::ResolvePath(fileName, &posix) || posix.empty())
        return 0;
    struct stat info;
    if (lstat(posix.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return 0;
    return unlink(posix.c_str()) == 0 ? 1 : 0;
}

namespace WindowsSettings {
void SetTempDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(tempMutex);
    tempDirectory = directory;
}
} // namespace WindowsSettings
