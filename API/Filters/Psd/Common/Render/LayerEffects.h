// Layer effects (`lfx2`: object effects version, descriptor version, then a descriptor): which of them are
// switched on, and the colour overlay, the one effect the render draws.
#pragma once

#include "../Psd.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

enum class BlendMode : uint8_t;

// Effect blocks longer than this are not read (writers put a few kilobytes in them).
constexpr uint32_t EFFECTS_BLOCK_LIMIT = 1u << 20;

// A colour overlay (`SoFi`): the layer's colour blended with Colour by Mode, at Opacity, within the layer's
// own shape; clipped layers are drawn over it.
struct ColourOverlay {
    bool Present;
    BlendMode Mode;
    float Opacity;
    float Colour[4]; // in the document's values
};

struct LayerEffects {
    bool Others; // an effect other than a colour overlay is switched on
    ColourOverlay Overlay;
};

// Reads an lfx2 block's data for a document of colour mode colorMode. Effects switched off (the master
// switch, or each one's "enab") count for nothing. Damaged descriptors are RESULT_BAD_FORMAT; overlays of
// unknown modes or colours, and colours converted between spaces, add COMPOSITE_NOTE_APPROXIMATED to *notes.
int32_t ReadLayerEffects(const uint8_t* data, uint32_t length, uint16_t colorMode, LayerEffects* effects,
                         uint32_t* notes);

// Lays the overlay over the colour samples of columns [left, right) (K colours in P floats a pixel).
void ApplyColourOverlay(const ColourOverlay& overlay, int32_t K, int32_t P, int32_t left, int32_t right,
                        float* source);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
