// The vector mask rasteriser: path records built here, flattened and covered row by row, against the area
// each shape covers in every pixel (measured on a fine grid of the true shape); hostile records.
#include "support/TestSupport.h"

#include "API/Filters/Psd/Common/Render/VectorMask.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

// Unequal sides let a swap of x and y show up as wrong coverage instead of cancelling out.
constexpr int WIDTH = 24, HEIGHT = 20;

struct PathPoint {
    double X, Y;
};

// A knot: the control point before the anchor, the anchor, the control point after it (canvas pixels).
struct PathKnot {
    PathPoint Before, Anchor, After;
};

// Both control points sit on the anchor, so the curve between two such knots is a straight
// segment.
PathKnot Corner(double x, double y) {
    return PathKnot{{x, y}, {x, y}, {x, y}};
}

struct Subpath {
    bool Closed;
    // The cases below use 0 to exclude, 1 to combine, 2 to subtract and 3 to intersect.
    int16_t Operation; // -1: part of the component before it
    std::vector<PathKnot> Knots;
};

// The block data of subpaths in canvas pixels.
Bytes PathData(const std::vector<Subpath>& subpaths, uint32_t flags = 0, bool startFull = false,
               int width = WIDTH, int height = HEIGHT) {
    std::vector<SubpathShape> shapes;
    for (const Subpath& s : subpaths) {
        // Path records hold fractions of the canvas, so each x is divided by the width and each y
        // by the height: x = 12 on 24 columns becomes 0.5. Points off the canvas are not clamped;
        // x = 400 becomes about 16.67.
        SubpathShape shape{s.Closed, s.Operation, {}};
        for (const PathKnot& k : s.Knots)
            shape.Knots.push_back(PathKnotShape{{k.Before.X / width, k.Before.Y / height},
                                                {k.Anchor.X / width, k.Anchor.Y / height},
                                                {k.After.X / width, k.After.Y / height}});
        shapes.push_back(shape);
    }
    return VectorMaskData(shapes, flags, startFull);
}

// Builds straight-edged subpaths in the order the points are given. That order sets the winding
// direction, which decides whether a second subpath of the same component fills or cuts a hole.
Subpath Polygon(const std::vector<PathPoint>& points, int16_t operation = 1, bool closed = true) {
    Subpath s{closed, operation, {}};
    for (const PathPoint& p : points)
        s.Knots.push_back(Corner(p.X, p.Y));
    return s;
}

// An ellipse from four cubic arcs, clockwise on the canvas.
Subpath Ellipse(double cx, double cy, double rx, double ry, int16_t operation = 1) {
    // The usual control distance for a quarter circle, 4/3 (sqrt(2) - 1) of the radius. For radius
    // 7.3 it is about 4.03 pixels, and the curve strays from the true circle by about 0.002
    // pixels, far below the tolerances used here.
    const double kx = 0.5522847498 * rx, ky = 0.5522847498 * ry;
    // The knots run top, right, bottom, left. Each one's control points lie on the tangent through
    // its anchor, so neighbouring arcs join without a corner.
    return Subpath{true,
                   operation,
                   {PathKnot{{cx - kx, cy - ry}, {cx, cy - ry}, {cx + kx, cy - ry}},
                    PathKnot{{cx + rx, cy - ky}, {cx + rx, cy}, {cx + rx, cy + ky}},
                    PathKnot{{cx + kx, cy + ry}, {cx, cy + ry}, {cx - kx, cy + ry}},
                    PathKnot{{cx - rx, cy + ky}, {cx - rx, cy}, {cx - rx, cy - ky}}}};
}

Subpath Circle(double cx, double cy, double r, int16_t operation = 1) {
    return Ellipse(cx, cy, r, r, operation);
}

using Inside = std::function<bool(double, double)>;

// Even-odd test: a ray to the right of the point flips the result at each edge it crosses.
// Comparing both ends with the same strict > counts a shared vertex once and skips horizontal
// edges, which also keeps the division away from zero.
bool InPolygon(const std::vector<PathPoint>& p, double x, double y) {
    bool in = false;
    // j trails i and starts at the last point, so the closing edge is tested too. With no points
    // the loop body does not run and the result is false.
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
        if ((p[i].Y > y) != (p[j].Y > y) && x < (p[j].X - p[i].X) * (y - p[i].Y) / (p[j].Y - p[i].Y) + p[i].X)
            in = !in;
    return in;
}

// Half-open on both axes, so a point on an edge shared by two rectangles belongs to one of them.
bool InRect(double x0, double y0, double x1, double y1, double x, double y) {
    return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// Share of pixel (x, y) inside the shape, on a 32 x 32 grid of sample points.
double Area(const Inside& inside, int x, int y) {
    // Samples sit at the centres of the grid cells, the first at 1/64 of a pixel. A left edge at
    // 3.25 leaves out 8 of the 32 columns in pixel 3, giving exactly 0.75; the finest step is
    // 1/1024.
    int in = 0;
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 32; ++i)
            in += inside(x + (i + 0.5) / 32.0, y + (j + 0.5) / 32.0);
    return in / 1024.0;
}

// Opens the mask from a file of the block data, as the render does.
struct OpenedMask {
    psd::VectorMask Mask{};
    REDIRECTED_HANDLE File = INVALID_REDIRECTED_HANDLE;
    int32_t Result = 0;
    // Kept as a member so the bytes outlive the handle: the destructor body closes File before the
    // members are destroyed.
    Bytes Data;
    OpenedMask(const Bytes& data, bool invert, uint8_t density = 255, int width = WIDTH, int height = HEIGHT,
               psd::VectorBudget* budget = nullptr)
        : Data(data) {
        File = KernelControl::OpenMemoryFile(Data.data(), Data.size());
        // The file holds nothing but the block data, so the block starts at 0 and spans the whole
        // length.
        Mask.Position = 0;
        Mask.Length = uint32_t(Data.size());
        Mask.Present = true;
        Mask.Invert = invert;
        Mask.Density = density;
        // Without a budget from the caller, a fresh one sized for this canvas is used.
        psd::VectorBudget own = psd::MakeVectorBudget(uint32_t(width), uint32_t(height));
        Result = psd::OpenVectorMask(File, uint32_t(width), uint32_t(height), budget ? budget : &own, &Mask);
    }
    // Runs after a failed opening as well, which the hostile cases depend on. The mask is closed
    // before the file it was opened from.
    ~OpenedMask() {
        psd::CloseVectorMask(&Mask);
        V_RedirectedClose(File);
    }
    // A copy would close the same mask and handle a second time.
    OpenedMask(const OpenedMask&) = delete;
    OpenedMask& operator=(const OpenedMask&) = delete;
};

// Coverage of every row of the canvas, through the render's entry point.
std::vector<std::vector<float>> Cover(psd::VectorMask* mask, int width = WIDTH, int height = HEIGHT) {
    // Both scratch buffers are reused for each row without being cleared here, so values left over
    // from the row before must not reach the result.
    std::vector<double> accumulate(static_cast<size_t>(width) + 2);
    std::vector<float> shape(static_cast<size_t>(width));
    std::vector<std::vector<float>> rows;
    for (int y = 0; y < height; ++y) {
        // ApplyVectorMask multiplies into the row, so starting from 1 leaves the coverage itself.
        std::vector<float> row(static_cast<size_t>(width), 1.0f);
        psd::ApplyVectorMask(mask, width, y, 0, width, accumulate.data(), shape.data(), row.data());
        rows.push_back(row);
    }
    return rows;
}

// One shape with its expected result. Want answers for a single point of the canvas, and Area
// turns those answers into the share of a pixel.
struct ShapeCase {
    const char* Name;
    std::vector<Subpath> Subpaths;
    Inside Want;
    bool Invert = false;
    bool StartFull = false;
};

class VectorMaskTest : public TrackedTest {};

// Each shape is checked twice: pixel by pixel with a loose bound, then by the mean error over the
// canvas with a tight one.
TEST_F(VectorMaskTest, CoverageIsTheAreaOfTheShapeInEachPixel) {
    const std::vector<PathPoint> triangle = {{2, 18}, {12, 1.5}, {21.5, 15}};
    const std::vector<PathPoint> outer = {{2, 2}, {20, 2}, {20, 18}, {2, 18}};
    // Runs against the direction of the outer square, so the windings add up to 1 - 1 = 0 and
    // leave a hole. The next list has the same corners in the outer square's direction, where the
    // sum is 2 and the area stays filled.
    const std::vector<PathPoint> innerReversed = {{6.5, 6}, {6.5, 12.25}, {14, 12.25}, {14, 6}};
    const std::vector<PathPoint> inner = {{6.5, 6}, {14, 6}, {14, 12.25}, {6.5, 12.25}};
    const std::vector<PathPoint> left = {{3, 3}, {14, 3}, {14, 15}, {3, 15}};
    // Overlaps the left rectangle in x from 9.5 to 14 and y from 7 to 15, an area of 36 pixels.
    // That overlap is where combine, exclude and the others give different answers.
    const std::vector<PathPoint> right = {{9.5, 7}, {21, 7}, {21, 18.5}, {9.5, 18.5}};
    const auto inLeft = [](double x, double y) { return InRect(3, 3, 14, 15, x, y); };
    const auto inRight = [](double x, double y) { return InRect(9.5, 7, 21, 18.5, x, y); };
    const std::vector<ShapeCase> cases = {
        {"rectangle on fractional edges",
         {Polygon({{3.25, 2.5}, {17.75, 2.5}, {17.75, 12.5}, {3.25, 12.5}})},
         [](double x, double y) { return InRect(3.25, 2.5, 17.75, 12.5, x, y); }},
        {"triangle", {Polygon(triangle)}, [&](double x, double y) { return InPolygon(triangle, x, y); }},
        {"circle from four curves",
         {Circle(11.6, 9.7, 7.3)},
         [](double x, double y) { return std::hypot(x - 11.6, y - 9.7) < 7.3; }},
        {"hole: a reversed subpath of the same component",
         {Polygon(outer), Polygon(innerReversed, -1)},
         [](double x, double y) { return InRect(2, 2, 20, 18, x, y) && !InRect(6.5, 6, 14, 12.25, x, y); }},
        {"hole: a subtracting component",
         {Polygon(outer), Polygon(inner, 2)},
         [](double x, double y) { return InRect(2, 2, 20, 18, x, y) && !InRect(6.5, 6, 14, 12.25, x, y); }},
        {"same-direction subpaths of one component fill by the nonzero rule",
         {Polygon(outer), Polygon(inner, -1)},
         [](double x, double y) { return InRect(2, 2, 20, 18, x, y); }},
        {"open subpath is filled as if closed",
         {Polygon(triangle, 1, false)},
         [&](double x, double y) { return InPolygon(triangle, x, y); }},
        {"combine",
         {Polygon(left), Polygon(right, 1)},
         [&](double x, double y) { return inLeft(x, y) || inRight(x, y); }},
        {"exclude",
         {Polygon(left), Polygon(right, 0)},
         [&](double x, double y) { return inLeft(x, y) != inRight(x, y); }},
        {"intersect",
         {Polygon(left), Polygon(right, 3)},
         [&](double x, double y) { return inLeft(x, y) && inRight(x, y); }},
        {"subtract",
         {Polygon(left), Polygon(right, 2)},
         [&](double x, double y) { return inLeft(x, y) && !inRight(x, y); }},
        {"a first subtracting component takes away from a covered canvas",
         {Polygon(left, 2)},
         [&](double x, double y) { return !inLeft(x, y); }},
        {"a first intersecting component keeps itself", {Polygon(left, 3)}, inLeft},
        {"initial fill rule: covered without subpaths", {}, [](double, double) { return true; }, false, true},
        {"inverted", {Polygon(left)}, [&](double x, double y) { return !inLeft(x, y); }, true},
        {"off the canvas on every side",
         {Polygon({{-50, -30}, {10.5, -30}, {10.5, 8.5}, {-50, 8.5}}),
          Polygon({{18.25, 12}, {400, 12}, {400, 90}, {18.25, 90}}, 1)},
         [](double x, double y) {
             // Only canvas pixels are sampled, so the distant parts count through the sides at
             // 10.5, 8.5, 18.25 and 12. Edges above or left of the canvas must still turn the fill
             // on inside it.
             return InRect(-50, -30, 10.5, 8.5, x, y) || InRect(18.25, 12, 400, 90, x, y);
         }},
        {"degenerate: a point, a line and an empty subpath",
         {Polygon({{5, 5}, {5, 5}, {5, 5}}), Polygon({{2, 2}, {20, 17}}, 1), Subpath{true, 1, {}}},
         [](double, double) { return false; }},
        {"nothing", {}, [](double, double) { return false; }},
    };
    for (const ShapeCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Inversion is passed both as bit 0 of the block's flags and as the mask's own setting, so
        // the two agree.
        OpenedMask m(PathData(test.Subpaths, test.Invert ? 1 : 0, test.StartFull), test.Invert);
        ASSERT_EQ(m.Result, RESULT_SUCCESS);
        const auto rows = Cover(&m.Mask);
        double total = 0;
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x) {
                const double want = Area(test.Want, x, y);
                const double got = rows[size_t(y)][size_t(x)];
                // About 36 of the 1024 samples. An edge misplaced by a tenth of a pixel changes
                // the pixels along it by 0.1 and fails.
                EXPECT_NEAR(got, want, 0.035) << "pixel " << x << ", " << y;
                total += std::fabs(got - want);
            }
        // Over 480 pixels this allows a summed error of 1.92 pixels, which catches a small bias
        // along a whole outline that each single pixel would pass.
        EXPECT_LT(total / (WIDTH * HEIGHT), 0.004);
    }
}

// Rows asked again from the top restart the walk; a row window, density and a window past the shape.
TEST_F(VectorMaskTest, RowsWindowsAndDensity) {
    const Bytes data = PathData({Circle(12, 10, 8)});
    // Density 102 of 255 is 0.4, so pixels outside the circle keep 0.6 of their value.
    OpenedMask m(data, false, 102);
    ASSERT_EQ(m.Result, RESULT_SUCCESS);
    const auto first = Cover(&m.Mask);
    // The first pass ends on the bottom row and this one begins at row 0 again. Exact equality
    // shows that nothing of the earlier walk is left behind.
    const auto again = Cover(&m.Mask);
    EXPECT_EQ(first, again);
    // Density d: 1 - d (1 - coverage); a window multiplies only its own columns.
    std::vector<double> accumulate(WIDTH + 2);
    std::vector<float> shape(WIDTH);
    // Steps of three make the walk pass rows that were never asked for, whose edges must still be
    // taken into account.
    for (int y = 0; y < HEIGHT; y += 3) {
        // Starting from 0.5 shows that the mask multiplies: inside the window but outside the
        // circle the result is 0.5 * 0.6 = 0.3, and outside the window it stays 0.5.
        std::vector<float> row(WIDTH, 0.5f);
        // Around row 10 the circle begins near column 4, left of the window, so what enters before
        // column 5 has to be carried into it.
        psd::ApplyVectorMask(&m.Mask, WIDTH, y, 5, 9, accumulate.data(), shape.data(), row.data());
        for (int x = 0; x < WIDTH; ++x) {
            const double c = Area([](double a, double b) { return std::hypot(a - 12, b - 10) < 8; }, x, y);
            const double want = x >= 5 && x < 9 ? 0.5 * (1 - 0.4 * (1 - c)) : 0.5;
            EXPECT_NEAR(row[size_t(x)], want, 0.02) << x << ", " << y;
        }
    }
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    OpenedMask plain(data, false);
    ASSERT_TRUE(psd::VectorMaskBounds(plain.Mask, &left, &top, &right, &bottom));
    // Columns [4, 20) and rows [2, 18), give or take the rounding of the fixed-point anchors.
    EXPECT_TRUE(left == 3 || left == 4) << left;
    EXPECT_TRUE(right == 20 || right == 21) << right;
    EXPECT_TRUE(top == 1 || top == 2) << top;
    EXPECT_TRUE(bottom == 18 || bottom == 19) << bottom;
    // At density 0.4 the pixels outside the shape still keep 0.6, so no rectangle encloses the
    // mask's effect.
    EXPECT_FALSE(psd::VectorMaskBounds(m.Mask, &left, &top, &right, &bottom)); // faded: covers everywhere
}

// Records that do not describe a path, coordinates at the ends of the fixed-point range, more edges than a
// render holds: clear codes, bounded memory.
TEST_F(VectorMaskTest, HostileRecordsGetClearCodes) {
    // The offsets below follow the block's layout: 8 bytes, then records of 26 bytes. The
    // subpath's length record has index 2 and its knots start at index 3. Each record opens with a
    // two-byte selector whose low byte is at offset 1.
    const Bytes good = PathData({Polygon({{3, 3}, {14, 3}, {14, 15}})});
    struct Hostile {
        const char* Name;
        // A function, so each block is built when its turn comes and before the peak is reset.
        std::function<Bytes()> Data;
        int32_t Want;
    };
    const std::vector<Hostile> cases = {
        {"more knots declared than follow",
         [&] {
             Bytes d = good;
             // The low byte of the knot count in the length record: nine knots are declared and
             // three follow.
             d[8 + 2 * 26 + 3] = 9;
             return d;
         },
         RESULT_BAD_FORMAT},
        {"a knot before any length record",
         [&] {
             Bytes d = good;
             d[8 + 2 * 26 + 1] = 1; // the length record becomes a knot
             return d;
         },
         RESULT_BAD_FORMAT},
        {"an open knot in a closed subpath",
         [&] {
             Bytes d = good;
             // Selector 4 marks a knot of an open subpath, while the length record before it
             // announces a closed one.
             d[8 + 3 * 26 + 1] = 4;
             return d;
         },
         RESULT_BAD_FORMAT},
        {"an unknown selector",
         [&] {
             Bytes d = good;
             // Selectors run from 0 to 8, so 9 is the first value with no meaning.
             d[8 + 26 + 1] = 9;
             return d;
         },
         RESULT_BAD_FORMAT},
        {"a block shorter than its records (the rest is not read)",
         [&] { return Bytes(good.begin(), good.begin() + 8 + 26 * 4 + 5); }, RESULT_BAD_FORMAT},
        {"coordinates at the ends of the range",
         [&] {
             Bytes d = PathData({Polygon({{0, 0}, {1, 0}, {1, 1}})});
             // Walks the knot records, and within each the three coordinate pairs at offsets 2, 10
             // and 18. The first value of a pair is always the maximum. The second alternates by
             // record, minimum for odd indices and maximum for even ones, so the edges span the
             // whole range.
             for (size_t at = 8 + 3 * 26; at + 26 <= d.size(); at += 26)
                 for (size_t b = 2; b < 26; b += 8) {
                     PatchBE32(d, at + b, 0x7FFFFFFF);
                     PatchBE32(d, at + b + 4, (at / 26) % 2 ? 0x80000000u : 0x7FFFFFFFu);
                 }
             return d;
         },
         RESULT_SUCCESS},
        {"more edges than a document holds",
         [&] {
             // 1200 ellipses of 4 curves at 128 pieces each would be 614,400 edges. The height
             // shrinks by 0.001 each time, so no two outlines are equal.
             std::vector<Subpath> many;
             // Wide ellipses within the rows: 128 pieces a curve, half of them left of the canvas.
             for (int i = 0; i < 1200; ++i)
                 many.push_back(Ellipse(12, 10, 5000, 9 - i * 0.001, 1));
             return PathData(many);
         },
         RESULT_BAD_FORMAT},
    };
    for (const Hostile& test : cases) {
        SCOPED_TRACE(test.Name);
        const Bytes data = test.Data();
        // Reset after the block is built and read before any row is drawn, so the limit of 16 MiB
        // applies to opening the mask.
        KernelControl::ResetPeak();
        OpenedMask m(data, false);
        EXPECT_EQ(m.Result, test.Want);
        EXPECT_LT(KernelControl::PeakBytes(), uint64_t(16) << 20);
        // A path that opens must also survive being drawn; here that means edges reaching far
        // beyond the canvas.
        if (m.Result == RESULT_SUCCESS)
            Cover(&m.Mask);
    }
}

} // namespace
