// Vector strokes: the settings of a `vstk` block, and the band they draw along the flattened path.
//
// The band of a stroke of width w is the area within w / 2 of the path (centre alignment), or within w of it
// and inside the path (inside) or outside it (outside). A pixel's share of it is taken from the distance d
// of its centre to the nearest straight piece: the overlap of the pixel's extent across the path with the
// band, which is exact along straight sides away from corners and rounds the joins of centre and outside
// strokes (the corpus's inside strokes keep mitred corners that way).
#include "VectorStroke.h"

#include "../PsdDescriptor.h"
#include "FillLayers.h"
#include "Render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Whether an 'enum' value's id (an id: 4-byte length, then that many characters, or 4 when it is 0) after
// its type id is name. The ids of stroke settings are long ("strokeStyleAlignInside").
bool EnumIdIs(const uint8_t* data, const DescriptorValue& value, const char* name) {
    if (value.Type != DescriptorType("enum"))
        return false;
    uint32_t at = value.Start;
    for (int id = 0; id < 2; ++id) {
        if (value.End - at < 4)
            return false;
        const uint32_t stored = GetBE32(data + at);
        const uint32_t count = stored == 0 ? 4 : stored;
        at += 4;
        if (value.End - at < count)
            return false;
        if (id == 1)
            return std::strlen(name) == count && std::memcmp(data + at, name, count) == 0;
        at += count;
    }
    return false;
}

// The unit of a 'UntF' value ("#Pxl", "#Pnt" ...), NUL-terminated; empty for other types.
void UnitOf(const uint8_t* data, const DescriptorValue& value, char unit[5]) {
    unit[0] = 0;
    if (value.Type != DescriptorType("UntF") || value.End - value.Start < 4)
        return;
    std::memcpy(unit, data + value.Start, 4);
    unit[4] = 0;
}

double Reach(const VectorStroke& stroke) {
    return stroke.Alignment == StrokeAlignment::Center ? stroke.Width * 0.5 : stroke.Width;
}

struct PieceCollector {
    VectorStroke* Stroke;
    double Reach;
    double Width, Height;
    uint32_t Count;
    uint64_t Work;
    bool Over;
};

void CollectPiece(void* context, double x0, double y0, double x1, double y1) {
    PieceCollector* c = static_cast<PieceCollector*>(context);
    const double r = c->Reach;
    const double top = std::min(y0, y1) - r, bottom = std::max(y0, y1) + r;
    const double lo = std::min(x0, x1) - r, hi = std::max(x0, x1) + r;
    // A piece whose band misses the canvas draws nothing.
    if (bottom <= 0 || top >= c->Height || hi <= 0 || lo >= c->Width)
        return;
    if (c->Count >= VECTOR_EDGE_LIMIT) {
        c->Over = true;
        return;
    }
    // Rows of the band, times the columns each row visits (the piece's run over 2r + 1 rows, plus 2r + 3).
    const double dy = std::fabs(y1 - y0), dx = std::fabs(x1 - x0);
    const double rows = std::min(bottom, c->Height) - std::max(top, 0.0) + 2.0;
    const double run = dy > 0 ? std::min(dx, dx / dy * (2 * r + 1)) : dx;
    const double columns = std::min(run + 2 * r + 3, c->Width + 2);
    c->Work += uint64_t(rows) * uint64_t(columns);
    if (c->Stroke->Pieces != nullptr)
        c->Stroke->Pieces[c->Count] = StrokePiece{x0, y0, x1, y1, top, bottom};
    ++c->Count;
}

// Distance from (px, py) to the piece.
double Distance(const StrokePiece& p, double px, double py) {
    const double ex = p.X1 - p.X0, ey = p.Y1 - p.Y0;
    const double length2 = ex * ex + ey * ey;
    double t = length2 > 0 ? ((px - p.X0) * ex + (py - p.Y0) * ey) / length2 : 0.0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return std::hypot(px - (p.X0 + t * ex), py - (p.Y0 + t * ey));
}

} // namespace

int32_t ReadVectorStroke(const uint8_t* block, uint32_t length, uint16_t colorMode, VectorStroke* stroke,
                         uint32_t* notes) {
    stroke->Present = false;
    const uint8_t* data = nullptr;
    DescriptorValue root{}, member{};
    int32_t result = OpenBlockDescriptor(block, length, &data, &root);
    if (result != RESULT_SUCCESS)
        return result;
    bool enabled = true, fill = true;
    if ((result = DescriptorMember(data, root, "strokeEnabled", &member)) != RESULT_SUCCESS)
        return result;
    DescriptorBool(data, member, &enabled);
    if ((result = DescriptorMember(data, root, "fillEnabled", &member)) != RESULT_SUCCESS)
        return result;
    DescriptorBool(data, member, &fill);
    stroke->FillEnabled = fill;
    if (!enabled)
        return RESULT_SUCCESS;
    double width = 1.0, resolution = 72.0, opacity = 100.0;
    if ((result = DescriptorMember(data, root, "strokeStyleLineWidth", &member)) != RESULT_SUCCESS)
        return result;
    DescriptorNumber(data, member, &width);
    char unit[5];
    UnitOf(data, member, unit);
    if ((result = DescriptorMember(data, root, "strokeStyleResolution", &member)) != RESULT_SUCCESS)
        return result;
    DescriptorNumber(data, member, &resolution);
    if (std::strcmp(unit, "#Pnt") == 0)
        width *= resolution / 72.0;
    if (!(width >= 0.0 && width <= STROKE_WIDTH_LIMIT))
        return RESULT_BAD_FORMAT;
    if ((result = DescriptorMember(data, root, "strokeStyleOpacity", &member)) != RESULT_SUCCESS)
        return result;
    DescriptorNumber(data, member, &opacity);
    opacity = std::isfinite(opacity) ? std::min(100.0, std::max(0.0, opacity)) : 100.0;
    stroke->Alignment = StrokeAlignment::Center;
    if ((result = DescriptorMember(data, root, "strokeStyleLineAlignment", &member)) != RESULT_SUCCESS)
        return result;
    if (EnumIdIs(data, member, "strokeStyleAlignInside"))
        stroke->Alignment = StrokeAlignment::Inside;
    else if (EnumIdIs(data, member, "strokeStyleAlignOutside"))
        stroke->Alignment = StrokeAlignment::Outside;
    if ((result = DescriptorMember(data, root, "strokeStyleLineDashSet", &member)) != RESULT_SUCCESS)
        return result;
    if (member.Type == DescriptorType("VlLs")) {
        uint32_t count = 0;
        DescriptorValue first{};
        if ((result = DescriptorListItems(data, member, &first, 1, &count)) != RESULT_SUCCESS)
            return result;
        if (count != 0)
            *notes |= COMPOSITE_NOTE_APPROXIMATED; // dashes are drawn as a solid line
    }
    DescriptorValue content{}, colour{};
    if ((result = DescriptorMember(data, root, "strokeStyleContent", &content)) != RESULT_SUCCESS)
        return result;
    if (content.Type != DescriptorType("Objc"))
        return RESULT_UNSUPPORTED_MODE;
    if ((result = DescriptorMember(data, content, "Clr ", &colour)) != RESULT_SUCCESS)
        return result;
    if (colour.Type != DescriptorType("Objc"))
        return RESULT_UNSUPPORTED_MODE; // gradient or pattern content
    if ((result = ReadDescriptorColour(data, colour, colorMode, stroke->Colour, notes)) != RESULT_SUCCESS)
        return result;
    stroke->Width = width;
    stroke->Opacity = float(opacity / 100.0);
    stroke->Present = true;
    return RESULT_SUCCESS;
}

int32_t OpenVectorStroke(REDIRECTED_HANDLE file, const VectorMask& mask, uint32_t width, uint32_t height,
                         VectorBudget* budget, VectorStroke* stroke) {
    stroke->LastRow = -1;
    stroke->ActiveCount = stroke->NextPiece = 0;
    PieceCollector count{stroke, Reach(*stroke), double(width), double(height), 0, 0, false};
    int32_t result = WalkVectorPath(file, mask, width, height, CollectPiece, &count);
    if (result != RESULT_SUCCESS)
        return result;
    if (count.Over || count.Count > budget->Edges || count.Work > budget->Work)
        return RESULT_BAD_FORMAT;
    if (count.Count == 0) {
        stroke->Present = false;
        return RESULT_SUCCESS;
    }
    stroke->Pieces = static_cast<StrokePiece*>(RENDER_ALLOC(count.Count, sizeof(StrokePiece)));
    stroke->Active = static_cast<uint32_t*>(RENDER_ALLOC(count.Count, sizeof(uint32_t)));
    if (stroke->Pieces == nullptr || stroke->Active == nullptr)
        return RESULT_NO_MEMORY;
    PieceCollector write{stroke, Reach(*stroke), double(width), double(height), 0, 0, false};
    result = WalkVectorPath(file, mask, width, height, CollectPiece, &write);
    if (result != RESULT_SUCCESS)
        return result;
    if (write.Count != count.Count)
        return RESULT_BAD_FORMAT; // the file changed between the walks
    stroke->PieceCount = write.Count;
    std::sort(stroke->Pieces, stroke->Pieces + stroke->PieceCount,
              [](const StrokePiece& a, const StrokePiece& b) { return a.Top < b.Top; });
    budget->Edges -= count.Count;
    budget->Work -= count.Work;
    return RESULT_SUCCESS;
}

void CloseVectorStroke(VectorStroke* stroke) {
    if (stroke->Pieces != nullptr)
        RENDER_FREE(stroke->Pieces);
    if (stroke->Active != nullptr)
        RENDER_FREE(stroke->Active);
    stroke->Pieces = nullptr;
    stroke->Active = nullptr;
    stroke->PieceCount = 0;
}

int32_t VectorStrokeReach(const VectorStroke& stroke) {
    return stroke.Alignment == StrokeAlignment::Inside ? 0 : int32_t(std::ceil(Reach(stroke))) + 1;
}

void VectorStrokeRow(VectorStroke* stroke, int32_t y, int32_t left, int32_t right, const float* fill,
                     float* band) {
    // band holds the distance of each pixel's centre to the nearest piece until the last pass.
    const float far = 1e30f;
    for (int32_t x = left; x < right; ++x)
        band[x] = far;
    if (y < stroke->LastRow)
        stroke->ActiveCount = stroke->NextPiece = 0;
    stroke->LastRow = y;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < stroke->ActiveCount; ++i)
        if (stroke->Pieces[stroke->Active[i]].Bottom > y)
            stroke->Active[kept++] = stroke->Active[i];
    while (stroke->NextPiece < stroke->PieceCount && stroke->Pieces[stroke->NextPiece].Top < y + 1.0) {
        if (stroke->Pieces[stroke->NextPiece].Bottom > y)
            stroke->Active[kept++] = stroke->NextPiece;
        ++stroke->NextPiece;
    }
    stroke->ActiveCount = kept;
    const double r = Reach(*stroke);
    const double cy = y + 0.5;
    for (uint32_t i = 0; i < stroke->ActiveCount; ++i) {
        const StrokePiece& p = stroke->Pieces[stroke->Active[i]];
        // The piece's columns within the rows [y - r, y + 1 + r].
        double lo = std::min(p.X0, p.X1), hi = std::max(p.X0, p.X1);
        if (p.Y1 != p.Y0) {
            const double slope = (p.X1 - p.X0) / (p.Y1 - p.Y0);
            const double yLow = std::max(std::min(p.Y0, p.Y1), y - r);
            const double yHigh = std::min(std::max(p.Y0, p.Y1), y + 1.0 + r);
            if (yHigh >= yLow) {
                const double xa = p.X0 + (yLow - p.Y0) * slope, xb = p.X0 + (yHigh - p.Y0) * slope;
                lo = std::min(xa, xb);
                hi = std::max(xa, xb);
            }
        }
        const double from = std::max(double(left), std::floor(lo - r - 1.0));
        const double to = std::min(double(right), std::ceil(hi + r + 1.0));
        for (int32_t x = int32_t(from); x < int32_t(to); ++x) {
            const float d = float(Distance(p, x + 0.5, cy));
            if (d < band[x])
                band[x] = d;
        }
    }
    // The pixel's extent across the path, [d - 1/2, d + 1/2] (d signed: positive on the band's side for
    // inside and outside strokes, the side taken from the path's coverage), overlapping the band:
    // [-w/2, w/2] for a centre stroke, [0, w] for the others.
    const float w = float(stroke->Width);
    for (int32_t x = left; x < right; ++x) {
        float d = band[x];
        float low = -w * 0.5f, high = w * 0.5f;
        if (stroke->Alignment != StrokeAlignment::Center) {
            const bool within = fill[x] >= 0.5f;
            d = within == (stroke->Alignment == StrokeAlignment::Inside) ? d : -d;
            low = 0.0f;
            high = w;
        }
        const float share = std::min(d + 0.5f, high) - std::max(d - 0.5f, low);
        band[x] = share <= 0.0f ? 0.0f : share >= 1.0f ? 1.0f : share;
    }
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
