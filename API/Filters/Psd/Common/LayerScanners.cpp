// Scanners of the additional layer information: the block signature and the Unicode layer name.
#include "Layer.h"

#include "../Host/WindowsServices.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

bool IsTag(const uint8_t* p, const char* tag) {
    return p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1]) && p[2] == uint8_t(tag[2]) &&
           p[3] == uint8_t(tag[3]);
}

// Large documents also sign blocks "8B64".
bool IsBlockSignature(const uint8_t* p, uint16_t version) {
    return IsTag(p, "8BIM") || (IsLargeDocument(version) && IsTag(p, "8B64"));
}

} // namespace

int32_t FindBlockSignature(const char* text) {
    if (text == nullptr)
        return 0;
    const size_t length = std::strlen(text);
    const int32_t n = length > size_t(INT32_MAX) ? INT32_MAX : int32_t(length);
    if (n <= 0)
        return 0;
    for (int32_t i = 0; n - i >= 4; ++i) {
        if (IsTag(reinterpret_cast<const uint8_t*>(text) + i, "8BIM"))
            return i;
    }
    return n;
}

int32_t FindUnicodeLayerName(char16_t* name, const uint8_t* buffer, int32_t length, uint16_t version) {
    if (name == nullptr || buffer == nullptr)
        return 0;
    int64_t p = 0;
    int64_t remaining = length;
    while (remaining > 12) {
        if (!IsBlockSignature(buffer + p, version)) {
            // Text before the first block is passed over a byte at a time.
            ++p;
            --remaining;
            continue;
        }
        // Some keys have 8-byte lengths in large documents: such a block needs 16 bytes of head.
        const uint32_t lengthBytes = TaggedBlockLengthBytes(buffer + p + 4, version);
        const int64_t head = 8 + int64_t(lengthBytes);
        const uint64_t storedLength =
            remaining >= head ? GetBEField(buffer + p + 8, lengthBytes) : UINT64_MAX;
        const int32_t blockLength = storedLength > uint64_t(INT32_MAX) ? -1 : int32_t(storedLength);
        const bool blockFits = blockLength >= 0 && head + int64_t(blockLength) <= remaining;
        if (IsTag(buffer + p + 4, "luni")) {
            // The count needs 4 bytes of its own; a block cut before it holds no name.
            if (remaining < 16)
                return 0;
            const uint32_t count = GetBE32(buffer + p + 12);
            // Units the buffer holds after the count, and those the block says it holds.
            int64_t available = (remaining - 16) / 2;
            if (blockFits) {
                const int64_t inBlock = (int64_t(blockLength) - 4) / 2;
                if (inBlock < available)
                    available = inBlock < 0 ? 0 : inBlock;
            }
            int64_t units = int32_t(count) < 1 ? 0 : int64_t(count);
            if (units > available)
                units = available;
            // The name field holds 260 units with its terminator.
            if (units > LAYER_NAME_UNITS - 1)
                units = LAYER_NAME_UNITS - 1;
            const uint8_t* source = buffer + p + 16;
            for (int64_t u = 0; u < units; ++u)
                name[u] = char16_t(GetBE16(source + 2 * u));
            name[units] = 0;
            return 1;
        }
        if (!blockFits)
            return 0;
        p += head + int64_t(blockLength);
        remaining -= head + int64_t(blockLength);
    }
    return 0;
}

void AnsiLayerName(char16_t* name, const char* nameBytes) {
    const int32_t cut = FindBlockSignature(nameBytes);
    if (cut <= 0)
        return;
    // Only the bytes before the cut are converted, so a multi-byte code page cannot split the name elsewhere.
    const int32_t units = MultiByteToWideChar(CP_ACP, 0, nameBytes, cut, name, LAYER_NAME_UNITS - 1);
    if (units > 0)
        name[units] = 0;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
