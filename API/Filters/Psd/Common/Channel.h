// The channel table of a document and the extra-channel names of image resource 1045.
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

#define CHANNEL_ALLOC(count, size) V_LocalAlloc((count), (size), __LINE__, "Channel")
#define CHANNEL_FREE(block) V_LocalFree((block), __LINE__, "Channel")

enum _CHANNELTYPE : uint32_t {
    CHANNEL_EXTRA = 0,
    CHANNEL_RED = 1,
    CHANNEL_GREEN = 2,
    CHANNEL_BLUE = 3,
    CHANNEL_CYAN = 4,
    CHANNEL_MAGENTA = 5,
    CHANNEL_YELLOW = 6,
    CHANNEL_BLACK = 7,
    CHANNEL_GRAY = 8,
    CHANNEL_BITMAP = 9,
    CHANNEL_LAB_L = 10,
    CHANNEL_LAB_A = 11,
    CHANNEL_LAB_B = 12,
};

struct _PSDChannelRecord {
    char16_t Name[CHANNEL_NAME_UNITS]; // not terminated when all 64 units are used
    uint32_t ChannelType;
};

struct _PSDChannelInfoStruct {
    uint16_t ChannelCount;
    _PSDChannelRecord* Channels;
};

// Index of the first channel after the colour channels of a mode (3 for RGB and Lab, 4 for CMYK, else 1).
uint32_t FirstExtraChannel(uint16_t colorMode);
// Allocates count zero-filled records (RESULT_NO_MEMORY on failure).
int32_t AllocateChannelTable(_PSDChannelInfoStruct* table, uint16_t count);
void FreeChannelTable(_PSDChannelInfoStruct* table);
void SetChannelTypes(_PSDChannelInfoStruct* table, uint16_t colorMode);
int32_t FindAlphaChannelNames(REDIRECTED_HANDLE file, _PSDChannelInfoStruct* table, uint16_t colorMode);
int32_t ReadAlphaChannelNames(REDIRECTED_HANDLE file, uint32_t paddedSize, _PSDChannelInfoStruct* table,
                              uint16_t colorMode);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
