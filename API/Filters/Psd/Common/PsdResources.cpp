// Image resource blocks: the block walk, the resolution block reader and the resource section writer.
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Relative forward skip inside the resource section; the walk has bounded it by the section length.
int32_t SkipForward(REDIRECTED_HANDLE file, int64_t count) {
    if (count == 0)
        return RESULT_SUCCESS;
    return V_RedirectedSeek(file, count, SEEK_FROM_CURRENT) < 0 ? RESULT_SEEK_FAILED : RESULT_SUCCESS;
}

int32_t ResolutionReader(REDIRECTED_HANDLE file, uint32_t paddedSize, void* context) {
    return ReadResolutionInfo(file, static_cast<_FILEINFO*>(context), paddedSize);
}

// One horizontal or vertical half of the resolution block: integer part, fraction, unit, display unit.
int32_t ReadResolutionHalf(REDIRECTED_HANDLE file, int32_t* resolution) {
    uint8_t value[4];
    int32_t result = ReadExact(file, value, 4);
    if (result != RESULT_SUCCESS)
        return result;
    uint16_t unit = 0;
    result = ReadBE16(file, &unit);
    if (result != RESULT_SUCCESS)
        return result;
    const uint16_t integer = GetBE16(value);
    if (unit == 1)
        *resolution = int32_t(integer);
    else if (unit == 2)
        *resolution = int32_t(float(integer) * 2.54f); // pixels per centimetre, truncated to dots per inch
    uint16_t displayUnit = 0;
    return ReadBE16(file, &displayUnit);
}

} // namespace

int32_t WalkResourceBlocks(REDIRECTED_HANDLE file, uint32_t sectionLength, uint16_t id, int32_t minimumSize,
                           ResourceReader reader, void* context) {
    ResourceWalkFacts facts{0, false, false};
    return WalkResourceBlocks(file, sectionLength, id, minimumSize, reader, context, &facts);
}

int32_t WalkResourceBlocks(REDIRECTED_HANDLE file, uint32_t sectionLength, uint16_t id, int32_t minimumSize,
                           ResourceReader reader, void* context, ResourceWalkFacts* facts) {
    // R counts the section bytes not yet accounted for. It is 64-bit so that no size in a block can wrap it.
    int64_t remaining = int64_t(int32_t(sectionLength));
    if (remaining < 0) {
        facts->Overran = true;
        return RESULT_READ_FAILED;
    }
    while (remaining > 0) {
        if (remaining < 12) {
            facts->Overran = true;
            return RESULT_READ_FAILED;
        }
        uint8_t head[7]; // signature, id, name length
        int32_t result = ReadExact(file, head, sizeof head);
        if (result != RESULT_SUCCESS)
            return result;
        // The length byte and the name together take an even number of bytes.
        const uint32_t nameLength = head[6];
        const int64_t paddedName = (nameLength & 1) ? nameLength : nameLength + 1;
        remaining -= 6;
        remaining -= 5 + paddedName;
        if (remaining < 0) {
            facts->Overran = true;
            return RESULT_READ_FAILED;
        }
        result = SkipForward(file, paddedName);
        if (result != RESULT_SUCCESS)
            return result;

        uint32_t size = 0;
        result = ReadBE32(file, &size);
        if (result != RESULT_SUCCESS)
            return result;
        const int64_t paddedSize = (int64_t(size) + 1) & ~int64_t(1);
        const bool sought =
            head[0] == '8' && head[1] == 'B' && head[2] == 'I' && head[3] == 'M' && GetBE16(head + 4) == id;
        if (sought)
            facts->DataSize = size;
        remaining -= paddedSize;
        if (remaining < 0) {
            facts->Overran = true;
            facts->SoughtBlockOverran = sought;
            return RESULT_READ_FAILED;
        }

        if (sought && paddedSize >= int64_t(minimumSize)) {
            // paddedSize fits 32 bits: it is bounded by the section length, itself below 2^31.
            result = reader(file, uint32_t(paddedSize), context);
            if (result != RESULT_SUCCESS)
                return result;
            return SkipForward(file, remaining);
        }
        result = SkipForward(file, paddedSize);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

int32_t FindResolutionInfo(REDIRECTED_HANDLE file, uint32_t sectionLength, _FILEINFO* fileInfo) {
    return WalkResourceBlocks(file, sectionLength, RESOURCE_RESOLUTION_INFO, 16, ResolutionReader, fileInfo);
}

int32_t ReadResolutionInfo(REDIRECTED_HANDLE file, _FILEINFO* fileInfo, uint32_t paddedSize) {
    int32_t result = ReadResolutionHalf(file, &fileInfo->XResolution);
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadResolutionHalf(file, &fileInfo->YResolution);
    if (result != RESULT_SUCCESS)
        return result;
    return paddedSize > 16 ? SkipForward(file, int64_t(paddedSize) - 16) : RESULT_SUCCESS;
}

int32_t WriteResourceBlock(REDIRECTED_HANDLE file, uint16_t id, uint32_t size, const uint8_t* data) {
    static const uint8_t signature[4] = {'8', 'B', 'I', 'M'};
    static const uint8_t emptyName[2] = {0, 0}; // length 0 and its pad byte
    int32_t result = WriteExact(file, signature, 4);
    if (result == RESULT_SUCCESS)
        result = WriteBE16(file, id);
    if (result == RESULT_SUCCESS)
        result = WriteExact(file, emptyName, 2);
    if (result == RESULT_SUCCESS)
        result = WriteBE32(file, size);
    if (result != RESULT_SUCCESS)
        return result;
    if (size != 0 && V_RedirectedWriteBig(file, data, size) != size)
        return RESULT_WRITE_FAILED;
    // Block data is padded to an even size; readers step over the pad byte.
    if (size & 1) {
        static const uint8_t pad = 0;
        return WriteExact(file, &pad, 1);
    }
    return RESULT_SUCCESS;
}

int32_t WriteResolutionResources(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap) {
    return WriteImageResources(file, workBitmap, nullptr, 0);
}

int32_t WriteImageResources(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap, const uint8_t* profile,
                            uint32_t profileSize) {
    uint8_t data[16];
    // Whole pixels per inch in both directions; the fixed-point fractions are zero.
    PutBE16(data + 0, uint16_t(workBitmap->XResolution));
    PutBE16(data + 2, 0);
    PutBE16(data + 4, 1);
    PutBE16(data + 6, 1);
    PutBE16(data + 8, uint16_t(workBitmap->YResolution));
    PutBE16(data + 10, 0);
    PutBE16(data + 12, 1);
    PutBE16(data + 14, 1);
    if (profile != nullptr && profileSize > ICC_PROFILE_MAX_SAVE)
        return RESULT_BAD_FORMAT;
    // Each block: 12 bytes of head (empty name), its data, a pad byte after odd data.
    const uint32_t profileBlock = profile != nullptr ? 12 + profileSize + (profileSize & 1) : 0;
    int32_t result = WriteBE32(file, uint32_t(12 + sizeof data) + profileBlock);
    if (result != RESULT_SUCCESS)
        return result;
    result = WriteResourceBlock(file, RESOURCE_RESOLUTION_INFO, sizeof data, data);
    if (result != RESULT_SUCCESS || profile == nullptr)
        return result;
    return WriteResourceBlock(file, RESOURCE_ICC_PROFILE, profileSize, profile);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
