// ANSI code pages: 1252, ISO-8859-1 and UTF-8.
#include "ServicesInternal.h"

#include <atomic>

namespace {
std::atomic<uint32_t> ansiCodePage{1252};
}

int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* multiByte, int32_t multiByteCount,
                            char16_t* wide, int32_t wideCount) {
    return 0;
}

int32_t wcstombs_s(size_t* converted, char* destination, size_t destinationSize, const char16_t* source,
                   size_t count) {
    return 22;
}

namespace WindowsSettings {
void SetAnsiCodePage(uint32_t codePage) {
    ansiCodePage = codePage;
}
uint32_t AnsiCodePage() {
    return ansiCodePage;
}
} // namespace WindowsSettings
