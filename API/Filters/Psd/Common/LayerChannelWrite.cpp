// Channel image data of saved layers: each layer bitmap split into a transparency plane and its colour
// planes, every plane turned top row first and written as a PackBits channel whose length is patched
// into the layer's record.
#include "Layer.h"
#include "PsdSave.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t BITMAP_SIZE = sizeof(_BITMAPHANDLE);

// Released records are cleared so that a second release finds no pixels.
void FreeAndClear(_BITMAPHANDLE* bitmap) {
    V_FreeBitmap(bitmap);
    V_MemorySet(bitmap, 0, sizeof *bitmap);
}

// Plane 0 is the transparency (id -1), planes 1 to 3 the colour channels (ids 0, 1, 2).
struct LayerPlanes {
    _BITMAPHANDLE Layer;
    _BITMAPHANDLE Planes[4];
    _BITMAPHANDLE* Entries[4];

    LayerPlanes() {
        V_MemorySet(&Layer, 0, sizeof Layer);
        V_MemorySet(Planes, 0, sizeof Planes);
        for (int i = 0; i < 4; ++i)
            Entries[i] = &Planes[i];
    }
    void Release() {
        for (auto& plane : Planes)
            FreeAndClear(&plane);
        FreeAndClear(&Layer);
        for (int i = 0; i < 4; ++i)
            Entries[i] = &Planes[i];
    }
    ~LayerPlanes() { Release(); }
};

bool SwapsExtent(int32_t viewPerspective) {
    return viewPerspective >= 5 && viewPerspective <= 8;
}

} // namespace

// A 1-bit mask as an 8-bit plane: index 0 -> 0, index 1 -> 255, in the mask's own orientation.
int32_t ExpandMask(_BITMAPHANDLE* mask, _BITMAPHANDLE* plane) {
    int32_t result = V_InitBitmap(plane, BITMAP_SIZE, mask->Width, mask->Height, 8);
    if (result == RESULT_SUCCESS)
        result = V_AllocateBitmap(plane, BITMAP_MEMORY_CONVENTIONAL);
    if (result != RESULT_SUCCESS)
        return result;
    V_CreateBitmapGrayPalette(plane);
    plane->ViewPerspective = mask->ViewPerspective;
    const uint32_t maskBytes = uint32_t(mask->BytesPerLine), planeBytes = uint32_t(plane->BytesPerLine);
    auto* rows = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(maskBytes) + planeBytes, 1));
    if (rows == nullptr)
        return RESULT_NO_MEMORY;
    uint8_t* bits = rows;
    uint8_t* levels = rows + maskBytes;
    for (int32_t r = 0; r < mask->Height && result == RESULT_SUCCESS; ++r) {
        if (V_GetBitmapRow(mask, bits, r, maskBytes) != int64_t(maskBytes)) {
            result = RESULT_READ_FAILED;
            break;
        }
        V_MemorySet(levels, 0, planeBytes);
        for (int32_t x = 0; x < mask->Width; ++x)
            levels[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        if (V_PutBitmapRow(plane, levels, r, planeBytes) != int64_t(planeBytes))
            result = RESULT_WRITE_FAILED;
    }
    LAYER_FREE(rows);
    return result;
}

namespace {

// The colour planes of a layer with pixels: three separated planes (red, green, blue in entries 1 to 3)
// or, for an indexed save, the layer's own 8-bit values in entry 1.
int32_t MakeColorPlanes(LayerPlanes* planes, int32_t channelCount) {
    _BITMAPHANDLE& layer = planes->Layer;
    if (channelCount == 2) {
        if (layer.BitsPerPixel != 8)
            return RESULT_BAD_LAYER_SETUP;
        planes->Entries[1] = &layer; // the list's copy is ours: no second copy
        return RESULT_SUCCESS;
    }
    if (layer.BitsPerPixel != 24 && layer.BitsPerPixel != 32) {
        // Palette, grey and deep layers join an RGB document as 24 bits (32 when they carry alpha).
        const int32_t target = layer.BitsPerPixel == 64 ? 32 : 24;
        const int32_t result = V_ColorResBitmap(&layer, &layer, BITMAP_SIZE, target, COLORRES_FLAGS_DEFAULT,
                                                nullptr, nullptr, 0, nullptr, nullptr);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const int32_t result = V_ColorSeparateBitmap(&layer, &planes->Entries[1], BITMAP_SIZE, COLORSEP_RGB);
    if (result != RESULT_SUCCESS)
        return result;
    for (int i = 1; i < 4; ++i)
        planes->Planes[i].ViewPerspective = layer.ViewPerspective;
    // Plane i holds byte i of each pixel: blue first for blue-green-red bitmaps.
    if (layer.Order != ORDER_RGB) {
        _BITMAPHANDLE* first = planes->Entries[1];
        planes->Entries[1] = planes->Entries[3];
        planes->Entries[3] = first;
    }
    return RESULT_SUCCESS;
}

// Plane 0: the MaskBitmap when it has pixels, else the layer's alpha (32 bits) or 255 everywhere,
// stored like the layer so that it turns with the colour planes.
int32_t MakeTransparencyPlane(LayerPlanes* planes, const _LAYERINFO* info) {
    _BITMAPHANDLE& layer = planes->Layer;
    _BITMAPHANDLE* plane = &planes->Planes[0];
    _BITMAPHANDLE* mask = info ? info->MaskBitmap : nullptr;
    if (mask != nullptr && (mask->Flags & BITMAP_ALLOCATED)) {
        if (mask->BitsPerPixel == 8)
            return V_CopyBitmap(plane, mask, BITMAP_SIZE);
        if (mask->BitsPerPixel == 1)
            return ExpandMask(mask, plane);
        return RESULT_BAD_LAYER_SETUP;
    }
    int32_t result = V_InitBitmap(plane, BITMAP_SIZE, layer.Width, layer.Height, 8);
    if (result == RESULT_SUCCESS)
        result = V_AllocateBitmap(plane, BITMAP_MEMORY_CONVENTIONAL);
    if (result != RESULT_SUCCESS)
        return result;
    if (layer.BitsPerPixel == 32) {
        result = V_GetBitmapAlpha(&layer, plane, BITMAP_SIZE);
    } else {
        result = V_CreateBitmapGrayPalette(plane);
        if (result == RESULT_SUCCESS)
            result = V_FillBitmap(plane, 0xFFFFFF);
    }
    plane->ViewPerspective = layer.ViewPerspective;
    return result;
}

// One plane as a packed channel: compression word, row table, rows, then its length patched at slot.
int32_t WritePlane(REDIRECTED_HANDLE file, _BITMAPHANDLE* plane, uint16_t version, uint64_t slot,
                   uint64_t* sectionBytes) {
    const int32_t width = plane->Width, height = plane->Height;
    PackedLayerChannel channel;
    int32_t result = BeginPackedLayerChannel(file, version, height, sectionBytes, &channel);
    if (result != RESULT_SUCCESS)
        return result;

    const uint32_t bytesPerLine = uint32_t(plane->BytesPerLine);
    auto* buffer = static_cast<uint8_t*>(LAYER_ALLOC(uint64_t(bytesPerLine) + 2 * uint64_t(width), 1));
    if (buffer == nullptr)
        return RESULT_NO_MEMORY;
    uint8_t* packed = buffer + bytesPerLine;
    for (int32_t r = 0; r < height; ++r) {
        const int64_t moved = V_GetBitmapRow(plane, buffer, r, bytesPerLine);
        if (moved != int64_t(bytesPerLine)) {
            result = moved < 0 ? int32_t(moved) : RESULT_READ_FAILED;
            break;
        }
        result = WriteLayerRow(file, buffer, width, packed, &channel.Table, &channel.Data, sectionBytes,
                               &channel.RowBytes, version);
        if (result != RESULT_SUCCESS)
            break;
    }
    LAYER_FREE(buffer);
    if (result != RESULT_SUCCESS)
        return result;
    return EndPackedLayerChannel(file, version, slot, channel);
}

} // namespace

int32_t BeginPackedLayerChannel(REDIRECTED_HANDLE file, uint16_t version, int32_t height,
                                uint64_t* sectionBytes, PackedLayerChannel* channel) {
    const int64_t start = TellPosition(file);
    if (start < 0)
        return RESULT_SEEK_FAILED;
    channel->TableBytes = uint64_t(RowCountBytes(version)) * uint64_t(height);
    channel->Table = uint64_t(start) + 2;
    channel->Data = channel->Table + channel->TableBytes;
    channel->RowBytes = 0;
    if (channel->Data > MaxSavePosition(version))
        return RESULT_BAD_FORMAT;
    const int32_t result = WriteBE16(file, 1);
    if (result == RESULT_SUCCESS)
        *sectionBytes += 2 + channel->TableBytes;
    return result;
}

int32_t EndPackedLayerChannel(REDIRECTED_HANDLE file, uint16_t version, uint64_t slot,
                              const PackedLayerChannel& channel) {
    int32_t result = SeekTo(file, int64_t(slot));
    if (result == RESULT_SUCCESS)
        result = WriteBEField(file, LengthFieldBytes(version), channel.RowBytes + channel.TableBytes + 2);
    if (result == RESULT_SUCCESS)
        result = SeekTo(file, int64_t(channel.Data));
    return result;
}

int32_t WriteLayerChannelData(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, int32_t channelCount,
                              uint16_t version, const uint64_t* channelPositions, uint64_t* sectionBytes) {
    if (channelCount != 2 && channelCount != 4)
        return RESULT_BAD_LAYER_SETUP;
    LayerPlanes planes;
    for (int32_t i = 0; i < save->LayerCount; ++i) {
        planes.Release();
        int32_t result = V_GetBitmapListItem(save->BitmapList, i, &planes.Layer, BITMAP_SIZE);
        if (result != RESULT_SUCCESS)
            return result;
        _BITMAPHANDLE& layer = planes.Layer;
        if (layer.Width <= 0 || layer.Height <= 0) {
            // The record announced 2 bytes per channel: the compression word alone.
            static const uint8_t rawWords[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            result = WriteExact(file, rawWords, uint32_t(2 * channelCount));
            if (result != RESULT_SUCCESS)
                return result;
            *sectionBytes += uint64_t(2 * channelCount);
            continue;
        }
        const bool swap = SwapsExtent(layer.ViewPerspective);
        const int32_t width = swap ? layer.Height : layer.Width, height = swap ? layer.Width : layer.Height;

        result = MakeColorPlanes(&planes, channelCount);
        if (result == RESULT_SUCCESS)
            result = MakeTransparencyPlane(&planes, save->LayerInfos ? &save->LayerInfos[i] : nullptr);
        if (result != RESULT_SUCCESS)
            return result;
        if (channelCount == 4)
            FreeAndClear(&planes.Layer); // the planes hold everything now

        for (int32_t c = 0; c < channelCount; ++c) {
            _BITMAPHANDLE* plane = planes.Entries[c];
            result = V_ChangeBitmapViewPerspective(plane, plane, BITMAP_SIZE, 1);
            if (result != RESULT_SUCCESS)
                return result;
            // Every channel must have the record's extent, one byte per sample.
            if (plane->Width != width || plane->Height != height || plane->BitsPerPixel != 8)
                return RESULT_BAD_LAYER_SETUP;
            result = WritePlane(file, plane, version, channelPositions[i * 6 + c], sectionBytes);
            if (result != RESULT_SUCCESS)
                return result;
            FreeAndClear(plane);
        }
    }
    planes.Release();
    return RESULT_SUCCESS;
}

int32_t WriteLayerRow(REDIRECTED_HANDLE file, const uint8_t* row, int32_t width, uint8_t* packed,
                      uint64_t* tableCursor, uint64_t* dataCursor, uint64_t* sectionBytes,
                      uint64_t* channelBytes, uint16_t version) {
    if (!PackedRowFits(width, version))
        return RESULT_BAD_LAYER_SETUP;
    // Worst case of the encoder: a row of literals.
    if (*dataCursor + 2 * uint64_t(width) > MaxSavePosition(version))
        return RESULT_BAD_FORMAT;
    PackedRowCursor cursor{*tableCursor, *dataCursor};
    uint32_t length = 0;
    const uint32_t countBytes = RowCountBytes(version);
    const int32_t result = WritePackedRow(file, &cursor, row, width, packed, &length, countBytes);
    if (result != RESULT_SUCCESS)
        return result;
    *tableCursor += countBytes;
    *dataCursor += length;
    *sectionBytes += length;
    *channelBytes += length;
    return RESULT_SUCCESS;
}

int32_t WriteLayerRow(REDIRECTED_HANDLE file, const uint8_t* row, int32_t width, uint64_t* tableCursor,
                      uint64_t* dataCursor, uint64_t* sectionBytes, uint64_t* channelBytes,
                      uint16_t version) {
    const uint64_t size = width > 0 ? 2 * uint64_t(width) : 2;
    auto* packed = static_cast<uint8_t*>(LAYER_ALLOC(size, 1));
    if (packed == nullptr)
        return RESULT_NO_MEMORY;
    const int32_t result =
        WriteLayerRow(file, row, width, packed, tableCursor, dataCursor, sectionBytes, channelBytes, version);
    LAYER_FREE(packed);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
