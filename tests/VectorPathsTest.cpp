// The vector row kernels against the scalar ones: every level the hook can force (scalar, SSSE3, AVX2) must
// deliver the same composite rows and write the same files, at widths around the 16- and 32-byte blocks of
// the kernels, and the scalar level must match rows and planes built here from the samples.
#include "SaveKit.h"
#include "support/HostDriver.h"

#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "API/Filters/Psd/Common/PsdVector.h"
#include "Platform/CodecFramework/SaveHostVector.h"

#include <string>
#include <vector>

namespace psd = Vexaworks::Codecs::Psd;
using Vexaworks::ColorConversion::RasterColorConverterEngine;
using namespace savekit;

namespace {

// Widths 1 and 7 stay below a 16-pixel block, 15, 16 and 17 straddle one, and 100 and 257 leave a
// remainder after several blocks, so both the block loops and the handling of leftovers are
// exercised.
constexpr int32_t WIDTHS[] = {1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257};
// The scalar level must come first: the tests keep its output and compare the later levels with
// it.
constexpr int LEVELS[] = {psd::VECTOR_SCALAR, psd::VECTOR_SSSE3, psd::VECTOR_AVX2};
// More than one row, so a kernel that writes past the end of a row or steps to the wrong next one
// shows up.
constexpr uint32_t ROWS = 3;

// The codec's, the save host's and the kernel's (CMYK table) kernels at one level for the scope.
struct ForcedLevel {
    explicit ForcedLevel(int level) {
        // The three parts keep separate switches, so all of them are set together; otherwise a run
        // could mix levels.
        psd::ForceVectorLevel(level);
        SaveHost::ForceVectorLevel(level);
        KernelControl::ForceVectorLevel(level);
    }
    ~ForcedLevel() {
        // Returns to automatic choice, not to the level in force before, so these scopes are not
        // meant to be nested.
        psd::ForceVectorLevel(psd::VECTOR_AUTO);
        SaveHost::ForceVectorLevel(psd::VECTOR_AUTO);
        KernelControl::ForceVectorLevel(psd::VECTOR_AUTO);
    }
    // A copy's destructor would lift the forced level while the original is still in scope.
    ForcedLevel(const ForcedLevel&) = delete;
    ForcedLevel& operator=(const ForcedLevel&) = delete;
};

// A small repeatable generator: the same seed gives the same bytes on each run and machine, so a
// failure can be reproduced.
struct Random {
    uint32_t State;
    uint8_t Next() {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The result is taken from bits 16 to
        // 23 because the low bits of such a generator repeat after short periods.
        State = State * 1103515245u + 12345u;
        return uint8_t(State >> 16);
    }
};

// Runs and literals, so that PackBits rows hold both kinds of packet.
Bytes PatternPlane(size_t bytes, uint32_t seed) {
    // The multiplication spreads neighbouring seeds far apart, so planes of adjacent channels do
    // not start out alike.
    Random random{seed * 2654435761u + 7u};
    Bytes plane(bytes);
    for (size_t i = 0; i < bytes;) {
        // Lengths from 1 to 6. A length of 4 writes one value four times; lengths 1 and 2 write
        // fresh values instead, which gives the literals.
        const size_t run = 1 + random.Next() % 6;
        const uint8_t value = random.Next();
        // The second condition cuts the last run short at the end of the plane.
        for (size_t k = 0; k < run && i < bytes; ++k, ++i)
            plane[i] = run > 2 ? value : random.Next();
    }
    return plane;
}

// "" when equal, else where the first difference is.
std::string Difference(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " rows instead of " + std::to_string(want.size());
    for (size_t r = 0; r < got.size(); ++r) {
        if (got[r].size() != want[r].size())
            return "row " + std::to_string(r) + " has " + std::to_string(got[r].size()) + " bytes";
        for (size_t i = 0; i < got[r].size(); ++i)
            if (got[r][i] != want[r][i])
                return "row " + std::to_string(r) + " byte " + std::to_string(i);
    }
    return "";
}

struct LoadLayout {
    const char* Name;
    uint16_t Mode;
    int16_t Depth;
    int16_t Channels;
    // Differs from channels times depth where colours are converted: four CMYK channels of 8 bits
    // arrive as 24 bits, and five with alpha as 32.
    int32_t Bpp; // what the query reports
};

// Every layout whose channel rows are interleaved (CMYK and Lab before their conversion).
constexpr LoadLayout LOAD_LAYOUTS[] = {
    {"Rgb8", psd::PSD_MODE_RGB, 8, 3, 24},          {"Rgba8", psd::PSD_MODE_RGB, 8, 4, 32},
    {"Rgb16", psd::PSD_MODE_RGB, 16, 3, 48},        {"Rgba16", psd::PSD_MODE_RGB, 16, 4, 64},
    {"Grey16", psd::PSD_MODE_GRAYSCALE, 16, 1, 16}, {"Cmyk8", psd::PSD_MODE_CMYK, 8, 4, 24},
    {"CmykAlpha8", psd::PSD_MODE_CMYK, 8, 5, 32},   {"Lab8", psd::PSD_MODE_LAB, 8, 3, 24},
    {"LabAlpha8", psd::PSD_MODE_LAB, 8, 4, 32},
};

// Converts one row through the same converter set-up the codec uses, so the expected colours come
// from the same tables and only the handling of rows around it is under test.
Bytes KernelConvert(uint16_t mode, const Bytes& pixels, int32_t width) {
    RasterColorConverterEngine::Startup();
    // Everything but the colour mode stays zero; the mode is the one field this helper supplies
    // for choosing the converter.
    psd::PSDLoadState state{};
    state.Header.ColorMode = mode;
    Bytes out(size_t(width) * 3);
    EXPECT_EQ(psd::InitRowConverter(&state), RESULT_SUCCESS);
    // Without a converter the expectation above has already failed, and the row stays black
    // instead of being converted through a null handle.
    if (state.Converter)
        V_ClrConvert(state.Converter, pixels.data(), out.data(), width, 1, 0, 0);
    // The converter is released before the engine it came from is shut down.
    psd::FreeRowConverter(&state);
    RasterColorConverterEngine::Shutdown();
    return out;
}

// The rows straight from the planes: samples interleaved (16-bit ones little-endian); CMYK (inks turned
// back from their inverted storage) and Lab through the kernel's converter, then alpha.
std::vector<Bytes> ExpectedRows(const PsdBuilder& doc) {
    const bool cmyk = doc.ColorMode == psd::PSD_MODE_CMYK, lab = doc.ColorMode == psd::PSD_MODE_LAB;
    // Samples that go in before conversion. For RGB and grey this is every channel, so RGB's alpha
    // is interleaved along with the colours and needs no step of its own.
    const size_t colours = cmyk ? 4 : lab ? 3 : size_t(doc.Channels);
    const size_t sampleBytes = doc.Depth == 16 ? 2 : 1, rowBytes = doc.Columns * sampleBytes;
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < doc.Rows; ++r) {
        Bytes pixels;
        for (uint32_t x = 0; x < doc.Columns; ++x)
            for (size_t c = 0; c < colours; ++c) {
                // Planes hold their rows back to back without padding: at width 7 and 16 bits a
                // row is 14 bytes, so row 2 starts at byte 28. The 16-bit samples are big-endian
                // there and are swapped below.
                const uint8_t* s = doc.Planes[c].data() + r * rowBytes + x * sampleBytes;
                if (sampleBytes == 2)
                    pixels.insert(pixels.end(), {s[1], s[0]});
                else
                    pixels.push_back(cmyk ? uint8_t(255 - s[0]) : s[0]);
            }
        if (!cmyk && !lab) {
            rows.push_back(pixels);
            continue;
        }
        const Bytes rgb = KernelConvert(doc.ColorMode, pixels, int32_t(doc.Columns));
        // No channel beyond the colours means no alpha, and the converted row is complete at three
        // bytes a pixel.
        if (size_t(doc.Channels) == colours) {
            rows.push_back(rgb);
            continue;
        }
        Bytes out;
        for (uint32_t x = 0; x < doc.Columns; ++x) {
            out.insert(out.end(), rgb.begin() + 3 * x, rgb.begin() + 3 * x + 3);
            // Alpha is the plane after the colours, index 4 for CMYK and 3 for Lab, and is copied
            // as stored, without the inversion applied to inks. One byte a sample suffices, as the
            // converted layouts are all 8-bit.
            out.push_back(doc.Planes[colours][r * rowBytes + x]);
        }
        rows.push_back(out);
    }
    return rows;
}

std::vector<Bytes> LoadComposite(const Bytes& file, int32_t bpp) {
    // Gives each load a name of its own, so no load can pick up a file registered for an earlier
    // one.
    static int serial = 0;
    const std::string name = "vector-paths-" + std::to_string(serial++) + ".psd";
    HostLoad h;
    // The query comes before the load, and its bit depth is checked first because it decides how
    // the delivered rows are to be read.
    AskInfo(h, file);
    EXPECT_EQ(h.InfoResult, RESULT_SUCCESS);
    EXPECT_EQ(h.Bitmap.BitsPerPixel, bpp);
    // The name is registered just for the duration of the load.
    KernelControl::RegisterMemoryFile(name, file);
    RunLoad(h, U16("mem:" + name));
    KernelControl::UnregisterMemoryFile(name);
    EXPECT_EQ(h.Result, RESULT_SUCCESS);
    return h.Rows;
}

class VectorPathsTest : public TrackedTest {};

TEST_F(VectorPathsTest, ForcedLevelsNeverExceedTheProcessor) {
    // Read before anything is forced, so it is the level this processor gets by default.
    const int best = psd::VectorLevel();
    for (const int level : LEVELS) {
        ForcedLevel forced(level);
        // Forcing can lower the level but not raise it: with SSSE3 as the best, asking for AVX2
        // gives SSSE3. The comparison relies on the level constants rising with capability.
        EXPECT_EQ(psd::VectorLevel(), level < best ? level : best);
    }
    {
        // A value above the highest known level is cut down to the best one as well.
        ForcedLevel forced(psd::VECTOR_AVX2 + 5);
        EXPECT_EQ(psd::VectorLevel(), best);
    }
    EXPECT_EQ(psd::VectorLevel(), best);
}

// Nine layouts, two compressions and thirteen widths make 234 documents, each loaded at three
// levels. Where the processor lacks a level, the load runs at the best one it has and must still
// agree.
TEST_F(VectorPathsTest, EveryLevelDeliversTheScalarCompositeRows) {
    for (const LoadLayout& layout : LOAD_LAYOUTS)
        for (const uint16_t compression : {uint16_t(0), uint16_t(1)})
            for (const int32_t width : WIDTHS) {
                SCOPED_TRACE(testing::Message()
                             << layout.Name << " width " << width << " compression " << compression);
                PsdBuilder doc;
                doc.ColorMode = layout.Mode;
                doc.Depth = layout.Depth;
                doc.Channels = layout.Channels;
                doc.Rows = ROWS;
                doc.Columns = uint32_t(width);
                // 0 stores the planes raw and 1 packs them with PackBits, so the rows reach the
                // kernels by both routes.
                doc.Compression = compression;
                // The seed differs by channel, so swapped channels change the result. At most five
                // channels fit within the step of 16 between widths, so no two widths share a
                // seed.
                for (int16_t c = 0; c < layout.Channels; ++c)
                    doc.Planes.push_back(
                        PatternPlane(size_t(width) * (layout.Depth / 8) * ROWS, uint32_t(width * 16 + c)));
                // Built once outside the level loop, so the levels all read identical bytes.
                const Bytes file = doc.Build();
                std::vector<Bytes> scalar;
                for (const int level : LEVELS) {
                    ForcedLevel forced(level);
                    SCOPED_TRACE(testing::Message()
                                 << "level " << level << " (runs " << psd::VectorLevel() << ")");
                    const std::vector<Bytes> rows = LoadComposite(file, layout.Bpp);
                    // The scalar rows are checked against rows built here; without that, an error
                    // shared by all levels would pass. The expected rows are made inside this
                    // scope too, so their colour conversion also runs at the scalar level.
                    if (level == psd::VECTOR_SCALAR) {
                        EXPECT_EQ(Difference(rows, ExpectedRows(doc)), "");
                        scalar = rows;
                    } else {
                        EXPECT_EQ(Difference(rows, scalar), "");
                    }
                }
            }
}

TEST_F(VectorPathsTest, EveryLevelWritesTheScalarFile) {
    for (const int32_t bits : {24, 32, 16, 48, 64})
        for (const int32_t order : {ORDER_BGR, ORDER_RGB})
            for (const int32_t width : WIDTHS) {
                SCOPED_TRACE(testing::Message() << bits << " bits, order " << order << ", width " << width);
                TestBitmap source(width, int32_t(ROWS), bits, order);
                ASSERT_EQ(source.Created, RESULT_SUCCESS);
                for (int32_t r = 0; r < int32_t(ROWS); ++r) {
                    Random random{uint32_t(width * 64 + r * 8 + bits + order)};
                    // Fills the whole line, including any padding after the last pixel, so padding
                    // that leaks into a plane is noticed.
                    Bytes row(size_t(source.B.BytesPerLine));
                    for (uint8_t& byte : row)
                        byte = random.Next();
                    source.SetRow(r, row);
                }
                Bytes scalar;
                for (const int level : LEVELS) {
                    ForcedLevel forced(level);
                    SCOPED_TRACE(testing::Message()
                                 << "level " << level << " (runs " << psd::VectorLevel() << ")");
                    SaveSetup setup;
                    setup.Source = &source.B;
                    setup.Bits = bits;
                    // 32 and 64 bits need layers announced; no list
                    setup.LayerCount = bits == 32 || bits == 64 ? 1 : 0;
                    const SaveRun run = Save(setup);
                    ASSERT_EQ(run.Result, RESULT_SUCCESS);
                    if (level == psd::VECTOR_SCALAR) {
                        // Parsing the scalar file ties it to the source pixels. The other levels
                        // then need only a byte comparison, which covers headers and packed
                        // lengths as well as samples.
                        const ParsedPsd parsed = Parse(run.File);
                        ASSERT_EQ(parsed.Error, "");
                        // 24 and 32 bits hold 8-bit samples, giving 3 and 4 channels. The rest
                        // hold 16-bit samples: 16 bits give 1 channel, 48 give 3 and 64 give 4.
                        const int32_t channels = bits == 24 || bits == 32 ? bits / 8 : bits / 16;
                        ASSERT_EQ(parsed.Channels, channels);
                        for (int32_t c = 0; c < channels; ++c)
                            EXPECT_EQ(parsed.Planes[size_t(c)], ExpectedPlane(source, c)) << "channel " << c;
                        scalar = run.File;
                    } else {
                        // Each file is passed as a single row, so the byte number in a message is
                        // the offset in the file.
                        EXPECT_EQ(Difference({run.File}, {scalar}), "");
                    }
                }
            }
}

} // namespace
