// psdcodec save: a PNG (and optional layer PNGs, or a psdcodec layers directory) as a PSD file,
// written through fltSave into a temporary file that replaces the target only on success.
#include "Commands.h"
#include "Compose.h"
#include "LayersJson.h"
#include "Output.h"
#include "PngIo.h"
#include "ResultNames.h"
#include "SaveJob.h"

#include "Platform/ImagingKernel/KernelControl.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <cmath>
#include <set>

namespace Tool {

namespace {

// Turns the save command line into a single SaveRequest and hands it to RunSaveRequest. RunSave
// walks the options in order, collecting one LayerPlan per --layer, then settles input and output,
// checks combinations, and puts the layers read from a layers directory in front of its own. The
// plans vector carries the layers through all these steps, with the bottom layer first. The usage
// errors found here are returned before any file is read.
constexpr int64_t kMaxOffset = 1000000000;

// Splits at the first comma, so "-30,20" gives -30 and 20, while "1,2,3" fails because "2,3" is
// not a whole number. Both outputs stay untouched on failure.
bool ParseAt(const std::string& text, int32_t* x, int32_t* y) {
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    int64_t vx = 0, vy = 0;
    // The limit of 1000000000 either way fits in int32_t, so the casts below lose nothing.
    if (!ParseInt(text.substr(0, comma), -kMaxOffset, kMaxOffset, &vx) ||
        !ParseInt(text.substr(comma + 1), -kMaxOffset, kMaxOffset, &vy))
        return false;
    *x = int32_t(vx);
    *y = int32_t(vy);
    return true;
}

bool NameToUtf16(const std::string& utf8, std::u16string* name, std::string* error) {
    if (!IsValidUtf8(utf8)) {
        *error = "the name is not valid UTF-8";
        return false;
    }
    *name = WindowsSettings::Widen(utf8);
    // Counted in UTF-16 units, so a character outside the Basic Multilingual Plane, such as an
    // emoji, takes two. A name of exactly LAYER_NAME_UNITS - 1 units still passes.
    if (name->size() > size_t(LAYER_NAME_UNITS - 1)) {
        *error = "the name is longer than " + std::to_string(LAYER_NAME_UNITS - 1) + " UTF-16 units";
        return false;
    }
    return true;
}

} // namespace

int RunSave(const Args& args) {
    // Options in command-line order: --name, --at ... belong to the --layer before them.
    std::vector<LayerPlan> plans;
    // 0 stands for no --bpp. The two cannot be confused, since an explicit 0 passes the range test
    // but is not among the accepted depths.
    int32_t bpp = 0;
    std::string fromLayers, iccFile;
    bool largeDocument = false;
    // The codec packs the composite's rows on as many threads (convert's default).
    int32_t jobs = DefaultPngSettings().Threads;
    // A repeated single option such as --bpp or --icc overwrites the earlier value, while each
    // --layer adds a plan. An option that matches no branch is passed over.
    for (const ParsedOption& o : args.Options) {
        if (o.Name == "jobs") {
            int64_t v = 0;
            if (!ParseInt(o.Value, 1, 256, &v))
                return UsageError("save", "-j must be 1 to 256, not '" + o.Value + "'");
            jobs = int32_t(v);
        } else if (o.Name == "bpp") {
            int64_t v = 0;
            if (!ParseInt(o.Value, 0, 64, &v) ||
                (v != 1 && v != 8 && v != 24 && v != 32 && v != 16 && v != 48 && v != 64))
                return UsageError("save", "--bpp must be 1, 8, 24, 32, 16, 48 or 64, not '" + o.Value + "'");
            bpp = int32_t(v);
        } else if (o.Name == "from-layers") {
            fromLayers = o.Value;
        } else if (o.Name == "icc") {
            iccFile = o.Value;
        } else if (o.Name == "psb") {
            largeDocument = true;
        } else if (o.Name == "layer") {
            LayerPlan plan;
            plan.File = o.Value;
            plans.push_back(plan);
        } else if (o.Name == "name" || o.Name == "at" || o.Name == "opacity" || o.Name == "blend" ||
                   o.Name == "clipping" || o.Name == "mask") {
            if (plans.empty())
                return UsageError("save", "--" + o.Name + " must follow the --layer it belongs to");
            // Always the latest layer: in "--layer a.png --at 5,5 --layer b.png --opacity 128" the
            // position goes to a.png and the opacity to b.png.
            LayerPlan& plan = plans.back();
            int64_t v = 0;
            if (o.Name == "name") {
                plan.Name = o.Value;
                plan.HasName = true;
            } else if (o.Name == "at") {
                if (!ParseAt(o.Value, &plan.Left, &plan.Top))
                    return UsageError("save", "--at needs X,Y (whole numbers), not '" + o.Value + "'");
            } else if (o.Name == "opacity") {
                if (!ParseInt(o.Value, 0, 255, &v))
                    return UsageError("save", "--opacity must be 0-255, not '" + o.Value + "'");
                plan.Opacity = int32_t(v);
            } else if (o.Name == "blend") {
                if (!ParseBlendKey(o.Value, &plan.Blend))
                    return UsageError(
                        "save", "--blend needs a blend key of 1 to 4 characters (norm, mul, scrn, ...)");
            } else if (o.Name == "clipping") {
                if (!ParseInt(o.Value, 0, 255, &v))
                    return UsageError("save", "--clipping must be 0-255, not '" + o.Value + "'");
                plan.Clipping = int32_t(v);
            } else {
                // Only "mask" is left of the names tested above; a name added to that test needs
                // its own branch, or its value would land here.
                plan.Mask = o.Value;
            }
        }
    }
    std::string input, output;
    if (fromLayers.empty()) {
        if (args.Positional.size() != 2)
            return UsageError("save",
                              args.Positional.size() < 2 ? "needs IN.png and OUT.psd" : "too many arguments");
        input = args.Positional[0];
        output = args.Positional[1];
    } else {
        if (args.Positional.empty() || args.Positional.size() > 2)
            return UsageError("save", args.Positional.empty() ? "needs OUT.psd" : "too many arguments");
        if (args.Positional.size() == 2)
            input = args.Positional[0];
        // The output is the last argument in both forms. With "OUT.psd" alone, input stays empty
        // and is filled from the layers directory below.
        output = args.Positional.back();
    }
    // Checked only after the loop, because --bpp may stand before the first --layer on the command
    // line.
    if ((bpp == 32 || bpp == 64) && plans.empty() && fromLayers.empty())
        return UsageError("save",
                          "--bpp " + std::to_string(bpp) + " needs at least one --layer (or --from-layers)");
    if (bpp == 1 && (!plans.empty() || !fromLayers.empty()))
        return UsageError("save", "a 1-bit document cannot have layers");
    // A trial conversion: the UTF-16 result is dropped and the request keeps the UTF-8 name. It
    // runs before the directory's layers join the list, so the message can only concern a --name.
    for (LayerPlan& plan : plans) {
        std::u16string name;
        std::string error;
        if (plan.HasName && !NameToUtf16(plan.Name, &name, &error))
            return UsageError("save", "--name '" + plan.Name + "': " + error);
    }

    // Layers of --from-layers come first (bottom), then those given with --layer.
    int32_t jsonWidth = 0, jsonHeight = 0;
    std::string jsonComposite;
    if (!fromLayers.empty()) {
        std::vector<LayerPlan> fromJson;
        if (int code = ReadLayersJson(fromLayers, &fromJson, &jsonComposite, &jsonWidth, &jsonHeight))
            return code;
        // With A and B from the directory and C from --layer, the order becomes A, B, C, with C on
        // top.
        plans.insert(plans.begin(), fromJson.begin(), fromJson.end());
        // An input named on the command line wins over the composite listed in the directory.
        if (input.empty())
            input = jsonComposite;
    }

    KernelControl::SetThreadLimit(jobs);
    SaveRequest request;
    request.Input = input;
    request.Output = output;
    request.BitsPerPixel = bpp;
    request.IccFile = iccFile;
    request.LargeDocument = largeDocument;
    // A --from-layers counts as layered even when its list turns out empty.
    request.LayeredDefault = !fromLayers.empty() || !plans.empty();
    // Canvas width and height stay 0 unless --from-layers supplied them.
    request.CanvasWidth = jsonWidth;
    request.CanvasHeight = jsonHeight;
    for (const LayerPlan& plan : plans) {
        SaveRequest::Layer layer;
        layer.File = plan.File;
        // HasName keeps an explicitly empty --name apart from none at all; only the latter falls
        // back to the file's stem.
        layer.Name = plan.HasName ? plan.Name : FileStem(plan.File);
        layer.Left = plan.Left;
        layer.Top = plan.Top;
        // Values from --opacity and --clipping were held to 0-255 when parsed, so narrowing to
        // uint8_t does not change them.
        layer.Opacity = uint8_t(plan.Opacity);
        layer.Clipping = uint8_t(plan.Clipping);
        // Copies exactly four characters with no terminating zero, so Blend must already hold a
        // full key, padded where the name is shorter.
        for (int k = 0; k < 4; ++k)
            layer.BlendKey[k] = plan.Blend[size_t(k)];
        layer.Mask = plan.Mask;
        layer.BakeMask = plan.BakeMask;
        layer.Kind = plan.Kind;
        layer.Visible = !plan.Hidden;
        if (plan.Hidden && plan.Kind == LAYER_KIND_LAYER)
            Note(plan.File + ": the layer is hidden; saved layers are always visible");
        request.Layers.push_back(layer);
    }
    return RunSaveRequest(request);
}

} // namespace Tool
