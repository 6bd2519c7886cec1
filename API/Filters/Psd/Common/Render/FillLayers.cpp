// Gradient fills: reading `GdFl` settings, and the colour they paint along a row. The gradient lies over a
// box (the canvas, or the layer's shape when aligned with it): its centre is the box's, moved by the offset;
// a linear gradient runs through the centre at its angle, from edge to edge of the box along that line (min(w
// / |cos a|, h / |sin a|)) times the scale; reflected, radial and diamond gradients reach their last stop at
// half that length from the centre, an angle gradient turns once around it. Between two stops the mix is
// linear in the position, bent by the midpoint (half and half there), and eased half-way towards 3t^2 - 2t^3
// at full smoothness. (Measured on the fill layers Photoshop stored with their pixels: within a few levels of
// its dithered rendering.)
#include "Render.h"

#include "../Channel.h"
#include "../Compression/PackBits.h"
#include "../Layer.h"
#include "../PsdDescriptor.h"

#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr double PI = 3.14159265358979323846;

// Both failures end the same way: a missing member and one that is not numeric give back the
// caller's default, so callers never see an error from here. The value is not range checked; each
// caller clamps or bounds it.
double Number(const uint8_t* data, const DescriptorValue& object, const char* key, double otherwise) {
    DescriptorValue member;
    double value = 0.0;
    if (DescriptorMember(data, object, key, &member) != RESULT_SUCCESS ||
        !DescriptorNumber(data, member, &value))
        return otherwise;
    return value;
}

float Clamp01(double v) {
    return v < 0.0 ? 0.0f : v > 1.0 ? 1.0f : float(v);
}

// Hue in degrees, saturation and value in 0..1. The hue circle is cut into six sectors of 60
// degrees, each with one channel at full chroma c, one at the ramp x and one at 0; m then lifts
// all three. Hue 90 at full saturation and value gives c = 1, x = 0.5, sector 1, so (0.5, 1, 0).
void HsbToRgb(double h, double s, double v, double* rgb) {
    h = std::fmod(h, 360.0);
    // fmod keeps the sign of its argument, so -30 stays -30 and needs the extra turn to become
    // 330; a negative sector would index before the table.
    if (h < 0)
        h += 360.0;
    const double c = v * s, x = c * (1.0 - std::fabs(std::fmod(h / 60.0, 2.0) - 1.0)), m = v - c;
    // The remainder covers a hue that rounds up to exactly 360 after the addition above: sector 6
    // becomes 0.
    const int sector = int(h / 60.0) % 6;
    const double table[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
    for (int i = 0; i < 3; ++i)
        rgb[i] = table[sector][i] + m;
}

} // namespace

// A colour object (RGBC, HSBC, Grsc, CMYC, LbCl) in the document's values.
int32_t ReadDescriptorColour(const uint8_t* data, const DescriptorValue& colour, uint16_t mode, float* out,
                             uint32_t* notes) {
    // The class id picks the branch, and each branch either writes out directly in the document's
    // space and returns, or fills rgb for the conversion at the end. Only the entries the document
    // mode uses are written to out: four for CMYK, three for RGB and Lab, one otherwise.
    char id[5];
    const int32_t result = DescriptorClass(data, colour, id);
    if (result != RESULT_SUCCESS)
        return result;
    double rgb[3] = {0, 0, 0};
    // The colour as stored, when it is already in the document's space.
    if (std::strcmp(id, "Grsc") == 0) {
        // The stored figure is a percentage of ink, so it is turned over: 0 gives white (1.0) and
        // 100 gives black (0.0).
        const double grey = 1.0 - Number(data, colour, "Gry ", 0.0) / 100.0;
        rgb[0] = rgb[1] = rgb[2] = grey;
    } else if (std::strcmp(id, "CMYC") == 0) {
        const double c = Number(data, colour, "Cyn ", 0) / 100.0, m = Number(data, colour, "Mgnt", 0) / 100.0,
                     y = Number(data, colour, "Ylw ", 0) / 100.0, k = Number(data, colour, "Blck", 0) / 100.0;
        if (mode == PSD_MODE_CMYK) {
            // Samples hold the absence of ink, 1 for none and 0 for full, so 30 percent cyan
            // becomes 0.7. No approximation is noted because nothing is converted.
            const double inks[4] = {c, m, y, k};
            for (int i = 0; i < 4; ++i)
                out[i] = Clamp01(1.0 - inks[i]);
            return RESULT_SUCCESS;
        }
        // Each ink and the black both dim the light: cyan 0.5 with black 0.5 leaves red at 0.5 *
        // 0.5 = 0.25.
        rgb[0] = (1 - c) * (1 - k);
        rgb[1] = (1 - m) * (1 - k);
        rgb[2] = (1 - y) * (1 - k);
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
    } else if (std::strcmp(id, "LbCl") == 0) {
        const double l = Number(data, colour, "Lmnc", 0) / 100.0;
        if (mode == PSD_MODE_LAB) {
            out[0] = Clamp01(l);
            // The a and b axes are shifted by 128 to fit 0..1, so a neutral 0 lands on 128 / 255,
            // the same value the conversion to Lab below writes for its two colour channels.
            out[1] = Clamp01((Number(data, colour, "A   ", 0) + 128.0) / 255.0);
            out[2] = Clamp01((Number(data, colour, "B   ", 0) + 128.0) / 255.0);
            return RESULT_SUCCESS;
        }
        // Only the lightness survives outside a Lab document: the colour turns into a grey and the
        // a and b members are not read.
        rgb[0] = rgb[1] = rgb[2] = l;
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
    } else if (std::strcmp(id, "HSBC") == 0) {
        HsbToRgb(Number(data, colour, "H   ", 0), Number(data, colour, "Strt", 0) / 100.0,
                 Number(data, colour, "Brgh", 0) / 100.0, rgb);
    } else if (std::strcmp(id, "RGBC") == 0) {
        rgb[0] = Number(data, colour, "Rd  ", 0) / 255.0;
        rgb[1] = Number(data, colour, "Grn ", 0) / 255.0;
        rgb[2] = Number(data, colour, "Bl  ", 0) / 255.0;
    } else {
        // An unknown colour class fails the read, and through ReadStops the whole gradient, rather
        // than painting a made-up colour.
        return RESULT_BAD_FORMAT;
    }
    switch (mode) {
    case PSD_MODE_RGB:
        for (int i = 0; i < 3; ++i)
            out[i] = Clamp01(rgb[i]);
        break;
    case PSD_MODE_CMYK: {
        // Plain separation: black from the darkest, the rest from what remains.
        const double k = 1.0 - std::fmax(rgb[0], std::fmax(rgb[1], rgb[2]));
        // For (0.5, 0.25, 0) black is 0.5 and the inks are 0, 0.5 and 1, stored as 1, 0.5 and 0
        // with 0.5 for black. Pure black has k = 1, which would divide by zero, so its three inks
        // are taken as 0.
        for (int i = 0; i < 3; ++i)
            out[i] = Clamp01(1.0 - (k < 1.0 ? (1.0 - rgb[i] - k) / (1.0 - k) : 0.0));
        out[3] = Clamp01(1.0 - k);
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        break;
    }
    case PSD_MODE_LAB:
        out[0] = Clamp01(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
        out[1] = out[2] = 128.0f / 255.0f;
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
        break;
    default: // grey and duotone
        out[0] = Clamp01(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
        break;
    }
    return RESULT_SUCCESS;
}

namespace {

// The stops of list key ("Clrs" or "Trns") in order of location.
int32_t ReadStops(const uint8_t* data, const DescriptorValue& gradient, const char* key, uint16_t mode,
                  GradientStop* stops, uint32_t* count, uint32_t* notes) {
    // On success stops holds between 1 and GRADIENT_STOP_LIMIT entries sorted by location, which
    // Evaluate depends on. The count is written only at the end, so a failed read leaves it as the
    // caller set it.
    DescriptorValue list;
    int32_t result = DescriptorMember(data, gradient, key, &list);
    if (result != RESULT_SUCCESS)
        return result;
    if (list.Type != DescriptorType("VlLs"))
        return RESULT_BAD_FORMAT;
    DescriptorValue items[GRADIENT_STOP_LIMIT];
    uint32_t n = 0;
    result = DescriptorListItems(data, list, items, GRADIENT_STOP_LIMIT, &n);
    if (result != RESULT_SUCCESS)
        return result;
    // An empty list is refused because Evaluate reads the first or last stop without checking for
    // one. The upper test keeps the loop below within items and stops.
    if (n == 0 || n > GRADIENT_STOP_LIMIT)
        return RESULT_BAD_FORMAT;
    const bool colours = std::strcmp(key, "Clrs") == 0;
    for (uint32_t i = 0; i < n; ++i) {
        GradientStop& stop = stops[i];
        std::memset(&stop, 0, sizeof stop);
        if (items[i].Type != DescriptorType("Objc"))
            return RESULT_BAD_FORMAT;
        // Locations run from 0 to 4096 in the file, so 1024 becomes 0.25. The midpoint is a
        // percentage of the span that ends at this stop.
        stop.Location = Clamp01(Number(data, items[i], "Lctn", 0.0) / 4096.0);
        stop.Midpoint = Clamp01(Number(data, items[i], "Mdpn", 50.0) / 100.0);
        if (colours) {
            DescriptorValue colour;
            result = DescriptorMember(data, items[i], "Clr ", &colour);
            if (result != RESULT_SUCCESS)
                return result;
            if (colour.Type != DescriptorType("Objc"))
                return RESULT_BAD_FORMAT;
            result = ReadDescriptorColour(data, colour, mode, stop.Value, notes);
            if (result != RESULT_SUCCESS)
                return result;
        } else {
            // An opacity stop uses just the first value, which is why GradientRow asks Evaluate
            // for one value when it mixes opacities.
            stop.Value[0] = Clamp01(Number(data, items[i], "Opct", 100.0) / 100.0);
        }
    }
    // Stops are saved in order; a stop out of order is moved to its place.
    for (uint32_t i = 1; i < n; ++i)
        for (uint32_t j = i; j > 0 && stops[j].Location < stops[j - 1].Location; --j) {
            // The comparison is strict, so stops at the same location keep their file order. That
            // order matters: two stops at one place make a hard edge, and swapping them would put
            // each colour on the wrong side.
            const GradientStop swap = stops[j];
            stops[j] = stops[j - 1];
            stops[j - 1] = swap;
        }
    *count = n;
    return RESULT_SUCCESS;
}

// False covers a missing member, a member that is not an enumeration and a different value alike.
// The order of the tests matters, as value is filled by DescriptorEnum before it is compared.
bool EnumIs(const uint8_t* data, const DescriptorValue& object, const char* key, const char* id) {
    DescriptorValue member;
    char value[5];
    return DescriptorMember(data, object, key, &member) == RESULT_SUCCESS &&
           DescriptorEnum(data, member, value) && std::strcmp(value, id) == 0;
}

// The mix of the stops at position u (0..1) into out (count values each).
void Evaluate(const GradientStop* stops, uint32_t n, float smoothness, float u, int32_t values, float* out) {
    // Finds the first stop at or after u. With two stops at 0.5, u = 0.5 stops at the first of
    // them and takes its value, while anything just above passes both and starts from the second.
    uint32_t next = 0;
    while (next < n && stops[next].Location < u)
        ++next;
    // Before the first stop and after the last one the end value is held flat. The stop count must
    // be at least 1 here.
    if (next == 0 || next == n) {
        const GradientStop& end = stops[next == 0 ? 0 : n - 1];
        for (int32_t c = 0; c < values; ++c)
            out[c] = end.Value[c];
        return;
    }
    const GradientStop& a = stops[next - 1];
    const GradientStop& b = stops[next];
    const float span = b.Location - a.Location;
    float t = span > 0.0f ? (u - a.Location) / span : 1.0f;
    // The midpoint belongs to the right-hand stop. Keeping it within 0.01..0.99 avoids a division
    // by zero in the next step, where both m and 1 - m are divisors.
    const float m = b.Midpoint < 0.01f ? 0.01f : b.Midpoint > 0.99f ? 0.99f : b.Midpoint;
    // Two straight pieces meet at the midpoint. With m = 0.25, a position of 0.25 gives 0.5, and
    // 0.625 gives 0.5 + 0.5 * 0.375 / 0.75 = 0.75.
    t = t < m ? 0.5f * t / m : 0.5f + 0.5f * (t - m) / (1.0f - m);
    // Easing leaves 0, 0.5 and 1 where they are, so the midpoint stays half and half. At full
    // smoothness 0.25 moves to about 0.203, half of the way to the curve's 0.156.
    t += 0.5f * smoothness * (t * t * (3.0f - 2.0f * t) - t);
    for (int32_t c = 0; c < values; ++c)
        out[c] = a.Value[c] + (b.Value[c] - a.Value[c]) * t;
}

} // namespace

int32_t ReadGradientFill(const uint8_t* block, uint32_t length, uint16_t colorMode, GradientFill* fill,
                         uint32_t* notes) {
    // Everything not read below stays zero, including the box. BoxLeft, BoxTop, BoxWidth and
    // BoxHeight do not come from the block and must be set before GradientRow is called.
    std::memset(fill, 0, sizeof *fill);
    const uint8_t* data = nullptr;
    DescriptorValue root, gradient;
    int32_t result = OpenBlockDescriptor(block, length, &data, &root);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, root, "Grad", &gradient);
    if (result != RESULT_SUCCESS)
        return result;
    if (gradient.Type != DescriptorType("Objc"))
        return RESULT_BAD_FORMAT;
    // Noise gradients ("ClNs") hold a seed and ranges instead of stops.
    if (EnumIs(data, gradient, "GrdF", "ClNs"))
        return RESULT_UNSUPPORTED_MODE;
    // The position in this list is cast straight to GradientShape, so its order has to match the
    // enumeration. A type not listed leaves the fill linear.
    const char* const shapes[] = {"Lnr ", "Rdl ", "Angl", "Rflc", "Dmnd"};
    fill->Shape = GradientShape::Linear;
    for (uint8_t s = 0; s < 5; ++s)
        if (EnumIs(data, root, "Type", shapes[s]))
            fill->Shape = GradientShape(s);
    DescriptorValue member;
    result = DescriptorMember(data, root, "Rvrs", &member);
    if (result != RESULT_SUCCESS)
        return result;
    DescriptorBool(data, member, &fill->Reverse);
    double angle = Number(data, root, "Angl", 90.0);
    // Written as a negated test so that a NaN, which fails every comparison, also falls back to 90
    // degrees.
    if (!(std::fabs(angle) <= 3600.0))
        angle = 90.0;
    fill->Angle = float(angle * PI / 180.0);
    const double scale = Number(data, root, "Scl ", 100.0) / 100.0;
    // A scale outside the range is replaced by 1 rather than clamped to the nearest limit, so a
    // stored 0 percent draws at full size.
    fill->Scale = float(scale > 0.001 && scale < 1000.0 ? scale : 1.0);
    result = DescriptorMember(data, root, "Ofst", &member);
    if (result != RESULT_SUCCESS)
        return result;
    if (member.Type == DescriptorType("Objc")) {
        const double x = Number(data, member, "Hrzn", 0.0) / 100.0,
                     y = Number(data, member, "Vrtc", 0.0) / 100.0;
        // Offsets are fractions of the box, not pixels: 25 percent of a box 200 wide moves the
        // centre by 50. Extreme values are dropped to 0.
        fill->OffsetX = float(std::fabs(x) < 1000.0 ? x : 0.0);
        fill->OffsetY = float(std::fabs(y) < 1000.0 ? y : 0.0);
    }
    // Aligned with the layer unless it says otherwise.
    fill->Aligned = true;
    result = DescriptorMember(data, root, "Algn", &member);
    if (result != RESULT_SUCCESS)
        return result;
    DescriptorBool(data, member, &fill->Aligned);
    // Aligned with the layer unless it says otherwise.
    fill->Aligned = true;
    result = DescriptorMember(data, root, "Algn", &member);
    if (result != RESULT_SUCCESS)
        return result;
    DescriptorBool(data, member, &fill->Aligned);
    fill->Smoothness = Clamp01(Number(data, gradient, "Intr", 4096.0) / 4096.0);
    // Colours and opacities are separate lists with their own locations and counts, and
    // GradientRow evaluates them independently. Opacities are read only once the colours have
    // succeeded.
    result = ReadStops(data, gradient, "Clrs", colorMode, fill->Colours, &fill->ColourCount, notes);
    if (result == RESULT_SUCCESS)
        result = ReadStops(data, gradient, "Trns", colorMode, fill->Opacities, &fill->OpacityCount, notes);
    return result;
}

// Pixels are addressed by x itself, not by x - left, so both buffers must reach up to right. K is
// the number of colour channels and P the number of floats from one pixel to the next in source.
// Coverage is multiplied, not set, so it must hold valid values beforehand.
void GradientRow(const GradientFill& fill, int32_t y, int32_t left, int32_t right, int32_t K, int32_t P,
                 float* source, float* coverage) {
    const double w = fill.BoxWidth, h = fill.BoxHeight;
    const double cx = fill.BoxLeft + w * (0.5 + fill.OffsetX), cy = fill.BoxTop + h * (0.5 + fill.OffsetY);
    const double c = std::cos(double(fill.Angle)), s = std::sin(double(fill.Angle));
    // The shorter of the two crossings is the gradient's length. A 200 x 100 box at 45 degrees
    // gives 282.8 and 141.4, so 141.4 is used. At angle 0 the sine is 0, the height's crossing
    // becomes 1e300 and the width decides.
    const double alongWidth = std::fabs(c) > 1e-9 ? w / std::fabs(c) : 1e300;
    const double alongHeight = std::fabs(s) > 1e-9 ? h / std::fabs(s) : 1e300;
    double extent = (alongWidth < alongHeight ? alongWidth : alongHeight) * fill.Scale;
    // An empty box would give a length of 0; the floor keeps the divisions below finite, and the
    // fill becomes a hard step at the centre.
    if (!(extent > 1e-6))
        extent = 1e-6;
    const double half = extent / 2.0;
    const double dy = y - cy;
    for (int32_t x = left; x < right; ++x) {
        const double dx = x - cx;
        // Along the gradient's direction (y grows downwards), and across it.
        const double along = dx * c - dy * s, across = dx * s + dy * c;
        double u = 0.0;
        switch (fill.Shape) {
        case GradientShape::Linear:
            // The centre is the middle of the ramp. At 90 degrees along is -dy, so rows above the
            // centre get larger positions and the last stop is at the top.
            u = 0.5 + along / extent;
            break;
        case GradientShape::Reflected:
            u = std::fabs(along) / half;
            break;
        case GradientShape::Radial:
            u = std::sqrt(along * along + across * across) / half;
            break;
        case GradientShape::Diamond:
            u = (std::fabs(along) + std::fabs(across)) / half;
            break;
        case GradientShape::Angle: {
            // A full turn clockwise (as seen) from the gradient's direction, first stop to last.
            const double turn = std::atan2(-across, along) / (2.0 * PI);
            // atan2 gives -0.5..0.5 of a turn, which is unfolded to 0..1. With angle 0, a pixel
            // straight below the centre has turn -0.25 and position 0.25; one straight above has
            // 0.25 and position 0.75.
            u = turn <= 0.0 ? -turn : 1.0 - turn;
            break;
        }
        }
        // Positions past either end are clamped, so pixels beyond the gradient's length take the
        // end stops. The fill does not repeat.
        float t = Clamp01(u);
        // Reversing the position turns colours and opacities round together, since both are looked
        // up with the same t.
        if (fill.Reverse)
            t = 1.0f - t;
        // Room for four values, so K is capped at 4 both here and in the copy; channels of source
        // past the fourth are left as they were.
        float colour[4] = {0, 0, 0, 0};
        Evaluate(fill.Colours, fill.ColourCount, fill.Smoothness, t, K < 4 ? K : 4, colour);
        for (int32_t k = 0; k < K && k < 4; ++k)
            source[size_t(x) * P + k] = colour[k];
        float opacity = 1.0f;
        Evaluate(fill.Opacities, fill.OpacityCount, fill.Smoothness, t, 1, &opacity);
        coverage[x] *= opacity;
    }
}

// ---------------------------------------------------------------------------------------------
// Pattern fills. A pattern in a `Patt` block: its length, version 1, colour mode, height and width (2 bytes
// each), name (text), id (Pascal string), a colour table for indexed patterns (768 bytes), then a list of
// arrays: version 3, length, rectangle, array count, and per channel an array: written flag, length, depth,
// rectangle, depth (2 bytes), coding (0 raw, 1 PackBits with a table of 2-byte row counts), data. Patterns
// follow one another at lengths rounded up to 4.
// ---------------------------------------------------------------------------------------------
namespace {

// The blocks are searched in this order, and the first one holding the id ends the search.
const char* const PATTERN_KEYS[] = {"Patt", "Pat2", "Pat3"};

// A bounds-checked cursor over big-endian bytes. Failure is sticky: after one overrun every
// further read gives null or 0 and Ok stays false, so a run of fields can be read first and
// checked once. At never passes Length.
struct Reader {
    const uint8_t* Data;
    uint32_t Length;
    uint32_t At;
    bool Ok;
    const uint8_t* Take(uint32_t count) {
        // Comparing with what is left, rather than adding count to At, cannot overflow for a huge
        // count.
        if (!Ok || count > Length - At) {
            Ok = false;
            return nullptr;
        }
        const uint8_t* p = Data + At;
        At += count;
        return p;
    }
    uint32_t Be32() {
        const uint8_t* p = Take(4);
        return p != nullptr ? GetBE32(p) : 0;
    }
    uint16_t Be16() {
        const uint8_t* p = Take(2);
        return p != nullptr ? GetBE16(p) : 0;
    }
};

// Colour channels of a pattern's mode; 0 for modes a pattern is not kept in (bitmap, multichannel).
int32_t PatternChannels(uint32_t mode) {
    // The full 32-bit mode is compared before it is narrowed, so a large value cannot be cut down
    // to a known one.
    const bool known = mode == PSD_MODE_GRAYSCALE || mode == PSD_MODE_INDEXED || mode == PSD_MODE_DUOTONE ||
                       mode == PSD_MODE_RGB || mode == PSD_MODE_LAB || mode == PSD_MODE_CMYK;
    return known ? int32_t(FirstExtraChannel(uint16_t(mode))) : 0;
}

// One channel array into plane (width x height bytes).
bool ReadChannelArray(Reader* r, uint32_t width, uint32_t height, uint8_t* plane) {
    // A zero flag means an array with no data, which leaves the plane at 0. A failed read also
    // gives 0, hence the return of r->Ok instead of true.
    if (r->Be32() == 0) {
        std::memset(plane, 0, size_t(width) * height);
        return r->Ok;
    }
    // 23 bytes is the fixed part of an array: depth 4, rectangle 16, second depth 2, coding 1.
    const uint32_t length = r->Be32();
    if (!r->Ok || length < 23 || length > r->Length - r->At)
        return false;
    // The array gets its own reader, and the outer one jumps over the whole array at once. The
    // next channel is then found by the stated length, whatever the decoding here consumes.
    Reader array{r->Data + r->At, length, 0, true};
    r->At += length;
    array.Be32(); // depth
    const uint32_t top = array.Be32(), left = array.Be32(), bottom = array.Be32(), right = array.Be32();
    const uint16_t depth = array.Be16();
    const uint8_t* coding = array.Take(1);
    if (!array.Ok || depth != 8 || bottom - top != height || right - left != width)
        return false;
    if (*coding == 0) {
        // Both sides come from 16-bit fields, so the product is at most 65535 * 65535, which still
        // fits 32 bits.
        const uint8_t* samples = array.Take(width * height);
        if (samples == nullptr)
            return false;
        std::memcpy(plane, samples, size_t(width) * height);
        return true;
    }
    if (*coding != 1)
        return false;
    const uint8_t* counts = array.Take(2 * height);
    if (counts == nullptr)
        return false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t count = GetBE16(counts + 2 * y);
        const uint8_t* packed = array.Take(count);
        if (packed == nullptr)
            return false;
        PackBitsDecodeRowBounded(packed, count, plane + size_t(y) * width, width, 1);
    }
    return true;
}

// The pattern held in bytes (its data after the length field) as the document's colour samples.
int32_t DecodePattern(const uint8_t* bytes, uint32_t length, uint16_t documentMode, PatternFill* fill,
                      uint64_t* budget, uint32_t* notes) {
    // Fields are taken strictly in file order and checked together further down. After a failure
    // fill may still own a tile, when only the planes could not be allocated, so the caller has to
    // release it with FreePatternTile.
    Reader r{bytes, length, 0, true};
    r.Be32(); // version
    const uint32_t mode = r.Be32();
    const uint32_t height = r.Be16(), width = r.Be16();
    const uint32_t nameUnits = r.Be32();
    // The name is in 2-byte units. A count whose double would overflow is replaced by a length no
    // reader can satisfy, which makes the read fail instead of wrapping to a small skip.
    r.Take(nameUnits <= 0x7FFFFFFFu ? nameUnits * 2 : 0xFFFFFFFFu);
    const uint8_t* idLength = r.Take(1);
    if (idLength != nullptr)
        r.Take(*idLength);
    const uint8_t* table = mode == PSD_MODE_INDEXED ? r.Take(768) : nullptr;
    r.Take(8 + 16); // array list version, length, rectangle
    r.Be32();       // array count
    const int32_t channels = PatternChannels(mode);
    if (!r.Ok)
        return RESULT_BAD_FORMAT;
    if (channels == 0)
        return RESULT_UNSUPPORTED_MODE;
    const int32_t K = int32_t(FirstExtraChannel(documentMode));
    // The test uses the larger channel count because planes takes one byte per pattern channel and
    // the tile one per document channel. Only the tile is charged to the budget at the end, as the
    // planes are freed before returning.
    const uint64_t pixels = uint64_t(width) * height;
    // A raw channel holds its pixels in the pattern's bytes, a packed one at most 64 times fewer.
    if (pixels == 0 || pixels * uint64_t(K > channels ? K : channels) > *budget ||
        pixels > uint64_t(length) * 64)
        return RESULT_BAD_FORMAT;
    uint8_t* planes = static_cast<uint8_t*>(RENDER_ALLOC(pixels * uint64_t(channels), 1));
    fill->Tile = static_cast<uint8_t*>(RENDER_ALLOC(pixels * uint64_t(K), 1));
    if (planes == nullptr || fill->Tile == nullptr) {
        if (planes != nullptr)
            RENDER_FREE(planes);
        return RESULT_NO_MEMORY;
    }
    bool ok = true;
    for (int32_t c = 0; c < channels && ok; ++c)
        ok = ReadChannelArray(&r, width, height, planes + pixels * uint64_t(c));
    if (ok) {
        fill->Width = width;
        fill->Height = height;
        // Greyscale and duotone both keep a single grey plane, so they are copied into each other
        // unchanged.
        const bool same = uint32_t(documentMode) == mode ||
                          (documentMode == PSD_MODE_DUOTONE && mode == PSD_MODE_GRAYSCALE) ||
                          (documentMode == PSD_MODE_GRAYSCALE && mode == PSD_MODE_DUOTONE);
        if (!same && !(mode == PSD_MODE_INDEXED && documentMode == PSD_MODE_RGB) &&
            !(mode == PSD_MODE_GRAYSCALE && documentMode == PSD_MODE_RGB))
            *notes |= COMPOSITE_NOTE_APPROXIMATED;
        for (uint64_t i = 0; i < pixels; ++i) {
            float rgb[3];
            uint8_t* out = fill->Tile + i * uint64_t(K);
            if (same) {
                for (int32_t c = 0; c < K; ++c)
                    out[c] = planes[pixels * uint64_t(c < channels ? c : 0) + i];
                continue;
            }
            // Through RGB by plain formulas.
            if (mode == PSD_MODE_INDEXED) {
                // The table holds three bytes per entry, side by side: index 2 reads bytes 6, 7
                // and 8.
                for (int c = 0; c < 3; ++c)
                    rgb[c] = table[planes[i] * 3 + c] / 255.0f;
            } else if (mode == PSD_MODE_CMYK) {
                const float k = planes[pixels * 3 + i] / 255.0f; // stored: 1 is no ink
                for (int c = 0; c < 3; ++c)
                    rgb[c] = planes[pixels * uint64_t(c) + i] / 255.0f * k;
            } else if (channels == 3 && mode != PSD_MODE_LAB) {
                for (int c = 0; c < 3; ++c)
                    rgb[c] = planes[pixels * uint64_t(c) + i] / 255.0f;
            } else {
                rgb[0] = rgb[1] = rgb[2] = planes[i] / 255.0f; // grey, duotone, a Lab pattern's lightness
            }
            const float grey = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
            if (documentMode == PSD_MODE_RGB) {
                // The cast truncates, so 0.5 is added to round to the nearest level.
                for (int c = 0; c < 3; ++c)
                    out[c] = uint8_t(rgb[c] * 255.0f + 0.5f);
            } else if (documentMode == PSD_MODE_CMYK) {
                // The same separation as in ReadDescriptorColour, in bytes. For (1, 0.5, 0) black
                // is 0 and the tile gets 255, 128, 0 and 255, where 255 is no ink.
                const float black = 1.0f - std::fmax(rgb[0], std::fmax(rgb[1], rgb[2]));
                for (int c = 0; c < 3; ++c)
                    out[c] = uint8_t(
                        (1.0f - (black < 1.0f ? (1.0f - rgb[c] - black) / (1.0f - black) : 0.0f)) * 255.0f +
                        0.5f);
                out[3] = uint8_t((1.0f - black) * 255.0f + 0.5f);
            } else if (documentMode == PSD_MODE_LAB) {
                out[0] = uint8_t(grey * 255.0f + 0.5f);
                out[1] = out[2] = 128;
            } else {
                out[0] = uint8_t(grey * 255.0f + 0.5f);
            }
        }
    }
    RENDER_FREE(planes);
    if (!ok) {
        // Clearing the pointer after the release keeps a later FreePatternTile from freeing the
        // tile twice.
        RENDER_FREE(fill->Tile);
        fill->Tile = nullptr;
        return RESULT_BAD_FORMAT;
    }
    *budget -= pixels * uint64_t(K);
    return RESULT_SUCCESS;
}

int32_t ReadAt(REDIRECTED_HANDLE file, int64_t position, void* bytes, uint32_t count) {
    const int32_t result = SeekTo(file, position);
    return result == RESULT_SUCCESS ? ReadExact(file, bytes, count) : result;
}

// Walks one pattern block for the id; *found tells whether it was there and loaded.
int32_t FindPattern(REDIRECTED_HANDLE file, int64_t position, uint64_t blockLength, uint16_t documentMode,
                    PatternFill* fill, bool* found, uint64_t* budget, uint32_t* notes) {
    // Reads only the headers until an id matches, so patterns that are not wanted cost a few short
    // reads. Reaching the end without a match is a success with *found unchanged, which lets the
    // caller go on to the next block.
    const int64_t end = position + int64_t(blockLength);
    const size_t idLength = std::strlen(fill->Id);
    while (position + 4 <= end) {
        uint8_t head[20];
        int32_t result = ReadAt(file, position, head, 4);
        if (result != RESULT_SUCCESS)
            return result;
        const uint32_t length = GetBE32(head);
        const int64_t data = position + 4;
        if (length < 20 || int64_t(length) > end - data)
            return RESULT_BAD_FORMAT;
        // version, mode, height, width, name length; then the name and the id.
        result = ReadAt(file, data, head, 16);
        if (result != RESULT_SUCCESS)
            return result;
        const uint64_t nameUnits = GetBE32(head + 12);
        const int64_t idAt = data + 16 + int64_t(nameUnits) * 2;
        uint8_t id[256];
        // The name length is checked against the pattern first, so the id's length byte is looked
        // for only inside this pattern.
        if (nameUnits > length || idAt + 1 > data + int64_t(length))
            return RESULT_BAD_FORMAT;
        result = ReadAt(file, idAt, id, 1);
        if (result != RESULT_SUCCESS)
            return result;
        // Copied out before the next read overwrites id[0]. A length byte is at most 255, so the
        // id fits the buffer.
        const uint32_t stored = id[0];
        if (idAt + 1 + stored > data + int64_t(length))
            return RESULT_BAD_FORMAT;
        result = ReadAt(file, idAt + 1, id, stored);
        if (result != RESULT_SUCCESS)
            return result;
        if (stored == idLength && std::memcmp(id, fill->Id, stored) == 0) {
            uint8_t* bytes = static_cast<uint8_t*>(RENDER_ALLOC(length, 1));
            if (bytes == nullptr)
                return RESULT_NO_MEMORY;
            // Read from data, past the length field, because DecodePattern expects its bytes to
            // begin at the version.
            result = ReadAt(file, data, bytes, length);
            if (result == RESULT_SUCCESS)
                result = DecodePattern(bytes, length, documentMode, fill, budget, notes);
            RENDER_FREE(bytes);
            *found = result == RESULT_SUCCESS;
            // A matching pattern that cannot be decoded ends the search with its error; later
            // patterns and blocks are not tried.
            return result;
        }
        // The length is rounded up to the next pattern's start: 21 bytes of data advance by 24.
        position = data + (int64_t(length) + 3) / 4 * 4;
    }
    return RESULT_SUCCESS;
}

} // namespace

// Reads the settings only. The tile stays null until LoadPatternTile finds the id, and the origin
// stays 0 unless the caller sets it.
int32_t ReadPatternFill(const uint8_t* block, uint32_t length, PatternFill* fill) {
    // This overwrites the tile pointer without freeing it, so a fill that has been loaded must go
    // through FreePatternTile before it is read again.
    std::memset(fill, 0, sizeof *fill);
    const uint8_t* data = nullptr;
    DescriptorValue root, pattern, id, member;
    int32_t result = OpenBlockDescriptor(block, length, &data, &root);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, root, "Ptrn", &pattern);
    if (result == RESULT_SUCCESS && pattern.Type != DescriptorType("Objc"))
        result = RESULT_BAD_FORMAT;
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, pattern, "Idnt", &id);
    if (result != RESULT_SUCCESS)
        return result;
    // The id is the sole link to the pattern's pixels, so a fill without one cannot be loaded.
    if (!DescriptorText(data, id, fill->Id, PATTERN_ID_CAPACITY) || fill->Id[0] == 0)
        return RESULT_BAD_FORMAT;
    const double scale = Number(data, root, "Scl ", 100.0) / 100.0;
    fill->Scale = float(scale > 0.001 && scale < 1000.0 ? scale : 1.0);
    fill->Aligned = true;
    result = DescriptorMember(data, root, "Algn", &member);
    if (result != RESULT_SUCCESS)
        return result;
    DescriptorBool(data, member, &fill->Aligned);
    result = DescriptorMember(data, root, "phase", &member);
    if (result != RESULT_SUCCESS)
        return result;
    if (member.Type == DescriptorType("Objc")) {
        const double x = Number(data, member, "Hrzn", 0.0), y = Number(data, member, "Vrtc", 0.0);
        // The bound is tested before rounding so that the result fits 32 bits; larger phases and
        // NaN count as 0.
        fill->PhaseX = std::fabs(x) < 1e6 ? int32_t(std::lround(x)) : 0;
        fill->PhaseY = std::fabs(y) < 1e6 ? int32_t(std::lround(y)) : 0;
    }
    return RESULT_SUCCESS;
}

// Needs a fill whose id was set by ReadPatternFill, and adds the tile with its width and height.
// The budget is shared by reference, so each tile loaded leaves less for those after it.
int32_t LoadPatternTile(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, PatternFill* fill,
                        uint64_t* budget, uint32_t* notes) {
    PsdSectionMap map;
    int32_t result = WalkPsdSections(file, header, &map);
    if (result != RESULT_SUCCESS)
        return result;
    bool found = false;
    for (const char* key : PATTERN_KEYS) {
        int64_t data = -1;
        uint64_t length = 0;
        result = LocateSectionBlock(file, map.LayerSectionPosition, header.Version, key, &data, &length);
        // A negative position counts as no block of this key, and the loop moves on.
        if (result == RESULT_SUCCESS && data >= 0)
            result = FindPattern(file, data, length, header.ColorMode, fill, &found, budget, notes);
        if (result != RESULT_SUCCESS || found)
            return result;
    }
    return RESULT_BAD_FORMAT; // no pattern with the id
}

void FreePatternTile(PatternFill* fill) {
    if (fill->Tile != nullptr)
        RENDER_FREE(fill->Tile);
    fill->Tile = nullptr;
}

// The tile must be loaded, since its sides are used as divisors, and K must be the channel count
// it was decoded with. As in GradientRow, source is indexed by x itself.
void PatternRow(const PatternFill& fill, int32_t y, int32_t left, int32_t right, int32_t K, int32_t P,
                float* source) {
    const int64_t w = fill.Width, h = fill.Height;
    // Tile pixels per canvas pixel: at scale 2 the step is 0.5, so canvas columns 4 and 5 both
    // take tile column 2. The nearest lower pixel is used, without blending.
    const double step = 1.0 / double(fill.Scale);
    // Rounding down and then fixing the sign keeps the repeat unbroken across the origin. At scale
    // 1 with no origin or phase, y = -1 in a tile 8 high gives -1, then row 7, the last one.
    int64_t ty = int64_t(std::floor(double(int64_t(y) - fill.OriginY - fill.PhaseY) * step)) % h;
    if (ty < 0)
        ty += h;
    const uint8_t* row = fill.Tile + uint64_t(ty) * uint64_t(w) * uint64_t(K);
    for (int32_t x = left; x < right; ++x) {
        int64_t tx = int64_t(std::floor(double(int64_t(x) - fill.OriginX - fill.PhaseX) * step)) % w;
        if (tx < 0)
            tx += w;
        const uint8_t* pixel = row + uint64_t(tx) * uint64_t(K);
        for (int32_t c = 0; c < K; ++c)
            source[size_t(x) * P + c] = float(pixel[c]) * (1.0f / 255.0f);
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
