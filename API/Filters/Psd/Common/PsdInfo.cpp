// The information query: describes a file, or the layer or channel a pending load asks for, and is
// the gatekeeper that accepts or refuses the file.
#include "Channel.h"
#include "Compression/ZipRows.h"
#include "Layer.h"
#include "PsdDeclaredData.h"
#include "PsdLoad.h"
#include "Render/Render.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr int32_t PSD_FORMAT_ID = 76;
constexpr int32_t COLOR_SPACE_RGB = 0;
constexpr int32_t COLOR_SPACE_CMYK = 2;
constexpr int32_t COLOR_SPACE_LAB = 3;

// Rows padded to 4 bytes. Computed in 64 bits; a size beyond 64 bits is reported as the largest
// value rather than wrapped.
uint64_t PaddedImageSize(int64_t bitsPerPixel, int64_t width, int64_t height) {
    if (bitsPerPixel <= 0 || width <= 0 || height <= 0)
        return 0;
    const uint64_t rowBytes = (uint64_t(bitsPerPixel) * uint64_t(width) + 31) / 32 * 4;
    if (rowBytes > UINT64_MAX / uint64_t(height))
        return UINT64_MAX;
    return rowBytes * uint64_t(height);
}

void SetMemorySize(_FILEINFO* fileInfo) {
    fileInfo->MemorySize = PaddedImageSize(fileInfo->BitsPerPixel, fileInfo->Width, fileInfo->Height);
}

// The image data's compression by name; words the codec does not know are "None".
const char* CompressionName(uint16_t compression) {
    switch (compression) {
    case PSD_COMPRESSION_RLE:
        return "Run Length";
    case PSD_COMPRESSION_ZIP:
        return "ZIP";
    case PSD_COMPRESSION_ZIP_PREDICTED:
        return "ZIP with prediction";
    default:
        return "None";
    }
}

void CopyText(char16_t* field, int32_t units, const char* text) {
    int32_t i = 0;
    for (; i < units - 1 && text[i] != 0; ++i)
        field[i] = char16_t(text[i]);
    field[i] = 0;
}

// Names and type of one channel of the file; the request's index is already known to be valid.
int32_t AnswerChannelRequest(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, _FILEINFO* fileInfo,
                             _LOADDISPATCH* request) {
    _PSDChannelInfoStruct table = {0, nullptr};
    int32_t result = AllocateChannelTable(&table, uint16_t(header.Channels));
    if (result != RESULT_SUCCESS)
        return result;
    SetChannelTypes(&table, header.ColorMode);
    // Names that cannot be read stay empty; the answer does not depend on them.
    (void)FindAlphaChannelNames(file, &table, header.ColorMode);

    const _PSDChannelRecord& channel = table.Channels[request->ChannelIndex];
    // The whole name: the record's 64 units, zero after a shorter name.
    for (int32_t u = 0; u < CHANNEL_NAME_UNITS; ++u)
        request->ChannelInfo->Name[u] = channel.Name[u];
    request->ChannelInfo->ChannelType = channel.ChannelType;

    // 32-bit float channels are delivered as 16-bit grey.
    fileInfo->BitsPerPixel = header.Depth == 32 ? 16 : header.Depth;
    fileInfo->Order = ORDER_GRAY;
    SetMemorySize(fileInfo);
    FreeChannelTable(&table);
    return RESULT_SUCCESS;
}

// The layer's channel data, as the layer load will find it, must be in the file before the host is told to
// make a bitmap of the layer's size. Empty layers load nothing and need nothing.
int32_t CheckLayerInFile(REDIRECTED_HANDLE file, const PSDHeaderStruct& header,
                         _PSDLayerInfoStruct* directory, int32_t index) {
    const _LayerRecordStruct& record = directory->Records[index];
    if (record.Right == record.Left || record.Bottom == record.Top)
        return RESULT_SUCCESS;
    int32_t result = ReadRealMaskRectangles(directory, file);
    if (result != RESULT_SUCCESS)
        return result;
    _Layerchannellengthinfo* table = nullptr;
    result = ReadChannelTables(&table, directory, file);
    if (result != RESULT_SUCCESS)
        return result;
    result = CheckLayerChannelData(file, directory, table, index, header.Depth);
    FreeChannelTables(table);
    return result;
}

// Describes the requested layer; directory records are read and index mapping done by the caller.
int32_t DescribeLayer(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, _FILEINFO* fileInfo,
                      _LOADDISPATCH* request, _PSDLayerInfoStruct* directory) {
    const _LayerRecordStruct& record = directory->Records[request->LayerIndex];
    const int32_t channels = CountLayerChannels(&record, file, &header);
    if (channels < 0)
        return channels;
    const int64_t width = int64_t(record.Right) - record.Left;
    const int64_t height = int64_t(record.Bottom) - record.Top;
    // A rectangle turned inside out, or wider than the field can say, describes no loadable layer.
    if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX)
        return RESULT_BAD_FORMAT;
    const int32_t result = CheckLayerInFile(file, header, directory, request->LayerIndex);
    if (result != RESULT_SUCCESS)
        return result;
    // Depth (at most 32767) times at most 65535 channels stays within 32 bits; 32-bit float layers are
    // delivered as 16-bit ones.
    fileInfo->BitsPerPixel = int32_t(header.Depth == 32 ? 16 : header.Depth) * channels;
    fileInfo->Width = int32_t(width);
    fileInfo->Height = int32_t(height);
    SetMemorySize(fileInfo);
    request->LayerInfo->Left = record.Left;
    request->LayerInfo->Top = record.Top;
    return RESULT_SUCCESS;
}

// Layer count of the file, and the description of a requested layer.
int32_t AnswerLayers(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, _FILEINFO* fileInfo,
                     _LOADDISPATCH* request, bool* describesLayer) {
    _PSDLayerInfoStruct directory = {0, 0, nullptr};
    int32_t result = ReadLayerDirectory(file, &directory, nullptr);
    if (result != RESULT_SUCCESS)
        return result;
    const int32_t recordCount = directory.LayerCount;
    uint32_t nonEmpty = 0;
    if (recordCount != 0) {
        directory.Records =
            static_cast<_LayerRecordStruct*>(PSD_ALLOC(uint32_t(recordCount), sizeof(_LayerRecordStruct)));
        if (directory.Records == nullptr)
            return RESULT_NO_MEMORY;
        V_MemorySet(directory.Records, 0, uint64_t(recordCount) * sizeof(_LayerRecordStruct));
        result = ReadLayerDirectory(file, &directory, &nonEmpty);
        if (result != RESULT_SUCCESS) {
            PSD_FREE(directory.Records);
            return result;
        }
    }
    fileInfo->LayerCount = int32_t(nonEmpty);

    // No layer asked for, or one out of range (a negative index included): the count is the answer.
    if (request == nullptr || request->LayerInfo == nullptr || recordCount == 0 || request->LayerIndex < 0 ||
        request->LayerIndex >= recordCount) {
        if (directory.Records != nullptr)
            PSD_FREE(directory.Records);
        return RESULT_SUCCESS;
    }
    // The host counts non-empty layers; the load counts records.
    if (int32_t(nonEmpty) != recordCount)
        request->LayerIndex = MapLayerIndex(&directory, request->LayerIndex);
    // Fewer non-empty layers than the index asks for: the index now names no record, and the load
    // refuses it.
    if (request->LayerIndex >= recordCount) {
        PSD_FREE(directory.Records);
        return RESULT_SUCCESS;
    }
    result = DescribeLayer(file, header, fileInfo, request, &directory);
    if (result == RESULT_SUCCESS)
        *describesLayer = true;
    PSD_FREE(directory.Records);
    return result;
}

} // namespace

int32_t fltInfo(_INFODISPATCH* info) {
    if (info == nullptr || info->FileInfo == nullptr)
        return RESULT_BAD_FORMAT;
    _FILEINFO* fileInfo = info->FileInfo;
    _LOADDISPATCH* request = info->LoadRequest;
    const REDIRECTED_HANDLE file = info->FileHandle;

    PSDHeaderStruct header;
    int32_t result = ReadCheckedPsdHeader(file, &header);
    if (result != RESULT_SUCCESS)
        return result;
    // The record's signed fields cannot carry sizes of 2^31 or more.
    if (header.Rows > uint32_t(INT32_MAX) || header.Columns > uint32_t(INT32_MAX))
        return RESULT_BAD_FORMAT;
    const int32_t storedChannels = header.Channels;
    const int16_t channels = ClampChannelCount(header);

    fileInfo->Format = PSD_FORMAT_ID;
    fileInfo->Width = int32_t(header.Columns);
    fileInfo->Height = int32_t(header.Rows);
    const int32_t bitsPerPixel = CompositeBitsPerPixel(header, channels);
    if (bitsPerPixel < 0)
        return bitsPerPixel;
    fileInfo->BitsPerPixel = bitsPerPixel;
    SetMemorySize(fileInfo);
    fileInfo->ViewPerspective = 1;
    fileInfo->Order = bitsPerPixel == 16 ? ORDER_GRAY : ORDER_RGB;
    fileInfo->ColorSpace = header.ColorMode == PSD_MODE_CMYK  ? COLOR_SPACE_CMYK
                           : header.ColorMode == PSD_MODE_LAB ? COLOR_SPACE_LAB
                                                              : COLOR_SPACE_RGB;

    PsdSectionMap map = {};
    const int32_t walked = WalkPsdSections(file, header, &map);
    // The resolution is read from the resources before anything after them can fail the query.
    if (map.ResourcesLength != 0) {
        result = SeekTo(file, int64_t(map.ResourcesLengthPosition) + 4);
        if (result != RESULT_SUCCESS)
            return result;
        result = FindResolutionInfo(file, map.ResourcesLength, fileInfo);
        if (result != RESULT_SUCCESS)
            return result;
    }
    if (walked != RESULT_SUCCESS)
        return walked;

    CopyText(fileInfo->Compression, 20, CompressionName(map.Compression));
    fileInfo->PageCount = 1;

    // What the answer ends up describing is what the host makes its bitmap for: its data must be in the file.
    const uint32_t planes = uint32_t(channels);
    const uint64_t rowBytes = ImageRowBytes(header);
    bool channelDescribed = false;
    if (fileInfo->StructSize >= FILEINFO_FULL_SIZE) {
        fileInfo->ChannelCount = storedChannels;
        fileInfo->Version = header.Version;
        if (request != nullptr && request->ChannelInfo != nullptr) {
            // An index outside the file's channels, negative ones included, is answered with nothing.
            if (request->ChannelIndex < 0 || request->ChannelIndex >= storedChannels)
                return CheckImageDataInFile(file, header, map.ImageDataStart, map.Compression, planes,
                                            CompositePackedRowCapacity(rowBytes, header.Version),
                                            COMPOSITE_MISSING_DATA);
            result = CheckImageDataInFile(
                file, header, map.ImageDataStart, map.Compression, uint32_t(request->ChannelIndex) + 1,
                ChannelPackedRowCapacity(rowBytes, header.Version), CHANNEL_MISSING_DATA);
            if (result != RESULT_SUCCESS)
                return result;
            result = AnswerChannelRequest(file, header, fileInfo, request);
            if (result != RESULT_SUCCESS)
                return result;
            channelDescribed = true;
        }
    }
    bool layerDescribed = false;
    result = AnswerLayers(file, header, fileInfo, request, &layerDescribed);
    if (result != RESULT_SUCCESS || layerDescribed || channelDescribed)
        return result;
    if (request != nullptr && request->LayerInfo == nullptr && request->ChannelInfo == nullptr) {
        // A composite request learns which picture its load delivers. A rendered one is held to the stored
        // image data too: the placeholder is always there, and it bounds the canvas by the file's bytes.
        result = DescribeCompositeSource(file, header, request->CompositeFlags, &request->CompositeSource,
                                         &request->CompositeNotes);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return CheckImageDataInFile(file, header, map.ImageDataStart, map.Compression, planes,
                                CompositePackedRowCapacity(rowBytes, header.Version), COMPOSITE_MISSING_DATA);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
