#include "SaveJob.h"

#include "Args.h"
#include "Compose.h"
#include "Output.h"
#include "PngIo.h"
#include "Profiles.h"
#include "PnmRead.h"
#include "ResultNames.h"

#include "Platform/WindowsServices/WindowsSettings.h"

#include <cmath>
#include <memory>
#include <set>

namespace Tool {

namespace {

constexpr int32_t kDefaultDpi = 72;

int Luma8(uint8_t r, uint8_t g, uint8_t b) {
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

bool IsDeepDepth(int32_t bpp) {
    return bpp == 16 || bpp == 48 || bpp == 64;
}

// 16-bit samples of an input going into a document of 8 bits per channel.
void NoteDepth(const std::string& file, const Image& image, int32_t bpp) {
    if (image.BitDepth == 16 && !IsDeepDepth(bpp))
        Note(file + ": 16-bit samples reduced to 8 bits (a " + std::to_string(bpp) +
             "-bit document has 8 bits per channel; --bpp 16, 48 or 64 keeps them)");
}

// The alpha plane of image (8-bit), or an empty image when every pixel is opaque.
Image AlphaPlane(const Image& image) {
    Image alpha;
    if (!HasTransparency(image))
        return alpha;
    Image rgba = ToRgba8(image);
    alpha.Kind = PixelKind::Gray;
    alpha.Width = rgba.Width;
    alpha.Height = rgba.Height;
    alpha.Allocate();
    for (int32_t y = 0; y < rgba.Height; ++y)
        for (int32_t x = 0; x < rgba.Width; ++x)
            alpha.Row(y)[x] = rgba.Row(y)[size_t(x) * 4 + 3];
    return alpha;
}

// Composite for a 1-bit save: grey 0 (black) / 255 (white). Accepts 1-bit PNGs and images of at most two
// colours (the darker becomes black); anything else is refused rather than quantised.
bool ToBilevel(const std::string& file, const Image& source, Image* out, std::string* error) {
    Image rgba = ToRgba8(source);
    std::set<uint32_t> colours;
    for (int32_t y = 0; y < rgba.Height && colours.size() <= 2; ++y)
        for (int32_t x = 0; x < rgba.Width && colours.size() <= 2; ++x) {
            const uint8_t* p = rgba.Row(y) + size_t(x) * 4;
            colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
        }
    if (colours.size() > 2) {
        *error = "a 1-bit save needs a 1-bit or two-colour PNG; this " + std::string(KindName(source.Kind)) +
                 " image has more than two colours";
        return false;
    }
    auto luma = [](uint32_t c) { return Luma8(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)); };
    uint32_t dark = *colours.begin(), light = *colours.rbegin();
    if (luma(dark) > luma(light))
        std::swap(dark, light);
    const bool single = colours.size() == 1;
    for (uint32_t c : colours)
        if (c != 0 && c != 0xFFFFFF) {
            Note(file + ": its colours are saved as black and white");
            break;
        }
    out->Kind = PixelKind::Gray;
    out->Width = rgba.Width;
    out->Height = rgba.Height;
    out->Allocate();
    for (int32_t y = 0; y < rgba.Height; ++y)
        for (int32_t x = 0; x < rgba.Width; ++x) {
            const uint8_t* p = rgba.Row(y) + size_t(x) * 4;
            uint32_t c = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
            bool black = single ? luma(c) < 128 : c == dark;
            out->Row(y)[x] = black ? 0 : 255;
        }
    return true;
}

// Palette of an 8-bit document built from image: its own palette, or the grey ramp.
std::vector<PaletteEntry> DocumentPalette(const Image& composite) {
    if (composite.Kind == PixelKind::Palette)
        return composite.Palette;
    std::vector<PaletteEntry> ramp(256);
    for (int i = 0; i < 256; ++i)
        ramp[size_t(i)] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 255};
    return ramp;
}

// 8-bit pixels (palette indexes or grey levels) of image, or an error when it is neither.
bool ToIndexed(const Image& source, Image* out, std::string* error) {
    if (source.Kind == PixelKind::Palette) {
        *out = source;
        return true;
    }
    if (source.Kind == PixelKind::Gray || source.Kind == PixelKind::GrayAlpha || IsGrayImage(source)) {
        *out = ToGray8(source);
        return true;
    }
    *error = std::string("an 8-bit save needs a palette or greyscale PNG; this one is ") +
             KindName(source.Kind) + " (convert it to a palette image first, or save with --bpp 24)";
    return false;
}

// Every pixel of an 8-bit layer must show the same colour through the document palette as it does
// in its own PNG: an 8-bit document has one palette for all its layers.
bool MatchesPalette(const Image& layer, const std::vector<PaletteEntry>& palette) {
    bool used[256] = {};
    for (int32_t y = 0; y < layer.Height; ++y)
        for (int32_t x = 0; x < layer.Width; ++x)
            used[layer.Row(y)[x]] = true;
    for (int i = 0; i < 256; ++i) {
        if (!used[i])
            continue;
        PaletteEntry own =
            layer.Kind == PixelKind::Palette
                ? (size_t(i) < layer.Palette.size() ? layer.Palette[size_t(i)] : PaletteEntry{})
                : PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 255};
        if (size_t(i) >= palette.size())
            return false;
        const PaletteEntry& doc = palette[size_t(i)];
        if (own.Red != doc.Red || own.Green != doc.Green || own.Blue != doc.Blue)
            return false;
    }
    return true;
}

// Grey pixels of a grey 16 document (grey kinds, grey palettes or R = G = B), or an error.
bool ToGrey16(const Image& source, Image* out, std::string* error) {
    if (source.Kind == PixelKind::Gray || source.Kind == PixelKind::GrayAlpha || IsGrayImage(source)) {
        *out = ToGray16(source);
        return true;
    }
    *error = std::string("a 16-bit grey save needs a greyscale image; this one is ") + KindName(source.Kind) +
             " (save with --bpp 48 for an RGB document)";
    return false;
}

bool ReadMask(const std::string& file, int32_t width, int32_t height, Image* mask, std::string* error) {
    Image png;
    if (!ReadPng(file, &png, error))
        return false;
    if (!(png.Kind == PixelKind::Gray || png.Kind == PixelKind::GrayAlpha || IsGrayImage(png))) {
        *error = std::string("a mask must be a greyscale PNG; this one is ") + KindName(png.Kind);
        return false;
    }
    if (png.Width != width || png.Height != height) {
        *error = "the mask is " + std::to_string(png.Width) + " x " + std::to_string(png.Height) +
                 ", its layer " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    if (png.BitDepth == 16)
        Note(file + ": the mask's 16-bit levels reduced to 8 bits (layer masks are 8-bit)");
    *mask = ToGray8(png);
    return true;
}

// The profile a save embeds: --icc FILE (which must fit, or the save is refused), else the iCCP profile of
// the composite PNG (of the first layer when there is none), left out with a note when it does not fit.
// A profile fits when the colour engine opens it and it is RGB, in an RGB document or in an indexed one
// made from a palette image.
int ChooseProfile(const SaveRequest& request, const Image& composite, const Image* firstLayer, int32_t bpp,
                  std::vector<uint8_t>* profile) {
    profile->clear();
    std::string source;
    std::vector<uint8_t> bytes;
    if (!request.IccFile.empty()) {
        std::string text, error;
        if (!ReadTextFile(request.IccFile, &text, &error))
            return Error(request.IccFile, error);
        bytes.assign(text.begin(), text.end());
        source = request.IccFile;
    } else if (!request.Input.empty()) {
        bytes = composite.Colour.Icc;
        source = request.Input;
    } else if (firstLayer) {
        bytes = firstLayer->Colour.Icc;
        source = request.Layers.front().File;
    }
    if (bytes.empty())
        return kExitOk;
    std::string why;
    _CLRPROFILEINFO info{};
    if (bytes.size() > 0x7FFF0000u || V_ClrProfileInfo(bytes.data(), uint32_t(bytes.size()), &info) != 1)
        why = "LittleCMS cannot open its ICC profile";
    else if (bpp == 1)
        why = "a bitmap document has no colour profile";
    else if (bpp == 16 && info.ColorSpace != kIccSpaceGray)
        why = "its ICC profile is not a grey profile, which a grey document needs";
    else if (bpp != 16 && info.ColorSpace != kIccSpaceRgb)
        why = "its ICC profile is not an RGB profile, which an RGB or indexed document needs";
    else if (bpp == 8 && composite.Kind != PixelKind::Palette)
        why = "an indexed document made from a grey image takes no profile";
    if (why.empty()) {
        *profile = std::move(bytes);
        return kExitOk;
    }
    if (!request.IccFile.empty())
        return Error(source, why);
    Note(source + ": " + why + "; the document is saved without it");
    return kExitOk;
}

// Serves the composite's rows at the document's depth straight from where they lie - the decoded PNG,
// or the PAM/PPM/PGM file, read a row at a time - when no step needs the whole image (a palette or
// black-and-white check of colour pixels): sets job's composite shape and row source and returns true.
// *transparent is set once a served row shows transparency.
bool ServeCompositeRows(const Image& source, const PnmReader* file, int32_t bpp, SaveJob* job,
                        bool* transparent) {
    const bool eightBit = source.BitDepth == 8;
    const bool deep = IsDeepDepth(bpp);
    PixelKind kind = source.Kind;
    bool convert = false; // through RowToRgba8 or RowToGray8 (RowToRgba16 or RowToGray16 when deep)
    if (bpp == 48) {
        convert = !(kind == PixelKind::Rgb && !eightBit);
        kind = convert ? PixelKind::Rgba : PixelKind::Rgb;
    } else if (bpp == 16 && (kind == PixelKind::Gray || kind == PixelKind::GrayAlpha)) {
        convert = !(kind == PixelKind::Gray && !eightBit);
        kind = PixelKind::Gray;
    } else if (bpp == 24) {
        convert = !(kind == PixelKind::Rgb && eightBit);
        kind = convert ? PixelKind::Rgba : PixelKind::Rgb;
    } else if (bpp == 8 && kind == PixelKind::Palette) {
    } else if (bpp == 8 && (kind == PixelKind::Gray || kind == PixelKind::GrayAlpha)) {
        convert = !(kind == PixelKind::Gray && eightBit);
        kind = PixelKind::Gray;
    } else if (!(bpp == 1 && kind == PixelKind::Gray && source.SourceBitDepth == 1)) {
        return false;
    }
    Image& shape = job->Composite;
    shape = Image();
    shape.Kind = kind;
    shape.BitDepth = deep ? 16 : 8;
    shape.Width = source.Width;
    shape.Height = source.Height;
    shape.Palette = source.Palette;
    auto fileRow = std::make_shared<std::vector<uint8_t>>(file ? source.RowBytes() : 0);
    auto converted = std::make_shared<std::vector<uint8_t>>(convert ? shape.RowBytes() : 0);
    const bool alpha = source.HasAlpha();
    job->CompositeRows = [&source, file, fileRow, converted, convert, kind, alpha, deep,
                          transparent](int32_t y, std::string* error) -> const uint8_t* {
        const uint8_t* raw = source.Pixels.empty() ? nullptr : source.Row(y);
        if (file) {
            if (!file->ReadRow(y, fileRow->data(), error))
                return nullptr;
            raw = fileRow->data();
        }
        if (!convert)
            return raw;
        uint8_t* out = converted->data();
        if (deep && kind == PixelKind::Rgba) {
            RowToRgba16(source, raw, out);
            if (alpha && !*transparent)
                for (int32_t x = 0; x < source.Width && !*transparent; ++x)
                    *transparent = out[size_t(x) * 8 + 6] != 0xFF || out[size_t(x) * 8 + 7] != 0xFF;
        } else if (deep) {
            RowToGray16(source, raw, out);
        } else if (kind == PixelKind::Rgba) {
            RowToRgba8(source, raw, out);
            if (alpha && !*transparent)
                for (int32_t x = 0; x < source.Width && !*transparent; ++x)
                    *transparent = out[size_t(x) * 4 + 3] != 255;
        } else {
            RowToGray8(source, raw, out);
        }
        return out;
    };
    return true;
}

// Rows of 16-bit samples wider than 16,255 pixels pack past what version 1's 2-byte row counts hold.
std::string WideDeepRowsHint(const SaveJob& job) {
    constexpr int32_t kWidestDeepRow = 16255;
    if (!IsDeepDepth(job.BitsPerPixel) || (job.SaveFlags & SAVE_FLAG_LARGE_DOCUMENT))
        return "";
    bool wide = job.Composite.Width > kWidestDeepRow;
    for (const SaveLayer& layer : job.Layers)
        wide = wide || layer.Pixels.Width > kWidestDeepRow;
    return wide ? " (16-bit rows wider than 16,255 pixels need a large document: save with --psb)" : "";
}

} // namespace

int SaveAtomically(const SaveJob& job, const std::string& output) {
    AtomicFile file;
    std::string error;
    if (!file.Create(output, false, &error))
        return Error(output, error);
    std::u16string hostPath;
    if (!ToHostPath(file.TempPath(), &hostPath, &error))
        return Error(output, error);
    std::string stage;
    uint32_t savedFlags = 0;
    const int32_t result = SavePsd(hostPath, job, &stage, &savedFlags);
    if (result != RESULT_SUCCESS) {
        file.Discard();
        return Error(output,
                     (stage.empty() ? "" : stage + ": ") + DescribeResult(result) + WideDeepRowsHint(job));
    }
    if (!file.Commit(&error))
        return Error(output, error);
    if ((savedFlags & SAVE_FLAG_LARGE_DOCUMENT) && HasExtension(output, ".psd"))
        Warn(output + ": written as a large document (version 2), which is usually named .psb; programs that "
                      "read only version 1 will not open it");
    return kExitOk;
}

int RunSaveRequest(const SaveRequest& request) {
    std::string error;
    SaveJob job;
    job.SaveFlags = request.LargeDocument ? SAVE_FLAG_LARGE_DOCUMENT : 0;

    // Layers, as RGBA for now; converted to the document's depth once it is known.
    struct LoadedLayer {
        Image Png;
        Image Mask;
    };
    std::vector<LoadedLayer> loaded(request.Layers.size());
    for (size_t i = 0; i < request.Layers.size(); ++i) {
        const SaveRequest::Layer& plan = request.Layers[i];
        if (plan.File.empty())
            continue; // a group's record without pixels
        if (!ReadPng(plan.File, &loaded[i].Png, &error))
            return Error(plan.File, error);
        if (!plan.Mask.empty() &&
            !ReadMask(plan.Mask, loaded[i].Png.Width, loaded[i].Png.Height, &loaded[i].Mask, &error))
            return Error(plan.Mask, error);
    }

    // The composite: a PNG decoded whole, or a PAM/PPM/PGM read a row at a time when nothing needs it
    // whole (no layers), else read whole too.
    Image composite;
    PnmReader pnm;
    bool pnmRows = false;
    if (!request.Input.empty()) {
        if (IsPnmFile(request.Input)) {
            if (!pnm.Open(request.Input, &error))
                return Error(request.Input, error);
            composite = pnm.Shape();
            pnmRows = request.Layers.empty();
            if (!pnmRows && !pnm.ReadAll(&composite, &error))
                return Error(request.Input, error);
        } else if (!ReadPng(request.Input, &composite, &error)) {
            return Error(request.Input, error);
        }
    }

    // 16-bit inputs make 16-bit documents: the composite's depth decides, or without one the layers'.
    bool deepInput = !request.Input.empty() && composite.BitDepth == 16;
    if (request.Input.empty())
        for (const LoadedLayer& layer : loaded)
            deepInput = deepInput || layer.Png.BitDepth == 16;
    int32_t bpp = request.BitsPerPixel;
    if (bpp == 0) {
        if (request.LayeredDefault) {
            // A PAM composite is read whole beside layers; without any it is still a shape only.
            const bool transparent = !composite.Pixels.empty() && HasTransparency(composite);
            bpp = deepInput ? (transparent ? 64 : 48) : transparent ? 32 : 24;
        } else if (composite.Kind == PixelKind::Palette)
            bpp = 8;
        else if (composite.Kind == PixelKind::Gray || composite.Kind == PixelKind::GrayAlpha)
            bpp = deepInput ? 16 : composite.SourceBitDepth == 1 ? 1 : 8;
        else
            bpp = deepInput ? 48 : 24;
    }
    if ((bpp == 32 || bpp == 64) && request.Layers.empty())
        return Error(request.Output,
                     "a " + std::to_string(bpp) + "-bit document needs at least one layer (none was found)");
    job.BitsPerPixel = bpp;
    const bool deep = IsDeepDepth(bpp);
    if (!request.Input.empty())
        NoteDepth(request.Input, composite, bpp);
    for (size_t i = 0; i < loaded.size(); ++i)
        if (!request.Layers[i].File.empty())
            NoteDepth(request.Layers[i].File, loaded[i].Png, bpp);

    // Layers at the document's depth.
    std::vector<PaletteEntry> palette;
    for (size_t i = 0; i < request.Layers.size(); ++i) {
        const SaveRequest::Layer& plan = request.Layers[i];
        SaveLayer layer;
        layer.Name = WindowsSettings::Widen(plan.Name);
        if (layer.Name.size() > size_t(LAYER_NAME_UNITS - 1))
            layer.Name.resize(size_t(LAYER_NAME_UNITS - 1));
        layer.Left = plan.Left;
        layer.Top = plan.Top;
        layer.Opacity = plan.Opacity;
        layer.Clipping = plan.Clipping;
        for (int k = 0; k < 4; ++k)
            layer.BlendKey[k] = plan.BlendKey[k];
        layer.Kind = plan.Kind;
        layer.Visible = plan.Visible;
        if (plan.File.empty()) {
            // A group's records without pixels.
            layer.Pixels.Kind = bpp == 8 ? PixelKind::Gray : PixelKind::Rgba;
            layer.Pixels.BitDepth = deep ? 16 : 8;
            job.Layers.push_back(std::move(layer));
            continue;
        }
        const Image& png = loaded[i].Png;
        Image mask = loaded[i].Mask;
        if (deep) {
            if (bpp == 16 && !IsGrayImage(png))
                return Error(plan.File, std::string("a layer of a grey document must be grey; this one is ") +
                                            KindName(png.Kind));
            layer.Pixels = ToRgba16(png);
            if (mask.Width > 0 && plan.BakeMask) {
                for (int32_t y = 0; y < mask.Height; ++y)
                    for (int32_t x = 0; x < mask.Width; ++x) {
                        uint8_t* a = layer.Pixels.Row(y) + size_t(x) * 8 + 6;
                        const uint32_t v = (((uint32_t(a[0]) << 8) | a[1]) * mask.Row(y)[x] + 127) / 255;
                        a[0] = uint8_t(v >> 8);
                        a[1] = uint8_t(v);
                    }
            } else if (mask.Width > 0) {
                layer.Mask = mask; // the codec writes it as the layer's transparency
            }
        } else if (bpp == 8) {
            if (!ToIndexed(png, &layer.Pixels, &error))
                return Error(plan.File, error);
            Image alpha = AlphaPlane(png);
            if (mask.Width > 0 && plan.BakeMask && alpha.Width > 0) {
                for (int32_t y = 0; y < mask.Height; ++y)
                    for (int32_t x = 0; x < mask.Width; ++x)
                        mask.Row(y)[x] = uint8_t((mask.Row(y)[x] * alpha.Row(y)[x] + 127) / 255);
            } else if (mask.Width == 0) {
                mask = alpha;
            }
            layer.Mask = mask;
        } else {
            layer.Pixels = ToRgba8(png);
            if (mask.Width > 0 && plan.BakeMask) {
                for (int32_t y = 0; y < mask.Height; ++y)
                    for (int32_t x = 0; x < mask.Width; ++x) {
                        uint8_t& a = layer.Pixels.Row(y)[size_t(x) * 4 + 3];
                        a = uint8_t((a * mask.Row(y)[x] + 127) / 255);
                    }
            } else if (mask.Width > 0) {
                layer.Mask = mask; // the codec writes it as the layer's transparency
            }
        }
        job.Layers.push_back(std::move(layer));
    }

    if (request.Input.empty()) {
        // No composite image given: flatten the layers (normal blending) onto white.
        if (bpp != 24 && bpp != 32 && bpp != 48 && bpp != 64)
            return Error(request.Output,
                         "give the composite PNG for a " + std::to_string(bpp) + "-bit document");
        if (request.CanvasWidth <= 0 || request.CanvasHeight <= 0 || request.CanvasWidth > 300000 ||
            request.CanvasHeight > 300000)
            return Error(request.Output,
                         "no composite image and no usable document size to flatten the layers on");
        std::vector<SaveLayer> rgbaLayers;
        for (size_t i = 0; i < job.Layers.size(); ++i) {
            if (request.Layers[i].File.empty())
                continue;
            SaveLayer copy = job.Layers[i];
            if (bpp == 8)
                copy.Pixels = ToRgba8(loaded[i].Png);
            rgbaLayers.push_back(std::move(copy));
        }
        composite = Flatten(request.CanvasWidth, request.CanvasHeight, rgbaLayers);
    }

    // The composite at the document's depth: its rows served as they lie where they can be, else
    // converted whole.
    const std::string compositeName = request.Input.empty() ? request.Output : request.Input;
    bool transparent = false;
    const bool served = request.Layers.empty() && !request.Input.empty() &&
                        ServeCompositeRows(composite, pnmRows ? &pnm : nullptr, bpp, &job, &transparent);
    if (pnmRows && !served) {
        if (!pnm.ReadAll(&composite, &error))
            return Error(request.Input, error);
        pnmRows = false;
    }
    switch (served ? 0 : bpp) {
    case 0:
        break;
    case 16:
        if (!ToGrey16(composite, &job.Composite, &error))
            return Error(compositeName, error);
        break;
    case 48:
    case 64:
        job.Composite = ToRgba16(composite);
        break;
    case 1:
        if (!ToBilevel(compositeName, composite, &job.Composite, &error))
            return Error(compositeName, error);
        break;
    case 8:
        if (!ToIndexed(composite, &job.Composite, &error))
            return Error(compositeName, error);
        palette = DocumentPalette(job.Composite);
        for (size_t i = 0; i < job.Layers.size(); ++i)
            if (!MatchesPalette(job.Layers[i].Pixels, palette))
                return Error(
                    request.Layers[i].File,
                    "its colours differ from the document palette (an 8-bit document has one palette for "
                    "all its layers)");
        break;
    default:
        job.Composite = ToRgba8(composite);
        break;
    }
    const std::string lostAlpha = compositeName + ": transparency of the composite image is not saved at " +
                                  std::to_string(bpp) + " bits per pixel";
    if (bpp != 32 && bpp != 64 && !pnmRows && HasTransparency(composite))
        Note(lostAlpha);
    if (int code = ChooseProfile(request, composite, loaded.empty() ? nullptr : &loaded.front().Png, bpp,
                                 &job.IccProfile))
        return code;
    if (composite.XDpi > 0 && composite.YDpi > 0)
        job.Dpi = int32_t(std::lround(std::min(65535.0, std::max(1.0, composite.XDpi))));
    else
        job.Dpi = kDefaultDpi;
    const int code = SaveAtomically(job, request.Output);
    if (code == kExitOk && pnmRows && transparent)
        Note(lostAlpha); // seen only as the rows went by
    return code;
}

} // namespace Tool
