// Imaging kernel operations a codec is written against: redirected files, tracked memory,
// bitmaps and bitmap lists, palettes, and the row colour converter. Declarations only.
// Status results are 1 for success; any other value is a failure code.
#pragma once

#include "HostTypes.h"

// Failure codes of the kernel's own operations (distinct from the RESULT_ codes of HostTypes.h).
constexpr int32_t KERNEL_ERROR_INVALID_PARAMETER = -2;  // null pointer, bad size, row or depth
constexpr int32_t KERNEL_ERROR_NO_BITMAP = -3;          // the bitmap has no pixels allocated
constexpr int32_t KERNEL_ERROR_INDEX_OUT_OF_RANGE = -6; // bitmap list index outside the list
constexpr int32_t KERNEL_ERROR_CONVERTER = -11;         // colour converter could not be set up

// ---------------------------------------------------------------------------------------------
// Redirected files. Open flags follow the C runtime's values; modes are permissions.
//   (0, 0x100)      read only
//   (0x102, 0x80)   read-write, create (output file)
//   (0x8302, 0x80)  untranslated, truncate, create, read-write (temporary copy)
// ---------------------------------------------------------------------------------------------
constexpr int32_t REDIRECT_OPEN_READ = 0x0;
constexpr int32_t REDIRECT_OPEN_RDWR = 0x2;
constexpr int32_t REDIRECT_OPEN_CREATE = 0x100;
constexpr int32_t REDIRECT_OPEN_TRUNC = 0x200;
constexpr int32_t REDIRECT_OPEN_BINARY = 0x8000;
constexpr int32_t REDIRECT_MODE_READ = 0x100;
constexpr int32_t REDIRECT_MODE_WRITE = 0x80;

constexpr int32_t SEEK_FROM_START = 0;
constexpr int32_t SEEK_FROM_CURRENT = 1;
constexpr int32_t SEEK_FROM_END = 2;

REDIRECTED_HANDLE V_RedirectedOpen(const char16_t* path, int32_t flags, int32_t mode);
uint32_t V_RedirectedRead(REDIRECTED_HANDLE file, void* buffer, uint32_t count);
uint32_t V_RedirectedWrite(REDIRECTED_HANDLE file, const void* buffer, uint32_t count);
uint64_t V_RedirectedWriteBig(REDIRECTED_HANDLE file, const void* buffer, uint64_t count);
// Returns the new position, or all ones (-1) on failure.
int64_t V_RedirectedSeek(REDIRECTED_HANDLE file, int64_t offset, int32_t origin);
// The same with positions at or past 2 GiB (large documents): the codec uses it wherever a position can
// exceed 31 bits.
int64_t V_RedirectedSeekBig(REDIRECTED_HANDLE file, int64_t offset, int32_t origin);
int32_t V_RedirectedClose(REDIRECTED_HANDLE file);
// Reads count bytes at offset without moving the handle's position (one step, also when other threads
// seek and read the same handle): what threads of a codec use to share one file. Returns the bytes moved.
uint32_t V_RedirectedReadAt(REDIRECTED_HANDLE file, uint64_t offset, void* buffer, uint32_t count);

// ---------------------------------------------------------------------------------------------
// Tracked memory. Every block records the line and source file that asked for it.
// ---------------------------------------------------------------------------------------------
void* V_LocalAlloc(uint64_t count, uint64_t elementSize, int32_t line, const char* sourceFile);
void V_LocalFree(void* block, int32_t line, const char* sourceFile);
void V_GlobalFree(void* block, int32_t line, const char* sourceFile); // palettes
void V_MemorySet(void* target, int32_t value, uint64_t length);
void V_MemoryCopy(void* target, const void* source, uint64_t length);
int32_t V_MemoryCompare(const void* a, const void* b, uint64_t length);

// ---------------------------------------------------------------------------------------------
// Bitmaps. Row operations return the number of bytes moved (equal to the count on success) or a
// negative code; rows are addressed in stored order (see HostTypes.h).
// ---------------------------------------------------------------------------------------------
constexpr int32_t BITMAP_MEMORY_CONVENTIONAL = 1;
constexpr int32_t COMBINE_SOURCE_COPY = 0x120;
constexpr int32_t COLORSEP_RGB = 0;
constexpr int32_t COLORSEP_CMYK = 1;
constexpr int32_t COLORRES_FLAGS_DEFAULT = 6;

int32_t V_InitBitmap(_BITMAPHANDLE* bitmap, uint32_t structSize, int32_t width, int32_t height,
                     int32_t bitsPerPixel);
int32_t V_AllocateBitmap(_BITMAPHANDLE* bitmap, int32_t memoryKind);
int32_t V_CreateBitmap(_BITMAPHANDLE* bitmap, uint32_t structSize, int32_t memoryKind, int32_t width,
                       int32_t height, int32_t bitsPerPixel, int32_t order, const _RGBQUAD* palette,
                       int32_t viewPerspective, const uint8_t* data, uint64_t dataSize);
// Releases pixels, palette and alpha plane; safe on a zero-filled record and when called twice.
int32_t V_FreeBitmap(_BITMAPHANDLE* bitmap);
int32_t V_AccessBitmap(_BITMAPHANDLE* bitmap);
int32_t V_ReleaseBitmap(_BITMAPHANDLE* bitmap);

int64_t V_GetBitmapRow(_BITMAPHANDLE* bitmap, uint8_t* buffer, int32_t row, uint32_t bytes);
int64_t V_PutBitmapRow(_BITMAPHANDLE* bitmap, const uint8_t* buffer, int32_t row, uint32_t bytes);
int64_t V_GetBitmapRowCol(_BITMAPHANDLE* bitmap, uint8_t* buffer, int32_t row, int32_t column,
                          uint32_t bytes);
int64_t V_PutBitmapRowCol(_BITMAPHANDLE* bitmap, const uint8_t* buffer, int32_t row, int32_t column,
                          uint32_t bytes);

// color is 0x00RRGGBB; grey and palette bitmaps take the nearest level / index.
// 32/64-bit pixels get an opaque alpha sample; palette-less 1/4/8-bit bitmaps hold grey levels.
int32_t V_FillBitmap(_BITMAPHANDLE* bitmap, uint32_t color);
// Operations that create a bitmap in a caller's record release that record's pixels first when its
// Flags bit 0 is set (copy, merge, separate, get alpha, view perspective and depth changes, list fetch).
// Makes target an independent copy of source (pixels, palette, alpha plane).
int32_t V_CopyBitmap(_BITMAPHANDLE* target, const _BITMAPHANDLE* source, uint32_t structSize);
// Copies width x height pixels of source from (sourceX, sourceY) to (x, y) of target; both share a depth.
int32_t V_CombineBitmap(_BITMAPHANDLE* target, int32_t x, int32_t y, int32_t width, int32_t height,
                        const _BITMAPHANDLE* source, int32_t sourceX, int32_t sourceY, int32_t operation,
                        int32_t flags);
// Joins 8-bit planes into bitmap (created by the call). COLORSEP_RGB: 3 planes, plane i becomes byte i of
// each pixel (the result has Order 0 when the planes are red, green, blue). COLORSEP_CMYK: 4 planes
// yellow, magenta, cyan, black (inks already inverted), converted to 24-bit red, green, blue.
int32_t V_ColorMergeBitmap(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize, int32_t flags);
// Splits a 24/32-bit bitmap into 3 8-bit planes created by the call: plane i holds byte i of each pixel.
int32_t V_ColorSeparateBitmap(const _BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize,
                              int32_t flags);
// Each sample s becomes max - s (1-bit: bits flip); the alpha samples of 32/64-bit pixels are kept.
int32_t V_InvertBitmap(_BITMAPHANDLE* bitmap, int32_t flags);
// Alpha of a 32/64-bit bitmap lives in its pixels, of any other bitmap in an attached 8-bit plane.
int32_t V_GetBitmapAlpha(const _BITMAPHANDLE* bitmap, _BITMAPHANDLE* alpha, uint32_t structSize);
int32_t V_SetBitmapAlpha(_BITMAPHANDLE* bitmap, const _BITMAPHANDLE* alpha);
// Re-lays source into target so that it is stored in viewPerspective; target may be source.
int32_t V_ChangeBitmapViewPerspective(_BITMAPHANDLE* target, const _BITMAPHANDLE* source, uint32_t structSize,
                                      int32_t viewPerspective);
using COLORRESCALLBACK = int32_t (*)(void* userData);
// Changes the depth to 1, 4, 8, 16, 24, 32, 48 or 64 bits; target may be source.
// Palettes expand, grey replicates, colour becomes grey by BT.601 luminance; 8 -> 16 bits multiplies by
// 257, 16 -> 8 takes (s * 255 + 32767) / 65535. Alpha comes from the alpha samples, the attached plane
// or is opaque, and travels as an attached plane to depths without alpha. 1/4/8-bit targets keep a
// palette source's indexes, or map to the given palette, or get grey levels and a grey palette.
int32_t V_ColorResBitmap(_BITMAPHANDLE* source, _BITMAPHANDLE* target, uint32_t structSize,
                         int32_t bitsPerPixel, uint32_t flags, const _RGBQUAD* palette, void* hPalette,
                         int32_t colors, COLORRESCALLBACK callback, void* userData);
int32_t V_CreateBitmapGrayPalette(_BITMAPHANDLE* bitmap);
int32_t V_SetBitmapNewPalette(_BITMAPHANDLE* bitmap, const _RGBQUAD* palette, int32_t colors);

// ---------------------------------------------------------------------------------------------
// Bitmap lists. V_GetBitmapListItem hands out an independent copy that the caller frees.
// ---------------------------------------------------------------------------------------------
int32_t V_CreateBitmapList(HBITMAPLIST* list);
int32_t V_DestroyBitmapList(HBITMAPLIST list);
int32_t V_InsertBitmapListItem(HBITMAPLIST list, const _BITMAPHANDLE* bitmap); // copies the bitmap
int32_t V_GetBitmapListCount(HBITMAPLIST list, int32_t* count);
int32_t V_GetBitmapListItem(HBITMAPLIST list, int32_t index, _BITMAPHANDLE* bitmap, uint32_t structSize);

// ---------------------------------------------------------------------------------------------
// Row colour converter.
// ---------------------------------------------------------------------------------------------
constexpr int32_t CLR_KIND_RGB = 0;
constexpr int32_t CLR_KIND_CMYK = 2;
constexpr int32_t CLR_KIND_LAB = 7;
constexpr uint32_t CONVERSION_PARAMS_SIZE = 1648;

struct _CONVERSION_PARAMS {
    uint32_t StructSize; // 0
    uint32_t Method;     // 4
    void* CommonParams;  // 8
    uint8_t Reserved1[1584];
    // The document's own profile for a CMYK source (null: none); the converter falls back to its
    // configured profile when it cannot use it.
    const uint8_t* SourceProfile; // 1600
    uint32_t SourceProfileSize;   // 1608
    uint32_t Reserved3;           // 1612
    void* CmykParams;             // 1616
    uint8_t Reserved2[8];
    void* LabParams;     // 1632
    uint32_t SourceKind; // 1640
    uint32_t SampleBits; // 1644
};
static_assert(sizeof(_CONVERSION_PARAMS) == CONVERSION_PARAMS_SIZE, "converter record is 1648 bytes");
static_assert(offsetof(_CONVERSION_PARAMS, SourceProfile) == 1600, "layout");
static_assert(offsetof(_CONVERSION_PARAMS, CmykParams) == 1616, "layout");
static_assert(offsetof(_CONVERSION_PARAMS, LabParams) == 1632, "layout");
static_assert(offsetof(_CONVERSION_PARAMS, SourceKind) == 1640, "layout");

struct _COLORCONVERTER;
using HCOLORCONVERTER = _COLORCONVERTER*;

int32_t V_ClrInit(HCOLORCONVERTER* converter, int32_t sourceKind, int32_t targetKind,
                  const _CONVERSION_PARAMS* params);
// Converts width x rows interleaved source pixels (CMYK: 4 bytes, Lab: 3 bytes) to 3-byte red, green, blue.
int32_t V_ClrConvert(HCOLORCONVERTER converter, const uint8_t* source, uint8_t* target, int32_t width,
                     int32_t rows, int32_t reserved1, int32_t reserved2);
int32_t V_ClrFree(HCOLORCONVERTER converter);
// Joins yellow, magenta, cyan, black ink planes (as COLORSEP_CMYK) through a CMYK converter.
int32_t V_ClrMergeBitmap(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** planes, uint32_t structSize,
                         HCOLORCONVERTER converter);

// What the colour engine reads from an ICC profile: 1 when it opens it (colour space signature and
// description filled), KERNEL_ERROR_CONVERTER when it does not.
struct _CLRPROFILEINFO {
    uint32_t ColorSpace;
    char16_t Description[128];
};
int32_t V_ClrProfileInfo(const uint8_t* data, uint32_t size, _CLRPROFILEINFO* info);

// ---------------------------------------------------------------------------------------------
// Threads. The most threads a codec may keep busy for one call, the caller's own thread included. 1 (the
// kernel's default) means everything runs on the caller's thread, as it always has; with more, a codec may
// start up to that many minus one threads of its own for the call, and joins them before the call returns.
// Callbacks always run on the caller's thread, and what a call delivers is the same whatever the limit.
// The kernel's operations called from those threads (memory, redirected files, the colour converter) are
// safe to call concurrently; a codec that shares one file handle between its threads serialises its own
// seek-and-read pairs.
// ---------------------------------------------------------------------------------------------
int32_t V_GetThreadLimit();
