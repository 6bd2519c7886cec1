// psdcodec info: the information query's answer, for the composite, a layer or a channel.
#include "Commands.h"
#include "Describe.h"
#include "Json.h"
#include "LayerTree.h"
#include "Profiles.h"
#include "ResultNames.h"

#include <algorithm>

#include <cstdio>

namespace Tool {

namespace {

// Reports what the information query returned for the chosen composite, layer or channel, either
// as aligned key and value lines or as one JSON object. RunInfo opens the document, keeps a copy
// of the first answer and fills the report in one of three branches. For a composite it also reads
// the layer tree, and TreeLayers then queries the layers one by one through the same PsdDocument,
// which overwrites the document's current info, layer and record index. PrintTree nests the JSON
// arrays built there, so the text tree and the JSON output come from the same data.
const char* ColorSpaceName(int32_t colorSpace) {
    switch (colorSpace) {
    case 2:
        return "CMYK";
    case 3:
        return "Lab";
    default:
        // Any number other than 2 and 3 ends up here; the text output prints the number beside the
        // name, so 2 reads "2 (CMYK)" and 7 reads "7 (default)".
        return "default";
    }
}

// The key is padded to 15 columns so that values line up; a longer key would not be cut but would
// push its value to the right.
void PrintLine(const char* key, const std::string& value) {
    std::printf("%-15s %s\n", key, value.c_str());
}

// The non-empty layers as layers.json lists them, without file names, each with its group. A layer the
// query refuses is listed with its error; the file itself was described, so the command still succeeds.
Json TreeLayers(PsdDocument& doc, const DocumentTree& tree, int32_t layerCount) {
    // Made an array at once, so a document without layers gives an empty list rather than null in
    // the JSON output.
    Json layers = Json::array();
    for (int32_t i = 0; i < layerCount; ++i) {
        const int32_t result = doc.DescribeLayer(i);
        // The query leaves the record's position here. It can differ from i, which counts
        // non-empty layers only: with one empty record at the bottom, layer 0 is record 1. The
        // tree is indexed by record, never by i.
        const int32_t record = doc.Request.LayerIndex;
        Json& item = layers.emplace_back();
        item["index"] = i;
        item["recordIndex"] = record;
        // The negative test must come before the cast, which would turn -1 into a huge size_t. The
        // size test also covers a tree with fewer records than the query knows of.
        if (result != RESULT_SUCCESS || record < 0 || size_t(record) >= tree.Records.size()) {
            item["error"] =
                result != RESULT_SUCCESS ? DescribeResult(result) : "the layer tree could not be read";
            // A null parent puts the failed layer at the top level, so PrintTree still reaches it.
            item["parent"] = nullptr;
            continue;
        }
        const _LAYERTREEINFO& r = tree.Records[size_t(record)];
        // Position and size come from the query just made, the other facts from the tree record. A
        // negative width or height is listed as 0.
        PutLayerFacts(&item, r.Name, doc.Layer.Left, doc.Layer.Top, std::max(doc.Info.Width, 0),
                      std::max(doc.Info.Height, 0), r.Opacity, r.BlendKey, r.Clipping, r.Flags);
        item["parent"] = tree.Parent(record);
    }
    return layers;
}

// The tree, top first, indented by group.
void PrintTree(const Json& layers, const Json& groups, const Json& parent, int depth) {
    // Groups and layers are gathered in one list so that they can be sorted together; Record holds
    // a group's id or a layer's record index, which are compared on one scale. Item points into
    // the caller's arrays and copies nothing.
    struct Entry {
        int64_t Record;
        const Json* Item;
        bool Group;
    };
    std::vector<Entry> entries;
    // This loop and the next pick only the direct children of parent; deeper items are left to the
    // recursive call.
    for (const Json& g : groups)
        if (g["parent"] == parent)
            entries.push_back({g["id"].get<int64_t>(), &g, true});
    for (const Json& l : layers)
        if (l["parent"] == parent)
            entries.push_back({l["recordIndex"].get<int64_t>(), &l, false});
    // The highest record is printed first, so records 1, 4 and 2 come out as 4, 2, 1.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.Record > b.Record; });
    // Two spaces at depth 0, four at depth 1, and so on.
    const std::string indent(size_t(2 * depth + 2), ' ');
    for (const Entry& e : entries) {
        const Json& j = *e.Item;
        if (e.Group) {
            std::printf("%sgroup %lld \"%s\" %s %s %d%s\n", indent.c_str(), static_cast<long long>(e.Record),
                        j["name"].get<std::string>().c_str(), j["open"].get<bool>() ? "open" : "closed",
                        j["blendKey"].get<std::string>().c_str(), j["opacity"].get<int>(),
                        j["visible"].get<bool>() ? "" : " hidden");
            // The group's id becomes the parent to look for. The recursion ends at a group that no
            // other group names as its parent.
            PrintTree(layers, groups, j["id"], depth + 1);
        } else if (j.contains("error")) {
            // Handled before the full line below because a failed item holds only its indexes,
            // error and parent; the name, blend key and size read there do not exist for it.
            std::printf("%slayer %d: %s\n", indent.c_str(), j["index"].get<int>(),
                        j["error"].get<std::string>().c_str());
        } else {
            std::printf("%slayer %d \"%s\" %s %d%s %d x %d at %d,%d\n", indent.c_str(), j["index"].get<int>(),
                        j["name"].get<std::string>().c_str(), j["blendKey"].get<std::string>().c_str(),
                        j["opacity"].get<int>(), j["flags"]["visible"].get<bool>() ? "" : " hidden",
                        j["width"].get<int>(), j["height"].get<int>(), j["left"].get<int>(),
                        j["top"].get<int>());
        }
    }
}

} // namespace

// Nothing goes to standard output until the arguments are checked and the document is open, so a
// failure in those steps leaves it empty for a program reading the JSON.
int RunInfo(const Args& args) {
    if (args.Positional.size() != 1)
        return UsageError("info", args.Positional.empty() ? "missing FILE" : "too many arguments");
    const std::string& file = args.Positional[0];
    Selection selection;
    // A non-zero code means failure because kExitOk is 0; the helper's code is passed on
    // unchanged.
    if (int code = ParseSelection(args, &selection))
        return code;
    std::unique_ptr<PsdDocument> doc;
    _FILEINFO composite{};
    if (int code = OpenDocument(file, selection, &doc, &composite))
        return code;
    // Copied by value, so it keeps the selected item's figures after TreeLayers has made doc->Info
    // describe other layers.
    const _FILEINFO info = doc->Info;
    const bool json = args.Has("json");
    Json w;
    w["file"] = file;

    if (selection.Kind == Selection::What::Composite) {
        const std::string compression = FieldToUtf8(info.Compression, 20);
        const bool rendered = doc->Request.CompositeSource == COMPOSITE_SOURCE_RENDERED;
        // A stored composite gets an empty list, which means "renderNotes": [] in JSON and no
        // renderNote lines in text.
        const std::vector<std::string> notes =
            rendered ? CompositeNoteTexts(doc->Request.CompositeNotes) : std::vector<std::string>();
        if (json) {
            w["width"] = info.Width;
            w["height"] = info.Height;
            w["bitsPerPixel"] = info.BitsPerPixel;
            w["compression"] = compression;
            w["xResolution"] = info.XResolution;
            w["yResolution"] = info.YResolution;
            w["layerCount"] = info.LayerCount;
            w["colorSpace"] = info.ColorSpace;
            w["channelCount"] = info.ChannelCount;
            w["memorySize"] = info.MemorySize;
            w["order"] = info.Order;
            // The flag says that the image is missing, hence the negation: bit set gives false.
            w["realMergedImage"] = !(doc->Request.CompositeNotes & COMPOSITE_NOTE_NO_MERGED_IMAGE);
            w["composite"] = rendered ? "rendered" : "stored";
            w["renderNotes"] = notes;
            const DocumentProfile& profile = doc->Profile;
            if (profile.Status == PROFILE_NONE) {
                w["iccProfile"] = nullptr;
            } else {
                // The reference lets the reason be added in place below. An unusable profile thus
                // keeps its description and size and gains "ignored", while a usable one has no
                // such key.
                Json& icc = w["iccProfile"] = {{"description", profile.Description}, {"size", profile.Size}};
                if (profile.Status != PROFILE_USABLE)
                    icc["ignored"] = ProfileStatusText(profile.Status);
            }
        } else {
            PrintLine("file", file);
            PrintLine("width", std::to_string(info.Width));
            PrintLine("height", std::to_string(info.Height));
            PrintLine("bitsPerPixel", std::to_string(info.BitsPerPixel));
            PrintLine("compression", compression);
            PrintLine("xResolution", std::to_string(info.XResolution));
            PrintLine("yResolution", std::to_string(info.YResolution));
            PrintLine("layerCount", std::to_string(info.LayerCount));
            PrintLine("colorSpace",
                      std::to_string(info.ColorSpace) + " (" + ColorSpaceName(info.ColorSpace) + ")");
            PrintLine("channelCount", std::to_string(info.ChannelCount));
            PrintLine("memorySize", std::to_string(info.MemorySize));
            PrintLine("order", std::to_string(info.Order));
            PrintLine("mergedImage", doc->Request.CompositeNotes & COMPOSITE_NOTE_NO_MERGED_IMAGE
                                         ? "none (saved without one)"
                                         : "real");
            PrintLine("composite", rendered ? "rendered from the layers" : "stored");
            for (const std::string& note : notes)
                PrintLine("renderNote", note);
            const DocumentProfile& profile = doc->Profile;
            std::string text = profile.Status == PROFILE_NONE ? "none" : profile.Description;
            // A usable profile shows its description alone. Otherwise a profile described as
            // "Press" with 500 bytes reads "Press (500 bytes, REASON)", and one without a
            // description starts directly at the bracket.
            if (profile.Status != PROFILE_NONE && profile.Status != PROFILE_USABLE)
                text += (text.empty() ? "" : " ") + std::string("(") + std::to_string(profile.Size) +
                        " bytes, " + ProfileStatusText(profile.Status) + ")";
            PrintLine("iccProfile", text);
        }
        // A tree the codec cannot read is reported, but the description stands.
        DocumentTree tree;
        // The returned code is dropped here, whereas RunLayers makes it part of its exit status.
        ReadDocumentTree(*doc, file, &tree);
        const Json layers = TreeLayers(*doc, tree, info.LayerCount);
        const Json groups = tree.Groups();
        if (json) {
            w["layers"] = layers;
            w["groups"] = groups;
        } else if (!layers.empty() || !groups.empty()) {
            PrintLine("layers", "(top first)");
            // The nullptr becomes JSON null, the parent value that top-level items carry.
            PrintTree(layers, groups, nullptr, 0);
        }
    } else if (selection.Kind == Selection::What::Layer) {
        const _LAYERINFO& layer = doc->Layer;
        if (json) {
            w["layer"] = selection.Index;
            w["recordIndex"] = doc->Request.LayerIndex;
            // Width and height are given as the query returned them; only the composite's layer
            // list raises negative sizes to 0.
            w["width"] = info.Width;
            w["height"] = info.Height;
            w["bitsPerPixel"] = info.BitsPerPixel;
            w["memorySize"] = info.MemorySize;
            w["left"] = layer.Left;
            w["top"] = layer.Top;
        } else {
            PrintLine("file", file);
            PrintLine("layer", std::to_string(selection.Index));
            PrintLine("recordIndex", std::to_string(doc->Request.LayerIndex));
            PrintLine("width", std::to_string(info.Width));
            PrintLine("height", std::to_string(info.Height));
            PrintLine("bitsPerPixel", std::to_string(info.BitsPerPixel));
            PrintLine("memorySize", std::to_string(info.MemorySize));
            PrintLine("left", std::to_string(layer.Left));
            PrintLine("top", std::to_string(layer.Top));
        }
    } else {
        const _CHANNELINFO& channel = doc->Channel;
        const std::string name = FieldToUtf8(channel.Name, CHANNEL_NAME_UNITS);
        if (json) {
            w["channel"] = selection.Index;
            w["width"] = info.Width;
            w["height"] = info.Height;
            w["bitsPerPixel"] = info.BitsPerPixel;
            w["order"] = info.Order;
            w["memorySize"] = info.MemorySize;
            w["name"] = name;
            w["type"] = channel.ChannelType;
            w["typeName"] = ChannelTypeName(channel.ChannelType);
        } else {
            PrintLine("file", file);
            PrintLine("channel", std::to_string(selection.Index));
            PrintLine("width", std::to_string(info.Width));
            PrintLine("height", std::to_string(info.Height));
            PrintLine("bitsPerPixel", std::to_string(info.BitsPerPixel));
            PrintLine("order", std::to_string(info.Order));
            PrintLine("memorySize", std::to_string(info.MemorySize));
            PrintLine("name", name);
            PrintLine("type", std::to_string(channel.ChannelType) + " (" +
                                  ChannelTypeName(channel.ChannelType) + ")");
        }
    }
    if (json)
        std::fputs(JsonText(w).c_str(), stdout);
    // Output is buffered, so a full disk may show only when the remainder is flushed; that failure
    // becomes exit status 1.
    return std::fflush(stdout) == 0 ? kExitOk : Error("", "writing to standard output failed");
}

} // namespace Tool
