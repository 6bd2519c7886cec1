// Bounded C runtime string functions.
#include "ServicesInternal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

int32_t wcscpy_s(char16_t* destination, size_t destinationUnits, const char16_t* source) {
    if (destination == nullptr || destinationUnits == 0)
        return EINVAL;
    if (source == nullptr) {
        destination[0] = 0;
        return EINVAL;
    }
    for (size_t i = 0; i < destinationUnits; ++i) {
        destination[i] = source[i];
        if (source[i] == 0)
            return 0;
    }
    destination[0] = 0; // never leave a cut, unterminated copy
    return ERANGE;
}

// Returns the characters written; -1 with an empty buffer when the text does not fit or cannot be
// formatted.
int32_t sprintf_s(char* buffer, size_t bufferSize, const char* format, ...) {
    if (buffer == nullptr || bufferSize == 0)
        return -1;
    if (format == nullptr) {
        buffer[0] = 0;
        return -1;
    }
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, bufferSize, format, arguments);
    va_end(arguments);
    if (written < 0 || static_cast<size_t>(written) >= bufferSize) {
        buffer[0] = 0;
        return -1;
    }
    return written;
}
