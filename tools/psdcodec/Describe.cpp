/*
 * Turns the command line into a choice of composite, layer or channel, opens the document for that
 * choice, and puts codec values into words. ParseSelection comes first, as OpenDocument relies on
 * its checked index and composite mode. OpenDocument leaves the document described and ready to
 * load; both report their own errors and return an exit code. The remaining functions only build
 * text and keep no state.
 */
#include "Describe.h"

#include "ResultNames.h"

namespace Tool {

// Conflicting options are refused before any value is read. With no layer or channel option, the
// selection keeps the default kind set by the reset.
int ParseSelection(const Args& args, Selection* selection) {
    *selection = Selection();
    const bool layer = args.Has("layer");
    const bool channel = args.Has("channel");
    if (layer && channel)
        return UsageError(args.Command, "--layer and --channel cannot be combined");
    const bool render = args.Has("render");
    const bool stored = args.Has("stored");
    if (render && stored)
        return UsageError(args.Command, "--render and --stored cannot be combined");
    if ((render || stored) && (layer || channel))
        return UsageError(args.Command,
                          "--render and --stored apply to the composite, not to --layer or --channel");
    selection->Composite = render   ? LOAD_COMPOSITE_RENDERED
                           : stored ? LOAD_COMPOSITE_STORED
                                    : LOAD_COMPOSITE_AUTO;
    if (!layer && !channel)
        return kExitOk;
    const std::string option = layer ? "layer" : "channel";
    int64_t value = 0;
    // The upper limit is the largest int32, so the cast below cannot lose anything. Whether the
    // index exists is checked in OpenDocument, once the counts are known.
    if (!ParseInt(args.Get(option), 0, 0x7FFFFFFF, &value))
        return UsageError(args.Command,
                          "--" + option + " needs a number from 0 on, not '" + args.Get(option) + "'");
    selection->Kind = layer ? Selection::What::Layer : Selection::What::Channel;
    selection->Index = int32_t(value);
    return kExitOk;
}

// On failure *document may already hold an object that is only partly described, so callers must
// go by the exit code.
int OpenDocument(const std::string& file, const Selection& selection, std::unique_ptr<PsdDocument>* document,
                 _FILEINFO* composite) {
    std::u16string hostPath;
    std::string error;
    if (!ToHostPath(file, &hostPath, &error))
        return Error(file, error);
    document->reset(new PsdDocument(hostPath));
    // Refers to the object now owned by *document, so it is valid only as long as the caller keeps
    // that.
    PsdDocument& doc = **document;
    int32_t result = doc.Describe(selection.Composite);
    if (result != RESULT_SUCCESS)
        return Error(file, DescribeResult(result));
    *composite = doc.Info;
    result = doc.DescribeProfile();
    if (result != RESULT_SUCCESS)
        return Error(file, DescribeResult(result));
    if (selection.Kind == Selection::What::Layer) {
        // Indexes start at 0: with 3 layers, 0 to 2 are accepted and 3 is refused.
        if (selection.Index >= composite->LayerCount) {
            return Error(file, "no layer " + std::to_string(selection.Index) + ": the document has " +
                                   std::to_string(composite->LayerCount) + " non-empty layer(s)");
        }
        result = doc.DescribeLayer(selection.Index);
    } else if (selection.Kind == Selection::What::Channel) {
        if (selection.Index >= composite->ChannelCount) {
            return Error(file, "no channel " + std::to_string(selection.Index) + ": the document has " +
                                   std::to_string(composite->ChannelCount) + " channel(s)");
        }
        result = doc.DescribeChannel(selection.Index);
    }
    // For the composite neither branch ran, and result is still the success of DescribeProfile.
    if (result != RESULT_SUCCESS)
        return Error(file, DescribeResult(result));
    return kExitOk;
}

std::string ChannelTypeName(uint32_t type) {
    // The position in the table is the type number, so the order must not change: 3 is "blue", and
    // 13 or more gives "unknown".
    static const char* const kNames[] = {"extra", "red",  "green",  "blue",      "cyan", "magenta", "yellow",
                                         "black", "grey", "bitmap", "lightness", "a",    "b"};
    if (type < sizeof(kNames) / sizeof(kNames[0]))
        return kNames[type];
    return "unknown";
}

// Texts follow the order of the table, not of the bits. Bits without an entry are skipped, and 0
// gives an empty list.
std::vector<std::string> CompositeNoteTexts(uint32_t notes) {
    static const struct {
        uint32_t Bit;
        const char* Text;
    } kNotes[] = {
        {COMPOSITE_NOTE_ADJUSTMENTS, "adjustment layers are not applied"},
        {COMPOSITE_NOTE_EFFECTS, "layer effects other than colour overlays are not drawn"},
        {COMPOSITE_NOTE_STORED_PIXELS,
         "text, gradient and pattern fill and smart object layers are drawn from their stored pixels"},
        {COMPOSITE_NOTE_APPROXIMATED, "dissolve and unknown blend modes are drawn as normal; blending "
                                      "ranges, knockout and vector mask feathering are not applied"},
    };
    std::vector<std::string> texts;
    for (const auto& note : kNotes)
        if (notes & note.Bit)
            texts.push_back(note.Text);
    return texts;
}

std::string BlendKeyText(const char key[4]) {
    // The length is given because the key has no terminating null; all four characters are kept,
    // trailing spaces included.
    std::string text(key, 4);
    return text;
}

} // namespace Tool
