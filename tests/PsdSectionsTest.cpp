// The section walk and LocateLayerSection: positions in real layouts, and hostile or truncated lengths.
#include "API/Filters/Psd/Common/Psd.h"
#include "support/MemoryHandle.h"
#include "support/TestSupport.h"

using namespace Vexaworks::Codecs::Psd;

namespace {

// Header read, then the walk, the way the query reaches it.
int32_t Walk(REDIRECTED_HANDLE file, PsdSectionMap* map) {
    // CheckPsdHeader is left out, so a RESULT_BAD_FORMAT seen through this helper comes from the
    // walk over the lengths and not from the header checks.
    PSDHeaderStruct header{};
    const int32_t result = ReadPsdHeader(file, &header);
    return result == RESULT_SUCCESS ? WalkPsdSections(file, header, map) : result;
}

PsdBuilder IndexedBuilder() {
    PsdBuilder b;
    b.ColorMode = PSD_MODE_INDEXED;
    b.Channels = 1;
    b.Rows = 2;
    b.Columns = 3;
    b.ColorModeData = Bytes(768, 0x11);
    b.AddResolution(72, 1, 72, 1);
    b.Compression = 1;
    b.Planes = {Bytes{1, 1, 1, 2, 3, 4}};
    return b;
}

class PsdSectionsTest : public TrackedTest {};

TEST_F(PsdSectionsTest, IndexedFileHasItsResourcesAt798) {
    const Bytes file = IndexedBuilder().Build();
    MemoryHandle in(file);
    PsdSectionMap map{};
    ASSERT_EQ(Walk(in.Handle, &map), RESULT_SUCCESS);
    // 30 header bytes plus 768 of colour data. From there each position follows from the one
    // before: 798 + 4 + 28 = 830, 830 + 4 + 0 = 834, and the two-byte compression word ends at
    // 836.
    EXPECT_EQ(map.ResourcesLengthPosition, 798u);
    EXPECT_EQ(map.ResourcesLength, 28u);
    EXPECT_EQ(map.LayerSectionPosition, 830u);
    EXPECT_EQ(map.LayerSectionLength, 0u);
    EXPECT_EQ(map.CompressionPosition, 834u);
    EXPECT_EQ(map.Compression, 1);
    EXPECT_EQ(map.ImageDataStart, 836u);
    EXPECT_EQ(TellPosition(in.Handle), 836);

    // An arbitrary position inside the header: LocateLayerSection must do its own seeking and then
    // put the handle back here.
    ASSERT_EQ(SeekTo(in.Handle, 5), RESULT_SUCCESS);
    uint64_t layers = 0;
    ASSERT_EQ(LocateLayerSection(in.Handle, &layers), RESULT_SUCCESS);
    EXPECT_EQ(layers, 830u);
    EXPECT_EQ(TellPosition(in.Handle), 5) << "the position is restored";
}

TEST_F(PsdSectionsTest, LayeredFileWithoutResources) {
    PsdBuilder b;
    b.Rows = 2;
    b.Columns = 2;
    BuiltLayer layer;
    layer.Bottom = 2;
    layer.Right = 2;
    layer.Name = "Layer 1";
    layer.Channels = {{0, Bytes(4, 9), 1}, {1, Bytes(4, 8), 0}, {2, Bytes(4, 7), 1}};
    b.Layers = {layer};
    b.Compression = 4; // not one the codec decodes; still recorded
    b.Planes = {Bytes(4, 1), Bytes(4, 2), Bytes(4, 3)};
    const Bytes file = b.Build();
    // LayerSection() starts with its own 4-byte length field, while LayerSectionLength counts only
    // what follows it.
    const uint32_t layerLength = uint32_t(b.LayerSection().size() - 4);
    // With an empty layer section the offsets below would hold even if the walk ignored the
    // length.
    ASSERT_GT(layerLength, 0u);

    MemoryHandle in(file);
    PsdSectionMap map{};
    ASSERT_EQ(Walk(in.Handle, &map), RESULT_SUCCESS);
    EXPECT_EQ(map.ResourcesLengthPosition, 30u);
    EXPECT_EQ(map.ResourcesLength, 0u);
    EXPECT_EQ(map.LayerSectionPosition, 34u);
    EXPECT_EQ(map.LayerSectionLength, layerLength);
    EXPECT_EQ(map.CompressionPosition, 38u + layerLength);
    EXPECT_EQ(map.Compression, 4);
    EXPECT_EQ(map.ImageDataStart, 40u + layerLength);
    // Three planes of 4 bytes follow the image data start, so the file ends exactly 12 bytes
    // later.
    EXPECT_EQ(file.size(), map.ImageDataStart + 12u);

    uint64_t layers = 0;
    ASSERT_EQ(LocateLayerSection(in.Handle, &layers), RESULT_SUCCESS);
    EXPECT_EQ(layers, 34u);
}

struct LengthCase {
    const char* Name;
    size_t Offset; // of the length field patched in an RGB file with no colour data and no resources
    uint32_t Value;
    // The two results differ because LocateLayerSection reads no further than the resources
    // length, whereas the walk goes on through the layer section to the compression word.
    int32_t Walk;
    int32_t Locate;
};

TEST_F(PsdSectionsTest, HostileSectionLengths) {
    // Offsets: colour mode data length 26, resources length 30, layer section length 34.
    const LengthCase cases[] = {
        {"colour data negative", 26, 0x80000000u, RESULT_BAD_FORMAT, RESULT_BAD_FORMAT},
        {"colour data -1", 26, 0xFFFFFFFFu, RESULT_BAD_FORMAT, RESULT_BAD_FORMAT},
        {"colour data reaching 2 GiB", 26, 0x7FFFFFF0u, RESULT_BAD_FORMAT, RESULT_BAD_FORMAT},
        {"colour data past the end", 26, 5000, RESULT_READ_FAILED, RESULT_READ_FAILED},
        {"resources negative", 30, 0x80000000u, RESULT_BAD_FORMAT, RESULT_BAD_FORMAT},
        {"resources reaching 2 GiB", 30, 0x7FFFFFFFu, RESULT_BAD_FORMAT, RESULT_BAD_FORMAT},
        {"resources past the end", 30, 1000, RESULT_READ_FAILED, RESULT_SUCCESS},
        {"layers negative", 34, 0xFFFFFFF0u, RESULT_BAD_FORMAT, RESULT_SUCCESS},
        {"layers reaching 2 GiB", 34, 0x7FFFFFFCu, RESULT_BAD_FORMAT, RESULT_SUCCESS},
        {"layers past the end", 34, 1000, RESULT_READ_FAILED, RESULT_SUCCESS},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes file = PsdBuilder().Build();
        // Guards the patch offsets: they are right only for a file without colour data, resources
        // or layers.
        ASSERT_EQ(file.size(), 40u);
        PatchBE32(file, c.Offset, c.Value);
        MemoryHandle in(file);
        PsdSectionMap map{};
        EXPECT_EQ(Walk(in.Handle, &map), c.Walk);
        ASSERT_EQ(SeekTo(in.Handle, 0), RESULT_SUCCESS);
        uint64_t layers = 0;
        EXPECT_EQ(LocateLayerSection(in.Handle, &layers), c.Locate);
        if (c.Locate == RESULT_SUCCESS) {
            // The resources length moves the answer without being compared to the file size: 34 +
            // 1000 = 1034 is reported although the file has 40 bytes.
            EXPECT_EQ(layers, c.Offset == 30 ? 34u + c.Value : 34u);
            EXPECT_EQ(TellPosition(in.Handle), 0);
        }
    }
}

TEST_F(PsdSectionsTest, TruncatedFilesAreReadFailures) {
    const Bytes full = PsdBuilder().Build(); // 26 header, 4 + 4 + 4 lengths, 2 compression
    struct Cut {
        size_t Size;
        int32_t Walk;
        int32_t Locate;
    };
    // The sizes lie on both sides of each field's end. LocateLayerSection needs 34 bytes, up to
    // the end of the resources length, while the walk needs all 40, so from 34 to 39 only the walk
    // fails.
    const Cut cuts[] = {
        {30, RESULT_READ_FAILED, RESULT_READ_FAILED}, // header accepted, resources length missing
        {33, RESULT_READ_FAILED, RESULT_READ_FAILED},
        {34, RESULT_READ_FAILED, RESULT_SUCCESS}, // layer section length missing
        {37, RESULT_READ_FAILED, RESULT_SUCCESS},
        {38, RESULT_READ_FAILED, RESULT_SUCCESS}, // compression word missing
        {39, RESULT_READ_FAILED, RESULT_SUCCESS},
        {40, RESULT_SUCCESS, RESULT_SUCCESS},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.Size);
        const Bytes file(full.begin(), full.begin() + c.Size);
        MemoryHandle in(file);
        PSDHeaderStruct header{};
        ASSERT_EQ(ReadPsdHeader(in.Handle, &header), RESULT_SUCCESS);
        // The header is accepted at every size, so a failure below belongs to the section lengths
        // or the compression word.
        ASSERT_EQ(CheckPsdHeader(header), RESULT_SUCCESS);
        PsdSectionMap map{};
        EXPECT_EQ(WalkPsdSections(in.Handle, header, &map), c.Walk);
        uint64_t layers = 0;
        EXPECT_EQ(LocateLayerSection(in.Handle, &layers), c.Locate);
    }
}

// The query reads the resolution from a walk that failed further on: what the map holds then.
TEST_F(PsdSectionsTest, FailedWalkKeepsOnlyTheSoundSectionsBeforeTheFault) {
    PsdBuilder b;
    b.AddResolution(72, 1, 72, 1);
    const Bytes full = b.Build(); // resources at 30 (28 bytes), layer section length at 62
    {
        // The layer section length takes up bytes 62 to 65, so a file of 64 bytes ends in the
        // middle of it. Its position is already recorded by then, but nothing behind it is.
        MemoryHandle in(Bytes(full.begin(), full.begin() + 64));
        PsdSectionMap map{};
        EXPECT_EQ(Walk(in.Handle, &map), RESULT_READ_FAILED);
        EXPECT_EQ(map.ResourcesLengthPosition, 30u);
        EXPECT_EQ(map.ResourcesLength, 28u);
        EXPECT_EQ(map.LayerSectionPosition, 62u);
        EXPECT_EQ(map.CompressionPosition, 0u);
    }
    // The first length is negative as a signed value; the second is positive but ends past the
    // signed 32-bit range once the position is added.
    for (uint32_t length : {0x80000000u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(length);
        Bytes file = full;
        PatchBE32(file, 30, length);
        MemoryHandle in(file);
        PsdSectionMap map{};
        EXPECT_EQ(Walk(in.Handle, &map), RESULT_BAD_FORMAT);
        // The position of the length field is recorded even though its value is refused, so a
        // non-zero position alone does not mean that the section can be used.
        EXPECT_EQ(map.ResourcesLengthPosition, 30u);
        EXPECT_EQ(map.ResourcesLength, 0u) << "a refused length is not recorded";
        EXPECT_EQ(map.LayerSectionPosition, 0u);
    }
}

} // namespace
