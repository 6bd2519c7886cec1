/*
 * Presents the codec's layer records as JSON facts and as a tree of groups. ReadDocumentTree has
 * to run first: it fills Records, and the lookups then use an index into Records as the id of a
 * layer or group. PutLayerFacts stands apart from the tree and works only on the values passed to
 * it.
 */
#include "LayerTree.h"

#include "Args.h"
#include "Describe.h"
#include "ResultNames.h"

namespace Tool {

bool DocumentTree::IsGroup(int32_t record) const {
    if (record < 0 || size_t(record) >= Records.size())
        return false;
    const uint32_t kind = Records[size_t(record)].Kind;
    return kind == LAYER_KIND_OPEN_GROUP || kind == LAYER_KIND_CLOSED_GROUP;
}

// A top-level record and an index outside Records both give JSON null.
Json DocumentTree::Parent(int32_t record) const {
    if (record < 0 || size_t(record) >= Records.size() || Records[size_t(record)].Parent == LAYER_PARENT_NONE)
        return nullptr;
    return Records[size_t(record)].Parent;
}

Json DocumentTree::Groups() const {
    Json groups = Json::array();
    for (size_t i = 0; i < Records.size(); ++i) {
        if (!IsGroup(int32_t(i)))
            continue;
        const _LAYERTREEINFO& r = Records[i];
        // The reference is used only until the next emplace_back, which may move the array's
        // elements.
        Json& g = groups.emplace_back();
        g["id"] = i;
        g["name"] = FieldToUtf8(r.Name, LAYER_NAME_UNITS);
        g["parent"] = Parent(int32_t(i));
        g["opacity"] = r.Opacity;
        g["blendKey"] = BlendKeyText(r.BlendKey);
        g["visible"] = (r.Flags & 0x2) != 0;
        g["open"] = r.Kind == LAYER_KIND_OPEN_GROUP;
    }
    return groups;
}

void PutLayerFacts(Json* item, const char16_t* name, int32_t left, int32_t top, int32_t width, int32_t height,
                   uint8_t opacity, const char blendKey[4], uint8_t clipping, uint32_t flags) {
    Json& j = *item;
    j["name"] = FieldToUtf8(name, LAYER_NAME_UNITS);
    j["left"] = left;
    j["top"] = top;
    j["width"] = width;
    j["height"] = height;
    j["opacity"] = opacity;
    j["blendKey"] = BlendKeyText(blendKey);
    j["clipping"] = clipping;
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    j["flags"] = {{"visible", (flags & 0x2) != 0}, {"transparencyProtected", (flags & 0x1) != 0}};
}

int ReadDocumentTree(PsdDocument& doc, const std::string& file, DocumentTree* tree) {
    const int32_t result = doc.ReadTree(&tree->Records, &tree->Answer);
    if (result != RESULT_SUCCESS) {
        // With the records gone, IsGroup answers false and Parent null for every index.
        tree->Records.clear();
        return Error(file, "layer groups: " + DescribeResult(result));
    }
    // Damaged nesting only produces notes; the tree stays in use and the result is still kExitOk.
    if (tree->Answer.UnclosedGroups > 0)
        Note(file + ": " + std::to_string(tree->Answer.UnclosedGroups) +
             " group(s) without a closing record; they reach down to the bottom layer");
    if (tree->Answer.StrayGroupEnds > 0)
        Note(file + ": " + std::to_string(tree->Answer.StrayGroupEnds) +
             " group closing record(s) without a group; ignored");
    return kExitOk;
}

} // namespace Tool
