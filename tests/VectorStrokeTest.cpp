// Vector strokes: the settings of vstk blocks built here, and the band each stroke draws along a path,
// against the share of each pixel within the band (measured on a fine grid of the true band); hostile
// settings and paths.
#include "support/DescriptorSupport.h"
#include "support/TestSupport.h"

#include "API/Filters/Psd/Common/Render/VectorStroke.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace psd = Vexaworks::Codecs::Psd;
using DescriptorWriting::StrokeSettings;
using DescriptorWriting::VectorStrokeData;

namespace {

constexpr int WIDTH = 24, HEIGHT = 20;

struct Point {
    double X, Y;
};

// Points come in pixels and are stored as fractions of the canvas, so the width and height must be
// the ones the path is later opened with. On 24 columns x = 5.3 becomes about 0.221.
SubpathShape Polygon(const std::vector<Point>& points, int width = WIDTH, int height = HEIGHT) {
    std::vector<std::pair<double, double>> corners;
    for (const Point& p : points)
        corners.push_back({p.X / width, p.Y / height});
    return PolygonSubpath(corners);
}

// Even-odd test along a ray to the right. It tells the two sides of the outline apart for strokes
// that lie on one side only.
bool InPolygon(const std::vector<Point>& p, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
        if ((p[i].Y > y) != (p[j].Y > y) && x < (p[j].X - p[i].X) * (y - p[i].Y) / (p[j].Y - p[i].Y) + p[i].X)
            in = !in;
    return in;
}

// The shortest distance from the point to any side, the closing one included. Neighbouring points
// must differ, since each side's squared length is a divisor.
double DistanceToPolygon(const std::vector<Point>& p, double x, double y) {
    double best = 1e30;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        const double ex = p[i].X - p[j].X, ey = p[i].Y - p[j].Y;
        // How far along the side the nearest point lies, 0 at its start and 1 at its end.
        double t = ((x - p[j].X) * ex + (y - p[j].Y) * ey) / (ex * ex + ey * ey);
        // Beyond either end the corner itself is nearest. For the side from (5.3, 4.6) to (17.7,
        // 4.6) and the point (3.3, 4.6), t is about -0.16, becomes 0, and the distance is 2. This
        // makes the reference band round at outer corners.
        t = std::max(0.0, std::min(1.0, t));
        best = std::min(best, std::hypot(x - p[j].X - t * ex, y - p[j].Y - t * ey));
    }
    return best;
}

// Share of pixel (x, y) within the band, on a 32 x 32 grid of sample points.
double BandArea(const std::vector<Point>& p, psd::StrokeAlignment alignment, double width, int x, int y) {
    int in = 0;
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 32; ++i) {
            const double sx = x + (i + 0.5) / 32.0, sy = y + (j + 0.5) / 32.0;
            const double d = DistanceToPolygon(p, sx, sy);
            const bool inside = InPolygon(p, sx, sy);
            // A centred stroke puts half its width on each side of the path, while the other two
            // put the full width on one side. Width 6 thus reaches 3 pixels from the path when
            // centred and 6 when inside or outside.
            switch (alignment) {
            case psd::StrokeAlignment::Center:
                in += d <= width / 2;
                break;
            case psd::StrokeAlignment::Inside:
                in += d <= width && inside;
                break;
            case psd::StrokeAlignment::Outside:
                in += d <= width && !inside;
                break;
            }
        }
    return in / 1024.0;
}

// The path and stroke opened from a file of the path's block data, as the render does.
struct OpenedStroke {
    psd::VectorMask Mask{};
    psd::VectorStroke Stroke{};
    REDIRECTED_HANDLE File = INVALID_REDIRECTED_HANDLE;
    // MaskResult keeps the outcome of opening the path, which Result loses once the stroke is
    // opened.
    int32_t Result = 0, MaskResult = 0;
    Bytes Data;
    OpenedStroke(const Bytes& path, psd::StrokeAlignment alignment, double width, psd::VectorBudget* budget,
                 int canvasWidth = WIDTH, int canvasHeight = HEIGHT)
        : Data(path) {
        File = KernelControl::OpenMemoryFile(Data.data(), Data.size());
        Mask.Position = 0;
        Mask.Length = uint32_t(Data.size());
        Mask.Present = true;
        Mask.Density = 255;
        // The settings are filled in directly instead of being read from a block, so these tests
        // depend on the drawing alone.
        Stroke.Present = true;
        Stroke.Alignment = alignment;
        Stroke.Width = width;
        Stroke.Opacity = 1.0f;
        // The path goes first because the stroke is opened from it, and the stroke is attempted
        // only when the path succeeded. Both draw on the same budget.
        Result = psd::OpenVectorMask(File, uint32_t(canvasWidth), uint32_t(canvasHeight), budget, &Mask);
        MaskResult = Result;
        if (Result == RESULT_SUCCESS)
            Result = psd::OpenVectorStroke(File, Mask, uint32_t(canvasWidth), uint32_t(canvasHeight), budget,
                                           &Stroke);
    }
    // Releases in the reverse order of opening, and also runs when one of the openings failed.
    ~OpenedStroke() {
        psd::CloseVectorStroke(&Stroke);
        psd::CloseVectorMask(&Mask);
        V_RedirectedClose(File);
    }
    // A copy would release the stroke, the mask and the handle twice.
    OpenedStroke(const OpenedStroke&) = delete;
    OpenedStroke& operator=(const OpenedStroke&) = delete;
};

class VectorStrokeTest : public TrackedTest {};

TEST_F(VectorStrokeTest, BandIsTheShareOfEachPixelWithinTheStroke) {
    // Corners off the pixel grid, so the sides cross pixels part way. The triangle adds slanted
    // sides.
    const std::vector<Point> square = {{5.3, 4.6}, {17.7, 4.6}, {17.7, 15.2}, {5.3, 15.2}};
    const std::vector<Point> triangle = {{4.2, 3.1}, {20.6, 8.3}, {7.4, 16.8}};
    struct Shape {
        const char* Name;
        std::vector<Point> Points;
    };
    struct Alignment {
        const char* Name;
        psd::StrokeAlignment Value;
    };
    const std::vector<Shape> shapes = {{"square", square}, {"triangle", triangle}};
    const std::vector<Alignment> alignments = {{"inside", psd::StrokeAlignment::Inside},
                                               {"centre", psd::StrokeAlignment::Center},
                                               {"outside", psd::StrokeAlignment::Outside}};
    for (const Shape& shape : shapes)
        for (const Alignment& alignment : alignments)
            for (double width : {1.0, 6.0, 0.4}) {
                SCOPED_TRACE(std::string(shape.Name) + ", " + alignment.Name + ", width " +
                             std::to_string(width));
                // A new budget for each combination, so the work of one stroke cannot use up what
                // another needs.
                psd::VectorBudget budget = psd::MakeVectorBudget(WIDTH, HEIGHT);
                OpenedStroke opened(VectorMaskData({Polygon(shape.Points)}), alignment.Value, width, &budget);
                ASSERT_EQ(opened.Result, RESULT_SUCCESS);
                std::vector<double> accumulate(WIDTH + 2);
                std::vector<float> scratch(WIDTH), fill(WIDTH), band(WIDTH);
                // The summed error is later set against the true area of the band, which lets one
                // bound serve strokes of very different size.
                double total = 0, sum = 0;
                for (int y = 0; y < HEIGHT; ++y) {
                    // The mask multiplies into this row, so it has to be back at 1 before each
                    // call.
                    std::fill(fill.begin(), fill.end(), 1.0f);
                    psd::ApplyVectorMask(&opened.Mask, WIDTH, y, 0, WIDTH, accumulate.data(), scratch.data(),
                                         fill.data());
                    // Takes the path's own coverage of the same row, computed just before, which
                    // separates inside from outside. The two calls must therefore use the same y
                    // and window.
                    psd::VectorStrokeRow(&opened.Stroke, y, 0, WIDTH, fill.data(), band.data());
                    for (int x = 0; x < WIDTH; ++x) {
                        const double want = BandArea(shape.Points, alignment.Value, width, x, y);
                        // Corners of the band are where the distance rule is not exact.
                        EXPECT_NEAR(band[size_t(x)], want, 0.35) << x << ", " << y;
                        total += std::fabs(band[size_t(x)] - want);
                        sum += want;
                    }
                }
                // A pixel's extent across a slanted side is wider than the one taken: thin strokes show it.
                EXPECT_LT(total, (width < 1 ? 0.12 : 0.06) * sum)
                    << "summed error " << total << " of " << sum;
            }
}

TEST_F(VectorStrokeTest, RowsRestartAndWindows) {
    const std::vector<Point> square = {{5.3, 4.6}, {17.7, 4.6}, {17.7, 15.2}, {5.3, 15.2}};
    psd::VectorBudget budget = psd::MakeVectorBudget(WIDTH, HEIGHT);
    // Centred at width 3, the stroke reaches 1.5 pixels to each side: the left part of the band
    // runs from 3.8 to 6.8 and the lower part ends at 16.7.
    OpenedStroke opened(VectorMaskData({Polygon(square)}), psd::StrokeAlignment::Center, 3.0, &budget);
    ASSERT_EQ(opened.Result, RESULT_SUCCESS);
    // Row 10 really lies inside the path, yet zeros are passed: the values expected of a centred
    // stroke do not depend on the fill.
    const std::vector<float> fill(WIDTH, 0.0f);
    // 9 is no possible coverage, so a cell that is never written stands out.
    std::vector<float> first(WIDTH), again(WIDTH, 9.0f);
    psd::VectorStrokeRow(&opened.Stroke, 10, 0, WIDTH, fill.data(), first.data());
    // Row 18 is below the end of the band, so the walk has passed every side before the earlier
    // row is asked for again.
    psd::VectorStrokeRow(&opened.Stroke, 18, 0, WIDTH, fill.data(), again.data());
    psd::VectorStrokeRow(&opened.Stroke, 10, 3, 9, fill.data(), again.data()); // an earlier row, a window
    // Only the window is compared; the cells outside it still hold what row 18 left there.
    for (int x = 3; x < 9; ++x)
        EXPECT_FLOAT_EQ(again[size_t(x)], first[size_t(x)]) << x;
    // Column 5 spans 5 to 6, wholly within 3.8 to 6.8.
    EXPECT_FLOAT_EQ(first[5], 1.0f);  // on the left side
    // Column 11 lies between the inner limits of the band at 6.8 and 16.2, and row 10 is as far
    // from the top and bottom parts.
    EXPECT_FLOAT_EQ(first[11], 0.0f); // in the middle
}

TEST_F(VectorStrokeTest, SettingsAreReadFromTheBlock) {
    struct Case {
        const char* Name;
        StrokeSettings Settings;
        // Damaged values give a format error, while gradient content, which is well formed but not
        // drawn, gives the code for an unsupported mode.
        int32_t Result;
        bool Present;
        double Width;
        psd::StrokeAlignment Alignment;
        bool Approximated;
    };
    // Starts from the default settings and applies one change, so each case differs from the plain
    // one only in what it names.
    const auto with = [](std::function<void(StrokeSettings*)> change) {
        StrokeSettings s;
        change(&s);
        return s;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"centre, pixels", StrokeSettings{}, RESULT_SUCCESS, true, 1.0, psd::StrokeAlignment::Center, false},
        {"inside, points at 144 pixels an inch", with([](StrokeSettings* s) {
             s->Alignment = "strokeStyleAlignInside";
             // A point is 1/72 inch, so 3 points at 144 pixels an inch are 3 * 144 / 72 = 6
             // pixels.
             s->Width = 3;
             s->WidthUnit = "#Pnt";
             s->Resolution = 144;
         }),
         RESULT_SUCCESS, true, 6.0, psd::StrokeAlignment::Inside, false},
        {"outside, dashed (drawn solid, noted)", with([](StrokeSettings* s) {
             s->Alignment = "strokeStyleAlignOutside";
             // Dashes do not fail the read: the stroke stays present and the approximation is
             // reported through the notes.
             s->Dashes = {4, 2};
         }),
         RESULT_SUCCESS, true, 1.0, psd::StrokeAlignment::Outside, true},
        {"stroke off", with([](StrokeSettings* s) { s->StrokeEnabled = false; }), RESULT_SUCCESS, false, 0,
         psd::StrokeAlignment::Center, false},
        {"gradient content", with([](StrokeSettings* s) { s->Gradient = true; }), RESULT_UNSUPPORTED_MODE,
         false, 0, psd::StrokeAlignment::Center, false},
        {"negative width", with([](StrokeSettings* s) { s->Width = -1; }), RESULT_BAD_FORMAT, false, 0,
         psd::StrokeAlignment::Center, false},
        {"width not a number", with([&](StrokeSettings* s) { s->Width = nan; }), RESULT_BAD_FORMAT, false, 0,
         psd::StrokeAlignment::Center, false},
        {"width past the limit", with([](StrokeSettings* s) { s->Width = 1e9; }), RESULT_BAD_FORMAT, false, 0,
         psd::StrokeAlignment::Center, false},
        {"points at a hostile resolution", with([](StrokeSettings* s) {
             s->WidthUnit = "#Pnt";
             // The default width of 1 becomes about 1.4e298 pixels, still a finite number, so a
             // check for infinity alone would let it pass.
             s->Resolution = 1e300;
         }),
         RESULT_BAD_FORMAT, false, 0, psd::StrokeAlignment::Center, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        const Bytes data = VectorStrokeData(test.Settings);
        // Zeroed for each case, so a stroke counts as present only if this read made it so.
        psd::VectorStroke stroke{};
        uint32_t notes = 0;
        ASSERT_EQ(psd::ReadVectorStroke(data.data(), uint32_t(data.size()), 3, &stroke, &notes), test.Result);
        EXPECT_EQ(stroke.Present, test.Present);
        // Compared in both directions: a plain stroke must not raise the note either.
        EXPECT_EQ((notes & COMPOSITE_NOTE_APPROXIMATED) != 0, test.Approximated);
        // Without a stroke the remaining fields carry no meaning and are not checked.
        if (!test.Present)
            continue;
        EXPECT_DOUBLE_EQ(stroke.Width, test.Width);
        EXPECT_EQ(stroke.Alignment, test.Alignment);
        // No case changes the colour or the opacity, so the defaults of the settings are expected:
        // full first component, empty second, fully opaque.
        EXPECT_FLOAT_EQ(stroke.Colour[0], 1.0f);
        EXPECT_FLOAT_EQ(stroke.Colour[1], 0.0f);
        EXPECT_FLOAT_EQ(stroke.Opacity, 1.0f);
    }
    // Every cut of the block is damage, never a read past it.
    const Bytes data = VectorStrokeData(StrokeSettings{});
    // Runs from the empty block up to one byte short of the whole.
    for (size_t n = 0; n < data.size(); ++n) {
        // A copy of exactly n bytes, so a read beyond the cut leaves the allocation instead of
        // landing in the rest of the block, where it would go unnoticed. For n = 0 the pointer may
        // be null.
        const Bytes cut(data.begin(), data.begin() + long(n));
        psd::VectorStroke stroke{};
        uint32_t notes = 0;
        EXPECT_EQ(psd::ReadVectorStroke(cut.data(), uint32_t(cut.size()), 3, &stroke, &notes),
                  RESULT_BAD_FORMAT)
            << n;
    }
}

TEST_F(VectorStrokeTest, WorkBeyondTheBudgetIsRefused) {
    // A wide stroke along many pieces over a large canvas asks for more visits than the render allows.
    std::vector<Point> zigzag;
    // Each piece crosses 18,000 columns while moving down 20 rows, so 1000 of them fill the canvas
    // from row 0 to row 19,980. The last point brings the closing side back along the left edge.
    for (int i = 0; i < 1000; ++i)
        zigzag.push_back({double(i % 2 ? 19000 : 1000), double(20 * i)});
    zigzag.push_back({0, 20000});
    psd::VectorBudget budget = psd::MakeVectorBudget(20000, 20000);
    // At width 4000 the stroke reaches 2000 pixels to each side of the path, which is the height
    // of 100 pieces above and 100 below, so very many pieces touch each row.
    OpenedStroke wide(VectorMaskData({Polygon(zigzag, 20000, 20000)}), psd::StrokeAlignment::Center, 4000.0,
                      &budget, 20000, 20000);
    EXPECT_EQ(wide.Result, RESULT_BAD_FORMAT);
    // The same path with a thin stroke fits.
    psd::VectorBudget again = psd::MakeVectorBudget(20000, 20000);
    OpenedStroke thin(VectorMaskData({Polygon(zigzag, 20000, 20000)}), psd::StrokeAlignment::Center, 1.0,
                      &again, 20000, 20000);
    // Success here shows that the path itself opens within the budget, so the refusal above came
    // from the stroke's width. MaskResult in the message tells which of the two openings failed.
    EXPECT_EQ(thin.Result, RESULT_SUCCESS) << thin.MaskResult;
}

} // namespace
