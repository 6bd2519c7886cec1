/*
 * Builds plain documents and expected rows for layer tests, and reads layer records back through
 * the codec. Interleave looks its channels up with Samples and weaves them into pixel rows. For
 * CMYK the expected rows come from the kernel's own merge, whose temporary bitmaps and converter
 * are freed before the rows are returned.
 */
#include "LayerSupport.h"

#include <cstring>

namespace psd = Vexaworks::Codecs::Psd;

PsdBuilder FlatDocument(uint16_t mode, int16_t channels, uint32_t rows, uint32_t columns, int16_t depth) {
    PsdBuilder doc;
    doc.ColorMode = mode;
    doc.Channels = channels;
    doc.Depth = depth;
    doc.Rows = rows;
    doc.Columns = columns;
    // depth / 8 is the size of a sample in bytes, so depth is meant to be a multiple of 8. 2 x 3
    // at depth 16 gives planes of 12 bytes, each sample 0x8080.
    for (int16_t c = 0; c < channels; ++c)
        doc.Planes.push_back(Bytes(size_t(rows) * columns * size_t(depth / 8), 0x80));
    return doc;
}

const Bytes& Samples(const BuiltLayer& layer, int16_t id) {
    for (const auto& ch : layer.Channels)
        if (ch.Id == id)
            return ch.Samples;
    // Static, so the reference returned for an absent id stays valid after the call.
    static const Bytes none;
    return none;
}

std::vector<Bytes> Interleave(const BuiltLayer& layer, const std::vector<int16_t>& ids) {
    const int32_t w = layer.Right - layer.Left, h = layer.Bottom - layer.Top;
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < h; ++y) {
        Bytes row;
        // Each id must name a channel with w x h one-byte samples, since the index is not checked
        // and an absent channel is empty. An id may repeat: {0, 0, 0} turns one channel into
        // three-byte pixels.
        for (int32_t x = 0; x < w; ++x)
            for (int16_t id : ids)
                row.push_back(Samples(layer, id)[size_t(y) * w + x]);
        rows.push_back(row);
    }
    return rows;
}

std::vector<Bytes> KernelCmykMerge(const Bytes& cyan, const Bytes& magenta, const Bytes& yellow,
                                   const Bytes& black, int32_t w, int32_t h, const Bytes& profile) {
    _BITMAPHANDLE planes[4];
    _BITMAPHANDLE* table[4];
    const Bytes* stored[4] = {&yellow, &magenta, &cyan, &black}; // the kernel's plane order
    for (int p = 0; p < 4; ++p) {
        std::memset(&planes[p], 0, sizeof planes[p]);
        EXPECT_EQ(V_CreateBitmap(&planes[p], sizeof(_BITMAPHANDLE), 1, w, h, 8, 0, nullptr, 1, nullptr, 0),
                  RESULT_SUCCESS);
        for (int32_t y = 0; y < h; ++y) {
            Bytes ink(static_cast<size_t>(w));
            // Stored samples run opposite to ink: 255 becomes 0, no ink, and 0 becomes 255, full
            // ink.
            for (int32_t x = 0; x < w; ++x)
                ink[size_t(x)] = uint8_t(255 - (*stored[p])[size_t(y) * w + x]);
            V_PutBitmapRowCol(&planes[p], ink.data(), y, 0, uint32_t(w));
        }
        table[p] = &planes[p];
    }
    _BITMAPHANDLE merged;
    std::memset(&merged, 0, sizeof merged);
    if (profile.empty()) {
        EXPECT_EQ(V_ColorMergeBitmap(&merged, table, sizeof(_BITMAPHANDLE), COLORSEP_CMYK), RESULT_SUCCESS);
    } else {
        _CONVERSION_PARAMS params{};
        params.StructSize = CONVERSION_PARAMS_SIZE;
        params.SourceProfile = profile.data();
        params.SourceProfileSize = uint32_t(profile.size());
        HCOLORCONVERTER converter = nullptr;
        EXPECT_EQ(V_ClrInit(&converter, CLR_KIND_CMYK, CLR_KIND_RGB, &params), RESULT_SUCCESS);
        EXPECT_EQ(V_ClrMergeBitmap(&merged, table, sizeof(_BITMAPHANDLE), converter), RESULT_SUCCESS);
        V_ClrFree(converter);
    }
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < h; ++y) {
        Bytes rgb(size_t(merged.BytesPerLine));
        V_GetBitmapRow(&merged, rgb.data(), y, uint32_t(rgb.size()));
        // A bitmap line can be longer than its pixels, so only the first 3 x w bytes are kept: 15
        // for w = 5.
        rows.emplace_back(rgb.begin(), rgb.begin() + 3 * w);
    }
    V_FreeBitmap(&merged);
    for (auto& p : planes)
        V_FreeBitmap(&p);
    return rows;
}

int32_t ReadLayerRecords(REDIRECTED_HANDLE file, psd::_PSDLayerInfoStruct* directory,
                         std::vector<psd::_LayerRecordStruct>* records, uint32_t* nonEmpty) {
    const int32_t result = psd::ReadLayerDirectory(file, directory, nonEmpty);
    if (result != RESULT_SUCCESS)
        return result;
    records->assign(directory->LayerCount, psd::_LayerRecordStruct{});
    // The directory borrows the vector's storage, so records has to outlive its use and must not
    // be resized meanwhile. The first read supplied the count that sized the vector; the second
    // needs this pointer to fill it.
    directory->Records = records->data();
    return psd::ReadLayerDirectory(file, directory, nonEmpty);
}
