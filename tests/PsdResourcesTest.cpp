// Image resource blocks: the block walk over good and lying sections, the resolution reader, the writer.
#include "API/Filters/Psd/Common/Psd.h"
#include "support/MemoryHandle.h"
#include "support/TestSupport.h"

#include <vector>

using namespace Vexaworks::Codecs::Psd;

namespace {

// Put into both resolution fields before the walk, so a field the walk never wrote can be told
// from one it wrote. No successful conversion gives it, since the stored values are read as
// unsigned.
constexpr int32_t UNTOUCHED = -1;

struct WalkCase {
    const char* Name;
    void (*Build)(PsdBuilder& b);
    // 64 bits wide so that 0x80000000 stays a positive value here and is not mistaken for the -1
    // marker; it becomes a 32-bit length only when passed to the walk.
    int64_t SectionLength; // -1: the length of what was built
    size_t FileSize;       // 0: all that was built
    int32_t Result;
    // X and Y are compared after failures as well, because a walk that breaks off may already have
    // stored one of them.
    int32_t X;
    int32_t Y;
};

// The walk over a section of `length` bytes at the start of file, checked against the case; returns
// where the walk left the file.
int64_t ExpectWalk(const Bytes& file, uint32_t length, const WalkCase& c) {
    MemoryHandle in(file);
    _FILEINFO info{};
    info.XResolution = UNTOUCHED;
    info.YResolution = UNTOUCHED;
    EXPECT_EQ(FindResolutionInfo(in.Handle, length, &info), c.Result);
    EXPECT_EQ(info.XResolution, c.X);
    EXPECT_EQ(info.YResolution, c.Y);
    return TellPosition(in.Handle);
}

class PsdResourcesTest : public TrackedTest {};

TEST_F(PsdResourcesTest, FindsTheResolutionBlock) {
    // Unit 1 values are taken as they are, and unit 2 values are multiplied by 2.54 and cut to a
    // whole number: 118 gives 299.72, so 299, and 65535 gives 166458.9, so 166458. Any other unit
    // leaves just its own direction unwritten. The two directions are judged separately, so one
    // can be set without the other.
    const std::vector<WalkCase> cases = {
        {"72 dpi", [](PsdBuilder& b) { b.AddResolution(72, 1, 72, 1); }, -1, 0, RESULT_SUCCESS, 72, 72},
        {"118 px/cm gives 299", [](PsdBuilder& b) { b.AddResolution(118, 2, 118, 2); }, -1, 0, RESULT_SUCCESS,
         299, 299},
        {"largest px/cm", [](PsdBuilder& b) { b.AddResolution(65535, 2, 1, 2); }, -1, 0, RESULT_SUCCESS,
         166458, 2},
        {"fraction ignored",
         [](PsdBuilder& b) { b.AddResource(1005, ResolutionBlock(72, 1, 72, 1, 0x8000)); }, -1, 0,
         RESULT_SUCCESS, 72, 72},
        {"unit 3 horizontal: only Y written", [](PsdBuilder& b) { b.AddResolution(50, 3, 60, 1); }, -1, 0,
         RESULT_SUCCESS, UNTOUCHED, 60},
        {"unit 0 vertical: only X written", [](PsdBuilder& b) { b.AddResolution(50, 1, 60, 0); }, -1, 0,
         RESULT_SUCCESS, 50, UNTOUCHED},
        {"size 14 walked over",
         [](PsdBuilder& b) {
             // A resolution block holds 16 bytes. One cut to 14 is too small to use but is no
             // error: the search goes on, and the values come from the second block with the same
             // id.
             Bytes d = ResolutionBlock(300, 1, 300, 1);
             d.resize(14);
             b.AddResource(1005, d);
             b.AddResolution(72, 1, 96, 1);
         },
         -1, 0, RESULT_SUCCESS, 72, 96},
        {"size 14 only",
         [](PsdBuilder& b) {
             Bytes d = ResolutionBlock(300, 1, 300, 1);
             d.resize(14);
             b.AddResource(1005, d);
         },
         -1, 0, RESULT_SUCCESS, UNTOUCHED, UNTOUCHED},
        {"size 20 read, last 4 skipped, first block used",
         [](PsdBuilder& b) {
             // The first 16 bytes are used and the 4 extra ones skipped. The second block would
             // give 300, so the expected 96 and 97 show that the first usable block wins.
             Bytes d = ResolutionBlock(96, 1, 97, 1);
             d.insert(d.end(), {0xFF, 0xFF, 0xFF, 0xFF});
             b.AddResource(1005, d);
             b.AddResolution(300, 1, 300, 1);
         },
         -1, 0, RESULT_SUCCESS, 96, 97},
        {"odd size 7 skips 8",
         [](PsdBuilder& b) {
             // Data is padded to an even size, so 7 bytes take up 8. Without the pad byte the next
             // block head would be read one byte too early and its signature would not match.
             b.AddResource(1006, Bytes(7, 0x38));
             b.AddResolution(150, 1, 151, 1);
         },
         -1, 0, RESULT_SUCCESS, 150, 151},
        {"name length 5", [](PsdBuilder& b) { b.AddResource(1005, ResolutionBlock(5, 1, 5, 1), "abcde"); },
         -1, 0, RESULT_SUCCESS, 5, 5},
        {"name length 4",
         [](PsdBuilder& b) {
             // The name's length byte and its characters together are padded to an even size: "ab"
             // takes 1 + 2 = 3, so 4 bytes, and "abcd" takes 5, so 6. The "abcde" row needs no
             // pad, as 1 + 5 is already even.
             b.AddResource(1000, Bytes(4, 0), "ab");
             b.AddResource(1005, ResolutionBlock(4, 1, 4, 1), "abcd");
         },
         -1, 0, RESULT_SUCCESS, 4, 4},
        {"other signature walked over",
         [](PsdBuilder& b) {
             b.AddResource(1005, ResolutionBlock(300, 1, 300, 1), "", "MeSa");
             b.AddResolution(72, 1, 72, 1);
         },
         -1, 0, RESULT_SUCCESS, 72, 72},
        {"no resolution block", [](PsdBuilder& b) { b.AddResource(1000, Bytes(10, 1), "x"); }, -1, 0,
         RESULT_SUCCESS, UNTOUCHED, UNTOUCHED},
        {"junk after the block is skipped",
         [](PsdBuilder& b) {
             b.AddResolution(72, 1, 72, 1);
             // Six bytes cannot hold a 12-byte block head. They do no harm here because the
             // resolution was found before them and the rest of the section is skipped unparsed.
             b.Resources.insert(b.Resources.end(), 6, 0xAB);
         },
         -1, 0, RESULT_SUCCESS, 72, 72},
        {"empty section", [](PsdBuilder&) {}, -1, 0, RESULT_SUCCESS, UNTOUCHED, UNTOUCHED},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PsdBuilder b;
        c.Build(b);
        Bytes file = b.Resources;
        // The length is taken before the tail is added, so the tail lies outside the section. A
        // walk that runs too far still finds bytes to read there, and only the final position
        // gives it away.
        const uint32_t length = uint32_t(c.SectionLength < 0 ? file.size() : size_t(c.SectionLength));
        file.insert(file.end(), {'t', 'a', 'i', 'l'});
        EXPECT_EQ(ExpectWalk(file, length, c), int64_t(length)) << "the walk ends at the section's end";
    }
}

TEST_F(PsdResourcesTest, LyingSectionsAreReadFailures) {
    // The smallest block head takes 12 bytes: signature 4, id 2, empty name 2, size 4. So a length
    // of 11 is one too few, and 27 is one short of the 12 + 16 bytes of a resolution block. With
    // the file cut at 20, the first 8 data bytes are there, so X is already stored when the read
    // for Y fails.
    const std::vector<WalkCase> cases = {
        {"section length 11", [](PsdBuilder& b) { b.Resources = Bytes(11, 0); }, -1, 0, RESULT_READ_FAILED,
         UNTOUCHED, UNTOUCHED},
        {"data runs past the section", [](PsdBuilder& b) { b.AddResolution(72, 1, 72, 1); }, 27, 0,
         RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"name runs past the section",
         [](PsdBuilder& b) {
             b.AddResource(1005, ResolutionBlock(1, 1, 1, 1));
             // Byte 6 is the name length, behind the signature and the id. A name of 255
             // characters would need 256 bytes, far more than the 28 of this section.
             b.Resources[6] = 255;
         },
         -1, 0, RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"data size 0xFFFFFFFF",
         [](PsdBuilder& b) {
             b.AddResource(1005, ResolutionBlock(1, 1, 1, 1));
             // Offset 8 is the data size, behind the empty two-byte name. Rounding 0xFFFFFFFF up
             // to even wraps to 0 in 32 bits, which would make the block look empty, so the bound
             // has to hold without that wrap.
             PatchBE32(b.Resources, 8, 0xFFFFFFFFu);
         },
         -1, 0, RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"data size 0x7FFFFFFF",
         [](PsdBuilder& b) {
             b.AddResource(1005, ResolutionBlock(1, 1, 1, 1));
             // Padded to even this becomes 0x80000000, which is negative when held in a signed
             // 32-bit value.
             PatchBE32(b.Resources, 8, 0x7FFFFFFFu);
         },
         -1, 0, RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"tail shorter than a block head",
         [](PsdBuilder& b) {
             b.AddResource(1000, Bytes(2, 0));
             // The first block matches nothing, so the walk still needs a next head and finds only
             // 8 of its 12 bytes.
             b.Resources.insert(b.Resources.end(), 8, 0);
         },
         -1, 0, RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"negative section length", [](PsdBuilder& b) { b.AddResolution(72, 1, 72, 1); }, 0x80000000LL, 0,
         RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"file ends inside the block head", [](PsdBuilder& b) { b.AddResolution(72, 1, 72, 1); }, -1, 9,
         RESULT_READ_FAILED, UNTOUCHED, UNTOUCHED},
        {"file ends inside the data", [](PsdBuilder& b) { b.AddResolution(72, 1, 72, 1); }, -1, 20,
         RESULT_READ_FAILED, 72, UNTOUCHED},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PsdBuilder b;
        c.Build(b);
        const uint32_t length = uint32_t(c.SectionLength < 0 ? b.Resources.size() : size_t(c.SectionLength));
        // Only the file is cut; the length passed on still claims the whole section, so the walk
        // must notice the missing bytes from its reads.
        const Bytes file(b.Resources.begin(),
                         b.Resources.begin() + (c.FileSize ? c.FileSize : b.Resources.size()));
        // The returned position is dropped, as these cases make no demand on where a failed walk
        // leaves the file.
        ExpectWalk(file, length, c);
    }
}

struct ReaderLog {
    std::vector<uint32_t> Sizes;
    int32_t Answer = RESULT_SUCCESS;
};

int32_t LoggingReader(REDIRECTED_HANDLE file, uint32_t paddedSize, void* context) {
    auto* log = static_cast<ReaderLog*>(context);
    log->Sizes.push_back(paddedSize);
    Bytes skip(paddedSize);
    // The reader has to consume all paddedSize bytes, pad byte included, so that the walk goes on
    // at the next block. A failed read takes precedence over the prepared answer.
    const int32_t result = ReadExact(file, skip.data(), paddedSize);
    return result == RESULT_SUCCESS ? log->Answer : result;
}

TEST_F(PsdResourcesTest, WalkHandsTheFirstLargeEnoughBlockToTheReader) {
    PsdBuilder b;
    b.AddResource(1045, Bytes(2, 0));             // below the minimum of 4: walked over
    b.AddResource(1045, Bytes(7, 1), "", "8BIX"); // other signature
    b.AddResource(1045, Bytes(7, 2), "nm");       // handed over with s' = 8
    b.AddResource(1045, Bytes(8, 3));             // only the first match is used
    const Bytes& file = b.Resources;
    {
        MemoryHandle in(file);
        ReaderLog log;
        EXPECT_EQ(WalkResourceBlocks(in.Handle, uint32_t(file.size()), RESOURCE_ALPHA_NAMES_UNICODE, 4,
                                     LoggingReader, &log),
                  RESULT_SUCCESS);
        // The 7-byte block arrives as 8, its padded size, and the single entry shows that the
        // reader was called just once.
        EXPECT_EQ(log.Sizes, std::vector<uint32_t>{8});
        EXPECT_EQ(TellPosition(in.Handle), int64_t(file.size()));
    }
    {
        MemoryHandle in(file);
        ReaderLog log;
        // The read inside the callback still succeeds, so the code returned below is the
        // callback's own answer, passed through the walk unchanged.
        log.Answer = RESULT_NO_MEMORY;
        EXPECT_EQ(WalkResourceBlocks(in.Handle, uint32_t(file.size()), RESOURCE_ALPHA_NAMES_UNICODE, 4,
                                     LoggingReader, &log),
                  RESULT_NO_MEMORY);
    }
}

TEST_F(PsdResourcesTest, IndexedFileResolutionFoundAfterTheColourData) {
    PsdBuilder b;
    b.ColorMode = PSD_MODE_INDEXED;
    b.Channels = 1;
    b.ColorModeData = Bytes(768, 0x42);
    b.AddResource(1000, Bytes(3, 0));
    b.AddResolution(118, 2, 300, 1);
    const Bytes file = b.Build();
    MemoryHandle in(file);
    PSDHeaderStruct header{};
    ASSERT_EQ(ReadPsdHeader(in.Handle, &header), RESULT_SUCCESS);
    PsdSectionMap map{};
    ASSERT_EQ(WalkPsdSections(in.Handle, header, &map), RESULT_SUCCESS);
    ASSERT_EQ(map.ResourcesLengthPosition, 798u);
    // ResourcesLengthPosition points at the length field itself, so 4 more bytes lead to the first
    // block, where the walk has to start.
    ASSERT_EQ(SeekTo(in.Handle, map.ResourcesLengthPosition + 4), RESULT_SUCCESS);
    _FILEINFO info{};
    EXPECT_EQ(FindResolutionInfo(in.Handle, map.ResourcesLength, &info), RESULT_SUCCESS);
    EXPECT_EQ(info.XResolution, 299);
    EXPECT_EQ(info.YResolution, 300);
    EXPECT_EQ(TellPosition(in.Handle), int64_t(map.LayerSectionPosition));
}

TEST_F(PsdResourcesTest, WritesTheResolutionSectionExactly) {
    struct WriteCase {
        int32_t X, Y;
        uint8_t XHigh, XLow, YHigh, YLow;
    };
    // Only the low 16 bits of a resolution reach the file: 70000 is 0x11170 and is written as
    // 0x1170, which is 4464, and -1 is written as 0xFFFF.
    const WriteCase cases[] = {
        {96, 72, 0x00, 0x60, 0x00, 0x48},
        {70000, 300, 0x11, 0x70, 0x01, 0x2C},
        {0, -1, 0x00, 0x00, 0xFF, 0xFF},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.X);
        _BITMAPHANDLE bitmap{};
        bitmap.XResolution = c.X;
        bitmap.YResolution = c.Y;
        MemoryHandle out(KernelControl::CreateMemoryFile());
        ASSERT_EQ(WriteResolutionResources(out.Handle, &bitmap), RESULT_SUCCESS);
        const Bytes written = KernelControl::MemoryFileContents(out.Handle);
        // 0x1C is the section length, 12 bytes of head plus 16 of data, and 0x03ED is the id 1005.
        // Each direction then has its whole number, a zero fraction and two unit words set to 1.
        const Bytes expected = {0x00, 0x00, 0x00,    0x1C,   '8',  'B',     'I',    'M',  0x03, 0xED, 0x00,
                                0x00, 0x00, 0x00,    0x00,   0x10, c.XHigh, c.XLow, 0x00, 0x00, 0x00, 0x01,
                                0x00, 0x01, c.YHigh, c.YLow, 0x00, 0x00,    0x00,   0x01, 0x00, 0x01};
        ASSERT_EQ(written, expected);

        // What was written reads back through the walk.
        MemoryHandle in(written);
        uint32_t length = 0;
        ASSERT_EQ(ReadBE32(in.Handle, &length), RESULT_SUCCESS);
        _FILEINFO info{};
        EXPECT_EQ(FindResolutionInfo(in.Handle, length, &info), RESULT_SUCCESS);
        EXPECT_EQ(info.XResolution, (c.XHigh << 8) | c.XLow);
        EXPECT_EQ(info.YResolution, (c.YHigh << 8) | c.YLow);
    }
}

TEST_F(PsdResourcesTest, EveryPieceOfTheSectionIsItsOwnCheckedWrite) {
    _BITMAPHANDLE bitmap{};
    bitmap.XResolution = 96;
    bitmap.YResolution = 96;
    // Section length, signature, id, name, size, data: six writes, each of which may come up short.
    for (uint64_t failing = 1; failing <= 7; ++failing) {
        SCOPED_TRACE(failing);
        MemoryHandle out(KernelControl::CreateMemoryFile());
        KernelControl::ShortWriteAt(failing);
        // The fault is armed for one write per round. In round 7 it is never reached, which shows
        // that no seventh write exists; a piece split in two would make that round fail.
        EXPECT_EQ(WriteResolutionResources(out.Handle, &bitmap),
                  failing <= 6 ? RESULT_WRITE_FAILED : RESULT_SUCCESS);
        // In the last round the fault has not gone off, so it has to be disarmed before other
        // writes are made.
        KernelControl::ClearFaults();
    }
}

TEST_F(PsdResourcesTest, OddSizedBlockGetsItsPadByte) {
    MemoryHandle out(KernelControl::CreateMemoryFile());
    const uint8_t data[3] = {7, 8, 9};
    ASSERT_EQ(WriteResourceBlock(out.Handle, 1000, 3, data), RESULT_SUCCESS);
    const Bytes written = KernelControl::MemoryFileContents(out.Handle);
    // The size field keeps the real size 3, and the zero byte after the data is extra. It cannot
    // come from data, which holds only three bytes.
    EXPECT_EQ(written, (Bytes{'8', 'B', 'I', 'M', 0x03, 0xE8, 0, 0, 0, 0, 0, 3, 7, 8, 9, 0}));
}

} // namespace
