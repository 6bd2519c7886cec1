// Drive table, UTF-8/UTF-16 helpers and host path resolution.
#include "ServicesInternal.h"

#include <cctype>
#include <mutex>

namespace WindowsServicesInternal {

namespace {
std::mutex driveMutex;
DriveEntry drives[26];
} // namespace

bool LookupDrive(char16_t letter, DriveEntry* entry) {
    if (letter >= u'a' && letter <= u'z')
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z')
        return false;
    std::lock_guard<std::mutex> lock(driveMutex);
    const DriveEntry& found = drives[letter - u'A'];
    if (!found.Present)
        return false;
    *entry = found;
    return true;
}

bool DecodeUtf16(const char16_t* text, size_t units, std::string* utf8) {
    std::string out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        AppendUtf8(c, &out);
    }
    *utf8 = std::move(out);
    return true;
}

void AppendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

size_t Utf16Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

} // namespace WindowsServicesInternal

using namespace WindowsServicesInternal;

namespace WindowsSettings {

void SetDrive(char letter, const std::string& directory, uint32_t mediaType) {
    const int upper = std::toupper(static_cast<unsigned char>(letter));
    if (upper < 'A' || upper > 'Z')
        return;
    std::lock_guard<std::mutex> lock(driveMutex);
    DriveEntry& entry = drives[upper - 'A'];
    entry.Present = true;
    entry.Directory = directory;
    entry.MediaType = mediaType;
}

void RemoveDrive(char letter) {
    const int upper = std::toupper(static_cast<unsigned char>(letter));
    if (upper < 'A' || upper > 'Z')
        return;
    std::lock_guard<std::mutex> lock(driveMutex);
    drives[upper - 'A'] = DriveEntry();
}

void ClearDrives() {
    std::lock_guard<std::mutex> lock(driveMutex);
    for (DriveEntry& entry : drives)
        entry = DriveEntry();
}

bool ResolvePath(const char16_t* path, std::string* posixPath) {
    if (path == nullptr || posixPath == nullptr)
        return false;
    const size_t units = Utf16Length(path);
    const bool driveLetter = units >= 2 && path[1] == u':' &&
                             ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (!driveLetter || (units > 2 && path[2] != u'\\' && path[2] != u'/'))
        return DecodeUtf16(path, units, posixPath);

    DriveEntry drive;
    if (!LookupDrive(path[0], &drive))
        return false;
    std::string rest;
    if (!DecodeUtf16(path + 2, units - 2, &rest))
        return false;
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    std::string result = drive.Directory;
    if (rest.empty()) {
        *posixPath = result.empty() ? std::string("/") : result;
        return true;
    }
    // rest starts with '/'; avoid doubling the separator of a directory given with a trailing slash.
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    *posixPath = result + rest;
    return true;
}

std::u16string Widen(const std::string& utf8) {
    std::u16string out;
    return out;
}

std::string Narrow(const std::u16string& utf16) {
    std::string out;
    DecodeUtf16(utf16.data(), utf16.size(), &out);
    return out;
}

} // namespace WindowsSettings
