// Gradient fills: reading `GdFl` settings, and the colour they paint along a row. The gradient lies over a
// box (the canvas, or the layer's shape when aligned with it): its centre is the box's, moved by the offset;
// a linear gradient runs through the centre at its angle, from edge to edge of the box along that line (min(w
// / |cos a|, h / |sin a|)) times the scale; reflected, radial and diamond gradients reach their last stop at
// half that length from the centre, an angle gradient turns once around it. Between two stops the mix is
// linear in the position, bent by the midpoint (half and half there), and eased half-way towards 3t^2 - 2t^3
// at full smoothness. (Measured on the fill layers Photoshop stored with their pixels: within a few levels of
// its dithered rendering.)
#include "FillLayers.h"

#include "../PsdDescriptor.h"

#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr double PI = 3.14159265358979323846;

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

void HsbToRgb(double h, double s, double v, double* rgb) {
    h = std::fmod(h, 360.0);
    if (h < 0)
        h += 360.0;
    const double c = v * s, x = c * (1.0 - std::fabs(std::fmod(h / 60.0, 2.0) - 1.0)), m = v - c;
    const int sector = int(h / 60.0) % 6;
    const double table[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
    for (int i = 0; i < 3; ++i)
        rgb[i] = table[sector][i] + m;
}

// A stop's colour object (RGBC, HSBC, Grsc, CMYC, LbCl) in the document's values.
int32_t StopColour(const uint8_t* data, const DescriptorValue& colour, uint16_t mode, float* out,
                   uint32_t* notes) {
    char id[5];
    const int32_t result = DescriptorClass(data, colour, id);
    if (result != RESULT_SUCCESS)
        return result;
    double rgb[3] = {0, 0, 0};
    // The colour as stored, when it is already in the document's space.
    if (std::strcmp(id, "Grsc") == 0) {
        const double grey = 1.0 - Number(data, colour, "Gry ", 0.0) / 100.0;
        rgb[0] = rgb[1] = rgb[2] = grey;
    } else if (std::strcmp(id, "CMYC") == 0) {
        const double c = Number(data, colour, "Cyn ", 0) / 100.0, m = Number(data, colour, "Mgnt", 0) / 100.0,
                     y = Number(data, colour, "Ylw ", 0) / 100.0, k = Number(data, colour, "Blck", 0) / 100.0;
        if (mode == PSD_MODE_CMYK) {
            const double inks[4] = {c, m, y, k};
            for (int i = 0; i < 4; ++i)
                out[i] = Clamp01(1.0 - inks[i]);
            return RESULT_SUCCESS;
        }
        rgb[0] = (1 - c) * (1 - k);
        rgb[1] = (1 - m) * (1 - k);
        rgb[2] = (1 - y) * (1 - k);
        *notes |= COMPOSITE_NOTE_APPROXIMATED;
    } else if (std::strcmp(id, "LbCl") == 0) {
        const double l = Number(data, colour, "Lmnc", 0) / 100.0;
        if (mode == PSD_MODE_LAB) {
            out[0] = Clamp01(l);
            out[1] = Clamp01((Number(data, colour, "A   ", 0) + 128.0) / 255.0);
            out[2] = Clamp01((Number(data, colour, "B   ", 0) + 128.0) / 255.0);
            return RESULT_SUCCESS;
        }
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

// The stops of list key ("Clrs" or "Trns") in order of location.
int32_t ReadStops(const uint8_t* data, const DescriptorValue& gradient, const char* key, uint16_t mode,
                  GradientStop* stops, uint32_t* count, uint32_t* notes) {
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
    if (n == 0 || n > GRADIENT_STOP_LIMIT)
        return RESULT_BAD_FORMAT;
    const bool colours = std::strcmp(key, "Clrs") == 0;
    for (uint32_t i = 0; i < n; ++i) {
        GradientStop& stop = stops[i];
        std::memset(&stop, 0, sizeof stop);
        if (items[i].Type != DescriptorType("Objc"))
            return RESULT_BAD_FORMAT;
        stop.Location = Clamp01(Number(data, items[i], "Lctn", 0.0) / 4096.0);
        stop.Midpoint = Clamp01(Number(data, items[i], "Mdpn", 50.0) / 100.0);
        if (colours) {
            DescriptorValue colour;
            result = DescriptorMember(data, items[i], "Clr ", &colour);
            if (result != RESULT_SUCCESS)
                return result;
            if (colour.Type != DescriptorType("Objc"))
                return RESULT_BAD_FORMAT;
            result = StopColour(data, colour, mode, stop.Value, notes);
            if (result != RESULT_SUCCESS)
                return result;
        } else {
            stop.Value[0] = Clamp01(Number(data, items[i], "Opct", 100.0) / 100.0);
        }
    }
    // Stops are saved in order; a stop out of order is moved to its place.
    for (uint32_t i = 1; i < n; ++i)
        for (uint32_t j = i; j > 0 && stops[j].Location < stops[j - 1].Location; --j) {
            const GradientStop swap = stops[j];
            stops[j] = stops[j - 1];
            stops[j - 1] = swap;
        }
    *count = n;
    return RESULT_SUCCESS;
}

bool EnumIs(const uint8_t* data, const DescriptorValue& object, const char* key, const char* id) {
    DescriptorValue member;
    char value[5];
    return DescriptorMember(data, object, key, &member) == RESULT_SUCCESS &&
           DescriptorEnum(data, member, value) && std::strcmp(value, id) == 0;
}

// The mix of the stops at position u (0..1) into out (count values each).
void Evaluate(const GradientStop* stops, uint32_t n, float smoothness, float u, int32_t values, float* out) {
    uint32_t next = 0;
    while (next < n && stops[next].Location < u)
        ++next;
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
    const float m = b.Midpoint < 0.01f ? 0.01f : b.Midpoint > 0.99f ? 0.99f : b.Midpoint;
    t = t < m ? 0.5f * t / m : 0.5f + 0.5f * (t - m) / (1.0f - m);
    t += 0.5f * smoothness * (t * t * (3.0f - 2.0f * t) - t);
    for (int32_t c = 0; c < values; ++c)
        out[c] = a.Value[c] + (b.Value[c] - a.Value[c]) * t;
}

} // namespace

int32_t ReadGradientFill(const uint8_t* data, uint32_t length, uint16_t colorMode, GradientFill* fill,
                         uint32_t* notes) {
    std::memset(fill, 0, sizeof *fill);
    if (length < 4 || GetBE32(data) != 16)
        return RESULT_BAD_FORMAT;
    data += 4;
    length -= 4;
    DescriptorValue root, gradient;
    int32_t result = OpenDescriptor(data, length, &root);
    if (result == RESULT_SUCCESS)
        result = DescriptorMember(data, root, "Grad", &gradient);
    if (result != RESULT_SUCCESS)
        return result;
    if (gradient.Type != DescriptorType("Objc"))
        return RESULT_BAD_FORMAT;
    // Noise gradients ("ClNs") hold a seed and ranges instead of stops.
    if (EnumIs(data, gradient, "GrdF", "ClNs"))
        return RESULT_UNSUPPORTED_MODE;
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
    if (!(std::fabs(angle) <= 3600.0))
        angle = 90.0;
    fill->Angle = float(angle * PI / 180.0);
    const double scale = Number(data, root, "Scl ", 100.0) / 100.0;
    fill->Scale = float(scale > 0.001 && scale < 1000.0 ? scale : 1.0);
    result = DescriptorMember(data, root, "Ofst", &member);
    if (result != RESULT_SUCCESS)
        return result;
    if (member.Type == DescriptorType("Objc")) {
        const double x = Number(data, member, "Hrzn", 0.0) / 100.0,
                     y = Number(data, member, "Vrtc", 0.0) / 100.0;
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
    result = ReadStops(data, gradient, "Clrs", colorMode, fill->Colours, &fill->ColourCount, notes);
    if (result == RESULT_SUCCESS)
        result = ReadStops(data, gradient, "Trns", colorMode, fill->Opacities, &fill->OpacityCount, notes);
    return result;
}

void GradientRow(const GradientFill& fill, int32_t y, int32_t left, int32_t right, int32_t K, int32_t P,
                 float* source, float* coverage) {
    const double w = fill.BoxWidth, h = fill.BoxHeight;
    const double cx = fill.BoxLeft + w * (0.5 + fill.OffsetX), cy = fill.BoxTop + h * (0.5 + fill.OffsetY);
    const double c = std::cos(double(fill.Angle)), s = std::sin(double(fill.Angle));
    const double alongWidth = std::fabs(c) > 1e-9 ? w / std::fabs(c) : 1e300;
    const double alongHeight = std::fabs(s) > 1e-9 ? h / std::fabs(s) : 1e300;
    double extent = (alongWidth < alongHeight ? alongWidth : alongHeight) * fill.Scale;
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
            u = turn <= 0.0 ? -turn : 1.0 - turn;
            break;
        }
        }
        float t = Clamp01(u);
        if (fill.Reverse)
            t = 1.0f - t;
        float colour[4] = {0, 0, 0, 0};
        Evaluate(fill.Colours, fill.ColourCount, fill.Smoothness, t, K < 4 ? K : 4, colour);
        for (int32_t k = 0; k < K && k < 4; ++k)
            source[size_t(x) * P + k] = colour[k];
        float opacity = 1.0f;
        Evaluate(fill.Opacities, fill.OpacityCount, fill.Smoothness, t, 1, &opacity);
        coverage[x] *= opacity;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
