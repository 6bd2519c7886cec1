// Fill layers drawn from their settings when they store no pixels: the colour a gradient fill (`GdFl`)
// paints at each point of a row, before the layer's masks and its own transparency stops are applied.
#pragma once

#include "../Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

// Gradient fill blocks longer than this are not read (Photoshop writes a few kilobytes).
constexpr uint32_t FILL_BLOCK_LIMIT = 1u << 20;
constexpr uint32_t GRADIENT_STOP_LIMIT = 64;

enum class GradientShape : uint8_t { Linear, Radial, Angle, Reflected, Diamond };

struct GradientStop {
    float Location; // 0..1 along the gradient
    float Midpoint; // 0..1 of the way from the previous stop where the two mix half and half
    float Value[4]; // colour in the document's values (grey, RGB, stored CMYK, Lab), or the opacity
};

struct GradientFill {
    GradientShape Shape;
    bool Reverse;
    float Angle;      // radians, counter-clockwise from the x axis
    float Scale;      // 1 = the gradient spans the box
    float OffsetX;    // of the box's width, from its centre
    float OffsetY;    // of the box's height
    float Smoothness; // 0: linear between stops; 1: eased
    bool Aligned;     // laid over the layer's own bounds (its shape's) rather than the canvas
    // The box the gradient is laid over, in canvas columns and rows (the canvas until the render sets it).
    int32_t BoxLeft, BoxTop, BoxWidth, BoxHeight;
    uint32_t ColourCount, OpacityCount;
    GradientStop Colours[GRADIENT_STOP_LIMIT];
    GradientStop Opacities[GRADIENT_STOP_LIMIT];
};

// Reads a gradient fill block's data (version 16, then the descriptor) for a document of colour mode
// colorMode. RESULT_BAD_FORMAT for damage (lengths, nesting, missing stops); RESULT_UNSUPPORTED_MODE for
// gradients it does not draw (noise gradients). Stop colours converted between colour spaces by plain
// formulas add COMPOSITE_NOTE_APPROXIMATED to *notes.
int32_t ReadGradientFill(const uint8_t* data, uint32_t length, uint16_t colorMode, GradientFill* fill,
                         uint32_t* notes);

// Colours and opacity of canvas row y, columns [left, right), of a gradient laid over its box: K colour
// samples of each pixel into source (P floats a pixel), the opacity stops multiplied into coverage.
void GradientRow(const GradientFill& fill, int32_t y, int32_t left, int32_t right, int32_t K, int32_t P,
                 float* source, float* coverage);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
