// The channel table of a document and the extra-channel names of image resource 1045.
#include "Channel.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

struct AlphaNameContext {
    _PSDChannelInfoStruct* Table;
    uint16_t ColorMode;
};

int32_t ReadAlphaNamesBlock(REDIRECTED_HANDLE file, uint32_t paddedSize, void* context) {
    const AlphaNameContext* names = static_cast<const AlphaNameContext*>(context);
    return ReadAlphaChannelNames(file, paddedSize, names->Table, names->ColorMode);
}

} // namespace

// Index of the first channel after the colour channels of a mode.
uint32_t FirstExtraChannel(uint16_t colorMode) {
    switch (colorMode) {
    case PSD_MODE_RGB:
    case PSD_MODE_LAB:
        return 3;
    case PSD_MODE_CMYK:
        return 4;
    default:
        return 1;
    }
}

int32_t AllocateChannelTable(_PSDChannelInfoStruct* table, uint16_t count) {
    table->ChannelCount = 0;
    table->Channels = nullptr;
    if (count == 0)
        return RESULT_SUCCESS;
    void* records = CHANNEL_ALLOC(count, sizeof(_PSDChannelRecord));
    if (records == nullptr)
        return RESULT_NO_MEMORY;
    V_MemorySet(records, 0, uint64_t(count) * sizeof(_PSDChannelRecord));
    table->Channels = static_cast<_PSDChannelRecord*>(records);
    table->ChannelCount = count;
    return RESULT_SUCCESS;
}

void FreeChannelTable(_PSDChannelInfoStruct* table) {
    if (table == nullptr)
        return;
    if (table->Channels != nullptr)
        CHANNEL_FREE(table->Channels);
    table->Channels = nullptr;
    table->ChannelCount = 0;
}

void SetChannelTypes(_PSDChannelInfoStruct* table, uint16_t colorMode) {
    static const uint32_t rgb[] = {CHANNEL_RED, CHANNEL_GREEN, CHANNEL_BLUE};
    static const uint32_t cmyk[] = {CHANNEL_CYAN, CHANNEL_MAGENTA, CHANNEL_YELLOW, CHANNEL_BLACK};
    static const uint32_t lab[] = {CHANNEL_LAB_L, CHANNEL_LAB_A, CHANNEL_LAB_B};
    static const uint32_t gray[] = {CHANNEL_GRAY};
    static const uint32_t bitmap[] = {CHANNEL_BITMAP};
    const uint32_t* types = nullptr;
    uint32_t count = 0;
    switch (colorMode) {
    case PSD_MODE_BITMAP:
        types = bitmap;
        count = 1;
        break;
    case PSD_MODE_GRAYSCALE:
        types = gray;
        count = 1;
        break;
    case PSD_MODE_RGB:
        types = rgb;
        count = 3;
        break;
    case PSD_MODE_CMYK:
        types = cmyk;
        count = 4;
        break;
    case PSD_MODE_LAB:
        types = lab;
        count = 3;
        break;
    default:
        return; // indexed, duotone: no colour channel types
    }
    // A document with fewer channels than its mode's colour channels gets only those it has.
    for (uint32_t i = 0; i < count && i < table->ChannelCount; ++i) {
        table->Channels[i].ChannelType = types[i];
        table->Channels[i].Name[0] = 0;
    }
}

int32_t FindAlphaChannelNames(REDIRECTED_HANDLE file, _PSDChannelInfoStruct* table, uint16_t colorMode) {
    const int64_t saved = TellPosition(file);
    if (saved < 0)
        return RESULT_SEEK_FAILED;
    // The resources begin after the colour mode data, whose length is the header's last field.
    int32_t result = SeekTo(file, 26);
    if (result != RESULT_SUCCESS)
        return result;
    uint32_t colorModeLength = 0;
    result = ReadBE32(file, &colorModeLength);
    if (result != RESULT_SUCCESS)
        return result;
    result = SkipSectionLength(file, colorModeLength);
    if (result != RESULT_SUCCESS)
        return result;
    uint32_t sectionLength = 0;
    result = ReadBE32(file, &sectionLength);
    if (result != RESULT_SUCCESS)
        return result;
    AlphaNameContext context = {table, colorMode};
    result = WalkResourceBlocks(file, sectionLength, RESOURCE_ALPHA_NAMES_UNICODE, 4, ReadAlphaNamesBlock,
                                &context);
    if (result != RESULT_SUCCESS)
        return result;
    return SeekTo(file, saved);
}

int32_t ReadAlphaChannelNames(REDIRECTED_HANDLE file, uint32_t paddedSize, _PSDChannelInfoStruct* table,
                              uint16_t colorMode) {
    const int64_t start = TellPosition(file);
    if (start < 0)
        return RESULT_SEEK_FAILED;
    // The walk hands over s' as a signed value of at least 4; anything else holds no string.
    const int64_t size = paddedSize > 0x7FFFFFFFu ? 0 : int64_t(paddedSize);
    int64_t remaining = size;
    uint32_t record = FirstExtraChannel(colorMode);
    // Each string is a count and that many big-endian units. Only the first 64 units fit a record's
    // name: they are read into a fixed buffer and the rest of the string is skipped, so that no count
    // from the file sizes an allocation.
    uint8_t units[2 * CHANNEL_NAME_UNITS];
    while (remaining >= 4 && record < table->ChannelCount) {
        uint32_t count = 0;
        int32_t result = ReadBE32(file, &count);
        if (result != RESULT_SUCCESS)
            return result;
        const int64_t stringBytes = 2 * int64_t(count) + 4;
        if (stringBytes > remaining)
            break; // the string runs past the block: the names read so far stay
        const uint32_t kept = count < uint32_t(CHANNEL_NAME_UNITS) ? count : uint32_t(CHANNEL_NAME_UNITS);
        if (kept != 0) {
            result = ReadExact(file, units, 2 * kept);
            if (result != RESULT_SUCCESS)
                return result;
        }
        _PSDChannelRecord& channel = table->Channels[record];
        for (uint32_t u = 0; u < kept; ++u)
            channel.Name[u] = char16_t(GetBE16(units + 2 * u));
        if (kept < uint32_t(CHANNEL_NAME_UNITS))
            channel.Name[kept] = 0;
        channel.ChannelType = CHANNEL_EXTRA;
        remaining -= stringBytes;
        if (count > kept) {
            result = SeekTo(file, start + (size - remaining));
            if (result != RESULT_SUCCESS)
                return result;
        }
        ++record;
    }
    // Leave the file at the end of the block's data, whatever was left unread (pad byte, strings past
    // the last channel, a cut string).
    return SeekTo(file, start + size);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
