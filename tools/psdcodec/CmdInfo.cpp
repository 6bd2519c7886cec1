// psdcodec info: the information query's answer, for the composite, a layer or a channel.
#include "Commands.h"
#include "Describe.h"
#include "Json.h"
#include "Profiles.h"

#include <cstdio>

namespace Tool {

namespace {

const char* ColorSpaceName(int32_t colorSpace) {
    switch (colorSpace) {
    case 2:
        return "CMYK";
    case 3:
        return "Lab";
    default:
        return "default";
    }
}

void PrintLine(const char* key, const std::string& value) {
    std::printf("%-15s %s\n", key, value.c_str());
}

} // namespace

int RunInfo(const Args& args) {
    if (args.Positional.size() != 1)
        return UsageError("info", args.Positional.empty() ? "missing FILE" : "too many arguments");
    const std::string& file = args.Positional[0];
    Selection selection;
    if (int code = ParseSelection(args, &selection))
        return code;
    std::unique_ptr<PsdDocument> doc;
    _FILEINFO composite{};
    if (int code = OpenDocument(file, selection, &doc, &composite))
        return code;
    const _FILEINFO& info = doc->Info;
    const bool json = args.Has("json");
    JsonWriter w;
    w.BeginObject();
    w.String("file", file);

    if (selection.Kind == Selection::What::Composite) {
        const std::string compression = FieldToUtf8(info.Compression, 20);
        const bool rendered = doc->Request.CompositeSource == COMPOSITE_SOURCE_RENDERED;
        const std::vector<std::string> notes =
            rendered ? CompositeNoteTexts(doc->Request.CompositeNotes) : std::vector<std::string>();
        if (json) {
            w.Number("width", int64_t(info.Width))
                .Number("height", int64_t(info.Height))
                .Number("bitsPerPixel", int64_t(info.BitsPerPixel))
                .String("compression", compression)
                .Number("xResolution", int64_t(info.XResolution))
                .Number("yResolution", int64_t(info.YResolution))
                .Number("layerCount", int64_t(info.LayerCount))
                .Number("colorSpace", int64_t(info.ColorSpace))
                .Number("channelCount", int64_t(info.ChannelCount))
                .Number("memorySize", int64_t(info.MemorySize))
                .Number("order", int64_t(info.Order))
                .Bool("realMergedImage", !(doc->Request.CompositeNotes & COMPOSITE_NOTE_NO_MERGED_IMAGE))
                .String("composite", rendered ? "rendered" : "stored");
            w.BeginArray("renderNotes");
            for (const std::string& note : notes)
                w.String(nullptr, note);
            w.EndArray();
            const DocumentProfile& profile = doc->Profile;
            if (profile.Status == PROFILE_NONE) {
                w.Null("iccProfile");
            } else {
                w.BeginObject("iccProfile")
                    .String("description", profile.Description)
                    .Number("size", int64_t(profile.Size));
                if (profile.Status != PROFILE_USABLE)
                    w.String("ignored", ProfileStatusText(profile.Status));
                w.EndObject();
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
            if (profile.Status != PROFILE_NONE && profile.Status != PROFILE_USABLE)
                text += (text.empty() ? "" : " ") + std::string("(") + std::to_string(profile.Size) +
                        " bytes, " + ProfileStatusText(profile.Status) + ")";
            PrintLine("iccProfile", text);
        }
    } else if (selection.Kind == Selection::What::Layer) {
        const _LAYERINFO& layer = doc->Layer;
        if (json) {
            w.Number("layer", int64_t(selection.Index))
                .Number("recordIndex", int64_t(doc->Request.LayerIndex))
                .Number("width", int64_t(info.Width))
                .Number("height", int64_t(info.Height))
                .Number("bitsPerPixel", int64_t(info.BitsPerPixel))
                .Number("memorySize", int64_t(info.MemorySize))
                .Number("left", int64_t(layer.Left))
                .Number("top", int64_t(layer.Top));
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
            w.Number("channel", int64_t(selection.Index))
                .Number("width", int64_t(info.Width))
                .Number("height", int64_t(info.Height))
                .Number("bitsPerPixel", int64_t(info.BitsPerPixel))
                .Number("order", int64_t(info.Order))
                .Number("memorySize", int64_t(info.MemorySize))
                .String("name", name)
                .Number("type", int64_t(channel.ChannelType))
                .String("typeName", ChannelTypeName(channel.ChannelType));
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
    w.EndObject();
    if (json)
        std::fputs(w.Text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : Error("", "writing to standard output failed");
}

} // namespace Tool
