// Field widths that differ between version 1 and large (version 2) documents.
#include "Psd.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {
// Counts read per chunk while summing a row byte-count table.
constexpr uint32_t COUNT_CHUNK = 2048;
} // namespace

// Each step shifts the earlier bytes up, so 01 02 gives 258; zero bytes give 0, and beyond eight
// the leading ones are lost.
uint64_t GetBEField(const uint8_t* p, uint32_t bytes) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

void PutBEField(uint8_t* p, uint32_t bytes, uint64_t value) {
    // Filling from the last byte backwards drops high bits that do not fit: 0x12345 in two bytes
    // is stored as 23 45.
    for (uint32_t i = bytes; i-- > 0; value >>= 8)
        p[i] = uint8_t(value);
}

int32_t ReadBEField(REDIRECTED_HANDLE file, uint32_t bytes, uint64_t* value) {
    // Eight bytes is the widest field this holds, so callers must not pass a larger count.
    uint8_t field[8];
    const int32_t result = ReadExact(file, field, bytes);
    if (result == RESULT_SUCCESS)
        *value = GetBEField(field, bytes);
    return result;
}

int32_t WriteBEField(REDIRECTED_HANDLE file, uint32_t bytes, uint64_t value) {
    uint8_t field[8];
    PutBEField(field, bytes, value);
    return WriteExact(file, field, bytes);
}

// The key is four raw bytes without a terminator, hence the fixed-length compare; version 1 never
// reaches the list.
uint32_t TaggedBlockLengthBytes(const uint8_t key[4], uint16_t version) {
    if (!IsLargeDocument(version))
        return 4;
    static const char* const longKeys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                           "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
    for (const char* longKey : longKeys)
        if (std::memcmp(key, longKey, 4) == 0)
            return 8;
    return 4;
}

// Needs countBytes of at most 4, the width the buffer is sized for. The file must stand at the
// table's start and is left just past it on success; sum is stored only then, and is 0 for no
// rows.
int32_t SumRowCountTable(REDIRECTED_HANDLE file, uint64_t rows, uint32_t countBytes, uint64_t minimum,
                         uint64_t maximum, uint64_t* sum) {
    uint8_t bytes[4 * COUNT_CHUNK];
    uint64_t total = 0;
    while (rows != 0) {
        // Compared in 64 bits before narrowing; 5000 rows are read as 2048, 2048 and 904.
        const uint32_t chunk = rows < COUNT_CHUNK ? uint32_t(rows) : COUNT_CHUNK;
        const int32_t result = ReadExact(file, bytes, countBytes * chunk);
        if (result != RESULT_SUCCESS)
            return result;
        for (uint32_t i = 0; i < chunk; ++i) {
            const uint64_t count = GetBEField(bytes + countBytes * i, countBytes);
            if (count < minimum || count > maximum)
                return RESULT_BAD_FORMAT;
            total += count;
        }
        rows -= chunk;
    }
    *sum = total;
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
