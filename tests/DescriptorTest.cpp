// Descriptors read in place: members of every value type found and read, damaged descriptors refused with
// RESULT_BAD_FORMAT (every cut of a whole one, lying counts, unknown types, deep nesting); gradient fills
// read from their settings and drawn along rows against the gradient formulas.
#include "support/DescriptorSupport.h"
#include "support/TestSupport.h"

#include "API/Filters/Psd/Common/PsdDescriptor.h"
#include "API/Filters/Psd/Common/Render/FillLayers.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Vexaworks::Codecs::Psd;
using namespace DescriptorWriting;

namespace {

// Builds descriptors and gradient settings as bytes in memory, hands them to the readers and
// checks the values found, the refusals and the drawn pixels. OpenDescriptor comes first and walks
// the whole descriptor; DescriptorMember then finds a value, which the typed readers decode from
// the same bytes, so these must stay in place throughout. EveryType supplies the whole descriptor
// for both descriptor tests. The gradient tests go from GradientSettings through GradientFillData
// and ReadGradientFill to GradientRow, after the test has set the fill's box.
class DescriptorTest : public TrackedTest {};
class GradientFillTest : public TrackedTest {};

// A descriptor holding one item of every type the reader walks, the one asked for last.
Bytes EveryType() {
    Bytes d;
    // The count must equal the keyed items written below at this level; members of nested
    // descriptors do not count. With a smaller number the walk would stop early and root.End would
    // fall short of the size.
    PutObject(d, "null", 14);
    PutKey(d, "list", "VlLs");
    // List items carry no key, only a type and a value.
    AppendBE32(d, 2);
    AppendText(d, "long");
    PutLong(d, -7);
    AppendText(d, "TEXT");
    PutText(d, u"ab");
    PutKey(d, "unts", "UnFl");
    // A unit list names its unit once, then gives a count and that many doubles.
    AppendText(d, "#Pxl");
    AppendBE32(d, 2);
    PutDouble(d, 1.0);
    PutDouble(d, 2.0);
    PutKey(d, "comp", "comp");
    // A 64-bit integer, high half first, so these two words read as 5.
    AppendBE32(d, 0);
    AppendBE32(d, 5);
    PutKey(d, "type", "type");
    // A class value is a name and an id, with no count or length around them.
    PutText(d, u"");
    PutId(d, "Clss");
    PutKey(d, "tdta", "tdta");
    // Raw data is a byte count and the bytes; the alias below has the same form.
    AppendBE32(d, 3);
    d.insert(d.end(), {1, 2, 3});
    PutKey(d, "alis", "alis");
    AppendBE32(d, 1);
    d.push_back(9);
    PutKey(d, "refr", "obj ");
    // Three reference items follow, each with a layout of its own: a property with a name and two
    // ids, an enumerated one with a name and three ids, and an index with a bare number.
    AppendBE32(d, 3);
    AppendText(d, "prop");
    PutText(d, u"");
    PutId(d, "Lyr ");
    PutId(d, "Ordn");
    AppendText(d, "Enmr");
    PutText(d, u"");
    PutId(d, "Lyr ");
    PutId(d, "Ordn");
    PutId(d, "Trgt");
    AppendText(d, "indx");
    AppendBE32(d, 4);
    PutKey(d, "glob", "GlbO");
    PutObject(d, "Pnt ", 1);
    PutKey(d, "Hrzn", "doub");
    PutDouble(d, 3.5);
    PutKey(d, "bool", "bool");
    d.push_back(1);
    // This key and its class id are longer than four characters, unlike the others. The key also
    // serves the lookup of its prefix in the test below.
    PutKey(d, "artboardRect", "Objc");
    PutObject(d, "classFloatRect", 1);
    PutKey(d, "Top ", "UntF");
    AppendText(d, "#Pxl");
    PutDouble(d, 50.0);
    PutKey(d, "Type", "enum");
    PutEnum(d, "GrdT", "Rdl ");
    PutKey(d, "Nm  ", "TEXT");
    PutText(d, u"name");
    PutKey(d, "Angl", "UntF");
    AppendText(d, "#Ang");
    PutDouble(d, -45.0);
    // The last item is found only if each item before it is stepped over by exactly its own
    // length, so a wrong size for one type shows up here.
    PutKey(d, "Lctn", "long");
    PutLong(d, 4096);
    return d;
}

TEST_F(DescriptorTest, MembersOfEveryTypeAreFoundAndRead) {
    const Bytes d = EveryType();
    DescriptorValue root, v;
    ASSERT_EQ(OpenDescriptor(d.data(), uint32_t(d.size()), &root), RESULT_SUCCESS);
    // End is the offset just past the last item, so nothing is left over.
    EXPECT_EQ(root.End, d.size());
    // Four characters and the closing zero that the string comparisons need.
    char id[5];
    ASSERT_EQ(DescriptorClass(d.data(), root, id), RESULT_SUCCESS);
    EXPECT_STREQ(id, "null");
    double number = 0;
    ASSERT_EQ(DescriptorMember(d.data(), root, "Lctn", &v), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorNumber(d.data(), v, &number));
    EXPECT_EQ(number, 4096.0);
    ASSERT_EQ(DescriptorMember(d.data(), root, "Angl", &v), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorNumber(d.data(), v, &number));
    EXPECT_EQ(number, -45.0);
    ASSERT_EQ(DescriptorMember(d.data(), root, "comp", &v), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorNumber(d.data(), v, &number));
    EXPECT_EQ(number, 5.0);
    ASSERT_EQ(DescriptorMember(d.data(), root, "Type", &v), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorEnum(d.data(), v, id));
    EXPECT_STREQ(id, "Rdl ");
    EXPECT_FALSE(DescriptorNumber(d.data(), v, &number)); // an enumeration is no number
    bool flag = false;
    ASSERT_EQ(DescriptorMember(d.data(), root, "bool", &v), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorBool(d.data(), v, &flag));
    EXPECT_TRUE(flag);
    // Long keys, nested descriptors, lists.
    DescriptorValue rect, top;
    ASSERT_EQ(DescriptorMember(d.data(), root, "artboardRect", &rect), RESULT_SUCCESS);
    ASSERT_EQ(DescriptorMember(d.data(), rect, "Top ", &top), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorNumber(d.data(), top, &number));
    EXPECT_EQ(number, 50.0);
    ASSERT_EQ(DescriptorMember(d.data(), root, "glob", &v), RESULT_SUCCESS);
    ASSERT_EQ(DescriptorMember(d.data(), v, "Hrzn", &top), RESULT_SUCCESS);
    ASSERT_TRUE(DescriptorNumber(d.data(), top, &number));
    EXPECT_EQ(number, 3.5);
    ASSERT_EQ(DescriptorMember(d.data(), root, "list", &v), RESULT_SUCCESS);
    // Room for one item while the list holds two: the count still reports both, and only the first
    // is looked at.
    DescriptorValue items[1];
    uint32_t count = 0;
    ASSERT_EQ(DescriptorListItems(d.data(), v, items, 1, &count), RESULT_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(DescriptorNumber(d.data(), items[0], &number));
    EXPECT_EQ(number, -7.0);
    // Absent keys, and a key that is only a prefix of a stored one.
    ASSERT_EQ(DescriptorMember(d.data(), root, "none", &v), RESULT_SUCCESS);
    EXPECT_EQ(v.Type, 0u);
    ASSERT_EQ(DescriptorMember(d.data(), root, "artboard", &v), RESULT_SUCCESS);
    EXPECT_EQ(v.Type, 0u);
}

TEST_F(DescriptorTest, DamageIsRefused) {
    // Opening walks every item, so even a cut inside the last one is noticed here, without asking
    // for a member.
    const Bytes whole = EveryType();
    DescriptorValue root;
    // Every cut of a whole descriptor.
    for (size_t length = 0; length < whole.size(); ++length)
        ASSERT_EQ(OpenDescriptor(whole.data(), uint32_t(length), &root), RESULT_BAD_FORMAT) << length;
    struct Case {
        const char* Name;
        std::function<Bytes()> Make;
    };
    const std::vector<Case> cases = {
        {"a text of 2^31 units",
         [] {
             Bytes d;
             // At two bytes a unit this is 2^32 bytes, which is 0 in 32-bit arithmetic.
             AppendBE32(d, 0x80000000u);
             return d;
         }},
        {"an item count past the items",
         [] {
             Bytes d;
             PutObject(d, "null", 0xFFFFFFFFu);
             return d;
         }},
        {"a list count past its items",
         [] {
             Bytes d;
             PutObject(d, "null", 1);
             PutKey(d, "list", "VlLs");
             // 2^30 items of at least a four-byte type each come to 2^32 bytes, again 0 in 32
             // bits.
             AppendBE32(d, 0x40000000u);
             return d;
         }},
        {"an id length past the end",
         [] {
             Bytes d;
             // An empty name, so that the walk gets as far as the id length after it.
             AppendBE32(d, 0);
             AppendBE32(d, 0xFFFFFFF0u);
             return d;
         }},
        {"an unknown type",
         [] {
             Bytes d;
             PutObject(d, "null", 1);
             // The size of a value follows from its type, so an unknown one cannot be stepped
             // over.
             PutKey(d, "what", "????");
             AppendBE32(d, 0);
             return d;
         }},
        {"a unit list of 2^29 values",
         [] {
             Bytes d;
             PutObject(d, "null", 1);
             PutKey(d, "unts", "UnFl");
             AppendText(d, "#Pxl");
             // 2^29 doubles of 8 bytes are 2^32 bytes, one more product that becomes 0 in 32 bits.
             AppendBE32(d, 0x20000000u);
             return d;
         }},
        {"descriptors nested 40 deep",
         [] {
             Bytes d;
             for (int i = 0; i < 40; ++i) {
                 PutObject(d, "null", 1);
                 PutKey(d, "deep", "Objc");
             }
             // The innermost descriptor is empty and complete, so the counts all hold and only the
             // depth is left as a reason to refuse.
             PutObject(d, "null", 0);
             return d;
         }},
    };
    for (const Case& test : cases) {
        const Bytes d = test.Make();
        EXPECT_EQ(OpenDescriptor(d.data(), uint32_t(d.size()), &root), RESULT_BAD_FORMAT) << test.Name;
    }
}

// ---------------------------------------------------------------------------------------------
// Gradient fills.
// ---------------------------------------------------------------------------------------------
double Smooth(double t, double smoothness) {
    // Moves t halfway, at full smoothness, towards the curve 3t^2 - 2t^3. The points 0, 0.5 and 1
    // stay where they are; 0.25 at smoothness 1 becomes 0.25 + 0.5 x (0.15625 - 0.25) = 0.203125.
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return t + 0.5 * smoothness * (t * t * (3 - 2 * t) - t);
}

struct GradientCase {
    const char* Name;
    GradientSettings Settings;
    // The expected position along the gradient (0..1, before stops) of canvas point (x, y) of a 40 x 20 box.
    std::function<double(double x, double y)> Position;
};

// The sides differ, so a width taken for a height gives wrong positions. The centre is (20, 10),
// which the formulas below subtract.
constexpr int BOX_W = 40, BOX_H = 20;

TEST_F(GradientFillTest, GradientsFollowTheirShapes) {
    const double pi = 3.14159265358979323846;
    // Smoothness 0 keeps the ramp straight, so the drawn colour can be compared with the position
    // itself.
    auto settings = [](const char* type, double angle, double scale = 100.0, bool reverse = false) {
        GradientSettings s;
        s.Type = type;
        s.Angle = angle;
        s.Scale = scale;
        s.Reverse = reverse;
        s.Smoothness = 0.0;
        return s;
    };
    GradientSettings offset = settings("Rdl ", 0.0);
    // Offsets are percentages of the box: 25% of 40 moves the centre right to 30, and -10% of 20
    // moves it up to 8.
    offset.OffsetX = 25.0;
    offset.OffsetY = -10.0;
    // Positions may fall outside 0..1 and are clamped when compared. Linear shapes divide by the
    // full length, 40 at angle 0 and 20 at half scale. The reflected, radial and diamond shapes
    // run from the centre and divide by half of it, 20 at angle 0 and 10 at 90.
    const std::vector<GradientCase> cases = {
        // Angle 0: across the box's width; 90: its height, upwards; 30: edge to edge along the line, 40 / cos
        // 30
        // would leave the box, so 20 / sin 30.
        {"linear 0", settings("Lnr ", 0.0), [](double x, double) { return 0.5 + (x - 20) / 40; }},
        {"linear 90", settings("Lnr ", 90.0), [](double, double y) { return 0.5 + (10 - y) / 20; }},
        {"linear 30", settings("Lnr ", 30.0),
         [pi](double x, double y) {
             // Canvas y grows downwards while the angle turns upwards, hence the minus before the
             // sine.
             const double along = (x - 20) * std::cos(pi / 6) - (y - 10) * std::sin(pi / 6);
             return 0.5 + along / 40.0;
         }},
        {"linear 180 reversed at half scale", settings("Lnr ", 180.0, 50.0, true),
         [](double x, double) { return 1.0 - (0.5 + (20 - x) / 20); }},
        {"reflected 0", settings("Rflc", 0.0), [](double x, double) { return std::fabs(x - 20) / 20; }},
        {"radial", settings("Rdl ", 0.0), [](double x, double y) { return std::hypot(x - 20, y - 10) / 20; }},
        {"radial moved by the offset", offset,
         [](double x, double y) { return std::hypot(x - 30, y - 8) / 20; }},
        {"diamond 90", settings("Dmnd", 90.0),
         [](double x, double y) { return (std::fabs(x - 20) + std::fabs(y - 10)) / 10; }},
        {"angle 0: a turn clockwise (as seen) from the right", settings("Angl", 0.0),
         [pi](double x, double y) {
             // With y downwards atan2 already turns clockwise as seen. Its negative half is moved
             // up by a full turn: straight above the centre it gives -pi/2, which becomes 3pi/2
             // and position 0.75.
             double a = std::atan2(y - 10, x - 20);
             if (a < 0)
                 a += 2 * pi;
             return a / (2 * pi);
         }},
    };
    for (const GradientCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const Bytes data = GradientFillData(test.Settings);
        GradientFill fill;
        uint32_t notes = 0;
        // The 3 asks for stop colours in three components; a grey document asks for 1.
        ASSERT_EQ(ReadGradientFill(data.data(), uint32_t(data.size()), 3, &fill, &notes), RESULT_SUCCESS);
        EXPECT_EQ(notes, 0u);
        EXPECT_TRUE(fill.Aligned);
        // The box anywhere on the canvas: positions are taken from its corner.
        fill.BoxLeft = 100;
        fill.BoxTop = -50;
        fill.BoxWidth = BOX_W;
        fill.BoxHeight = BOX_H;
        // Both buffers are indexed by canvas column, so they include the 100 columns left of the
        // box. A pixel takes 4 floats in source.
        std::vector<float> source((100 + BOX_W) * 4), coverage(100 + BOX_W);
        int wrong = 0;
        for (int y = 0; y < BOX_H; ++y) {
            // Both buffers are reset for each row, so nothing carries over from the row before.
            // The -1 in source lies outside 0..1 and would show up as wrong in a pixel that was
            // not drawn.
            std::fill(coverage.begin(), coverage.end(), 1.0f);
            // Columns 100.. of the canvas, rows from -50: the box's own (x, y).
            std::fill(source.begin(), source.end(), -1.0f);
            // Row y - 50 of the canvas is row y of the box, as its top is -50. The end column is
            // exclusive.
            GradientRow(fill, y - 50, 100, 100 + BOX_W, 3, 4, source.data(), coverage.data());
            for (int x = 0; x < BOX_W; ++x) {
                const double want = std::min(1.0, std::max(0.0, test.Position(x, y)));
                // The angle gradient's seam: either end.
                const double got = source[size_t(100 + x) * 4];
                // At the seam of the angle gradient 0 and 1 are the same direction, so a
                // difference of nearly 1 is accepted there. The counter comes last in the
                // condition: it counts real mismatches only, and just the first three are printed.
                if (std::fabs(got - want) > 1e-4 &&
                    !(test.Settings.Type == "Angl" && std::fabs(got - want) > 0.999) && wrong++ < 3)
                    ADD_FAILURE() << "at " << x << "," << y << ": " << got << " instead of " << want;
                // The default stops make a grey ramp at full opacity, so green equals red and the
                // coverage stays 1.
                EXPECT_FLOAT_EQ(source[size_t(100 + x) * 4 + 1], float(got));
                EXPECT_FLOAT_EQ(coverage[size_t(100 + x)], 1.0f);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Three colour stops with a midpoint, opacity stops, smoothness, and a grey document's colours.
TEST_F(GradientFillTest, GradientStopsMixByMidpointSmoothnessAndOpacity) {
    GradientSettings s;
    s.Angle = 0.0;
    // Each stop holds red, green, blue, location out of 4096 and midpoint. Location 1024 puts the
    // blue stop at 0.25. The midpoint 25 on the last stop applies to the stretch that ends there.
    s.Colours = {{255, 0, 0, 0, 50}, {0, 0, 255, 1024, 50}, {0, 255, 0, 4096, 25}};
    s.Opacities = {{100, 0, 50}, {0, 4096, 50}};
    // No smoothing and full smoothing, which make k 0 and 1.
    for (double smoothness : {0.0, 4096.0}) {
        s.Smoothness = smoothness;
        const Bytes data = GradientFillData(s);
        GradientFill fill;
        uint32_t notes = 0;
        ASSERT_EQ(ReadGradientFill(data.data(), uint32_t(data.size()), 3, &fill, &notes), RESULT_SUCCESS);
        std::vector<float> source(BOX_W * 4), coverage(BOX_W, 1.0f);
        fill.BoxWidth = BOX_W;
        fill.BoxHeight = 1;
        GradientRow(fill, 0, 0, BOX_W, 3, 4, source.data(), coverage.data());
        const double k = smoothness / 4096.0;
        for (int x = 0; x < BOX_W; ++x) {
            // The same as x / 40, so column 20 lies at 0.5.
            const double u = std::min(1.0, std::max(0.0, 0.5 + (x - 20) / 40.0));
            double red = 0, green = 0, blue = 0;
            if (u <= 0.25) {
                const double t = Smooth(u / 0.25, k); // midpoint 50: straight
                red = 1 - t;
                blue = t;
            } else {
                double t = (u - 0.25) / 0.75; // midpoint 25: half and half a quarter of the way
                // Column 20 has u = 0.5 and t = 1/3, which is past the midpoint: 0.5 + 0.5 x
                // (0.3333 - 0.25) / 0.75 = 0.5556. Without smoothing that is the green share, and
                // blue gets 0.4444.
                t = t < 0.25 ? 0.5 * t / 0.25 : 0.5 + 0.5 * (t - 0.25) / 0.75;
                t = Smooth(t, k);
                blue = 1 - t;
                green = t;
            }
            EXPECT_NEAR(source[size_t(x) * 4], red, 1e-4) << x;
            EXPECT_NEAR(source[size_t(x) * 4 + 1], green, 1e-4) << x;
            EXPECT_NEAR(source[size_t(x) * 4 + 2], blue, 1e-4) << x;
            // Opacity has its own stops over the whole length and goes into the coverage, not the
            // colour. At column 10 with full smoothing it is 1 - 0.203125 = 0.796875.
            EXPECT_NEAR(coverage[size_t(x)], 1.0 - Smooth(u, k), 1e-4) << x;
        }
    }
    // A grey document takes the stops' luminosity.
    const Bytes data = GradientFillData(s);
    GradientFill fill;
    uint32_t notes = 0;
    ASSERT_EQ(ReadGradientFill(data.data(), uint32_t(data.size()), 1, &fill, &notes), RESULT_SUCCESS);
    // Pure red and pure green leave just their own luminosity weights. The stops stay in stored
    // order, so green is at index 2.
    EXPECT_NEAR(fill.Colours[0].Value[0], 0.299, 1e-6);
    EXPECT_NEAR(fill.Colours[2].Value[0], 0.587, 1e-6);
}

TEST_F(GradientFillTest, GradientSettingsThatCannotBeDrawnAreRefused) {
    GradientFill fill;
    uint32_t notes = 0;
    GradientSettings noStops;
    // Without colour stops there is nothing to mix.
    noStops.Colours.clear();
    Bytes data = GradientFillData(noStops);
    EXPECT_EQ(ReadGradientFill(data.data(), uint32_t(data.size()), 3, &fill, &notes), RESULT_BAD_FORMAT);
    GradientSettings many;
    // One stop above the limit, the smallest number that must be refused.
    many.Colours.assign(GRADIENT_STOP_LIMIT + 1, ColourStop{1, 2, 3, 0, 50});
    data = GradientFillData(many);
    EXPECT_EQ(ReadGradientFill(data.data(), uint32_t(data.size()), 3, &fill, &notes), RESULT_BAD_FORMAT);
    data = GradientFillData(GradientSettings{});
    // The lowest byte of the big-endian version number, which is 16 in a valid block.
    data[3] = 15; // version
    EXPECT_EQ(ReadGradientFill(data.data(), uint32_t(data.size()), 3, &fill, &notes), RESULT_BAD_FORMAT);
    // Put back so that the cuts below fail because of their length and not the version.
    data[3] = 16;
    // A cut block may fail with whatever error code it meets first; the one thing ruled out is
    // success.
    for (size_t length = 0; length < data.size(); ++length)
        ASSERT_NE(ReadGradientFill(data.data(), uint32_t(length), 3, &fill, &notes), RESULT_SUCCESS)
            << length;
}

} // namespace
