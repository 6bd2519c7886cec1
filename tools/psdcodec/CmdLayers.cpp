// psdcodec layers: every non-empty layer (and its mask) as PNG, the composite, and layers.json.
#include "Commands.h"
#include "Decode.h"
#include "Describe.h"
#include "Json.h"
#include "Output.h"
#include "PngIo.h"
#include "ResultNames.h"

#include <cstdio>

namespace Tool {

namespace {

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

    JsonWriter w;
    w.BeginObject();
    w.String("format", "psdcodec-layers").Number("version", int64_t(1));
    w.String("source", file)
        .Number("width", int64_t(composite.Width))
        .Number("height", int64_t(composite.Height))
        .Number("bitsPerPixel", int64_t(composite.BitsPerPixel))
        .Number("xResolution", int64_t(composite.XResolution))
        .Number("yResolution", int64_t(composite.YResolution))
        .String("composite", "composite.png");
    w.BeginArray("layers");
    // A layer the codec refuses does not stop the others: it is listed with its error, and the
    // command ends with exit status 1.
    int status = kExitOk;
    for (int32_t i = 0; i < composite.LayerCount; ++i) {
        const std::string where = file + ": layer " + std::to_string(i);
        int32_t result = doc->DescribeLayer(i);
        w.BeginObject();
        w.Number("index", int64_t(i)).Number("recordIndex", int64_t(doc->Request.LayerIndex));
        if (result != RESULT_SUCCESS) {
            status = Error(where, DescribeResult(result));
            w.Null("file").String("error", DescribeResult(result)).EndObject();
            continue;
        }
        const int32_t width = doc->Info.Width;
        const int32_t height = doc->Info.Height;
        if (width <= 0 || height <= 0) {
            // A record with a non-zero corner but no area: nothing to load.
            Note(file + ": layer " + std::to_string(i) + " has no pixels (" + std::to_string(width) + " x " +
                 std::to_string(height) + "); listed without a file");
            w.Null("file")
                .String("name", "")
                .Number("left", int64_t(doc->Layer.Left))
                .Number("top", int64_t(doc->Layer.Top))
                .Number("width", int64_t(width > 0 ? width : 0))
                .Number("height", int64_t(height > 0 ? height : 0))
                .Null("mask");
            w.EndObject();
            continue;
        }
        Image layer;
        std::string failure;
        if (DecodeToImage(*doc, where, Target::Layer, &layer,
                          "psdcodec: layer " + std::to_string(i) + " of " + file, &failure) != kExitOk) {
            status = kExitError;
            w.Null("file")
                .Number("left", int64_t(doc->Layer.Left))
                .Number("top", int64_t(doc->Layer.Top))
                .Number("width", int64_t(width))
                .Number("height", int64_t(height))
                .String("error", failure)
                .EndObject();
            continue;
        }
        const _LAYERINFO& info = doc->Layer;
        const std::string layerFile = LayerFileName(i, "");
        if (int code = WritePngFile(JoinPath(outDir, layerFile), layer))
            return code;
        Image mask;
        std::string maskFile;
        if (doc->TakeMask(&mask)) {
            maskFile = LayerFileName(i, "-mask");
            mask.XDpi = layer.XDpi;
            mask.YDpi = layer.YDpi;
            if (int code = WritePngFile(JoinPath(outDir, maskFile), mask))
                return code;
        }
        w.String("file", layerFile)
            .String("name", FieldToUtf8(info.Name, LAYER_NAME_UNITS))
            .Number("left", int64_t(info.Left))
            .Number("top", int64_t(info.Top))
            .Number("width", int64_t(width))
            .Number("height", int64_t(height))
            .Number("opacity", int64_t(info.Opacity))
            .String("blendKey", BlendKeyText(info.BlendKey))
            .Number("clipping", int64_t(info.Clipping));
        w.BeginObject("flags")
            .Bool("visible", (info.Flags & 0x2) != 0)
            .Bool("transparencyProtected", (info.Flags & 0x1) != 0)
            .EndObject();
        if (maskFile.empty())
            w.Null("mask");
        else
            w.String("mask", maskFile);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();

    const std::string jsonPath = JoinPath(outDir, "layers.json");
    AtomicFile json;
    if (!json.Create(jsonPath, true, &error))
        return Error(jsonPath, error);
    const std::string text = w.Text();
    if (std::fwrite(text.data(), 1, text.size(), json.Stream()) != text.size() || !json.Commit(&error))
        return Error(jsonPath, error.empty() ? "write failed" : error);
    return status;
}

} // namespace Tool
