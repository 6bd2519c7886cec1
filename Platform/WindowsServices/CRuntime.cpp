// Bounded C runtime string functions.
#include "ServicesInternal.h"

#include <cstdarg>

int32_t wcscpy_s(char16_t* destination, size_t destinationUnits, const char16_t* source) {
    return 22;
}

int32_t sprintf_s(char* buffer, size_t bufferSize, const char* format, ...) {
    return -1;
}
