// The kernel's row colour converter: CMYK through a profile or the plain formula, Lab through
// LittleCMS, parameter checks, output extent, handles and concurrent use.
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

namespace {

// These paths serve both as input and as expected values: tests compare them character for
// character with what CmykProfileInUse reports. GS_CMYK is also the answer ProfileSearchOrder
// expects when neither the setting nor the environment names a usable profile.
const char* const GS_CMYK = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
const char* const GS_PS_CMYK = "/usr/share/color/icc/ghostscript/ps_cmyk.icc";
const char* const GS_RGB = "/usr/share/color/icc/ghostscript/default_rgb.icc";

// True for anything stat can reach, a directory included; it says nothing about whether the
// content is a usable profile.
bool Exists(const char* path) {
    struct stat info;
    return ::stat(path, &info) == 0;
}

class ColorConverterTest : public TrackedTest {
  protected:
    // The settings and environment variables belong to the process, not to the fixture, so a value
    // left behind would change the colours of later tests. GoogleTest also runs this after a
    // failed ASSERT or a skip, which is why the tests themselves do not restore anything.
    void TearDown() override {
        KernelControl::SetCmykFormulaOnly(false);
        KernelControl::SetCmykProfilePath("");
        KernelControl::SetCmykProfileOverride("");
        KernelControl::SetExactColorTransforms(false);
        KernelControl::ForceVectorLevel(-1);
        ::unsetenv("PSD_CMYK_PROFILE");
        ::unsetenv("PSD_EXACT_COLOR");
        TrackedTest::TearDown();
    }

    // The parameter record as the loader fills it (the blocks it points to are not read).
    static _CONVERSION_PARAMS Params(uint32_t kind) {
        // Value initialisation leaves SourceProfile null and its size 0, which stands for a
        // document without a profile; Convert fills the two in when it is given one.
        _CONVERSION_PARAMS params{};
        params.StructSize = CONVERSION_PARAMS_SIZE;
        params.Method = kind;
        params.SourceKind = kind;
        params.SampleBits = 8;
        return params;
    }

    // Runs one converter through its whole life, from init through convert to free, and checks
    // each result. A new handle per call matters to the tests that change a KernelControl setting
    // between two calls, since the next call then initialises under the new setting.
    static Bytes Convert(int32_t kind, const Bytes& source, int32_t width, int32_t rows = 1,
                         const Bytes& documentProfile = Bytes()) {
        // The record's kind has its own numbering: 2 goes with CMYK and 1 with Lab.
        _CONVERSION_PARAMS params = Params(kind == CLR_KIND_CMYK ? 2 : 1);
        if (!documentProfile.empty()) {
            params.SourceProfile = documentProfile.data();
            params.SourceProfileSize = uint32_t(documentProfile.size());
        }
        HCOLORCONVERTER converter = nullptr;
        EXPECT_EQ(V_ClrInit(&converter, kind, CLR_KIND_RGB, &params), RESULT_SUCCESS);
        // Four guard bytes of 0xEE follow the pixels and reveal a write past the end. They also
        // keep the buffer non-empty at width 0, so the target pointer is still valid then.
        Bytes target(size_t(width) * size_t(rows) * 3 + 4, 0xEE);
        // The two trailing zeros go with tightly packed rows. For two CMYK rows of two pixels, the
        // second row is read from source byte 8 and written at target byte 6.
        EXPECT_EQ(V_ClrConvert(converter, source.data(), target.data(), width, rows, 0, 0), RESULT_SUCCESS);
        EXPECT_EQ(V_ClrFree(converter), RESULT_SUCCESS);
        // Exactly width x rows pixels of three bytes are written.
        EXPECT_EQ(Bytes(target.end() - 4, target.end()), Bytes(4, 0xEE));
        target.resize(target.size() - 4);
        return target;
    }
};

TEST_F(ColorConverterTest, InitRefusesBadArguments) {
    _CONVERSION_PARAMS params = Params(2);
    _CONVERSION_PARAMS small = Params(2);
    // Shorter than the CONVERSION_PARAMS_SIZE that Params sets, while the other fields stay valid,
    // so only the size can be the reason for the refusal.
    small.StructSize = 100;
    struct Case {
        const char* What;
        int32_t Source, Target;
        const _CONVERSION_PARAMS* Params;
    } cases[] = {
        {"no record", CLR_KIND_CMYK, CLR_KIND_RGB, nullptr},
        {"short record", CLR_KIND_CMYK, CLR_KIND_RGB, &small},
        {"RGB source", CLR_KIND_RGB, CLR_KIND_RGB, &params},
        {"unknown source", 3, CLR_KIND_RGB, &params},
        {"CMYK target", CLR_KIND_CMYK, CLR_KIND_CMYK, &params},
    };
    for (const Case& c : cases) {
        // Starts as a non-null pointer so that the check below proves a refused init clears the
        // handle. A null start would pass even if the handle were never touched.
        HCOLORCONVERTER converter = reinterpret_cast<HCOLORCONVERTER>(&params);
        EXPECT_LT(V_ClrInit(&converter, c.Source, c.Target, c.Params), 0) << c.What;
        EXPECT_EQ(converter, nullptr) << c.What;
    }
    EXPECT_LT(V_ClrInit(nullptr, CLR_KIND_CMYK, CLR_KIND_RGB, &params), 0);
    // Makes the first allocation from here on fail. With valid arguments the result must then be
    // the specific out-of-memory code, and the handle must stay null.
    KernelControl::FailAllocationAt(1);
    HCOLORCONVERTER converter = nullptr;
    EXPECT_EQ(V_ClrInit(&converter, CLR_KIND_LAB, CLR_KIND_RGB, &params), RESULT_NO_MEMORY);
    EXPECT_EQ(converter, nullptr);
}

// The expected values follow (255 - ink) * (255 - black) / 255, rounded to nearest. Inks 55, 0, 0,
// 55 give 200 * 200 / 255 = 156.9 for red, hence 157: truncation would give 156, and subtracting
// both inks from 255 would give 145.
TEST_F(ColorConverterTest, CmykFormulaWithoutProfile) {
    KernelControl::SetCmykFormulaOnly(true);
    EXPECT_EQ(KernelControl::CmykProfileInUse(), "");
    struct Case {
        Bytes Inks; // cyan, magenta, yellow, black; 0 = no ink
        Bytes Rgb;
    } cases[] = {
        {{0, 0, 0, 0}, {255, 255, 255}},     {{255, 255, 255, 255}, {0, 0, 0}},
        {{0, 0, 0, 255}, {0, 0, 0}},         {{255, 0, 0, 0}, {0, 255, 255}},
        {{0, 255, 0, 0}, {255, 0, 255}},     {{0, 0, 255, 0}, {255, 255, 0}},
        {{100, 50, 25, 0}, {155, 205, 230}}, {{0, 0, 0, 128}, {127, 127, 127}},
        {{55, 0, 0, 55}, {157, 200, 200}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Convert(CLR_KIND_CMYK, c.Inks, 1), c.Rgb) << int(c.Inks[0]) << "," << int(c.Inks[3]);
}

TEST_F(ColorConverterTest, CmykThroughAProfile) {
    if (!Exists(GS_CMYK))
        GTEST_SKIP() << "no CMYK profile installed";
    KernelControl::SetCmykProfilePath(GS_CMYK);
    EXPECT_EQ(KernelControl::CmykProfileInUse(), GS_CMYK);
    // Six pixels in one row: no ink, black alone, cyan, magenta, yellow, then all four inks full.
    // The pixel lambda below cuts the three bytes of one of them out of the result.
    Bytes rgb =
        Convert(CLR_KIND_CMYK,
                {0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 255}, 6);
    auto pixel = [&](int i) { return Bytes(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3); };
    for (uint8_t v : pixel(0))
        EXPECT_GE(v, 250) << "paper white";
    for (uint8_t v : pixel(1))
        EXPECT_LE(v, 60) << "black ink";
    // The limits are loose because the exact bytes depend on the installed profile. What they pin
    // down is the channel order: each ink must darken its own complement and leave another channel
    // bright.
    EXPECT_LT(pixel(2)[0], 100) << "cyan has little red";
    EXPECT_GT(pixel(2)[2], 180);
    EXPECT_LT(pixel(3)[1], 100) << "magenta has little green";
    EXPECT_GT(pixel(3)[0], 180);
    EXPECT_LT(pixel(4)[2], 100) << "yellow has little blue";
    EXPECT_GT(pixel(4)[1], 180);
    for (uint8_t v : pixel(5))
        EXPECT_LE(v, 40) << "all inks";
    // The profile changes the result: it is not the formula.
    EXPECT_NE(pixel(2), (Bytes{0, 255, 255}));
}

// The precomputed table against the profile's exact transform over a sweep of every ink (every 9th level and
// 255, each with the others at all those levels), at the scalar and the AVX2 level; and the settings that
// keep the exact transform.
TEST_F(ColorConverterTest, CmykTableStaysWithinTwoLevelsOfTheProfile) {
    if (!Exists(GS_CMYK))
        GTEST_SKIP() << "no CMYK profile installed";
    KernelControl::SetCmykProfilePath(GS_CMYK);
    std::vector<uint8_t> levels;
    // The loop gives 0, 9, ... 252, which is 29 levels; 255 is not a multiple of 9 and is added
    // separately, so full ink is covered. Thirty levels in four inks make 30^4 = 810000 pixels.
    for (int v = 0; v < 255; v += 9)
        levels.push_back(uint8_t(v));
    levels.push_back(255);
    Bytes inks;
    for (uint8_t c : levels)
        for (uint8_t m : levels)
            for (uint8_t y : levels)
                for (uint8_t k : levels)
                    inks.insert(inks.end(), {c, m, y, k});
    const int32_t width = int32_t(inks.size() / 4);
    // An ASSERT, because without the table the comparison further down would set the exact
    // transform against itself and pass without testing anything.
    ASSERT_TRUE(KernelControl::CmykTableInUse());
    // Level 0 forces the scalar code and -1 hands the choice back to the kernel, so on a machine
    // without vector support both runs may take the same path.
    KernelControl::ForceVectorLevel(0);
    const Bytes scalar = Convert(CLR_KIND_CMYK, inks, width);
    KernelControl::ForceVectorLevel(-1);
    const Bytes vector = Convert(CLR_KIND_CMYK, inks, width);
    EXPECT_EQ(scalar, vector) << "every vector level gives the scalar bytes";

    KernelControl::SetExactColorTransforms(true);
    EXPECT_FALSE(KernelControl::CmykTableInUse());
    const Bytes exact = Convert(CLR_KIND_CMYK, inks, width);
    // Two measures are needed: the largest error alone would accept a table that is off by one
    // everywhere. With 2430000 output bytes, fewer than 243000 may differ at all.
    int worst = 0;
    size_t differing = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        worst = std::max(worst, std::abs(int(vector[i]) - int(exact[i])));
        differing += vector[i] != exact[i];
    }
    EXPECT_LE(worst, 2);
    EXPECT_LT(differing, exact.size() / 10) << "the table follows the transform, it does not just come near";

    // The setting goes back to false first, so that the environment variable alone decides the
    // next result. The value counts and not just its presence: "1" keeps the exact transform,
    // while "0" gives the table again.
    KernelControl::SetExactColorTransforms(false);
    ::setenv("PSD_EXACT_COLOR", "1", 1);
    EXPECT_FALSE(KernelControl::CmykTableInUse());
    EXPECT_EQ(Convert(CLR_KIND_CMYK, inks, width), exact) << "$PSD_EXACT_COLOR keeps the exact transform";
    ::setenv("PSD_EXACT_COLOR", "0", 1);
    EXPECT_TRUE(KernelControl::CmykTableInUse());
}

TEST_F(ColorConverterTest, ProfileSearchOrder) {
    if (!Exists(GS_CMYK) || !Exists(GS_PS_CMYK) || !Exists(GS_RGB))
        GTEST_SKIP() << "ghostscript profiles not installed";
    // Two hundred equal bytes form a file that exists and can be read but is no ICC profile, which
    // separates this case from the missing file.
    std::string garbage = WriteTempFile("garbage.icc", Bytes(200, 0x42));
    struct Case {
        const char* What;
        std::string Set, Env, Expected;
    } cases[] = {
        {"explicit path first", GS_PS_CMYK, GS_CMYK, GS_PS_CMYK},
        {"environment next", "", GS_PS_CMYK, GS_PS_CMYK},
        {"system profile last", "", "", GS_CMYK},
        {"missing file skipped", "/nonexistent/profile.icc", GS_PS_CMYK, GS_PS_CMYK},
        {"not a profile skipped", garbage, "", GS_CMYK},
        {"RGB profile skipped", GS_RGB, GS_RGB, GS_CMYK},
    };
    // Each case sets or clears both sources, so nothing carries over from the case before. In the
    // last one both name an RGB profile, and the search has to pass over the two of them to reach
    // the system profile.
    for (const Case& c : cases) {
        KernelControl::SetCmykProfilePath(c.Set);
        if (c.Env.empty())
            ::unsetenv("PSD_CMYK_PROFILE");
        else
            ::setenv("PSD_CMYK_PROFILE", c.Env.c_str(), 1);
        EXPECT_EQ(KernelControl::CmykProfileInUse(), c.Expected) << c.What;
    }
}

TEST_F(ColorConverterTest, LabThroughTheD50Profile) {
    struct Case {
        const char* What;
        // For example, sRGB red is about L 54, a 81, b 70 under D50, stored as 54 * 255 / 100 =
        // 138, 81 + 128 = 209 and 70 + 128 = 198.
        Bytes Lab; // document encoding: L * 255 / 100, a + 128, b + 128
        Bytes Rgb;
        // White and black must be exact. The others get some room, because whole-byte Lab values
        // only come near the colour they stand for.
        int Tolerance;
    } cases[] = {
        {"white", {255, 128, 128}, {255, 255, 255}, 0},
        {"black", {0, 128, 128}, {0, 0, 0}, 0},
        {"mid grey is neutral", {138, 128, 128}, {131, 131, 131}, 6},
        {"sRGB red", {138, 209, 198}, {255, 0, 0}, 12},
        {"sRGB green", {224, 49, 209}, {0, 255, 0}, 12},
    };
    for (const Case& c : cases) {
        Bytes rgb = Convert(CLR_KIND_LAB, c.Lab, 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(rgb[size_t(i)], c.Rgb[size_t(i)], c.Tolerance) << c.What << " channel " << i;
    }
}

TEST_F(ColorConverterTest, RowsOverlapsAndHandles) {
    KernelControl::SetCmykFormulaOnly(true);
    // Two rows of two pixels in one call.
    EXPECT_EQ(Convert(CLR_KIND_CMYK, {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0}, 2, 2),
              (Bytes{255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0}));
    // Zero width succeeds even though an empty source may have a null data pointer. The null
    // source further down is refused because there a pixel is asked for.
    EXPECT_TRUE(Convert(CLR_KIND_CMYK, {}, 0).empty());

    _CONVERSION_PARAMS params = Params(2);
    HCOLORCONVERTER converter = nullptr;
    ASSERT_EQ(V_ClrInit(&converter, CLR_KIND_CMYK, CLR_KIND_RGB, &params), RESULT_SUCCESS);
    // In place over the source row, as a caller converting a row buffer into itself would.
    Bytes row = {100, 50, 25, 0, 255, 255, 255, 255, 0, 0, 0, 0};
    ASSERT_EQ(V_ClrConvert(converter, row.data(), row.data(), 3, 1, 0, 0), RESULT_SUCCESS);
    // In-place conversion works out because the output is narrower: pixel i is written up to byte
    // 3i + 2 while pixel i + 1 is read from byte 4i + 4. The last three bytes of the row are left
    // out of the comparison.
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 9), (Bytes{155, 205, 230, 0, 0, 0, 255, 255, 255}));
    EXPECT_LT(V_ClrConvert(converter, nullptr, row.data(), 1, 1, 0, 0), 0);
    EXPECT_LT(V_ClrConvert(converter, row.data(), row.data(), -1, 1, 0, 0), 0);
    EXPECT_EQ(V_ClrFree(converter), RESULT_SUCCESS);
    EXPECT_LT(V_ClrConvert(converter, row.data(), row.data(), 1, 1, 0, 0), 0); // released handle
    // Freeing twice must come back as an error, so the kernel has to recognise a handle it has
    // already released instead of following it.
    EXPECT_LT(V_ClrFree(converter), 0);
    EXPECT_LT(V_ClrFree(nullptr), 0);
}

TEST_F(ColorConverterTest, OneHandleServesSeveralThreads) {
    for (int32_t kind : {CLR_KIND_CMYK, CLR_KIND_LAB}) {
        const int32_t width = 4096;
        const size_t step = kind == CLR_KIND_CMYK ? 4 : 3;
        Bytes source(width * step);
        // Mixes two step widths, so neighbouring pixels differ and a result written at the wrong
        // place would show.
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(i * 7 + i / 5);
        // The reference comes from a single thread with a handle of its own, before the shared
        // handle exists.
        Bytes expected = Convert(kind, source, width);
        _CONVERSION_PARAMS params = Params(kind == CLR_KIND_CMYK ? 2 : 1);
        HCOLORCONVERTER converter = nullptr;
        ASSERT_EQ(V_ClrInit(&converter, kind, CLR_KIND_RGB, &params), RESULT_SUCCESS);
        // Sized before any thread starts, since each thread keeps a pointer to its element and
        // growing the vector would move the elements.
        std::vector<Bytes> results(4, Bytes(expected.size()));
        std::vector<std::thread> threads;
        // The pointer is captured by value because the loop variable changes; converter, source
        // and width are captured by reference and outlive the threads, which are joined below.
        // Return codes are not checked inside the threads, but a call that wrote nothing leaves
        // zeros that differ from the reference.
        for (auto& result : results)
            threads.emplace_back([&, out = &result] {
                for (int i = 0; i < 20; ++i)
                    V_ClrConvert(converter, source.data(), out->data(), width, 1, 0, 0);
            });
        for (auto& thread : threads)
            thread.join();
        // Only after the joins: freeing earlier would take the handle away from threads still
        // converting.
        V_ClrFree(converter);
        for (const Bytes& result : results)
            EXPECT_EQ(result, expected) << kind;
    }
}

} // namespace

// Which CMYK profile a converter uses: the override, then the document's own when LittleCMS opens it as a
// CMYK profile, then the fallback, then the formula; each shows in the colours it gives.
TEST_F(ColorConverterTest, CmykProfileOrderOverrideDocumentFallback) {
    const std::string fallback = "/usr/share/color/icc/ghostscript/ps_cmyk.icc";
    const std::string own = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
    const std::string grey = "/usr/share/color/icc/ghostscript/default_gray.icc";
    const Bytes document = ReadFileBytes(own), greyProfile = ReadFileBytes(grey);
    if (ReadFileBytes(fallback).empty() || document.empty() || greyProfile.empty())
        GTEST_SKIP() << "ghostscript's ICC profiles (libgs-common) are not installed";
    Bytes inks;
    // Spreads the inks over the byte range without random numbers: pixel 1 has 37, 108, 179 and
    // 250, and larger sums wrap at 256.
    for (int i = 0; i < 64; ++i)
        for (int k = 0; k < 4; ++k)
            inks.push_back(uint8_t((i * 37 + k * 71) % 256));
    // Sets the fallback path first and converts afterwards, as the converter made inside Convert
    // picks its profile at init. An empty profile means that the document carries none.
    auto with = [&](const std::string& fallbackPath, const Bytes& profile) {
        KernelControl::SetCmykProfilePath(fallbackPath);
        return Convert(CLR_KIND_CMYK, inks, 64, 1, profile);
    };
    KernelControl::SetCmykFormulaOnly(true);
    const Bytes formula = with("", {});
    KernelControl::SetCmykFormulaOnly(false);
    const Bytes byFallback = with(fallback, {}), byOwn = with(own, {});
    // The checks below recognise the profile in use by its colours alone, so the baselines must
    // differ. If two of them were equal, a wrong choice would go unnoticed.
    ASSERT_NE(byFallback, byOwn);
    ASSERT_NE(byFallback, formula);

    EXPECT_EQ(with(fallback, document), byOwn) << "the document's profile before the fallback";
    EXPECT_EQ(with(fallback, Bytes(300, 0xAB)), byFallback) << "garbage: the fallback";
    EXPECT_EQ(with(fallback, greyProfile), byFallback) << "a grey profile: the fallback";
    KernelControl::SetCmykProfileOverride(fallback);
    // The fallback path is empty here, so these colours can only have come from the override.
    EXPECT_EQ(with("", document), byFallback) << "the override before the document's profile";
    KernelControl::SetCmykProfileOverride(grey);
    // An unusable override does not end the search or fail the init: the document's own profile is
    // next in line and wins over the fallback.
    EXPECT_EQ(with(fallback, document), byOwn) << "an override that is no CMYK profile is passed over";
    KernelControl::SetCmykProfileOverride("");
    KernelControl::SetCmykFormulaOnly(true);
    EXPECT_EQ(with(fallback, document), formula) << "formula only: every profile ignored";
}
