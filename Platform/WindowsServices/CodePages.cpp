// ANSI code pages: 1252 (the default), ISO-8859-1 and UTF-8. CP_ACP stands for the page chosen with
// WindowsSettings::SetAnsiCodePage; wcstombs_s converts to that page too (the "current locale").
#include "ServicesInternal.h"

#include <atomic>
#include <cerrno>
#include <cstring>

using namespace WindowsServicesInternal;

namespace {

constexpr uint32_t CP_1252 = 1252;
constexpr uint32_t CP_LATIN1 = 28591;
constexpr uint32_t CP_UTF8_PAGE = 65001;
constexpr uint32_t MB_ERR_INVALID_CHARS_FLAG = 0x8;
constexpr size_t TRUNCATE_COUNT = static_cast<size_t>(-1);
constexpr int32_t STRUNCATE_RESULT = 80;

std::atomic<uint32_t> ansiCodePage{CP_1252};

// Bytes 0x80-0x9F of code page 1252. The five bytes the page leaves undefined map to the C1 control of
// the same value, as the system does, so that every byte round-trips.
const char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsSupported(uint32_t page) {
    return page == CP_1252 || page == CP_LATIN1 || page == CP_UTF8_PAGE;
}

uint32_t EffectivePage(uint32_t codePage) {
    return codePage == CP_ACP ? ansiCodePage.load() : codePage;
}

// Single-byte page: code point to byte, or -1 when the page has no such character.
int SingleByteFor(uint32_t page, uint32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<int>(c);
    if (page == CP_LATIN1)
        return c <= 0xFF ? static_cast<int>(c) : -1;
    for (int i = 0; i < 32; ++i)
        if (kWindows1252High[i] == c)
            return 0x80 + i;
    return -1;
}

// Decodes source into UTF-16 units; false on an invalid sequence when strict.
bool DecodeMultiByte(uint32_t page, const unsigned char* source, size_t length, bool strict,
                     std::u16string* out) {
    if (page == CP_UTF8_PAGE) {
        size_t pos = 0;
        while (pos < length) {
            const int32_t c = NextUtf8(source, length, &pos);
            if (c < 0 && strict)
                return false;
            AppendUtf16(c < 0 ? 0xFFFDu : static_cast<uint32_t>(c), out);
        }
        return true;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char b = source[i];
        out->push_back(page == CP_1252 && b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char16_t(b));
    }
    return true;
}

// Bytes of one code point in the page; '?' stands for what the page cannot hold.
void EncodeCodePoint(uint32_t page, uint32_t c, char* bytes, size_t* count) {
    if (page == CP_UTF8_PAGE) {
        std::string text;
        AppendUtf8(c, &text);
        std::memcpy(bytes, text.data(), text.size());
        *count = text.size();
        return;
    }
    const int b = SingleByteFor(page, c);
    bytes[0] = b < 0 ? '?' : static_cast<char>(b);
    *count = 1;
}

} // namespace

int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* multiByte, int32_t multiByteCount,
                            char16_t* wide, int32_t wideCount) {
    const uint32_t page = EffectivePage(codePage);
    if (!IsSupported(page) || multiByte == nullptr || multiByteCount == 0 || multiByteCount < -1 ||
        wideCount < 0 || (wideCount > 0 && wide == nullptr))
        return 0;
    // -1: the text runs to its terminator, which is converted too.
    const size_t length =
        multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
    std::u16string converted;
    if (!DecodeMultiByte(page, reinterpret_cast<const unsigned char*>(multiByte), length,
                         (flags & MB_ERR_INVALID_CHARS_FLAG) != 0, &converted))
        return 0;
    if (converted.size() > 0x7FFFFFFF)
        return 0;
    const int32_t needed = static_cast<int32_t>(converted.size());
    if (wideCount == 0)
        return needed;
    if (needed > wideCount)
        return 0;
    converted.copy(wide, converted.size());
    return needed;
}

// Windows semantics: count is the most bytes stored before the terminator (or TRUNCATE_COUNT to fill the
// buffer); a character is never split. When what count allows does not fit destinationSize, the whole
// destination is cleared and ERANGE returned. destination null with size 0 asks for the size needed.
// *converted counts the terminator.
int32_t wcstombs_s(size_t* converted, char* destination, size_t destinationSize, const char16_t* source,
                   size_t count) {
    if (converted != nullptr)
        *converted = 0;
    if (destination == nullptr && destinationSize > 0)
        return EINVAL;
    if (destination != nullptr && destinationSize == 0)
        return EINVAL;
    if (source == nullptr) {
        if (destination != nullptr)
            destination[0] = 0;
        return EINVAL;
    }
    const uint32_t page = ansiCodePage.load();
    const bool measuring = destination == nullptr;
    const bool truncate = count == TRUNCATE_COUNT;
    size_t limit = count;
    if (measuring)
        limit = TRUNCATE_COUNT;
    else if (truncate)
        limit = destinationSize - 1;

    size_t stored = 0;
    bool cut = false; // stopped by the limit before the terminator
    for (size_t i = 0; source[i] != 0;) {
        uint32_t c = source[i];
        size_t units = 1;
        if (c >= 0xD800 && c <= 0xDBFF && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (source[i + 1] - 0xDC00u);
            units = 2;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        char bytes[4];
        size_t n = 0;
        EncodeCodePoint(page, c, bytes, &n);
        if (stored + n > limit || (stored + n < stored)) {
            cut = true;
            break;
        }
        if (!measuring) {
            if (stored + n >= destinationSize) { // no room for these bytes and the terminator
                std::memset(destination, 0, destinationSize);
                return ERANGE;
            }
            std::memcpy(destination + stored, bytes, n);
        }
        stored += n;
        i += units;
    }
    if (!measuring)
        destination[stored] = 0;
    if (converted != nullptr)
        *converted = stored + 1;
    return truncate && cut ? STRUNCATE_RESULT : 0;
}

namespace WindowsSettings {
void SetAnsiCodePage(uint32_t codePage) {
    if (IsSupported(codePage))
        ansiCodePage = codePage;
}
uint32_t AnsiCodePage() {
    return ansiCodePage;
}
} // namespace WindowsSettings
