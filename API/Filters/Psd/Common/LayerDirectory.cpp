// The layer directory: layer count and one record per layer, read from the layer and mask section.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Records of a version 1 document never start or end beyond this; those of a large document below its
// position limit.
int64_t LastPosition(uint16_t version) {
    return PositionLimit(version) - 1;
}
// Rectangle, channel count, blend signature and key, opacity, clipping, flags, filler, extra data length.
constexpr int64_t MINIMUM_RECORD_BYTES = 34;

int32_t SignedBE32(const uint8_t* p) {
    return int32_t(GetBE32(p));
}

// Query mode: section length and record count.
int32_t ReadDirectoryCounts(REDIRECTED_HANDLE file, uint64_t sectionPosition,
                            _PSDLayerInfoStruct* directory) {
    int32_t result = SeekTo(file, int64_t(sectionPosition));
    if (result != RESULT_SUCCESS)
        return result;
    const uint32_t lengthBytes = LengthFieldBytes(directory->Version);
    uint8_t head[18];
    result = ReadExact(file, head, lengthBytes);
    if (result != RESULT_SUCCESS)
        return result;
    const uint64_t sectionLength = GetBEField(head, lengthBytes);
    if (sectionLength == 0) {
        directory->LayerCount = 0;
        directory->SectionLength = 0;
        return RESULT_SUCCESS;
    }
    // The records are walked by their own lengths, from the count of the layer info that holds them.
    LayerInfoPlace place;
    result = LocateLayerInfo(file, sectionPosition, directory->Version, &place);
    if (result != RESULT_SUCCESS)
        return result;
    int32_t count = 0;
    if (place.CountPosition >= 0) {
        result = SeekTo(file, place.CountPosition);
        uint16_t stored = 0;
        if (result == RESULT_SUCCESS)
            result = ReadBE16(file, &stored);
        if (result != RESULT_SUCCESS)
            return result;
        count = int16_t(stored);
    }
    // A negative count only says the first alpha channel holds the merged transparency; -32768 is 32768.
    const uint16_t layers = uint16_t(count < 0 ? -count : count);
    // Every record takes at least its fixed 34 bytes: a count the file cannot hold is a short file, found
    // before anyone makes room for its records.
    const int64_t end = RedirectedFileLength(file);
    if (end < 0)
        return RESULT_SEEK_FAILED;
    if (place.CountPosition + 2 + int64_t(MINIMUM_RECORD_BYTES) * layers > end)
        return RESULT_READ_FAILED;
    directory->LayerCount = layers;
    directory->SectionLength = sectionLength;
    return RESULT_SUCCESS;
}

// Read mode: one record per layer, positions tracked in 64 bits.
int32_t ReadDirectoryRecords(REDIRECTED_HANDLE file, uint64_t sectionPosition, _PSDLayerInfoStruct* directory,
                             uint32_t* nonEmptyCount) {
    const uint16_t version = directory->Version;
    *nonEmptyCount = 0;
    if (directory->LayerCount == 0)
        return RESULT_SUCCESS;
    LayerInfoPlace place;
    int32_t result = LocateLayerInfo(file, sectionPosition, version, &place);
    if (result != RESULT_SUCCESS)
        return result;
    // Section length and layer info length, then the layer count (where it would be, for a count the caller
    // made up for a section that holds none).
    int64_t position =
        (place.CountPosition >= 0 ? place.CountPosition
                                  : int64_t(sectionPosition) + 2 * int64_t(LengthFieldBytes(version))) +
        2;
    // The records of an Lr16 or Lr32 block lie within the block.
    const int64_t lastPosition = place.End < LastPosition(version) ? place.End : LastPosition(version);
    for (uint32_t i = 0; i < directory->LayerCount; ++i) {
        if (position > lastPosition)
            return RESULT_BAD_FORMAT;
        _LayerRecordStruct& record = directory->Records[i];
        result = SeekTo(file, position);
        if (result != RESULT_SUCCESS)
            return result;
        record.RecordOffset = uint64_t(position);

        uint8_t bytes[18];
        result = ReadExact(file, bytes, 18);
        if (result != RESULT_SUCCESS)
            return result;
        record.Top = SignedBE32(bytes);
        record.Left = SignedBE32(bytes + 4);
        record.Bottom = SignedBE32(bytes + 8);
        record.Right = SignedBE32(bytes + 12);
        record.ChannelCount = GetBE16(bytes + 16);
        // The test is on the two values, not on width and height.
        if (record.Right != 0 && record.Bottom != 0)
            ++*nonEmptyCount;

        // Channel entries, blend signature, blend key, opacity and clipping are not kept here.
        const int64_t flagsPosition = BlendRecordPosition(record, version) + 10;
        if (flagsPosition > lastPosition)
            return RESULT_BAD_FORMAT;
        result = SeekTo(file, flagsPosition);
        if (result != RESULT_SUCCESS)
            return result;
        // Flags, filler, extra data length E, mask data length M.
        result = ReadExact(file, bytes, 10);
        if (result != RESULT_SUCCESS)
            return result;
        record.Flags = ConvertLayerFlags(bytes[0]);
        const int32_t extraLength = SignedBE32(bytes + 2);
        const uint32_t maskLength = GetBE32(bytes + 6);
        const int64_t extraPosition = flagsPosition + 6;

        if (maskLength != 0) {
            // The first 16 bytes of the mask data, whatever its length.
            result = ReadExact(file, bytes, 16);
            if (result != RESULT_SUCCESS)
                return result;
            record.HasMask = 1;
            record.MaskTop = SignedBE32(bytes);
            record.MaskLeft = SignedBE32(bytes + 4);
            record.MaskBottom = SignedBE32(bytes + 8);
            record.MaskRight = SignedBE32(bytes + 12);
        } else {
            record.HasMask = 0;
            record.MaskTop = record.MaskLeft = record.MaskBottom = record.MaskRight = 0;
        }

        // The next record follows the extra data; a negative length would walk backwards.
        if (extraLength < 0)
            return RESULT_BAD_FORMAT;
        position = extraPosition + extraLength;
        if (position > lastPosition)
            return RESULT_BAD_FORMAT;
    }
    return RESULT_SUCCESS;
}

} // namespace

int32_t ReadLayerDirectory(REDIRECTED_HANDLE file, _PSDLayerInfoStruct* directory, uint32_t* nonEmptyCount) {
    if (directory == nullptr)
        return RESULT_BAD_FORMAT;
    const int64_t saved = TellPosition(file);
    if (saved < 0)
        return RESULT_SEEK_FAILED;
    uint64_t sectionPosition = 0;
    int32_t result = LocateLayerSection(file, &sectionPosition);
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadDocumentVersion(file, &directory->Version);
    if (result != RESULT_SUCCESS)
        return result;

    if (directory->Records == nullptr) {
        result = ReadDirectoryCounts(file, sectionPosition, directory);
    } else {
        uint32_t count = 0;
        result = ReadDirectoryRecords(file, sectionPosition, directory, &count);
        if (nonEmptyCount != nullptr)
            *nonEmptyCount = count;
    }
    if (result != RESULT_SUCCESS)
        return result;
    return SeekTo(file, saved);
}

uint32_t ConvertLayerFlags(uint8_t stored) {
    // In memory bit 1 means visible; the file's bit 1 means hidden. Bits 4 to 7 are dropped.
    return (stored & 0x01u) | ((stored & 0x02u) ? 0u : 0x02u) | (stored & 0x04u) | (stored & 0x08u);
}

void ChannelExtent(const _LayerRecordStruct& record, int16_t channelId, int64_t* width, int64_t* height) {
    if (channelId == CHANNEL_ID_USER_MASK) {
        *width = int64_t(record.MaskRight) - record.MaskLeft;
        *height = int64_t(record.MaskBottom) - record.MaskTop;
    } else {
        *width = int64_t(record.Right) - record.Left;
        *height = int64_t(record.Bottom) - record.Top;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
