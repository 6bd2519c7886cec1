// Work the codec splits over threads when the host's thread limit allows them: CMYK and Lab composite rows
// converted a block at a time, composite rows of a save packed a block at a time. Every limit must deliver
// the rows and write the file (and end with the result) of limit 1, whatever the block's place in the image;
// a row that fails mid-block must still come after the rows before it.
#include "SaveKit.h"
#include "support/HostDriver.h"

#include "API/Filters/Psd/Common/Psd.h"

#include <string>
#include <vector>

namespace psd = Vexaworks::Codecs::Psd;

namespace {

constexpr int32_t LIMITS[] = {2, 3, 8};

struct ThreadLimit {
    explicit ThreadLimit(int32_t n) { KernelControl::SetThreadLimit(n); }
    ~ThreadLimit() { KernelControl::SetThreadLimit(1); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;
};

Bytes NoisePlane(size_t bytes, uint32_t seed) {
    Bytes plane(bytes);
    uint32_t state = seed * 2654435761u + 1u;
    for (size_t i = 0; i < bytes; ++i) {
        state = state * 1103515245u + 12345u;
        // Flat stretches and noise, so that both kinds of packet occur.
        plane[i] = (i / 7) % 3 == 0 ? uint8_t(i / 21) : uint8_t(state >> 16);
    }
    return plane;
}

struct Loaded {
    int32_t Result;
    std::vector<Bytes> Rows;
};

Loaded LoadComposite(const Bytes& file) {
    static int serial = 0;
    const std::string name = "threaded-rows-" + std::to_string(serial++) + ".psd";
    HostLoad h;
    AskInfo(h, file);
    EXPECT_EQ(h.InfoResult, RESULT_SUCCESS);
    KernelControl::RegisterMemoryFile(name, file);
    RunLoad(h, U16("mem:" + name));
    KernelControl::UnregisterMemoryFile(name);
    return {h.Result, h.Rows};
}

struct Layout {
    const char* Name;
    uint16_t Mode;
    int16_t Depth;
    int16_t Channels;
};

constexpr Layout LAYOUTS[] = {
    {"Cmyk8", psd::PSD_MODE_CMYK, 8, 4},    {"CmykAlpha8", psd::PSD_MODE_CMYK, 8, 5},
    {"Cmyk16", psd::PSD_MODE_CMYK, 16, 4},  {"Lab8", psd::PSD_MODE_LAB, 8, 3},
    {"LabAlpha8", psd::PSD_MODE_LAB, 8, 4},
};

PsdBuilder Document(const Layout& layout, uint32_t width, uint32_t height, uint16_t compression) {
    PsdBuilder doc;
    doc.ColorMode = layout.Mode;
    doc.Depth = layout.Depth;
    doc.Channels = layout.Channels;
    doc.Columns = width;
    doc.Rows = height;
    doc.Compression = compression;
    for (int16_t c = 0; c < layout.Channels; ++c)
        doc.Planes.push_back(
            NoisePlane(size_t(width) * height * size_t(layout.Depth / 8), width + height + c));
    return doc;
}

class ThreadedRowsTest : public TrackedTest {};

TEST_F(ThreadedRowsTest, ConvertedCompositeRowsAreThoseOfOneThread) {
    // Blocks hold about 2 MB of rows, at most 256: 1000-pixel rows make blocks of 131 (CMYK 8) to 256 rows,
    // so that 700 rows end in a part block; a single row and a few rows make blocks smaller than the limit.
    const std::pair<uint32_t, uint32_t> sizes[] = {{1000, 700}, {37, 300}, {5, 1}, {3, 4}};
    for (const Layout& layout : LAYOUTS)
        for (const auto& [width, height] : sizes)
            for (const uint16_t compression : {uint16_t(0), uint16_t(1), uint16_t(3)}) {
                SCOPED_TRACE(testing::Message() << layout.Name << " " << width << " x " << height
                                                << " compression " << compression);
                const Bytes file = Document(layout, width, height, compression).Build();
                const Loaded one = LoadComposite(file);
                ASSERT_EQ(one.Result, RESULT_SUCCESS);
                ASSERT_EQ(one.Rows.size(), size_t(height));
                for (const int32_t limit : LIMITS) {
                    ThreadLimit threads(limit);
                    const Loaded many = LoadComposite(file);
                    EXPECT_EQ(many.Result, RESULT_SUCCESS) << "limit " << limit;
                    EXPECT_TRUE(many.Rows == one.Rows) << "limit " << limit;
                }
            }
}

// The image data of a PackBits document whose row `bad` of channel 0 is packets that cannot make the row: the
// load fails there.
Bytes WithBrokenRow(PsdBuilder doc, uint32_t bad) {
    const size_t rowBytes = size_t(doc.Columns) * size_t(doc.Depth / 8);
    Bytes counts, data;
    for (const Bytes& plane : doc.Planes)
        for (uint32_t r = 0; r < doc.Rows; ++r) {
            Bytes packed(2 * rowBytes + 2);
            uint16_t length =
                psd::PackBitsEncodeRow(plane.data() + r * rowBytes, int32_t(rowBytes), packed.data());
            if (&plane == &doc.Planes[0] && r == bad) {
                // As many bytes as runs would need, but literals of one byte each: far too few.
                length = uint16_t(2 * ((rowBytes + 127) / 128) + 2);
                for (size_t i = 0; i < length; i += 2) {
                    packed[i] = 0x00;
                    packed[i + 1] = 0x55;
                }
            }
            counts.push_back(uint8_t(length >> 8));
            counts.push_back(uint8_t(length));
            data.insert(data.end(), packed.begin(), packed.begin() + length);
        }
    doc.Compression = 1;
    doc.ImageDataOverride = counts;
    doc.ImageDataOverride.insert(doc.ImageDataOverride.end(), data.begin(), data.end());
    return doc.Build();
}

TEST_F(ThreadedRowsTest, RowThatFailsMidBlockComesAfterTheRowsBeforeIt) {
    for (const Layout& layout : {LAYOUTS[0], LAYOUTS[1], LAYOUTS[3]})
        for (const uint32_t bad : {1u, 130u, 200u, 399u}) {
            SCOPED_TRACE(testing::Message() << layout.Name << " row " << bad << " broken");
            const Bytes file = WithBrokenRow(Document(layout, 800, 400, 1), bad);
            const Loaded one = LoadComposite(file);
            ASSERT_EQ(one.Result, RESULT_BAD_FORMAT);
            ASSERT_EQ(one.Rows.size(), size_t(bad));
            for (const int32_t limit : LIMITS) {
                ThreadLimit threads(limit);
                const Loaded many = LoadComposite(file);
                EXPECT_EQ(many.Result, one.Result) << "limit " << limit;
                EXPECT_TRUE(many.Rows == one.Rows) << "limit " << limit;
            }
        }
}

struct SaveCase {
    int32_t Bits;
    int32_t Width;
    int32_t Height;
    uint32_t Flags; // SAVE_FLAG_LARGE_DOCUMENT: four-byte row counts
};

// Rows of noise and flat stretches, as NoisePlane makes them.
void Fill(savekit::TestBitmap& source, uint32_t seed) {
    for (int32_t r = 0; r < source.B.Height; ++r)
        source.SetRow(r, NoisePlane(size_t(source.B.BytesPerLine), seed + uint32_t(r)));
}

savekit::SaveRun SaveAt(savekit::TestBitmap& source, int32_t bits, int32_t failRowCall = -1,
                        uint32_t flags = 0) {
    savekit::SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = bits;
    setup.Flags = flags;
    setup.Configure = [failRowCall](SaveHost::Session& session) {
        session.FailRowCall = failRowCall;
        session.FailRowResult = 0; // the host stops the save
    };
    return savekit::Save(setup);
}

TEST_F(ThreadedRowsTest, SavedFileIsThatOfOneThread) {
    // Blocks hold about 1 MB of rows, at most 256, of every channel in turn: 3000-byte rows make blocks of
    // 256 rows, so that 700 rows of three channels end in a part block.
    const uint32_t large = SAVE_FLAG_LARGE_DOCUMENT;
    const SaveCase cases[] = {{24, 3000, 700, 0}, {8, 1000, 300, 0},     {1, 4000, 260, 0},
                              {48, 600, 300, 0},  {16, 37, 5, 0},        {24, 5, 1, 0},
                              {24, 3, 4, 0},      {24, 3000, 300, large}};
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Bits << " bits, " << c.Width << " x " << c.Height << " flags " << c.Flags);
        savekit::TestBitmap source(c.Width, c.Height, c.Bits);
        ASSERT_EQ(source.Created, RESULT_SUCCESS);
        Fill(source, uint32_t(c.Width + c.Bits));
        const savekit::SaveRun one = SaveAt(source, c.Bits, -1, c.Flags);
        ASSERT_EQ(one.Result, RESULT_SUCCESS);
        for (const int32_t limit : LIMITS) {
            ThreadLimit threads(limit);
            const savekit::SaveRun many = SaveAt(source, c.Bits, -1, c.Flags);
            EXPECT_EQ(many.Result, RESULT_SUCCESS) << "limit " << limit;
            EXPECT_TRUE(many.File == one.File) << "limit " << limit;
        }
    }
}

TEST_F(ThreadedRowsTest, SaveStoppedByTheHostMidBlockHasWrittenTheRowsBeforeIt) {
    savekit::TestBitmap source(2000, 600, 24);
    ASSERT_EQ(source.Created, RESULT_SUCCESS);
    Fill(source, 7);
    // Calls into the first block, in a later one, at a channel's first row, in the last channel.
    for (const int32_t call : {1, 300, 600, 1500}) {
        SCOPED_TRACE(testing::Message() << "row call " << call << " fails");
        const savekit::SaveRun one = SaveAt(source, 24, call);
        ASSERT_EQ(one.Result, 0);
        for (const int32_t limit : LIMITS) {
            ThreadLimit threads(limit);
            const savekit::SaveRun many = SaveAt(source, 24, call);
            EXPECT_EQ(many.Result, one.Result) << "limit " << limit;
            EXPECT_TRUE(many.File == one.File) << "limit " << limit;
        }
    }
    // A write that fails is the same failure, wherever the blocks put it: the first, one in the middle, the
    // last of a save on threads.
    ThreadLimit threads(4);
    const uint64_t before = KernelControl::WriteCount();
    ASSERT_EQ(SaveAt(source, 24).Result, RESULT_SUCCESS);
    const uint64_t writes = KernelControl::WriteCount() - before;
    for (const uint64_t write : {uint64_t(1), writes / 2, writes}) {
        savekit::SaveSetup setup;
        setup.Source = &source.B;
        setup.Arm = [write] { KernelControl::ShortWriteAt(write); };
        EXPECT_EQ(savekit::Save(setup).Result, RESULT_WRITE_FAILED) << "write " << write << " of " << writes;
    }
}

} // namespace
