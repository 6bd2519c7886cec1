// The load side: the working state of one load, source staging, row colour conversion and the
// three decoding paths (composite, one layer, one channel).
#pragma once

#include "Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

constexpr uint32_t SOURCE_PATH_UNITS = 260;

struct PSDLoadState {
    REDIRECTED_HANDLE SourceFile;
    bool IsTempCopy;
    char16_t SourcePath[SOURCE_PATH_UNITS];
    PSDHeaderStruct Header;
    int16_t FileChannelCount;
    int16_t UsedChannelCount;
    bool HasCmykAlpha;
    uint16_t ImageCompression;
    uint64_t ImageDataStart;
    int32_t BytesPerPixel;
    int32_t SampleStep;
    HCOLORCONVERTER Converter;
    _CONVERSION_PARAMS ConversionParams;
    _RGBQUAD PaletteEntries[256];
    // Scratch row of the colour converter, taken once per load by the first converted row (grown when a
    // later row is longer) and released by FreeRowConverter.
    uint8_t* ConvertScratch;
    uint32_t ConvertScratchSize;
    // Resource section (position of its first block, length) and, for CMYK documents, their profile,
    // handed to the converter when usable; released at the end of the load.
    uint32_t ResourcesStart;
    uint32_t ResourcesLength;
    PsdIccProfile Profile;
};

// Entry points (also the free functions the codec class forwards to).
int32_t fltInfo(_INFODISPATCH* info);
int32_t fltLoad(_LOADDISPATCH* load);
int32_t fltSave(_SAVEDISPATCH* save);
// The layer tree of a file (an addition beside the three entry points).
int32_t fltLayerTree(_LAYERTREEDISPATCH* request);
// Additions: the embedded profile of a document, and a save that embeds one (profile null: fltSave).
int32_t fltProfile(_PROFILEDISPATCH* request);
int32_t fltSaveProfile(_SAVEDISPATCH* save, const uint8_t* profile, uint32_t profileSize);

// Source staging.
constexpr int32_t DRIVE_QUERY_FAILED = -7;
int32_t OpenLoadSource(PSDLoadState* state);
int32_t GetDriveMediaType(const char16_t* path);
bool IsUncPath(const char16_t* path);
// 1: copied, temporary file open; RESULT_OPEN_FAILED; 0: any other failure. *created tells whether
// the temporary file exists (and must be deleted).
int32_t CopyFileToTemp(char16_t* path, REDIRECTED_HANDLE* file, bool* created);
// Closes the source and deletes a temporary copy.
void CloseLoadSource(PSDLoadState* state);

// Row colour conversion (CMYK and Lab).
int32_t InitRowConverter(PSDLoadState* state);
int32_t ConvertCmykRow(PSDLoadState* state, uint8_t* row, int32_t width, uint32_t size);
int32_t ConvertLabRow(PSDLoadState* state, uint8_t* row, int32_t width, uint32_t size);
// A block of rows converted as ConvertCmykRow or ConvertLabRow converts each: row i's samples at
// In + i * InBytes (CMYK inks inverted there in place), its three bytes per pixel written to Out + i *
// OutBytes (nothing else of the row is written).
struct RowBlockConversion {
    PSDLoadState* State;
    uint8_t* In;
    uint32_t InBytes;
    uint8_t* Out;
    uint32_t OutBytes;
    int32_t Rows;
    int32_t Width;
};
struct SplitWork;
// Hands the block to work's threads (PostSplitWork): the caller waits for them (WaitSplitWork) before it
// reads Out or reuses the block.
void PostRowBlockConversion(SplitWork* work, RowBlockConversion* block);
// A Lab layer as composition leaves it (24-bit pixels of L, a and b) converted in place, row by row, as the
// composite's rows are.
int32_t ConvertLabLayer(PSDLoadState* state, _BITMAPHANDLE* layer);
void FreeRowConverter(PSDLoadState* state);

// Decoding paths.
int32_t LoadCompositeImage(_LOADDISPATCH* load, PSDLoadState* state);
int32_t LoadLayerRequest(_LOADDISPATCH* load, PSDLoadState* state);
int32_t LoadChannelRequest(_LOADDISPATCH* load, PSDLoadState* state);
// The channel request's rows of ZIP image data or of a 32-bit document into the grey work bitmap (accessed),
// at the request's depth (16 for 32-bit documents); rowBytes is one row of that depth. A row past the
// stream's end, or a stream that goes on after the last channel, is RESULT_BAD_FORMAT.
int32_t ReadChannelRowsDecoded(_LOADDISPATCH* load, PSDLoadState* state, _BITMAPHANDLE* work,
                               uint32_t rowBytes);

// Row flags for row r of height rows.
inline uint32_t RowFlags(int32_t r, int32_t height) {
    return ROW_FLAG_BASE | (r == 0 ? ROW_FLAG_FIRST : 0) | (r == height - 1 ? ROW_FLAG_LAST : 0);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
