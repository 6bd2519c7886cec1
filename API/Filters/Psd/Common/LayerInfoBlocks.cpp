// Where a document keeps its layer info: in the layer and mask section itself or, for documents of 16 and
// 32 bits per channel, in the Lr16 or Lr32 tagged block that follows the global layer mask information.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// The section-level tagged blocks are padded to a multiple of 4 bytes.
int64_t PaddedBlockLength(uint64_t length) {
    return (int64_t(length) + 3) / 4 * 4;
}

bool IsBlockSignature(const uint8_t* p) {
    return p[0] == '8' && p[1] == 'B' && ((p[2] == 'I' && p[3] == 'M') || (p[2] == '6' && p[3] == '4'));
}

// The key of the block that holds the layers of a document of this depth, or null when it has none.
const char* LayerBlockKey(uint16_t depth) {
    if (depth == 16)
        return "Lr16";
    if (depth == 32)
        return "Lr32";
    return nullptr;
}

// Walks the tagged blocks from position to sectionEnd for the block with key. A walk that meets something
// other than a block, or a block running past the section, ends without a find: those blocks are not read
// for anything else. The layer block itself must hold its count and end within the section.
int32_t FindLayerBlock(REDIRECTED_HANDLE file, int64_t position, int64_t sectionEnd, const char* key,
                       uint16_t version, LayerInfoPlace* place) {
    while (position + 12 <= sectionEnd) {
        int32_t result = SeekTo(file, position);
        uint8_t head[16];
        if (result == RESULT_SUCCESS)
            result = ReadExact(file, head, 8);
        if (result != RESULT_SUCCESS)
            return result;
        if (!IsBlockSignature(head))
            return RESULT_SUCCESS;
        const uint32_t lengthBytes = TaggedBlockLengthBytes(head + 4, version);
        result = ReadExact(file, head + 8, lengthBytes);
        if (result != RESULT_SUCCESS)
            return result;
        const uint64_t length = GetBEField(head + 8, lengthBytes);
        const int64_t data = position + 8 + lengthBytes;
        const bool beyond = length > uint64_t(sectionEnd) || data + int64_t(length) > sectionEnd;
        if (head[4] == key[0] && head[5] == key[1] && head[6] == key[2] && head[7] == key[3]) {
            // A layer block that cannot hold its count or that runs past its section lies about its length.
            if (length < 2 || beyond)
                return RESULT_BAD_FORMAT;
            place->CountPosition = data;
            place->End = data + int64_t(length);
            return RESULT_SUCCESS;
        }
        if (beyond)
            return RESULT_SUCCESS;
        position = data + PaddedBlockLength(length);
    }
    return RESULT_SUCCESS;
}

// The lengths of the layer and mask section and of its layer info, from the section's start.
int32_t ReadSectionLengths(REDIRECTED_HANDLE file, uint64_t sectionPosition, uint32_t lengthBytes,
                           uint64_t* sectionLength, uint64_t* layerInfoLength) {
    int32_t result = SeekTo(file, int64_t(sectionPosition));
    uint8_t lengths[16];
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, lengths, 2 * lengthBytes);
    if (result != RESULT_SUCCESS)
        return result;
    *sectionLength = GetBEField(lengths, lengthBytes);
    *layerInfoLength = GetBEField(lengths + lengthBytes, lengthBytes);
    return RESULT_SUCCESS;
}

// The section's tagged blocks follow the global layer mask information at maskInfo, skipped by its length.
int32_t FindBlockAfterMaskInfo(REDIRECTED_HANDLE file, int64_t maskInfo, int64_t sectionEnd, const char* key,
                               uint16_t version, LayerInfoPlace* place) {
    uint32_t maskInfoLength = 0;
    int32_t result = SeekTo(file, maskInfo);
    if (result == RESULT_SUCCESS)
        result = ReadBE32(file, &maskInfoLength);
    if (result != RESULT_SUCCESS)
        return result;
    return FindLayerBlock(file, maskInfo + 4 + int64_t(maskInfoLength), sectionEnd, key, version, place);
}

} // namespace

int32_t LocateLayerInfo(REDIRECTED_HANDLE file, uint64_t sectionPosition, uint16_t version,
                        LayerInfoPlace* place) {
    place->CountPosition = -1;
    place->End = LAYER_INFO_UNBOUNDED;
    const uint32_t lengthBytes = LengthFieldBytes(version);
    uint64_t sectionLength = 0, layerInfoLength = 0;
    int32_t result = ReadSectionLengths(file, sectionPosition, lengthBytes, &sectionLength, &layerInfoLength);
    if (result != RESULT_SUCCESS)
        return result;
    if (sectionLength == 0)
        return RESULT_SUCCESS;
    // The ordinary layer info: the count follows its length, and the records are walked by their own
    // lengths. Without a layer block this is also where an empty layer info is read from.
    const int64_t maskInfo = int64_t(sectionPosition) + 2 * int64_t(lengthBytes);
    place->CountPosition = maskInfo;
    if (layerInfoLength != 0)
        return RESULT_SUCCESS;
    // An empty layer info: a 16- or 32-bit document may keep its layers in a tagged block.
    uint16_t depth = 0;
    result = SeekTo(file, 22);
    if (result == RESULT_SUCCESS)
        result = ReadBE16(file, &depth);
    if (result != RESULT_SUCCESS)
        return result;
    const char* key = LayerBlockKey(depth);
    if (key == nullptr || sectionLength >= uint64_t(PositionLimit(version)))
        return RESULT_SUCCESS;
    const int64_t sectionEnd = int64_t(sectionPosition) + int64_t(lengthBytes) + int64_t(sectionLength);
    if (maskInfo + 4 > sectionEnd)
        return RESULT_SUCCESS;
    return FindBlockAfterMaskInfo(file, maskInfo, sectionEnd, key, version, place);
}

int32_t LocateSectionBlock(REDIRECTED_HANDLE file, uint64_t sectionPosition, uint16_t version,
                           const char* key, int64_t* data, uint64_t* length) {
    *data = -1;
    *length = 0;
    const uint32_t lengthBytes = LengthFieldBytes(version);
    uint64_t sectionLength = 0, layerInfoLength = 0;
    int32_t result = ReadSectionLengths(file, sectionPosition, lengthBytes, &sectionLength, &layerInfoLength);
    if (result != RESULT_SUCCESS)
        return result;
    const uint64_t limit = uint64_t(PositionLimit(version));
    if (sectionLength == 0 || sectionLength >= limit || layerInfoLength >= sectionLength)
        return RESULT_SUCCESS;
    const int64_t sectionEnd = int64_t(sectionPosition) + int64_t(lengthBytes) + int64_t(sectionLength);
    const int64_t maskInfo = int64_t(sectionPosition) + 2 * int64_t(lengthBytes) + int64_t(layerInfoLength);
    if (maskInfo + 4 > sectionEnd)
        return RESULT_SUCCESS;
    LayerInfoPlace place{-1, LAYER_INFO_UNBOUNDED};
    result = FindBlockAfterMaskInfo(file, maskInfo, sectionEnd, key, version, &place);
    if (result == RESULT_SUCCESS && place.CountPosition >= 0) {
        *data = place.CountPosition;
        *length = uint64_t(place.End - place.CountPosition);
    }
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
