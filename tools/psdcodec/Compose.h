// Flattening layers into a composite, for documents the tool builds itself (sample, and
// save --from-layers without a composite image).
#pragma once

#include "HostGlue.h"
#include "Image.h"

#include <vector>

namespace Tool {

// Layers are RGBA 8-bit (SaveLayer.Pixels), bottom first, or all RGBA 16-bit; a layer's Mask, when set,
// stands in for its alpha, as it does in the saved file. Blending is "normal" source-over with the layer's
// opacity, onto an opaque white canvas; the result is RGB of the layers' depth.
Image Flatten(int32_t width, int32_t height, const std::vector<SaveLayer>& layers);

} // namespace Tool
