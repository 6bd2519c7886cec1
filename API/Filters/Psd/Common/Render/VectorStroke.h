// Vector strokes (`vstk` tagged block) of shape layers that store no pixels: a band along the layer's path,
// drawn over its fill. The path is flattened once, at set-up, into straight pieces; each row's coverage is
// the share of each pixel within the band, from the distance of its centre to the nearest piece.
#pragma once

#include "../Psd.h"
#include "VectorMask.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// vstk blocks longer than this are not read (Photoshop writes one or two kilobytes).
constexpr uint32_t STROKE_BLOCK_LIMIT = 1u << 16;
// Widest stroke drawn, in pixels; wider ones are RESULT_BAD_FORMAT.
constexpr double STROKE_WIDTH_LIMIT = 4096.0;

enum class StrokeAlignment : uint8_t { Inside, Center, Outside };

// One straight piece of the path; Top and Bottom are the rows its band reaches.
struct StrokePiece {
    double X0, Y0, X1, Y1;
    double Top, Bottom;
};

struct VectorStroke {
    uint64_t Position; // block data
    uint32_t Length;
    bool Present; // a stroke that is drawn: enabled, of a solid colour
    bool FillEnabled;
    StrokeAlignment Alignment;
    double Width;    // pixels
    float Opacity;   // 0..1
    float Colour[4]; // in the document's values
    uint32_t PieceCount;
    StrokePiece* Pieces; // sorted by Top
    uint32_t* Active;
    uint32_t ActiveCount, NextPiece;
    int32_t LastRow;
};

// Reads a vstk block's data (version 16, then the descriptor) for a document of colour mode colorMode:
// strokeEnabled, fillEnabled, strokeStyleLineWidth (pixels, or points at strokeStyleResolution),
// strokeStyleLineAlignment, strokeStyleOpacity and the colour of strokeStyleContent. Present stays false
// for a stroke that is off. RESULT_BAD_FORMAT for damage and widths that are not a number, negative or
// wider than STROKE_WIDTH_LIMIT; RESULT_UNSUPPORTED_MODE for strokes of other content than a colour
// (gradients, patterns). Dashed strokes are drawn solid and add COMPOSITE_NOTE_APPROXIMATED to *notes, as do
// colours converted between spaces by plain formulas.
int32_t ReadVectorStroke(const uint8_t* data, uint32_t length, uint16_t colorMode, VectorStroke* stroke,
                         uint32_t* notes);

// Flattens the path of mask into the stroke's pieces for a canvas of width x height; the pieces and the
// work of drawing them are taken from *budget (RESULT_BAD_FORMAT beyond it).
int32_t OpenVectorStroke(REDIRECTED_HANDLE file, const VectorMask& mask, uint32_t width, uint32_t height,
                         VectorBudget* budget, VectorStroke* stroke);
void CloseVectorStroke(VectorStroke* stroke);

// Pixels the stroke reaches beyond the path (rounded up).
int32_t VectorStrokeReach(const VectorStroke& stroke);

// The stroke's transparency over columns [left, right) of canvas row y into band, given the path's coverage
// of the row in fill (an inside stroke lies within it, an outside one without). Rows are best asked in
// increasing order; an earlier row restarts the walk.
void VectorStrokeRow(VectorStroke* stroke, int32_t y, int32_t left, int32_t right, const float* fill,
                     float* band);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
