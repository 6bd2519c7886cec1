// Fill layers drawn from their settings when they store no pixels: the colour a gradient fill (`GdFl`) or a
// pattern fill (`PtFl`, a tile of the document's patterns) paints at each point of a row, before the layer's
// masks (and, for gradients, with their own opacity stops).
#pragma once

#include "../Psd.h"
#include "../PsdDescriptor.h"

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

// A colour object of a descriptor (RGBC, HSBC, Grsc, CMYC, LbCl) in the values of a document of colour mode
// colorMode (K samples into out); colours converted between spaces by plain formulas add
// COMPOSITE_NOTE_APPROXIMATED to *notes. Other classes are RESULT_BAD_FORMAT.
int32_t ReadDescriptorColour(const uint8_t* data, const DescriptorValue& colour, uint16_t colorMode,
                             float* out, uint32_t* notes);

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

// ---------------------------------------------------------------------------------------------
// Pattern fills.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t PATTERN_ID_CAPACITY = 256;
// The pattern tiles of one render hold at most this many bytes (pixels times colour samples, all tiles).
constexpr uint64_t PATTERN_TILE_LIMIT = uint64_t(1) << 26;

struct PatternFill {
    char Id[PATTERN_ID_CAPACITY]; // the pattern's unique id, from the settings
    float Scale;                  // 1: one tile pixel per canvas pixel
    bool Aligned;                 // tiled from the layer's own bounds (its shape's) rather than the canvas
    int32_t PhaseX, PhaseY;       // the tiles' origin moved by this
    int32_t OriginX, OriginY; // where a tile starts (the render sets it: the canvas's or the shape's corner)
    uint32_t Width, Height;
    uint8_t* Tile; // Width x Height pixels of the document's colour samples, 8 bits each
};

// Reads a pattern fill block's data (version 16, then the descriptor): the pattern's id, scale, alignment
// and phase. RESULT_BAD_FORMAT for damage.
int32_t ReadPatternFill(const uint8_t* data, uint32_t length, PatternFill* fill);

// Finds fill->Id among the document's patterns (`Patt`, `Pat2`, `Pat3` blocks of the layer and mask
// section) and holds its tile in the document's colour samples; its bytes are bounded by the pattern's in the
// file and by *budget, which the tile's bytes are taken from. RESULT_BAD_FORMAT for damaged patterns, none
// with the id, or a tile beyond the budget,
// RESULT_UNSUPPORTED_MODE for patterns it does not convert (other depths than 8 bits, multichannel);
// colours converted between spaces by plain formulas add COMPOSITE_NOTE_APPROXIMATED to *notes.
int32_t LoadPatternTile(REDIRECTED_HANDLE file, const PSDHeaderStruct& header, PatternFill* fill,
                        uint64_t* budget, uint32_t* notes);
void FreePatternTile(PatternFill* fill);

// The tile's colours along canvas row y, columns [left, right): K samples a pixel into source.
void PatternRow(const PatternFill& fill, int32_t y, int32_t left, int32_t right, int32_t K, int32_t P,
                float* source);

// ---------------------------------------------------------------------------------------------
// Artboards: groups whose `artb` block gives a rectangle that clips their content and a background colour
// drawn under it.
// ---------------------------------------------------------------------------------------------
struct Artboard {
    bool Present;
    int32_t Top, Left, Bottom, Right;
    bool Background; // false: transparent
    float Colour[4];
};

// Reads an artboard block's data (version 16, then the descriptor): artboardRect, and the background by
// artboardBackgroundType (1 or none white, 2 black, 3 transparent, 4 the Clr colour). RESULT_BAD_FORMAT for
// damage and rectangles that are no rectangle.
int32_t ReadArtboard(const uint8_t* data, uint32_t length, uint16_t colorMode, Artboard* board,
                     uint32_t* notes);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
