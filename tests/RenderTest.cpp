// The composite rendered from the layers: hand-built documents whose picture follows from the blend
// formulas, opacity, fill opacity, user masks, clipping and groups, at 8 and 16 bits; the choice between the
// stored and the rendered picture; streaming memory; hostile layer data.
#include "support/DescriptorSupport.h"
#include "support/HostDriver.h"
#include "support/TestSupport.h"

#include "API/Filters/Psd/Host/Kernel.h"
#include "Platform/ImagingKernel/KernelControl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Documents.
// ---------------------------------------------------------------------------------------------
// Image resource 1057: version, "has real merged data", writer and reader names (empty), file version.
Bytes VersionInfo(bool realMerged) {
    Bytes data;
    AppendBE32(data, 1);
    data.push_back(realMerged ? 1 : 0);
    AppendBE32(data, 0);
    AppendBE32(data, 0);
    AppendBE32(data, 1);
    return data;
}

// One tagged block of additional layer information.
Bytes Block(const char* key, const Bytes& data) {
    return TaggedBlock(key, data);
}

Bytes FillOpacity(uint8_t fill) {
    return Block("iOpa", Bytes{fill, 0, 0, 0});
}

// Section divider: 1 open folder, 3 bounding divider; a folder carries the group's mode.
Bytes Divider(uint32_t type, const char* key = nullptr) {
    Bytes data;
    AppendBE32(data, type);
    if (key != nullptr) {
        AppendText(data, "8BIM");
        AppendText(data, key);
    }
    return Block("lsct", data);
}

// Samples of a channel at the document's depth, from values 0..1.
Bytes Samples(const std::vector<double>& values, int depth) {
    Bytes out;
    for (double v : values) {
        if (depth == 16) {
            AppendBE16(out, uint16_t(std::lround(v * 65535.0)));
        } else {
            out.push_back(uint8_t(std::lround(v * 255.0)));
        }
    }
    return out;
}

BuiltChannel Channel(int16_t id, const std::vector<double>& values, int depth, uint16_t compression = 1) {
    BuiltChannel c;
    c.Id = id;
    c.Samples = Samples(values, depth);
    c.Compression = compression;
    c.SampleBytes = uint8_t(depth == 16 ? 2 : 1);
    return c;
}

// Colour channels by number: PackBits, raw, ZIP with prediction, ZIP.
const uint16_t CODINGS[4] = {1, 0, 3, 2};

// A layer over [left, right) x [top, bottom) whose colour channels hold colour(x, y, c) and whose
// transparency holds alpha(x, y) (no transparency channel when alpha is empty).
BuiltLayer MakeLayer(int32_t top, int32_t left, int32_t bottom, int32_t right, int channels, int depth,
                     const std::function<double(int, int, int)>& colour,
                     const std::function<double(int, int)>& alpha = nullptr) {
    BuiltLayer layer;
    layer.Top = top;
    layer.Left = left;
    layer.Bottom = bottom;
    layer.Right = right;
    std::vector<std::vector<double>> planes(size_t(channels) + 1);
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            for (int c = 0; c < channels; ++c)
                planes[size_t(c)].push_back(colour(x, y, c));
            planes[size_t(channels)].push_back(alpha ? alpha(x, y) : 1.0);
        }
    if (alpha)
        layer.Channels.push_back(Channel(-1, planes[size_t(channels)], depth));
    for (int c = 0; c < channels; ++c)
        layer.Channels.push_back(Channel(int16_t(c), planes[size_t(c)], depth, CODINGS[c % 4]));
    return layer;
}

// User mask over [left, right) x [top, bottom) with values mask(x, y) and a default colour outside.
void AddMask(BuiltLayer* layer, int32_t top, int32_t left, int32_t bottom, int32_t right,
             uint8_t defaultColour, int depth, const std::function<double(int, int)>& mask) {
    Bytes data;
    AppendBE32(data, uint32_t(top));
    AppendBE32(data, uint32_t(left));
    AppendBE32(data, uint32_t(bottom));
    AppendBE32(data, uint32_t(right));
    data.push_back(defaultColour);
    data.push_back(0);
    data.push_back(0);
    data.push_back(0);
    layer->MaskData = data;
    std::vector<double> values;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            values.push_back(mask(x, y));
    layer->Channels.push_back(Channel(-2, values, depth));
}

PsdBuilder Document(uint16_t mode, int16_t channels, uint32_t rows, uint32_t columns, int depth,
                    bool realMerged = false) {
    PsdBuilder b;
    b.ColorMode = mode;
    b.Channels = channels;
    b.Rows = rows;
    b.Columns = columns;
    b.Depth = int16_t(depth);
    b.AddResource(1057, VersionInfo(realMerged));
    // The stored image is a mid-grey placeholder, as files saved without a merged image hold.
    const size_t planeBytes = size_t(rows) * columns * (depth == 16 ? 2 : 1);
    for (int16_t c = 0; c < channels; ++c)
        b.Planes.push_back(Bytes(planeBytes, 0x80));
    return b;
}

struct Picture {
    int32_t InfoResult = 0, Result = 0;
    uint32_t Source = 0, Notes = 0;
    int32_t BitsPerPixel = 0;
    std::vector<Bytes> Rows;
};

// The query then the load, as a host does, with the request's composite flags.
Picture Load(const PsdBuilder& builder, uint32_t flags = LOAD_COMPOSITE_AUTO) {
    const Bytes file = builder.Build();
    HostLoad h;
    h.Load.CompositeFlags = flags;
    AskInfo(h, file);
    Picture p;
    p.InfoResult = h.InfoResult;
    p.Source = h.Load.CompositeSource;
    p.Notes = h.Load.CompositeNotes;
    p.BitsPerPixel = h.Info.BitsPerPixel;
    if (h.InfoResult != RESULT_SUCCESS)
        return p;
    h.Bitmap.BytesPerLine = int32_t((int64_t(h.Bitmap.BitsPerPixel) * h.Bitmap.Width + 31) / 32 * 4);
    RunLoad(h, WriteTempFile("render.psd", file));
    p.Result = h.Result;
    p.Rows = h.Rows;
    return p;
}

// Sample c of pixel x in a delivered row, 0..1.
double Delivered(const Picture& p, int y, int x, int c, int samplesPerPixel, int depth) {
    const Bytes& row = p.Rows[size_t(y)];
    if (depth == 16) {
        const size_t at = (size_t(x) * samplesPerPixel + c) * 2;
        return double(row[at] | (row[at + 1] << 8)) / 65535.0;
    }
    return double(row[size_t(x) * samplesPerPixel + c]) / 255.0;
}

// ---------------------------------------------------------------------------------------------
// The blend formulas, written out once more for the check (double precision, 0..1).
// ---------------------------------------------------------------------------------------------
using Rgb = std::array<double, 3>;

double Lum(const Rgb& c) {
    return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];
}

Rgb ClipColour(Rgb c) {
    const double l = Lum(c);
    const double n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (double& v : c) {
        if (n < 0)
            v = l + (v - l) * l / (l - n);
        if (x > 1)
            v = l + (v - l) * (1 - l) / (x - l);
    }
    return c;
}

Rgb SetLum(Rgb c, double l) {
    const double d = l - Lum(c);
    for (double& v : c)
        v += d;
    return ClipColour(c);
}

double Sat(const Rgb& c) {
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

Rgb SetSat(const Rgb& c, double s) {
    const double lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
    Rgb out{};
    for (int i = 0; i < 3; ++i)
        out[size_t(i)] = hi > lo ? (c[size_t(i)] - lo) * s / (hi - lo) : 0.0;
    return out;
}

double Burn(double b, double s) {
    return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s);
}

double Dodge(double b, double s) {
    return b <= 0 ? 0 : s >= 1 ? 1 : std::min(1.0, b / (1 - s));
}

double HardLightOf(double b, double s) {
    return s <= 0.5 ? 2 * s * b : 1 - 2 * (1 - s) * (1 - b);
}

double Vivid(double b, double s) {
    if (s <= 0.5)
        return s <= 0 ? 0 : Burn(b, 2 * s);
    return s >= 1 ? 1 : Dodge(b, 2 * s - 1);
}

struct ModeCase {
    const char* Key;
    std::function<double(double, double)> Separable; // null for the modes that need the whole pixel
    std::function<Rgb(const Rgb&, const Rgb&)> Whole;
};

const std::vector<ModeCase>& Modes() {
    static const std::vector<ModeCase> modes = {
        {"norm", [](double, double s) { return s; }, nullptr},
        {"diss", [](double, double s) { return s; }, nullptr},
        {"dark", [](double b, double s) { return std::min(b, s); }, nullptr},
        {"mul ", [](double b, double s) { return b * s; }, nullptr},
        {"idiv", Burn, nullptr},
        {"lbrn", [](double b, double s) { return std::max(0.0, b + s - 1); }, nullptr},
        {"dkCl", nullptr, [](const Rgb& b, const Rgb& s) { return Lum(s) < Lum(b) ? s : b; }},
        {"lite", [](double b, double s) { return std::max(b, s); }, nullptr},
        {"scrn", [](double b, double s) { return b + s - b * s; }, nullptr},
        {"div ", Dodge, nullptr},
        {"lddg", [](double b, double s) { return std::min(1.0, b + s); }, nullptr},
        {"lgCl", nullptr, [](const Rgb& b, const Rgb& s) { return Lum(s) < Lum(b) ? b : s; }},
        {"over", [](double b, double s) { return HardLightOf(s, b); }, nullptr},
        {"sLit",
         [](double b, double s) {
             return s <= 0.5 ? b - (1 - 2 * s) * b * (1 - b) : b + (2 * s - 1) * (std::sqrt(b) - b);
         },
         nullptr},
        {"hLit", HardLightOf, nullptr},
        {"vLit", Vivid, nullptr},
        {"lLit", [](double b, double s) { return std::clamp(b + 2 * s - 1, 0.0, 1.0); }, nullptr},
        {"pLit", [](double b, double s) { return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1); },
         nullptr},
        {"hMix", [](double b, double s) { return b > 0 && b + s >= 1 ? 1.0 : 0.0; }, nullptr},
        {"diff", [](double b, double s) { return std::fabs(b - s); }, nullptr},
        {"smud", [](double b, double s) { return b + s - 2 * b * s; }, nullptr},
        {"fsub", [](double b, double s) { return std::max(0.0, b - s); }, nullptr},
        {"fdiv", [](double b, double s) { return s <= 0 ? (b <= 0 ? 0.0 : 1.0) : std::min(1.0, b / s); },
         nullptr},
        {"hue ", nullptr, [](const Rgb& b, const Rgb& s) { return SetLum(SetSat(s, Sat(b)), Lum(b)); }},
        {"sat ", nullptr, [](const Rgb& b, const Rgb& s) { return SetLum(SetSat(b, Sat(s)), Lum(b)); }},
        {"colr", nullptr, [](const Rgb& b, const Rgb& s) { return SetLum(s, Lum(b)); }},
        {"lum ", nullptr, [](const Rgb& b, const Rgb& s) { return SetLum(b, Lum(s)); }},
    };
    return modes;
}

Rgb BlendOf(const ModeCase& mode, const Rgb& b, const Rgb& s) {
    if (mode.Whole)
        return mode.Whole(b, s);
    Rgb out{};
    for (size_t i = 0; i < 3; ++i)
        out[i] = mode.Separable(b[i], s[i]);
    return out;
}

// Backdrop and source colours: the extremes, halves and quarters the formulas branch on, and odd values.
const double LEVELS[] = {0.0, 1.0, 0.5, 0.25, 0.75, 0.1, 0.9, 0.62, 0.33};
constexpr int WIDTH = 81; // every backdrop level against every source level
constexpr int HEIGHT = 3; // source transparency 1, 0.6 and 0

double BackdropValue(int x, int c) {
    return LEVELS[(x / 9 + c * 4) % 9];
}

double SourceValue(int x, int c) {
    return LEVELS[(x % 9 + c * 2) % 9];
}

double SourceAlpha(int y) {
    return y == 0 ? 1.0 : y == 1 ? 0.6 : 0.0;
}

// How the top layer is drawn in one case of the table.
struct Variation {
    const char* Name;
    uint8_t Opacity;
    uint8_t Fill;
    bool Masked;  // user mask over part of the layer, default colour elsewhere
    bool Clipped; // clipped to a half-transparent base layer
};

const Variation VARIATIONS[] = {
    {"plain", 255, 255, false, false}, {"opacity", 153, 255, false, false}, {"fill", 255, 102, false, false},
    {"mask", 204, 255, true, false},   {"clipped", 255, 230, false, true},
};

double MaskValue(int x, int y) {
    return x < 40 ? 0.8 : double((x + y) % 5) / 4.0;
}

double BaseAlpha(int x) {
    return (x % 3) / 2.0;
}

// Three layers: an opaque background of backdrop colours, for the clipped case a half-transparent normal
// base, then the source layer in the mode.
PsdBuilder BlendDocument(const ModeCase& mode, const Variation& v, int depth) {
    PsdBuilder b = Document(3, 3, HEIGHT, WIDTH, depth);
    b.Layers.push_back(
        MakeLayer(0, 0, HEIGHT, WIDTH, 3, depth, [](int x, int, int c) { return BackdropValue(x, c); }));
    if (v.Clipped)
        b.Layers.push_back(MakeLayer(
            0, 0, HEIGHT, WIDTH, 3, depth, [](int, int, int c) { return 0.2 * c + 0.3; },
            [](int x, int) { return BaseAlpha(x); }));
    BuiltLayer top = MakeLayer(
        0, 0, HEIGHT, WIDTH, 3, depth, [](int x, int, int c) { return SourceValue(x, c); },
        [](int, int y) { return SourceAlpha(y); });
    top.BlendKey = mode.Key;
    top.Opacity = v.Opacity;
    top.Clipping = v.Clipped ? 1 : 0;
    top.ExtraBlocks = FillOpacity(v.Fill);
    if (v.Masked)
        AddMask(&top, 0, 10, HEIGHT, 70, 51, depth, MaskValue);
    b.Layers.push_back(top);
    return b;
}

// What the document's pixel must be.
Rgb Expected(const ModeCase& mode, const Variation& v, int depth, int x, int y) {
    // Samples as stored, so that the check starts from the same values as the renderer.
    auto stored = [depth](double value) {
        return depth == 16 ? std::lround(value * 65535.0) / 65535.0 : std::lround(value * 255.0) / 255.0;
    };
    Rgb backdrop{}, source{};
    for (size_t c = 0; c < 3; ++c) {
        backdrop[c] = stored(BackdropValue(x, int(c)));
        source[c] = stored(SourceValue(x, int(c)));
    }
    // A clipped layer blends with its base inside their clipping group, which then covers the backdrop by
    // the base's transparency.
    Rgb under = backdrop;
    double base = 0.0;
    if (v.Clipped) {
        base = stored(BaseAlpha(x));
        for (size_t c = 0; c < 3; ++c)
            under[c] = stored(0.2 * double(c) + 0.3);
    }
    double mask = 1.0;
    if (v.Masked)
        mask = x >= 10 && x < 70 ? stored(MaskValue(x, y)) : 51.0 / 255.0;
    const double as = stored(SourceAlpha(y)) * mask * (v.Opacity / 255.0) * (v.Fill / 255.0);
    const Rgb blended = BlendOf(mode, under, source);
    Rgb out{};
    for (size_t c = 0; c < 3; ++c) {
        out[c] = (1 - as) * under[c] + as * blended[c];
        if (v.Clipped)
            out[c] = (1 - base) * backdrop[c] + base * out[c];
    }
    return out;
}

class RenderTest : public TrackedTest {};

// Every blend mode against every backdrop and source level, with opacity, fill opacity, a user mask and
// clipping, at 8 and 16 bits: within one level of the formula (16-bit: 3 of 65535, float arithmetic).
TEST_F(RenderTest, BlendModesFollowTheirFormulas) {
    for (int depth : {8, 16})
        for (const ModeCase& mode : Modes())
            for (const Variation& v : VARIATIONS) {
                SCOPED_TRACE(std::string(mode.Key) + " " + v.Name + " at " + std::to_string(depth) + " bits");
                const Picture p = Load(BlendDocument(mode, v, depth));
                ASSERT_EQ(p.InfoResult, RESULT_SUCCESS);
                ASSERT_EQ(p.Result, RESULT_SUCCESS);
                ASSERT_EQ(p.Source, COMPOSITE_SOURCE_RENDERED);
                ASSERT_EQ(p.Rows.size(), size_t(HEIGHT));
                const double tolerance = depth == 16 ? 3.0 / 65535.0 : 1.0 / 255.0 + 1e-9;
                int wrong = 0;
                for (int y = 0; y < HEIGHT; ++y)
                    for (int x = 0; x < WIDTH; ++x) {
                        const Rgb want = Expected(mode, v, depth, x, y);
                        for (int c = 0; c < 3; ++c) {
                            const double got = Delivered(p, y, x, c, 3, depth);
                            if (std::fabs(got - want[size_t(c)]) > tolerance && wrong++ < 3)
                                ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got
                                              << " instead of " << want[size_t(c)];
                        }
                    }
                EXPECT_EQ(wrong, 0);
            }
}

// ---------------------------------------------------------------------------------------------
// Groups.
// ---------------------------------------------------------------------------------------------
// A section divider record: no pixels, empty channels, the divider block; folders carry mode and opacity.
BuiltLayer DividerRecord(uint32_t type, const char* key = "pass", uint8_t opacity = 255,
                         bool visible = true) {
    BuiltLayer layer;
    for (int16_t id : {int16_t(-1), int16_t(0), int16_t(1), int16_t(2)})
        layer.Channels.push_back(Channel(id, {}, 8));
    layer.BlendKey = key;
    layer.Opacity = opacity;
    layer.Flags = visible ? 0 : 0x02;
    layer.ExtraBlocks = Divider(type, type == 3 ? nullptr : key);
    return layer;
}

constexpr int GROUP_WIDTH = 6;
const double BG[3] = {0.8, 0.4, 0.2};
const double CHILD[3] = {0.3, 0.9, 0.6};
constexpr double CHILD_ALPHA = 0.6; // 153

BuiltLayer Background() {
    return MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int c) { return BG[c]; });
}

BuiltLayer Child(const char* key) {
    BuiltLayer child = MakeLayer(
        0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int c) { return CHILD[c]; },
        [](int, int) { return CHILD_ALPHA; });
    child.BlendKey = key;
    return child;
}

struct GroupCase {
    const char* Name;
    std::function<void(PsdBuilder*)> Layers; // above the background
    std::function<double(int c)> Want;
};

double Q(double v) {
    return std::lround(v * 255.0) / 255.0;
}

double Mix(double backdrop, double blended, double alpha) {
    return (1 - alpha) * backdrop + alpha * blended;
}

TEST_F(RenderTest, GroupsIsolateOrPassThrough) {
    const double a = Q(CHILD_ALPHA), o = 102.0 / 255.0;
    const std::vector<GroupCase> cases = {
        {"pass-through group: children blend with what lies below",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("mul "));
             b->Layers.push_back(DividerRecord(1, "pass"));
         },
         [a](int c) { return Mix(Q(BG[c]), Q(BG[c]) * Q(CHILD[c]), a); }},
        {"pass-through group with opacity fades back towards the backdrop",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("mul "));
             b->Layers.push_back(DividerRecord(1, "pass", 102));
         },
         [a, o](int c) { return Mix(Q(BG[c]), Mix(Q(BG[c]), Q(BG[c]) * Q(CHILD[c]), a), o); }},
        {"normal group isolates: a multiply child meets transparency, not the backdrop",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("mul "));
             b->Layers.push_back(DividerRecord(1, "norm"));
         },
         [a](int c) { return Mix(Q(BG[c]), Q(CHILD[c]), a); }},
        {"screen group with opacity over a nested pass-through group",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("norm"));
             b->Layers.push_back(DividerRecord(1, "pass"));
             b->Layers.push_back(DividerRecord(1, "scrn", 102));
         },
         [a, o](int c) {
             const double bg = Q(BG[c]), s = Q(CHILD[c]);
             return Mix(bg, bg + s - bg * s, a * o);
         }},
        {"hidden group hides its children",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("norm"));
             b->Layers.push_back(DividerRecord(1, "norm", 255, false));
         },
         [](int c) { return Q(BG[c]); }},
        {"clipped layers of a hidden base are hidden",
         [](PsdBuilder* b) {
             BuiltLayer base = Child("norm");
             base.Flags = 0x02;
             b->Layers.push_back(base);
             BuiltLayer clipped = MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int) { return 0.0; });
             clipped.Clipping = 1;
             b->Layers.push_back(clipped);
         },
         [](int c) { return Q(BG[c]); }},
        {"clipped layer takes its base's opacity but not its fill",
         [](PsdBuilder* b) {
             BuiltLayer base = Child("norm");
             base.Opacity = 102;
             base.ExtraBlocks = FillOpacity(0);
             b->Layers.push_back(base);
             BuiltLayer clipped = MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int) { return 0.0; });
             clipped.Clipping = 1;
             b->Layers.push_back(clipped);
         },
         [a, o](int c) { return Mix(Q(BG[c]), 0.0, a * o); }},
        {"a clipping group takes its base's mode: clipped layers meet the base, not the backdrop",
         [](PsdBuilder* b) {
             b->Layers.push_back(Child("mul "));
             BuiltLayer clipped = MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int) { return 0.5; });
             clipped.Clipping = 1;
             b->Layers.push_back(clipped);
         },
         [a](int c) { return Mix(Q(BG[c]), Q(BG[c]) * Q(0.5), a); }},
        // Layers clipped to a group meet the group's result within the group's own shape (not the
        // backdrop's): a pass-through group's result is what its children made of the backdrop.
        {"a layer clipped to a pass-through group meets what the group's children made of the backdrop",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("mul "));
             b->Layers.push_back(DividerRecord(1, "pass"));
             BuiltLayer clipped = MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int) { return 0.5; });
             clipped.BlendKey = "mul ";
             clipped.Clipping = 1;
             b->Layers.push_back(clipped);
         },
         [a](int c) { return Mix(Q(BG[c]), Q(BG[c]) * Q(CHILD[c]) * Q(0.5), a); }},
        {"a layer clipped to a normal group meets the group's own colours, laid by the group's opacity",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("mul "));
             b->Layers.push_back(DividerRecord(1, "norm", 102));
             BuiltLayer clipped = MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int) { return 0.5; });
             clipped.BlendKey = "mul ";
             clipped.Clipping = 1;
             b->Layers.push_back(clipped);
         },
         [a, o](int c) { return Mix(Q(BG[c]), Q(CHILD[c]) * Q(0.5), a * o); }},
        {"a solid colour fill without pixels covers the canvas; with an empty vector mask it draws nothing",
         [](PsdBuilder* b) {
             BuiltLayer fill = DividerRecord(0, "norm", 102);
             fill.ExtraBlocks = SolidColourBlock(51, 102, 153);
             b->Layers.push_back(fill);
             BuiltLayer shape = fill;
             const Bytes vector = Block("vmsk", Bytes(8, 0));
             shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), vector.begin(), vector.end());
             b->Layers.push_back(shape);
         },
         [o](int c) { return Mix(Q(BG[c]), (51.0 + 51.0 * c) / 255.0, o); }},
        {"a stray closing record closes nothing",
         [](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(Child("mul "));
         },
         [a](int c) { return Mix(Q(BG[c]), Q(BG[c]) * Q(CHILD[c]), a); }},
    };
    for (const GroupCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, 1, GROUP_WIDTH, 8);
        b.Layers.push_back(Background());
        test.Layers(&b);
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        ASSERT_EQ(p.Rows.size(), 1u);
        for (int x = 0; x < GROUP_WIDTH; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(Delivered(p, 0, x, c, 3, 8), test.Want(c), 1.0 / 255.0 + 1e-9) << "column " << x;
    }
}

// A gradient fill layer that stores no pixels is drawn from its settings over the canvas: a vertical
// black-to-white gradient, linear between its stops, at half opacity over the background; settings that
// cannot be read leave the layer out, noted.
TEST_F(RenderTest, GradientFillLayersWithoutPixelsAreDrawnFromTheirSettings) {
    const int height = 10;
    DescriptorWriting::GradientSettings settings;
    settings.Smoothness = 0.0;
    const Bytes data = DescriptorWriting::GradientFillData(settings);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged settings" : "whole settings");
        PsdBuilder b = Document(3, 3, height, GROUP_WIDTH, 8);
        b.Layers.push_back(MakeLayer(0, 0, height, GROUP_WIDTH, 3, 8, [](int, int, int c) { return BG[c]; }));
        BuiltLayer fill = DividerRecord(0, "norm", 128);
        fill.ExtraBlocks = Block("GdFl", damaged ? Bytes(data.begin(), data.end() - 9) : data);
        b.Layers.push_back(fill);
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ((p.Notes & COMPOSITE_NOTE_APPROXIMATED) != 0, damaged);
        ASSERT_EQ(p.Rows.size(), size_t(height));
        for (int y = 0; y < height; ++y) {
            // Angle 90: the first stop at the bottom edge, the last at the top.
            const double g = std::min(1.0, std::max(0.0, 0.5 + (height / 2.0 - y) / height));
            for (int x = 0; x < GROUP_WIDTH; ++x)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(Delivered(p, y, x, c, 3, 8),
                                damaged ? Q(BG[c]) : Mix(Q(BG[c]), g, 128.0 / 255.0), 1.0 / 255.0 + 1e-9)
                        << x << "," << y;
        }
    }
}

// A pattern fill layer that stores no pixels is tiled from the document's pattern with its id, from the
// canvas's corner; a pattern that cannot be found or read leaves the layer out, noted.
struct PatternCase {
    const char* Name;
    uint16_t Mode;                                    // the document's
    std::vector<DescriptorWriting::PatternTile> Tile; // the patterns of the document
    std::string Id;                                   // the one the layer names
    bool Drawn;
    uint32_t BlockLength = 0;   // when not 0, the Patt block's length field says this
    uint32_t PatternLength = 0; // when not 0, the first pattern's length field says this
};

TEST_F(RenderTest, PatternFillLayersWithoutPixelsAreTiledFromTheDocumentsPatterns) {
    const int width = 7, height = 5;
    DescriptorWriting::PatternTile tile;
    tile.Id = "tile-1";
    tile.Width = 3;
    tile.Height = 2;
    tile.Planes = {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}, {130, 140, 150, 160, 170, 180}};
    DescriptorWriting::PatternTile packed = tile;
    packed.Packed = true;
    DescriptorWriting::PatternTile other = tile;
    other.Id = "other";
    other.Planes = {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3}};
    DescriptorWriting::PatternTile lying = tile;
    lying.Width = 300; // its planes hold 3 x 2 pixels
    const std::vector<PatternCase> cases = {
        {"raw tile", 3, {tile}, "tile-1", true},
        {"packed tile, second pattern of the block", 3, {other, packed}, "tile-1", true},
        {"RGB tile in a grey document", 1, {tile}, "tile-1", true},
        {"no pattern with the id", 3, {other}, "tile-1", false},
        {"a pattern whose arrays do not match its size", 3, {lying}, "tile-1", false},
        {"a pattern block longer than its section", 3, {tile}, "tile-1", false, 0x7FFFFFF0u},
        {"a pattern longer than its block", 3, {tile}, "tile-1", false, 0, 0x10000},
        {"a pattern too short for its header", 3, {tile}, "tile-1", false, 0, 8},
    };
    for (const PatternCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int channels = test.Mode == 1 ? 1 : 3;
        PsdBuilder b = Document(test.Mode, int16_t(channels), height, width, 8);
        b.Layers.push_back(MakeLayer(0, 0, height, width, channels, 8, [](int, int, int) { return 1.0; }));
        BuiltLayer fill = DividerRecord(0, "norm");
        fill.Channels.resize(size_t(channels) + 1);
        fill.ExtraBlocks = Block("PtFl", DescriptorWriting::PatternFillData(test.Id));
        b.Layers.push_back(fill);
        b.SectionBlocks = DescriptorWriting::PatternBlock(test.Tile);
        for (int i = 0; i < 4; ++i) {
            if (test.BlockLength != 0)
                b.SectionBlocks[8 + size_t(i)] = uint8_t(test.BlockLength >> (24 - 8 * i));
            if (test.PatternLength != 0)
                b.SectionBlocks[12 + size_t(i)] = uint8_t(test.PatternLength >> (24 - 8 * i));
        }
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ((p.Notes & COMPOSITE_NOTE_APPROXIMATED) != 0, !test.Drawn || test.Mode == 1);
        ASSERT_EQ(p.Rows.size(), size_t(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const size_t at = size_t(y % 2) * 3 + size_t(x % 3);
                double rgb[3];
                for (int c = 0; c < 3; ++c)
                    rgb[c] = tile.Planes[size_t(c)][at] / 255.0;
                for (int c = 0; c < channels; ++c) {
                    double want = test.Drawn ? rgb[c] : 1.0;
                    if (test.Mode == 1)
                        want = Q(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
                    EXPECT_NEAR(Delivered(p, y, x, c, channels, 8), want, 1.0 / 255.0 + 1e-9)
                        << x << "," << y;
                }
            }
    }
}

// Pattern tiles of one render share one budget: layers past it are left out, noted, and the render goes on.
TEST_F(RenderTest, PatternTilesShareOneBudget) {
    DescriptorWriting::PatternTile big;
    big.Id = "big";
    big.Width = 1024;
    big.Height = 1024;
    big.Packed = true;
    big.Planes = {Bytes(1024 * 1024, 10), Bytes(1024 * 1024, 20), Bytes(1024 * 1024, 30)};
    for (const int layers : {2, 24}) {
        SCOPED_TRACE(std::to_string(layers) + " layers of a 3 MB tile");
        PsdBuilder b = Document(3, 3, 2, 4, 8);
        for (int i = 0; i < layers; ++i) {
            BuiltLayer fill = DividerRecord(0, "norm");
            fill.ExtraBlocks = Block("PtFl", DescriptorWriting::PatternFillData(big.Id));
            b.Layers.push_back(fill);
        }
        b.SectionBlocks = DescriptorWriting::PatternBlock({big});
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ((p.Notes & COMPOSITE_NOTE_APPROXIMATED) != 0, layers * 3 > 64);
        EXPECT_NEAR(Delivered(p, 1, 3, 2, 3, 8), 30.0 / 255.0, 1e-9);
    }
}

// An artboard (a group with an artb block) draws its background over its rectangle and clips its content
// to it; an artboard block that cannot be read leaves a plain group, noted.
struct ArtboardCase {
    const char* Name;
    int32_t Type; // background type
    bool Damaged;
    std::function<double(int c)> Inside; // a pixel of the rectangle, under the half-transparent child
};

TEST_F(RenderTest, ArtboardsDrawTheirBackgroundAndClipTheirContent) {
    const int width = 8, height = 4;
    const double colour[3] = {51.0 / 255, 102.0 / 255, 204.0 / 255};
    const double a = Q(CHILD_ALPHA);
    const std::vector<ArtboardCase> cases = {
        {"coloured background", 4, false, [&](int c) { return Mix(colour[c], Q(CHILD[c]), a); }},
        {"white background", 1, false, [&](int c) { return Mix(1.0, Q(CHILD[c]), a); }},
        {"black background", 2, false, [&](int c) { return Mix(0.0, Q(CHILD[c]), a); }},
        {"transparent background", 3, false, [&](int c) { return Mix(Q(BG[c]), Q(CHILD[c]), a); }},
        {"damaged artboard block: a plain group", 4, true,
         [&](int c) { return Mix(Q(BG[c]), Q(CHILD[c]), a); }},
    };
    for (const ArtboardCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, height, width, 8);
        b.Layers.push_back(MakeLayer(0, 0, height, width, 3, 8, [](int, int, int c) { return BG[c]; }));
        b.Layers.push_back(DividerRecord(3));
        b.Layers.push_back(MakeLayer(
            0, 0, height, width, 3, 8, [](int, int, int c) { return CHILD[c]; },
            [](int, int) { return CHILD_ALPHA; }));
        BuiltLayer board = DividerRecord(1, "pass");
        Bytes data = DescriptorWriting::ArtboardData(1, 2, 3, 6, test.Type, 51, 102, 204);
        if (test.Damaged)
            data.resize(data.size() - 3);
        const Bytes block = Block("artb", data);
        board.ExtraBlocks.insert(board.ExtraBlocks.end(), block.begin(), block.end());
        b.Layers.push_back(board);
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ((p.Notes & COMPOSITE_NOTE_APPROXIMATED) != 0, test.Damaged);
        ASSERT_EQ(p.Rows.size(), size_t(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool inside = y >= 1 && y < 3 && x >= 2 && x < 6;
                for (int c = 0; c < 3; ++c) {
                    const double want = inside || test.Damaged ? test.Inside(c) : Q(BG[c]);
                    EXPECT_NEAR(Delivered(p, y, x, c, 3, 8), want, 1.0 / 255.0 + 1e-9) << x << "," << y;
                }
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Colour spaces and transparency.
// ---------------------------------------------------------------------------------------------
// A layer of half transparency over nothing: the picture is laid over white, and a document with a fourth
// channel gets the picture's transparency as its fourth sample. CMYK and Lab are rendered in their own
// values, then converted as the stored image is: the rendered document must deliver what a document whose
// stored planes hold the expected values delivers.
struct SpaceCase {
    const char* Name;
    uint16_t Mode;
    int16_t Channels;
    int Depth;
    std::vector<double> Colour; // the layer's samples as stored (CMYK: 1 is no ink)
    std::vector<double> White;  // the format's matte
};

TEST_F(RenderTest, ColourSpacesAndTransparency) {
    const std::vector<SpaceCase> cases = {
        {"grey 8", 1, 1, 8, {0.2}, {1.0}},
        {"grey 16", 1, 1, 16, {0.2}, {1.0}},
        {"RGB 8 with alpha", 3, 4, 8, {0.1, 0.5, 0.9}, {1, 1, 1}},
        {"RGB 16 with alpha", 3, 4, 16, {0.1, 0.5, 0.9}, {1, 1, 1}},
        {"RGB 8", 3, 3, 8, {0.1, 0.5, 0.9}, {1, 1, 1}},
        {"CMYK 8", 4, 4, 8, {0.3, 0.6, 0.9, 0.8}, {1, 1, 1, 1}},
        {"CMYK 8 with alpha", 4, 5, 8, {0.3, 0.6, 0.9, 0.8}, {1, 1, 1, 1}},
        {"CMYK 16", 4, 4, 16, {0.3, 0.6, 0.9, 0.8}, {1, 1, 1, 1}},
        {"Lab 8", 9, 3, 8, {0.6, 0.3, 0.7}, {1.0, 128.0 / 255.0, 128.0 / 255.0}},
        {"Lab 8 with alpha", 9, 4, 8, {0.6, 0.3, 0.7}, {1.0, 128.0 / 255.0, 128.0 / 255.0}},
    };
    const int width = 5;
    const double alpha = 0.4; // 102 of 255
    for (const SpaceCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int colours = int(test.Colour.size());
        PsdBuilder rendered = Document(test.Mode, test.Channels, 1, width, test.Depth);
        rendered.Layers.push_back(MakeLayer(
            0, 0, 1, width, colours, test.Depth, [&](int, int, int c) { return test.Colour[size_t(c)]; },
            [&](int x, int) { return x == 0 ? 0.0 : alpha; }));
        rendered.LayerCountOverride = -1; // the first extra channel is the picture's transparency
        const Picture got = Load(rendered);
        ASSERT_EQ(got.Result, RESULT_SUCCESS);
        ASSERT_EQ(got.Source, COMPOSITE_SOURCE_RENDERED);

        // The same picture stored as planes: colour over white, then the transparency.
        PsdBuilder stored = Document(test.Mode, test.Channels, 1, width, test.Depth, true);
        for (int16_t c = 0; c < test.Channels; ++c) {
            std::vector<double> plane;
            for (int x = 0; x < width; ++x) {
                const double a = x == 0 ? 0.0 : Q(alpha);
                const double v = c < colours ? test.Colour[size_t(c)] : 0.0;
                const double rounded =
                    test.Depth == 16 ? std::lround(v * 65535.0) / 65535.0 : std::lround(v * 255.0) / 255.0;
                plane.push_back(c < colours ? rounded * a + test.White[size_t(c)] * (1 - a) : a);
            }
            stored.Planes[size_t(c)] = Samples(plane, test.Depth);
        }
        const Picture want = Load(stored);
        ASSERT_EQ(want.Result, RESULT_SUCCESS);
        ASSERT_EQ(want.Source, COMPOSITE_SOURCE_STORED);
        ASSERT_EQ(got.BitsPerPixel, want.BitsPerPixel);
        ASSERT_EQ(got.Rows.size(), 1u);
        const Bytes& g = got.Rows[0];
        const Bytes& w = want.Rows[0];
        ASSERT_EQ(g.size(), w.size());
        // Converted colours may move by a level or two where one sample rounds the other way.
        const int tolerance = test.Mode == 4 || test.Mode == 9 ? 2 : test.Depth == 16 ? 2 : 1;
        for (size_t i = 0; i < g.size(); ++i) {
            const int gv = test.Depth == 16 && test.Mode != 4 && test.Mode != 9 && i % 2 == 0
                               ? int(g[i] | (g[i + 1] << 8))
                               : int(g[i]);
            const int wv = test.Depth == 16 && test.Mode != 4 && test.Mode != 9 && i % 2 == 0
                               ? int(w[i] | (w[i + 1] << 8))
                               : int(w[i]);
            if (test.Depth == 16 && test.Mode != 4 && test.Mode != 9 && i % 2 == 1)
                continue;
            EXPECT_NEAR(gv, wv, tolerance) << "byte " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Which picture a load delivers, and what the query says.
// ---------------------------------------------------------------------------------------------
struct SourceCase {
    const char* Name;
    int VersionInfo; // -1 none, 0 no real merged image, 1 a real one
    bool Layers;
    uint32_t Flags;
    uint32_t Source;
    uint32_t Notes;
    std::string Extra; // a tagged block key on the layer, or a blend key with "blend:"
};

TEST_F(RenderTest, LoadRendersWhenTheFileHoldsNoRealMergedImage) {
    const std::vector<SourceCase> cases = {
        {"no real merged image", 0, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_RENDERED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE, ""},
        {"a real merged image", 1, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_STORED, 0, ""},
        {"no version info: taken as real", -1, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_STORED, 0, ""},
        {"no layers to render from", 0, false, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_STORED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE, ""},
        {"render asked for", 1, true, LOAD_COMPOSITE_RENDERED, COMPOSITE_SOURCE_RENDERED, 0, ""},
        {"stored asked for", 0, true, LOAD_COMPOSITE_STORED, COMPOSITE_SOURCE_STORED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE, ""},
        {"adjustment layer noted", 0, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_RENDERED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE | COMPOSITE_NOTE_ADJUSTMENTS, "levl"},
        {"effects noted", 0, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_RENDERED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE | COMPOSITE_NOTE_EFFECTS, "lfx2"},
        {"text layer noted", 0, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_RENDERED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE | COMPOSITE_NOTE_STORED_PIXELS, "TySh"},
        {"dissolve noted", 0, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_RENDERED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE | COMPOSITE_NOTE_APPROXIMATED, "blend:diss"},
        {"unknown blend key noted", 0, true, LOAD_COMPOSITE_AUTO, COMPOSITE_SOURCE_RENDERED,
         COMPOSITE_NOTE_NO_MERGED_IMAGE | COMPOSITE_NOTE_APPROXIMATED, "blend:zzzz"},
    };
    for (const SourceCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, 2, 4, 8, test.VersionInfo == 1);
        if (test.VersionInfo < 0)
            b.Resources.clear();
        if (test.Layers) {
            BuiltLayer layer =
                MakeLayer(0, 0, 2, 4, 3, 8, [](int, int, int c) { return c == 0 ? 1.0 : 0.0; });
            if (test.Extra.rfind("blend:", 0) == 0)
                layer.BlendKey = test.Extra.substr(6);
            else if (!test.Extra.empty())
                layer.ExtraBlocks = Block(test.Extra.c_str(), Bytes(8, 0));
            b.Layers.push_back(layer);
        }
        const Picture p = Load(b, test.Flags);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ(p.Source, test.Source);
        EXPECT_EQ(p.Notes, test.Notes);
        ASSERT_EQ(p.Rows.size(), 2u);
        // Rendered: the red layer; stored: the grey placeholder.
        const Bytes expected =
            test.Source == COMPOSITE_SOURCE_RENDERED ? Bytes{255, 0, 0} : Bytes{0x80, 0x80, 0x80};
        EXPECT_EQ(Bytes(p.Rows[1].begin(), p.Rows[1].begin() + 3), expected);
    }
}

// The renderer draws 8- and 16-bit layers: a 32-bit document without a real merged image delivers its
// stored image on its own (noted), and refuses a render asked for.
TEST_F(RenderTest, ThirtyTwoBitDocumentsKeepTheirStoredImage) {
    for (uint32_t flags : {LOAD_COMPOSITE_AUTO, LOAD_COMPOSITE_RENDERED}) {
        SCOPED_TRACE(flags == LOAD_COMPOSITE_AUTO ? "automatic" : "render asked for");
        PsdBuilder b;
        b.ColorMode = 3;
        b.Channels = 3;
        b.Rows = 2;
        b.Columns = 4;
        b.Depth = 32;
        b.AddResource(1057, VersionInfo(false));
        for (int c = 0; c < 3; ++c) {
            Bytes plane;
            for (int i = 0; i < 8; ++i)
                AppendBE32(plane, 0x3F000000); // 0.5
            b.Planes.push_back(plane);
        }
        b.LayerBlockKey = "Lr32";
        BuiltLayer layer;
        layer.Bottom = 2;
        layer.Right = 4;
        for (int16_t c = 0; c < 3; ++c) {
            BuiltChannel channel;
            channel.Id = c;
            channel.Compression = 0;
            channel.SampleBytes = 4;
            for (int i = 0; i < 8; ++i)
                AppendBE32(channel.Samples, c == 0 ? 0x3F800000 : 0); // red
            layer.Channels.push_back(channel);
        }
        b.Layers.push_back(layer);
        const Picture p = Load(b, flags);
        if (flags == LOAD_COMPOSITE_RENDERED) {
            EXPECT_EQ(p.Result, RESULT_UNSUPPORTED_BPP);
            continue;
        }
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ(p.Source, uint32_t(COMPOSITE_SOURCE_STORED));
        EXPECT_EQ(p.Notes, uint32_t(COMPOSITE_NOTE_NO_MERGED_IMAGE));
        ASSERT_EQ(p.Rows.size(), 2u);
    }
}

// Layers on and off the canvas, masks reaching past their layer, rows above the canvas skipped: the
// picture comes out right whatever the cursors have to skip.
TEST_F(RenderTest, LayersPartlyOffTheCanvasAndMasksBeyondThem) {
    const int width = 7, height = 5;
    PsdBuilder b = Document(1, 1, height, width, 8);
    // Columns -3..4, rows -2..3: value by position.
    BuiltLayer layer =
        MakeLayer(-2, -3, 3, 4, 1, 8, [](int x, int y, int) { return (x + 3 + 8 * (y + 2)) / 40.0; });
    // A mask over columns 2..9 and rows 1..6, default colour 0 elsewhere: value 1 inside.
    AddMask(&layer, 1, 2, 6, 9, 0, 8, [](int, int) { return 1.0; });
    b.Layers.push_back(layer);
    const Picture p = Load(b);
    ASSERT_EQ(p.Result, RESULT_SUCCESS);
    ASSERT_EQ(p.Rows.size(), size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool inside = x < 4 && y < 3 && x >= 2 && y >= 1;
            const double v = inside ? Q((x + 3 + 8 * (y + 2)) / 40.0) : 1.0;
            EXPECT_NEAR(Delivered(p, y, x, 0, 1, 8), v, 0.5 / 255.0) << x << "," << y;
        }
}

// Memory stays a few rows per group level, whatever the number and size of the raw and PackBits layers: 40
// layers of
// 1000 x 200 (8 MB of samples) render within 1 MB of tracked memory.
TEST_F(RenderTest, RendersRowByRow) {
    const int width = 1000, height = 200;
    PsdBuilder b = Document(3, 3, height, width, 8);
    for (int i = 0; i < 40; ++i) {
        BuiltLayer layer = MakeLayer(
            0, 0, height, width, 3, 8, [i](int x, int y, int c) { return ((x + y + i + c) % 7) / 6.0; },
            [](int x, int) { return (x % 5) / 4.0; });
        layer.BlendKey = i % 2 ? "mul " : "scrn";
        // Rows alone: a ZIP channel holds its inflate state (some 60 KB) while its rows are drawn.
        for (BuiltChannel& channel : layer.Channels)
            channel.Compression = channel.Compression == 0 ? 0 : 1;
        b.Layers.push_back(layer);
    }
    const Bytes file = b.Build();
    HostLoad h;
    AskInfo(h, file);
    ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
    KernelControl::ResetPeak();
    const uint64_t before = KernelControl::OutstandingBytes();
    RunLoad(h, WriteTempFile("many.psd", file));
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    ASSERT_EQ(h.Rows.size(), size_t(height));
    EXPECT_LT(KernelControl::PeakBytes() - before, uint64_t(1) << 20);
}

// ---------------------------------------------------------------------------------------------
// Vector masks in documents.
// ---------------------------------------------------------------------------------------------
constexpr int VECTOR_WIDTH = 8, VECTOR_HEIGHT = 6;
// A rectangle [x0, x1) x [y0, y1) in canvas pixels as a path, and the share of pixel (x, y) it covers.
struct PathRect {
    double X0, Y0, X1, Y1;
};

SubpathShape RectSubpath(const PathRect& r, int16_t operation = 1) {
    const double w = VECTOR_WIDTH, h = VECTOR_HEIGHT;
    return PolygonSubpath(
        {{r.X0 / w, r.Y0 / h}, {r.X1 / w, r.Y0 / h}, {r.X1 / w, r.Y1 / h}, {r.X0 / w, r.Y1 / h}}, operation);
}

double RectArea(const PathRect& r, int x, int y) {
    const double w = std::max(0.0, std::min(r.X1, x + 1.0) - std::max(r.X0, double(x)));
    const double h = std::max(0.0, std::min(r.Y1, y + 1.0) - std::max(r.Y0, double(y)));
    return w * h;
}

struct VectorCase {
    const char* Name;
    std::function<void(PsdBuilder*)> Layers;
    std::function<double(int x, int y, int c)> Want; // the picture over the grey background
};

// Shape layers without pixels drawn from their colour and path; pixel layers and groups through their vector
// mask (in place of the mask rendered from it); disabled and inverted masks; a shape layer that stores its
// pixels is drawn from them alone.
TEST_F(RenderTest, VectorMasksShapeLayersAndGroups) {
    const PathRect rect{1.25, 0.5, 6.5, 4.75}, hole{3, 2, 5, 4};
    const double grey = Q(0.5);
    const auto mix = [](double backdrop, double top, double a) { return backdrop + (top - backdrop) * a; };
    const auto vmsk = [](const std::vector<SubpathShape>& subpaths, uint32_t flags = 0) {
        return Block("vmsk", VectorMaskData(subpaths, flags));
    };
    const auto red = [](int, int, int c) { return c == 0 ? 1.0 : 0.0; };
    // Mask data of a mask rendered from the vector mask (flag bit 3): 0.3 everywhere, so that it shows if
    // it is applied.
    const auto renderedMask = [](BuiltLayer* layer) {
        AddMask(layer, 0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 0, 8, [](int, int) { return 0.3; });
        layer->MaskData[17] = 0x08;
    };
    const std::vector<VectorCase> cases = {
        {"shape layer without pixels: its colour through its path, with opacity",
         [&](PsdBuilder* b) {
             BuiltLayer shape = DividerRecord(0, "norm", 204);
             shape.ExtraBlocks = SolidColourBlock(0, 255, 0);
             const Bytes path = vmsk({RectSubpath(rect), RectSubpath(hole, 2)});
             shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), path.begin(), path.end());
             b->Layers.push_back(shape);
         },
         [&](int x, int y, int c) {
             const double a = (RectArea(rect, x, y) - RectArea(hole, x, y)) * Q(0.8);
             return mix(grey, c == 1 ? 1.0 : 0.0, a);
         }},
        {"pixel layer through its vector mask, the mask rendered from it left out",
         [&](PsdBuilder* b) {
             BuiltLayer layer = MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, red);
             renderedMask(&layer);
             layer.ExtraBlocks = vmsk({RectSubpath(rect)});
             b->Layers.push_back(layer);
         },
         [&](int x, int y, int c) { return mix(grey, c == 0 ? 1.0 : 0.0, RectArea(rect, x, y)); }},
        {"inverted vector mask",
         [&](PsdBuilder* b) {
             BuiltLayer layer = MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, red);
             layer.ExtraBlocks = vmsk({RectSubpath(rect)}, 1);
             b->Layers.push_back(layer);
         },
         [&](int x, int y, int c) { return mix(grey, c == 0 ? 1.0 : 0.0, 1 - RectArea(rect, x, y)); }},
        {"disabled vector mask changes nothing",
         [&](PsdBuilder* b) {
             BuiltLayer layer = MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, red);
             layer.ExtraBlocks = vmsk({RectSubpath(rect)}, 4);
             b->Layers.push_back(layer);
         },
         [&](int, int, int c) { return c == 0 ? 1.0 : 0.0; }},
        {"group through its vector mask",
         [&](PsdBuilder* b) {
             b->Layers.push_back(DividerRecord(3));
             b->Layers.push_back(MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, red));
             BuiltLayer folder = DividerRecord(1, "norm");
             const Bytes path = vmsk({RectSubpath(rect)});
             folder.ExtraBlocks.insert(folder.ExtraBlocks.end(), path.begin(), path.end());
             b->Layers.push_back(folder);
         },
         [&](int x, int y, int c) { return mix(grey, c == 0 ? 1.0 : 0.0, RectArea(rect, x, y)); }},
        {"shape layer with pixels: they hold the shape, the path is not applied again",
         [&](PsdBuilder* b) {
             BuiltLayer shape = MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, red,
                                          [](int x, int) { return x < 4 ? 1.0 : 0.6; });
             renderedMask(&shape);
             shape.ExtraBlocks = SolidColourBlock(255, 0, 0);
             const Bytes path = vmsk({RectSubpath(rect)});
             shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), path.begin(), path.end());
             b->Layers.push_back(shape);
         },
         [&](int x, int, int c) { return mix(grey, c == 0 ? 1.0 : 0.0, x < 4 ? 1.0 : Q(0.6)); }},
    };
    for (const VectorCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, VECTOR_HEIGHT, VECTOR_WIDTH, 8);
        b.Layers.push_back(
            MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, [](int, int, int) { return 0.5; }));
        test.Layers(&b);
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        ASSERT_EQ(p.Rows.size(), size_t(VECTOR_HEIGHT));
        for (int y = 0; y < VECTOR_HEIGHT; ++y)
            for (int x = 0; x < VECTOR_WIDTH; ++x)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(Delivered(p, y, x, c, 3, 8), test.Want(x, y, c), 1.5 / 255.0)
                        << x << ", " << y << " channel " << c;
    } // The fill's colour in the document's values: red in a grey document is its grey.
    PsdBuilder greyDocument = Document(1, 1, 1, 2, 8);
    BuiltLayer shape = DividerRecord(0, "norm");
    shape.Channels.resize(2);
    shape.ExtraBlocks = SolidColourBlock(255, 0, 0);
    const Bytes path = Block("vmsk", VectorMaskData({PolygonSubpath({{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}})}));
    shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), path.begin(), path.end());
    greyDocument.Layers.push_back(shape);
    const Picture p = Load(greyDocument);
    ASSERT_EQ(p.Result, RESULT_SUCCESS);
    EXPECT_NEAR(Delivered(p, 0, 0, 0, 1, 8), 0.299, 1.0 / 255.0);
    EXPECT_NEAR(Delivered(p, 0, 1, 0, 1, 8), 1.0, 1e-9);
}

// Shape layers without pixels draw their vector stroke (vstk) over their fill: a rectangle on whole pixels
// with a red stroke over a green fill, so that the band's pixels are known.
TEST_F(RenderTest, VectorStrokesOfShapeLayers) {
    const PathRect rect{1, 1, 7, 5};
    const double grey = Q(0.5);
    const auto shapeLayer = [&](const DescriptorWriting::StrokeSettings& settings, bool damage = false) {
        BuiltLayer shape = DividerRecord(0, "norm");
        shape.ExtraBlocks = SolidColourBlock(0, 255, 0);
        const Bytes path = Block("vmsk", VectorMaskData({RectSubpath(rect)}));
        shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), path.begin(), path.end());
        Bytes data = DescriptorWriting::VectorStrokeData(settings);
        if (damage)
            data.resize(data.size() - 9);
        const Bytes stroke = Block("vstk", data);
        shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), stroke.begin(), stroke.end());
        return shape;
    };
    const auto inRect = [&](int x, int y) { return x >= 1 && x < 7 && y >= 1 && y < 5; };
    const auto onRing = [&](int x, int y) { return inRect(x, y) && (x == 1 || x == 6 || y == 1 || y == 4); };
    struct StrokeCase {
        const char* Name;
        DescriptorWriting::StrokeSettings Settings;
        std::function<double(int, int)> Stroke; // the stroke's transparency at the pixel
        bool Fill;
    };
    DescriptorWriting::StrokeSettings inside;
    inside.Alignment = "strokeStyleAlignInside";
    DescriptorWriting::StrokeSettings strokeOnly = inside;
    strokeOnly.FillEnabled = false;
    DescriptorWriting::StrokeSettings centre;
    centre.Width = 2;
    centre.Opacity = 50;
    DescriptorWriting::StrokeSettings outside;
    outside.Alignment = "strokeStyleAlignOutside";
    DescriptorWriting::StrokeSettings off;
    off.StrokeEnabled = false;
    DescriptorWriting::StrokeSettings gradient;
    gradient.Gradient = true;
    const auto outerCorner = [](int x, int y) { return (x == 0 || x == 7) && (y == 0 || y == 5); };
    const std::vector<StrokeCase> cases = {
        {"inside, 1 pixel", inside, [&](int x, int y) { return onRing(x, y) ? 1.0 : 0.0; }, true},
        {"stroke only", strokeOnly, [&](int x, int y) { return onRing(x, y) ? 1.0 : 0.0; }, false},
        {"centre, 2 pixels at half opacity: rounded outer corners", centre,
         [&](int x, int y) {
             const bool band = !(x >= 2 && x < 6 && y >= 2 && y < 4);
             return 0.5 * (outerCorner(x, y) ? 0.7854 : band ? 1.0 : 0.0);
         },
         true},
        {"outside, 1 pixel", outside,
         [&](int x, int y) { return inRect(x, y)        ? 0.0
                                    : outerCorner(x, y) ? 0.7854
                                                        : 1.0; }, true},
        {"stroke off", off, [](int, int) { return 0.0; }, true},
        {"gradient content is left out", gradient, [](int, int) { return 0.0; }, true},
    };
    for (const StrokeCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, VECTOR_HEIGHT, VECTOR_WIDTH, 8);
        b.Layers.push_back(
            MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, [](int, int, int) { return 0.5; }));
        b.Layers.push_back(shapeLayer(test.Settings));
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        for (int y = 0; y < VECTOR_HEIGHT; ++y)
            for (int x = 0; x < VECTOR_WIDTH; ++x) {
                const double a = test.Stroke(x, y);
                const double f = test.Fill && inRect(x, y) ? 1.0 : 0.0;
                for (int c = 0; c < 3; ++c) {
                    const double under = f > 0 ? (c == 1 ? 1.0 : 0.0) : grey;
                    const double want = under + ((c == 0 ? 1.0 : 0.0) - under) * a;
                    EXPECT_NEAR(Delivered(p, y, x, c, 3, 8), want, outerCorner(x, y) ? 0.02 : 1.5 / 255.0)
                        << x << ", " << y << " channel " << c;
                }
            }
    }
    // Stroke settings that cannot be read leave the stroke out, noted: the fill is still drawn.
    DescriptorWriting::StrokeSettings hostile;
    hostile.Width = -3;
    for (bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "cut settings" : "negative width");
        PsdBuilder b = Document(3, 3, VECTOR_HEIGHT, VECTOR_WIDTH, 8);
        b.Layers.push_back(
            MakeLayer(0, 0, VECTOR_HEIGHT, VECTOR_WIDTH, 3, 8, [](int, int, int) { return 0.5; }));
        b.Layers.push_back(shapeLayer(damage ? inside : hostile, damage));
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_NE(p.Notes & COMPOSITE_NOTE_APPROXIMATED, 0u);
        for (int y = 0; y < VECTOR_HEIGHT; ++y)
            for (int x = 0; x < VECTOR_WIDTH; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double want = inRect(x, y) ? (c == 1 ? 1.0 : 0.0) : grey;
                    EXPECT_NEAR(Delivered(p, y, x, c, 3, 8), want, 1.5 / 255.0) << x << ", " << y;
                }
    }
}

// Vector masks keep a render row by row: 40 shape layers without pixels, each a ring of curves (4 curved
// knots and a subtracted inner circle), half of them stroked, over a 1000 x 200 canvas, render within 1 MB
// of tracked memory.
TEST_F(RenderTest, VectorMasksRenderRowByRow) {
    const int width = 1000, height = 200;
    PsdBuilder b = Document(3, 3, height, width, 8);
    const auto circle = [](double cx, double cy, double rx, double ry, int16_t operation) {
        const double k = 0.5522847498;
        return SubpathShape{true,
                            operation,
                            {{{cx - k * rx, cy - ry}, {cx, cy - ry}, {cx + k * rx, cy - ry}},
                             {{cx + rx, cy - k * ry}, {cx + rx, cy}, {cx + rx, cy + k * ry}},
                             {{cx + k * rx, cy + ry}, {cx, cy + ry}, {cx - k * rx, cy + ry}},
                             {{cx - rx, cy + k * ry}, {cx - rx, cy}, {cx - rx, cy - k * ry}}}};
    };
    for (int i = 0; i < 40; ++i) {
        BuiltLayer shape = DividerRecord(0, i % 2 ? "mul " : "norm");
        shape.ExtraBlocks = SolidColourBlock(6.0 * i, 255 - 6.0 * i, 128);
        const double cx = 0.05 + 0.0225 * i, cy = 0.5;
        const Bytes path =
            Block("vmsk", VectorMaskData({circle(cx, cy, 0.08, 0.4, 1), circle(cx, cy, 0.03, 0.15, 2)}));
        shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), path.begin(), path.end());
        // Every other ring is stroked, 4 pixels on the centre of its path.
        DescriptorWriting::StrokeSettings settings;
        settings.Width = 4;
        settings.Red = 0;
        settings.Blue = 255;
        const Bytes stroke = Block("vstk", DescriptorWriting::VectorStrokeData(settings));
        if (i % 2 == 0)
            shape.ExtraBlocks.insert(shape.ExtraBlocks.end(), stroke.begin(), stroke.end());
        b.Layers.push_back(shape);
    }
    const Bytes file = b.Build();
    HostLoad h;
    AskInfo(h, file);
    ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
    KernelControl::ResetPeak();
    const uint64_t before = KernelControl::OutstandingBytes();
    RunLoad(h, WriteTempFile("shapes.psd", file));
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    ASSERT_EQ(h.Rows.size(), size_t(height));
    EXPECT_LT(KernelControl::PeakBytes() - before, uint64_t(1) << 20);
    std::printf("[ vector   ] 40 shape layers of 1000 x 200: tracked peak %.3f MB\n",
                double(KernelControl::PeakBytes() - before) / 1048576.0);
    // The middle row passes through every ring's hole and body: not white.
    EXPECT_NE(h.Rows[height / 2][3 * 60], 255);
}

// ---------------------------------------------------------------------------------------------
// Layer effects: the colour overlay is drawn, other effects are noted.
// ---------------------------------------------------------------------------------------------
struct OverlayCase {
    const char* Name;
    DescriptorWriting::OverlaySettings Settings;
    bool Damaged;      // the block cut short
    int InteriorGroup; // -1: no clipped layer; else the base's infx, with a clipped layer over column 0
    std::function<double(int x, int c)> Want;
    uint32_t Notes; // effects and approximation notes expected
};

TEST_F(RenderTest, ColourOverlayEffect) {
    using DescriptorWriting::OverlaySettings;
    const auto layer = [](int c) { return CHILD[c]; };
    const auto blue = [](int c) { return c == 2 ? 1.0 : 0.0; };
    const auto over = [&](double a, std::function<double(int)> top) {
        return [=](int, int c) { return Mix(Q(BG[c]), Mix(Q(CHILD[c]), top(c), a), 1.0); };
    };
    const uint32_t effects = COMPOSITE_NOTE_EFFECTS;
    OverlaySettings multiply;
    multiply.Mode = "Mltp";
    multiply.Opacity = 100;
    OverlaySettings off;
    off.Master = false;
    off.DropShadow = true;
    OverlaySettings disabled;
    disabled.Enabled = false;
    OverlaySettings shadow;
    shadow.DropShadow = true;
    OverlaySettings unknown;
    unknown.Mode = "nowhere";
    const std::vector<OverlayCase> cases = {
        {"normal at half opacity", OverlaySettings{}, false, -1, over(0.5, blue), 0},
        {"multiply", multiply, false, -1, over(1.0, [&](int c) { return Q(CHILD[c]) * blue(c); }), 0},
        {"master switch off: nothing drawn, nothing noted", off, false, -1, over(0.0, layer), 0},
        {"overlay switched off", disabled, false, -1, over(0.0, layer), 0},
        {"with a drop shadow: the overlay drawn, the shadow noted", shadow, false, -1, over(0.5, blue),
         effects},
        {"an unknown mode is drawn as normal, noted", unknown, false, -1, over(0.5, blue),
         COMPOSITE_NOTE_APPROXIMATED},
        {"a damaged block: nothing drawn, noted", OverlaySettings{}, true, -1, over(0.0, layer), effects},
        {"clipped layers are drawn over the base's overlay", OverlaySettings{}, false, 0,
         [&](int x, int c) { return x == 0 ? Q(0.25) : Mix(Q(CHILD[c]), blue(c), 0.5); }, 0},
        {"interior effects as a group: the overlay covers the clipped layers", OverlaySettings{}, false, 1,
         [&](int x, int c) { return Mix(x == 0 ? Q(0.25) : Q(CHILD[c]), blue(c), 0.5); }, 0},
    };
    for (const OverlayCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, 1, GROUP_WIDTH, 8);
        b.Layers.push_back(Background());
        BuiltLayer base = MakeLayer(0, 0, 1, GROUP_WIDTH, 3, 8, [](int, int, int c) { return CHILD[c]; });
        Bytes data = DescriptorWriting::LayerEffectsData(test.Settings);
        if (test.Damaged)
            data.resize(data.size() - 30);
        base.ExtraBlocks = Block("lfx2", data);
        if (test.InteriorGroup >= 0) {
            const Bytes infx = Block("infx", Bytes{uint8_t(test.InteriorGroup), 0, 0, 0});
            base.ExtraBlocks.insert(base.ExtraBlocks.end(), infx.begin(), infx.end());
        }
        b.Layers.push_back(base);
        if (test.InteriorGroup >= 0) {
            BuiltLayer clipped = MakeLayer(0, 0, 1, 1, 3, 8, [](int, int, int) { return 0.25; });
            clipped.Clipping = 1;
            b.Layers.push_back(clipped);
        }
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ(p.Notes & (COMPOSITE_NOTE_EFFECTS | COMPOSITE_NOTE_APPROXIMATED), test.Notes);
        for (int x = 0; x < GROUP_WIDTH; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(Delivered(p, 0, x, c, 3, 8), test.Want(x, c), 1.0 / 255.0 + 1e-9)
                    << "column " << x << " channel " << c;
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile layer data: clear codes, nothing allocated for what the file does not hold.
// ---------------------------------------------------------------------------------------------
struct HostileCase {
    const char* Name;
    std::function<void(PsdBuilder*)> Break;
    int32_t Result;
};

TEST_F(RenderTest, HostileLayerDataGetsClearCodes) {
    const std::vector<HostileCase> cases = {
        {"ZIP layer channel that does not inflate",
         [](PsdBuilder* b) {
             b->Layers[0].Channels[0].Compression = 3;
             b->Layers[0].Channels[0].RawData = true;
         },
         RESULT_BAD_FORMAT},
        {"unknown channel coding",
         [](PsdBuilder* b) {
             b->Layers[0].Channels[0].Compression = 7;
             b->Layers[0].Channels[0].RawData = true;
         },
         RESULT_BAD_FORMAT},
        {"row counts too small for their rows",
         [](PsdBuilder* b) {
             b->Layers[0].Channels[0].Compression = 1;
             b->Layers[0].Channels[0].RawData = true;
             b->Layers[0].Channels[0].Samples = Bytes(8, 0);
         },
         RESULT_BAD_FORMAT},
        {"a huge layer in a tiny file",
         [](PsdBuilder* b) {
             b->Layers[0].Bottom = 1 << 30;
             b->Layers[0].Right = 1 << 30;
             for (BuiltChannel& channel : b->Layers[0].Channels)
                 channel.RawData = true;
         },
         RESULT_READ_FAILED},
        {"a huge canvas whose stored image data the file does not hold",
         [](PsdBuilder* b) {
             b->Rows = 1u << 20;
             b->Columns = 1u << 20;
         },
         RESULT_READ_FAILED},
        {"a vector mask whose subpath declares more knots than follow",
         [](PsdBuilder* b) {
             Bytes path = VectorMaskData({PolygonSubpath({{0.1, 0.1}, {0.9, 0.2}, {0.5, 0.9}})});
             path[8 + 2 * 26 + 3] = 200;
             b->Layers[0].ExtraBlocks = Block("vmsk", path);
         },
         RESULT_BAD_FORMAT},
        {"a vector mask of an unknown record",
         [](PsdBuilder* b) {
             Bytes path = VectorMaskData({PolygonSubpath({{0.1, 0.1}, {0.9, 0.2}, {0.5, 0.9}})});
             path[8 + 1] = 0x40;
             b->Layers[0].ExtraBlocks = Block("vsms", path);
         },
         RESULT_BAD_FORMAT},
        {"a vector mask whose block length runs past the layer's data: the block is not read",
         [](PsdBuilder* b) {
             Bytes block =
                 Block("vmsk", VectorMaskData({PolygonSubpath({{0.1, 0.1}, {0.9, 0.2}, {0.5, 0.9}})}));
             PatchBE32(block, 8, 0x7FFFFFF0);
             b->Layers[0].ExtraBlocks = block;
         },
         RESULT_SUCCESS},
        {"a huge canvas whose image data are of an unknown coding (found by FuzzLoadComposite)",
         [](PsdBuilder* b) {
             b->Rows = 1u << 30;
             b->Compression = 97;
             b->ImageDataOverride = Bytes(6, 0x61);
         },
         RESULT_UNSUPPORTED_COMPRESSION},
        {"groups nested 65 deep",
         [](PsdBuilder* b) {
             // Group records without closing records: each reaches down to the bottom.
             for (int i = 0; i < 65; ++i)
                 b->Layers.push_back(DividerRecord(1, "norm"));
         },
         RESULT_BAD_FORMAT},
    };
    for (const HostileCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(3, 3, 4, 4, 8);
        b.Layers.push_back(MakeLayer(
            0, 0, 4, 4, 3, 8, [](int, int, int) { return 0.5; }, [](int, int) { return 1.0; }));
        test.Break(&b);
        KernelControl::ResetPeak();
        const Picture p = Load(b, LOAD_COMPOSITE_RENDERED);
        EXPECT_EQ(p.InfoResult == RESULT_SUCCESS ? p.Result : p.InfoResult, test.Result);
        EXPECT_LT(KernelControl::PeakBytes(), uint64_t(1) << 20);
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// User mask feather.
// ---------------------------------------------------------------------------------------------
// Mask data announcing a user feather in its parameters (flag bit 4, then which-follow bit 1 and the
// feather as a big-endian double).
void SetMaskFeather(BuiltLayer* layer, double feather) {
    layer->MaskData.resize(18);
    layer->MaskData[17] = 0x10;
    layer->MaskData.push_back(0x02);
    uint64_t bits = 0;
    std::memcpy(&bits, &feather, 8);
    for (int shift = 56; shift >= 0; shift -= 8)
        layer->MaskData.push_back(uint8_t(bits >> shift));
    layer->MaskData.push_back(0);
    layer->MaskData.push_back(0);
}

// The feathered mask at (x, y), worked out again in double precision: the default colour everywhere, plus
// each mask pixel's difference from it spread by the normalised sampled Gaussian (sigma = feather, taken to
// six sigma).
double FeatheredMask(double feather, int top, int left, int bottom, int right, double outside,
                     const std::function<double(int, int)>& mask, int x, int y) {
    const double sigma = std::min(feather, 1000.0);
    const int reach = int(std::ceil(6.0 * sigma));
    double sum = 0.0;
    for (int k = -reach; k <= reach; ++k)
        sum += std::exp(-double(k) * k / (2.0 * sigma * sigma));
    auto g = [&](int k) {
        return std::abs(k) > reach ? 0.0 : std::exp(-double(k) * k / (2.0 * sigma * sigma)) / sum;
    };
    double v = outside;
    for (int my = top; my < bottom; ++my)
        for (int mx = left; mx < right; ++mx)
            v += g(x - mx) * g(y - my) * (mask(mx, my) - outside);
    return v;
}

struct FeatherCase {
    const char* Name;
    double Feather;
    uint8_t Default;
    int Top, Left, Bottom, Right; // the mask's rectangle
};

// A black layer over [2, 18) x [1, 20) of a white 20 x 22 grey canvas, its mask feathered: the picture is
// 1 - mask inside the layer, white around it.
TEST_F(RenderTest, UserMaskFeatherIsAGaussianBlurOfTheMask) {
    const std::vector<FeatherCase> cases = {
        {"inside the layer, default 0", 1.5, 0, 5, 4, 16, 14},
        {"partly off the layer and the canvas, default 255", 3.0, 255, -2, -3, 12, 9},
        {"past the right and bottom edges, default 0", 0.6, 0, 10, 12, 30, 26},
        {"radius beyond the mask's height, default 255", 8.0, 255, 9, 6, 11, 9},
        {"a feather too small to reach a neighbour", 0.1, 0, 3, 3, 15, 15},
    };
    const int width = 20, height = 22;
    const std::function<double(int, int)> values = [](int x, int y) {
        return (((x + 20) * 7 + (y + 20) * 3) % 11) / 10.0;
    };
    for (const FeatherCase& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(1, 1, height, width, 8);
        BuiltLayer layer = MakeLayer(1, 2, 20, 18, 1, 8, [](int, int, int) { return 0.0; });
        AddMask(&layer, test.Top, test.Left, test.Bottom, test.Right, test.Default, 8,
                [&](int x, int y) { return Q(values(x, y)); });
        SetMaskFeather(&layer, test.Feather);
        b.Layers.push_back(layer);
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ(p.Notes & COMPOSITE_NOTE_APPROXIMATED, 0u);
        ASSERT_EQ(p.Rows.size(), size_t(height));
        double worst = 0.0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool inLayer = x >= 2 && x < 18 && y >= 1 && y < 20;
                const double m = FeatheredMask(
                    test.Feather, test.Top, test.Left, test.Bottom, test.Right, test.Default / 255.0,
                    [&](int mx, int my) { return Q(values(mx, my)); }, x, y);
                const double expected = inLayer ? 1.0 - m : 1.0;
                worst = std::max(worst, std::abs(Delivered(p, y, x, 0, 1, 8) - expected));
            }
        EXPECT_LE(worst, 1.0 / 255.0);
    }
}

// Feathers that no writer stores: NaN and negative ones are no feather, larger ones (infinity included)
// are taken as 1000 pixels; a feather whose blur would pass the work or window limits is left out and noted.
TEST_F(RenderTest, HostileMaskFeathers) {
    struct Case {
        const char* Name;
        double Feather;
        int Width;
        double Expected; // feather the picture follows, 0 for a sharp mask
        bool Noted;
    };
    const std::vector<Case> cases = {
        {"NaN", std::nan(""), 12, 0.0, false},
        {"negative", -4.0, 12, 0.0, false},
        {"infinite", HUGE_VAL, 12, 1000.0, false},
        {"huge", 1e300, 12, 1000.0, false},
        {"past the work limit", 1000.0, 2000, 0.0, true},
    };
    const int height = 6;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        PsdBuilder b = Document(1, 1, height, uint32_t(test.Width), 8);
        BuiltLayer layer = MakeLayer(0, 0, height, test.Width, 1, 8, [](int, int, int) { return 0.0; });
        AddMask(&layer, 1, 1, 5, 7, 0, 8, [](int, int) { return 1.0; });
        SetMaskFeather(&layer, test.Feather);
        b.Layers.push_back(layer);
        KernelControl::ResetPeak();
        const Picture p = Load(b);
        ASSERT_EQ(p.Result, RESULT_SUCCESS);
        EXPECT_EQ((p.Notes & COMPOSITE_NOTE_APPROXIMATED) != 0, test.Noted);
        EXPECT_LT(KernelControl::PeakBytes(), uint64_t(1) << 20);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < std::min(test.Width, 12); ++x) {
                const double m = test.Expected == 0.0 ? (x >= 1 && x < 7 && y >= 1 && y < 5 ? 1.0 : 0.0)
                                                      : FeatheredMask(
                                                            test.Expected, 1, 1, 5, 7, 0.0,
                                                            [](int, int) { return 1.0; }, x, y);
                EXPECT_NEAR(Delivered(p, y, x, 0, 1, 8), 1.0 - m, 1.0 / 255.0) << x << "," << y;
            }
    }
}

// A feathered mask holds a window of blurred rows (2 r + 1 of the mask's width), never the whole mask: a
// 2000 x 400 mask feathered by 10 pixels (81 rows, 0.65 MB) renders within 1 MB, the mask alone as floats
// being 3.2 MB.
TEST_F(RenderTest, FeatheredMasksRenderRowByRow) {
    const int width = 2000, height = 400;
    PsdBuilder b = Document(1, 1, height, width, 8);
    BuiltLayer layer = MakeLayer(0, 0, height, width, 1, 8, [](int, int, int) { return 0.0; });
    AddMask(&layer, 0, 0, height, width, 0, 8, [](int x, int y) { return ((x / 50 + y / 50) % 2) * 1.0; });
    for (BuiltChannel& channel : layer.Channels)
        channel.Compression = 1;
    SetMaskFeather(&layer, 10.0);
    b.Layers.push_back(layer);
    const Bytes file = b.Build();
    HostLoad h;
    AskInfo(h, file);
    ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
    KernelControl::ResetPeak();
    const uint64_t before = KernelControl::OutstandingBytes();
    RunLoad(h, WriteTempFile("feather.psd", file));
    ASSERT_EQ(h.Result, RESULT_SUCCESS);
    ASSERT_EQ(h.Rows.size(), size_t(height));
    EXPECT_LT(KernelControl::PeakBytes() - before, uint64_t(1) << 20);
    // Away from the squares' edges the mask is nearly as stored (white where it hides the black layer);
    // on an edge, about half way.
    EXPECT_GE(h.Rows[25][25], 245);
    EXPECT_LE(h.Rows[25][75], 10);
    EXPECT_NEAR(h.Rows[25][50], 128, 8);
}

} // namespace
