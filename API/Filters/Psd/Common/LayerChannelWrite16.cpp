// Channel image data of the layers of a 16-bit document: every layer bitmap taken to 64 bits (red, green,
// blue and alpha of 16 bits, little-endian), turned top row first, and each channel written as packed
// rows of big-endian samples whose length is patched into the layer's record. Grey documents take their
// colour channel from a 16-bit grey copy of the layer.
#include "Layer.h"
#include "PsdSave.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t BITMAP_SIZE = sizeof(_BITMAPHANDLE);

// One layer's bitmaps: the list's copy at 64 bits, its grey copy (grey documents) and the 8-bit plane
// of its MaskBitmap; released after every layer and on every way out.
struct DeepLayer {
    _BITMAPHANDLE Layer;
    _BITMAPHANDLE Grey;
    _BITMAPHANDLE Mask;

    DeepLayer() { Clear(); }
    void Clear() {
        V_MemorySet(&Layer, 0, sizeof Layer);
        V_MemorySet(&Grey, 0, sizeof Grey);
        V_MemorySet(&Mask, 0, sizeof Mask);
    }
    void Release() {
        V_FreeBitmap(&Layer);
        V_FreeBitmap(&Grey);
        V_FreeBitmap(&Mask);
        Clear();
    }
    ~DeepLayer() { Release(); }
};

bool SwapsExtent(int32_t viewPerspective) {
    return viewPerspective >= 5 && viewPerspective <= 8;
}

// The bitmaps a layer's channels are read from, all at view perspective 1.
int32_t PrepareDeepLayer(DeepLayer* deep, const _LAYERINFO* info, int32_t channelCount) {
    _BITMAPHANDLE& layer = deep->Layer;
    int32_t result = RESULT_SUCCESS;
    if (layer.BitsPerPixel != 64)
        result = V_ColorResBitmap(&layer, &layer, BITMAP_SIZE, 64, COLORRES_FLAGS_DEFAULT, nullptr, nullptr,
                                  0, nullptr, nullptr);
    if (result == RESULT_SUCCESS)
        result = V_ChangeBitmapViewPerspective(&layer, &layer, BITMAP_SIZE, 1);
    if (result == RESULT_SUCCESS && channelCount == 2)
        result = V_ColorResBitmap(&layer, &deep->Grey, BITMAP_SIZE, 16, COLORRES_FLAGS_DEFAULT, nullptr,
                                  nullptr, 0, nullptr, nullptr);
    if (result != RESULT_SUCCESS)
        return result;
    _BITMAPHANDLE* mask = info ? info->MaskBitmap : nullptr;
    if (mask == nullptr || !(mask->Flags & BITMAP_ALLOCATED))
        return RESULT_SUCCESS;
    if (mask->BitsPerPixel == 8)
        result = V_CopyBitmap(&deep->Mask, mask, BITMAP_SIZE);
    else if (mask->BitsPerPixel == 1)
        result = ExpandMask(mask, &deep->Mask);
    else
        return RESULT_BAD_LAYER_SETUP;
    if (result == RESULT_SUCCESS)
        result = V_ChangeBitmapViewPerspective(&deep->Mask, &deep->Mask, BITMAP_SIZE, 1);
    if (result == RESULT_SUCCESS && (deep->Mask.Width != layer.Width || deep->Mask.Height != layer.Height ||
                                     deep->Mask.BitsPerPixel != 8))
        return RESULT_BAD_LAYER_SETUP;
    return result;
}

// Row r of channel c (0 the transparency, then the colour channels) as big-endian samples into out;
// fetched is a scratch row of the layer's BytesPerLine bytes.
int32_t ChannelRow(DeepLayer* deep, int32_t channelCount, int32_t c, int32_t r, uint8_t* fetched,
                   uint8_t* out) {
    const int32_t width = deep->Layer.Width;
    const bool fromMask = c == 0 && (deep->Mask.Flags & BITMAP_ALLOCATED);
    const bool fromGrey = c == 1 && channelCount == 2;
    _BITMAPHANDLE* source = fromMask ? &deep->Mask : fromGrey ? &deep->Grey : &deep->Layer;
    const uint32_t bytes = uint32_t(source->BytesPerLine);
    const int64_t moved = V_GetBitmapRow(source, fetched, r, bytes);
    if (moved != int64_t(bytes))
        return moved < 0 ? int32_t(moved) : RESULT_READ_FAILED;
    if (fromMask) {
        for (int32_t x = 0; x < width; ++x)
            out[2 * x] = out[2 * x + 1] = fetched[x]; // v x 257
        return RESULT_SUCCESS;
    }
    int32_t sample = 0, step = 1;
    if (!fromGrey) {
        // Red, green, blue, alpha in a layer of red-first order; blue first otherwise.
        const int32_t colour = c == 0 ? 3 : c - 1;
        sample = colour < 3 && deep->Layer.Order == ORDER_BGR ? 2 - colour : colour;
        step = 4;
    }
    const uint8_t* in = fetched + 2 * sample;
    for (int32_t x = 0; x < width; ++x, in += 2 * step) {
        out[2 * x] = in[1];
        out[2 * x + 1] = in[0];
    }
    return RESULT_SUCCESS;
}

// One channel: compression word, row table, packed rows, then its length patched at slot.
int32_t WriteDeepChannel(REDIRECTED_HANDLE file, uint16_t version, DeepLayer* deep, int32_t channelCount,
                         int32_t c, uint64_t slot, uint8_t* fetched, uint8_t* row, uint8_t* packed,
                         uint64_t* sectionBytes) {
    const int32_t width = deep->Layer.Width, height = deep->Layer.Height;
    PackedLayerChannel channel;
    int32_t result = BeginPackedLayerChannel(file, version, height, sectionBytes, &channel);
    for (int32_t r = 0; r < height && result == RESULT_SUCCESS; ++r) {
        result = ChannelRow(deep, channelCount, c, r, fetched, row);
        if (result == RESULT_SUCCESS)
            result = WriteLayerRow(file, row, 2 * width, packed, &channel.Table, &channel.Data, sectionBytes,
                                   &channel.RowBytes, version);
    }
    if (result == RESULT_SUCCESS)
        result = EndPackedLayerChannel(file, version, slot, channel);
    return result;
}

// Scratch of one layer: a fetched row (the widest of the layer's bitmaps), the big-endian channel row
// and its packed form.
int32_t WriteDeepLayer(REDIRECTED_HANDLE file, uint16_t version, DeepLayer* deep, int32_t channelCount,
                       const uint64_t* slots, uint64_t* sectionBytes) {
    const uint64_t width = uint64_t(deep->Layer.Width);
    const uint64_t fetchedBytes = uint64_t(deep->Layer.BytesPerLine);
    auto* scratch = static_cast<uint8_t*>(LAYER_ALLOC(fetchedBytes + 2 * width + 4 * width, 1));
    if (scratch == nullptr)
        return RESULT_NO_MEMORY;
    uint8_t* row = scratch + fetchedBytes;
    uint8_t* packed = row + 2 * width;
    int32_t result = RESULT_SUCCESS;
    for (int32_t c = 0; c < channelCount && result == RESULT_SUCCESS; ++c)
        result = WriteDeepChannel(file, version, deep, channelCount, c, slots[c], scratch, row, packed,
                                  sectionBytes);
    LAYER_FREE(scratch);
    return result;
}

} // namespace

int32_t WriteDeepLayerChannelData(REDIRECTED_HANDLE file, _SAVEDISPATCH* save, int32_t channelCount,
                                  uint16_t version, const uint64_t* channelPositions,
                                  uint64_t* sectionBytes) {
    if (channelCount != 2 && channelCount != 4)
        return RESULT_BAD_LAYER_SETUP;
    DeepLayer deep;
    for (int32_t i = 0; i < save->LayerCount; ++i) {
        deep.Release();
        int32_t result = V_GetBitmapListItem(save->BitmapList, i, &deep.Layer, BITMAP_SIZE);
        if (result != RESULT_SUCCESS)
            return result;
        if (deep.Layer.Width <= 0 || deep.Layer.Height <= 0) {
            // The record announced 2 bytes per channel: the compression word alone.
            static const uint8_t rawWords[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            result = WriteExact(file, rawWords, uint32_t(2 * channelCount));
            if (result != RESULT_SUCCESS)
                return result;
            *sectionBytes += uint64_t(2 * channelCount);
            continue;
        }
        const bool swap = SwapsExtent(deep.Layer.ViewPerspective);
        const int32_t width = swap ? deep.Layer.Height : deep.Layer.Width;
        const int32_t height = swap ? deep.Layer.Width : deep.Layer.Height;
        result = PrepareDeepLayer(&deep, save->LayerInfos ? &save->LayerInfos[i] : nullptr, channelCount);
        if (result != RESULT_SUCCESS)
            return result;
        // Every channel must have the record's extent.
        if (deep.Layer.Width != width || deep.Layer.Height != height)
            return RESULT_BAD_LAYER_SETUP;
        result = WriteDeepLayer(file, version, &deep, channelCount, channelPositions + 6 * i, sectionBytes);
        if (result != RESULT_SUCCESS)
            return result;
    }
    deep.Release();
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
