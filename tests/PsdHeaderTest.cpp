// The 30-byte header piece: byte layout both ways, the query's checks in their order, the channel clamp.
#include "API/Filters/Psd/Common/Psd.h"
#include "support/MemoryHandle.h"
#include "support/TestSupport.h"

#include <cstring>

using namespace Vexaworks::Codecs::Psd;

namespace {

// The check and clamp cases start from a fresh copy of this header, which CheckPsdHeader accepts
// unchanged, so a case sets only the fields it is about. The h{} clears Reserved and
// ColorModeDataLength, which are encoded to bytes as well.
PSDHeaderStruct ValidHeader() {
    PSDHeaderStruct h{};
    std::memcpy(h.Signature, "8BPS", 4);
    h.Version = 1;
    h.Channels = 3;
    h.Rows = 4;
    h.Columns = 5;
    h.Depth = 8;
    h.ColorMode = PSD_MODE_RGB;
    return h;
}

class PsdHeaderTest : public TrackedTest {};

TEST_F(PsdHeaderTest, DecodesAndEncodesEveryFieldBigEndian) {
    // Offsets: signature 0, version 4, reserved 6, channels 12, rows 14, columns 18, depth 22,
    // mode 24, colour data length 26. Neighbouring bytes mostly differ, so a swapped byte order or
    // a shifted field shows up in the comparisons.
    const uint8_t bytes[PSD_HEADER_BYTES] = {'8',  'B',  'P',  'S',  0x00, 0x01, 1,    2,    3,    4,
                                             5,    6,    0xFF, 0xFE, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                                             0xDE, 0xF0, 0x80, 0x10, 0x00, 0x09, 0x00, 0x00, 0x03, 0x00};
    PSDHeaderStruct h{};
    DecodePsdHeader(bytes, &h);
    EXPECT_EQ(std::memcmp(h.Signature, "8BPS", 4), 0);
    EXPECT_EQ(h.Version, 1);
    EXPECT_EQ(h.Reserved[0], 1);
    EXPECT_EQ(h.Reserved[5], 6);
    EXPECT_EQ(h.Channels, -2);
    EXPECT_EQ(h.Rows, 0x12345678u);
    EXPECT_EQ(h.Columns, 0x9ABCDEF0u);
    // 0x80 0x10 is 32784 unsigned, and 32784 - 65536 = -32752 as a signed 16-bit value. Decoding
    // passes such a depth through; refusing it is left to CheckPsdHeader.
    EXPECT_EQ(h.Depth, int16_t(-32752));
    EXPECT_EQ(h.ColorMode, PSD_MODE_LAB);
    EXPECT_EQ(h.ColorModeDataLength, 768u);

    uint8_t again[PSD_HEADER_BYTES];
    // The reserved bytes 1 to 6 have to survive too, so the encoder must take them from the struct
    // and not write zeros.
    EncodePsdHeader(h, again);
    EXPECT_EQ(Bytes(again, again + PSD_HEADER_BYTES), Bytes(bytes, bytes + PSD_HEADER_BYTES));
}

TEST_F(PsdHeaderTest, ReadsTheHeaderFromTheFileStart) {
    PsdBuilder b;
    b.Channels = 4;
    b.Rows = 300;
    b.Columns = 70000;
    b.Depth = 16;
    b.ColorMode = PSD_MODE_CMYK;
    const Bytes file = b.Build();
    MemoryHandle in(file);
    // Starting at 20 shows that ReadPsdHeader goes to the file start by itself, whatever position
    // the handle had.
    ASSERT_EQ(SeekTo(in.Handle, 20), RESULT_SUCCESS);
    PSDHeaderStruct h{};
    ASSERT_EQ(ReadPsdHeader(in.Handle, &h), RESULT_SUCCESS);
    EXPECT_EQ(h.Channels, 4);
    EXPECT_EQ(h.Rows, 300u);
    EXPECT_EQ(h.Columns, 70000u);
    EXPECT_EQ(h.Depth, 16);
    EXPECT_EQ(h.ColorMode, PSD_MODE_CMYK);
    EXPECT_EQ(h.ColorModeDataLength, 0u);
    // The colour data length at 26 to 29 belongs to the header piece, so the read ends at 30, just
    // behind it.
    EXPECT_EQ(TellPosition(in.Handle), 30);
    EXPECT_EQ(CheckPsdHeader(h), RESULT_SUCCESS);
}

TEST_F(PsdHeaderTest, ShortHeaderIsAReadFailure) {
    const Bytes file = PsdBuilder().Build();
    {
        MemoryHandle in(Bytes(file.begin(), file.begin() + 29));
        PSDHeaderStruct h{};
        EXPECT_EQ(ReadPsdHeader(in.Handle, &h), RESULT_READ_FAILED);
    }
    {
        MemoryHandle in(file);
        PSDHeaderStruct h{};
        // The file is complete this time, so the failure can only come from the first read being
        // made to come up short.
        KernelControl::ShortReadAt(1);
        EXPECT_EQ(ReadPsdHeader(in.Handle, &h), RESULT_READ_FAILED);
    }
}

struct CheckCase {
    const char* Name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*Change)(PSDHeaderStruct&);
    int32_t Expected;
};

TEST_F(PsdHeaderTest, ChecksRunInOrder) {
    // Rows with two faults fix the order of the checks: signature and version come before mode 7,
    // and mode 7 before depth and channels. The result code tells which check answered first.
    const std::vector<CheckCase> cases = {
        {"valid RGB", [](PSDHeaderStruct&) {}, RESULT_SUCCESS},
        {"1-bit bitmap",
         [](PSDHeaderStruct& h) {
             h.Depth = 1;
             h.Channels = 1;
             h.ColorMode = PSD_MODE_BITMAP;
         },
         RESULT_SUCCESS},
        {"Lab", [](PSDHeaderStruct& h) { h.ColorMode = PSD_MODE_LAB; }, RESULT_SUCCESS},
        {"duotone",
         [](PSDHeaderStruct& h) {
             h.ColorMode = PSD_MODE_DUOTONE;
             h.Channels = 1;
         },
         RESULT_SUCCESS},
        {"first byte wrong", [](PSDHeaderStruct& h) { h.Signature[0] = '7'; }, RESULT_BAD_FORMAT},
        {"last byte not S", [](PSDHeaderStruct& h) { h.Signature[3] = 'B'; }, RESULT_BAD_FORMAT},
        {"lower case", [](PSDHeaderStruct& h) { h.Signature[1] = 'b'; }, RESULT_BAD_FORMAT},
        {"signature before mode 7",
         [](PSDHeaderStruct& h) {
             h.Signature[3] = 's';
             h.ColorMode = PSD_MODE_MULTICHANNEL;
         },
         RESULT_BAD_FORMAT},
        {"version 2 (large document)", [](PSDHeaderStruct& h) { h.Version = 2; }, RESULT_SUCCESS},
        {"large document of 300000 x 300000",
         [](PSDHeaderStruct& h) {
             h.Version = 2;
             // 300000 is the last accepted size in both directions. The limit belongs to version 2
             // alone: the version 1 row with 300001 columns passes.
             h.Rows = h.Columns = 300000;
         },
         RESULT_SUCCESS},
        {"large document of 300001 rows",
         [](PSDHeaderStruct& h) {
             h.Version = 2;
             h.Rows = 300001;
         },
         RESULT_BAD_FORMAT},
        {"large document of 300001 columns",
         [](PSDHeaderStruct& h) {
             h.Version = 2;
             h.Columns = 300001;
         },
         RESULT_BAD_FORMAT},
        {"version 1 of 300001 columns", [](PSDHeaderStruct& h) { h.Columns = 300001; }, RESULT_SUCCESS},
        {"version 0", [](PSDHeaderStruct& h) { h.Version = 0; }, RESULT_BAD_FORMAT},
        {"version 3", [](PSDHeaderStruct& h) { h.Version = 3; }, RESULT_BAD_FORMAT},
        {"version before mode 7",
         [](PSDHeaderStruct& h) {
             h.Version = 3;
             h.ColorMode = PSD_MODE_MULTICHANNEL;
         },
         RESULT_BAD_FORMAT},
        {"multichannel", [](PSDHeaderStruct& h) { h.ColorMode = PSD_MODE_MULTICHANNEL; },
         RESULT_UNSUPPORTED_MODE},
        {"mode 7 before depth",
         [](PSDHeaderStruct& h) {
             // Depth 0 and channels 0 each give RESULT_BAD_FORMAT on their own, so
             // RESULT_UNSUPPORTED_MODE here means the mode was looked at before either.
             h.ColorMode = PSD_MODE_MULTICHANNEL;
             h.Depth = 0;
             h.Channels = 0;
         },
         RESULT_UNSUPPORTED_MODE},
        {"depth 0", [](PSDHeaderStruct& h) { h.Depth = 0; }, RESULT_BAD_FORMAT},
        {"depth negative", [](PSDHeaderStruct& h) { h.Depth = -8; }, RESULT_BAD_FORMAT},
        {"channels 0", [](PSDHeaderStruct& h) { h.Channels = 0; }, RESULT_BAD_FORMAT},
        {"channels negative", [](PSDHeaderStruct& h) { h.Channels = -1; }, RESULT_BAD_FORMAT},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PSDHeaderStruct h = ValidHeader();
        c.Change(h);
        EXPECT_EQ(CheckPsdHeader(h), c.Expected);
        // The same header as bytes in a file: read and checked like the query does.
        uint8_t bytes[PSD_HEADER_BYTES];
        EncodePsdHeader(h, bytes);
        MemoryHandle in(Bytes(bytes, bytes + PSD_HEADER_BYTES));
        PSDHeaderStruct read{};
        // Headers that the check refuses must still read successfully: ReadPsdHeader only fetches
        // and decodes, and the verdict stays with CheckPsdHeader.
        ASSERT_EQ(ReadPsdHeader(in.Handle, &read), RESULT_SUCCESS);
        EXPECT_EQ(CheckPsdHeader(read), c.Expected);
    }
}

TEST_F(PsdHeaderTest, ClampsChannelCounts) {
    struct ClampCase {
        uint16_t Mode;
        int16_t Channels;
        int16_t Expected;
    };
    // The cap is 5 for CMYK and 4 for the other modes listed. It is an upper bound only: smaller
    // counts come back as they are, even -3, so a caller cannot rely on the clamp to reject a
    // negative count.
    const ClampCase cases[] = {
        {PSD_MODE_RGB, 6, 4},       {PSD_MODE_RGB, 5, 4},   {PSD_MODE_RGB, 4, 4},
        {PSD_MODE_RGB, 3, 3},       {PSD_MODE_CMYK, 7, 5},  {PSD_MODE_CMYK, 5, 5},
        {PSD_MODE_CMYK, 4, 4},      {PSD_MODE_CMYK, 3, 3},  {PSD_MODE_GRAYSCALE, 5, 4},
        {PSD_MODE_GRAYSCALE, 2, 2}, {PSD_MODE_LAB, 9, 4},   {PSD_MODE_DUOTONE, 56, 4},
        {PSD_MODE_INDEXED, 1, 1},   {PSD_MODE_RGB, -3, -3}, {PSD_MODE_CMYK, 32767, 5},
        {PSD_MODE_RGB, 32767, 4},
    };
    for (const ClampCase& c : cases) {
        PSDHeaderStruct h = ValidHeader();
        h.ColorMode = c.Mode;
        h.Channels = c.Channels;
        EXPECT_EQ(ClampChannelCount(h), c.Expected) << "mode " << c.Mode << " channels " << c.Channels;
        // The clamped count is only returned. The header keeps the count from the file, such as 56
        // in the duotone row, where the call gives 4.
        EXPECT_EQ(h.Channels, c.Channels);
    }
}

} // namespace
