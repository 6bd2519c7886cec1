// The row-by-row compositor: for each row of the document, every layer and group that reaches the row is
// drawn into a row of colour and transparency (0..1 floats, straight colour), bottom first, and the finished
// row is laid over white and delivered in the composite image's layout. Memory is a few rows per group level
// and the channel cursors of the layers; work follows the area the layers cover.
//
// Drawing one source over a backdrop (transparency as, ab; colours Cs, Cb; B the blend mode's colour):
//   ao = as + ab (1 - as),  Co = (as (1 - ab) Cs + as ab B(Cb, Cs) + (1 - as) ab Cb) / ao.
// A layer's as is its transparency times its user masks, opacity and fill opacity. Clipped layers take the
// shape of their base as well (its transparency, masks and opacity, not its fill). A group with its own mode
// is drawn into a transparent row and that row blended like a layer; a pass-through group draws into what
// lies below it, and its opacity and mask fade the result back towards that backdrop.
#include "Render.h"

#include "../Channel.h"
#include "../PsdDeclaredData.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t PACKED_SCRATCH = 0x10000;
constexpr int32_t MAX_COLOR_CHANNELS = 4;

struct Span {
    int32_t Left = 0, Right = 0;
};

struct Renderer {
    REDIRECTED_HANDLE File;
    RenderTree* Tree;
    int32_t K; // colour channels
    int32_t P; // floats per pixel: colour, then transparency
    int32_t Width;
    uint32_t SampleBytes;
    float* Levels[1 + 64 + 1]; // row per group level (0: the document)
    // Per level: the transparency of what was drawn into the level's row since it was begun, without the
    // backdrop a pass-through group starts from (its own shape, when it is a clipping base).
    float* Shapes[1 + 64 + 1];
    uint32_t LevelCount;
    float* Clips[1 + 64 + 1]; // clipping base shape per level
    Span ClipSpans[1 + 64 + 1];
    float* Source;                 // a layer's colour row
    float* Coverage;               // a layer's transparency row
    float* Ones;                   // 1 everywhere: the clip of the layers inside a clipping group
    float* ClipGroups[1 + 64 + 1]; // a clipping group's own row per level
    uint8_t* Samples;              // one decoded channel row
    uint8_t* Packed;
    double* VectorAccumulate; // a vector mask's area sums, width + 2
    float* VectorShape;       // a vector mask's coverage row
    float* StrokeFill;        // a stroked shape's path coverage row
    float* StrokeBand;        // its stroke's transparency row
};

// ---------------------------------------------------------------------------------------------
// Channel cursors of every record, found by walking the channel data in record order.
// ---------------------------------------------------------------------------------------------
void RecordChannelExtent(const _LayerRecordStruct& record, int16_t id, uint64_t* width, uint64_t* height) {
    int64_t w = 0, h = 0;
    LayerChannelExtent(record, id, &w, &h);
    // An inverted rectangle stores nothing.
    *width = w < 0 ? 0 : uint64_t(w);
    *height = h < 0 ? 0 : uint64_t(h);
}

float Sample(const uint8_t* samples, uint32_t i, uint32_t sampleBytes) {
    if (sampleBytes == 2)
        return float((uint32_t(samples[2 * i]) << 8) | samples[2 * i + 1]) * (1.0f / 65535.0f);
    return float(samples[i]) * (1.0f / 255.0f);
}

// Brings the cursor to row r (skipping rows not drawn) and reads columns [left, right) of the channel's
// extent, whose first column is at canvas column origin.
int32_t ReadChannelWindow(Renderer* renderer, ChannelRowCursor* cursor, uint32_t r, int32_t origin,
                          int32_t left, int32_t right) {
    while (cursor->NextRow < r) {
        const int32_t result = SkipCursorRow(renderer->File, cursor);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const uint32_t skip = uint32_t(int64_t(left) - origin) * renderer->SampleBytes;
    const uint32_t keep = uint32_t(right - left) * renderer->SampleBytes;
    return ReadCursorRow(renderer->File, cursor, skip, keep, renderer->Packed, renderer->Samples);
}

// Multiplies coverage[left, right) by the user mask of a node for row y.
int32_t ApplyMask(Renderer* renderer, const RenderMask& mask, ChannelRowCursor* cursor, int32_t y,
                  int32_t left, int32_t right, float* coverage) {
    // Density d: 1 - d (1 - m).
    const float density = float(mask.Density) * (1.0f / 255.0f);
    const float outside = 1.0f - density * (1.0f - float(mask.DefaultColor) * (1.0f / 255.0f));
    int32_t inLeft = mask.Left > left ? mask.Left : left;
    int32_t inRight = mask.Right < right ? mask.Right : right;
    const bool rowInside = cursor != nullptr && y >= mask.Top && y < mask.Bottom && cursor->Rows != 0;
    if (!rowInside || inLeft >= inRight)
        inLeft = inRight = left;
    for (int32_t x = left; x < inLeft; ++x)
        coverage[x] *= outside;
    for (int32_t x = inRight; x < right; ++x)
        coverage[x] *= outside;
    if (inLeft >= inRight)
        return RESULT_SUCCESS;
    const int32_t result =
        ReadChannelWindow(renderer, cursor, uint32_t(y - mask.Top), mask.Left, inLeft, inRight);
    if (result != RESULT_SUCCESS)
        return result;
    for (int32_t x = inLeft; x < inRight; ++x)
        coverage[x] *=
            1.0f - density * (1.0f - Sample(renderer->Samples, uint32_t(x - inLeft), renderer->SampleBytes));
    return RESULT_SUCCESS;
}

// The node's masks over [left, right) of row y, into coverage: its user masks, then its vector mask.
int32_t ApplyMasks(Renderer* renderer, const RenderNode& node, int32_t y, int32_t left, int32_t right,
                   float* coverage) {
    RenderNode& holder = renderer->Tree->Nodes[node.Record];
    // A stroked shape has its path applied with its stroke.
    if (holder.Vector.Present && !holder.Stroke.Present)
        ApplyVectorMask(&holder.Vector, renderer->Width, y, left, right, renderer->VectorAccumulate,
                        renderer->VectorShape, coverage);
    for (const RenderMask& mask : node.Masks) {
        if (!mask.Present)
            continue;
        ChannelRowCursor* cursor = nullptr;
        for (uint32_t c = 0; c < holder.ChannelCount; ++c)
            if (holder.Channels[c].Id == mask.ChannelId)
                cursor = &holder.Channels[c].Cursor;
        // A mask whose channel is missing is its default colour everywhere, feathered or not. The node lives
        // in the tree, which holds the feathered mask's rows.
        const bool feathered = mask.Feather > 0.0 && cursor != nullptr && cursor->Rows != 0;
        const int32_t result = feathered ? ApplyFeatheredMask(renderer->File, const_cast<RenderMask*>(&mask),
                                                              cursor, renderer->SampleBytes, renderer->Width,
                                                              y, left, right, renderer->Packed, coverage)
                                         : ApplyMask(renderer, mask, cursor, y, left, right, coverage);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

// A shape layer's stroke over its fill (none when the fill is off): coverage[left, right) becomes the
// transparency of both, the path included, and source their colour.
void DrawVectorStroke(Renderer* renderer, RenderNode* holder, int32_t y, int32_t left, int32_t right,
                      float* source, float* coverage) {
    float* fill = renderer->StrokeFill;
    float* band = renderer->StrokeBand;
    for (int32_t x = left; x < right; ++x)
        fill[x] = 1.0f;
    ApplyVectorMask(&holder->Vector, renderer->Width, y, left, right, renderer->VectorAccumulate,
                    renderer->VectorShape, fill);
    VectorStrokeRow(&holder->Stroke, y, left, right, fill, band);
    const VectorStroke& stroke = holder->Stroke;
    const int32_t K = renderer->K, P = renderer->P;
    for (int32_t x = left; x < right; ++x) {
        const float a = band[x] * stroke.Opacity;
        const float f = stroke.FillEnabled ? fill[x] * coverage[x] * (1.0f - a) : 0.0f;
        const float out = a + f;
        float* s = source + size_t(x) * P;
        if (out > 0.0f)
            for (int32_t c = 0; c < K; ++c)
                s[c] = (stroke.Colour[c] * a + s[c] * f) / out;
        coverage[x] = out;
    }
}

// Draws source colour with transparency coverage over target, columns [left, right).
void Composite(BlendMode mode, int32_t K, int32_t P, const float* source, const float* coverage,
               float* target, int32_t left, int32_t right) {
    float blended[MAX_COLOR_CHANNELS];
    for (int32_t x = left; x < right; ++x) {
        const float as = coverage[x];
        if (as <= 0.0f)
            continue;
        float* t = target + size_t(x) * P;
        const float* s = source + size_t(x) * P;
        const float ab = t[K];
        if (ab <= 0.0f) {
            for (int32_t c = 0; c < K; ++c)
                t[c] = s[c];
            t[K] = as;
            continue;
        }
        BlendPixel(mode, t, s, K, blended);
        const float ao = as + ab - as * ab;
        const float wSource = as * (1.0f - ab), wBlend = as * ab, wBack = (1.0f - as) * ab;
        for (int32_t c = 0; c < K; ++c)
            t[c] = (wSource * s[c] + wBlend * blended[c] + wBack * t[c]) / ao;
        t[K] = ao;
    }
}

int32_t DrawList(Renderer* renderer, uint32_t level, uint32_t first, uint32_t count, float* target,
                 int32_t y);

// Adds a drawing of transparency coverage[left, right) (times scale[x], when given) to the shape of the
// level whose row target is; rows of clipping groups keep none.
void AddShape(Renderer* renderer, const float* target, const float* coverage, const float* scale,
              int32_t left, int32_t right) {
    for (uint32_t level = 0; level < renderer->LevelCount; ++level) {
        if (renderer->Levels[level] != target)
            continue;
        float* shape = renderer->Shapes[level];
        for (int32_t x = left; x < right; ++x) {
            const float a = scale != nullptr ? coverage[x] * scale[x] : coverage[x];
            shape[x] += a - a * shape[x];
        }
        return;
    }
}

// Intersects [left, right) with the clip span of the level, when clipped.
void ClipColumns(const Renderer* renderer, const float* clip, uint32_t level, int32_t* left, int32_t* right) {
    if (clip == nullptr)
        return;
    const Span& span = renderer->ClipSpans[level];
    *left = *left > span.Left ? *left : span.Left;
    *right = *right < span.Right ? *right : span.Right;
}

// A clipping base (shapeOut set) is drawn into its clipping group's own row: its transparency and masks
// are the group's shape (written to shapeOut), and within that shape it covers by its fill opacity. Its
// opacity and mode apply when the group is laid down.
int32_t DrawLayer(Renderer* renderer, const RenderNode& node, uint32_t level, float* target, int32_t y,
                  const float* clip, float* shapeOut) {
    int32_t left = node.SpanLeft, right = node.SpanRight;
    ClipColumns(renderer, clip, level, &left, &right);
    if (left >= right)
        return RESULT_SUCCESS;
    const int32_t K = renderer->K, P = renderer->P;
    float* source = renderer->Source;
    float* coverage = renderer->Coverage;
    for (int32_t x = left; x < right; ++x) {
        coverage[x] = 1.0f;
        for (int32_t c = 0; c < K; ++c)
            source[size_t(x) * P + c] = 0.0f;
    }
    RenderNode& holder = renderer->Tree->Nodes[node.Record];
    const uint32_t r = uint32_t(y - node.Top);
    if (node.SolidFill)
        for (int32_t x = left; x < right; ++x)
            for (int32_t c = 0; c < K; ++c)
                source[size_t(x) * P + c] = node.FillColour[c];
    if (node.Gradient != nullptr)
        GradientRow(*node.Gradient, y, left, right, K, P, source, coverage);
    if (node.Pattern != nullptr)
        PatternRow(*node.Pattern, y, left, right, K, P, source);
    const bool fills = node.SolidFill || node.Gradient != nullptr || node.Pattern != nullptr;
    for (uint32_t i = 0; i < holder.ChannelCount && !fills; ++i) {
        RenderChannel& channel = holder.Channels[i];
        const int16_t id = channel.Id;
        if (id != CHANNEL_ID_TRANSPARENCY && (id < 0 || id >= K))
            continue;
        if (channel.Cursor.Rows == 0)
            continue;
        const int32_t result = ReadChannelWindow(renderer, &channel.Cursor, r, node.Left, left, right);
        if (result != RESULT_SUCCESS)
            return result;
        const uint8_t* samples = renderer->Samples;
        const uint32_t bytes = renderer->SampleBytes;
        if (id == CHANNEL_ID_TRANSPARENCY) {
            for (int32_t x = left; x < right; ++x)
                coverage[x] = Sample(samples, uint32_t(x - left), bytes);
        } else {
            for (int32_t x = left; x < right; ++x)
                source[size_t(x) * P + id] = Sample(samples, uint32_t(x - left), bytes);
        }
    }
    if (holder.Stroke.Present)
        DrawVectorStroke(renderer, &holder, y, left, right, source, coverage);
    // A clipping base whose interior effects blend as a group has its overlay laid over the whole group.
    if (holder.Overlay.Present && !(shapeOut != nullptr && node.InteriorEffectsAsGroup))
        ApplyColourOverlay(holder.Overlay, K, P, left, right, source);
    int32_t result = ApplyMasks(renderer, node, y, left, right, coverage);
    if (result != RESULT_SUCCESS)
        return result;
    const float opacity = float(node.Opacity) * (1.0f / 255.0f);
    const float fill = float(node.Fill) * (1.0f / 255.0f);
    if (shapeOut != nullptr) {
        for (int32_t x = left; x < right; ++x) {
            shapeOut[x] = coverage[x];
            coverage[x] = fill;
        }
        renderer->ClipSpans[level] = Span{left, right};
        Composite(BlendMode::Normal, K, P, source, coverage, target, left, right);
        return RESULT_SUCCESS;
    }
    for (int32_t x = left; x < right; ++x) {
        float shape = coverage[x] * opacity * fill;
        if (clip != nullptr)
            shape *= clip[x];
        coverage[x] = shape;
    }
    Composite(node.Mode, K, P, source, coverage, target, left, right);
    AddShape(renderer, target, coverage, nullptr, left, right);
    return RESULT_SUCCESS;
}

bool HasMask(const RenderNode& node) {
    return node.Masks[0].Present || node.Masks[1].Present;
}

// A clipping base (shapeOut set) is drawn into its clipping group's own row, as DrawLayer draws a layer
// base: the group's own shape and masks are the clipping group's shape, its fill the row's transparency
// within that shape; opacity and mode apply when the clipping group is laid down (a pass-through base
// normally, its children having met the backdrop already).
int32_t DrawGroup(Renderer* renderer, const RenderNode& node, uint32_t level, float* target, int32_t y,
                  const float* clip, float* shapeOut) {
    const bool passThrough = node.Mode == BlendMode::PassThrough && shapeOut == nullptr;
    const Artboard& board = node.Board;
    if (passThrough && node.Opacity == 255 && node.Fill == 255 && !HasMask(node) && clip == nullptr &&
        !board.Present)
        return DrawList(renderer, level + 1, node.FirstChild, node.ChildCount, target, y);
    int32_t left = node.SpanLeft, right = node.SpanRight;
    ClipColumns(renderer, clip, level, &left, &right);
    // An artboard's content is clipped to its rectangle.
    if (board.Present) {
        if (y < board.Top || y >= board.Bottom)
            return RESULT_SUCCESS;
        left = left > board.Left ? left : board.Left;
        right = right < board.Right ? right : board.Right;
    }
    if (left >= right)
        return RESULT_SUCCESS;
    const int32_t K = renderer->K, P = renderer->P;
    float* own = renderer->Levels[level + 1];
    float* ownShape = renderer->Shapes[level + 1];
    std::memset(ownShape + left, 0, size_t(right - left) * sizeof(float));
    // A pass-through base starts from the backdrop as well: its clipping group's row, target, holds nothing.
    const float* backdrop = shapeOut != nullptr ? renderer->Levels[level] : target;
    if (passThrough || (shapeOut != nullptr && node.Mode == BlendMode::PassThrough))
        std::memcpy(own + size_t(left) * P, backdrop + size_t(left) * P,
                    size_t(right - left) * P * sizeof(float));
    else
        std::memset(own + size_t(left) * P, 0, size_t(right - left) * P * sizeof(float));
    if (board.Present && board.Background) {
        // The artboard's background, under its content.
        float* colour = renderer->Source;
        float* cover = renderer->Coverage;
        for (int32_t x = left; x < right; ++x) {
            for (int32_t c = 0; c < K; ++c)
                colour[size_t(x) * P + c] = board.Colour[c < 4 ? c : 3];
            cover[x] = 1.0f;
        }
        Composite(BlendMode::Normal, K, P, colour, cover, own, left, right);
        AddShape(renderer, own, cover, nullptr, left, right);
    }
    int32_t result = DrawList(renderer, level + 1, node.FirstChild, node.ChildCount, own, y);
    if (result != RESULT_SUCCESS)
        return result;
    float* fade = renderer->Coverage;
    if (shapeOut != nullptr) {
        for (int32_t x = left; x < right; ++x)
            fade[x] = 1.0f;
        result = ApplyMasks(renderer, node, y, left, right, fade);
        if (result != RESULT_SUCCESS)
            return result;
        const float fill = float(node.Fill) * (1.0f / 255.0f);
        for (int32_t x = left; x < right; ++x) {
            const float g = ownShape[x];
            shapeOut[x] = fade[x] * g;
            fade[x] = fill;
            // A pass-through base's colour is what its children made of the backdrop with the backdrop's
            // part taken out again: c + (c - b) (ab / g - ab), so that laid over the backdrop by its shape g
            // it gives back the pass-through result, and clipped layers meet that colour.
            if (node.Mode != BlendMode::PassThrough || g <= 0.0f)
                continue;
            float* o = own + size_t(x) * P;
            const float* b = backdrop + size_t(x) * P;
            const float weight = b[K] / g - b[K];
            for (int32_t c = 0; c < K; ++c) {
                const float v = o[c] + (o[c] - b[c]) * weight;
                o[c] = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
            }
        }
        renderer->ClipSpans[level] = Span{left, right};
        Composite(BlendMode::Normal, K, P, own, fade, target, left, right);
        return RESULT_SUCCESS;
    }
    // The group's fading: opacity and fill, its masks, the clipping base.
    const float opacity = float(node.Opacity) * float(node.Fill) * (1.0f / (255.0f * 255.0f));
    for (int32_t x = left; x < right; ++x)
        fade[x] = clip != nullptr ? opacity * clip[x] : opacity;
    result = ApplyMasks(renderer, node, y, left, right, fade);
    if (result != RESULT_SUCCESS)
        return result;
    if (!passThrough) {
        for (int32_t x = left; x < right; ++x)
            fade[x] *= own[size_t(x) * P + K];
        Composite(node.Mode, K, P, own, fade, target, left, right);
        AddShape(renderer, target, fade, nullptr, left, right);
        return RESULT_SUCCESS;
    }
    // Pass-through: between the backdrop and what the children made of it, in premultiplied terms.
    for (int32_t x = left; x < right; ++x) {
        const float f = fade[x];
        float* t = target + size_t(x) * P;
        const float* o = own + size_t(x) * P;
        const float a = t[K] + (o[K] - t[K]) * f;
        for (int32_t c = 0; c < K; ++c) {
            const float premultiplied = t[c] * t[K] + (o[c] * o[K] - t[c] * t[K]) * f;
            t[c] = a > 0.0f ? premultiplied / a : 0.0f;
        }
        t[K] = a;
    }
    AddShape(renderer, target, fade, renderer->Shapes[level + 1], left, right);
    return RESULT_SUCCESS;
}

int32_t DrawNode(Renderer* renderer, const RenderNode& node, uint32_t level, float* target, int32_t y,
                 const float* clip, float* shapeOut) {
    if (shapeOut != nullptr)
        renderer->ClipSpans[level] = Span{};
    if (y < node.SpanTop || y >= node.SpanBottom || node.SpanLeft >= node.SpanRight)
        return RESULT_SUCCESS;
    if (node.Kind == RenderNodeKind::Group)
        return DrawGroup(renderer, node, level, target, y, clip, shapeOut);
    return DrawLayer(renderer, node, level, target, y, clip, shapeOut);
}

// A layer and the clipped layers above it, drawn as one: the base and its clipped layers are composed in
// the group's own row within the base's shape, and the row is laid over the target by the base's mode and
// opacity, so that clipped layers meet the base and not what lies below it.
int32_t DrawClippingGroup(Renderer* renderer, uint32_t level, const RenderNode& base, uint32_t first,
                          uint32_t count, float* target, int32_t y) {
    if (!base.Visible || y < base.SpanTop || y >= base.SpanBottom || base.SpanLeft >= base.SpanRight)
        return RESULT_SUCCESS;
    const RenderTree* tree = renderer->Tree;
    const int32_t K = renderer->K, P = renderer->P;
    const int32_t left = base.SpanLeft, right = base.SpanRight;
    float* own = renderer->ClipGroups[level];
    float* shape = renderer->Clips[level];
    std::memset(own + size_t(left) * P, 0, size_t(right - left) * P * sizeof(float));
    int32_t result = base.Kind == RenderNodeKind::Group
                         ? DrawGroup(renderer, base, level, own, y, nullptr, shape)
                         : DrawLayer(renderer, base, level, own, y, nullptr, shape);
    for (uint32_t i = 0; i < count && result == RESULT_SUCCESS; ++i) {
        const RenderNode& clipped = tree->Nodes[tree->ChildOrder[first + i]];
        result = DrawNode(renderer, clipped, level, own, y, renderer->Ones, nullptr);
    }
    if (result != RESULT_SUCCESS)
        return result;
    if (base.Kind == RenderNodeKind::Layer && base.Overlay.Present && base.InteriorEffectsAsGroup)
        ApplyColourOverlay(base.Overlay, K, P, left, right, own);
    float* coverage = renderer->Coverage;
    const float opacity = float(base.Opacity) * (1.0f / 255.0f);
    for (int32_t x = left; x < right; ++x)
        coverage[x] = own[size_t(x) * P + K] * shape[x] * opacity;
    // A pass-through base was composed on its own: its clipping group is laid down normally.
    const BlendMode mode = base.Mode == BlendMode::PassThrough ? BlendMode::Normal : base.Mode;
    Composite(mode, K, P, own, coverage, target, left, right);
    AddShape(renderer, target, coverage, nullptr, left, right);
    return RESULT_SUCCESS;
}

int32_t DrawList(Renderer* renderer, uint32_t level, uint32_t first, uint32_t count, float* target,
                 int32_t y) {
    const RenderTree* tree = renderer->Tree;
    for (uint32_t i = 0; i < count; ++i) {
        const RenderNode& node = tree->Nodes[tree->ChildOrder[first + i]];
        uint32_t clipped = 0;
        while (i + 1 + clipped < count && tree->Nodes[tree->ChildOrder[first + i + 1 + clipped]].Clipped)
            ++clipped;
        // A layer or group with clipped layers above it is drawn with them; a clipped layer with nothing
        // below it to clip to is drawn as it is.
        const int32_t result =
            clipped != 0 ? DrawClippingGroup(renderer, level, node, first + i + 1, clipped, target, y)
                         : DrawNode(renderer, node, level, target, y, nullptr, nullptr);
        if (result != RESULT_SUCCESS)
            return result;
        i += clipped;
    }
    return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Set-up.
// ---------------------------------------------------------------------------------------------
// Spans of every node, bottom-up: a layer's rectangle on the canvas, a group's the union of its children's.
// Hidden nodes draw nothing. Layers are drawn from their stored pixels even when their flags call them
// irrelevant to the picture: shape layers are flagged so and their pixels are their rasterised shape.
// The node's span: the rectangle within the canvas, empty when nothing of it is on the canvas.
void ClampSpan(RenderNode* node, int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t width,
               int32_t height) {
    node->SpanLeft = left > 0 ? left : 0;
    node->SpanRight = right < width ? right : width;
    node->SpanTop = top > 0 ? top : 0;
    node->SpanBottom = bottom < height ? bottom : height;
    if (node->SpanLeft >= node->SpanRight || node->SpanTop >= node->SpanBottom)
        node->SpanLeft = node->SpanRight = node->SpanTop = node->SpanBottom = 0;
}

void ComputeSpan(RenderTree* tree, uint32_t index, uint32_t depth) {
    RenderNode& node = tree->Nodes[index];
    const int32_t width = int32_t(tree->Width), height = int32_t(tree->Height);
    node.SpanLeft = node.SpanRight = node.SpanTop = node.SpanBottom = 0;
    if (!node.Visible)
        return;
    if (node.Kind == RenderNodeKind::Layer &&
        (node.SolidFill || node.Gradient != nullptr || node.Pattern != nullptr)) {
        node.SpanLeft = node.SpanTop = 0;
        node.SpanRight = width;
        node.SpanBottom = height;
        // A shape covers no more than its path's bounds; a gradient aligned with the layer lies over them.
        int32_t left = 0, top = 0, right = 0, bottom = 0;
        if (node.Gradient != nullptr) {
            node.Gradient->BoxLeft = node.Gradient->BoxTop = 0;
            node.Gradient->BoxWidth = width;
            node.Gradient->BoxHeight = height;
        }
        if (node.Pattern != nullptr)
            node.Pattern->OriginX = node.Pattern->OriginY = 0;
        if (node.Vector.Present && VectorMaskBounds(node.Vector, &left, &top, &right, &bottom)) {
            if (node.Gradient != nullptr && node.Gradient->Aligned && right > left && bottom > top) {
                node.Gradient->BoxLeft = left;
                node.Gradient->BoxTop = top;
                node.Gradient->BoxWidth = right - left;
                node.Gradient->BoxHeight = bottom - top;
            }
            if (node.Pattern != nullptr && node.Pattern->Aligned) {
                node.Pattern->OriginX = left;
                node.Pattern->OriginY = top;
            }
            node.SpanLeft = left;
            node.SpanRight = right < width ? right : width;
            node.SpanTop = top;
            node.SpanBottom = bottom < height ? bottom : height;
            // A stroke reaches past the path.
            const int32_t reach = node.Stroke.Present ? VectorStrokeReach(node.Stroke) : 0;
            if (reach > 0 && right > left && bottom > top) {
                node.SpanLeft = left > reach ? left - reach : 0;
                node.SpanRight = right < width - reach ? right + reach : width;
                node.SpanTop = top > reach ? top - reach : 0;
                node.SpanBottom = bottom < height - reach ? bottom + reach : height;
            }
            if (node.SpanLeft >= node.SpanRight || node.SpanTop >= node.SpanBottom)
                node.SpanLeft = node.SpanRight = node.SpanTop = node.SpanBottom = 0;
        }
        return;
    }
    if (node.Kind == RenderNodeKind::Layer) {
        ClampSpan(&node, node.Left, node.Top, node.Right, node.Bottom, width, height);
        return;
    }
    bool any = false;
    for (uint32_t i = 0; i < node.ChildCount; ++i) {
        const uint32_t child = tree->ChildOrder[node.FirstChild + i];
        ComputeSpan(tree, child, depth + 1);
        const RenderNode& c = tree->Nodes[child];
        if (c.SpanLeft >= c.SpanRight)
            continue;
        if (!any) {
            node.SpanLeft = c.SpanLeft;
            node.SpanRight = c.SpanRight;
            node.SpanTop = c.SpanTop;
            node.SpanBottom = c.SpanBottom;
            any = true;
            continue;
        }
        node.SpanLeft = c.SpanLeft < node.SpanLeft ? c.SpanLeft : node.SpanLeft;
        node.SpanRight = c.SpanRight > node.SpanRight ? c.SpanRight : node.SpanRight;
        node.SpanTop = c.SpanTop < node.SpanTop ? c.SpanTop : node.SpanTop;
        node.SpanBottom = c.SpanBottom > node.SpanBottom ? c.SpanBottom : node.SpanBottom;
    }
    // An artboard covers its rectangle with its background, and nothing outside it.
    const Artboard& board = node.Board;
    if (!board.Present)
        return;
    if (board.Background || !any) {
        node.SpanLeft = board.Left;
        node.SpanRight = board.Right;
        node.SpanTop = board.Top;
        node.SpanBottom = board.Bottom;
        if (!board.Background)
            node.SpanLeft = node.SpanRight = 0;
    }
    node.SpanLeft = node.SpanLeft > board.Left ? node.SpanLeft : board.Left;
    node.SpanRight = node.SpanRight < board.Right ? node.SpanRight : board.Right;
    node.SpanTop = node.SpanTop > board.Top ? node.SpanTop : board.Top;
    node.SpanBottom = node.SpanBottom < board.Bottom ? node.SpanBottom : board.Bottom;
    ClampSpan(&node, node.SpanLeft, node.SpanTop, node.SpanRight, node.SpanBottom, width, height);
}

struct RenderBuffers {
    void* Blocks[4 * 66 + 9] = {};
    uint32_t Count = 0;
    ~RenderBuffers() {
        for (uint32_t i = 0; i < Count; ++i)
            RENDER_FREE(Blocks[i]);
    }
    void* Take(uint64_t count, uint64_t size) {
        void* block = RENDER_ALLOC(count == 0 ? 1 : count, size);
        if (block != nullptr) {
            V_MemorySet(block, 0, (count == 0 ? 1 : count) * size);
            Blocks[Count++] = block;
        }
        return block;
    }
};

// How the finished rows are laid out: the composite image's layout for the query's bits per pixel.
struct OutputPlan {
    int32_t Width;
    int32_t Height;
    uint32_t RowAlloc;
    uint32_t AssembleBytes; // CMYK and Lab: bytes the converter takes
    bool Alpha;             // a transparency sample follows the colour
    bool Wide;              // 16-bit samples, little-endian
};

int32_t MakeOutputPlan(const _LOADDISPATCH* load, const PSDLoadState* state, OutputPlan* plan) {
    const PSDHeaderStruct& header = state->Header;
    const _BITMAPHANDLE* bitmap = load->Bitmap;
    const uint16_t mode = header.ColorMode;
    if (mode != PSD_MODE_GRAYSCALE && mode != PSD_MODE_DUOTONE && mode != PSD_MODE_RGB &&
        mode != PSD_MODE_CMYK && mode != PSD_MODE_LAB)
        return RESULT_UNSUPPORTED_MODE;
    if (header.Depth != 8 && header.Depth != 16)
        return RESULT_UNSUPPORTED_BPP;
    const int16_t used = state->UsedChannelCount;
    if ((mode == PSD_MODE_RGB || mode == PSD_MODE_LAB) && used < 3)
        return RESULT_UNSUPPORTED_MODE;
    const int32_t expected = CompositeBitsPerPixel(header, used);
    if (expected < 0)
        return expected;
    if (bitmap->BitsPerPixel != expected || int64_t(bitmap->Width) != int64_t(header.Columns))
        return RESULT_UNSUPPORTED_BPP;
    const uint64_t width = header.Columns;
    plan->Width = bitmap->Width;
    plan->Height = bitmap->Height;
    plan->Wide = expected == 16 || expected == 48 || expected == 64;
    plan->Alpha = expected == 32 || expected == 64;
    const uint64_t hostRow = (uint64_t(expected) * width + 31) / 32 * 4;
    const uint64_t hostLine = bitmap->BytesPerLine > 0 ? uint64_t(bitmap->BytesPerLine) : 0;
    uint64_t rowAlloc = hostRow > hostLine ? hostRow : hostLine;
    // Converted rows: four inks or three Lab samples per pixel, converted in place, then transparency added.
    const uint64_t assemble = width * (mode == PSD_MODE_CMYK ? 4 : 3);
    if (mode == PSD_MODE_CMYK || mode == PSD_MODE_LAB)
        rowAlloc = rowAlloc > assemble + width ? rowAlloc : assemble + width;
    if (rowAlloc >= (uint64_t(1) << 31))
        return RESULT_BAD_FORMAT;
    plan->RowAlloc = uint32_t(rowAlloc);
    plan->AssembleBytes = uint32_t(assemble);
    return RESULT_SUCCESS;
}

inline uint8_t To8(float v) {
    return uint8_t(v * 255.0f + 0.5f);
}

inline uint16_t To16(float v) {
    return uint16_t(v * 65535.0f + 0.5f);
}

// The document row laid over white (the format's matte), in the composite layout.
int32_t EmitRow(PSDLoadState* state, const OutputPlan& plan, const Renderer& renderer, const float* row,
                uint8_t* out, uint8_t* converted) {
    const uint16_t mode = state->Header.ColorMode;
    const int32_t K = renderer.K, P = renderer.P;
    const bool lab = mode == PSD_MODE_LAB;
    const int32_t width = plan.Width;
    const bool converts = mode == PSD_MODE_CMYK || lab;
    uint8_t* o = converts ? converted : out;
    for (int32_t x = 0; x < width; ++x) {
        const float* p = row + size_t(x) * P;
        const float a = p[K];
        for (int32_t c = 0; c < K; ++c) {
            // White is full lightness with neutral a and b for Lab, no ink for CMYK, full value elsewhere.
            const float white = lab && c > 0 ? 0.5f : 1.0f;
            const float v = p[c] * a + white * (1.0f - a);
            if (converts) {
                *o++ = state->Header.Depth == 16 ? uint8_t(To16(v) / 257u) : To8(v);
            } else if (plan.Wide) {
                const uint16_t s = To16(v);
                *o++ = uint8_t(s);
                *o++ = uint8_t(s >> 8);
            } else {
                *o++ = To8(v);
            }
        }
        if (plan.Alpha && !converts) {
            if (plan.Wide) {
                const uint16_t s = To16(a);
                *o++ = uint8_t(s);
                *o++ = uint8_t(s >> 8);
            } else {
                *o++ = To8(a);
            }
        }
    }
    if (!converts)
        return RESULT_SUCCESS;
    const int32_t result = mode == PSD_MODE_CMYK ? ConvertCmykRow(state, converted, width, plan.AssembleBytes)
                                                 : ConvertLabRow(state, converted, width, plan.AssembleBytes);
    if (result != RESULT_SUCCESS)
        return result;
    const int32_t step = plan.Alpha ? 4 : 3;
    for (int32_t x = 0; x < width; ++x) {
        out[size_t(x) * step] = converted[size_t(x) * 3];
        out[size_t(x) * step + 1] = converted[size_t(x) * 3 + 1];
        out[size_t(x) * step + 2] = converted[size_t(x) * 3 + 2];
        if (plan.Alpha)
            out[size_t(x) * step + 3] = To8(row[size_t(x) * P + K]);
    }
    return RESULT_SUCCESS;
}

} // namespace

// With threads allowed, the ZIP channels' rows are inflated ahead on workers, a few rows each.
int32_t StartRenderReadAhead(RenderTree* tree) {
    int32_t zipChannels = 0;
    for (uint32_t i = 0; i < tree->LayerCount; ++i)
        for (uint32_t c = 0; c < tree->Nodes[i].ChannelCount; ++c)
            zipChannels += IsZipCompression(tree->Nodes[i].Channels[c].Cursor.Compression) ? 1 : 0;
    const int32_t result = StartZipReadAhead(&tree->ReadAhead, ZipWorkerThreads(zipChannels));
    for (uint32_t i = 0; i < tree->LayerCount && tree->ReadAhead != nullptr; ++i)
        for (uint32_t c = 0; c < tree->Nodes[i].ChannelCount; ++c)
            tree->Nodes[i].Channels[c].Cursor.ReadAhead = tree->ReadAhead;
    return result;
}

int32_t OpenRenderCursors(REDIRECTED_HANDLE file, RenderTree* tree) {
    if (tree->LayerCount == 0)
        return RESULT_SUCCESS;
    const _LayerRecordStruct& last = tree->Records[tree->LayerCount - 1];
    const int64_t fileEnd = RedirectedFileLength(file);
    if (fileEnd < 0)
        return RESULT_SEEK_FAILED;
    uint8_t bytes[4];
    const int64_t extra = ExtraDataPosition(last, tree->Version);
    int32_t result = SeekTo(file, extra - 4);
    if (result == RESULT_SUCCESS)
        result = ReadExact(file, bytes, 4);
    if (result != RESULT_SUCCESS)
        return result;
    // The channel data follow the last record's extra data, layer by layer, channel by channel.
    uint64_t position = uint64_t(extra) + GetBE32(bytes);
    const uint32_t sampleBytes = uint32_t(LayerSampleBytes(tree->Depth));
    for (uint32_t i = 0; i < tree->LayerCount; ++i) {
        RenderNode& node = tree->Nodes[i];
        for (uint32_t c = 0; c < node.ChannelCount; ++c) {
            RenderChannel& channel = node.Channels[c];
            uint64_t width = 0, height = 0;
            RecordChannelExtent(tree->Records[i], channel.Id, &width, &height);
            uint64_t end = 0;
            result =
                OpenChannelCursor(file, position, uint64_t(fileEnd), width, height, sampleBytes,
                                  channel.DataLength, &channel.Cursor, &end, RowCountBytes(tree->Version));
            if (result != RESULT_SUCCESS)
                return result;
            position = end;
        }
    }
    return StartRenderReadAhead(tree);
}

int32_t RenderCompositeImage(_LOADDISPATCH* load, PSDLoadState* state) {
    OutputPlan plan{};
    int32_t result = MakeOutputPlan(load, state, &plan);
    if (result != RESULT_SUCCESS)
        return result;
    if (plan.Height <= 0)
        return RESULT_SUCCESS;
    // The stored image data, placeholder as it may be, must be in the file: a canvas is never larger than
    // the file's bytes can describe, whatever the layers are. Data of an unknown coding tell nothing of
    // their size, and are refused as the stored composite refuses them.
    if (state->ImageCompression > PSD_COMPRESSION_ZIP_PREDICTED)
        return RESULT_UNSUPPORTED_COMPRESSION;
    const uint64_t rowBytes = (uint64_t(state->Header.Depth) * state->Header.Columns + 7) / 8;
    result = CheckImageDataInFile(state->SourceFile, state->Header, state->ImageDataStart,
                                  state->ImageCompression, uint32_t(state->UsedChannelCount),
                                  CompositePackedRowCapacity(rowBytes), COMPOSITE_MISSING_DATA);
    if (result != RESULT_SUCCESS)
        return result;

    RenderTree tree;
    result = ReadRenderTree(state->SourceFile, state->Header, &tree);
    if (result == RESULT_SUCCESS)
        result = OpenRenderCursors(state->SourceFile, &tree);
    if (result == RESULT_SUCCESS)
        result = OpenRenderVectorMasks(state->SourceFile, &tree);
    if (result != RESULT_SUCCESS) {
        FreeRenderTree(&tree);
        return result;
    }
    for (uint32_t i = 0; i < tree.RootCount; ++i)
        ComputeSpan(&tree, tree.ChildOrder[tree.RootFirst + i], 1);

    Renderer renderer{};
    renderer.File = state->SourceFile;
    renderer.Tree = &tree;
    renderer.K = int32_t(FirstExtraChannel(state->Header.ColorMode));
    renderer.P = renderer.K + 1;
    renderer.Width = plan.Width;
    renderer.SampleBytes = uint32_t(LayerSampleBytes(state->Header.Depth));
    const uint64_t width = uint64_t(plan.Width);
    const uint64_t pixelFloats = width * uint64_t(renderer.P);
    {
        RenderBuffers buffers;
        bool ok = true;
        for (uint32_t level = 0; level <= tree.MaxNesting && ok; ++level) {
            renderer.Levels[level] = static_cast<float*>(buffers.Take(pixelFloats, sizeof(float)));
            renderer.Clips[level] = static_cast<float*>(buffers.Take(width, sizeof(float)));
            renderer.Shapes[level] = static_cast<float*>(buffers.Take(width, sizeof(float)));
            renderer.ClipGroups[level] = static_cast<float*>(buffers.Take(pixelFloats, sizeof(float)));
            renderer.LevelCount = level + 1;
            ok = renderer.Levels[level] != nullptr && renderer.Clips[level] != nullptr &&
                 renderer.Shapes[level] != nullptr && renderer.ClipGroups[level] != nullptr;
        }
        if (ok) {
            renderer.Source = static_cast<float*>(buffers.Take(pixelFloats, sizeof(float)));
            renderer.Coverage = static_cast<float*>(buffers.Take(width, sizeof(float)));
            renderer.Ones = static_cast<float*>(buffers.Take(width, sizeof(float)));
            for (uint64_t x = 0; renderer.Ones != nullptr && x < width; ++x)
                renderer.Ones[x] = 1.0f;
            renderer.Samples = static_cast<uint8_t*>(buffers.Take(width, renderer.SampleBytes));
            renderer.Packed = static_cast<uint8_t*>(buffers.Take(PACKED_SCRATCH, 1));
            renderer.VectorAccumulate = static_cast<double*>(buffers.Take(width + 2, sizeof(double)));
            renderer.VectorShape = static_cast<float*>(buffers.Take(width, sizeof(float)));
            renderer.StrokeFill = static_cast<float*>(buffers.Take(width, sizeof(float)));
            renderer.StrokeBand = static_cast<float*>(buffers.Take(width, sizeof(float)));
        }
        uint8_t* out = ok ? static_cast<uint8_t*>(buffers.Take(plan.RowAlloc, 1)) : nullptr;
        uint8_t* converted = ok ? static_cast<uint8_t*>(buffers.Take(plan.RowAlloc, 1)) : nullptr;
        if (!ok || renderer.Source == nullptr || renderer.Coverage == nullptr ||
            renderer.Samples == nullptr || renderer.Packed == nullptr || renderer.Ones == nullptr ||
            renderer.VectorAccumulate == nullptr || renderer.VectorShape == nullptr ||
            renderer.StrokeFill == nullptr || renderer.StrokeBand == nullptr || out == nullptr ||
            converted == nullptr)
            result = RESULT_NO_MEMORY;
        float* document = renderer.Levels[0];
        for (int32_t y = 0; y < plan.Height && result == RESULT_SUCCESS; ++y) {
            std::memset(document, 0, size_t(pixelFloats) * sizeof(float));
            std::memset(renderer.Shapes[0], 0, size_t(width) * sizeof(float));
            result = DrawList(&renderer, 0, tree.RootFirst, tree.RootCount, document, y);
            if (result == RESULT_SUCCESS)
                result = EmitRow(state, plan, renderer, document, out, converted);
            if (result == RESULT_SUCCESS)
                result = load->RowCallback(load->FileInfo, load->Bitmap, out, RowFlags(y, plan.Height), y, 1,
                                           load->UserData);
        }
    }
    FreeRenderTree(&tree);
    return result;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
