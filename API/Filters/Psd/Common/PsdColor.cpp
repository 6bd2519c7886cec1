// Row colour conversion: CMYK and Lab rows (of the composite, and of a composed Lab layer) become three-byte
// red, green, blue pixels through the host's colour converter. The parameter record and its blocks are laid
// out as the converter expects them.
#include "PsdLoad.h"
#include "Threads/SplitWork.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t COMMON_PARAMS_BYTES = 20;
constexpr uint32_t CMYK_PARAMS_BYTES = 12;
constexpr uint32_t LAB_PARAMS_BYTES = 32;
constexpr uint32_t CONVERSION_METHOD_CMYK = 2;
constexpr uint32_t CONVERSION_METHOD_LAB = 1;
constexpr uint32_t CONVERSION_SAMPLE_BITS = 8;
constexpr uint32_t COMMON_PARAMS_FIRST = 50;

// A zero-filled block holding the given 32-bit fields, or null.
void* AllocateParamBlock(uint32_t bytes, const uint32_t* fields, uint32_t fieldCount) {
    void* block = PSD_ALLOC(bytes, 1);
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, bytes);
    std::memcpy(block, fields, fieldCount * sizeof(uint32_t));
    return block;
}

// The converter writes three bytes per pixel at the start of the target, and the row is copied back over
// size bytes: the scratch row holds both. It is taken by the first row and kept for the load.
uint8_t* ScratchRow(PSDLoadState* state, uint64_t bytes) {
    if (bytes > 0xFFFFFFFFu)
        return nullptr;
    if (state->ConvertScratch != nullptr && state->ConvertScratchSize >= bytes)
        return state->ConvertScratch;
    if (state->ConvertScratch != nullptr) {
        PSD_FREE(state->ConvertScratch);
        state->ConvertScratch = nullptr;
        state->ConvertScratchSize = 0;
    }
    uint8_t* scratch = static_cast<uint8_t*>(PSD_ALLOC(bytes, 1));
    if (scratch == nullptr)
        return nullptr;
    std::memset(scratch, 0, size_t(bytes));
    state->ConvertScratch = scratch;
    state->ConvertScratchSize = uint32_t(bytes);
    return scratch;
}

// The file stores inks inverted (0 = full ink); the converter wants 0 = no ink. Eight bytes at a time, then
// the rest.
void InvertInks(uint8_t* row, uint32_t size) {
    uint32_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, row + i, 8);
        word = ~word;
        std::memcpy(row + i, &word, 8);
    }
    for (; i < size; ++i)
        row[i] = uint8_t(~row[i]);
}

// Share `share` of the block's rows, a contiguous run of them.
void ConvertBlockShare(void* context, int32_t share, int32_t shares) {
    const RowBlockConversion& b = *static_cast<const RowBlockConversion*>(context);
    const bool cmyk = b.State->Header.ColorMode == PSD_MODE_CMYK;
    const int64_t first = int64_t(b.Rows) * share / shares, last = int64_t(b.Rows) * (share + 1) / shares;
    for (int64_t i = first; i < last; ++i) {
        uint8_t* in = b.In + size_t(i) * b.InBytes;
        if (cmyk)
            InvertInks(in, b.InBytes);
        V_ClrConvert(b.State->Converter, in, b.Out + size_t(i) * b.OutBytes, b.Width, 1, 0, 0);
    }
}

int32_t ConvertRow(PSDLoadState* state, uint8_t* row, int32_t width, uint32_t size,
                   uint32_t sourcePixelBytes) {
    if (width <= 0)
        return RESULT_SUCCESS;
    // The converter reads width source pixels from the row.
    if (uint64_t(width) * sourcePixelBytes > size || state->Converter == nullptr)
        return RESULT_BAD_FORMAT;
    const uint64_t target = uint64_t(width) * 3;
    uint8_t* scratch = ScratchRow(state, target > size ? target : size);
    if (scratch == nullptr)
        return RESULT_NO_MEMORY;
    V_ClrConvert(state->Converter, row, scratch, width, 1, 0, 0);
    std::memcpy(row, scratch, size);
    return RESULT_SUCCESS;
}

} // namespace

int32_t InitRowConverter(PSDLoadState* state) {
    _CONVERSION_PARAMS& params = state->ConversionParams;
    const bool lab = state->Header.ColorMode == PSD_MODE_LAB;
    if (lab)
        std::memset(&params, 0, sizeof params);
    params.StructSize = CONVERSION_PARAMS_SIZE;
    params.Method = lab ? CONVERSION_METHOD_LAB : CONVERSION_METHOD_CMYK;
    params.SourceKind = params.Method;

    const uint32_t common[] = {COMMON_PARAMS_FIRST};
    params.CommonParams = AllocateParamBlock(COMMON_PARAMS_BYTES, common, 1);
    if (params.CommonParams == nullptr)
        return RESULT_NO_MEMORY;
    if (lab) {
        const uint32_t fields[] = {LAB_PARAMS_BYTES, 16, 0, 100, 130, 260, 130, 260};
        params.LabParams = AllocateParamBlock(LAB_PARAMS_BYTES, fields, 8);
        if (params.LabParams == nullptr)
            return RESULT_NO_MEMORY;
    } else {
        const uint32_t fields[] = {CMYK_PARAMS_BYTES, 250, 1};
        params.CmykParams = AllocateParamBlock(CMYK_PARAMS_BYTES, fields, 3);
        if (params.CmykParams == nullptr)
            return RESULT_NO_MEMORY;
        if (state->Profile.Status == PROFILE_USABLE && state->Profile.Data != nullptr) {
            params.SourceProfile = state->Profile.Data;
            params.SourceProfileSize = state->Profile.Size;
        }
    }
    params.SampleBits = CONVERSION_SAMPLE_BITS;
    return V_ClrInit(&state->Converter, lab ? CLR_KIND_LAB : CLR_KIND_CMYK, CLR_KIND_RGB, &params);
}

int32_t ConvertCmykRow(PSDLoadState* state, uint8_t* row, int32_t width, uint32_t size) {
    InvertInks(row, size);
    return ConvertRow(state, row, width, size, 4);
}

int32_t ConvertLabRow(PSDLoadState* state, uint8_t* row, int32_t width, uint32_t size) {
    return ConvertRow(state, row, width, size, 3);
}

void PostRowBlockConversion(SplitWork* work, RowBlockConversion* block) {
    PostSplitWork(work, ConvertBlockShare, block);
}

int32_t ConvertLabLayer(PSDLoadState* state, _BITMAPHANDLE* layer) {
    // Composition leaves L, a and b in the three bytes of each pixel.
    if (layer->BitsPerPixel != 24 || layer->Width < 0 || layer->BytesPerLine < 0)
        return RESULT_BAD_FORMAT;
    const uint32_t bytes = uint32_t(layer->BytesPerLine);
    uint8_t* row = static_cast<uint8_t*>(PSD_ALLOC(bytes ? bytes : 1, 1));
    if (row == nullptr)
        return RESULT_NO_MEMORY;
    int32_t result = RESULT_SUCCESS;
    for (int32_t r = 0; r < layer->Height && result == RESULT_SUCCESS; ++r) {
        int64_t moved = V_GetBitmapRow(layer, row, r, bytes);
        if (moved != int64_t(bytes)) {
            result = moved < 0 ? int32_t(moved) : RESULT_BAD_FORMAT;
            break;
        }
        result = ConvertLabRow(state, row, layer->Width, bytes);
        if (result != RESULT_SUCCESS)
            break;
        moved = V_PutBitmapRow(layer, row, r, bytes);
        if (moved != int64_t(bytes))
            result = moved < 0 ? int32_t(moved) : RESULT_BAD_FORMAT;
    }
    PSD_FREE(row);
    return result;
}

void FreeRowConverter(PSDLoadState* state) {
    _CONVERSION_PARAMS& params = state->ConversionParams;
    if (params.CommonParams != nullptr) {
        PSD_FREE(params.CommonParams);
        params.CommonParams = nullptr;
    }
    if (params.CmykParams != nullptr) {
        PSD_FREE(params.CmykParams);
        params.CmykParams = nullptr;
    }
    if (params.LabParams != nullptr) {
        PSD_FREE(params.LabParams);
        params.LabParams = nullptr;
    }
    if (state->Converter != nullptr) {
        V_ClrFree(state->Converter);
        state->Converter = nullptr;
    }
    if (state->ConvertScratch != nullptr) {
        PSD_FREE(state->ConvertScratch);
        state->ConvertScratch = nullptr;
        state->ConvertScratchSize = 0;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
