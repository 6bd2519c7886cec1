// The PSD format as the codec reads and writes it: byte order helpers, the 30-byte header piece,
// the section map and image resource blocks; the compression codecs are in Compression/.
#pragma once

#include "../Host/HostTypes.h"
#include "../Host/Kernel.h"

#include <cstdint>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// Every allocation names its module and line for the kernel's resource tracker.
#define PSD_ALLOC(count, size) V_LocalAlloc((count), (size), __LINE__, "Psd")
#define PSD_FREE(block) V_LocalFree((block), __LINE__, "Psd")

// ---------------------------------------------------------------------------------------------
// Big-endian values, assembled and split byte by byte.
// ---------------------------------------------------------------------------------------------
inline uint16_t GetBE16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t GetBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Full-length reads and writes: RESULT_READ_FAILED / RESULT_WRITE_FAILED when short.
int32_t ReadExact(REDIRECTED_HANDLE file, void* buffer, uint32_t count);
int32_t WriteExact(REDIRECTED_HANDLE file, const void* buffer, uint32_t count);
int32_t ReadBE16(REDIRECTED_HANDLE file, uint16_t* value);
int32_t ReadBE32(REDIRECTED_HANDLE file, uint32_t* value);
int32_t WriteBE16(REDIRECTED_HANDLE file, uint16_t value);
int32_t WriteBE32(REDIRECTED_HANDLE file, uint32_t value);
// Absolute seek; RESULT_SEEK_FAILED when the kernel refuses it.
int32_t SeekTo(REDIRECTED_HANDLE file, int64_t position);
// Current position, or -1.
int64_t TellPosition(REDIRECTED_HANDLE file);
// Skips a section length forward. A length of 0x80000000 or more (negative as signed 32-bit) is
// RESULT_BAD_FORMAT rather than a backward seek, and so is a skip that ends at or past 2^31.
int32_t SkipSectionLength(REDIRECTED_HANDLE file, uint32_t length);

// ---------------------------------------------------------------------------------------------
// File header and colour mode data length: one 30-byte piece.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t PSD_HEADER_BYTES = 30;

constexpr uint16_t PSD_MODE_BITMAP = 0;
constexpr uint16_t PSD_MODE_GRAYSCALE = 1;
constexpr uint16_t PSD_MODE_INDEXED = 2;
constexpr uint16_t PSD_MODE_RGB = 3;
constexpr uint16_t PSD_MODE_CMYK = 4;
constexpr uint16_t PSD_MODE_MULTICHANNEL = 7;
constexpr uint16_t PSD_MODE_DUOTONE = 8;
constexpr uint16_t PSD_MODE_LAB = 9;

struct PSDHeaderStruct {
    char Signature[4];
    uint16_t Version;
    uint8_t Reserved[6];
    int16_t Channels;
    uint32_t Rows;
    uint32_t Columns;
    int16_t Depth;
    uint16_t ColorMode;
    uint32_t ColorModeDataLength;
};

// ---------------------------------------------------------------------------------------------
// Versions. Large documents (version 2) hold the same structures with wider fields: sides up to
// 300,000, 8-byte layer section, layer info and layer channel lengths, 4-byte row byte counts, 8-byte
// lengths for some tagged blocks, and files past 2 GiB.
// ---------------------------------------------------------------------------------------------
constexpr uint16_t PSD_VERSION = 1;
constexpr uint16_t PSD_VERSION_LARGE = 2;
constexpr uint32_t PSD_MAX_SIDE = 30000;
constexpr uint32_t PSD_MAX_LARGE_SIDE = 300000;

inline bool IsLargeDocument(uint16_t version) {
    return version == PSD_VERSION_LARGE;
}
// Layer and mask section length, layer info length and layer channel data length.
inline uint32_t LengthFieldBytes(uint16_t version) {
    return IsLargeDocument(version) ? 8u : 4u;
}
// One PackBits row byte count, composite and layers.
inline uint32_t RowCountBytes(uint16_t version) {
    return IsLargeDocument(version) ? 4u : 2u;
}
// Largest packed row count the version can store.
inline uint32_t MaxRowCount(uint16_t version) {
    return IsLargeDocument(version) ? 0xFFFFFFFFu : 0xFFFFu;
}
// File positions of a version 1 document stay below 2 GiB; those of a large document below 2^62, which
// keeps every sum of a position and a checked length inside 64 bits.
inline int64_t PositionLimit(uint16_t version) {
    return IsLargeDocument(version) ? int64_t(1) << 62 : int64_t(1) << 31;
}
// A big-endian unsigned value of 2, 4 or 8 bytes.
uint64_t GetBEField(const uint8_t* p, uint32_t bytes);
void PutBEField(uint8_t* p, uint32_t bytes, uint64_t value);
int32_t ReadBEField(REDIRECTED_HANDLE file, uint32_t bytes, uint64_t* value);
int32_t WriteBEField(REDIRECTED_HANDLE file, uint32_t bytes, uint64_t value);
// Bytes of the length field of the tagged block with this key: 8 for the keys that large documents
// give 8-byte lengths, else 4.
uint32_t TaggedBlockLengthBytes(const uint8_t key[4], uint16_t version);
// Reads a row byte-count table of rows counts of countBytes each, in chunks, into a sum; a count outside
// minimum..maximum is RESULT_BAD_FORMAT.
int32_t SumRowCountTable(REDIRECTED_HANDLE file, uint64_t rows, uint32_t countBytes, uint64_t minimum,
                         uint64_t maximum, uint64_t* sum);

void DecodePsdHeader(const uint8_t bytes[PSD_HEADER_BYTES], PSDHeaderStruct* header);
void EncodePsdHeader(const PSDHeaderStruct& header, uint8_t bytes[PSD_HEADER_BYTES]);
// Seeks to 0, reads the 30 bytes and decodes them. Short read: RESULT_READ_FAILED.
int32_t ReadPsdHeader(REDIRECTED_HANDLE file, PSDHeaderStruct* header);
// The query's checks, in order: signature, version, colour mode 7, then depth <= 0 or channels < 1.
int32_t CheckPsdHeader(const PSDHeaderStruct& header);
// ReadPsdHeader, then CheckPsdHeader: the header every request starts from.
int32_t ReadCheckedPsdHeader(REDIRECTED_HANDLE file, PSDHeaderStruct* header);
// Channel clamp: CMYK with 5 or more channels -> 5; other modes with more than 4 -> 4.
int16_t ClampChannelCount(const PSDHeaderStruct& header);
// Bits per pixel the composite image loads at (the query's table): grey and duotone 8 or 16, CMYK 24 or 32
// (RESULT_UNSUPPORTED_MODE for other depth/channel pairs), Lab 8 x channels, other modes depth x channels.
// clampedChannels is ClampChannelCount(header).
int32_t CompositeBitsPerPixel(const PSDHeaderStruct& header, int16_t clampedChannels);

// Positions of the sections, found by the section walk from a decoded header.
struct PsdSectionMap {
    uint64_t ResourcesLengthPosition; // 26 + 4 + colour mode data length
    uint32_t ResourcesLength;
    uint64_t LayerSectionPosition; // position of the layer and mask section's length field
    uint64_t LayerSectionLength;   // 4 bytes in version 1, 8 in large documents
    uint64_t CompressionPosition;
    uint16_t Compression;
    uint64_t ImageDataStart; // right after the compression word
};
// Walks colour mode data, resources, layer section and compression word from the file start.
// Positions are computed in 64 bits and refused (RESULT_BAD_FORMAT) past the version's PositionLimit. On
// failure the map holds the sections found sound so far (a length is recorded only once it is accepted)
// and zeros after them.
int32_t WalkPsdSections(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, PsdSectionMap* map);
// Position of the layer and mask section's length field; restores the file position on success.
int32_t LocateLayerSection(REDIRECTED_HANDLE file, uint64_t* position);
// The document's version, read from the header at offset 4; restores the file position on success.
int32_t ReadDocumentVersion(REDIRECTED_HANDLE file, uint16_t* version);

// ---------------------------------------------------------------------------------------------
// Image resource blocks.
// ---------------------------------------------------------------------------------------------
constexpr uint16_t RESOURCE_RESOLUTION_INFO = 1005;
constexpr uint16_t RESOURCE_ALPHA_NAMES_UNICODE = 1045;
constexpr uint16_t RESOURCE_ICC_PROFILE = 1039;

// Reader of one block's data: the file stands at the data, paddedSize is s'.
using ResourceReader = int32_t (*)(REDIRECTED_HANDLE file, uint32_t paddedSize, void* context);
// The block walk over a section of sectionLength bytes starting at the current position.
int32_t WalkResourceBlocks(REDIRECTED_HANDLE file, uint32_t sectionLength, uint16_t id, int32_t minimumSize,
                           ResourceReader reader, void* context);
// What the walk saw: the sought block's data size s before padding (set before the reader runs), whether
// the walk failed because a block ran past the section's end (rather than on a read), and whether that
// block was the sought one.
struct ResourceWalkFacts {
    uint32_t DataSize;
    bool Overran;
    bool SoughtBlockOverran;
};
int32_t WalkResourceBlocks(REDIRECTED_HANDLE file, uint32_t sectionLength, uint16_t id, int32_t minimumSize,
                           ResourceReader reader, void* context, ResourceWalkFacts* facts);
int32_t FindResolutionInfo(REDIRECTED_HANDLE file, uint32_t sectionLength, _FILEINFO* fileInfo);
int32_t ReadResolutionInfo(REDIRECTED_HANDLE file, _FILEINFO* fileInfo, uint32_t paddedSize);
int32_t WriteResourceBlock(REDIRECTED_HANDLE file, uint16_t id, uint32_t size, const uint8_t* data);
int32_t WriteResolutionResources(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap);
// The resource section of a saved file: the resolution block, then an ICC profile block when profile
// is not null. With no profile the bytes are those of WriteResolutionResources.
int32_t WriteImageResources(REDIRECTED_HANDLE file, const _BITMAPHANDLE* workBitmap, const uint8_t* profile,
                            uint32_t profileSize);

// ---------------------------------------------------------------------------------------------
// Embedded ICC profile (resource 1039).
// ---------------------------------------------------------------------------------------------
// Largest profile a saved file takes: the resource section must stay within signed 32-bit lengths.
constexpr uint32_t ICC_PROFILE_MAX_SAVE = 0x7FFF0000u;

struct PsdIccProfile {
    int32_t Status;      // PROFILE_* of HostTypes.h
    uint8_t* Data;       // the profile's bytes (PSD_ALLOC), null unless read
    uint32_t Size;       // bytes of the profile as the resource declares them
    uint32_t ColorSpace; // ICC colour space signature, 0 when the colour engine could not open it
    char16_t Description[PROFILE_DESCRIPTION_UNITS];
};
// Reads and judges the profile of a document of colorMode. The file stands at the first block of the
// resource section of sectionLength bytes. A damaged resource is no failure: it gets its Status and
// no Data. Failures are allocation (RESULT_NO_MEMORY) and I/O (read, seek) failures.
int32_t ReadIccProfile(REDIRECTED_HANDLE file, uint32_t sectionLength, uint16_t colorMode,
                       PsdIccProfile* profile);
void FreeIccProfile(PsdIccProfile* profile);
// True when an ICC colour space signature fits a colour mode (RGB for RGB and indexed documents, grey
// for grey documents, CMYK for CMYK, Lab for Lab).
bool ProfileFitsMode(uint32_t colorSpace, uint16_t colorMode);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks

#include "Compression/PackBits.h"
