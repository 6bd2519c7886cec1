// Vector masks: the path records of a `vmsk` / `vsms` block flattened to edges, and their coverage row by
// row.
//
// The block: version (4 bytes), flags (4: bit 0 invert, bit 1 not linked, bit 2 disabled), then records of 26
// bytes, each starting with a 2-byte selector:
//   0 / 3  closed / open subpath length record: knot count (2 bytes), the component's operation (signed 2
//          bytes: 0 exclude, 1 combine, 2 subtract, 3 intersect, -1 the subpath belongs to the component
//          before it), then a word that is not 0 wherever the operation is recorded;
//   1, 2 / 4, 5  closed / open subpath knot (linked, unlinked): the control point before the anchor, the
//          anchor and the control point after it, each vertical then horizontal, signed 8.24 fixed-point
//          fractions of the canvas height and width;
//   6  path fill rule, 7 clipboard (neither changes the picture), 8 initial fill rule (2 bytes: 1 = the
//          path starts from a covered canvas).
// Subpaths are cubic Bezier curves from knot to knot; a closed one returns to its first knot, an open one is
// filled as if a straight line closed it. A component's subpaths are filled by the nonzero rule; components
// meet by their operations. The area outside all components is covered when the initial fill rule says so,
// or when the first component subtracts or intersects (it takes away from, or cuts, a covered canvas).
//
// Coverage of a row is exact area coverage: each edge deposits, for every pixel it crosses, the share of
// the pixel to its right times its signed height within the row; a running sum along the row gives the
// winding number averaged over each pixel.
#include "VectorMask.h"

#include "Render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint32_t RECORD_BYTES = 26;
constexpr uint32_t RECORDS_PER_READ = 64;
constexpr uint32_t CURVE_PIECES_LIMIT = 128;
constexpr double FLATNESS = 0.05; // pixels a flattened curve may stray from the curve

struct Point {
    double X, Y;
};

struct Knot {
    Point Before, Anchor, After;
};

double Fraction(const uint8_t* p) {
    return double(int32_t(GetBE32(p))) / 16777216.0;
}

Point ReadPoint(const uint8_t* p, uint32_t width, uint32_t height) {
    return Point{Fraction(p + 4) * width, Fraction(p) * height};
}

// Builds the edges and components of one mask. A first pass (Edges null) counts and weighs them; the
// second writes them, making the same decisions.
struct PathBuilder {
    VectorMask* Mask;
    double Width, Height;
    bool Writing;
    uint32_t EdgeCount;
    uint32_t ComponentCount;
    uint64_t Work;
    double MinX, MaxX; // of the current component's edges, when HasBounds
    bool HasBounds;
    bool Over;            // more edges than the limit
    VectorPieceSink Sink; // when set, every piece goes there and no edge is made
    void* SinkContext;

    VectorComponent* Current() { return Writing ? &Mask->Components[ComponentCount - 1] : nullptr; }

    void FinishComponent() {
        if (ComponentCount == 0)
            return;
        int32_t left = 0, right = 0;
        double top = 0, bottom = 0;
        if (HasBounds) {
            const double l = std::floor(MinX), r = std::floor(MaxX) + 1.0;
            left = l < 0 ? 0 : l > Width ? int32_t(Width) : int32_t(l);
            right = r < 0 ? 0 : r > Width ? int32_t(Width) : int32_t(r);
        }
        if (Writing) {
            VectorComponent* c = Current();
            c->Left = left;
            c->Right = right;
            const VectorEdge* edges = Mask->Edges + c->FirstEdge;
            for (uint32_t i = 0; i < c->EdgeCount; ++i) {
                top = i == 0 || edges[i].Top < top ? edges[i].Top : top;
                bottom = i == 0 || edges[i].Bottom > bottom ? edges[i].Bottom : bottom;
            }
            c->Top = top;
            c->Bottom = bottom;
            std::sort(Mask->Edges + c->FirstEdge, Mask->Edges + c->FirstEdge + c->EdgeCount,
                      [](const VectorEdge& a, const VectorEdge& b) { return a.Top < b.Top; });
        }
    }

    void StartComponent(PathOperation operation) {
        FinishComponent();
        if (ComponentCount == 0 &&
            (operation == PathOperation::Subtract || operation == PathOperation::Intersect))
            Mask->StartFull = true;
        ++ComponentCount;
        HasBounds = false;
        if (Writing) {
            VectorComponent* c = Current();
            std::memset(c, 0, sizeof *c);
            c->Operation = operation;
            c->FirstEdge = EdgeCount;
        }
    }

    void AddLine(Point a, Point b) {
        if (Sink != nullptr) {
            Sink(SinkContext, a.X, a.Y, b.X, b.Y);
            return;
        }
        if (a.Y == b.Y)
            return;
        const bool down = a.Y < b.Y;
        const Point& top = down ? a : b;
        const Point& bottom = down ? b : a;
        // Rows outside the canvas are never asked for. An edge past the right side changes no column, but
        // the columns up to it are inside the component.
        if (bottom.Y <= 0 || top.Y >= Height)
            return;
        const double lo = std::min(a.X, b.X), hi = std::max(a.X, b.X);
        MinX = HasBounds ? std::min(MinX, lo) : lo;
        MaxX = HasBounds ? std::max(MaxX, hi) : hi;
        HasBounds = true;
        if (lo >= Width)
            return;
        if (EdgeCount >= VECTOR_EDGE_LIMIT) {
            Over = true;
            return;
        }
        const double rows = std::min(bottom.Y, Height) - std::max(top.Y, 0.0);
        const double columns = std::min(hi, Width) - std::max(lo, 0.0);
        Work += uint64_t(rows) + uint64_t(columns > 0 ? columns : 0) + 2;
        if (Writing) {
            VectorEdge& e = Mask->Edges[EdgeCount];
            e.Top = top.Y;
            e.Bottom = bottom.Y;
            e.X = top.X;
            e.Slope = (bottom.X - top.X) / (bottom.Y - top.Y);
            e.Direction = down ? 1 : -1;
            ++Current()->EdgeCount;
        }
        ++EdgeCount;
    }

    // The cubic from one knot's anchor to the next, in as many straight pieces as keep it within FLATNESS.
    void AddCurve(const Knot& from, const Knot& to) {
        const Point p0 = from.Anchor, p1 = from.After, p2 = to.Before, p3 = to.Anchor;
        const double minY = std::min(std::min(p0.Y, p1.Y), std::min(p2.Y, p3.Y));
        const double maxY = std::max(std::max(p0.Y, p1.Y), std::max(p2.Y, p3.Y));
        const double minX = std::min(std::min(p0.X, p1.X), std::min(p2.X, p3.X));
        if (Sink == nullptr && (maxY <= 0 || minY >= Height))
            return;
        if (Sink == nullptr && minX >= Width) {
            AddLine(p0, p3); // changes no column; keeps the component's bounds
            return;
        }
        // Strokes take a curve whose control points lie on its ends (a polygon's side) as one piece.
        if (Sink != nullptr && p1.X == p0.X && p1.Y == p0.Y && p2.X == p3.X && p2.Y == p3.Y) {
            AddLine(p0, p3);
            return;
        }
        const double d1 = std::hypot(p0.X - 2 * p1.X + p2.X, p0.Y - 2 * p1.Y + p2.Y);
        const double d2 = std::hypot(p1.X - 2 * p2.X + p3.X, p1.Y - 2 * p2.Y + p3.Y);
        // Uniform pieces stray at most 3/4 max(d1, d2) / n^2 from the curve.
        const double wanted = std::ceil(std::sqrt(0.75 * std::max(d1, d2) / FLATNESS));
        const uint32_t pieces = wanted < 1                    ? 1
                                : wanted > CURVE_PIECES_LIMIT ? CURVE_PIECES_LIMIT
                                                              : uint32_t(wanted);
        Point previous = p0;
        for (uint32_t i = 1; i <= pieces; ++i) {
            const double t = double(i) / pieces, u = 1.0 - t;
            const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            const Point next = i == pieces ? p3
                                           : Point{a * p0.X + b * p1.X + c * p2.X + d * p3.X,
                                                   a * p0.Y + b * p1.Y + c * p2.Y + d * p3.Y};
            AddLine(previous, next);
            previous = next;
        }
    }
};

int32_t ReadRecords(REDIRECTED_HANDLE file, uint64_t position, uint8_t* bytes, uint32_t count) {
    const int32_t result = SeekTo(file, int64_t(position));
    return result == RESULT_SUCCESS ? ReadExact(file, bytes, count * RECORD_BYTES) : result;
}

PathOperation OperationOf(int16_t stored) {
    switch (stored) {
    case 0:
        return PathOperation::Exclude;
    case 2:
        return PathOperation::Subtract;
    case 3:
        return PathOperation::Intersect;
    default:
        return PathOperation::Combine;
    }
}

// Walks the path records once, handing every curve to the builder.
int32_t WalkPath(REDIRECTED_HANDLE file, const VectorMask& mask, uint32_t width, uint32_t height,
                 PathBuilder* builder) {
    const uint32_t records = (mask.Length - 8) / RECORD_BYTES;
    uint8_t chunk[RECORD_BYTES * RECORDS_PER_READ];
    bool inSubpath = false, closed = false;
    uint32_t expected = 0, seen = 0;
    Knot first{}, previous{};
    for (uint32_t at = 0; at < records; at += RECORDS_PER_READ) {
        const uint32_t take = std::min(RECORDS_PER_READ, records - at);
        const int32_t result =
            ReadRecords(file, mask.Position + 8 + uint64_t(at) * RECORD_BYTES, chunk, take);
        if (result != RESULT_SUCCESS)
            return result;
        for (uint32_t i = 0; i < take; ++i) {
            const uint8_t* r = chunk + i * RECORD_BYTES;
            const uint16_t selector = GetBE16(r);
            switch (selector) {
            case 0:
            case 3: {
                if (inSubpath)
                    return RESULT_BAD_FORMAT; // fewer knots than the subpath declared
                expected = GetBE16(r + 2);
                seen = 0;
                closed = selector == 0;
                inSubpath = expected != 0;
                const int16_t operation = int16_t(GetBE16(r + 4));
                const bool recorded = operation == -1 || GetBE16(r + 6) != 0;
                // Without a recorded operation every subpath joins one nonzero-filled component.
                if (builder->ComponentCount == 0 || (recorded && operation != -1))
                    builder->StartComponent(recorded ? OperationOf(operation) : PathOperation::Combine);
                break;
            }
            case 1:
            case 2:
            case 4:
            case 5: {
                if (!inSubpath || closed != (selector <= 2))
                    return RESULT_BAD_FORMAT; // a knot outside a subpath of its kind
                const Knot knot{ReadPoint(r + 2, width, height), ReadPoint(r + 10, width, height),
                                ReadPoint(r + 18, width, height)};
                if (seen == 0)
                    first = knot;
                else
                    builder->AddCurve(previous, knot);
                previous = knot;
                if (++seen == expected) {
                    if (closed)
                        builder->AddCurve(previous, first);
                    else
                        builder->AddLine(previous.Anchor, first.Anchor);
                    inSubpath = false;
                }
                break;
            }
            case 6:
            case 7:
                break;
            case 8:
                if (GetBE16(r + 2) != 0)
                    builder->Mask->StartFull = true;
                break;
            default:
                return RESULT_BAD_FORMAT;
            }
        }
    }
    if (inSubpath)
        return RESULT_BAD_FORMAT;
    builder->FinishComponent();
    return builder->Over ? RESULT_BAD_FORMAT : RESULT_SUCCESS;
}

// Adds to accumulate the pieces of a straight run from x = xa to x = xb of signed height d within one row.
void Deposit(double* accumulate, int32_t width, double xa, double xb, double d) {
    const double lo = std::min(xa, xb), hi = std::max(xa, xb);
    if (hi <= 0) {
        accumulate[0] += d;
        return;
    }
    if (lo >= width)
        return;
    const double span = hi - lo;
    if (span < 1e-9) {
        if (lo <= 0) {
            accumulate[0] += d;
            return;
        }
        const int32_t c = int32_t(lo);
        const double f = lo - c;
        accumulate[c] += d * (1.0 - f);
        accumulate[c + 1] += d * f;
        return;
    }
    const double perX = d / span;
    double from = lo;
    if (from < 0) {
        accumulate[0] += perX * -from;
        from = 0;
    }
    const double to = std::min(hi, double(width));
    int32_t c = int32_t(from);
    while (from < to) {
        const double next = std::min(to, double(c) + 1.0);
        const double share = perX * (next - from);
        const double middle = 0.5 * (from + next) - c;
        accumulate[c] += share * (1.0 - middle);
        accumulate[c + 1] += share * middle;
        from = next;
        ++c;
    }
}

// Brings the component's active edges to row y.
void AdvanceEdges(VectorMask* mask, VectorComponent* c, int32_t y) {
    const VectorEdge* edges = mask->Edges + c->FirstEdge;
    uint32_t* active = mask->Active + c->FirstEdge;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c->ActiveCount; ++i)
        if (edges[active[i]].Bottom > y)
            active[kept++] = active[i];
    while (c->NextEdge < c->EdgeCount && edges[c->NextEdge].Top < y + 1.0) {
        if (edges[c->NextEdge].Bottom > y)
            active[kept++] = c->NextEdge;
        ++c->NextEdge;
    }
    c->ActiveCount = kept;
}

} // namespace

VectorBudget MakeVectorBudget(uint32_t width, uint32_t height) {
    return VectorBudget{VECTOR_EDGE_LIMIT, 64 * uint64_t(width) * height + (uint64_t(1) << 24)};
}

int32_t OpenVectorMask(REDIRECTED_HANDLE file, uint32_t width, uint32_t height, VectorBudget* budget,
                       VectorMask* mask) {
    mask->LastRow = -1;
    if (!mask->Present || mask->Length < 8)
        return RESULT_SUCCESS;
    PathBuilder count{mask, double(width), double(height), false,   0,      0, 0, 0,
                      0,    false,         false,          nullptr, nullptr};
    int32_t result = WalkPath(file, *mask, width, height, &count);
    if (result != RESULT_SUCCESS)
        return result;
    if (count.EdgeCount > budget->Edges)
        return RESULT_BAD_FORMAT;
    if (count.ComponentCount == 0)
        return RESULT_SUCCESS;
    mask->Components =
        static_cast<VectorComponent*>(RENDER_ALLOC(count.ComponentCount, sizeof(VectorComponent)));
    mask->Edges = static_cast<VectorEdge*>(
        RENDER_ALLOC(count.EdgeCount == 0 ? 1 : count.EdgeCount, sizeof(VectorEdge)));
    mask->Active =
        static_cast<uint32_t*>(RENDER_ALLOC(count.EdgeCount == 0 ? 1 : count.EdgeCount, sizeof(uint32_t)));
    if (mask->Components == nullptr || mask->Edges == nullptr || mask->Active == nullptr)
        return RESULT_NO_MEMORY;
    PathBuilder write{mask, double(width), double(height), true,    0,      0, 0, 0,
                      0,    false,         false,          nullptr, nullptr};
    result = WalkPath(file, *mask, width, height, &write);
    if (result != RESULT_SUCCESS)
        return result;
    mask->ComponentCount = write.ComponentCount;
    // Each row visits the columns of every component it crosses.
    uint64_t work = write.Work;
    for (uint32_t k = 0; k < mask->ComponentCount; ++k) {
        const VectorComponent& c = mask->Components[k];
        const double rows = std::min(c.Bottom, double(height)) - std::max(c.Top, 0.0);
        if (rows > 0)
            work += (uint64_t(rows) + 1) * uint64_t(c.Right - c.Left);
    }
    if (work > budget->Work)
        return RESULT_BAD_FORMAT;
    budget->Work -= work;
    budget->Edges -= write.EdgeCount;
    return RESULT_SUCCESS;
}

void CloseVectorMask(VectorMask* mask) {
    if (mask->Components != nullptr)
        RENDER_FREE(mask->Components);
    if (mask->Edges != nullptr)
        RENDER_FREE(mask->Edges);
    if (mask->Active != nullptr)
        RENDER_FREE(mask->Active);
    mask->Components = nullptr;
    mask->Edges = nullptr;
    mask->Active = nullptr;
    mask->ComponentCount = 0;
}

int32_t WalkVectorPath(REDIRECTED_HANDLE file, const VectorMask& mask, uint32_t width, uint32_t height,
                       VectorPieceSink sink, void* context) {
    if (!mask.Present || mask.Length < 8)
        return RESULT_SUCCESS;
    VectorMask copy = mask;
    PathBuilder walk{&copy, double(width), double(height), false, 0, 0, 0, 0, 0, false, false, sink, context};
    return WalkPath(file, copy, width, height, &walk);
}

bool VectorMaskBounds(const VectorMask& mask, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
    if (mask.Invert || mask.StartFull || mask.Density != 255)
        return false;
    bool any = false;
    for (uint32_t k = 0; k < mask.ComponentCount; ++k) {
        const VectorComponent& c = mask.Components[k];
        // Only combined and excluded components add coverage.
        if (c.EdgeCount == 0 || c.Left >= c.Right ||
            (c.Operation != PathOperation::Combine && c.Operation != PathOperation::Exclude))
            continue;
        const int32_t t = int32_t(std::max(0.0, std::floor(c.Top)));
        const int32_t b = int32_t(std::max(0.0, std::min(2147483647.0, std::ceil(c.Bottom))));
        if (!any) {
            *left = c.Left;
            *right = c.Right;
            *top = t;
            *bottom = b;
            any = true;
            continue;
        }
        *left = std::min(*left, c.Left);
        *right = std::max(*right, c.Right);
        *top = std::min(*top, t);
        *bottom = std::max(*bottom, b);
    }
    if (!any)
        *left = *top = *right = *bottom = 0;
    return true;
}

void ApplyVectorMask(VectorMask* mask, int32_t width, int32_t y, int32_t left, int32_t right,
                     double* accumulate, float* shape, float* coverage) {
    if (y < mask->LastRow)
        for (uint32_t k = 0; k < mask->ComponentCount; ++k) {
            mask->Components[k].NextEdge = 0;
            mask->Components[k].ActiveCount = 0;
        }
    mask->LastRow = y;
    const float start = mask->StartFull ? 1.0f : 0.0f;
    for (int32_t x = left; x < right; ++x)
        shape[x] = start;
    for (uint32_t k = 0; k < mask->ComponentCount; ++k) {
        VectorComponent* c = &mask->Components[k];
        AdvanceEdges(mask, c, y);
        const int32_t from = std::max(left, c->Left), to = std::min(right, c->Right);
        if (c->Operation == PathOperation::Intersect) {
            // Nothing of the row outside the component survives.
            const int32_t inFrom = c->ActiveCount == 0 ? right : std::max(from, left);
            const int32_t inTo = c->ActiveCount == 0 ? right : std::max(to, inFrom);
            for (int32_t x = left; x < inFrom; ++x)
                shape[x] = 0.0f;
            for (int32_t x = inTo; x < right; ++x)
                shape[x] = 0.0f;
        }
        if (c->ActiveCount == 0 || from >= to)
            continue;
        std::fill(accumulate + c->Left, accumulate + c->Right + 2, 0.0);
        const VectorEdge* edges = mask->Edges + c->FirstEdge;
        const uint32_t* active = mask->Active + c->FirstEdge;
        const double rowTop = y, rowBottom = y + 1.0;
        for (uint32_t i = 0; i < c->ActiveCount; ++i) {
            const VectorEdge& e = edges[active[i]];
            const double ya = std::max(e.Top, rowTop), yb = std::min(e.Bottom, rowBottom);
            if (yb <= ya)
                continue;
            Deposit(accumulate, width, e.X + (ya - e.Top) * e.Slope, e.X + (yb - e.Top) * e.Slope,
                    (yb - ya) * e.Direction);
        }
        double winding = 0.0;
        for (int32_t x = c->Left; x < from; ++x)
            winding += accumulate[x];
        for (int32_t x = from; x < to; ++x) {
            winding += accumulate[x];
            const float a = float(std::min(1.0, std::fabs(winding)));
            float& s = shape[x];
            switch (c->Operation) {
            case PathOperation::Combine:
                s = s + a - s * a;
                break;
            case PathOperation::Subtract:
                s = s * (1.0f - a);
                break;
            case PathOperation::Intersect:
                s = s * a;
                break;
            case PathOperation::Exclude:
                s = s + a - 2.0f * s * a;
                break;
            }
        }
    }
    const float density = float(mask->Density) * (1.0f / 255.0f);
    for (int32_t x = left; x < right; ++x) {
        const float m = mask->Invert ? 1.0f - shape[x] : shape[x];
        coverage[x] *= 1.0f - density * (1.0f - m);
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
