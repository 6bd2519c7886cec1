// The layer tree as the tool shows it: the groups of a document and the group around each layer record.
#pragma once

#include "HostGlue.h"
#include "Json.h"

#include <string>
#include <vector>

namespace Tool {

struct DocumentTree {
    std::vector<_LAYERTREEINFO> Records; // one per layer record, bottom first
    _LAYERTREEDISPATCH Answer{};

    bool IsGroup(int32_t record) const;
    // The id (record index) of the group around record, or null at the top level.
    Json Parent(int32_t record) const;
    // "groups": one object per group, bottom first (id, name, parent, opacity, blendKey, visible, open).
    Json Groups() const;
};

// name, left, top, width, height, opacity, blendKey, clipping and flags of a layer, in layers.json's order.
void PutLayerFacts(Json* item, const char16_t* name, int32_t left, int32_t top, int32_t width, int32_t height,
                   uint8_t opacity, const char blendKey[4], uint8_t clipping, uint32_t flags);

// Asks the codec for the tree of doc. Damaged nesting is noted (the codec's rule applies); a failure is
// reported naming file and leaves the tree empty. Returns kExitOk or kExitError.
int ReadDocumentTree(PsdDocument& doc, const std::string& file, DocumentTree* tree);

} // namespace Tool
