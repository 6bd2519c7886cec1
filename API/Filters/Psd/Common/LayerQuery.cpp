// What the information query asks of the layer directory: index mapping and channel counts.
#include "Layer.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Duotone layers load as their grey plane.
bool IsGreyLayerMode(uint16_t colorMode) {
    return colorMode == PSD_MODE_GRAYSCALE || colorMode == PSD_MODE_DUOTONE;
}

} // namespace

int32_t MapLayerIndex(const _PSDLayerInfoStruct* directory, int32_t index) {
    if (index < 0)
        return 0;
    if (directory == nullptr || directory->Records == nullptr)
        return 0;
    int32_t seen = 0;
    for (int32_t i = 0; i < int32_t(directory->LayerCount); ++i) {
        const _LayerRecordStruct& record = directory->Records[i];
        if (record.Right != 0 && record.Bottom != 0) {
            ++seen;
            if (seen > index)
                return i;
        }
    }
    // Fewer non-empty layers than asked for: one past the last record, which the load refuses
    // as a layer it cannot find rather than serving another layer.
    return int32_t(directory->LayerCount);
}

int32_t CountLayerChannels(const _LayerRecordStruct* record, REDIRECTED_HANDLE file,
                           const PSDHeaderStruct* header) {
    if (record == nullptr || header == nullptr)
        return RESULT_BAD_FORMAT;
    const uint32_t count = record->ChannelCount;
    int32_t channels = 0;
    if (count != 0) {
        const uint32_t entryBytes = ChannelEntryBytes(header->Version);
        const uint32_t bytes = count * entryBytes;
        uint8_t* entries = static_cast<uint8_t*>(LAYER_ALLOC(count, entryBytes));
        if (entries == nullptr)
            return RESULT_NO_MEMORY;
        int32_t result = SeekTo(file, int64_t(record->RecordOffset) + 18);
        if (result == RESULT_SUCCESS)
            result = ReadExact(file, entries, bytes);
        if (result != RESULT_SUCCESS) {
            LAYER_FREE(entries);
            return result;
        }
        // Grey, duotone, RGB and Lab layers load their transparency; CMYK layers count colour channels only.
        const bool withTransparency = IsGreyLayerMode(header->ColorMode) ||
                                      header->ColorMode == PSD_MODE_RGB || header->ColorMode == PSD_MODE_LAB;
        const int16_t lowest = withTransparency ? -1 : 0;
        const int16_t highest = withTransparency ? 2 : 3;
        for (uint32_t i = 0; i < count; ++i) {
            const int16_t id = int16_t(GetBE16(entries + entryBytes * i));
            if (id >= lowest && id <= highest)
                ++channels;
        }
        LAYER_FREE(entries);
    }
    // An 8-bit grey (or duotone) layer with transparency loads as 32-bit colour.
    if (IsGreyLayerMode(header->ColorMode) && channels == 2 && header->Depth == 8)
        channels = 4;
    return channels;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
