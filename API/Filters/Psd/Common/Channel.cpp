// The channel table of a document and the extra-channel names of image resource 1045.
#include "Channel.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

int32_t AllocateChannelTable(_PSDChannelInfoStruct* table, uint16_t count) {
    return RESULT_NO_MEMORY;
}

void FreeChannelTable(_PSDChannelInfoStruct* table) {}

void SetChannelTypes(_PSDChannelInfoStruct* table, uint16_t colorMode) {}

int32_t FindAlphaChannelNames(REDIRECTED_HANDLE file, _PSDChannelInfoStruct* table, uint16_t colorMode) {
    return RESULT_READ_FAILED;
}

int32_t ReadAlphaChannelNames(REDIRECTED_HANDLE file, uint32_t paddedSize, _PSDChannelInfoStruct* table,
                              uint16_t colorMode) {
    return RESULT_READ_FAILED;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
