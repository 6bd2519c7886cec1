// Finding the four sections of a document by their length fields.
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Positions are kept in 32 bits; a document reaching 2 GiB is refused instead of wrapping them.
constexpr int64_t POSITION_LIMIT = int64_t(1) << 31;

// Length field at position: read, refuse a negative value or one that ends past the limit, and give the
// position after the section. Nothing is stored unless the length is sound.
int32_t ReadSectionLength(REDIRECTED_HANDLE file, int64_t position, uint32_t* length, int64_t* next) {
    int32_t result = SeekTo(file, position);
    if (result != RESULT_SUCCESS)
        return result;
    uint32_t value = 0;
    result = ReadBE32(file, &value);
    if (result != RESULT_SUCCESS)
        return result;
    if (value >= 0x80000000u)
        return RESULT_BAD_FORMAT;
    const int64_t after = position + 4 + int64_t(value);
    if (after >= POSITION_LIMIT)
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
    map->ResourcesLengthPosition = uint32_t(resources);

    int64_t layers = 0;
    int32_t result = ReadSectionLength(file, resources, &map->ResourcesLength, &layers);
    if (result != RESULT_SUCCESS)
        return result;
    map->LayerSectionPosition = uint32_t(layers);

    int64_t compression = 0;
    result = ReadSectionLength(file, layers, &map->LayerSectionLength, &compression);
    if (result != RESULT_SUCCESS)
        return result;
    map->CompressionPosition = uint32_t(compression);

    result = SeekTo(file, compression);
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadBE16(file, &map->Compression);
    if (result != RESULT_SUCCESS)
        return result;
    const int64_t imageData = compression + 2;
    if (imageData >= POSITION_LIMIT)
        return RESULT_BAD_FORMAT;
    map->ImageDataStart = uint32_t(imageData);
    return RESULT_SUCCESS;
}

int32_t LocateLayerSection(REDIRECTED_HANDLE file, uint32_t* position) {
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
    *position = uint32_t(found);
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
