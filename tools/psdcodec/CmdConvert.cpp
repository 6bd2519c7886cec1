// psdcodec convert: the composite, one layer or one channel as PNG or PAM.
#include "Commands.h"
#include "Decode.h"
#include "Describe.h"
#include "Output.h"
#include "Profiles.h"

#include <unistd.h>

namespace Tool {

int RunConvert(const Args& args) {
    if (args.Positional.size() != 2)
        return UsageError("convert",
                          args.Positional.size() < 2 ? "needs FILE.psd and OUT" : "too many arguments");
    const std::string& file = args.Positional[0];
    const std::string& outPath = args.Positional[1];
    Selection selection;
    if (int code = ParseSelection(args, &selection))
        return code;
    OutputFormat format;
    std::string error;
    if (!ChooseFormat(outPath, args.Get("format"), &format, &error))
        return UsageError("convert", error);
    if (outPath == "-" && isatty(STDOUT_FILENO))
        return UsageError("convert", "refusing to write image data to a terminal; redirect standard output");

    std::unique_ptr<PsdDocument> doc;
    _FILEINFO composite{};
    if (int code = OpenDocument(file, selection, &doc, &composite))
        return code;

    if (selection.Kind == Selection::What::Composite &&
        doc->Request.CompositeSource == COMPOSITE_SOURCE_RENDERED) {
        const bool none = doc->Request.CompositeNotes & COMPOSITE_NOTE_NO_MERGED_IMAGE;
        Note(file + ": rendering the picture from its layers" +
             (none ? " (the file holds no real merged image)" : ""));
        for (const std::string& note : CompositeNoteTexts(doc->Request.CompositeNotes))
            Note(file + ": " + note);
    }
    ColourOptions colour;
    colour.ToSrgb = args.Has("to-srgb");
    // What a PNG would carry as iCCP is lost in PAM (sRGB pixels need no profile).
    if (format == OutputFormat::Pam && selection.Kind != Selection::What::Channel &&
        !DeliveredTag(*doc).Icc.empty() && !(colour.ToSrgb && NeedsSrgbConversion(*doc)))
        Note(file + ": PAM has no place for a colour profile; the document's profile is not carried");

    OutputFile out;
    if (!out.Open(outPath, &error))
        return Error(outPath, error);
    const std::string label = "psdcodec: converting " + file;
    int code = kExitOk;
    if (selection.Kind == Selection::What::Layer) {
        Image layer;
        code = DecodeToImage(*doc, file, Target::Layer, &layer, label, nullptr, colour);
        if (code == kExitOk && !WriteImage(out.Stream(), layer, format, &error))
            code = Error(outPath, error);
    } else {
        Target target = selection.Kind == Selection::What::Channel ? Target::Channel : Target::Composite;
        code = DecodeToStream(*doc, file, target, format, out.Stream(), label, colour);
    }
    if (code != kExitOk) {
        out.Discard();
        return code;
    }
    if (!out.Commit(&error))
        return Error(outPath, error);
    return kExitOk;
}

} // namespace Tool
