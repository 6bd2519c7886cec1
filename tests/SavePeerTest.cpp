// Independent readers open what the codec writes: psd-tools (header, resolution, stored planes, layer
// records, names, pixels as it renders them) and ImageMagick (the composite of bitmap and RGB files).
// Every case runs for a version 1 save and for a large document (version 2, SAVE_FLAG_LARGE_DOCUMENT).
#include "SaveKit.h"
#include "support/TestFiles.h"

#include <cstdio>
#include <sys/wait.h>

namespace {

using namespace savekit;

// Planes travel to the Python script as text, two lower-case digits per byte, high half first:
// 0x3F becomes "3f".
std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string JsonString(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t u : text) {
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u >= 0x20 && u < 0x7F) {
            out += char(u);
        } else {
            // Backslash, u, four digits and the terminator need 7 bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(u));
            out += escape;
        }
    }
    return out + "\"";
}

// Widens char by char, which is right for ASCII only: where char is signed, a byte above 127 would
// become a different unit.
std::string JsonString(const std::string& ascii) {
    return JsonString(std::u16string(ascii.begin(), ascii.end()));
}

// Status stays -1 if the command could not be started or did not exit normally, so 0 means a real
// successful exit.
struct Command {
    int Status = -1;
    std::string Output;
};

// The text goes through the shell, so callers must quote each path with ShellQuote. Error output
// is merged into Output to give a failing check its message.
Command RunCommand(const std::string& command) {
    Command result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n = 0;
    // Reads up to the end of the stream before pclose; a child with more output than the pipe
    // holds could not finish otherwise.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.Output.append(buffer, n);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit. A program the shell cannot find still
    // exits normally, with 127, and so counts as failed too.
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string OracleScript() {
    return std::string(PSD_SOURCE_DIR) + "/tests/oracles/save_psdtools.py";
}

// What a layer should look like to a reader.
struct ExpectedLayer {
    std::u16string Name;
    // Initialisers here are positional: Left comes before Top, unlike in ParsedLayer. Right and
    // Bottom are exclusive, so width is Right - Left.
    int32_t Left, Top, Right, Bottom;
    uint8_t Opacity;
    std::string Blend;
    uint8_t Clipping;
    // Pairs of channel id and stored plane: -1 is transparency, 0 and up are the colour planes. In
    // a 16-bit document the planes hold big-endian samples of two bytes.
    std::vector<std::pair<int16_t, Bytes>> Channels;
    Bytes Rgba; // empty: not compared
};

// Also filled by position, with Height before Width. ColorModeData and CompositeRgba are left out
// of the JSON when empty.
struct ExpectedDocument {
    int32_t Channels, Height, Width, Depth, Mode;
    int32_t XResolution, YResolution;
    std::vector<Bytes> Composite;
    Bytes ColorModeData, CompositeRgba;
    std::vector<ExpectedLayer> Layers;
    bool Lr16 = false; // the layers are in an Lr16 block
    // CheckWithPsdTools sets this from the test parameter, so the tests do not fill it in.
    int32_t Version = 1;
};

// Takes bits per pixel, not per sample: 32 is four 8-bit samples and not deep, while 16 is one
// 16-bit sample and deep.
bool IsDeep(int32_t bits) {
    return bits == 16 || bits == 48 || bits == 64;
}

// 8-bit samples as the 16-bit samples a deep document stores for them: v x 257, big-endian.
Bytes Widened(const Bytes& plane) {
    Bytes out;
    // v x 257 is v x 256 + v, so both bytes equal v and byte order does not matter: 0x80 becomes
    // 0x8080.
    for (uint8_t v : plane) {
        out.push_back(v);
        out.push_back(v);
    }
    return out;
}

// Builds the JSON by hand. The keys and their nesting are a contract with the oracle script, so
// change the two together.
std::string ToJson(const ExpectedDocument& d) {
    std::string j = "{\"header\": {\"version\": " + std::to_string(d.Version) +
                    ", \"channels\": " + std::to_string(d.Channels) +
                    ", \"height\": " + std::to_string(d.Height) + ", \"width\": " + std::to_string(d.Width) +
                    ", \"depth\": " + std::to_string(d.Depth) + ", \"mode\": " + std::to_string(d.Mode) + "}";
    j += ", \"resolution\": [" + std::to_string(d.XResolution) + ", 1, " + std::to_string(d.YResolution) +
         ", 1]";
    if (d.Lr16)
        j += ", \"lr16\": true";
    j += ", \"composite\": [";
    for (size_t i = 0; i < d.Composite.size(); ++i)
        j += (i ? ", \"" : "\"") + Hex(d.Composite[i]) + "\"";
    j += "]";
    if (!d.ColorModeData.empty())
        j += ", \"color_mode_data\": \"" + Hex(d.ColorModeData) + "\"";
    if (!d.CompositeRgba.empty())
        j += ", \"composite_rgba\": \"" + Hex(d.CompositeRgba) + "\"";
    j += ", \"layers\": [";
    for (size_t i = 0; i < d.Layers.size(); ++i) {
        const ExpectedLayer& L = d.Layers[i];
        j += i ? ", {" : "{";
        j += "\"name\": " + JsonString(L.Name);
        j += ", \"bbox\": [" + std::to_string(L.Left) + ", " + std::to_string(L.Top) + ", " +
             std::to_string(L.Right) + ", " + std::to_string(L.Bottom) + "]";
        // Opacity and clipping are uint8_t; to_string promotes them to int and writes a number,
        // where appending them directly would add a character.
        j += ", \"opacity\": " + std::to_string(L.Opacity) + ", \"blend_mode\": " + JsonString(L.Blend) +
             ", \"clipping\": " + std::to_string(L.Clipping) + ", \"channels\": {";
        // Channel ids are quoted because JSON object keys must be strings, so transparency appears
        // under "-1".
        for (size_t c = 0; c < L.Channels.size(); ++c)
            j += (c ? ", \"" : "\"") + std::to_string(L.Channels[c].first) + "\": \"" +
                 Hex(L.Channels[c].second) + "\"";
        j += "}";
        if (!L.Rgba.empty())
            j += ", \"rgba\": \"" + Hex(L.Rgba) + "\"";
        j += "}";
    }
    return j + "]}";
}

// Interleaves planes into pixels; a missing alpha plane is 255.
Bytes Rgba(const Bytes& r, const Bytes& g, const Bytes& b, const Bytes* a) {
    Bytes out;
    // The red plane sets the pixel count, so the other planes must be at least as long. Each
    // sample is one byte; deep planes are not passed here.
    for (size_t p = 0; p < r.size(); ++p) {
        out.push_back(r[p]);
        out.push_back(g[p]);
        out.push_back(b[p]);
        out.push_back(a ? (*a)[p] : 255);
    }
    return out;
}

// The parameter is the value for SaveSetup::Flags. Each test passes it to the save, and
// CheckWithPsdTools derives the expected version from the same value.
class SavePeerTest : public TrackedTest, public testing::WithParamInterface<uint32_t> {
  protected:
    // Takes the document by value because it fills in the version before writing the JSON.
    void CheckWithPsdTools(const std::string& psdPath, ExpectedDocument expected) const {
        expected.Version = GetParam() & SAVE_FLAG_LARGE_DOCUMENT ? 2 : 1;
        const std::string text = ToJson(expected);
        const std::string json = WriteTempFile("expected.json", Bytes(text.begin(), text.end()));
        // The script gets the expectation first and the saved file second. Exit status 0 counts as
        // agreement; otherwise its output becomes the failure message.
        const Command check = RunCommand("/usr/bin/python3 " + ShellQuote(OracleScript()) + " " +
                                         ShellQuote(json) + " " + ShellQuote(psdPath));
        EXPECT_EQ(check.Status, 0) << check.Output;
    }

    // The stored composite as ImageMagick decodes it, RGBA of 8 bits or of 16 (big-endian).
    static Bytes ImageMagickRgba(const std::string& psdPath, std::string* output, int depth = 8) {
        const std::string raw = WriteTempFile("composite.rgba", Bytes());
        // The "[0]" picks the first image of the file, the merged composite, since ImageMagick
        // lists the layers as further images. The "rgba:" output has no header, so it can be
        // compared byte for byte.
        const Command convert = RunCommand("convert " + ShellQuote(psdPath + "[0]") + " -depth " +
                                           std::to_string(depth) + " -endian MSB rgba:" + ShellQuote(raw));
        *output = convert.Output;
        // A failed run gives empty bytes, which differ from any expected image, and the caller
        // prints the output beside the mismatch.
        return convert.Status == 0 ? ReadFileBytes(raw) : Bytes();
    }
};

// Runs every test of the suite once with no flags and once as a large document; the names make
// clear in the results which one failed.
INSTANTIATE_TEST_SUITE_P(Versions, SavePeerTest, testing::Values(0u, SAVE_FLAG_LARGE_DOCUMENT),
                         [](const testing::TestParamInfo<uint32_t>& param) {
                             return param.param ? std::string("Version2") : std::string("Version1");
                         });

TEST_P(SavePeerTest, PsdToolsReadsTheCompositeOfEveryDepth) {
    const struct {
        int32_t Bits, Width, Height, Order;
    } cases[] = {{1, 16, 5, 0},          {8, 9, 6, 0},           {24, 11, 7, ORDER_BGR},
                 {24, 11, 7, ORDER_RGB}, {32, 7, 5, ORDER_BGR},  {16, 9, 6, 0},
                 {48, 11, 7, ORDER_BGR}, {48, 11, 7, ORDER_RGB}, {64, 7, 5, ORDER_BGR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Bits << " bits, order " << c.Order);
        // The layer has 16-bit samples only in the 64-bit case, so the planes expected further
        // down need no widening.
        TestBitmap source(c.Width, c.Height, c.Bits, c.Order), layer(3, 2, c.Bits == 64 ? 64 : 32);
        // The two resolutions differ so that swapping them shows.
        source.B.XResolution = 96;
        source.B.YResolution = 200;
        std::vector<_RGBQUAD> palette;
        if (c.Bits == 1)
            palette = {_RGBQUAD{255, 255, 255, 0}, _RGBQUAD{0, 0, 0, 0}};
        if (c.Bits == 8)
            palette = GreyPalette(256);
        if (!palette.empty())
            source.SetPalette(palette);
        FillPattern(source, uint32_t(c.Bits));
        FillPattern(layer, 2);
        LayerList list;
        list.Add(layer.B);
        std::vector<_LAYERINFO> infos = {Info(u"only")};
        const std::string path = WriteTempFile("peer.psd", Bytes());
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        setup.Path = path;
        setup.Flags = GetParam();
        // Of these cases only the four-channel ones are saved with a layer; the others have a
        // document without layers.
        if (c.Bits == 32 || c.Bits == 64) {
            setup.List = list.H;
            setup.Infos = infos.data();
            setup.LayerCount = 1;
        }
        ASSERT_EQ(Save(setup).Result, RESULT_SUCCESS);

        // Channels come from the depth: 1 and 8 bits give 1, 24 gives 3, 32 gives 4, and of the
        // deep ones 16 gives 1, 48 gives 3 and 64 gives 4. The modes are 0 bitmap, 1 greyscale, 2
        // indexed and 3 RGB.
        ExpectedDocument d{IsDeep(c.Bits) ? c.Bits / 16 : (c.Bits + 7) / 8,
                           c.Height,
                           c.Width,
                           c.Bits == 1      ? 1
                           : IsDeep(c.Bits) ? 16
                                            : 8,
                           c.Bits == 1    ? 0
                           : c.Bits == 8  ? 2
                           : c.Bits == 16 ? 1
                                          : 3,
                           96,
                           200,
                           {},
                           {},
                           {},
                           {}};
        for (int32_t ch = 0; ch < d.Channels; ++ch)
            d.Composite.push_back(ExpectedPlane(source, ch));
        // psd-tools renders a fourth composite channel as alpha applied to the colour: only the stored
        // planes are compared then.
        if (c.Bits == 24)
            d.CompositeRgba = Rgba(d.Composite[0], d.Composite[1], d.Composite[2], nullptr);
        if (c.Bits == 8) {
            // The colour table is stored by component, not by entry: 256 red bytes, then 256
            // green, then 256 blue, 768 in all.
            d.ColorModeData.resize(768);
            for (size_t i = 0; i < 256; ++i) {
                d.ColorModeData[i] = palette[i].Red;
                d.ColorModeData[256 + i] = palette[i].Green;
                d.ColorModeData[512 + i] = palette[i].Blue;
            }
            // Each stored index is looked up in the palette to get the pixel as a reader should
            // show it, fully opaque.
            for (uint8_t index : d.Composite[0])
                for (uint8_t v :
                     {palette[index].Red, palette[index].Green, palette[index].Blue, uint8_t(255)})
                    d.CompositeRgba.push_back(v);
        }
        // The 64-bit case is the only deep one here that has a layer, and so the only one with an
        // Lr16 block.
        d.Lr16 = c.Bits == 64;
        if (c.Bits == 32 || c.Bits == 64) {
            // A 3 x 2 layer at the origin, transparency first. The last field is empty, so its
            // rendered pixels are not compared.
            d.Layers.push_back({u"only",
                                0,
                                0,
                                3,
                                2,
                                255,
                                "norm",
                                0,
                                {{-1, ExpectedPlane(layer, 3)},
                                 {0, ExpectedPlane(layer, 0)},
                                 {1, ExpectedPlane(layer, 1)},
                                 {2, ExpectedPlane(layer, 2)}},
                                {}});
        }
        CheckWithPsdTools(path, d);
    }
}

TEST_P(SavePeerTest, PsdToolsReadsLayerRecordsNamesAndPixels) {
    for (const int32_t bits : {24, 32, 48, 64}) {
        SCOPED_TRACE(testing::Message() << bits << "-bit document");
        TestBitmap source(16, 12, bits);
        FillPattern(source, 1);
        // The layers differ in size, depth, order and orientation. The one stored in perspective 6
        // is 4 x 6 and shows as 6 x 4 once turned. The mask has the 5 x 4 size of the layer it is
        // used with.
        TestBitmap rgba(5, 4, 32, ORDER_BGR), rgb(6, 3, 24, ORDER_RGB), turned(4, 6, 24, ORDER_BGR, 6),
            mask(5, 4, 8), other(2, 2, 32, ORDER_RGB);
        // A different seed for each bitmap, so that pixels taken from the wrong layer do not
        // match.
        uint32_t seed = 20;
        for (TestBitmap* b : {&rgba, &rgb, &turned, &mask, &other})
            FillPattern(*b, seed++);
        // The names cover non-ASCII text, an empty name and 259 units, more than a one-byte length
        // can state. The first layer also starts left of the canvas, at -2.
        std::vector<_LAYERINFO> infos = {
            Info(u"\u00dcn\u00efc\u00f6d\u00e9 \u6771\u4eac", -2, 3, 200, "mul "),
            Info(u"", 4, 5, 255, "scrn", 1),
            Info(std::u16string(259, u'q'), 7, 1, 17, "diff"),
            Info(u"masked", 10, 9, 128, "over", 1),
        };
        infos[3].MaskBitmap = &mask.B;
        LayerList list;
        for (TestBitmap* b : {&rgba, &rgb, &turned})
            list.Add(b->B);
        // The masked layer is the 32-bit one again, with the mask replacing its alpha.
        list.Add(rgba.B);
        const std::string path = WriteTempFile("layers.psd", Bytes());
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = bits;
        setup.List = list.H;
        setup.Infos = infos.data();
        setup.LayerCount = 4;
        setup.Path = path;
        setup.Flags = GetParam();
        ASSERT_EQ(Save(setup).Result, RESULT_SUCCESS);

        const bool deep = IsDeep(bits);
        // Height 12 comes before width 16. Channels are 24 / 8 = 3, 32 / 8 = 4, 48 / 16 = 3 and 64
        // / 16 = 4. The zero resolutions are replaced below by those of the source.
        ExpectedDocument d{deep ? bits / 16 : bits / 8, 12, 16, deep ? 16 : 8, 3, 0, 0, {}, {}, {}, {}};
        d.Lr16 = deep;
        d.XResolution = source.B.XResolution;
        d.YResolution = source.B.YResolution;
        for (int32_t ch = 0; ch < d.Channels; ++ch)
            d.Composite.push_back(ExpectedPlane(source, ch));
        // The second layer is saved with an empty name, and the reader is expected to find this
        // generated one in its place.
        const std::u16string names[] = {infos[0].Name, u"VEXA  1", infos[2].Name, u"masked"};
        TestBitmap* layers[] = {&rgba, &rgb, &turned, &rgba};
        for (size_t i = 0; i < 4; ++i) {
            // A small bitmap serves as holder: its own pixels are freed so that the copy goes into
            // an empty handle, and its destructor frees the copy.
            TestBitmap shown(1, 1, 8);
            V_FreeBitmap(&shown.B);
            ASSERT_EQ(V_CopyBitmap(&shown.B, &layers[i]->B, sizeof shown.B), RESULT_SUCCESS);
            // ExpectedPlane cannot turn perspective 6, so the copy is brought to perspective 1
            // first. Working on a copy leaves the layer as it was, which matters for the one used
            // twice.
            ASSERT_EQ(V_ChangeBitmapViewPerspective(&shown.B, &shown.B, sizeof shown.B, 1), RESULT_SUCCESS);
            const Bytes r = ExpectedPlane(shown, 0), g = ExpectedPlane(shown, 1), b = ExpectedPlane(shown, 2);
            // Opaque unless the layer brings its own transparency: the mask for the last layer,
            // the alpha plane for an unmasked 32-bit one.
            Bytes a(r.size(), 255);
            if (i == 3)
                a = ExpectedPlane(mask, 0);
            else if (shown.B.BitsPerPixel == 32)
                a = ExpectedPlane(shown, 3);
            const _LAYERINFO& info = infos[i];
            // Layers of 8-bit samples in a 16-bit document: every sample widened; psd-tools' rendering of
            // 16-bit layers is its own business.
            auto stored = [deep](const Bytes& plane) { return deep ? Widened(plane) : plane; };
            // The right and bottom edges use the size after turning: the third layer starts at 7,
            // 1 and ends at 13, 5.
            d.Layers.push_back({names[i],
                                info.Left,
                                info.Top,
                                info.Left + shown.B.Width,
                                info.Top + shown.B.Height,
                                info.Opacity,
                                std::string(info.BlendKey, 4),
                                info.Clipping,
                                {{-1, stored(a)}, {0, stored(r)}, {1, stored(g)}, {2, stored(b)}},
                                deep ? Bytes() : Rgba(r, g, b, &a)});
        }
        CheckWithPsdTools(path, d);
    }
}

TEST_P(SavePeerTest, PsdToolsReadsAnIndexedDocumentWithLayers) {
    TestBitmap source(8, 8, 8), layer(5, 3, 8);
    // Source and layer share one palette, so the layer's indices mean the same colours in the
    // document and can be compared as they are.
    const std::vector<_RGBQUAD> palette = GreyPalette(256);
    source.SetPalette(palette);
    layer.SetPalette(palette);
    FillPattern(source, 3);
    FillPattern(layer, 4);
    LayerList list;
    list.Add(layer.B);
    std::vector<_LAYERINFO> infos = {Info(u"indexed layer", 1, 2, 99, "lite")};
    const std::string path = WriteTempFile("indexed.psd", Bytes());
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = 8;
    setup.List = list.H;
    setup.Infos = infos.data();
    setup.LayerCount = 1;
    setup.Path = path;
    setup.Flags = GetParam();
    ASSERT_EQ(Save(setup).Result, RESULT_SUCCESS);
    ExpectedDocument d{
        1, 8, 8, 8, 2, source.B.XResolution, source.B.YResolution, {ExpectedPlane(source, 0)}, {}, {}, {}};
    // An indexed layer has one colour channel, the indices, and 5 x 3 = 15 bytes of opaque
    // transparency. Placed at 1, 2 it ends at 6, 5.
    d.Layers.push_back({u"indexed layer",
                        1,
                        2,
                        6,
                        5,
                        99,
                        "lite",
                        0,
                        {{-1, Bytes(15, 255)}, {0, ExpectedPlane(layer, 0)}},
                        {}});
    CheckWithPsdTools(path, d);
}

TEST_P(SavePeerTest, PsdToolsReadsAGrey16DocumentWithLayers) {
    // The mask has the size and perspective of the layer it belongs to, so both turn the same way.
    TestBitmap source(8, 6, 16), layer(5, 3, 16), turned(3, 4, 16, 0, 6), mask(3, 4, 8, 0, 6);
    uint32_t seed = 30;
    for (TestBitmap* b : {&source, &layer, &turned, &mask})
        FillPattern(*b, seed++);
    LayerList list;
    list.Add(layer.B);
    list.Add(turned.B);
    std::vector<_LAYERINFO> infos = {Info(u"grey", 1, 2, 99, "lite"), Info(u"turned and masked", 3, 0)};
    infos[1].MaskBitmap = &mask.B;
    const std::string path = WriteTempFile("grey16.psd", Bytes());
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = 16;
    setup.List = list.H;
    setup.Infos = infos.data();
    setup.LayerCount = 2;
    setup.Path = path;
    setup.Flags = GetParam();
    ASSERT_EQ(Save(setup).Result, RESULT_SUCCESS);
    ExpectedDocument d{
        1, 6, 8, 16, 1, source.B.XResolution, source.B.YResolution, {ExpectedPlane(source, 0)}, {}, {}, {}};
    d.Lr16 = true;
    // The 30 bytes are 5 x 3 opaque samples of two bytes each. The grey plane has 16-bit samples
    // already and is not widened.
    d.Layers.push_back(
        {u"grey", 1, 2, 6, 5, 99, "lite", 0, {{-1, Bytes(30, 255)}, {0, ExpectedPlane(layer, 0)}}, {}});
    // Turned in place, so this must come after Save, which has to meet both bitmaps in perspective
    // 6.
    for (TestBitmap* b : {&turned, &mask})
        ASSERT_EQ(V_ChangeBitmapViewPerspective(&b->B, &b->B, sizeof b->B, 1), RESULT_SUCCESS);
    // The 3 x 4 layer is now 4 x 3, so from 3, 0 it reaches 7, 3. Only the mask has 8-bit samples
    // and must be widened.
    d.Layers.push_back({u"turned and masked",
                        3,
                        0,
                        7,
                        3,
                        255,
                        "norm",
                        0,
                        {{-1, Widened(ExpectedPlane(mask, 0))}, {0, ExpectedPlane(turned, 0)}},
                        {}});
    CheckWithPsdTools(path, d);
}

TEST_P(SavePeerTest, ImageMagickReadsTheCompositeOfBitmapAndRgbFiles) {
    // The 1-bit cases are 13 pixels wide, so the last byte of a row is only partly used. They run
    // with both palette orders.
    const struct {
        int32_t Bits, Width, Height, Order;
        bool InvertedPalette;
    } cases[] = {{1, 13, 5, 0, false},          {1, 13, 5, 0, true},           {24, 11, 7, ORDER_BGR, false},
                 {24, 11, 7, ORDER_RGB, false}, {32, 7, 5, ORDER_BGR, false},  {16, 9, 6, 0, false},
                 {48, 11, 7, ORDER_BGR, false}, {48, 11, 7, ORDER_RGB, false}, {64, 7, 5, ORDER_BGR, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Bits << " bits, order " << c.Order << ", inverted " << c.InvertedPalette);
        TestBitmap source(c.Width, c.Height, c.Bits, c.Order), layer(3, 2, 32);
        std::vector<_RGBQUAD> palette = {_RGBQUAD{255, 255, 255, 0}, _RGBQUAD{0, 0, 0, 0}};
        // With the entries swapped, index 0 is black. The expected pixels are looked up in this
        // palette, so the saved file must show the same colours whichever order the source uses.
        if (c.InvertedPalette)
            std::swap(palette[0], palette[1]);
        if (c.Bits == 1)
            source.SetPalette(palette);
        FillPattern(source, 7);
        LayerList list;
        list.Add(layer.B);
        const std::string path = WriteTempFile("magick.psd", Bytes());
        SaveSetup setup;
        setup.Source = &source.B;
        setup.Bits = c.Bits;
        setup.Path = path;
        setup.Flags = GetParam();
        // Infos stays null here: the layer is saved without any layer information, since only the
        // composite is compared.
        if (c.Bits == 32 || c.Bits == 64) {
            setup.List = list.H;
            setup.LayerCount = 1;
        }
        ASSERT_EQ(Save(setup).Result, RESULT_SUCCESS);

        Bytes want;
        const bool deep = IsDeep(c.Bits);
        if (c.Bits == 1) {
            const Bytes bits = ExpectedPlane(source, 0);
            const size_t rowLength = (size_t(c.Width) + 7) / 8;
            for (int32_t y = 0; y < c.Height; ++y)
                for (int32_t x = 0; x < c.Width; ++x) {
                    // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by
                    // 7 - 2 = 5.
                    const size_t index = (bits[size_t(y) * rowLength + size_t(x >> 3)] >> (7 - (x & 7))) & 1;
                    // Red alone is enough, as both palette entries have three equal components.
                    const uint8_t v = palette[index].Red;
                    for (uint8_t b : {v, v, v, uint8_t(255)})
                        want.push_back(b);
                }
        } else if (c.Bits == 16) {
            // Grey samples as red, green and blue; opaque.
            const Bytes grey = ExpectedPlane(source, 0);
            // Steps by one two-byte sample. The inner loop writes it three times for the colours
            // and FF FF for alpha.
            for (size_t p = 0; p < grey.size(); p += 2)
                for (int k = 0; k < 4; ++k) {
                    want.push_back(k == 3 ? 0xFF : grey[p]);
                    want.push_back(k == 3 ? 0xFF : grey[p + 1]);
                }
        } else {
            const Bytes r = ExpectedPlane(source, 0), g = ExpectedPlane(source, 1),
                        b = ExpectedPlane(source, 2);
            // With a positive layer count the fourth channel is an extra channel, not the composite's
            // transparency: the composite is opaque.
            if (deep) {
                // The null pointer stands for the opaque alpha. It needs the cast because a braced
                // list in a for loop must have elements of one type.
                for (size_t p = 0; p < r.size(); p += 2)
                    for (const Bytes* plane : {&r, &g, &b, static_cast<const Bytes*>(nullptr)}) {
                        want.push_back(plane ? (*plane)[p] : 0xFF);
                        want.push_back(plane ? (*plane)[p + 1] : 0xFF);
                    }
            } else {
                want = Rgba(r, g, b, nullptr);
            }
        }
        std::string output;
        // Deep files are decoded at 16 bits to compare both bytes of a sample; 1-bit files are
        // compared as 8-bit pixels.
        const Bytes got = ImageMagickRgba(path, &output, deep ? 16 : 8);
        // EXPECT rather than ASSERT, so a mismatch does not keep the remaining cases from running.
        EXPECT_EQ(got, want) << output;
    }
}

} // namespace
