/*
 * Runs a load the document has prepared and turns the delivered rows into a PNG or PAM stream or
 * an in-memory image. RunLoad checks size and depth, then passes a DecodeSink to the load. The
 * sink picks its layout from the bitmap that comes with the first row, converts the rows in order,
 * and at the end checks that none is missing. Streaming converts to sRGB row by row, while
 * DecodeToImage does it on the whole image after the load.
 */
#include "Decode.h"

#include "Args.h"
#include "Output.h"
#include "PamIo.h"
#include "PngIo.h"
#include "Profiles.h"
#include "ResultNames.h"
#include "RowCopy.h"

#include <algorithm>

namespace Tool {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of
// non-ASCII names stay as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Brightness times 1000 (white is 255000), left undivided because the results are only compared
// with each other.
int Luma(const _RGBQUAD& q) {
    return 299 * q.Red + 587 * q.Green + 114 * q.Blue;
}

// Collects or streams the converted rows of one load.
class DecodeSink : public RowSink {
  public:
    DecodeSink(Target target, int32_t width, int32_t height, const std::string& label)
        : target_(target), width_(width), height_(height),
          progress_(label, height, int64_t(width) * int64_t(height)) {}

    // Streaming: rows go to out as PNG or PAM. Otherwise they are kept in image_.
    void StreamTo(FILE* out, OutputFormat format, double xDpi, double yDpi) {
        // Must be called before the load starts, since Start reads these settings on the first
        // row.
        out_ = out;
        format_ = format;
        xDpi_ = xDpi;
        yDpi_ = yDpi;
    }
    // Streaming: the PNG's colour chunk, and the profile rows are converted from to sRGB (or null).
    void Colour(const ColourTag& tag, const std::vector<uint8_t>* convertFrom) {
        tag_ = tag;
        // Only the pointer is kept, so the profile bytes must outlive the load.
        convertFrom_ = convertFrom;
    }

    // Takes one delivered row through conversion to storage or the writer. Returning false stops
    // the load; the reason is left in error_, where RunLoad looks for it.
    bool Row(const _BITMAPHANDLE& bitmap, const uint8_t* row, int32_t index) override {
        if (!started_ && !Start(bitmap))
            return false;
        // Rows must come in order from 0 without gaps or repeats, because the PNG and PAM writers
        // can only append. The height check also keeps image_.Row within the image.
        if (index != next_ || index >= height_) {
            error_ = "the codec delivered row " + std::to_string(index) + " where row " +
                     std::to_string(next_) + " was expected";
            return false;
        }
        uint8_t* target = out_ ? converted_.data() : image_.Row(index);
        // The result is either row itself, when no change was needed, or target; the pointer
        // comparisons below tell the two cases apart.
        const uint8_t* converted = Convert(row, target);
        if (toSrgb_) {
            // Converted in place: a row passed through is copied first.
            if (converted != target)
                std::copy(converted, converted + converted_.size(), target);
            // Runs after Convert, so the conversion sees samples in the output layout, with bytes
            // already swapped and alpha added.
            toSrgb_->Row(target, width_);
            converted = target;
        }
        bool ok = true;
        if (out_) {
            if (format_ == OutputFormat::Png) {
                ok = png_.WriteRow(converted);
                if (!ok)
                    error_ = "writing PNG: " + png_.Error();
            } else {
                ok = pam_.WriteRow(PamRow(converted));
                if (!ok)
                    error_ = "writing PAM: " + pam_.Error();
            }
        } else if (converted != image_.Row(index)) {
            // When collecting, a passed-through row still has to be copied into the image, since
            // row belongs to the caller.
            std::copy(converted, converted + image_.RowBytes(), image_.Row(index));
        }
        ++next_;
        progress_.Update(next_);
        return ok;
    }

    // Called once the load has reported success. A load that ended early without an error is
    // caught here by its row count.
    bool Finish() {
        progress_.Done();
        if (next_ != height_) {
            error_ =
                "the codec delivered " + std::to_string(next_) + " of " + std::to_string(height_) + " rows";
            return false;
        }
        // At this point all rows have arrived, and RunLoad refuses a height of 0, so Start has run
        // and the writer is open.
        if (out_) {
            bool ok = format_ == OutputFormat::Png ? png_.Finish() : pam_.Finish();
            if (!ok)
                error_ = format_ == OutputFormat::Png ? "writing PNG: " + png_.Error()
                                                      : "writing PAM: " + pam_.Error();
            return ok;
        }
        return true;
    }

    const std::string& Error() const { return error_; }
    Image& Result() { return image_; }

  private:
    // Deferred to the first row because the layout depends on the depth and palette of the bitmap
    // actually delivered. Sets up either the writer and its row buffers or the image.
    bool Start(const _BITMAPHANDLE& bitmap) {
        started_ = true;
        if (!ChooseLayout(target_, bitmap, &layout_, &error_))
            return false;
        const int32_t outChannels = ChannelsOf(layout_.Kind);
        // Applies to streaming only; DecodeToImage converts after the load. 1-bit rows are left
        // out, as they are packed bits rather than samples of 8 or 16 bits.
        if (out_ && convertFrom_ && layout_.Depth != 1) {
            toSrgb_.reset(new SrgbConversion());
            if (!toSrgb_->Open(*convertFrom_, layout_.Kind, layout_.Depth, &error_))
                return false;
            // Has to happen before the palette is copied into the PNG format below, so that the
            // file gets the converted colours. PamRow reads the same converted palette.
            toSrgb_->Palette(&layout_.Palette);
        }
        if (out_) {
            // 1-bit rows are packed eight pixels to a byte and rounded up: a width of 10 takes 2
            // bytes. Other depths take whole bytes per sample.
            if (layout_.Depth == 1)
                converted_.assign((size_t(width_) + 7) / 8, 0);
            else
                converted_.assign(size_t(width_) * size_t(outChannels) * size_t(layout_.Depth / 8), 0);
            if (format_ == OutputFormat::Png) {
                PngFormat f;
                f.Width = width_;
                f.Height = height_;
                f.Kind = layout_.Kind;
                f.BitDepth = layout_.Depth;
                f.Palette = layout_.Palette;
                f.XDpi = xDpi_;
                f.YDpi = yDpi_;
                f.Colour = tag_;
                if (!png_.Open(out_, f)) {
                    error_ = "writing PNG: " + png_.Error();
                    return false;
                }
                // A refused profile is only noted and the load goes on, so the pixels are still
                // written.
                if (png_.ProfileRefused())
                    Note("the document's colour profile cannot go into the PNG; it is written without it");
            } else {
                // PAM has no palettes, so indexed rows are declared as RGB here and expanded by
                // PamRow.
                PixelKind kind = layout_.Kind == PixelKind::Palette ? PixelKind::Rgb : layout_.Kind;
                if (!pam_.Open(out_, width_, height_, kind, layout_.Depth)) {
                    error_ = "writing PAM: " + pam_.Error();
                    return false;
                }
                pamRow_.assign(pam_.RowBytes(), 0);
            }
        } else {
            image_ = Image();
            image_.Width = width_;
            image_.Height = height_;
            image_.Kind = layout_.Kind;
            image_.BitDepth = layout_.Depth == 16 ? 16 : 8;
            // Keeps the delivered depth, which BitDepth no longer shows for 1-bit input: that is
            // stored with BitDepth 8 and SourceBitDepth 1.
            image_.SourceBitDepth = layout_.Depth;
            image_.Palette = layout_.Palette;
            image_.Allocate(); // 1-bit rows are kept as one grey byte per pixel
        }
        return true;
    }

    // The row in the output layout: row itself where the layouts agree, else written to target (the
    // image's row when collecting, one row of the output's size otherwise).
    const uint8_t* Convert(const uint8_t* row, uint8_t* target) {
        const size_t pixels = size_t(width_);
        if (layout_.Depth == 1) {
            if (out_) {
                if (!layout_.InvertBits)
                    return row;
                const size_t bytes = (pixels + 7) / 8;
                // Flips whole bytes, including any unused padding bits at the end of the last one.
                for (size_t i = 0; i < bytes; ++i)
                    target[i] = uint8_t(~row[i]);
            } else {
                for (size_t x = 0; x < pixels; ++x) {
                    // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1. With
                    // InvertBits a 0 bit becomes 255, otherwise a 1 bit does.
                    bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
                    target[x] = (bit != layout_.InvertBits) ? 255 : 0;
                }
            }
            return target;
        }
        const int32_t in = layout_.InChannels;
        if (layout_.Depth == 8) {
            if (!layout_.AddAlpha)
                return row;
            AddAlpha8(row, target, pixels, in);
            return target;
        }
        // AddAlpha is tested first because AddAlphaSwap16 does both jobs in one pass; testing
        // Swap16 first would lose the alpha.
        if (layout_.AddAlpha)
            AddAlphaSwap16(row, target, pixels, in);
        else if (layout_.Swap16)
            SwapBytes16(row, target, pixels * size_t(in));
        else
            return row;
        return target;
    }

    // The converted row as PAM wants it: 1-bit as one byte per pixel (1 = white), palettes expanded.
    const uint8_t* PamRow(const uint8_t* converted) {
        if (layout_.Depth == 1) {
            for (int32_t x = 0; x < width_; ++x)
                pamRow_[size_t(x)] = (converted[size_t(x) / 8] >> (7 - x % 8)) & 1;
            return pamRow_.data();
        }
        if (layout_.Kind == PixelKind::Palette) {
            for (int32_t x = 0; x < width_; ++x) {
                uint8_t index = converted[size_t(x)];
                // An index past the end of a short palette becomes opaque black instead of reading
                // outside the vector.
                PaletteEntry e =
                    index < layout_.Palette.size() ? layout_.Palette[index] : PaletteEntry{0, 0, 0, 255};
                pamRow_[size_t(x) * 3] = e.Red;
                pamRow_[size_t(x) * 3 + 1] = e.Green;
                pamRow_[size_t(x) * 3 + 2] = e.Blue;
            }
            return pamRow_.data();
        }
        return converted;
    }

    Target target_;
    int32_t width_;
    int32_t height_;
    Progress progress_;
    // Null means the rows are collected in image_; otherwise they are streamed here.
    FILE* out_ = nullptr;
    OutputFormat format_ = OutputFormat::Png;
    double xDpi_ = 0;
    double yDpi_ = 0;
    bool started_ = false;
    // Index of the next expected row, and so also the number of rows accepted so far.
    int32_t next_ = 0;
    RowLayout layout_;
    // One row in the output layout, used only when streaming; its size is also the length Row
    // copies before an sRGB conversion.
    std::vector<uint8_t> converted_;
    std::vector<uint8_t> pamRow_;
    ColourTag tag_;
    // Not owned; null when no conversion is wanted.
    const std::vector<uint8_t>* convertFrom_ = nullptr;
    std::unique_ptr<SrgbConversion> toSrgb_;
    PngWriter png_;
    PamWriter pam_;
    Image image_;
    std::string error_;
};

// Judges the depth the document was described with. ChooseLayout later judges the bitmap really
// delivered, and is stricter: it has no layout for 4 bits.
bool IsLoadableDepth(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
    case 64:
        return true;
    default:
        return false;
    }
}

// Runs the load; on failure reports it naming inputName and, when asked, hands the message back.
int RunLoad(PsdDocument& doc, const std::string& inputName, DecodeSink* sink, std::string* failure) {
    // An empty message stands for success throughout, so each failing branch has to set one.
    std::string message;
    // Checked before the load, so the sink is never asked to size buffers from a zero or negative
    // width or height.
    if (doc.Info.Width <= 0 || doc.Info.Height <= 0) {
        message = "the image is empty (" + std::to_string(doc.Info.Width) + " x " +
                  std::to_string(doc.Info.Height) + ")";
    } else if (!IsLoadableDepth(doc.Info.BitsPerPixel)) {
        // No host bitmap has such a depth (a 32-bit float document reports 96 or 128).
        message = "the codec describes the image at " + std::to_string(doc.Info.BitsPerPixel) +
                  " bits per pixel, which it does not load: " + DescribeResult(RESULT_UNSUPPORTED_BPP);
    } else {
        const int32_t result = doc.Load(sink);
        // When the sink stopped the load its own message says why, so it is preferred to the
        // general text for the result code.
        if (result == kSinkStopped && !sink->Error().empty())
            message = sink->Error();
        else if (result != RESULT_SUCCESS)
            message = DescribeResult(result);
        else if (!sink->Finish())
            message = sink->Error();
    }
    if (message.empty())
        return kExitOk;
    if (failure)
        *failure = message;
    return Error(inputName, message);
}

} // namespace

// An explicit option wins over the extension, so "x.png" with "pam" gives PAM. Case is ignored in
// both, and on failure format is left unchanged.
bool ChooseFormat(const std::string& path, const std::string& formatOption, OutputFormat* format,
                  std::string* error) {
    std::string f = Lower(formatOption);
    if (f.empty()) {
        std::string lower = Lower(path);
        // The length test comes first because size() - 4 would wrap around for names shorter than
        // four characters.
        if (path == "-" || (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".png") == 0)) {
            f = "png";
        } else if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pam") == 0) {
            f = "pam";
        } else {
            *error =
                "cannot tell the output format from '" + path + "': use a .png or .pam name, or --format";
            return false;
        }
    }
    if (f == "png") {
        *format = OutputFormat::Png;
    } else if (f == "pam") {
        *format = OutputFormat::Pam;
    } else {
        *error = "unknown format '" + formatOption + "' (png or pam)";
        return false;
    }
    return true;
}

// Starts from a fresh RowLayout, so the cases set only what differs from its defaults (RGB, 8
// bits, 3 channels, no changes). After a false return the layout is not to be used.
bool ChooseLayout(Target target, const _BITMAPHANDLE& bitmap, RowLayout* layout, std::string* error) {
    *layout = RowLayout();
    const int32_t bpp = bitmap.BitsPerPixel;
    const bool hasPalette = bitmap.Palette != nullptr && bitmap.ColorCount > 0;
    if (target == Target::Layer) {
        switch (bpp) {
        case 8:
        case 16:
            layout->Kind = PixelKind::GrayAlpha;
            layout->InChannels = 1;
            layout->AddAlpha = true;
            break;
        case 24:
        case 48:
            layout->Kind = PixelKind::Rgba;
            layout->InChannels = 3;
            layout->AddAlpha = true;
            break;
        // Four samples per pixel already include alpha, so AddAlpha stays false.
        case 32:
        case 64:
            layout->Kind = PixelKind::Rgba;
            layout->InChannels = 4;
            break;
        default:
            *error = "the codec delivered a layer at " + std::to_string(bpp) + " bits per pixel";
            return false;
        }
        // Bits per sample follow from the channel count: 16 is 1 x 16, 48 is 3 x 16 and 64 is 4 x
        // 16, while 8, 24 and 32 have 8-bit samples.
        layout->Depth = bpp == 16 || bpp == 48 || bpp == 64 ? 16 : 8;
        layout->Swap16 = layout->Depth == 16;
        return true;
    }
    switch (bpp) {
    case 1:
        layout->Kind = PixelKind::Gray;
        layout->Depth = 1;
        layout->InChannels = 1;
        // A bitmap-mode document has index 0 white; follow the palette when the codec gave one.
        layout->InvertBits =
            !(hasPalette && bitmap.ColorCount >= 2) || Luma(bitmap.Palette[0]) > Luma(bitmap.Palette[1]);
        return true;
    case 8:
        layout->Kind = PixelKind::Gray;
        layout->InChannels = 1;
        // Only the composite can become a palette image. A channel's values are kept as grey even
        // if the bitmap has a palette, and so is a composite whose palette IsGrayRamp accepts.
        if (target == Target::Composite && hasPalette) {
            std::vector<PaletteEntry> palette;
            // Stops at 256 entries, as many as an 8-bit index can reach.
            for (int32_t i = 0; i < bitmap.ColorCount && i < 256; ++i)
                palette.push_back(PaletteEntry{bitmap.Palette[i].Red, bitmap.Palette[i].Green,
                                               bitmap.Palette[i].Blue, 255});
            if (!IsGrayRamp(palette)) {
                layout->Kind = PixelKind::Palette;
                layout->Palette = palette;
            }
        }
        return true;
    case 16:
        layout->Kind = PixelKind::Gray;
        layout->Depth = 16;
        layout->InChannels = 1;
        layout->Swap16 = true;
        return true;
    default:
        break;
    }
    // A channel has one sample per pixel, so the multi-channel depths below are accepted for the
    // composite only.
    if (target == Target::Channel) {
        *error = "the codec delivered a channel at " + std::to_string(bpp) + " bits per pixel";
        return false;
    }
    switch (bpp) {
    case 24:
        layout->Kind = PixelKind::Rgb;
        layout->InChannels = 3;
        return true;
    case 32:
        layout->Kind = PixelKind::Rgba;
        layout->InChannels = 4;
        return true;
    case 48:
        layout->Kind = PixelKind::Rgb;
        layout->InChannels = 3;
        layout->Depth = 16;
        layout->Swap16 = true;
        return true;
    case 64:
        layout->Kind = PixelKind::Rgba;
        layout->InChannels = 4;
        layout->Depth = 16;
        layout->Swap16 = true;
        return true;
    default:
        *error =
            "the codec delivered " + std::to_string(bpp) + " bits per pixel, which the tool cannot write";
        return false;
    }
}

namespace {

// The tag a decode's PNG carries, and whether its pixels are converted to sRGB first.
ColourTag PlanColour(const PsdDocument& doc, Target target, const ColourOptions& colour, bool* convert) {
    *convert = false;
    // Channel values are not colours of their own, so they get an empty tag and are never
    // converted.
    if (target == Target::Channel)
        return ColourTag();
    if (colour.ToSrgb && NeedsSrgbConversion(doc)) {
        *convert = true;
        ColourTag srgb;
        srgb.Srgb = true;
        return srgb;
    }
    return DeliveredTag(doc);
}

} // namespace

int DecodeToStream(PsdDocument& doc, const std::string& inputName, Target target, OutputFormat format,
                   FILE* out, const std::string& progressLabel, const ColourOptions& colour) {
    DecodeSink sink(target, doc.Info.Width, doc.Info.Height, progressLabel);
    sink.StreamTo(out, format, doc.Info.XResolution, doc.Info.YResolution);
    bool convert = false;
    const ColourTag tag = PlanColour(doc, target, colour, &convert);
    // The sink points into doc.Profile, which stays valid because doc outlives the local sink.
    sink.Colour(tag, convert ? &doc.Profile.Bytes : nullptr);
    return RunLoad(doc, inputName, &sink, nullptr);
}

int DecodeToImage(PsdDocument& doc, const std::string& inputName, Target target, Image* image,
                  const std::string& progressLabel, std::string* failure, const ColourOptions& colour) {
    // The sink gets neither stream nor colour settings, so it collects unconverted pixels; the tag
    // and conversion are settled below, once the kind of image is final.
    DecodeSink sink(target, doc.Info.Width, doc.Info.Height, progressLabel);
    int code = RunLoad(doc, inputName, &sink, failure);
    if (code != kExitOk)
        return code;
    *image = std::move(sink.Result());
    image->XDpi = doc.Info.XResolution;
    image->YDpi = doc.Info.YResolution;
    bool convert = false;
    const ColourTag tag = PlanColour(doc, target, colour, &convert);
    // A grey PNG cannot carry an RGB profile: such layers stay RGBA.
    const bool keepRgb = ProfileColorSpace(tag.Icc) == kIccSpaceRgb ||
                         (convert && ProfileColorSpace(doc.Profile.Bytes) == kIccSpaceRgb);
    // Decided before the sRGB conversion, because that has to be opened for the kind of pixels it
    // will get.
    if (target == Target::Layer && image->Kind == PixelKind::Rgba && !keepRgb && IsGrayImage(*image)) {
        // A grey layer (grey documents deliver layers as RGBA): keep grey and alpha only.
        Image gray;
        gray.Kind = PixelKind::GrayAlpha;
        gray.Width = image->Width;
        gray.Height = image->Height;
        gray.BitDepth = image->BitDepth;
        gray.SourceBitDepth = image->SourceBitDepth;
        gray.XDpi = image->XDpi;
        gray.YDpi = image->YDpi;
        gray.Allocate();
        const size_t sample = size_t(image->BitDepth / 8);
        for (int32_t y = 0; y < image->Height; ++y) {
            const uint8_t* in = image->Row(y);
            uint8_t* o = gray.Row(y);
            for (int32_t x = 0; x < image->Width; ++x) {
                // Copies the first colour sample, which equals the other two in a grey image, then
                // the alpha. At 16 bits, pixel 1 takes bytes 8-9 and 14-15 and puts them at 4-5
                // and 6-7.
                std::copy(in + size_t(x) * 4 * sample, in + (size_t(x) * 4 + 1) * sample,
                          o + size_t(x) * 2 * sample);
                std::copy(in + (size_t(x) * 4 + 3) * sample, in + (size_t(x) * 4 + 4) * sample,
                          o + (size_t(x) * 2 + 1) * sample);
            }
        }
        *image = std::move(gray);
    }
    if (convert) {
        SrgbConversion toSrgb;
        std::string error;
        if (!toSrgb.Open(doc.Profile.Bytes, image->Kind, image->BitDepth, &error)) {
            if (failure)
                *failure = error;
            return Error(inputName, error);
        }
        // Converts in place, so the tag set below matches the pixels.
        toSrgb.Image(image);
    }
    image->Colour = tag;
    return kExitOk;
}

// The writer fills error when it returns false.
bool WriteImage(FILE* out, const Image& image, OutputFormat format, std::string* error) {
    return format == OutputFormat::Png ? WritePng(out, image, error) : WritePam(out, image, error);
}

} // namespace Tool
