// From PNG files to a save job, and the atomic save itself.
#pragma once

#include "HostGlue.h"

#include <string>
#include <vector>

namespace Tool {

struct SaveRequest {
    struct Layer {
        std::string File;
        std::string Name; // UTF-8
        int32_t Left = 0;
        int32_t Top = 0;
        uint8_t Opacity = 255;
        uint8_t Clipping = 0;
        char BlendKey[4] = {'n', 'o', 'r', 'm'};
        std::string Mask;                 // grey PNG, or empty
        bool BakeMask = false;            // multiply the mask into the layer's alpha instead of replacing it
        uint32_t Kind = LAYER_KIND_LAYER; // a group's records have no File
        bool Visible = true;              // kept for group records
    };
    std::string Input; // composite PNG; empty: flatten the layers on a CanvasWidth x CanvasHeight canvas
    std::string Output;
    int32_t BitsPerPixel = 0; // 0: chosen from the input
    bool LayeredDefault = false;
    int32_t CanvasWidth = 0;
    int32_t CanvasHeight = 0;
    std::vector<Layer> Layers;
    std::string IccFile;        // --icc: the profile to embed; empty: IN.png's (or the first layer's) iCCP
    bool LargeDocument = false; // --psb: version 2 whatever the size (it is anyway past 30000 pixels)
};

// Reads and checks every input, builds the job and saves it. Returns an exit code.
int RunSaveRequest(const SaveRequest& request);

// Saves job into a temporary file beside output and renames it over output on success; a failed save
// leaves an existing output untouched. Returns an exit code (errors reported, naming output).
int SaveAtomically(const SaveJob& job, const std::string& output);

} // namespace Tool
