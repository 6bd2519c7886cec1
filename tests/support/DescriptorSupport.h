// Writing descriptors for hand-built documents: the items of the format's structured values, and a whole
// gradient fill block (`GdFl` data) from a few settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DescriptorWriting {

using Bytes = std::vector<uint8_t>;

void PutId(Bytes& out, const std::string& id); // four characters as length 0, others with their length
void PutText(Bytes& out, const std::u16string& text);
// A descriptor's head: empty name, class id, item count; then count items follow.
void PutObject(Bytes& out, const std::string& classId, uint32_t count);
void PutKey(Bytes& out, const std::string& key, const char* type); // an item's key and type
void PutDouble(Bytes& out, double value);
void PutLong(Bytes& out, int32_t value);
void PutEnum(Bytes& out, const std::string& typeId, const std::string& value);

struct ColourStop {
    double Red, Green, Blue; // 0..255
    int32_t Location;        // 0..4096
    int32_t Midpoint;        // 0..100
};
struct OpacityStop {
    double Opacity; // percent
    int32_t Location, Midpoint;
};
struct GradientSettings {
    std::string Type = "Lnr "; // Lnr, Rdl, Angl, Rflc, Dmnd
    double Angle = 90.0;
    double Scale = 100.0;
    bool Reverse = false;
    double OffsetX = 0.0, OffsetY = 0.0; // percent
    double Smoothness = 4096.0;
    std::vector<ColourStop> Colours = {{0, 0, 0, 0, 50}, {255, 255, 255, 4096, 50}};
    std::vector<OpacityStop> Opacities = {{100, 0, 50}, {100, 4096, 50}};
};
// The data of a gradient fill block: version 16, then the descriptor.
Bytes GradientFillData(const GradientSettings& settings);

// The data of a pattern fill block that names pattern id.
Bytes PatternFillData(const std::string& id);

// The data of an artboard block: its rectangle, background type (1 white, 2 black, 3 transparent, 4 the
// colour) and colour (0..255).
Bytes ArtboardData(double top, double left, double bottom, double right, int32_t type, double red,
                   double green, double blue);

// One pattern of a document's `Patt` block: its colour mode, size and planes (8-bit), raw or packed.
struct PatternTile {
    std::string Id;
    uint32_t Mode = 3;
    uint16_t Width = 1, Height = 1;
    std::vector<Bytes> Planes;
    bool Packed = false;
};
// The whole `Patt` tagged block (signature, key, length, patterns), ready for the layer and mask section.
Bytes PatternBlock(const std::vector<PatternTile>& patterns);
// The data of a layer effects block (lfx2): object effects version 0, descriptor version 16, then the
// master switch and a colour overlay (SoFi: on or off, blend mode id, RGB colour, opacity percent), with a
// drop shadow (DrSh) switched on when asked.
struct OverlaySettings {
    bool Master = true;
    bool Enabled = true;
    std::string Mode = "Nrml";
    double Red = 0, Green = 0, Blue = 255;
    double Opacity = 50;
    bool DropShadow = false;
};
Bytes LayerEffectsData(const OverlaySettings& settings);

// A vector stroke block's data (`vstk`): version 16, then the stroke's settings.
struct StrokeSettings {
    bool StrokeEnabled = true, FillEnabled = true;
    double Width = 1.0;
    std::string WidthUnit = "#Pxl";
    double Resolution = 72.0;
    std::string Alignment = "strokeStyleAlignCenter"; // ...AlignInside, ...AlignOutside
    double Opacity = 100.0;                           // percent
    double Red = 255, Green = 0, Blue = 0;
    bool Gradient = false; // content of a gradient instead of a colour
    std::vector<double> Dashes;
};
Bytes VectorStrokeData(const StrokeSettings& settings);

} // namespace DescriptorWriting
