// User mask feather: the mask blurred by a Gaussian whose standard deviation follows the feather, the mask's
// default colour filling everything around its rectangle. The blur is separable: each mask row is blurred
// across (padded with the default colour) as it is read, and a window of blurred rows, at most 2r + 1 and
// never more than the mask's own height, is combined down the column for the canvas row asked for. Rows
// beyond the mask's rectangle are the default colour, which the window does not hold.
#include "Render.h"

#include <algorithm>
#include <cmath>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Standard deviation per pixel of feather: the feathered masks of layer_mask_data.psd in the corpus match
// its stored merged image best at 1.0 (0.9 and 1.1 are off by two to three times as much).
constexpr double FEATHER_SIGMA = 1.0;
// The kernel reaches this many standard deviations: what lies beyond weighs less than 1/15000.
constexpr double FEATHER_REACH = 4.0;

} // namespace

struct MaskFeather {
    int32_t Radius;
    int32_t OutLeft, OutRight; // canvas columns the blurred mask is worked out for
    int32_t InLeft, InRight;   // mask columns read for them
    uint32_t WindowRows;       // blurred mask rows held
    float* Kernel;             // 2 r + 1 weights summing to 1
    float* Window;             // WindowRows rows of OutRight - OutLeft, mask row r in slot (r - top) % rows
    float* Line;               // one mask row padded by r on both sides with the default colour
    float* Row;                // the blurred mask of canvas row RowY
    uint8_t* Samples;          // one mask row as read
    int64_t NextRow;           // canvas row of the next mask row to read
    int64_t RowY;
    bool RowValid;
};

int32_t MaskFeatherRadius(double feather) {
    // NaN fails both comparisons and counts as no feather.
    if (!(feather > 0.0))
        return 0;
    if (feather > MASK_FEATHER_LIMIT)
        feather = MASK_FEATHER_LIMIT;
    return int32_t(std::ceil(FEATHER_REACH * FEATHER_SIGMA * feather));
}

namespace {

struct FeatherExtent {
    int64_t OutLeft, OutRight, InLeft, InRight, Rows, WindowRows;
};

FeatherExtent ExtentOf(const RenderMask& mask, int32_t radius, int32_t width) {
    FeatherExtent e{};
    const int64_t r = radius;
    e.OutLeft = std::max<int64_t>(0, int64_t(mask.Left) - r);
    e.OutRight = std::min<int64_t>(width, int64_t(mask.Right) + r);
    e.InLeft = std::max<int64_t>(mask.Left, e.OutLeft - r);
    e.InRight = std::min<int64_t>(mask.Right, e.OutRight + r);
    e.Rows = std::max<int64_t>(0, int64_t(mask.Bottom) - mask.Top);
    e.WindowRows = std::min<int64_t>(2 * r + 1, e.Rows);
    return e;
}

} // namespace

void PlanMaskFeather(RenderMask* mask, int32_t width, uint64_t* work, uint32_t* notes) {
    const int32_t radius = MaskFeatherRadius(mask->Feather);
    mask->Feather = radius == 0 ? 0.0 : std::min(mask->Feather, MASK_FEATHER_LIMIT);
    if (radius == 0 || !mask->Present)
        return;
    const FeatherExtent e = ExtentOf(*mask, radius, width);
    if (e.Rows == 0 || e.OutLeft >= e.OutRight || e.InLeft >= e.InRight) {
        // Nothing of the mask's edge reaches the canvas: the default colour as it is.
        mask->Feather = 0.0;
        return;
    }
    const uint64_t outWidth = uint64_t(e.OutRight - e.OutLeft);
    const uint64_t taps = uint64_t(2 * radius + 1);
    // Across: every mask row; down: every canvas row the blurred edge reaches.
    const uint64_t cost = outWidth * taps * (uint64_t(e.Rows) * 2 + 2 * uint64_t(radius));
    const uint64_t window = uint64_t(e.WindowRows) * outWidth * sizeof(float);
    if (window > MASK_FEATHER_WINDOW_LIMIT || cost > MASK_FEATHER_WORK_LIMIT - *work) {
        mask->Feather = 0.0;
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        return;
    }
    *work += cost;
}

namespace {

int32_t OpenFeather(const RenderMask& mask, uint32_t sampleBytes, int32_t width, MaskFeather** out) {
    const int32_t radius = MaskFeatherRadius(mask.Feather);
    const FeatherExtent e = ExtentOf(mask, radius, width);
    const uint64_t outWidth = uint64_t(e.OutRight - e.OutLeft);
    const uint64_t taps = uint64_t(2 * radius + 1);
    const uint64_t floats = taps + uint64_t(e.WindowRows) * outWidth + (outWidth + taps) + outWidth;
    const uint64_t bytes =
        sizeof(MaskFeather) + floats * sizeof(float) + uint64_t(e.InRight - e.InLeft) * sampleBytes;
    uint8_t* block = static_cast<uint8_t*>(RENDER_ALLOC(bytes, 1));
    if (block == nullptr)
        return RESULT_NO_MEMORY;
    MaskFeather* f = reinterpret_cast<MaskFeather*>(block);
    f->Radius = radius;
    f->OutLeft = int32_t(e.OutLeft);
    f->OutRight = int32_t(e.OutRight);
    f->InLeft = int32_t(e.InLeft);
    f->InRight = int32_t(e.InRight);
    f->WindowRows = uint32_t(e.WindowRows);
    f->Kernel = reinterpret_cast<float*>(block + sizeof(MaskFeather));
    f->Window = f->Kernel + taps;
    f->Line = f->Window + uint64_t(e.WindowRows) * outWidth;
    f->Row = f->Line + outWidth + taps;
    f->Samples = reinterpret_cast<uint8_t*>(f->Row + outWidth);
    f->NextRow = mask.Top;
    f->RowY = 0;
    f->RowValid = false;
    // Sampled Gaussian, normalised so that a flat mask stays flat.
    const double sigma = FEATHER_SIGMA * std::min(mask.Feather, MASK_FEATHER_LIMIT);
    double sum = 0.0;
    for (int32_t k = -radius; k <= radius; ++k)
        sum += std::exp(-double(k) * double(k) / (2.0 * sigma * sigma));
    for (int32_t k = -radius; k <= radius; ++k)
        f->Kernel[k + radius] = float(std::exp(-double(k) * double(k) / (2.0 * sigma * sigma)) / sum);
    *out = f;
    return RESULT_SUCCESS;
}

// Reads mask row r (canvas row) and blurs it across into its window slot.
int32_t ReadBlurredRow(REDIRECTED_HANDLE file, const RenderMask& mask, MaskFeather* f,
                       ChannelRowCursor* cursor, uint32_t sampleBytes, int64_t r, uint8_t* packed) {
    const uint32_t maskRow = uint32_t(r - mask.Top);
    while (cursor->NextRow < maskRow) {
        const int32_t result = SkipCursorRow(file, cursor);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const uint32_t count = uint32_t(f->InRight - f->InLeft);
    const int32_t result = ReadCursorRow(file, cursor, uint32_t(f->InLeft - mask.Left) * sampleBytes,
                                         count * sampleBytes, packed, f->Samples);
    if (result != RESULT_SUCCESS)
        return result;
    const int32_t radius = f->Radius;
    const uint32_t outWidth = uint32_t(f->OutRight - f->OutLeft);
    const uint32_t lineWidth = outWidth + 2 * uint32_t(radius);
    const float outside = float(mask.DefaultColor) * (1.0f / 255.0f);
    // Line[j] is canvas column OutLeft - r + j.
    for (uint32_t j = 0; j < lineWidth; ++j)
        f->Line[j] = outside;
    float* in = f->Line + (f->InLeft - (f->OutLeft - radius));
    for (uint32_t i = 0; i < count; ++i)
        in[i] = sampleBytes == 2
                    ? float((uint32_t(f->Samples[2 * i]) << 8) | f->Samples[2 * i + 1]) * (1.0f / 65535.0f)
                    : float(f->Samples[i]) * (1.0f / 255.0f);
    float* slot = f->Window + uint64_t(maskRow % f->WindowRows) * outWidth;
    for (uint32_t x = 0; x < outWidth; ++x) {
        float sum = 0.0f;
        const float* from = f->Line + x;
        for (int32_t k = 0; k <= 2 * radius; ++k)
            sum += f->Kernel[k] * from[k];
        slot[x] = sum;
    }
    return RESULT_SUCCESS;
}

// The blurred mask of canvas row y into f->Row; rows must come in increasing order.
int32_t BlurRow(REDIRECTED_HANDLE file, const RenderMask& mask, MaskFeather* f, ChannelRowCursor* cursor,
                uint32_t sampleBytes, int64_t y, uint8_t* packed) {
    if (f->RowValid && y < f->RowY)
        return RESULT_BAD_FORMAT;
    const int64_t radius = f->Radius;
    const int64_t first = std::max<int64_t>(mask.Top, y - radius);
    const int64_t last = std::min<int64_t>(int64_t(mask.Bottom) - 1, y + radius);
    if (f->NextRow < first)
        f->NextRow = first;
    for (; f->NextRow <= last; ++f->NextRow) {
        const int32_t result = ReadBlurredRow(file, mask, f, cursor, sampleBytes, f->NextRow, packed);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const uint32_t outWidth = uint32_t(f->OutRight - f->OutLeft);
    // Rows of the kernel off the mask's rectangle are the default colour.
    float inside = 0.0f;
    for (int64_t r = first; r <= last; ++r)
        inside += f->Kernel[r - y + radius];
    const float base = (1.0f - inside) * float(mask.DefaultColor) * (1.0f / 255.0f);
    for (uint32_t x = 0; x < outWidth; ++x)
        f->Row[x] = base;
    for (int64_t r = first; r <= last; ++r) {
        const float weight = f->Kernel[r - y + radius];
        const float* slot = f->Window + uint64_t(uint32_t(r - mask.Top) % f->WindowRows) * outWidth;
        for (uint32_t x = 0; x < outWidth; ++x)
            f->Row[x] += weight * slot[x];
    }
    f->RowY = y;
    f->RowValid = true;
    return RESULT_SUCCESS;
}

} // namespace

int32_t ApplyFeatheredMask(REDIRECTED_HANDLE file, RenderMask* mask, ChannelRowCursor* cursor,
                           uint32_t sampleBytes, int32_t width, int32_t y, int32_t left, int32_t right,
                           uint8_t* packed, float* coverage) {
    if (mask->Blur == nullptr) {
        const int32_t result = OpenFeather(*mask, sampleBytes, width, &mask->Blur);
        if (result != RESULT_SUCCESS)
            return result;
    }
    MaskFeather* f = mask->Blur;
    const float density = float(mask->Density) * (1.0f / 255.0f);
    const float outside = 1.0f - density * (1.0f - float(mask->DefaultColor) * (1.0f / 255.0f));
    const bool near =
        int64_t(y) >= int64_t(mask->Top) - f->Radius && int64_t(y) < int64_t(mask->Bottom) + f->Radius;
    int32_t from = left, to = left;
    if (near) {
        if (!f->RowValid || f->RowY != y) {
            const int32_t result = BlurRow(file, *mask, f, cursor, sampleBytes, y, packed);
            if (result != RESULT_SUCCESS)
                return result;
        }
        from = std::max(left, f->OutLeft);
        to = std::min(right, f->OutRight);
        if (from >= to)
            from = to = left;
    }
    for (int32_t x = left; x < from; ++x)
        coverage[x] *= outside;
    for (int32_t x = from; x < to; ++x)
        coverage[x] *= 1.0f - density * (1.0f - f->Row[x - f->OutLeft]);
    for (int32_t x = to; x < right; ++x)
        coverage[x] *= outside;
    return RESULT_SUCCESS;
}

void FreeMaskFeather(RenderMask* mask) {
    if (mask->Blur != nullptr)
        RENDER_FREE(mask->Blur);
    mask->Blur = nullptr;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
