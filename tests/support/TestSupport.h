// Shared test helpers: a fixture that proves nothing leaks, and a builder of PSD files in memory.
#pragma once

#include "Platform/ImagingKernel/KernelControl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Every codec test derives from this: it clears faults before and checks, after the test, that no
// tracked block and no redirected handle is left.
class TrackedTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

using Bytes = std::vector<uint8_t>;

void AppendBE16(Bytes& out, uint16_t v);
void AppendBE32(Bytes& out, uint32_t v);
void AppendText(Bytes& out, const std::string& text); // the characters, no terminator
void PatchBE32(Bytes& out, size_t offset, uint32_t v);
// The data of a resolution resource (1005): each resolution 16.16 fixed with its unit, width and height
// in inches.
Bytes ResolutionBlock(uint16_t x, uint16_t xUnit, uint16_t y, uint16_t yUnit, uint16_t xFraction = 0,
                      uint16_t yFraction = 0);
// PackBits rows as a reference encoder would write them (independent of the codec's encoder).
Bytes ReferencePackBits(const uint8_t* row, size_t n);

// ZIP image data as a reference writer makes it (independent of the codec's decoder): rows of samples at
// depth 8, 16 or 32 (each row width samples, big-endian), delta-coded per row when predicted (32-bit rows
// split into four byte planes first), then deflated as one stream.
Bytes ReferenceZip(const Bytes& rows, uint32_t width, int depth, bool predicted);
// A 32-bit document's linear float as the codec must encode it, in [0, 1]: clamped (NaN as 0), colour through
// the sRGB transfer curve, alpha as it is. Reference16 is round(65535 x that).
double ReferenceFloatEncoding(float v, bool color);
uint16_t ReferenceFloat16(float v, bool color);
// The prediction alone, applied to rows of width samples.
Bytes ReferencePredict(const Bytes& rows, uint32_t width, int depth);

// A tagged block of additional layer information: "8BIM", the key, the length, the data.
Bytes TaggedBlock(const char* key, const Bytes& data);
// A solid colour fill block (SoCo): a descriptor holding red, green and blue doubles (0..255).
Bytes SolidColourBlock(double red, double green, double blue);
// Vector mask data (the body of a vmsk / vsms block): version 3, flags (bit 0 invert, bit 2 disabled), a path
// fill rule record, the initial fill rule (1: the path starts from a covered canvas), then each subpath's
// length record (knot count, operation: 0 exclude, 1 combine, 2 subtract, 3 intersect, -1 part of the
// component before it) and its knots, and two bytes of padding as writers leave them. Points are fractions
// of the canvas: before, anchor, after, each {x, y}.
struct PathKnotShape {
    double Before[2], Anchor[2], After[2];
};
struct SubpathShape {
    bool Closed;
    int16_t Operation;
    std::vector<PathKnotShape> Knots;
};
Bytes VectorMaskData(const std::vector<SubpathShape>& subpaths, uint32_t flags = 0, bool startFull = false);
// A closed polygon subpath of corner knots at the given canvas fractions {x, y}.
SubpathShape PolygonSubpath(const std::vector<std::pair<double, double>>& corners, int16_t operation = 1,
                            bool closed = true);

// One channel of a layer record as the builder writes it.
struct BuiltChannel {
    int16_t Id;
    Bytes Samples;        // width x height bytes (extent of the channel), top row first
    uint16_t Compression; // 0 raw, 1 PackBits, 2/3 ZIP, anything else written as given with Samples as data
    uint8_t SampleBytes = 1; // bytes per sample (2 for 16-bit, 4 for 32-bit documents): rows are width x this
    bool RawData = false;    // Samples written as they are after the compression word, whatever it is
};

struct BuiltLayer {
    int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
    std::vector<BuiltChannel> Channels;
    std::string BlendKey = "norm";
    uint8_t Opacity = 255;
    uint8_t Clipping = 0;
    uint8_t Flags = 0;
    std::string Name;              // Pascal name bytes
    std::u16string UnicodeName;    // written as a luni block when not empty
    bool WriteUnicodeName = false; // write a luni block even for an empty UnicodeName
    Bytes MaskData;                // raw mask data (0, 20 or 36 bytes usually)
    Bytes BlendingRanges;          // raw blending ranges
    Bytes ExtraBlocks;             // additional layer information after the luni block
};

// Builds a PSD file: header, colour mode data, resources, layer section and composite. Version 2 writes the
// large document's widths: 8-byte layer section, layer info and channel lengths, 4-byte row counts.
struct PsdBuilder {
    uint16_t Version = 1;
    int16_t Channels = 3;
    uint32_t Rows = 1;
    uint32_t Columns = 1;
    int16_t Depth = 8;
    uint16_t ColorMode = 3;
    Bytes ColorModeData;
    Bytes Resources; // the blocks, without the section length
    std::vector<BuiltLayer> Layers;
    int16_t LayerCountOverride = 0; // when not 0, written instead of the number of layers
    Bytes LayerSectionOverride;     // when not empty, written as the whole layer section (with its length)
    // "Lr16" / "Lr32": the layers go into that tagged block after an empty layer info
    std::string LayerBlockKey;
    Bytes BlocksBeforeLayers; // tagged blocks written before that block
    // Ordinary layer info: when not empty, an empty global layer mask information and these tagged blocks
    // (the document's patterns, for one) follow the layer info
    Bytes SectionBlocks;
    uint16_t Compression = 0;  // 2 and 3: the planes as one deflate stream, channel after channel
    std::vector<Bytes> Planes; // one per channel: rows x ((columns * depth + 7) / 8) bytes
    Bytes ImageDataOverride;   // when not empty, written after the compression word instead

    // Adds a resource block.
    void AddResource(uint16_t id, const Bytes& data, const std::string& name = "",
                     const char* signature = "8BIM");
    void AddResolution(uint16_t x, uint16_t xUnit, uint16_t y, uint16_t yUnit);
    void AddAlphaNames(const std::vector<std::u16string>& names);
    Bytes LayerInfo() const;    // layer count, records and channel data
    Bytes LayerSection() const; // with its length field
    Bytes Build() const;
};

// Writes bytes to a fresh file in a per-test temporary directory and returns its path.
std::string WriteTempFile(const std::string& name, const Bytes& bytes);
std::u16string U16(const std::string& utf8);
Bytes ReadFileBytes(const std::string& path);

// The real-file corpus lies outside the repository: PSD_CORPUS_DIR in the environment names it, else the
// build's PSD_CORPUS_DIR setting (by default ../shared/corpus beside the checkout).
std::string CorpusDir();
bool CorpusPresent();
std::string CorpusMissingMessage();
// Under CI=true a missing corpus fails: our own runs must never pass without the real files.
bool CorpusRequired();

// First statement of every test that reads the corpus: skips it (fails it under CI) when it is absent.
#define PSD_REQUIRE_CORPUS()                                                                                 \
    do {                                                                                                     \
        if (!CorpusPresent()) {                                                                              \
            if (CorpusRequired())                                                                            \
                FAIL() << CorpusMissingMessage();                                                            \
            GTEST_SKIP() << CorpusMissingMessage();                                                          \
        }                                                                                                    \
    } while (0)

// The codec's profile answer for the file at path (fltProfile through a disk handle); *bytes receives
// the profile when it is usable. Returns fltProfile's result.
int32_t DescribeProfile(const std::string& path, _PROFILEINFO* info, Bytes* bytes = nullptr);
