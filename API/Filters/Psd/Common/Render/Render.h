// Rendering the document's picture from its layers, for documents saved without a real merged image:
// the layer tree (section dividers), each layer's blending parameters, per-channel row cursors over the
// layer channel data, the blend modes and the row-by-row compositor.
#pragma once

#include "../Compression/ZipReadAhead.h"
#include "../Compression/ZipRows.h"
#include "../Layer.h"
#include "../PsdDeclaredData.h"
#include "../PsdLoad.h"
#include "FillLayers.h"
#include "LayerEffects.h"
#include "VectorMask.h"
#include "VectorStroke.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

#define RENDER_ALLOC(count, size) V_LocalAlloc((count), (size), __LINE__, "Render")
#define RENDER_FREE(block) V_LocalFree((block), __LINE__, "Render")

// Blend modes by their keys. Dissolve is rendered as normal (its noise is not reproduced).
enum class BlendMode : uint8_t {
    Normal,
    Darken,
    Multiply,
    ColorBurn,
    LinearBurn,
    DarkerColor,
    Lighten,
    Screen,
    ColorDodge,
    LinearDodge,
    LighterColor,
    Overlay,
    SoftLight,
    HardLight,
    VividLight,
    LinearLight,
    PinLight,
    HardMix,
    Difference,
    Exclusion,
    Subtract,
    Divide,
    Hue,
    Saturation,
    Color,
    Luminosity,
    PassThrough, // groups only: the children blend straight into what lies below the group
};

// The mode of a four-character blend key; unknown keys give false and normal.
bool BlendModeFromKey(const char key[4], BlendMode* mode);

// Blends source over backdrop for one pixel of channels colour samples (0..1, the document's own values:
// grey, RGB, stored CMYK with 1 meaning no ink, or Lab), writing the blended colour B(backdrop, source).
void BlendPixel(BlendMode mode, const float* backdrop, const float* source, int32_t channels, float* out);

// ---------------------------------------------------------------------------------------------
// Row cursors: one per layer channel, reading the channel's rows in order, whatever the coding.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t CURSOR_COUNT_BUFFER = 32;

struct ChannelRowCursor {
    uint16_t Compression; // 0 raw, 1 PackBits, 2 and 3 ZIP
    uint32_t SampleBytes;
    uint32_t RowBytes;                    // width x sample bytes
    uint32_t Rows;                        // height
    uint32_t NextRow;                     // row the next read delivers
    uint64_t TablePosition;               // PackBits: the next unread row count
    uint64_t DataPosition;                // raw: next row; PackBits: next packed row
    uint16_t Counts[CURSOR_COUNT_BUFFER]; // PackBits: row counts read ahead
    uint32_t CountBytes;                  // PackBits: bytes of one stored count (4 in large documents)
    uint32_t CountsFirst;                 // row of Counts[0]
    uint32_t CountsHeld;
    uint64_t ZipLength;      // ZIP: the stream's bytes from DataPosition
    ZipRowCursor* Zip;       // ZIP: the inflate state, from the first row read to the last
    uint8_t* ZipRow;         // ZIP: one whole row, the window is taken from it
    ZipReadAhead* ReadAhead; // ZIP with threads allowed: the workers that inflate its rows ahead
    ZipRowQueue* Queue;      // ZIP: its rows on the workers, from the first row read
};

// Where one channel's data lie, found by walking the channel data: the cursor is set up at its first row.
// Data that the file does not hold are RESULT_READ_FAILED; row counts that cannot describe a row of this
// width RESULT_BAD_FORMAT. *end receives the position after
// the channel's data. dataLength is the channel entry's length (used only for ZIP, which has no row table).
// Other codings are RESULT_BAD_FORMAT. A ZIP channel holds its inflate state only from its first row read to
// its last.
int32_t OpenChannelCursor(REDIRECTED_HANDLE file, uint64_t position, uint64_t fileEnd, uint64_t width,
                          uint64_t height, uint32_t sampleBytes, uint64_t dataLength,
                          ChannelRowCursor* cursor, uint64_t* end, uint32_t countBytes = 2);
// Delivers bytes [skip, skip + keep) of the next row into out and moves to the row after it; packed is a
// scratch of at least 65535 bytes.
int32_t ReadCursorRow(REDIRECTED_HANDLE file, ChannelRowCursor* cursor, uint32_t skip, uint32_t keep,
                      uint8_t* packed, uint8_t* out);
// Moves past the next row without decoding it.
int32_t SkipCursorRow(REDIRECTED_HANDLE file, ChannelRowCursor* cursor);
// Releases what a ZIP cursor holds; nothing to do for the others.
void CloseChannelCursor(ChannelRowCursor* cursor);

// ---------------------------------------------------------------------------------------------
// The layer tree.
// ---------------------------------------------------------------------------------------------
// Which node a record is in the tree.
enum class RenderNodeKind : uint8_t { Layer, Group };

struct MaskFeather;

struct RenderMask {
    bool Present;
    int32_t Top, Left, Bottom, Right;
    uint8_t DefaultColor;
    uint8_t Density;   // 255: the mask as it is; less fades it towards no masking
    int16_t ChannelId; // -2 or -3
    double Feather;    // user mask feather in pixels as planned (0: sharp), see PlanMaskFeather
    MaskFeather* Blur; // the feathered mask's row window, from its first row drawn
};

// ---------------------------------------------------------------------------------------------
// Mask feather: a Gaussian blur of the user mask, its default colour around its rectangle taking part.
// ---------------------------------------------------------------------------------------------
// Feathers above this (infinity too) are taken as this; NaN and negative feathers as none.
constexpr double MASK_FEATHER_LIMIT = 1000.0;
// Bytes the row window of one feathered mask may take, and blur taps one document may spend.
constexpr uint64_t MASK_FEATHER_WINDOW_LIMIT = uint64_t(64) << 20;
constexpr uint64_t MASK_FEATHER_WORK_LIMIT = uint64_t(4) << 30;

// The Gaussian's half-width in pixels for a feather (0 for none).
int32_t MaskFeatherRadius(double feather);
// Decides whether the mask's feather is applied, for a canvas width wide: hostile values are clamped;
// a feather whose window or work (counted against *work) would pass the limits is left out, noted
// COMPOSITE_NOTE_APPROXIMATED.
void PlanMaskFeather(RenderMask* mask, int32_t width, uint64_t* work, uint32_t* notes);
// Multiplies coverage[left, right) of canvas row y by the feathered mask, density applied. Rows come in
// increasing order; cursor reads the mask's rows (whole, once each), packed is the cursors' scratch.
int32_t ApplyFeatheredMask(REDIRECTED_HANDLE file, RenderMask* mask, ChannelRowCursor* cursor,
                           uint32_t sampleBytes, int32_t width, int32_t y, int32_t left, int32_t right,
                           uint8_t* packed, float* coverage);
void FreeMaskFeather(RenderMask* mask);

struct RenderChannel {
    int16_t Id;
    uint64_t DataLength;
    ChannelRowCursor Cursor;
};

struct RenderNode {
    RenderNodeKind Kind;
    BlendMode Mode;
    bool Visible;
    bool Clipped;           // clipped to the nearest unclipped sibling below it
    uint8_t Opacity;        // 0..255
    uint8_t Fill;           // fill opacity, 0..255
    bool SolidFill;         // a solid colour fill layer without pixels: FillColour over the whole canvas
    float FillColour[4];    // in the document's values
    GradientFill* Gradient; // a gradient fill layer without pixels: its gradient over the whole canvas
    PatternFill* Pattern;   // a pattern fill layer without pixels: its tile over the whole canvas
    Artboard Board;         // a group that is an artboard: its rectangle and background
    uint32_t Record; // record whose rectangle, mask and channels the node draws with (a group's folder)
    int32_t Top, Left, Bottom, Right;
    RenderMask Masks[2];
    VectorMask Vector;           // the layer's or group's vector mask, multiplied with its user masks
    VectorStroke Stroke;         // a shape layer without pixels: the stroke along its path, over its fill
    ColourOverlay Overlay;       // a layer's colour overlay effect
    bool InteriorEffectsAsGroup; // `infx`: a clipping base's overlay covers its clipped layers too
    uint16_t ChannelCount;
    RenderChannel* Channels; // the channels of the record in this node's slot, in file order
    // Group: children in drawing order (bottom first), as indices into the tree's node array.
    uint32_t FirstChild;
    uint32_t ChildCount;
    uint32_t Nesting; // groups around the node, itself included for a group
    // Canvas columns and rows the node can touch (groups: their children's union); empty when it draws
    // nothing.
    int32_t SpanLeft, SpanRight, SpanTop, SpanBottom;
};

struct RenderTree {
    uint16_t ColorMode;
    int16_t Depth;
    uint32_t Width, Height;
    uint32_t Notes;
    uint32_t NodeCount;
    RenderNode* Nodes;    // every node; children lists are runs of ChildOrder
    uint32_t* ChildOrder; // the root's children first, then each group's children
    uint32_t RootFirst, RootCount;
    uint32_t MaxNesting;
    uint32_t LayerCount; // layer records
    _LayerRecordStruct* Records;
    uint16_t Version;        // the document's: field widths of its records and channel data
    uint64_t PatternBudget;  // bytes the pattern tiles may still take
    uint64_t FeatherWork;    // blur taps the feathered masks will take
    ZipReadAhead* ReadAhead; // workers for the ZIP channels, when the host allows threads
};

// Reads the layer records, their blending parameters and the group structure. No pixel data is read.
int32_t ReadRenderTree(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, RenderTree* tree);
// Sets up the channel cursors of every layer that takes part in the picture.
int32_t OpenRenderCursors(REDIRECTED_HANDLE file, RenderTree* tree);
// Flattens the vector masks of the visible layers and groups, and the paths of their vector strokes (within
// one budget for the document).
int32_t OpenRenderVectorMasks(REDIRECTED_HANDLE file, RenderTree* tree);
void FreeRenderTree(RenderTree* tree);

// ---------------------------------------------------------------------------------------------
// Merged image: image resource 1057 (version info) tells whether the file holds a real merged image.
// ---------------------------------------------------------------------------------------------
// *realMerged is false only when the resource is there and says so; files without the resource are
// taken to hold one.
int32_t FindMergedImageFlag(REDIRECTED_HANDLE file, const PsdSectionMap& map, bool* realMerged);

// What a composite load of this file will deliver, with the notes of a render.
int32_t DescribeCompositeSource(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, uint32_t request,
                                uint32_t* source, uint32_t* notes);

// The composite path's choice: true when a composite request of this kind should be rendered.
int32_t ChooseRendering(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, uint32_t request,
                        bool* render);

// Renders the picture row by row and delivers it as the composite path would.
int32_t RenderCompositeImage(_LOADDISPATCH* load, PSDLoadState* state);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
