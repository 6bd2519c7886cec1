// The prologue of a saved file: header, palette, resources (resolution, ICC profile), layer section,
// compression word.
#include "Layer.h"
#include "PsdSave.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t PALETTE_PLANE_BYTES = 256;
constexpr uint32_t COLOR_MODE_DATA_BYTES = 3 * PALETTE_PLANE_BYTES;

// Indexed colour mode data: all 256 red values, then the green ones, then the blue ones.
int32_t WritePalette(REDIRECTED_HANDLE file, const uint8_t* paletteBlock) {
    auto* planes = static_cast<uint8_t*>(PSD_ALLOC(COLOR_MODE_DATA_BYTES, 1));
    if (planes == nullptr)
        return RESULT_NO_MEMORY;
    int32_t result = SeekTo(file, PSD_HEADER_BYTES);
    if (result == RESULT_SUCCESS) {
        const uint8_t* entry = paletteBlock + PALETTE_BLOCK_OFFSET;
        // Palette entries are four bytes, blue first, and the fourth byte is dropped. Entry 5
        // starts 20 bytes in: its byte 2 goes to planes[5], byte 1 to planes[261] and byte 0 to
        // planes[517].
        for (uint32_t i = 0; i < PALETTE_PLANE_BYTES; ++i, entry += 4) {
            planes[i] = entry[2];
            planes[PALETTE_PLANE_BYTES + i] = entry[1];
            planes[2 * PALETTE_PLANE_BYTES + i] = entry[0];
        }
        result = WriteExact(file, planes, COLOR_MODE_DATA_BYTES);
    }
    PSD_FREE(planes);
    return result;
}

} // namespace

// Sections are written strictly in file order, and the first failure is returned at once. On
// success the file stands just behind the compression word, where fltSaveProfile takes its
// position as the start of the row-count table.
int32_t WritePsdPrologue(REDIRECTED_HANDLE file, uint16_t version, const _BITMAPHANDLE* workBitmap,
                         int32_t bitsPerPixel, int32_t layerCount, _SAVEDISPATCH* save,
                         const uint8_t* paletteBlock, const uint8_t* profile, uint32_t profileSize) {
    PSDHeaderStruct header;
    V_MemorySet(&header, 0, sizeof header);
    V_MemoryCopy(header.Signature, "8BPS", 4);
    header.Version = version;
    header.Channels = int16_t(SavedChannelCount(bitsPerPixel));
    header.Rows = uint32_t(workBitmap->Height);
    header.Columns = uint32_t(workBitmap->Width);
    // One-bit pixels are set apart because the sample size is counted in whole bytes; two-byte
    // samples give 16.
    header.Depth = bitsPerPixel == 1 ? 1 : int16_t(8 * SavedSampleBytes(bitsPerPixel));
    // 16 bits a pixel means one grey sample, not packed colour; 24, 32, 48 and 64 all end up as
    // RGB.
    header.ColorMode = bitsPerPixel == 1    ? PSD_MODE_BITMAP
                       : bitsPerPixel == 8  ? PSD_MODE_INDEXED
                       : bitsPerPixel == 16 ? PSD_MODE_GRAYSCALE
                                            : PSD_MODE_RGB;
    header.ColorModeDataLength = header.ColorMode == PSD_MODE_INDEXED ? COLOR_MODE_DATA_BYTES : 0;
    uint8_t bytes[PSD_HEADER_BYTES];
    EncodePsdHeader(header, bytes);
    int32_t result = WriteExact(file, bytes, PSD_HEADER_BYTES);
    if (result != RESULT_SUCCESS)
        return result;

    // CheckWorkBitmap has already refused an 8-bit save without a palette block, so paletteBlock
    // is not tested here.
    if (header.ColorMode == PSD_MODE_INDEXED) {
        result = WritePalette(file, paletteBlock);
        if (result != RESULT_SUCCESS)
            return result;
    }

    result = WriteImageResources(file, workBitmap, profile, profileSize);
    if (result != RESULT_SUCCESS)
        return result;

    // Without layers the section is still present, as a zero length whose field width depends on
    // the version.
    if (layerCount == 0 || save->BitmapList == nullptr)
        result = WriteBEField(file, LengthFieldBytes(version), 0);
    else
        result = WriteLayerSection(file, save, version);
    if (result != RESULT_SUCCESS)
        return result;

    return WriteBE16(file, 1); // PackBits
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
