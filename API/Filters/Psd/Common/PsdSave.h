// The save side: the prologue writer (header, palette, resolution resource, layer section,
// compression word). The save driver itself is fltSave (PsdLoad.h declares the entry points).
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// Limits of what the writers produce: a version-1 document is at most 30000 pixels each way, every
// file position fits the signed 32-bit positions readers use, and a packed row's worst case (all
// literals: n + ceil(n / 127) bytes) must fit the row counts. A large document (version 2) is at most
// 300000 pixels each way; its 4-byte row counts hold any row of that width, and its positions are 64-bit.
constexpr int32_t PSD_MAX_DIMENSION = 30000;
constexpr uint64_t PSD_MAX_POSITION = 0x7FFFFFFF;
inline bool PackedRowFits(int64_t n, uint16_t version = PSD_VERSION) {
    return n >= 0 && n + (n + 126) / 127 <= (IsLargeDocument(version) ? int64_t(UINT32_MAX) : 32767);
}
inline int64_t MaxSaveSide(uint16_t version) {
    return IsLargeDocument(version) ? int64_t(PSD_MAX_LARGE_SIDE) : int64_t(PSD_MAX_DIMENSION);
}
inline uint64_t MaxSavePosition(uint16_t version) {
    return IsLargeDocument(version) ? uint64_t(PositionLimit(version)) - 1 : PSD_MAX_POSITION;
}
// The version a save writes: version 2 when the host asks for it (SAVE_FLAG_LARGE_DOCUMENT) or when the
// image is wider or taller than a version-1 document can be; version 1 otherwise.
inline uint16_t SaveVersion(uint32_t flags, int64_t width, int64_t height) {
    return (flags & SAVE_FLAG_LARGE_DOCUMENT) || width > PSD_MAX_DIMENSION || height > PSD_MAX_DIMENSION
               ? PSD_VERSION_LARGE
               : PSD_VERSION;
}

// What a save's BitsPerPixel makes of the document: 16 is grey, 48 RGB and 64 RGB with a fourth channel,
// all at 16 bits per sample; 1, 8, 24 and 32 one channel per byte (or a bit plane).
inline bool IsDeepSave(int32_t bitsPerPixel) {
    return bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64;
}
inline int32_t SavedSampleBytes(int32_t bitsPerPixel) {
    return IsDeepSave(bitsPerPixel) ? 2 : 1;
}
inline int32_t SavedChannelCount(int32_t bitsPerPixel) {
    return IsDeepSave(bitsPerPixel) ? bitsPerPixel / 16 : (bitsPerPixel + 7) / 8;
}

int32_t WritePsdPrologue(REDIRECTED_HANDLE file, uint16_t version, const _BITMAPHANDLE* workBitmap,
                         int32_t bitsPerPixel, int32_t layerCount, _SAVEDISPATCH* save,
                         const uint8_t* paletteBlock, const uint8_t* profile, uint32_t profileSize);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
