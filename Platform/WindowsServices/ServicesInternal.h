// Shared internals of the stand-in Windows services (not part of the host interface).
#pragma once

#include "WindowsSettings.h"

#include <cstdint>
#include <string>

namespace WindowsServicesInternal {

struct DriveEntry {
    bool Present = false;
    std::string Directory;
    uint32_t MediaType = 0;
};

// Drive letter (either case) to its table entry; false when the letter is not mapped.
bool LookupDrive(char16_t letter, DriveEntry* entry);

// Strict UTF-16 -> UTF-8; false on an unpaired surrogate.
bool DecodeUtf16(const char16_t* text, size_t units, std::string* utf8);
void AppendUtf8(uint32_t codePoint, std::string* out);
size_t Utf16Length(const char16_t* text);

} // namespace WindowsServicesInternal
