// layers.json as save --from-layers reads it: version 1 (layers) or 2 (layers in groups), checked field by
// field, and the records of the document it describes in the order the file stores them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tool {

// One record to save: a layer from a PNG, a group record, or the closing record of a group.
struct LayerPlan {
    uint32_t Kind = 0; // LAYER_KIND_
    std::string File;  // layers: the PNG
    std::string Name;
    bool HasName = false;
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Opacity = 255;
    std::string Blend = "norm";
    int32_t Clipping = 0;
    std::string Mask;
    bool BakeMask = false; // --from-layers: a user mask folded into the transparency
    bool Hidden = false;
};

// "norm", "mul " ...: 1 to 4 printable ASCII characters, padded with blanks.
bool ParseBlendKey(const std::string& text, std::string* key);

// Reads path into the records to save, bottom first (file names resolved against its directory), and the
// composite and document size it names. Every fault is reported with its line, column and field, and
// nothing is returned then. Returns an exit code.
int ReadLayersJson(const std::string& path, std::vector<LayerPlan>* records, std::string* composite,
                   int32_t* width, int32_t* height);

} // namespace Tool
