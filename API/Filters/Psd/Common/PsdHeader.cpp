// The 30-byte piece at the start of every document: the 26-byte header and the colour mode data length.
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

void DecodePsdHeader(const uint8_t bytes[PSD_HEADER_BYTES], PSDHeaderStruct* header) {
    for (int i = 0; i < 4; ++i)
        header->Signature[i] = char(bytes[i]);
    header->Version = GetBE16(bytes + 4);
    for (int i = 0; i < 6; ++i)
        header->Reserved[i] = bytes[6 + i];
    header->Channels = int16_t(GetBE16(bytes + 12));
    header->Rows = GetBE32(bytes + 14);
    header->Columns = GetBE32(bytes + 18);
    header->Depth = int16_t(GetBE16(bytes + 22));
    header->ColorMode = GetBE16(bytes + 24);
    header->ColorModeDataLength = GetBE32(bytes + 26);
}

void EncodePsdHeader(const PSDHeaderStruct& header, uint8_t bytes[PSD_HEADER_BYTES]) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(header.Signature[i]);
    PutBE16(bytes + 4, header.Version);
    for (int i = 0; i < 6; ++i)
        bytes[6 + i] = header.Reserved[i];
    PutBE16(bytes + 12, uint16_t(header.Channels));
    PutBE32(bytes + 14, header.Rows);
    PutBE32(bytes + 18, header.Columns);
    PutBE16(bytes + 22, uint16_t(header.Depth));
    PutBE16(bytes + 24, header.ColorMode);
    PutBE32(bytes + 26, header.ColorModeDataLength);
}

int32_t ReadPsdHeader(REDIRECTED_HANDLE file, PSDHeaderStruct* header) {
    int32_t result = SeekTo(file, 0);
    if (result != RESULT_SUCCESS)
        return result;
    uint8_t bytes[PSD_HEADER_BYTES];
    result = ReadExact(file, bytes, PSD_HEADER_BYTES);
    if (result != RESULT_SUCCESS)
        return result;
    DecodePsdHeader(bytes, header);
    return RESULT_SUCCESS;
}

int32_t ReadCheckedPsdHeader(REDIRECTED_HANDLE file, PSDHeaderStruct* header) {
    const int32_t result = ReadPsdHeader(file, header);
    return result != RESULT_SUCCESS ? result : CheckPsdHeader(*header);
}

int32_t CheckPsdHeader(const PSDHeaderStruct& header) {
    if (header.Signature[0] != '8' || header.Signature[1] != 'B' || header.Signature[2] != 'P' ||
        header.Signature[3] != 'S')
        return RESULT_BAD_FORMAT;
    if (header.Version != PSD_VERSION && header.Version != PSD_VERSION_LARGE)
        return RESULT_BAD_FORMAT;
    if (header.ColorMode == PSD_MODE_MULTICHANNEL)
        return RESULT_UNSUPPORTED_MODE;
    // Every size the readers compute starts from these two: refuse them before anything uses them.
    if (header.Depth <= 0 || header.Channels < 1)
        return RESULT_BAD_FORMAT;
    // Large documents say how large they may be; version 1 documents keep what the readers always took.
    if (IsLargeDocument(header.Version) &&
        (header.Rows > PSD_MAX_LARGE_SIDE || header.Columns > PSD_MAX_LARGE_SIDE))
        return RESULT_BAD_FORMAT;
    return RESULT_SUCCESS;
}

int16_t ClampChannelCount(const PSDHeaderStruct& header) {
    if (header.ColorMode == PSD_MODE_CMYK)
        return header.Channels >= 5 ? int16_t(5) : header.Channels;
    return header.Channels > 4 ? int16_t(4) : header.Channels;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
