// Vector masks (`vmsk` / `vsms` tagged blocks): the path is flattened to straight edges once, at set-up, and
// its coverage is computed row by row, exactly by area over each pixel. Memory: the edges of the mask and two
// scratch rows shared by every mask of the render.
#pragma once

#include "../Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// How a path component meets what the components before it made.
enum class PathOperation : uint8_t { Combine, Subtract, Intersect, Exclude };

// One straight piece of the flattened path, top to bottom; Direction +1 when the path runs downwards.
struct VectorEdge {
    double Top, Bottom;
    double X;     // at Top
    double Slope; // dx / dy
    int32_t Direction;
};

// The subpaths of one path component, filled by the nonzero rule, with their canvas bounds.
struct VectorComponent {
    PathOperation Operation;
    uint32_t FirstEdge, EdgeCount; // edges sorted by Top
    uint32_t NextEdge;             // first edge not yet reached by the rows
    uint32_t ActiveCount;          // edges crossing the current row, kept in Active[FirstEdge...]
    int32_t Left, Right;           // columns [Left, Right) the component can touch, within the canvas
    double Top, Bottom;
};

struct VectorMask {
    // From the block's head, read with the layer's other tagged blocks.
    uint64_t Position; // block data
    uint32_t Length;
    bool Present; // a block that is not disabled
    bool Invert;
    uint8_t Density; // the mask parameters' vector density: 255 is the mask as it is
    // From the path records, at set-up.
    bool StartFull; // the area outside every component is covered (initial fill rule, or the first
                    // component subtracts or intersects)
    uint32_t ComponentCount;
    VectorComponent* Components;
    VectorEdge* Edges;
    uint32_t* Active;
    int32_t LastRow; // row of the last coverage asked for, -1 before the first
};

// Work a render may spend on vector masks: edges held and pixels visited over the whole document.
struct VectorBudget {
    uint64_t Edges;
    uint64_t Work;
};

constexpr uint32_t VECTOR_EDGE_LIMIT = 1u << 18; // edges of all vector masks of a document
// A budget for a canvas of width x height: 64 visits per canvas pixel, and a constant for small canvases.
VectorBudget MakeVectorBudget(uint32_t width, uint32_t height);

// Reads and flattens the path records of mask->Position / Length for a canvas of width x height. Records
// that do not describe a path are RESULT_BAD_FORMAT; edges or work beyond the budget RESULT_BAD_FORMAT too.
int32_t OpenVectorMask(REDIRECTED_HANDLE file, uint32_t width, uint32_t height, VectorBudget* budget,
                       VectorMask* mask);
void CloseVectorMask(VectorMask* mask);

// Hands every straight piece of the flattened path (canvas pixels, horizontal pieces and pieces off the
// canvas too; an open subpath ends with the line that closes it) to sink. For strokes drawn along the path.
using VectorPieceSink = void (*)(void* context, double x0, double y0, double x1, double y1);
int32_t WalkVectorPath(REDIRECTED_HANDLE file, const VectorMask& mask, uint32_t width, uint32_t height,
                       VectorPieceSink sink, void* context);

// Canvas rows and columns outside which the mask covers nothing; false when it may cover everything.
bool VectorMaskBounds(const VectorMask& mask, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);

// Multiplies coverage[left, right) by the mask's coverage of canvas row y. accumulate holds width + 2
// doubles, shape width floats (scratch). Rows are best asked in increasing order; an earlier row restarts
// the edge walk.
void ApplyVectorMask(VectorMask* mask, int32_t width, int32_t y, int32_t left, int32_t right,
                     double* accumulate, float* shape, float* coverage);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
