// psdcodec layers: every non-empty layer (and its mask) as PNG, the composite, and layers.json.
#include "Commands.h"
#include "Decode.h"
#include "Describe.h"
#include "Json.h"
#include "LayerTree.h"
#include "Output.h"
#include "PngIo.h"
#include "ResultNames.h"

#include <cstdio>

namespace Tool {

namespace {

// Unpacks a document into a directory: the composite, the layers that have pixels, their masks,
// and a layers.json that ties them together. RunLayers describes, decodes and takes the mask of
// one layer at a time, in that order, because these steps share the state of one PsdDocument. A
// layer that cannot be described or decoded is listed with its error and the loop goes on, but a
// file that cannot be written ends the command at once. Output files are committed only after
// their content has been written, and layers.json comes last.
int WritePngFile(const std::string& path, const Image& image) {
    AtomicFile file;
    std::string error;
    if (!file.Create(path, true, &error))
        return Error(path, error);
    if (!WritePng(file.Stream(), image, &error))
        return Error(path, error);
    if (!file.Commit(&error))
        return Error(path, error);
    return kExitOk;
}

// Numbers are padded to at least three digits: 7 gives "layer-007.png", or "layer-007-mask.png"
// with the mask suffix, and 1234 gives "layer-1234.png". The buffer has room for any int with
// these suffixes.
std::string LayerFileName(int32_t index, const char* suffix) {
    char name[48];
    std::snprintf(name, sizeof(name), "layer-%03d%s.png", int(index), suffix);
    return name;
}

} // namespace

int RunLayers(const Args& args) {
    if (args.Positional.size() != 2)
        return UsageError("layers",
                          args.Positional.size() < 2 ? "needs FILE.psd and OUTDIR" : "too many arguments");
    const std::string& file = args.Positional[0];
    const std::string& outDir = args.Positional[1];
    std::string error;

    std::unique_ptr<PsdDocument> doc;
    // Keeps the canvas figures and the layer count apart from doc->Info, which DescribeLayer
    // changes for each layer.
    _FILEINFO composite{};
    if (int code = OpenDocument(file, Selection(), &doc, &composite))
        return code;
    if (!MakeDirectories(outDir, &error))
        return Error(outDir, error);

    // The composite first: save --from-layers takes it back as the document's merged image.
    {
        const std::string path = JoinPath(outDir, "composite.png");
        AtomicFile out;
        if (!out.Create(path, true, &error))
            return Error(path, error);
        if (int code = DecodeToStream(*doc, file, Target::Composite, OutputFormat::Png, out.Stream(),
                                      "psdcodec: composite of " + file))
            return code;
        if (!out.Commit(&error))
            return Error(path, error);
    }

    Json w;
    w["format"] = "psdcodec-layers";
    w["version"] = 2;
    w["source"] = file;
    w["width"] = composite.Width;
    w["height"] = composite.Height;
    w["bitsPerPixel"] = composite.BitsPerPixel;
    w["xResolution"] = composite.XResolution;
    w["yResolution"] = composite.YResolution;
    w["composite"] = "composite.png";
    // A reference into w, so no key may be added to w while the loop uses it; "groups" is stored
    // only afterwards.
    Json& layers = w["layers"] = Json::array();
    DocumentTree tree;
    // A layer the codec refuses does not stop the others: it is listed with its error, and the
    // command ends with exit status 1.
    int status = ReadDocumentTree(*doc, file, &tree);
    for (int32_t i = 0; i < composite.LayerCount; ++i) {
        const std::string where = file + ": layer " + std::to_string(i);
        int32_t result = doc->DescribeLayer(i);
        // Added before the outcome is known, so each index gets one entry, in order. The reference
        // holds until the next emplace_back, which may move the array.
        Json& item = layers.emplace_back();
        item["index"] = i;
        item["recordIndex"] = doc->Request.LayerIndex;
        const Json parent = tree.Parent(doc->Request.LayerIndex);
        if (result != RESULT_SUCCESS) {
            status = Error(where, DescribeResult(result));
            item["file"] = nullptr;
            item["error"] = DescribeResult(result);
            item["parent"] = parent;
            continue;
        }
        const int32_t width = doc->Info.Width;
        const int32_t height = doc->Info.Height;
        if (width <= 0 || height <= 0) {
            // A record with a non-zero corner but no area: nothing to load.
            Note(file + ": layer " + std::to_string(i) + " has no pixels (" + std::to_string(width) + " x " +
                 std::to_string(height) + "); listed without a file");
            item["file"] = nullptr;
            item["name"] = "";
            item["left"] = doc->Layer.Left;
            item["top"] = doc->Layer.Top;
            // A size of -3 x 12 is listed as 0 x 12. This case is not an error and leaves the exit
            // status alone.
            item["width"] = width > 0 ? width : 0;
            item["height"] = height > 0 ? height : 0;
            item["mask"] = nullptr;
            item["parent"] = parent;
            continue;
        }
        Image layer;
        std::string failure;
        if (DecodeToImage(*doc, where, Target::Layer, &layer,
                          "psdcodec: layer " + std::to_string(i) + " of " + file, &failure) != kExitOk) {
            status = kExitError;
            item["file"] = nullptr;
            // The query succeeded, so position and size are known and kept, unlike for a refused
            // layer.
            item["left"] = doc->Layer.Left;
            item["top"] = doc->Layer.Top;
            item["width"] = width;
            item["height"] = height;
            item["error"] = failure;
            item["parent"] = parent;
            continue;
        }
        const _LAYERINFO& info = doc->Layer;
        const std::string layerFile = LayerFileName(i, "");
        if (int code = WritePngFile(JoinPath(outDir, layerFile), layer))
            return code;
        Image mask;
        std::string maskFile;
        // Runs after the layer has been decoded. Without a mask maskFile stays empty, which
        // becomes null in the JSON below.
        if (doc->TakeMask(&mask)) {
            maskFile = LayerFileName(i, "-mask");
            // The mask takes over the layer's resolution so that both PNGs carry the same one.
            mask.XDpi = layer.XDpi;
            mask.YDpi = layer.YDpi;
            if (int code = WritePngFile(JoinPath(outDir, maskFile), mask))
                return code;
        }
        item["file"] = layerFile;
        PutLayerFacts(&item, info.Name, info.Left, info.Top, width, height, info.Opacity, info.BlendKey,
                      info.Clipping, info.Flags);
        item["mask"] = maskFile.empty() ? Json(nullptr) : Json(maskFile);
        item["parent"] = parent;
    }
    w["groups"] = tree.Groups();

    const std::string jsonPath = JoinPath(outDir, "layers.json");
    AtomicFile json;
    if (!json.Create(jsonPath, true, &error))
        return Error(jsonPath, error);
    const std::string text = JsonText(w);
    // After a short write the || skips Commit, so a partial layers.json is not committed; error is
    // still empty then, hence the fallback text.
    if (std::fwrite(text.data(), 1, text.size(), json.Stream()) != text.size() || !json.Commit(&error))
        return Error(jsonPath, error.empty() ? "write failed" : error);
    // Can be 1 although layers.json was written; the entries with an "error" key tell which layers
    // failed.
    return status;
}

} // namespace Tool
