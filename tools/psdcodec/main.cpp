// psdcodec: describe, convert, split and write Photoshop documents through the PSD codec, the way a
// host application drives it.
#include "Args.h"
#include "Commands.h"
#include "HostGlue.h"
#include "Output.h"

#include "Platform/ImagingKernel/KernelControl.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifndef PSDCODEC_VERSION
// Used when the build does not define a version. A definition from the build must be a quoted
// string, since --version prints it through %s.
#define PSDCODEC_VERSION "0.0.0"
#endif

namespace {

using namespace Tool;

// One row of the command table. Commands() fills it by position, so reordering the fields means
// reordering every entry there.
struct Command {
    const char* Name;
    const char* Summary;
    // Printed as it stands, followed by kCommandHelpEnd; it should end with a newline and need not
    // describe -h, -q or the exit status.
    const char* Help;
    // Gets the parsed arguments; its return value becomes the exit status unless the resource
    // check in main turns a success into an error.
    int (*Run)(const Args&);
    // What ParseArgs is given to read this command's line with; an option missing here is unknown
    // to the parser even if the help text describes it.
    std::vector<OptionInfo> Options;
};

// A printf format, unlike the command help texts: it must keep exactly one %s, which takes the
// command list, and a literal percent sign has to be written as %%.
const char kMainHelp[] =
    "Usage: psdcodec [--quiet] COMMAND [OPTIONS] ARGS...\n"
    "       psdcodec --help | --version\n"
    "\n"
    "Reads and writes Photoshop documents (PSD, version 1) through the PSD codec.\n"
    "\n"
    "Commands:\n"
    "%s"
    "\n"
    "Options:\n"
    "  -h, --help      show this help (or a command's: psdcodec COMMAND --help)\n"
    "  -V, --version   show the version\n"
    "  -q, --quiet     no notes and no progress on standard error\n"
    "\n"
    "Threads: 'convert -j N' lets the codec inflate ZIP image data and convert CMYK and Lab rows on N\n"
    "threads, deflates PNG output on N threads and, with --output-dir, converts N documents at once;\n"
    "'save -j N' lets the codec pack rows on N threads (default: the number of processors).\n"
    "\n"
    "Environment:\n"
    "  PSD_CMYK_PROFILE           CMYK ICC profile for CMYK documents without a usable profile of\n"
    "                             their own (default: ghostscript's default_cmyk.icc when installed,\n"
    "                             else a plain formula)\n"
    "  PSD_CMYK_PROFILE_OVERRIDE  CMYK ICC profile for every CMYK document, their own profiles\n"
    "                             included\n"
    "  PSD_EXACT_COLOR=1          CMYK through the profile's exact transform instead of the faster\n"
    "                             precomputed table (which stays within 2 levels of it)\n"
    "  PSDCODEC_CODEPAGE          ANSI code page of layer names: 1252 (default), 28591, 65001\n"
    "  PSDCODEC_MEMORY_LIMIT_MB   cap on the codec's memory in MB (default: half the physical\n"
    "                             memory; 0 for none); larger files fail cleanly\n"
    "\n"
    "Exit status: 0 success, 1 file or codec error, 2 usage error.\n";

// The bars in the usage line mark choices, but the entry in Commands() simply lists all four
// options without linking them. The field names quoted here are what scripts read from the JSON,
// so a renamed field has to be renamed in this text too.
const char kInfoHelp[] =
    "Usage: psdcodec info FILE.psd [--json] [--layer N | --channel N] [--render | --stored]\n"
    "\n"
    "Prints what the codec reports about FILE.psd: width, height, bitsPerPixel, compression,\n"
    "xResolution, yResolution (dpi, 0 when the file has none), layerCount, colorSpace (0 default,\n"
    "2 CMYK, 3 Lab), channelCount, memorySize and order; mergedImage (real, or none when the file was\n"
    "saved without a real merged image), composite (stored, or rendered from the layers: what convert\n"
    "delivers), a renderNote for each thing a render leaves out, and the embedded ICC profile (image\n"
    "resource 1039): its description, or 'none'; a damaged or unfitting profile is named with why it\n"
    "is ignored. JSON: \"iccProfile\" is null or {\"description\": ..., \"size\": BYTES} (with\n"
    "\"ignored\": WHY for a profile that is not used). Then the layer tree: groups and layers, top\n"
    "first, each group's content indented below it (JSON: \"layers\" with the fields of layers.json\n"
    "but the file names, and \"groups\", both bottom first).\n"
    "\n"
    "  --json        print one JSON object instead of text\n"
    "  --layer N     describe layer N instead: size, depth, position and record index; N counts the\n"
    "                non-empty layers from 0, bottom layer first\n"
    "  --channel N   describe channel N (file order: colour channels, then extra channels): size,\n"
    "                depth, name and type\n"
    "  --render      describe the composite as rendered from the layers (composite, renderNote)\n"
    "  --stored      describe the stored merged image as the composite\n";

// Adjacent literals are joined, so a source line without \n at its end continues on the same
// printed line, as the first usage line does before --stored. Only format and jobs have short
// forms, matching the letters in Commands().
const char kConvertHelp[] =
    "Usage: psdcodec convert FILE.psd OUT [--format png|pam] [--layer N | --channel N] [--render | "
    "--stored]\n"
    "                        [-j N] [--png-level L]\n"
    "       psdcodec convert FILE.psd... --output-dir DIR [--format png|pam] [-j N] [...]\n"
    "\n"
    "Writes the composite image of FILE.psd as PNG or PAM; OUT '-' is standard output. The format\n"
    "comes from OUT's extension unless --format is given ('-' defaults to PNG).\n"
    "A file saved without a real merged image (and with layers) is rendered from its layers; notes on\n"
    "standard error say so and name what the render leaves out (adjustment layers, layer effects).\n"
    "PNG: bitmap documents as 1-bit grey, greyscale as 8- or 16-bit grey, indexed as a palette PNG,\n"
    "RGB as RGB or RGBA at 8 or 16 bits, CMYK and Lab as RGB (RGBA with an alpha channel).\n"
    "PAM: the same pixels, palettes expanded to RGB.\n"
    "Colour: PNGs of greyscale, indexed and RGB documents carry the document's ICC profile as an iCCP\n"
    "chunk (the same bytes); CMYK and Lab documents, converted to sRGB, carry an sRGB chunk. PAM has\n"
    "no place for a profile (a note says so).\n"
    "\n"
    "  -f, --format F    png or pam\n"
    "  --layer N         one layer (non-empty layers from 0, bottom first) at its own size, with alpha\n"
    "  --channel N       one channel as grey (no profile)\n"
    "  --render          render the composite from the layers, even when the file holds a merged image\n"
    "  --stored          the stored merged image, even when the file says it is not a real one\n"
    "  --to-srgb         greyscale, indexed and RGB documents whose profile is not sRGB: convert the\n"
    "                    pixels to sRGB (relative colorimetric, black point compensation; grey stays\n"
    "                    grey), the PNG then carries an sRGB chunk. Others are written unchanged.\n"
    "  -j, --jobs N      threads (default: the number of processors): the codec inflates ZIP image\n"
    "                    data and converts CMYK and Lab rows on up to N threads (the same pixels\n"
    "                    whatever N), PNG output is deflated in blocks of rows on N threads; with\n"
    "                    --output-dir, N documents are converted at once, the threads shared out\n"
    "                    among them\n"
    "  --png-level L     zlib level of PNG output, 0 (stored) to 9 (smallest); default 3\n"
    "  --output-dir DIR  convert every FILE.psd to DIR/NAME.png (NAME.pam with --format pam), DIR\n"
    "                    created when missing; a failed file is reported and the others go on, and\n"
    "                    the exit status is 1 when any failed\n"
    "\n"
    "The output file is replaced only when the conversion succeeds. Rows are streamed: memory stays\n"
    "a few MB per thread whatever the image's height.\n";

// The layers.json described here is also input: save --from-layers reads it back. A change to its
// fields therefore concerns both commands and both help texts.
const char kLayersHelp[] =
    "Usage: psdcodec layers FILE.psd OUTDIR\n"
    "\n"
    "Writes into OUTDIR (created when missing): composite.png; layer-NNN.png for every non-empty layer\n"
    "(RGBA, or grey+alpha for grey layers, at the layer's own size); layer-NNN-mask.png for each layer\n"
    "mask (the composite and layer PNGs carry the document's profile or sRGB as convert's do);\n"
    "and layers.json (version 2), which lists for every layer its index, recordIndex, file, name,\n"
    "left, top, width, height, opacity, blendKey, clipping, flags (visible, transparencyProtected),\n"
    "mask file and parent (the id of its group, or null), and for every group (empty ones too) its\n"
    "id (the record index of the group's record), name, parent, opacity, blendKey (pass for\n"
    "pass-through), visible and open.\n"
    "'psdcodec save --from-layers OUTDIR/layers.json OUT.psd' builds a document from it again.\n";

// Much of this text restates rules coded in RunSaveRequest and ChooseProfile, so they have to
// change together. Without layers and without --bpp, for example, a palette PNG gives 8, a 1-bit
// grey one 1, a 16-bit grey one 16 and an 8-bit RGB one 24. A mask is either handed over as the
// layer's transparency or, with BakeMask, multiplied into the alpha with rounding: alpha 200 and
// mask 128 give (200 * 128 + 127) / 255 = 100.
const char kSaveHelp[] =
    "Usage: psdcodec save IN.png OUT.psd [--bpp 1|8|24|32|16|48|64] [--psb] [-j N] [LAYER...]\n"
    "       psdcodec save [IN.png] OUT.psd --from-layers DIR/layers.json [--bpp 24|32|8|48|64|16]\n"
    "                     [--psb] [LAYER...]\n"
    "  LAYER: --layer L.png [--name S] [--at X,Y] [--opacity 0-255] [--blend KEY] [--clipping N]\n"
    "         [--mask M.png]\n"
    "\n"
    "Saves IN.png as a PSD file, optionally with layers. IN may also be a PAM, PPM or PGM file (binary,\n"
    "maxval 255 or 65535; a BLACKANDWHITE PAM makes a bitmap document); without layers it is read a row\n"
    "at a time, so memory stays a few rows whatever its size. OUT.psd is written to a temporary file\n"
    "beside it and renamed into place on success; a failed save leaves an existing OUT.psd untouched.\n"
    "\n"
    "  --bpp 1    bitmap document: IN.png must be 1-bit or have at most two colours\n"
    "  --bpp 8    indexed document: IN.png must be a palette or greyscale PNG; layers must use the\n"
    "             same palette (or grey levels of a grey image)\n"
    "  --bpp 24   RGB document\n"
    "  --bpp 32   RGB document with a fourth channel from IN.png's alpha (needs layers)\n"
    "  --bpp 16   grey document of 16 bits per sample: IN.png and the layers must be greyscale\n"
    "  --bpp 48   RGB document of 16 bits per sample\n"
    "  --bpp 64   the same with a fourth channel from IN.png's alpha (needs layers)\n"
    "  Without --bpp: 8 for palette and greyscale PNGs (1 for 1-bit ones), 24 for RGB; with layers,\n"
    "  32 when IN.png has transparency, else 24. A 16-bit IN.png (PGM or PAM of maxval 65535; without\n"
    "  IN.png, any 16-bit layer) makes the 16-bit document instead: 16 for grey, 48 for RGB, with\n"
    "  layers 64 or 48. Layers of 16-bit documents are kept as the format wants them (an Lr16 block),\n"
    "  8-bit inputs widened; masks stay 8-bit. --bpp 8, 24 or 32 reduces 16-bit samples to 8 bits\n"
    "  (with a note), as earlier versions did for every 16-bit PNG.\n"
    "  The resolution comes from IN.png's pHYs chunk (72 dpi without one).\n"
    "  IN.png's ICC profile (iCCP) becomes the document's (image resource 1039, the same bytes) when\n"
    "  its colour space fits: RGB for RGB documents, grey for 16-bit grey ones, RGB for indexed ones\n"
    "  from a palette PNG; others are left out with a note. --from-layers takes the profile of\n"
    "  composite.png, or of the first layer when there is none.\n"
    "  --icc FILE        embeds the ICC profile FILE instead (it must fit the document)\n"
    "  --psb             writes a large document (version 2, usually named .psb) whatever the size.\n"
    "                    Images wider or taller than 30000 pixels (up to 300000) are written as one\n"
    "                    without it. A large document named .psd is written with a warning.\n"
    "\n"
    "  --layer L.png     adds a layer (bottom first); the options after it describe it:\n"
    "  --name S          its name (default: L's file name without extension)\n"
    "  --at X,Y          its position in the document (default 0,0; may be negative)\n"
    "  --opacity N       0-255 (default 255)\n"
    "  --blend KEY       blend mode key, e.g. norm, mul, scrn, over (default norm)\n"
    "  --clipping N      clipping byte, 0 base or 1 clipped (default 0)\n"
    "  --mask M.png      a greyscale PNG of the layer's size used as its transparency instead of\n"
    "                    L's alpha\n"
    "  --from-layers J   takes the layers listed in a layers.json written by 'psdcodec layers', and\n"
    "                    its composite.png unless IN.png is given (flattened from the layers when\n"
    "                    neither exists). Saved documents hold no user masks: a layer's mask is\n"
    "                    multiplied into its transparency. Every saved layer is visible; groups\n"
    "                    keep their nesting, order, opacity, blend mode, visibility and open state.\n"
    "                    Version 1 files (no groups) are read too. A malformed file is refused\n"
    "                    with the line, column and field at fault, and nothing is written.\n"
    "  -j, --jobs N      threads (default: the number of processors): the composite's rows are\n"
    "                    packed in blocks on up to N threads (the same file whatever N)\n";

// The size, resolution and layer count are plain text here, not taken from the code that draws the
// sample, so they must be updated by hand when the sample changes.
const char kSampleHelp[] =
    "Usage: psdcodec sample OUT.psd\n"
    "\n"
    "Writes a small synthetic RGB document (480 x 320, 150 dpi) with five layers - gradients,\n"
    "shapes, partial transparency, a layer partly outside the canvas and names with non-ASCII\n"
    "characters - through the codec's save path. The file is the same on every run.\n";

// Options every command takes, and the exit status, after each command's own help.
const char kCommandHelpEnd[] = "\n"
                               "Common options:\n"
                               "  -h, --help    show this help\n"
                               "  -q, --quiet   no notes and no progress on standard error\n"
                               "\n"
                               "Exit status: 0 success, 1 file or codec error, 2 usage error.\n";

// The single table behind the command list, 'help NAME' and the dispatch in Main: a command added
// here appears in all three, in this order. It is returned by value, so each call builds a new
// copy; the texts inside point to static strings.
std::vector<Command> Commands() {
    // Shared by every entry, because Main asks for "help" and "quiet" by these names whatever the
    // command is. The three values are the long name, the short letter (0 for none) and whether a
    // value follows.
    const OptionInfo help{"help", 'h', false};
    const OptionInfo quiet{"quiet", 'q', false};
    return {
        {"info",
         "describe a PSD file (composite, one layer or one channel)",
         kInfoHelp,
         RunInfo,
         {help,
          quiet,
          {"json", 0, false},
          {"layer", 0, true},
          {"channel", 0, true},
          {"render", 0, false},
          {"stored", 0, false}}},
        {"convert",
         "write the composite, a layer or a channel as PNG or PAM",
         kConvertHelp,
         RunConvert,
         {help,
          quiet,
          {"format", 'f', true},
          {"layer", 0, true},
          {"channel", 0, true},
          {"render", 0, false},
          {"stored", 0, false},
          {"to-srgb", 0, false},
          {"jobs", 'j', true},
          {"png-level", 0, true},
          {"output-dir", 0, true}}},
        {"layers",
         "write every layer and mask as PNG, plus layers.json",
         kLayersHelp,
         RunLayers,
         {help, quiet}},
        {"save",
         "write a PNG (and layer PNGs) as a PSD file",
         kSaveHelp,
         RunSave,
         {help,
          quiet,
          {"bpp", 0, true},
          {"from-layers", 0, true},
          {"layer", 0, true},
          {"name", 0, true},
          {"at", 0, true},
          {"opacity", 0, true},
          {"blend", 0, true},
          {"clipping", 0, true},
          {"mask", 0, true},
          {"icc", 0, true},
          {"psb", 0, false},
          {"jobs", 'j', true}}},
        {"sample", "write a synthetic layered sample document", kSampleHelp, RunSample, {help, quiet}},
    };
}

// Serves both 'help NAME' and 'NAME --help', so the two print the same text on standard output and
// count as success.
int PrintCommandHelp(const Command& c) {
    // fputs rather than printf, so a percent sign in a help text is printed as it is.
    std::fputs(c.Help, stdout);
    std::fputs(kCommandHelpEnd, stdout);
    return kExitOk;
}

// The caller picks the stream: standard output when help was asked for, standard error when it is
// shown because the command is missing.
void PrintMainHelp(FILE* out) {
    std::string list;
    for (const Command& c : Commands()) {
        // snprintf cuts a longer line to 159 characters, which would also lose its newline; a
        // summary has to stay well below that.
        char line[160];
        // Names are padded to 9 characters: "save" gets 5 spaces more, so all summaries start in
        // the same column. A name longer than 9 would push its summary out of line.
        std::snprintf(line, sizeof(line), "  %-9s %s\n", c.Name, c.Summary);
        list += line;
    }
    // The list goes in as an argument, not as part of the format, so percent signs in summaries
    // are harmless.
    std::fprintf(out, kMainHelp, list.c_str());
}

// Half the machine's physical memory: an honest but enormous document then fails cleanly instead of
// driving the machine into swap. 0 (no limit) when the system cannot tell.
uint64_t DefaultMemoryLimit() {
    // sysconf returns -1 for a value it cannot determine, which the test below catches before the
    // conversion to unsigned would turn it into a huge number.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Both factors are widened before multiplying, so the product does not overflow where long has
    // 32 bits. For example, 4194304 pages of 4096 bytes are 16 GiB, which gives a limit of 8 GiB.
    return uint64_t(pages) * uint64_t(pageSize) / 2;
}

// Host settings taken from the environment.
void ApplyEnvironment() {
    // Without the variable no call is made, and the code page keeps the default it already has.
    if (const char* page = std::getenv("PSDCODEC_CODEPAGE"))
        WindowsSettings::SetAnsiCodePage(uint32_t(std::strtoul(page, nullptr, 10)));
    // Set unconditionally first, so that a limit from the environment replaces it; in the other
    // order the default would win.
    KernelControl::SetMemoryLimit(DefaultMemoryLimit());
    // The variable is in MB and the limit in bytes, hence the shift by 20: 512 becomes 536870912.
    // A value of 0 passes through as 0, which means no limit.
    if (const char* limit = std::getenv("PSDCODEC_MEMORY_LIMIT_MB"))
        KernelControl::SetMemoryLimit(uint64_t(std::strtoull(limit, nullptr, 10)) << 20);
}

// Works in stages: environment, options before the command, the built-in help command, then the
// table lookup, parsing and the run. It returns an exit status instead of calling exit, so main
// can still check the kernel's resources and its own locals are destroyed by then.
int Main(int argc, char** argv) {
    // Comes before any command runs, so the memory limit and code page are in place when the first
    // document is opened.
    ApplyEnvironment();
    // Index of the first argument not yet consumed; after the loop it is the command's position.
    int first = 1;
    // Options before the command.
    while (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
        // A lone "-" does not enter this loop, so it is looked up as a command name. Arguments are
        // compared whole: a bundle such as "-qh" is refused as an unknown option.
        const std::string arg = argv[first];
        if (arg == "-h" || arg == "--help") {
            PrintMainHelp(stdout);
            return kExitOk;
        }
        if (arg == "-V" || arg == "--version") {
            std::printf("psdcodec %s\n", PSDCODEC_VERSION);
            return kExitOk;
        }
        // The one option here that does not end the program: 'psdcodec -q --version' still goes on
        // to print the version.
        if (arg == "-q" || arg == "--quiet") {
            SetQuiet(true);
            ++first;
            continue;
        }
        return UsageError("", "unknown option '" + arg + "'");
    }
    // No command is a usage error, so the help goes to standard error and leaves standard output
    // empty for a pipe.
    if (first >= argc) {
        PrintMainHelp(stderr);
        return kExitUsage;
    }
    const std::string name = argv[first];
    // Handled before the table, so an entry named "help" in Commands() would not be reached.
    if (name == "help") {
        if (first + 1 < argc) {
            // The names in the table are char pointers; the std::string in the comparison makes it
            // compare text and not addresses. Further words after the command name are ignored.
            for (const Command& c : Commands())
                if (c.Name == std::string(argv[first + 1])) {
                    return PrintCommandHelp(c);
                }
            // The empty first argument stands for no command, as in the other errors found before
            // one is recognised.
            return UsageError("", "unknown command '" + std::string(argv[first + 1]) + "'");
        }
        PrintMainHelp(stdout);
        return kExitOk;
    }
    // The temporary vector lives until the loop ends, so c and its options stay valid through
    // parsing and the whole run of the command.
    for (const Command& c : Commands()) {
        if (name != c.Name)
            continue;
        Args args;
        args.Command = c.Name;
        std::string error;
        // Parsing starts after the command name, so options placed before the command are not seen
        // here; -q from there is already stored by SetQuiet.
        if (!ParseArgs(argc, argv, first + 1, c.Options, &args, &error)) {
            // --help wins over any other mistake on the line.
            for (int i = first + 1; i < argc; ++i)
                if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                    // Asking for help turns the failed parse into a success: the parse error is
                    // dropped and the status is kExitOk.
                    return PrintCommandHelp(c);
                }
            // Here the command is known, so its name goes along with the error.
            return UsageError(c.Name, error);
        }
        // Tested before the command runs, so nothing is read or written when help is requested
        // along with file names.
        if (args.Has("help")) {
            return PrintCommandHelp(c);
        }
        if (args.Has("quiet"))
            SetQuiet(true);
        // Asks the stored state rather than args, so it covers -q before the command as well as
        // after it. It has to happen before Run, which is where progress would be shown.
        if (Quiet())
            Progress::Disable();
        return c.Run(args);
    }
    // Reached only when no name matched, since every path after a match returns from inside the
    // loop.
    return UsageError("", "unknown command '" + name + "'");
}

} // namespace

// Wraps Main so that one check of the kernel's resources follows every way out of it, help and
// usage errors included.
int main(int argc, char** argv) {
    int code = Main(argc, argv);
    // The check stands on the left of && so that it runs even after a failure. It only replaces
    // success: status 0 becomes kExitError, while a usage error keeps its own status.
    if (!CheckKernelResources() && code == kExitOk)
        code = kExitError;
    return code;
}
