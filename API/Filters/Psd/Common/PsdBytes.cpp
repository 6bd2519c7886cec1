// Full-length reads and writes, big-endian values and positioning over redirected handles.
#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {
// Files of 2 GiB or more are beyond the 32-bit positions the format layer works with.
constexpr int64_t POSITION_LIMIT = int64_t(1) << 31;
} // namespace

int32_t ReadExact(REDIRECTED_HANDLE file, void* buffer, uint32_t count) {
    if (count == 0)
        return RESULT_SUCCESS;
    return V_RedirectedRead(file, buffer, count) == count ? RESULT_SUCCESS : RESULT_READ_FAILED;
}

int32_t WriteExact(REDIRECTED_HANDLE file, const void* buffer, uint32_t count) {
    if (count == 0)
        return RESULT_SUCCESS;
    return V_RedirectedWrite(file, buffer, count) == count ? RESULT_SUCCESS : RESULT_WRITE_FAILED;
}

int32_t ReadBE16(REDIRECTED_HANDLE file, uint16_t* value) {
    uint8_t bytes[2];
    const int32_t result = ReadExact(file, bytes, 2);
    if (result == RESULT_SUCCESS)
        *value = GetBE16(bytes);
    return result;
}

int32_t ReadBE32(REDIRECTED_HANDLE file, uint32_t* value) {
    uint8_t bytes[4];
    const int32_t result = ReadExact(file, bytes, 4);
    if (result == RESULT_SUCCESS)
        *value = GetBE32(bytes);
    return result;
}

int32_t WriteBE16(REDIRECTED_HANDLE file, uint16_t value) {
    uint8_t bytes[2];
    PutBE16(bytes, value);
    return WriteExact(file, bytes, 2);
}

int32_t WriteBE32(REDIRECTED_HANDLE file, uint32_t value) {
    uint8_t bytes[4];
    PutBE32(bytes, value);
    return WriteExact(file, bytes, 4);
}

int32_t SeekTo(REDIRECTED_HANDLE file, int64_t position) {
    if (position < 0)
        return RESULT_SEEK_FAILED;
    // Positions of 31 bits go through the host's ordinary seek; only large documents need the 64-bit one.
    const int64_t landed = position > INT32_MAX ? V_RedirectedSeekBig(file, position, SEEK_FROM_START)
                                                : V_RedirectedSeek(file, position, SEEK_FROM_START);
    return landed == position ? RESULT_SUCCESS : RESULT_SEEK_FAILED;
}

int64_t TellPosition(REDIRECTED_HANDLE file) {
    const int64_t position = V_RedirectedSeekBig(file, 0, SEEK_FROM_CURRENT);
    return position < 0 ? -1 : position;
}

int32_t SkipSectionLength(REDIRECTED_HANDLE file, uint32_t length) {
    // A length with the top bit set would be a backward seek: no well-formed file has one.
    if (length >= 0x80000000u)
        return RESULT_BAD_FORMAT;
    if (length == 0)
        return RESULT_SUCCESS;
    const int64_t position = V_RedirectedSeek(file, int64_t(length), SEEK_FROM_CURRENT);
    if (position < 0)
        return RESULT_SEEK_FAILED;
    return position < POSITION_LIMIT ? RESULT_SUCCESS : RESULT_BAD_FORMAT;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
