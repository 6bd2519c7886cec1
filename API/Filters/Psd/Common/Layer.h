// Layer and mask records: the layer directory, the tagged-block scanners, layer extraction and
// composition, and the layer section writers.
#pragma once

#include "Psd.h"
#include "PsdDeclaredData.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

#define LAYER_ALLOC(count, size) V_LocalAlloc((count), (size), __LINE__, "Layer")
#define LAYER_FREE(block) V_LocalFree((block), __LINE__, "Layer")

constexpr int16_t CHANNEL_ID_TRANSPARENCY = -1;
constexpr int16_t CHANNEL_ID_USER_MASK = -2;
constexpr int16_t CHANNEL_ID_REAL_USER_MASK = -3;

// ---------------------------------------------------------------------------------------------
// In-memory records (machine byte order).
// ---------------------------------------------------------------------------------------------
struct _LayerRecordStruct {
    uint64_t RecordOffset;
    int32_t Top;
    int32_t Left;
    int32_t Bottom;
    int32_t Right;
    uint16_t ChannelCount;
    uint32_t HasMask;
    int32_t MaskTop;
    int32_t MaskLeft;
    int32_t MaskBottom;
    int32_t MaskRight;
    uint32_t Flags; // bit 0 transparency protected, bit 1 visible, bits 2 and 3 as stored
    uint64_t AdditionalInfoOffset;
    uint32_t AdditionalInfoLength;
    // Real user mask rectangle (channel id -3) of mask data of 36 bytes or more, all zero otherwise; filled
    // by the layer loader (ReadRealMaskRectangles).
    int32_t RealMaskTop;
    int32_t RealMaskLeft;
    int32_t RealMaskBottom;
    int32_t RealMaskRight;
};

struct _PSDLayerInfoStruct {
    uint64_t SectionLength;
    uint16_t LayerCount; // absolute value of the stored signed count (-32768 gives 32768)
    _LayerRecordStruct* Records;
    uint16_t Version = PSD_VERSION; // the document's version, set by every directory read
};

struct _Channellengthinfo {
    int16_t ChannelId;
    uint64_t DataLength;
};

struct _Layerchannellengthinfo {
    uint32_t LayerCount;
    _Channellengthinfo* Channels;
};

struct _LayerMaskData {
    uint32_t Length;
    int32_t Top;
    int32_t Left;
    int32_t Bottom;
    int32_t Right;
    uint8_t DefaultColor;
    uint8_t Flags;
    uint16_t Padding;
};

struct _LayerRec {
    char Signature[4];
    char BlendKey[4];
    uint8_t Opacity;
    uint8_t Clipping;
    uint8_t Flags;
    uint8_t Filler;
    uint32_t ExtraLength;
};

// Bytes of one channel entry of a layer record: the id and the data length (8 bytes in large documents).
inline uint32_t ChannelEntryBytes(uint16_t version) {
    return 2 + LengthFieldBytes(version);
}
// The blend record after a record's channel entries, and the extra data after its 16 bytes.
inline int64_t BlendRecordPosition(const _LayerRecordStruct& record, uint16_t version) {
    return int64_t(record.RecordOffset) + 18 + int64_t(ChannelEntryBytes(version)) * record.ChannelCount;
}
inline int64_t ExtraDataPosition(const _LayerRecordStruct& record, uint16_t version) {
    return BlendRecordPosition(record, version) + 16;
}

// Converts the stored flags byte into the in-memory flags (bit 1: visible).
uint32_t ConvertLayerFlags(uint8_t stored);
// Width and height of channel id over a record: the layer rectangle, or the mask rectangle for -2.
// Negative extents are reported as such; callers refuse them.
void ChannelExtent(const _LayerRecordStruct& record, int16_t channelId, int64_t* width, int64_t* height);

// ---------------------------------------------------------------------------------------------
// Directory and scanners.
// ---------------------------------------------------------------------------------------------
// Query mode (Records null): SectionLength and LayerCount. Read mode: fills every record and sets
// nonEmptyCount to the number of records whose Right and Bottom are both non-zero.
int32_t ReadLayerDirectory(REDIRECTED_HANDLE file, _PSDLayerInfoStruct* directory, uint32_t* nonEmptyCount);

// Where the layer records of a document are: the layer count (its records follow it) and the end of the
// layer info that holds them.
constexpr int64_t LAYER_INFO_UNBOUNDED = INT64_MAX;
struct LayerInfoPlace {
    int64_t CountPosition; // -1 when the section is empty
    int64_t End; // the end of an Lr16 / Lr32 block; LAYER_INFO_UNBOUNDED for the ordinary layer info
};
// The ordinary layer info follows the section length; when its length is 0, a 16-bit document keeps its
// layers in an Lr16 block and a 32-bit one in an Lr32 block after the global layer mask information. A layer
// block that cannot hold its count or runs past the section is RESULT_BAD_FORMAT.
// In a large document (version 2) the section lengths and the length of an Lr16 / Lr32 block take 8 bytes.
int32_t LocateLayerInfo(REDIRECTED_HANDLE file, uint64_t sectionPosition, uint16_t version,
                        LayerInfoPlace* place);
int32_t FindBlockSignature(const char* text);
// A tagged block of the layer and mask section itself (after the layer info and the global layer mask
// information), such as the document's patterns: *data and *length of the first with key, or *data -1 when
// there is none. A block whose length runs past the section is RESULT_BAD_FORMAT.
int32_t LocateSectionBlock(REDIRECTED_HANDLE file, uint64_t sectionPosition, uint16_t version,
                           const char* key, int64_t* data, uint64_t* length);
// Tagged blocks are walked with the length widths of the document's version.
int32_t FindUnicodeLayerName(char16_t* name, const uint8_t* buffer, int32_t length,
                             uint16_t version = PSD_VERSION);
int32_t MapLayerIndex(const _PSDLayerInfoStruct* directory, int32_t index);
int32_t CountLayerChannels(const _LayerRecordStruct* record, REDIRECTED_HANDLE file,
                           const PSDHeaderStruct* header);
// The Pascal name bytes through the ANSI code page, up to the first "8BIM" in them; an empty name, or one
// that starts with the signature, leaves name alone.
void AnsiLayerName(char16_t* name, const char* nameBytes);

// The layer tree over a directory in read mode: one entry per record (kind, enclosing group, blend key,
// opacity, clipping, flags, name). Groups left open at the bottom and closing records without a group are
// counted; the first reach down to the bottom record, the second close nothing.
int32_t ReadLayerTree(REDIRECTED_HANDLE file, const _PSDLayerInfoStruct* directory, _LAYERTREEINFO* tree,
                      int32_t* unclosedGroups, int32_t* strayGroupEnds);

// ---------------------------------------------------------------------------------------------
// Layer extraction and composition.
// ---------------------------------------------------------------------------------------------
// CMYK layers go through converter (the load's, with the document's profile) when it is not null.
// deepBits 0 makes an 8-bit grey or colour bitmap (16-bit samples scaled to a byte). A deep load of a 16- or
// 32-bit grey or RGB document (deepBits 16 for grey, 48 or 64 for both; grey repeated as red, green and blue)
// makes the bitmap at that depth from the stored 16-bit samples (floats at their 16-bit encoding), the
// transparency of 64 bits at 16 bits too; masks stay 8-bit.
int32_t LoadLayer(_BITMAPHANDLE* output, uint32_t bitmapSize, _LAYERINFO* layerInfo,
                  _PSDLayerInfoStruct* directory, REDIRECTED_HANDLE file, int32_t index, uint16_t colorMode,
                  int16_t depth, HCOLORCONVERTER converter = nullptr, int32_t deepBits = 0);
// The deep load depth for a request of bits a pixel on a document: 16 for grey and duotone, 48 or 64 for them
// and RGB, when the document has 16- or 32-bit samples; 0 (the 8-bit load) for anything else.
int32_t DeepLayerBits(uint16_t colorMode, int16_t depth, int32_t bits);
int32_t ReadChannelTables(_Layerchannellengthinfo** table, const _PSDLayerInfoStruct* directory,
                          REDIRECTED_HANDLE file);
void FreeChannelTables(_Layerchannellengthinfo* table);
int32_t ReadLayerMaskData(_LayerMaskData* mask, REDIRECTED_HANDLE file);
int32_t SeekToLayerChannelData(const _LayerRecordStruct* last, const _PSDLayerInfoStruct* directory,
                               const _Layerchannellengthinfo* table, int32_t index, REDIRECTED_HANDLE file,
                               int16_t depth);
// Before layer index is described or decoded: its channel data (found by walking the earlier layers' data)
// must be in the file, and its packed rows must be able to make rows of their channel's width. Leaves the
// file at the layer's first channel.
int32_t CheckLayerChannelData(REDIRECTED_HANDLE file, const _PSDLayerInfoStruct* directory,
                              const _Layerchannellengthinfo* table, int32_t index, int16_t depth);
// deep: the colour channels (ids 0 to 2) and the transparency get 16-bit bitmaps, the others 8-bit ones.
int32_t CreateChannelBitmaps(_BITMAPHANDLE* bitmaps, uint16_t channelCount, const _LayerRecordStruct* record,
                             const _Channellengthinfo* channels, bool deep = false);
void FreeChannelBitmaps(_BITMAPHANDLE* bitmaps, uint16_t channelCount);
int32_t DecodeLayerChannels(_BITMAPHANDLE* bitmaps, const _LayerRecordStruct* record,
                            const _Channellengthinfo* channels, REDIRECTED_HANDLE file, int16_t depth,
                            uint16_t version = PSD_VERSION);
int32_t ComposeLayer(_BITMAPHANDLE* output, const _LayerMaskData* mask, _BITMAPHANDLE* maskBitmap,
                     uint32_t bitmapSize, const _LayerRecordStruct* record, _BITMAPHANDLE* bitmaps,
                     const _Channellengthinfo* channels, uint16_t colorMode,
                     HCOLORCONVERTER converter = nullptr, int32_t deepBits = 0);
// ChannelExtent, except that id -3 (the real user mask of a layer with a vector mask too) has the real mask
// rectangle: its data are stored at that size, and walking them at the layer's size loses every later
// channel.
void LayerChannelExtent(const _LayerRecordStruct& record, int16_t channelId, int64_t* width, int64_t* height);
// Fills the real mask rectangle of every record from bytes 20 to 35 of mask data of 36 bytes or more.
int32_t ReadRealMaskRectangles(_PSDLayerInfoStruct* directory, REDIRECTED_HANDLE file);
// Bytes of one stored layer channel sample: 4 for 32-bit documents (floats), 2 for 16-bit ones, else 1.
int32_t LayerSampleBytes(int16_t depth);
// Reads rows row byte counts (countBytes each: 2, or 4 in large documents) from the current position in
// small chunks and adds them up. A count outside minimum..maximum is RESULT_BAD_FORMAT; a short read
// RESULT_READ_FAILED.
int32_t SumRowCounts(REDIRECTED_HANDLE file, uint64_t rows, uint32_t minimum, uint32_t maximum, uint64_t* sum,
                     uint32_t countBytes = 2);

// ---------------------------------------------------------------------------------------------
// Writers.
// ---------------------------------------------------------------------------------------------
// The layer and mask section at the version's widths (8-byte section, layer info and channel lengths and
// 4-byte row counts in large documents).
int32_t WriteLayerSection(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, uint16_t version = PSD_VERSION);
int32_t WriteLayerChannelData(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, int32_t channelCount,
                              uint16_t version, const uint64_t* channelPositions, uint64_t* sectionBytes);
// The channel image data of the layers of a 16-bit document (BitsPerPixel 16, 48 or 64): the same
// channels, packed rows of big-endian 16-bit samples.
int32_t WriteDeepLayerChannelData(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, int32_t channelCount,
                                  uint16_t version, const uint64_t* channelPositions, uint64_t* sectionBytes);
// A packed layer channel as it is written: the compression word, a table of TableBytes row counts (at Table,
// the next one's place) and the rows (at Data, the next one's place; RowBytes so far). Begin writes the word
// and keeps room for the table; End patches the channel's length into its record's entry at slot and
// leaves the file after the rows.
struct PackedLayerChannel {
    uint64_t Table = 0, Data = 0, TableBytes = 0, RowBytes = 0;
};
int32_t BeginPackedLayerChannel(REDIRECTED_HANDLE file, uint16_t version, int32_t height,
                                uint64_t* sectionBytes, PackedLayerChannel* channel);
int32_t EndPackedLayerChannel(REDIRECTED_HANDLE file, uint16_t version, uint64_t slot,
                              const PackedLayerChannel& channel);
// A 1-bit mask bitmap as an 8-bit plane (0 and 255) in the mask's own orientation.
int32_t ExpandMask(_BITMAPHANDLE* mask, _BITMAPHANDLE* plane);
int32_t WriteLayerRow(REDIRECTED_HANDLE file, const uint8_t* row, int32_t width, uint64_t* tableCursor,
                      uint64_t* dataCursor, uint64_t* sectionBytes, uint64_t* channelBytes,
                      uint16_t version = PSD_VERSION);
// The same with a caller's packed buffer of at least 2 x width bytes (one buffer serves a whole channel).
int32_t WriteLayerRow(REDIRECTED_HANDLE file, const uint8_t* row, int32_t width, uint8_t* packed,
                      uint64_t* tableCursor, uint64_t* dataCursor, uint64_t* sectionBytes,
                      uint64_t* channelBytes, uint16_t version = PSD_VERSION);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
