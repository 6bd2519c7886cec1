// Host records, callbacks and result codes exchanged between the codec framework and a codec.
// Declarations only: the host owns these records; the codec reads and writes the listed fields.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Result codes. Every operation returns a signed 32-bit value: 1 for success, negative on failure.
// ---------------------------------------------------------------------------------------------
constexpr int32_t RESULT_SUCCESS = 1;
constexpr int32_t RESULT_NO_MEMORY = -1;
constexpr int32_t RESULT_SEEK_FAILED = -4;
constexpr int32_t RESULT_WRITE_FAILED = -5;
constexpr int32_t RESULT_READ_FAILED = -7;
constexpr int32_t RESULT_NO_FILE_NAME = -8;
constexpr int32_t RESULT_BAD_FORMAT = -9;
constexpr int32_t RESULT_OPEN_FAILED = -10;
constexpr int32_t RESULT_UNSUPPORTED_MODE = -12;
constexpr int32_t RESULT_BAD_LAYER_SETUP = -13;
constexpr int32_t RESULT_CREATE_FAILED = -14;
constexpr int32_t RESULT_UNSUPPORTED_COMPRESSION = -15;
constexpr int32_t RESULT_UNSUPPORTED_BPP = -27;
constexpr int32_t RESULT_LAYER_NOT_FOUND = -800;
constexpr int32_t RESULT_CHANNEL_NOT_FOUND = -1492;

// Redirected file handle of the imaging kernel; all ones marks a failed open.
using REDIRECTED_HANDLE = uint64_t;
constexpr REDIRECTED_HANDLE INVALID_REDIRECTED_HANDLE = ~uint64_t(0);

// Opaque handle of a host bitmap list.
struct _BITMAPLIST;
using HBITMAPLIST = _BITMAPLIST*;

// Palette entry as the kernel stores palettes: blue, green, red, reserved.
struct _RGBQUAD {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Reserved;
};

// ---------------------------------------------------------------------------------------------
// _BITMAPHANDLE: the kernel's bitmap record. The leading fields are read and written by codecs;
// the fields after MaxValue belong to the kernel.
//
// Pixel layout in memory (see ImagingKernel/Kernel.h for the operations):
//  - rows are BytesPerLine bytes, padded to a multiple of 4;
//  - rows are addressed in stored order: row 0 is the first row in memory. ViewPerspective says
//    where that row is shown: 1 = first row is the top row, 4 = first row is the bottom row,
//    2, 3, 5..8 = mirrored / rotated as in the TIFF orientation codes (5..8 swap width and height);
//  - 24- and 32-bit pixels: Order 0 stores red, green, blue (, alpha) in bytes 0, 1, 2 (, 3);
//    Order 1 stores blue, green, red (, alpha). 48/64-bit pixels are the same with 16-bit
//    little-endian samples;
//  - 16-bit bitmaps with Order 2 are grey: one little-endian sample per pixel;
//  - 1-, 4- and 8-bit bitmaps hold palette indexes (most significant bit first for 1 and 4 bits).
// ---------------------------------------------------------------------------------------------
constexpr uint32_t BITMAP_ALLOCATED = 0x1; // Flags bit 0: pixels allocated

constexpr int32_t ORDER_RGB = 0;
constexpr int32_t ORDER_BGR = 1;
constexpr int32_t ORDER_GRAY = 2;

struct _BITMAPHANDLE {
    int32_t Width;
    int32_t Height;
    int32_t BitsPerPixel;
    int32_t BytesPerLine;
    uint32_t Flags;
    int32_t ColorCount;
    _RGBQUAD* Palette; // released with V_GlobalFree
    int32_t ViewPerspective;
    int32_t Order;
    int32_t XResolution;
    int32_t YResolution;
    int32_t LowBit;
    int32_t HighBit;
    int32_t MinValue;
    int32_t MaxValue;
    // Kernel-private fields.
    uint32_t StructSize;
    int32_t AccessCount;
    uint8_t* Data;
    uint64_t DataSize;
    _BITMAPHANDLE* Alpha; // 8-bit alpha plane of a bitmap without an alpha byte, or null
};

// ---------------------------------------------------------------------------------------------
// _FILEINFO: filled by fltInfo. Records smaller than FILEINFO_FULL_SIZE get no channel answer.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t FILEINFO_FULL_SIZE = 2188;

struct _FILEINFO {
    uint32_t StructSize;
    int32_t Format;
    int32_t Width;
    int32_t Height;
    int32_t BitsPerPixel;
    uint64_t MemorySize;
    char16_t Compression[20];
    int32_t ViewPerspective;
    int32_t Order;
    int32_t PageCount;
    int32_t XResolution;
    int32_t YResolution;
    int32_t LayerCount;
    int32_t ColorSpace;
    int32_t ChannelCount;
    int32_t Version;            // 1, or 2 for a large document (full-size records only)
    uint8_t HostReserved[2096]; // host fields the codec never touches
};
static_assert(sizeof(_FILEINFO) >= FILEINFO_FULL_SIZE, "_FILEINFO must hold the full record");

// ---------------------------------------------------------------------------------------------
// _LAYERINFO: one layer's description (layer loads and saves).
// ---------------------------------------------------------------------------------------------
constexpr uint32_t LAYERINFO_SIZE = 550;
constexpr int32_t LAYER_NAME_UNITS = 260;

struct _LAYERINFO {
    uint32_t StructSize;
    int32_t Left;
    int32_t Top;
    uint8_t Opacity;
    uint8_t Clipping;
    char BlendKey[4];
    _BITMAPHANDLE* MaskBitmap;
    char16_t Name[LAYER_NAME_UNITS];
    uint32_t Flags;
};
static_assert(sizeof(_LAYERINFO) >= LAYERINFO_SIZE, "_LAYERINFO must hold the full record");

// ---------------------------------------------------------------------------------------------
// _CHANNELINFO: one channel's description (channel loads).
// ---------------------------------------------------------------------------------------------
constexpr int32_t CHANNEL_NAME_UNITS = 64;

struct _CHANNELINFO {
    uint32_t HostField;
    char16_t Name[CHANNEL_NAME_UNITS];
    uint32_t ChannelType;
};

// ---------------------------------------------------------------------------------------------
// Load request and its row callback.
// Flags of a delivered row: 0x1 | 0x2 always, 0x4 on row 0, 0x8 on the last row.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t ROW_FLAG_BASE = 0x3;
constexpr uint32_t ROW_FLAG_FIRST = 0x4;
constexpr uint32_t ROW_FLAG_LAST = 0x8;

using LOADROWCALLBACK = int32_t (*)(_FILEINFO* fileInfo, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t flags,
                                    int32_t rowIndex, int32_t rowCount, uint64_t userData);

struct _LOADDISPATCH {
    const char16_t* FileName;
    _BITMAPHANDLE* Bitmap;
    LOADROWCALLBACK RowCallback;
    uint64_t UserData;
    _FILEINFO* FileInfo;
    int32_t LayerIndex;
    _LAYERINFO* LayerInfo;
    int32_t ChannelIndex;
    _CHANNELINFO* ChannelInfo;
    // Composite requests only (no LayerInfo, no ChannelInfo), after every field above so that their
    // places stay where they were. A host that zero-fills the record gets LOAD_COMPOSITE_AUTO.
    uint32_t CompositeFlags;  // LOAD_COMPOSITE_*: which picture the load delivers
    uint32_t CompositeSource; // written by the query: COMPOSITE_SOURCE_* the load will deliver
    uint32_t CompositeNotes;  // written by the query: COMPOSITE_NOTE_* bits
};

// CompositeFlags. AUTO renders the picture from the layers when the file holds no real merged image (image
// resource 1057 says so) and has layer records; STORED always delivers the image data section; RENDERED
// always renders from the layers.
constexpr uint32_t LOAD_COMPOSITE_AUTO = 0;
constexpr uint32_t LOAD_COMPOSITE_STORED = 1;
constexpr uint32_t LOAD_COMPOSITE_RENDERED = 2;
// CompositeSource.
constexpr uint32_t COMPOSITE_SOURCE_STORED = 1;
constexpr uint32_t COMPOSITE_SOURCE_RENDERED = 2;
// CompositeNotes: facts about the file and what a render leaves out (notes, never failures).
constexpr uint32_t COMPOSITE_NOTE_NO_MERGED_IMAGE = 0x01; // the file holds no real merged image
constexpr uint32_t COMPOSITE_NOTE_ADJUSTMENTS = 0x02;     // adjustment layers are not applied
constexpr uint32_t COMPOSITE_NOTE_EFFECTS = 0x04;         // layer effects are not drawn
constexpr uint32_t COMPOSITE_NOTE_STORED_PIXELS = 0x08;   // vector, text, fill or smart object layers are
                                                          // drawn from the pixels stored with them
constexpr uint32_t COMPOSITE_NOTE_APPROXIMATED = 0x10;    // unknown blend keys (drawn as normal), blending
                                                          // ranges, knockout, vector mask feather and
                                                          // user mask feathers past the blur's limits not
                                                          // applied

// ---------------------------------------------------------------------------------------------
// Layer tree: the kind of every layer record and the group that encloses it (PsdCodec::fltLayerTree).
// Records are counted as in the file, bottom first, including the records of groups: a group is a record
// of kind 1 or 2 above its content and a hidden record of kind 3 below it.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t LAYER_KIND_LAYER = 0;        // an ordinary layer (also a divider of a type not known)
constexpr uint32_t LAYER_KIND_OPEN_GROUP = 1;   // a group, shown open
constexpr uint32_t LAYER_KIND_CLOSED_GROUP = 2; // a group, shown closed
constexpr uint32_t LAYER_KIND_GROUP_END = 3;    // the hidden record that closes a group
constexpr int32_t LAYER_PARENT_NONE = -1;       // Parent of a record at the top level

struct _LAYERTREEINFO {
    uint32_t Kind;
    int32_t Parent; // record index of the innermost enclosing group's own record, or LAYER_PARENT_NONE
    uint8_t Opacity;
    uint8_t Clipping;
    char
        BlendKey[4]; // groups: the divider's key ("pass" for pass-through) when it has one; else the record's
    uint32_t Flags;  // 0x1 transparency protected, 0x2 visible, as _LAYERINFO
    char16_t Name[LAYER_NAME_UNITS];
};

struct _LAYERTREEDISPATCH {
    REDIRECTED_HANDLE FileHandle; // read from offset 0, never closed
    _LAYERTREEINFO* Records;      // RecordCapacity entries, or null to ask for RecordCount only
    int32_t RecordCapacity;
    int32_t RecordCount;    // answer: layer records in the file
    int32_t UnclosedGroups; // answer: groups without a closing record (they reach to the bottom)
    int32_t StrayGroupEnds; // answer: closing records without a group (kept at the level they are found)
};

// ---------------------------------------------------------------------------------------------
// Information request.
// ---------------------------------------------------------------------------------------------
struct _INFODISPATCH {
    REDIRECTED_HANDLE FileHandle;
    _FILEINFO* FileInfo;
    _LOADDISPATCH* LoadRequest;
};

// ---------------------------------------------------------------------------------------------
// Save request and its three callbacks.
// The palette block holds 256 entries of 4 bytes (blue, green, red, reserved) from byte 8 on.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t SAVE_FLAG_RGB24 = 0x400;
// Set by the host: write a large document (version 2) whatever the size. The codec also sets it when it
// writes one because the image is wider or taller than 30000.
constexpr uint32_t SAVE_FLAG_LARGE_DOCUMENT = 0x800;
constexpr uint32_t PALETTE_BLOCK_OFFSET = 8;
constexpr uint32_t PALETTE_BLOCK_SIZE = PALETTE_BLOCK_OFFSET + 256 * 4;

using SAVEBEGINCALLBACK = int32_t (*)(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** workBitmap, int32_t bitsPerPixel,
                                      uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint64_t userData,
                                      uint64_t userData2, uint8_t** paletteBlock);
using SAVEROWCALLBACK = int32_t (*)(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* workBitmap, uint8_t* rowBuffer,
                                    int32_t rowIndex, int32_t rowCount, uint32_t flags, uint64_t userData,
                                    uint64_t userData2, uint8_t* paletteBlock);
using SAVEENDCALLBACK = int32_t (*)(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** workBitmap, uint32_t* flags,
                                    uint8_t** rowBuffer, uint8_t** paletteBlock);

struct _SAVEDISPATCH {
    const char16_t* FileName;
    _BITMAPHANDLE* Bitmap;
    int32_t BitsPerPixel;
    uint32_t Flags;
    uint64_t UserData;
    uint64_t UserData2;
    HBITMAPLIST BitmapList;
    _LAYERINFO* LayerInfos;
    int32_t LayerCount;
    SAVEBEGINCALLBACK BeginCallback;
    SAVEENDCALLBACK EndCallback;
    SAVEROWCALLBACK RowCallback;
    // Optional: one LAYER_KIND_ value per list item (null: every item is an ordinary layer). Groups are
    // written as the format nests them: the closing record below the group's content, the group record above.
    const uint32_t* LayerKinds;
};

// ---------------------------------------------------------------------------------------------
// Embedded colour profile (image resource 1039), an addition to the three calls: fltProfile describes
// a document's ICC profile and copies its bytes; fltSaveProfile saves with one. The records above keep
// their layouts.
// ---------------------------------------------------------------------------------------------
constexpr int32_t PROFILE_NONE = 0;        // the document carries no profile
constexpr int32_t PROFILE_USABLE = 1;      // used: CMYK documents are converted through it
constexpr int32_t PROFILE_CUT = 2;         // the resource runs past the end of its section: ignored
constexpr int32_t PROFILE_REFUSED = 3;     // the colour engine cannot open it: ignored
constexpr int32_t PROFILE_WRONG_SPACE = 4; // its colour space does not fit the colour mode: ignored
constexpr int32_t PROFILE_DESCRIPTION_UNITS = 128;

struct _PROFILEINFO {
    uint32_t StructSize; // sizeof(_PROFILEINFO); smaller records are refused
    int32_t Status;      // PROFILE_*
    uint32_t Size;       // bytes of the profile (0 without one)
    uint32_t ColorSpace; // ICC colour space signature, e.g. 'RGB ' = 0x52474220 (0 when not read)
    int32_t ColorMode;   // the document's colour mode
    int32_t Depth;       // the document's bits per channel (32: float samples, delivered sRGB-encoded)
    char16_t Description[PROFILE_DESCRIPTION_UNITS]; // the profile's description, terminated
    uint8_t* Data;                                   // host buffer for the bytes, or null
    uint32_t DataSize; // capacity of Data; the bytes are copied when it is at least Size
};

struct _PROFILEDISPATCH {
    REDIRECTED_HANDLE FileHandle; // open for reading; used, never closed
    _PROFILEINFO* ProfileInfo;
};
