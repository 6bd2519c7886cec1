// The load driver: checks the request, opens the source, reads the header, walks to the image data,
// prepares the output bitmap's palette and 16-bit fields and the colour converter, runs one decoding path
// and releases everything on every exit.
#include "PsdLoad.h"
#include "Render/Render.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t INDEXED_PALETTE_BYTES = 768;

bool IsLoadableBitsPerPixel(int32_t bits) {
    switch (bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
    case 64:
        return true;
    default:
        return false;
    }
}

// Copies the host's path with its terminator; a path that does not fit (260 units or more) is refused
// rather than cut, since a cut path names another file.
bool CopySourcePath(const char16_t* name, char16_t* path) {
    uint32_t length = 0;
    while (length < SOURCE_PATH_UNITS && name[length] != 0)
        ++length;
    if (length >= SOURCE_PATH_UNITS)
        return false;
    std::memcpy(path, name, length * sizeof(char16_t));
    path[length] = 0;
    return true;
}

// Colour mode data, image resources and layer section, skipped by their lengths; then the compression
// word. Leaves ImageDataStart at the first byte after it.
int32_t WalkToImageData(PSDLoadState* state) {
    const REDIRECTED_HANDLE file = state->SourceFile;
    int32_t result = RESULT_SUCCESS;
    if (state->Header.ColorModeDataLength != 0) {
        result = SkipSectionLength(file, state->Header.ColorModeDataLength);
        if (result != RESULT_SUCCESS)
            return result;
    }
    uint32_t resourcesLength = 0;
    result = ReadBE32(file, &resourcesLength);
    if (result != RESULT_SUCCESS)
        return result;
    const int64_t resourcesStart = TellPosition(file);
    if (resourcesStart < 0)
        return RESULT_SEEK_FAILED;
    state->ResourcesStart = uint32_t(resourcesStart);
    state->ResourcesLength = resourcesLength;
    if (resourcesLength != 0) {
        result = SkipSectionLength(file, resourcesLength);
        if (result != RESULT_SUCCESS)
            return result;
    }
    // The layer and mask section of a large document has an 8-byte length and may end past 2 GiB.
    const uint16_t version = state->Header.Version;
    const int64_t limit = PositionLimit(version);
    uint64_t layerLength = 0;
    result = ReadBEField(file, LengthFieldBytes(version), &layerLength);
    if (result != RESULT_SUCCESS)
        return result;
    const int64_t layerStart = TellPosition(file);
    if (layerStart < 0)
        return RESULT_SEEK_FAILED;
    if (layerLength >= uint64_t(limit) || layerStart + int64_t(layerLength) >= limit)
        return RESULT_BAD_FORMAT;
    result = SeekTo(file, layerStart + int64_t(layerLength));
    if (result != RESULT_SUCCESS)
        return result;
    result = ReadBE16(file, &state->ImageCompression);
    if (result != RESULT_SUCCESS)
        return result;
    const int64_t position = TellPosition(file);
    if (position < 0)
        return RESULT_SEEK_FAILED;
    if (position >= limit)
        return RESULT_BAD_FORMAT;
    state->ImageDataStart = uint64_t(position);
    return RESULT_SUCCESS;
}

int32_t AttachPalette(PSDLoadState* state, _BITMAPHANDLE* bitmap) {
    switch (state->Header.ColorMode) {
    case PSD_MODE_INDEXED: {
        // Three planes of 256: reds, greens, blues. A shorter colour mode data section would take the
        // palette from the sections that follow it.
        if (state->Header.ColorModeDataLength < INDEXED_PALETTE_BYTES)
            return RESULT_BAD_FORMAT;
        if (SeekTo(state->SourceFile, PSD_HEADER_BYTES) != RESULT_SUCCESS)
            return RESULT_SEEK_FAILED;
        uint8_t planes[INDEXED_PALETTE_BYTES];
        const int32_t result = ReadExact(state->SourceFile, planes, INDEXED_PALETTE_BYTES);
        if (result != RESULT_SUCCESS)
            return result;
        for (int i = 0; i < 256; ++i) {
            state->PaletteEntries[i].Blue = planes[512 + i];
            state->PaletteEntries[i].Green = planes[256 + i];
            state->PaletteEntries[i].Red = planes[i];
            state->PaletteEntries[i].Reserved = 0;
        }
        bitmap->ColorCount = 256;
        return V_SetBitmapNewPalette(bitmap, state->PaletteEntries, 256);
    }
    case PSD_MODE_BITMAP:
        // Bit 0 is white, bit 1 black.
        state->PaletteEntries[0] = _RGBQUAD{255, 255, 255, 0};
        state->PaletteEntries[1] = _RGBQUAD{0, 0, 0, 0};
        bitmap->ColorCount = 2;
        return V_SetBitmapNewPalette(bitmap, state->PaletteEntries, 2);
    case PSD_MODE_GRAYSCALE:
    case PSD_MODE_DUOTONE:
        // Duotone is delivered as its grey plane; the duotone inks and curves are not read.
        if (bitmap->BitsPerPixel == 16)
            return RESULT_SUCCESS;
        bitmap->ColorCount = 256;
        return V_CreateBitmapGrayPalette(bitmap);
    default:
        return RESULT_SUCCESS;
    }
}

enum class LoadPath { Composite, Layer, Channel };

LoadPath ChoosePath(const _LOADDISPATCH* load) {
    // Only a full _FILEINFO carries a layer or channel request.
    if (load->FileInfo == nullptr || load->FileInfo->StructSize < FILEINFO_FULL_SIZE)
        return LoadPath::Composite;
    if (load->LayerInfo != nullptr)
        return LoadPath::Layer;
    if (load->ChannelInfo != nullptr)
        return LoadPath::Channel;
    return LoadPath::Composite;
}

// Everything after the source is open. bitmapTouched and converterStarted tell the clean-up what to undo.
int32_t LoadOpenSource(_LOADDISPATCH* load, PSDLoadState* state, bool* bitmapTouched, bool* converterStarted,
                       LoadPath* path) {
    _BITMAPHANDLE* bitmap = load->Bitmap;
    int32_t result = ReadPsdHeader(state->SourceFile, &state->Header);
    if (result != RESULT_SUCCESS)
        return result;

    const PSDHeaderStruct& header = state->Header;
    // A depth or channel count that cannot describe samples is refused before anything divides by it.
    if (header.Depth <= 0 || header.Channels < 1)
        return RESULT_BAD_FORMAT;
    // Odd depths are not decoded, never reinterpreted as something else; 32-bit floats are brought to 16
    // bits.
    if (header.Depth != 1 && header.Depth != 8 && header.Depth != 16 && header.Depth != 32)
        return RESULT_UNSUPPORTED_BPP;

    state->FileChannelCount = header.Channels;
    state->HasCmykAlpha = header.ColorMode == PSD_MODE_CMYK && header.Channels >= 5;
    state->UsedChannelCount = ClampChannelCount(header);

    result = WalkToImageData(state);
    if (result != RESULT_SUCCESS)
        return result;

    bitmap->ViewPerspective = 1;
    // 16-bit output is grey (the only 16-bit composite), which the kernel knows as sample order 2.
    bitmap->Order = bitmap->BitsPerPixel == 16 ? ORDER_GRAY : ORDER_RGB;
    bitmap->ColorCount = 0;

    *bitmapTouched = true;
    result = AttachPalette(state, bitmap);
    if (result != RESULT_SUCCESS)
        return result;

    const int32_t sampleBytes = (header.Depth + 7) / 8;
    state->BytesPerPixel = (bitmap->BitsPerPixel + 7) / 8;
    // CMYK without alpha is assembled with room for the fourth ink before conversion.
    if (header.ColorMode == PSD_MODE_CMYK && !state->HasCmykAlpha)
        state->BytesPerPixel += 1;
    state->SampleStep = state->BytesPerPixel / sampleBytes;

    if (bitmap->BitsPerPixel == 16) {
        bitmap->LowBit = 0;
        bitmap->HighBit = 15;
        bitmap->MinValue = 0;
        bitmap->MaxValue = 65535;
    }

    if (header.ColorMode == PSD_MODE_CMYK) {
        // The document's own profile, for the converter; a damaged one is only not used.
        result = SeekTo(state->SourceFile, state->ResourcesStart);
        if (result == RESULT_SUCCESS)
            result =
                ReadIccProfile(state->SourceFile, state->ResourcesLength, header.ColorMode, &state->Profile);
        if (result == RESULT_SUCCESS)
            result = SeekTo(state->SourceFile, state->ImageDataStart);
        if (result != RESULT_SUCCESS)
            return result;
    }
    if (header.ColorMode == PSD_MODE_CMYK || header.ColorMode == PSD_MODE_LAB) {
        *converterStarted = true;
        result = InitRowConverter(state);
        if (result != RESULT_SUCCESS)
            return result;
    }

    *path = ChoosePath(load);
    switch (*path) {
    case LoadPath::Layer:
        return LoadLayerRequest(load, state);
    case LoadPath::Channel:
        return LoadChannelRequest(load, state);
    default: {
        bool render = false;
        result = ChooseRendering(state->SourceFile, header, load->CompositeFlags, &render);
        if (result != RESULT_SUCCESS)
            return result;
        return render ? RenderCompositeImage(load, state) : LoadCompositeImage(load, state);
    }
    }
}

} // namespace

int32_t fltLoad(_LOADDISPATCH* load) {
    if (load == nullptr)
        return RESULT_BAD_FORMAT;
    if (load->Bitmap == nullptr || !IsLoadableBitsPerPixel(load->Bitmap->BitsPerPixel))
        return RESULT_UNSUPPORTED_BPP;
    if (load->FileName == nullptr)
        return RESULT_NO_FILE_NAME;
    // Rows can only be handed over through the callback.
    if (load->RowCallback == nullptr)
        return RESULT_BAD_FORMAT;

    // Zeroes SourcePath, ConversionParams, PaletteEntries and every other field.
    PSDLoadState state{};
    state.SourceFile = INVALID_REDIRECTED_HANDLE;
    if (!CopySourcePath(load->FileName, state.SourcePath))
        return RESULT_NO_FILE_NAME;

    bool bitmapTouched = false;
    bool converterStarted = false;
    LoadPath path = LoadPath::Composite;
    int32_t result = OpenLoadSource(&state);
    if (result == RESULT_SUCCESS)
        result = LoadOpenSource(load, &state, &bitmapTouched, &converterStarted, &path);

    // Clean-up: converter, source and temporary copy, bitmap palette.
    if (converterStarted)
        FreeRowConverter(&state);
    FreeIccProfile(&state.Profile);
    if (state.SourceFile != INVALID_REDIRECTED_HANDLE || state.IsTempCopy)
        CloseLoadSource(&state);
    // A layer request that succeeded leaves the bitmap as the host and the request made it.
    if (bitmapTouched && !(path == LoadPath::Layer && result == RESULT_SUCCESS))
        V_FreeBitmap(load->Bitmap);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
