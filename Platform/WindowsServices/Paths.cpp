// Drive table, UTF-8/UTF-16 helpers and host path resolution.
#include "ServicesInternal.h"

#include <cctype>
#include <mutex>
#include <vector>

namespace WindowsServicesInternal {

namespace {
// Resolves host paths to POSIX paths through a table of 26 drive slots, and converts text between
// UTF-8 and UTF-16 one code point at a time. ResolvePath copies the drive's entry with
// LookupDrive, decodes the rest strictly, reduces its components and joins them to the drive's
// directory. The mutex is held only while the table is touched, so a later change to a drive does
// not affect a resolution that already has its copy. Widen and Narrow use the same converters but
// replace ill-formed input with U+FFFD.
std::mutex driveMutex;
DriveEntry drives[26];

// Both cases share a slot: 'c' and 'C' give 2. Callers must test for -1 before indexing the table.
int DriveIndex(char16_t letter) {
    if (letter >= u'a' && letter <= u'z')
        return letter - u'a';
    if (letter >= u'A' && letter <= u'Z')
        return letter - u'A';
    return -1;
}
} // namespace

// Hands out a copy, so the caller can use it after the lock is gone; on false the entry is left
// untouched.
bool LookupDrive(char16_t letter, DriveEntry* entry) {
    const int index = DriveIndex(letter);
    if (index < 0)
        return false;
    std::lock_guard<std::mutex> lock(driveMutex);
    if (!drives[index].Present)
        return false;
    *entry = drives[index];
    return true;
}

// The range is not checked, so c must be at most 0x10FFFF. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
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

// U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
void AppendUtf16(uint32_t c, std::u16string* out) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(c));
    }
}

bool DecodeUtf16(const char16_t* text, size_t units, std::string* utf8, bool strict) {
    // Collected locally so that a strict failure leaves *utf8 unchanged.
    std::string out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = text[i];
        // The bound on i + 1 makes a high surrogate in the last unit count as unpaired rather than
        // reading past the text.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict)
                return false;
            c = 0xFFFD;
        }
        AppendUtf8(c, &out);
    }
    *utf8 = std::move(out);
    return true;
}

// Requires *pos < length, as the lead byte is read before any bound is tested.
int32_t NextUtf8(const unsigned char* text, size_t length, size_t* pos) {
    const unsigned char lead = text[*pos];
    ++*pos;
    if (lead < 0x80)
        return lead;
    int trail;
    uint32_t c;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        // Leads 80-BF are stray continuation bytes, C0 and C1 could only start overlong forms, and
        // F5-FF lie beyond Unicode.
        return -1;
    }
    for (int k = 0; k < trail; ++k) {
        if (*pos >= length)
            return -1;
        const unsigned char b = text[*pos];
        // The offending byte is not consumed, so the next call starts on it: E2 41 yields -1, then
        // 'A'.
        if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF))
            return -1;
        c = (c << 6) | (b & 0x3F);
        ++*pos;
    }
    return static_cast<int32_t>(c);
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
    const int index = DriveIndex(static_cast<unsigned char>(letter));
    if (index < 0)
        return;
    std::lock_guard<std::mutex> lock(driveMutex);
    // An existing mapping for the letter is overwritten.
    drives[index].Present = true;
    drives[index].Directory = directory;
    drives[index].MediaType = mediaType;
}

void RemoveDrive(char letter) {
    const int index = DriveIndex(static_cast<unsigned char>(letter));
    if (index < 0)
        return;
    std::lock_guard<std::mutex> lock(driveMutex);
    drives[index] = DriveEntry();
}

void ClearDrives() {
    std::lock_guard<std::mutex> lock(driveMutex);
    for (DriveEntry& entry : drives)
        entry = DriveEntry();
}

// With X: mapped to /data, "X:\a\..\b\" gives "/data/b/". The output is written only on success.
bool ResolvePath(const char16_t* path, std::string* posixPath) {
    if (path == nullptr || posixPath == nullptr)
        return false;
    const size_t units = Utf16Length(path);
    // Without a drive prefix the text is only converted: backslashes and ".." stay as they are.
    if (units < 2 || path[1] != u':' || DriveIndex(path[0]) < 0)
        return DecodeUtf16(path, units, posixPath, true);

    DriveEntry drive;
    if (!LookupDrive(path[0], &drive))
        return false;
    std::string rest;
    if (!DecodeUtf16(path + 2, units - 2, &rest, true))
        return false;

    // Components below the drive's root, with "." dropped and ".." never climbing above the root, as on
    // a real drive where "X:\.." is "X:\". A drive-relative "X:name" counts from the root.
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the end so that the last component is flushed without a closing
    // separator.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != '\\' && rest[i] != '/')
            continue;
        const std::string part = rest.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    const bool trailingSeparator = !rest.empty() && (rest.back() == '\\' || rest.back() == '/');

    std::string result = drive.Directory;
    // Stops at one character so that a directory of "/" survives; "/mnt/c//" becomes "/mnt/c".
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    if (result.empty())
        result = "/";
    for (const std::string& part : parts) {
        if (result.back() != '/')
            result += '/';
        result += part;
    }
    // Splitting dropped the final separator, so it is put back here, unless the result is already
    // "/".
    if (trailingSeparator && result.back() != '/')
        result += '/';
    *posixPath = std::move(result);
    return true;
}

std::u16string Widen(const std::string& utf8) {
    std::u16string out;
    // Enough for the whole result, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    const auto* text = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t pos = 0;
    while (pos < utf8.size()) {
        const int32_t c = NextUtf8(text, utf8.size(), &pos);
        AppendUtf16(c < 0 ? 0xFFFDu : static_cast<uint32_t>(c), &out);
    }
    return out;
}

std::string Narrow(const std::u16string& utf16) {
    std::string out;
    // The result can be ignored because non-strict decoding does not fail.
    DecodeUtf16(utf16.data(), utf16.size(), &out, false);
    return out;
}

} // namespace WindowsSettings
