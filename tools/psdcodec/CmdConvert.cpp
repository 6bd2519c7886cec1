// psdcodec convert: the composite, one layer or one channel as PNG or PAM; several documents at once
// into a directory with --output-dir.
#include "Commands.h"
#include "Decode.h"
#include "Describe.h"
#include "Output.h"
#include "PngIo.h"
#include "Profiles.h"
#include "Platform/ImagingKernel/KernelControl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace Tool {

namespace {

// Converts one document to outPath; errors are reported naming the file. Returns an exit code.
int ConvertOne(const std::string& file, const std::string& outPath, const Selection& selection,
               OutputFormat format, const ColourOptions& colour, const std::string& label) {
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
    // What a PNG would carry as iCCP is lost in PAM (sRGB pixels need no profile).
    if (format == OutputFormat::Pam && selection.Kind != Selection::What::Channel &&
        !DeliveredTag(*doc).Icc.empty() && !(colour.ToSrgb && NeedsSrgbConversion(*doc)))
        Note(file + ": PAM has no place for a colour profile; the document's profile is not carried");

    OutputFile out;
    std::string error;
    if (!out.Open(outPath, &error))
        return Error(outPath, error);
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

// Every input converted to DIR/NAME.png (or .pam) on up to `jobs` workers; the PNG deflate threads
// are shared out among them. A failed file is reported and the others go on.
int ConvertBatch(const std::vector<std::string>& inputs, const std::string& directory,
                 const Selection& selection, OutputFormat format, const ColourOptions& colour, int32_t jobs,
                 const PngSettings& png) {
    std::string error;
    if (!MakeDirectories(directory, &error))
        return Error(directory, error);
    const char* extension = format == OutputFormat::Png ? ".png" : ".pam";
    std::vector<std::string> outputs;
    std::map<std::string, std::string> seen;
    for (const std::string& input : inputs) {
        outputs.push_back(JoinPath(directory, FileStem(input) + extension));
        auto [it, fresh] = seen.emplace(outputs.back(), input);
        if (!fresh)
            return UsageError("convert", "'" + it->second + "' and '" + input +
                                             "' would both be written to '" + outputs.back() + "'");
    }
    const size_t workers = std::min<size_t>(size_t(std::max(1, jobs)), inputs.size());
    PngSettings perFile = png;
    // Rounded up: with fewer threads than jobs the cores a document's reading leaves idle stay idle (8
    // documents of 15 threads each on one thread ran at half the speed of the same documents in turn).
    perFile.Threads = std::max<int32_t>(1, int32_t((size_t(jobs) + workers - 1) / workers));
    SetDefaultPngSettings(perFile);
    KernelControl::SetThreadLimit(perFile.Threads);
    // Rows of several documents at once would garble one progress line.
    Progress::Disable();

    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    auto work = [&] {
        for (size_t i = next++; i < inputs.size(); i = next++)
            if (ConvertOne(inputs[i], outputs[i], selection, format, colour, "") != kExitOk)
                ++failed;
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();
    if (failed > 0)
        return Error("", std::to_string(failed.load()) + " of " + std::to_string(inputs.size()) +
                             " file(s) failed");
    return kExitOk;
}

} // namespace

int RunConvert(const Args& args) {
    const bool batch = args.Has("output-dir");
    if (batch ? args.Positional.empty() : args.Positional.size() != 2)
        return UsageError("convert", batch ? "needs at least one FILE.psd"
                                     : args.Positional.size() < 2
                                         ? "needs FILE.psd and OUT"
                                         : "too many arguments (use --output-dir for several files)");
    Selection selection;
    if (int code = ParseSelection(args, &selection))
        return code;
    PngSettings png = DefaultPngSettings();
    int64_t value = 0;
    if (args.Has("jobs")) {
        if (!ParseInt(args.Get("jobs"), 1, 256, &value))
            return UsageError("convert", "-j must be 1 to 256, not '" + args.Get("jobs") + "'");
        png.Threads = int32_t(value);
    }
    if (args.Has("png-level")) {
        if (!ParseInt(args.Get("png-level"), 0, 9, &value))
            return UsageError("convert", "--png-level must be 0 to 9, not '" + args.Get("png-level") + "'");
        png.Level = int32_t(value);
    }
    SetDefaultPngSettings(png);
    // The codec may inflate ZIP data on as many threads.
    KernelControl::SetThreadLimit(png.Threads);
    ColourOptions colour;
    colour.ToSrgb = args.Has("to-srgb");
    OutputFormat format;
    std::string error;
    if (batch) {
        const std::string option = args.Get("format");
        if (!ChooseFormat("out.png", option, &format, &error))
            return UsageError("convert", error);
        return ConvertBatch(args.Positional, args.Get("output-dir"), selection, format, colour, png.Threads,
                            png);
    }
    const std::string& file = args.Positional[0];
    const std::string& outPath = args.Positional[1];
    if (!ChooseFormat(outPath, args.Get("format"), &format, &error))
        return UsageError("convert", error);
    if (outPath == "-" && isatty(STDOUT_FILENO))
        return UsageError("convert", "refusing to write image data to a terminal; redirect standard output");
    return ConvertOne(file, outPath, selection, format, colour, "psdcodec: converting " + file);
}

} // namespace Tool
