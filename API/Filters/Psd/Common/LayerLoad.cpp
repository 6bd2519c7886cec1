// Layer extraction: one layer record of the directory becomes the host's layer description and a set of
// channel bitmaps (8-bit, or 16-bit for a deep load), which composition turns into the layer's bitmap.
#include "Compression/ZipRows.h"
#include "Layer.h"

#include "../Host/WindowsServices.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// File positions the channel walk accepts: 32 bits for version 1 documents, the large document limit else.
int64_t WalkLimit(uint16_t version) {
    return IsLargeDocument(version) ? PositionLimit(version) : int64_t(1) << 32;
}

// Mask data: the shortest record (rectangle, default colour, flags, padding), the length from which the real
// mask follows the flags, and the bytes read of it: both masks and every parameter.
constexpr uint32_t MASK_DATA_SHORT = 20;
constexpr uint32_t MASK_DATA_WITH_REAL = 36;
constexpr uint32_t MASK_DATA_READ = 56;
constexpr uint8_t MASK_FLAG_PARAMETERS = 0x10;

int32_t SignedBE32(const uint8_t* p) {
    return int32_t(GetBE32(p));
}

// Where a layer's walk over channel data stands: the position and the end of the file.
struct ChannelWalk {
    REDIRECTED_HANDLE File;
    int64_t Position;
    int64_t End;
    uint16_t Version;
};

// Steps over one channel's data: its compression word, then w*h samples (raw) or the row byte-count table and
// the packed rows. Nothing is read past the file's end: data that would reach past it is a short file. With
// checkRows (the layer about to be decoded) a negative extent is refused, and every packed row must fit the
// decoder's buffer and hold at least the bytes a row of that length needs, so a tiny file cannot ask for huge
// channel bitmaps. Data of a channel about to be decoded that the file cannot hold is reported as the decoder
// reports it: a cut row table is RESULT_BAD_FORMAT, cut packed rows RESULT_NO_MEMORY, cut raw rows
// RESULT_READ_FAILED.
int32_t StepOverChannel(ChannelWalk* walk, int64_t width, int64_t height, int32_t sampleBytes, bool checkRows,
                        int32_t otherCompressionResult, uint32_t dataLength) {
    const bool decoded = checkRows && width > 0 && height > 0;
    const int32_t shortTable = decoded ? RESULT_BAD_FORMAT : RESULT_READ_FAILED;
    const int32_t shortRows = decoded ? RESULT_NO_MEMORY : RESULT_READ_FAILED;
    if (width < 0 || height < 0) {
        if (checkRows)
            return RESULT_BAD_FORMAT;
        // An earlier layer with an inverted rectangle (some writers give fill layers a bottom of -1) stores
        // its channels over the rectangle cut to nothing: a negative extent counts as 0.
        width = width < 0 ? 0 : width;
        height = height < 0 ? 0 : height;
    }
    int32_t result = SeekTo(walk->File, walk->Position);
    if (result != RESULT_SUCCESS)
        return result;
    uint16_t compression = 0;
    result = ReadBE16(walk->File, &compression);
    if (result != RESULT_SUCCESS)
        return result;
    walk->Position += 2;
    const int64_t left = walk->End - walk->Position;
    if (compression == 0) {
        // Divisions keep the product of two 32-bit extents from overflowing.
        if (width != 0 && height != 0 && (height > left / sampleBytes / width))
            return RESULT_READ_FAILED;
        walk->Position += width * height * sampleBytes;
        return RESULT_SUCCESS;
    }
    if (IsZipCompression(compression)) {
        // A deflate stream has no row table: the channel entry's length (compression word included) says
        // where it ends, and it must lie in the file.
        if (dataLength < 2)
            return RESULT_BAD_FORMAT;
        const uint64_t streamBytes = dataLength - 2;
        if (int64_t(streamBytes) > left)
            return RESULT_READ_FAILED;
        // Deflate makes at most 1032 bytes of one: a shorter stream cannot fill the channel, so a tiny file
        // cannot ask for huge channel bitmaps.
        if (decoded &&
            uint64_t(width) * uint64_t(height) * uint64_t(sampleBytes) > streamBytes * ZIP_MAX_RATIO)
            return RESULT_BAD_FORMAT;
        walk->Position += int64_t(streamBytes);
        return RESULT_SUCCESS;
    }
    // Packed rows of 32-bit floats are not decoded; an earlier layer's are stepped over.
    if (compression != 1 || (checkRows && sampleBytes == 4))
        return otherCompressionResult;
    const uint32_t countBytes = RowCountBytes(walk->Version);
    if (height > left / countBytes)
        return shortTable;
    const int64_t rowBytes = width * sampleBytes;
    uint64_t minimum = 0, maximum = MaxRowCount(walk->Version);
    if (checkRows && width > 0) {
        // The decoder's buffer holds 3 rows' worth.
        minimum = MinimumPackedRowBytes(uint64_t(rowBytes));
        if (uint64_t(rowBytes) * 3 < maximum)
            maximum = uint64_t(rowBytes) * 3;
    }
    uint64_t sum = 0;
    result = SumRowCountTable(walk->File, uint64_t(height), countBytes, minimum, maximum, &sum);
    if (result != RESULT_SUCCESS)
        return result == RESULT_READ_FAILED ? shortTable : result;
    walk->Position += countBytes * height;
    if (int64_t(sum) > walk->End - walk->Position)
        return shortRows;
    walk->Position += int64_t(sum);
    return RESULT_SUCCESS;
}

// Steps over every channel of one layer.
int32_t StepOverLayer(ChannelWalk* walk, const _LayerRecordStruct& record, const _Channellengthinfo* channels,
                      int32_t sampleBytes, bool checkRows, int32_t otherCompressionResult) {
    for (uint32_t c = 0; c < record.ChannelCount; ++c) {
        int64_t width = 0, height = 0;
        LayerChannelExtent(record, channels[c].ChannelId, &width, &height);
        const int32_t result = StepOverChannel(walk, width, height, sampleBytes, checkRows,
                                               otherCompressionResult, channels[c].DataLength);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

// Opacity, clipping, blend key and flags of the blend record into the host's layer description.
void FillLayerInfo(_LAYERINFO* layerInfo, const _LayerRec& blend, const _LayerRecordStruct& record) {
    layerInfo->Opacity = blend.Opacity;
    layerInfo->Clipping = blend.Clipping;
    if (layerInfo->StructSize >= LAYERINFO_SIZE)
        layerInfo->Flags = record.Flags;
    for (int i = 0; i < 4; ++i)
        layerInfo->BlendKey[i] = blend.BlendKey[i];
}

} // namespace

int32_t LayerSampleBytes(int16_t depth) {
    return depth == 32 ? 4 : depth == 16 ? 2 : 1;
}

void LayerChannelExtent(const _LayerRecordStruct& record, int16_t channelId, int64_t* width,
                        int64_t* height) {
    if (channelId == CHANNEL_ID_REAL_USER_MASK) {
        *width = int64_t(record.RealMaskRight) - record.RealMaskLeft;
        *height = int64_t(record.RealMaskBottom) - record.RealMaskTop;
        return;
    }
    ChannelExtent(record, channelId, width, height);
}

int32_t ReadRealMaskRectangles(_PSDLayerInfoStruct* directory, REDIRECTED_HANDLE file) {
    for (uint32_t i = 0; i < directory->LayerCount; ++i) {
        _LayerRecordStruct& record = directory->Records[i];
        record.RealMaskTop = record.RealMaskLeft = record.RealMaskBottom = record.RealMaskRight = 0;
        // Mask data length, at the start of the extra data.
        int32_t result = SeekTo(file, ExtraDataPosition(record, directory->Version));
        if (result != RESULT_SUCCESS)
            return result;
        uint32_t maskLength = 0;
        result = ReadBE32(file, &maskLength);
        if (result != RESULT_SUCCESS)
            return result;
        if (maskLength < 36)
            continue;
        // Rectangle, default colour, flags, real flags, real default colour, then the real rectangle.
        uint8_t bytes[36];
        result = ReadExact(file, bytes, 36);
        if (result != RESULT_SUCCESS)
            return result;
        record.RealMaskTop = SignedBE32(bytes + 20);
        record.RealMaskLeft = SignedBE32(bytes + 24);
        record.RealMaskBottom = SignedBE32(bytes + 28);
        record.RealMaskRight = SignedBE32(bytes + 32);
    }
    return RESULT_SUCCESS;
}

int32_t SumRowCounts(REDIRECTED_HANDLE file, uint64_t rows, uint32_t minimum, uint32_t maximum, uint64_t* sum,
                     uint32_t countBytes) {
    return SumRowCountTable(file, rows, countBytes, minimum, maximum, sum);
}

int32_t ReadChannelTables(_Layerchannellengthinfo** table, const _PSDLayerInfoStruct* directory,
                          REDIRECTED_HANDLE file) {
    *table = nullptr;
    const uint32_t layers = directory->LayerCount;
    if (layers == 0)
        return RESULT_SUCCESS;
    if (directory->Records == nullptr)
        return RESULT_BAD_FORMAT;
    _Layerchannellengthinfo* built =
        static_cast<_Layerchannellengthinfo*>(LAYER_ALLOC(layers, sizeof(_Layerchannellengthinfo)));
    if (built == nullptr)
        return RESULT_NO_MEMORY;
    // Every entry knows the count first, so a partly built table is released like a full one.
    for (uint32_t i = 0; i < layers; ++i) {
        built[i].LayerCount = layers;
        built[i].Channels = nullptr;
    }
    uint32_t widest = 0;
    for (uint32_t i = 0; i < layers; ++i)
        if (directory->Records[i].ChannelCount > widest)
            widest = directory->Records[i].ChannelCount;
    const uint16_t version = directory->Version;
    const uint32_t entryBytes = ChannelEntryBytes(version);
    uint8_t* raw = nullptr;
    if (widest != 0) {
        raw = static_cast<uint8_t*>(LAYER_ALLOC(widest, entryBytes));
        if (raw == nullptr) {
            FreeChannelTables(built);
            return RESULT_NO_MEMORY;
        }
    }
    int32_t result = RESULT_SUCCESS;
    int64_t previousEnd = 0;
    for (uint32_t i = 0; i < layers && result == RESULT_SUCCESS; ++i) {
        const _LayerRecordStruct& record = directory->Records[i];
        const uint32_t n = record.ChannelCount;
        // Records follow one another; one that overlaps its predecessor cannot come from the directory walk
        // and would let a small file be read over and over.
        if (int64_t(record.RecordOffset) < previousEnd) {
            result = RESULT_BAD_FORMAT;
            break;
        }
        previousEnd = ExtraDataPosition(record, version);
        if (n == 0)
            continue;
        _Channellengthinfo* entries =
            static_cast<_Channellengthinfo*>(LAYER_ALLOC(n, sizeof(_Channellengthinfo)));
        if (entries == nullptr) {
            result = RESULT_NO_MEMORY;
            break;
        }
        V_MemorySet(entries, 0, uint64_t(n) * sizeof(_Channellengthinfo));
        built[i].Channels = entries;
        result = SeekTo(file, int64_t(record.RecordOffset) + 18);
        if (result == RESULT_SUCCESS)
            result = ReadExact(file, raw, entryBytes * n);
        if (result != RESULT_SUCCESS)
            break;
        for (uint32_t c = 0; c < n; ++c) {
            entries[c].ChannelId = int16_t(GetBE16(raw + entryBytes * c));
            entries[c].DataLength = GetBEField(raw + entryBytes * c + 2, entryBytes - 2);
        }
    }
    if (raw != nullptr)
        LAYER_FREE(raw);
    if (result != RESULT_SUCCESS) {
        FreeChannelTables(built);
        return result;
    }
    *table = built;
    return RESULT_SUCCESS;
}

void FreeChannelTables(_Layerchannellengthinfo* table) {
    if (table == nullptr)
        return;
    const uint32_t layers = table[0].LayerCount;
    for (uint32_t i = 0; i < layers; ++i) {
        if (table[i].Channels != nullptr) {
            LAYER_FREE(table[i].Channels);
            table[i].Channels = nullptr;
        }
    }
    LAYER_FREE(table);
}

int32_t ReadLayerMaskData(_LayerMaskData* mask, REDIRECTED_HANDLE file) {
    uint32_t length = 0;
    int32_t result = ReadBE32(file, &length);
    if (result != RESULT_SUCCESS)
        return result;
    if (length == 0) {
        mask->Length = 0;
        return RESULT_SUCCESS;
    }
    // Rectangle, default colour and flags, then two padding bytes when that is all; nothing shorter is mask
    // data. Beyond them, as far as the length reaches: the real mask (flags, default colour, rectangle) of a
    // layer with a user and a vector mask, then the mask parameters when flag bit 4 says so. What follows
    // is stepped over by the length.
    if (length < MASK_DATA_SHORT)
        return RESULT_BAD_FORMAT;
    uint8_t bytes[MASK_DATA_READ];
    const uint32_t kept = length < MASK_DATA_READ ? length : MASK_DATA_READ;
    result = ReadExact(file, bytes, kept);
    if (result != RESULT_SUCCESS)
        return result;
    mask->Length = length;
    mask->Top = SignedBE32(bytes);
    mask->Left = SignedBE32(bytes + 4);
    mask->Bottom = SignedBE32(bytes + 8);
    mask->Right = SignedBE32(bytes + 12);
    mask->DefaultColor = bytes[16];
    mask->Flags = bytes[17];
    mask->Padding = length == MASK_DATA_SHORT ? GetBE16(bytes + 18) : 0;
    const uint32_t parameters = length >= MASK_DATA_WITH_REAL ? MASK_DATA_WITH_REAL : 18;
    if (mask->Flags & MASK_FLAG_PARAMETERS) {
        // A flags byte, then user mask density (1 byte) and feather (8), vector mask density (1), feather
        // (8).
        if (parameters >= length)
            return RESULT_BAD_FORMAT;
        const uint8_t present = bytes[parameters];
        const uint32_t size = 1 + ((present & 1) ? 1 : 0) + ((present & 2) ? 8 : 0) +
                              ((present & 4) ? 1 : 0) + ((present & 8) ? 8 : 0);
        if (parameters + size > length)
            return RESULT_BAD_FORMAT;
    }
    return RESULT_SUCCESS;
}

int32_t SeekToLayerChannelData(const _LayerRecordStruct* last, const _PSDLayerInfoStruct* directory,
                               const _Layerchannellengthinfo* table, int32_t index, REDIRECTED_HANDLE file,
                               int16_t depth) {
    if (last == nullptr || directory == nullptr || directory->Records == nullptr || index < 0 ||
        index >= int32_t(directory->LayerCount) || (index > 0 && table == nullptr))
        return RESULT_BAD_FORMAT;
    // The channel data begin right after the last record's extra data.
    const uint16_t version = directory->Version;
    int32_t result = SeekTo(file, ExtraDataPosition(*last, version) - 4);
    if (result != RESULT_SUCCESS)
        return result;
    uint32_t extraLength = 0;
    result = ReadBE32(file, &extraLength);
    if (result != RESULT_SUCCESS)
        return result;
    if (extraLength >= 0x80000000u)
        return RESULT_BAD_FORMAT;
    ChannelWalk walk;
    walk.File = file;
    walk.Position = ExtraDataPosition(*last, version) + extraLength;
    walk.Version = version;
    walk.End = RedirectedFileLength(file);
    if (walk.End < 0)
        return RESULT_SEEK_FAILED;
    if (walk.End > WalkLimit(version))
        walk.End = WalkLimit(version);
    if (walk.Position > walk.End)
        return RESULT_READ_FAILED;
    // The walk trusts the compression words and row counts, not the entries' data lengths.
    const int32_t sampleBytes = LayerSampleBytes(depth);
    for (int32_t j = 0; j < index; ++j) {
        result = StepOverLayer(&walk, directory->Records[j], table[j].Channels, sampleBytes, false,
                               RESULT_BAD_FORMAT);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return SeekTo(file, walk.Position);
}

int32_t DeepLayerBits(uint16_t colorMode, int16_t depth, int32_t bits) {
    if (depth != 16 && depth != 32)
        return 0;
    const bool grey = colorMode == PSD_MODE_GRAYSCALE || colorMode == PSD_MODE_DUOTONE;
    if ((grey && bits == 16) || ((grey || colorMode == PSD_MODE_RGB) && (bits == 48 || bits == 64)))
        return bits;
    return 0;
}

int32_t CreateChannelBitmaps(_BITMAPHANDLE* bitmaps, uint16_t channelCount, const _LayerRecordStruct* record,
                             const _Channellengthinfo* channels, bool deep) {
    for (uint32_t c = 0; c < channelCount; ++c) {
        int64_t width = 0, height = 0;
        LayerChannelExtent(*record, channels[c].ChannelId, &width, &height);
        int32_t result = RESULT_SUCCESS;
        if (width < 0 || height < 0)
            result = RESULT_BAD_FORMAT;
        else if (width > INT32_MAX || height > INT32_MAX)
            result = RESULT_NO_MEMORY;
        else if (width != 0 && height != 0) {
            _BITMAPHANDLE* bitmap = &bitmaps[c];
            const int16_t id = channels[c].ChannelId;
            const bool wide = deep && id >= CHANNEL_ID_TRANSPARENCY && id <= 2;
            result =
                V_InitBitmap(bitmap, sizeof(_BITMAPHANDLE), int32_t(width), int32_t(height), wide ? 16 : 8);
            if (result == RESULT_SUCCESS)
                result = V_AllocateBitmap(bitmap, BITMAP_MEMORY_CONVENTIONAL);
            if (result == RESULT_SUCCESS)
                result = V_AccessBitmap(bitmap);
            if (result == RESULT_SUCCESS && !wide)
                result = V_CreateBitmapGrayPalette(bitmap);
            if (result == RESULT_SUCCESS) {
                if (!wide)
                    bitmap->ColorCount = 256;
                result = V_FillBitmap(bitmap, 0xFFFFFF);
            }
        }
        if (result != RESULT_SUCCESS) {
            // The bitmaps made so far and the array go together, once.
            FreeChannelBitmaps(bitmaps, channelCount);
            return result;
        }
    }
    return RESULT_SUCCESS;
}

void FreeChannelBitmaps(_BITMAPHANDLE* bitmaps, uint16_t channelCount) {
    if (bitmaps == nullptr)
        return;
    for (uint32_t c = 0; c < channelCount; ++c) {
        V_ReleaseBitmap(&bitmaps[c]);
        V_FreeBitmap(&bitmaps[c]);
    }
    LAYER_FREE(bitmaps);
}

int32_t CheckLayerChannelData(REDIRECTED_HANDLE file, const _PSDLayerInfoStruct* directory,
                              const _Layerchannellengthinfo* table, int32_t index, int16_t depth) {
    if (directory == nullptr || directory->Records == nullptr || table == nullptr || index < 0 ||
        index >= int32_t(directory->LayerCount))
        return RESULT_BAD_FORMAT;
    // The layers of an Lr16 or Lr32 block keep their data within the block.
    uint64_t sectionPosition = 0;
    LayerInfoPlace place;
    int32_t result = LocateLayerSection(file, &sectionPosition);
    if (result == RESULT_SUCCESS)
        result = LocateLayerInfo(file, sectionPosition, directory->Version, &place);
    if (result == RESULT_SUCCESS)
        result = SeekToLayerChannelData(&directory->Records[directory->LayerCount - 1], directory, table,
                                        index, file, depth);
    if (result != RESULT_SUCCESS)
        return result;
    ChannelWalk walk;
    walk.File = file;
    walk.Position = TellPosition(file);
    walk.End = RedirectedFileLength(file);
    walk.Version = directory->Version;
    if (walk.Position < 0 || walk.End < 0)
        return RESULT_SEEK_FAILED;
    if (place.End < walk.End)
        walk.End = place.End;
    const int64_t dataStart = walk.Position;
    result = StepOverLayer(&walk, directory->Records[index], table[index].Channels, LayerSampleBytes(depth),
                           true, RESULT_UNSUPPORTED_COMPRESSION);
    if (result != RESULT_SUCCESS)
        return result;
    return SeekTo(file, dataStart);
}

int32_t LoadLayer(_BITMAPHANDLE* output, uint32_t bitmapSize, _LAYERINFO* layerInfo,
                  _PSDLayerInfoStruct* directory, REDIRECTED_HANDLE file, int32_t index, uint16_t colorMode,
                  int16_t depth, HCOLORCONVERTER converter, int32_t deepBits) {
    if (output == nullptr || layerInfo == nullptr || directory == nullptr || directory->Records == nullptr)
        return RESULT_BAD_FORMAT;
    if (index < 0 || index >= int32_t(directory->LayerCount))
        return RESULT_LAYER_NOT_FOUND;
    // Samples are one byte, two bytes scaled to one for 16-bit documents, or 32-bit floats brought to 16 bits
    // and then to one byte; a deep load keeps the 16 bits.
    if (depth != 8 && depth != 16 && depth != 32)
        return RESULT_UNSUPPORTED_BPP;
    if (deepBits != 0 && DeepLayerBits(colorMode, depth, deepBits) != deepBits)
        return RESULT_UNSUPPORTED_BPP;
    _LayerRecordStruct& record = directory->Records[index];
    if (int64_t(record.Right) - record.Left < 0 || int64_t(record.Bottom) - record.Top < 0)
        return RESULT_BAD_FORMAT;
    const uint16_t n = record.ChannelCount;

    _BITMAPHANDLE* bitmaps = nullptr;
    _Layerchannellengthinfo* table = nullptr;
    char* nameBytes = nullptr;
    uint8_t* additional = nullptr;
    _LayerRec blend;
    _LayerMaskData mask;
    V_MemorySet(&blend, 0, sizeof blend);
    V_MemorySet(&mask, 0, sizeof mask);

    int32_t result = RESULT_SUCCESS;
    const int64_t saved = TellPosition(file);
    const int64_t fileEnd = RedirectedFileLength(file);
    if (saved < 0 || fileEnd < 0)
        return RESULT_SEEK_FAILED;

    do {
        result = ReadChannelTables(&table, directory, file);
        if (result == RESULT_SUCCESS)
            result = ReadRealMaskRectangles(directory, file);
        if (result != RESULT_SUCCESS)
            break;

        // The blend record follows the channel entries.
        result = SeekTo(file, BlendRecordPosition(record, directory->Version));
        if (result != RESULT_SUCCESS)
            break;
        uint8_t bytes[16];
        result = ReadExact(file, bytes, 16);
        if (result != RESULT_SUCCESS)
            break;
        for (int i = 0; i < 4; ++i) {
            blend.Signature[i] = char(bytes[i]);
            blend.BlendKey[i] = char(bytes[4 + i]);
        }
        blend.Opacity = bytes[8];
        blend.Clipping = bytes[9];
        blend.Flags = bytes[10];
        blend.Filler = bytes[11];
        blend.ExtraLength = GetBE32(bytes + 12);
        FillLayerInfo(layerInfo, blend, record);
        if (blend.ExtraLength >= 0x80000000u) {
            result = RESULT_BAD_FORMAT;
            break;
        }

        // Mask data, blending ranges, Pascal name, additional layer information.
        const int64_t extraStart = ExtraDataPosition(record, directory->Version);
        result = ReadLayerMaskData(&mask, file);
        if (result != RESULT_SUCCESS)
            break;
        result = SeekTo(file, extraStart + 4 + mask.Length);
        if (result != RESULT_SUCCESS)
            break;
        uint32_t rangesLength = 0;
        result = ReadBE32(file, &rangesLength);
        if (result != RESULT_SUCCESS)
            break;
        if (int32_t(rangesLength) < 0) {
            result = RESULT_BAD_FORMAT;
            break;
        }
        const int64_t namePosition = extraStart + 8 + mask.Length + rangesLength;
        result = SeekTo(file, namePosition);
        if (result != RESULT_SUCCESS)
            break;
        uint8_t nameLength = 0;
        result = ReadExact(file, &nameLength, 1);
        if (result != RESULT_SUCCESS)
            break;
        nameBytes = static_cast<char*>(LAYER_ALLOC(uint32_t(nameLength) + 1, 1));
        if (nameBytes == nullptr) {
            result = RESULT_NO_MEMORY;
            break;
        }
        V_MemorySet(nameBytes, 0, uint32_t(nameLength) + 1);
        result = ReadExact(file, nameBytes, nameLength);
        if (result != RESULT_SUCCESS)
            break;
        // Length byte and name padded with zeros to a multiple of 4.
        const int64_t paddedName = (int64_t(nameLength) + 1 + 3) / 4 * 4;
        const int64_t additionalLength =
            int64_t(blend.ExtraLength) - 8 - int64_t(mask.Length) - int64_t(rangesLength) - paddedName;
        // An extra data length smaller than the parts it announces is a lying length.
        if (additionalLength < 0) {
            result = RESULT_BAD_FORMAT;
            break;
        }
        record.AdditionalInfoOffset = uint64_t(namePosition + paddedName);
        record.AdditionalInfoLength = uint32_t(additionalLength);

        int32_t unicodeFound = 0;
        if (additionalLength > 0) {
            if (int64_t(record.AdditionalInfoOffset) + additionalLength > fileEnd) {
                result = RESULT_READ_FAILED;
                break;
            }
            result = SeekTo(file, int64_t(record.AdditionalInfoOffset));
            if (result != RESULT_SUCCESS)
                break;
            additional = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(additionalLength), 1));
            if (additional == nullptr) {
                result = RESULT_NO_MEMORY;
                break;
            }
            result = ReadExact(file, additional, uint32_t(additionalLength));
            if (result != RESULT_SUCCESS)
                break;
            unicodeFound = FindUnicodeLayerName(layerInfo->Name, additional, int32_t(additionalLength),
                                                directory->Version);
        }
        if (!unicodeFound)
            AnsiLayerName(layerInfo->Name, nameBytes);
        LAYER_FREE(nameBytes);
        nameBytes = nullptr;
        if (additional != nullptr) {
            LAYER_FREE(additional);
            additional = nullptr;
        }

        const _Channellengthinfo* channels = table[index].Channels;
        result = CheckLayerChannelData(file, directory, table, index, depth);
        if (result != RESULT_SUCCESS)
            break;

        // The bitmap records only once the data behind them is known to be there.
        if (n != 0) {
            bitmaps = static_cast<_BITMAPHANDLE*>(LAYER_ALLOC(n, sizeof(_BITMAPHANDLE)));
            if (bitmaps == nullptr) {
                result = RESULT_NO_MEMORY;
                break;
            }
            V_MemorySet(bitmaps, 0, uint64_t(n) * sizeof(_BITMAPHANDLE));
        }
        result = CreateChannelBitmaps(bitmaps, n, &record, channels, deepBits != 0);
        if (result != RESULT_SUCCESS) {
            bitmaps = nullptr; // released with the bitmaps it held
            break;
        }
        result = DecodeLayerChannels(bitmaps, &record, channels, file, depth, directory->Version);
        if (result != RESULT_SUCCESS)
            break;
        result = ComposeLayer(output, &mask, layerInfo->MaskBitmap, bitmapSize, &record, bitmaps, channels,
                              colorMode, converter, deepBits);
        if (result != RESULT_SUCCESS)
            break;
        result = SeekTo(file, saved);
    } while (false);

    if (nameBytes != nullptr)
        LAYER_FREE(nameBytes);
    if (additional != nullptr)
        LAYER_FREE(additional);
    FreeChannelBitmaps(bitmaps, n);
    FreeChannelTables(table);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
