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

// UTF-16 -> UTF-8. Strict: false on an unpaired surrogate; otherwise unpaired surrogates become U+FFFD.
bool DecodeUtf16(const char16_t* text, size_t units, std::string* utf8, bool strict);
void AppendUtf8(uint32_t codePoint, std::string* out);
void AppendUtf16(uint32_t codePoint, std::u16string* out);
// Decodes one UTF-8 sequence at text[*pos] (advancing *pos); returns the code point, or -1 for an
// ill-formed sequence (then *pos has skipped its maximal ill-formed prefix, at least one byte).
int32_t NextUtf8(const unsigned char* text, size_t length, size_t* pos);
size_t Utf16Length(const char16_t* text);

} // namespace WindowsServicesInternal
