// Finding the four sections of a document by their length fields.
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Version 1 positions stay below 2 GiB; the colour mode data and resources of every document too.
constexpr int64_t POSITION_LIMIT = int64_t(1) << 31;

// Length field of fieldBytes at position: read, refuse a value that ends past limit (a negative 32-bit
// value included), and give the position after the section. Nothing is stored unless the length is sound.
int32_t ReadSectionLength(REDIRECTED_HANDLE file, int64_t position, uint32_t fieldBytes, int64_t limit,
                          uint64_t* length, int64_t* next) {
    int32_t result = SeekTo(file, position);
    if (result != RESULT_SUCCESS)
        return result;
    uint64_t value = 0;
    result = ReadBEField(file, fieldBytes, &value);
    if (result != RESULT_SUCCESS)
        return result;
    if (value >= uint64_t(limit))
        return RESULT_BAD_FORMAT;
    const int64_t after = position + int64_t(fieldBytes) + int64_t(value);
    if (after >= limit)
        return RESULT_BAD_FORMAT;
    *length = value;
    *next = after;
    return RESULT_SUCCESS;
}

} // namespace

int32_t WalkPsdSections(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, PsdSectionMap* map) {
    *map = PsdSectionMap();
    if (header.ColorModeDataLength >= 0x80000000u)
        return RESULT_BAD_FORMAT;
    // The colour mode data length is the last field of the 30-byte piece; the resources follow the data.
    const int64_t resources = int64_t(PSD_HEADER_BYTES) + int64_t(header.ColorModeDataLength);
    if (resources >= POSITION_LIMIT)
        return RESULT_BAD_FORMAT;
    map->ResourcesLengthPosition = uint64_t(resources);

    int64_t layers = 0;
    uint64_t resourcesLength = 0;
    int32_t result = ReadSectionLength(file, resources, 4, POSITION_LIMIT, &resourcesLength, &layers);
    if (result != RESULT_SUCCESS)
        return result;
    map->ResourcesLength = uint32_t(resourcesLength);
    map->LayerSectionPosition = uint64_t(layers);

    const int64_t limit = PositionLimit(header.Version);
    int64_t compression = 0;
    result = ReadSectionLength(file, layers, LengthFieldBytes(header.Version), limit,
                               &map->LayerSectionLength, &compression);
    if (result != RESULT_SUCCESS)
        return result;
    map->CompressionPosition = uint64_t(compression);

    result = SeekTo(file, compression);
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadBE16(file, &map->Compression);
    if (result != RESULT_SUCCESS)
        return result;
    const int64_t imageData = compression + 2;
    if (imageData >= limit)
        return RESULT_BAD_FORMAT;
    map->ImageDataStart = uint64_t(imageData);
    return RESULT_SUCCESS;
}

int32_t ReadDocumentVersion(REDIRECTED_HANDLE file, uint16_t* version) {
    const int64_t noted = TellPosition(file);
    if (noted < 0)
        return RESULT_SEEK_FAILED;
    int32_t result = SeekTo(file, 4);
    if (result == RESULT_SUCCESS)
        result = ReadBE16(file, version);
    if (result == RESULT_SUCCESS)
        result = SeekTo(file, noted);
    return result;
}

int32_t LocateLayerSection(REDIRECTED_HANDLE file, uint64_t* position) {
    const int64_t noted = TellPosition(file);
    if (noted < 0)
        return RESULT_SEEK_FAILED;
    int32_t result = SeekTo(file, 26);
    if (result != RESULT_SUCCESS)
        return result;
    uint32_t length = 0;
    result = ReadBE32(file, &length);
    if (result != RESULT_SUCCESS)
        return result;
    result = SkipSectionLength(file, length);
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadBE32(file, &length);
    if (result != RESULT_SUCCESS)
        return result;
    result = SkipSectionLength(file, length);
    if (result != RESULT_SUCCESS)
        return result;
    const int64_t found = TellPosition(file);
    if (found < 0)
        return RESULT_SEEK_FAILED;
    result = SeekTo(file, noted);
    if (result != RESULT_SUCCESS)
        return result;
    *position = uint64_t(found);
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
