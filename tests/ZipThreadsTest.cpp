// ZIP data inflated on the codec's own threads (the kernel's thread limit above 1): the composite's
// channels side by side after the first pass, a layer's deflated channels each on a worker, the rendered
// composite's channels read ahead. Whatever the limit, the same rows and the same result, and every worker
// has ended when the load returns.
#include "support/CorpusManifest.h"
#include "support/HostDriver.h"
#include "support/TestSupport.h"

#include <dirent.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

const int32_t kThreadLimits[] = {1, 2, 4, 16};

// Threads of this process, from /proc/self/task.
int ProcessThreads() {
    DIR* dir = opendir("/proc/self/task");
    int count = 0;
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

// Whether the process is back to `count` threads. A joined thread has ended, but its entry in /proc may
// stay a moment longer; a thread still running never goes.
bool ThreadsBackTo(int count) {
    for (int i = 0; i < 400; ++i) {
        if (ProcessThreads() <= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class ZipThreadsTest : public TrackedTest {
  protected:
    void TearDown() override {
        KernelControl::SetThreadLimit(1);
        TrackedTest::TearDown();
    }
};

enum class What { Composite, Rendered, Layer, Channel };

struct Outcome {
    int32_t Result = 0;
    std::vector<Bytes> Rows;
    bool operator==(const Outcome& o) const { return Result == o.Result && Rows == o.Rows; }
};

// One load as a host makes it, at the given thread limit; no thread of the load outlives it.
Outcome LoadWith(int32_t threads, const Bytes& file, What what, int32_t index = 0) {
    KernelControl::SetThreadLimit(threads);
    const int before = ProcessThreads();
    HostLoad h;
    if (what == What::Layer) {
        AskLayer(h, file, index);
    } else if (what == What::Channel) {
        AskChannel(h, file, index);
    } else {
        h.Load.CompositeFlags = what == What::Rendered ? LOAD_COMPOSITE_RENDERED : LOAD_COMPOSITE_STORED;
        AskInfo(h, file);
    }
    Outcome out;
    out.Result = h.InfoResult;
    if (h.InfoResult == RESULT_SUCCESS) {
        RunLoad(h, WriteTempFile("threads.psd", file));
        out.Result = h.Result;
        out.Rows = h.Rows;
    }
    EXPECT_TRUE(ThreadsBackTo(before)) << "threads left running after a load at " << threads;
    KernelControl::SetThreadLimit(1);
    return out;
}

// Every thread limit gives what one thread gives.
void ExpectSameAtEveryLimit(const Bytes& file, What what, int32_t index = 0, bool mustLoad = true) {
    const Outcome alone = LoadWith(1, file, what, index);
    if (mustLoad) {
        ASSERT_EQ(alone.Result, RESULT_SUCCESS);
        ASSERT_FALSE(alone.Rows.empty());
    }
    for (int32_t threads : kThreadLimits) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Outcome got = LoadWith(threads, file, what, index);
        EXPECT_EQ(got.Result, alone.Result);
        EXPECT_EQ(got.Rows.size(), alone.Rows.size());
        EXPECT_TRUE(got.Rows == alone.Rows);
    }
}

// Samples with runs and noise, so that deflate has both to do.
Bytes Pattern(size_t bytes, uint32_t seed) {
    Bytes out(bytes);
    uint32_t state = seed * 2654435761u + 7u;
    for (size_t i = 0; i < bytes; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = (i / 5) % 3 == 0 ? uint8_t(seed * 17) : uint8_t(state >> 16);
    }
    return out;
}

PsdBuilder Composite(uint16_t mode, int16_t depth, int16_t channels, uint32_t rows, uint32_t columns,
                     uint16_t compression) {
    PsdBuilder doc;
    doc.ColorMode = mode;
    doc.Depth = depth;
    doc.Channels = channels;
    doc.Rows = rows;
    doc.Columns = columns;
    doc.Compression = compression;
    const size_t plane = rows * ((size_t(columns) * size_t(depth) + 7) / 8);
    for (int16_t c = 0; c < channels; ++c)
        doc.Planes.push_back(Pattern(plane, uint32_t(c + 1)));
    return doc;
}

// Three layers over an RGB canvas: deflated channels (with and without prediction) between raw and
// PackBits ones, a layer reaching past the canvas.
PsdBuilder LayeredDocument(int16_t depth) {
    PsdBuilder doc = Composite(3, depth, 3, 40, 61, 3);
    const uint8_t sampleBytes = uint8_t(depth / 8);
    const int32_t rects[3][4] = {{0, 0, 40, 61}, {5, 7, 30, 50}, {-3, 20, 55, 90}};
    for (int k = 0; k < 3; ++k) {
        BuiltLayer layer;
        layer.Top = rects[k][0];
        layer.Left = rects[k][1];
        layer.Bottom = rects[k][2];
        layer.Right = rects[k][3];
        const size_t area = size_t(layer.Bottom - layer.Top) * size_t(layer.Right - layer.Left);
        const int16_t ids[] = {-1, 0, 1, 2};
        for (int c = 0; c < 4; ++c) {
            const uint16_t compression = uint16_t(k == 1 && c == 2                 ? 0
                                                  : k == 2 && c == 0 && depth == 8 ? 1
                                                  : c % 2                          ? 3
                                                                                   : 2);
            layer.Channels.push_back(BuiltChannel{ids[c], Pattern(area * sampleBytes, uint32_t(10 * k + c)),
                                                  compression, sampleBytes});
        }
        layer.Opacity = uint8_t(255 - 40 * k);
        layer.Name = "layer " + std::to_string(k);
        doc.Layers.push_back(layer);
    }
    doc.LayerBlockKey = depth == 16 ? "Lr16" : "";
    return doc;
}

TEST_F(ZipThreadsTest, CompositeRowsAreTheSameWhateverTheThreadLimit) {
    struct Case {
        const char* Name;
        uint16_t Mode;
        int16_t Depth, Channels;
        uint32_t Rows, Columns;
    };
    // 150 rows of the narrow cases pass through every queue slot twice; CMYK and Lab with alpha read their
    // alpha after the conversion; RGB with five channels leaves the last two unread.
    const Case cases[] = {
        {"grey 8", 1, 8, 1, 150, 33},         {"grey 16", 1, 16, 1, 70, 129},
        {"grey 32", 1, 32, 1, 20, 17},        {"rgb 8", 3, 8, 3, 150, 129},
        {"rgba 16", 3, 16, 4, 70, 65},        {"rgb 32", 3, 32, 3, 20, 9},
        {"rgb + 2 unused", 3, 8, 5, 60, 31},  {"cmyk + alpha", 4, 8, 5, 40, 27},
        {"lab 16 + alpha", 9, 16, 4, 30, 19}, {"wide rgb", 3, 8, 3, 6, 20000},
    };
    for (const Case& c : cases)
        for (uint16_t compression : {2, 3}) {
            SCOPED_TRACE(std::string(c.Name) + (compression == 3 ? ", predicted" : ""));
            const PsdBuilder doc = Composite(c.Mode, c.Depth, c.Channels, c.Rows, c.Columns, compression);
            ExpectSameAtEveryLimit(doc.Build(), What::Composite);
        }
}

TEST_F(ZipThreadsTest, LayersChannelsAndTheRenderedCompositeAreTheSameWhateverTheThreadLimit) {
    for (int16_t depth : {8, 16}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const Bytes file = LayeredDocument(depth).Build();
        for (int32_t layer = 0; layer < 3; ++layer)
            ExpectSameAtEveryLimit(file, What::Layer, layer);
        ExpectSameAtEveryLimit(file, What::Rendered);
        for (int32_t channel = 0; channel < 3; ++channel)
            ExpectSameAtEveryLimit(file, What::Channel, channel);
    }
}

// Damage in one channel's part of a stream: the same result, after the same rows, whatever the limit.
TEST_F(ZipThreadsTest, DamageInOneChannelGivesTheSameResultWhateverTheThreadLimit) {
    PsdBuilder doc = Composite(3, 8, 4, 90, 77, 3);
    Bytes all;
    for (const Bytes& plane : doc.Planes)
        all.insert(all.end(), plane.begin(), plane.end());
    const Bytes stream = ReferenceZip(all, doc.Columns, 8, true);
    for (int channel = 0; channel < 4; ++channel)
        for (bool cut : {false, true}) {
            SCOPED_TRACE("channel " + std::to_string(channel) + (cut ? ", cut" : ", damaged"));
            const size_t at = stream.size() * size_t(2 * channel + 1) / 8;
            Bytes data = stream;
            if (cut)
                data.resize(at);
            else
                for (size_t i = at; i < at + 6; ++i)
                    data[i] = 0xFF;
            doc.ImageDataOverride = data;
            const Bytes file = doc.Build();
            EXPECT_LT(LoadWith(1, file, What::Composite).Result, 0);
            ExpectSameAtEveryLimit(file, What::Composite, 0, false);
        }

    // A layer whose second deflated channel is damaged, loaded alone and rendered.
    PsdBuilder layered = LayeredDocument(8);
    BuiltChannel& damaged = layered.Layers[1].Channels[1];
    const uint32_t width = uint32_t(layered.Layers[1].Right - layered.Layers[1].Left);
    Bytes z = ReferenceZip(damaged.Samples, width, 8, damaged.Compression == 3);
    for (size_t i = z.size() / 2; i < z.size() / 2 + 6; ++i)
        z[i] = 0xFF;
    damaged.Samples = z;
    damaged.RawData = true;
    const Bytes file = layered.Build();
    EXPECT_LT(LoadWith(1, file, What::Layer, 1).Result, 0);
    ExpectSameAtEveryLimit(file, What::Layer, 1, false);
    ExpectSameAtEveryLimit(file, What::Rendered, 0, false);
    ExpectSameAtEveryLimit(file, What::Layer, 2);
}

TEST_F(ZipThreadsTest, AHostThatStopsTheRowsEndsTheWorkers) {
    const Bytes file = Composite(3, 16, 3, 120, 41, 3).Build();
    for (int32_t threads : kThreadLimits) {
        KernelControl::SetThreadLimit(threads);
        const int before = ProcessThreads();
        HostLoad h;
        AskInfo(h, file);
        h.StopAtRow = 3;
        RunLoad(h, WriteTempFile("stop.psd", file));
        EXPECT_EQ(h.Result, 0);
        EXPECT_EQ(h.Rows.size(), 4u);
        EXPECT_TRUE(ThreadsBackTo(before));
    }
}

// Every allocation and every read of a threaded load failed in turn: a clean failure (or, for reads the
// renderer's read-ahead made past the rows it draws, the same rows), nothing left behind.
TEST_F(ZipThreadsTest, EveryFailedAllocationAndShortReadWithThreadsEndsCleanly) {
    const Bytes composite = Composite(3, 16, 4, 12, 23, 3).Build();
    const Bytes layered = LayeredDocument(8).Build();
    struct Path {
        const char* Name;
        const Bytes* File;
        What Request;
        int32_t Index;
    };
    const Path paths[] = {{"composite", &composite, What::Composite, 0},
                          {"layer", &layered, What::Layer, 2},
                          {"rendered", &layered, What::Rendered, 0}};
    using Arm = std::function<void(uint64_t)>;
    const std::pair<const char*, Arm> faults[] = {{"allocation", KernelControl::FailAllocationAt},
                                                  {"read", KernelControl::ShortReadAt}};
    for (const Path& path : paths) {
        const Outcome clean = LoadWith(4, *path.File, path.Request, path.Index);
        ASSERT_EQ(clean.Result, RESULT_SUCCESS) << path.Name;
        for (const auto& fault : faults) {
            uint64_t n = 1;
            for (; n < 2000; ++n) {
                SCOPED_TRACE(std::string(path.Name) + ", " + fault.first + " " + std::to_string(n));
                KernelControl::SetThreadLimit(4);
                const int before = ProcessThreads();
                HostLoad h;
                h.Load.CompositeFlags =
                    path.Request == What::Rendered ? LOAD_COMPOSITE_RENDERED : LOAD_COMPOSITE_STORED;
                if (path.Request == What::Layer)
                    AskLayer(h, *path.File, path.Index);
                else
                    AskInfo(h, *path.File);
                ASSERT_EQ(h.InfoResult, RESULT_SUCCESS);
                const std::string file = WriteTempFile("fault.psd", *path.File);
                const uint64_t reached =
                    fault.first[0] == 'a' ? KernelControl::AllocationCount() : KernelControl::ReadCount();
                fault.second(n);
                RunLoad(h, file);
                const uint64_t used =
                    (fault.first[0] == 'a' ? KernelControl::AllocationCount() : KernelControl::ReadCount()) -
                    reached;
                KernelControl::ClearFaults();
                ASSERT_TRUE(ThreadsBackTo(before));
                ASSERT_EQ(KernelControl::OutstandingBytes(), 0u) << KernelControl::OutstandingReport();
                ASSERT_EQ(KernelControl::OpenHandleCount(), 0);
                if (used < n) {
                    EXPECT_EQ(h.Result, RESULT_SUCCESS);
                    EXPECT_TRUE(h.Rows == clean.Rows);
                    break;
                }
                if (h.Result == RESULT_SUCCESS) {
                    // Only the renderer reads ahead of what it draws.
                    EXPECT_EQ(path.Request, What::Rendered);
                    EXPECT_TRUE(h.Rows == clean.Rows);
                } else {
                    EXPECT_LT(h.Result, 0);
                }
            }
            EXPECT_GT(n, 1u);
            EXPECT_LT(n, 2000u);
        }
    }
}

// The corpus's deflated layer channels (16 and 32-bit documents): every layer and the rendered composite.
TEST_F(ZipThreadsTest, CorpusLayersAreTheSameWhateverTheThreadLimit) {
    PSD_REQUIRE_CORPUS();
    int files = 0;
    for (const CorpusEntry& entry : ReadCorpusManifest()) {
        if (entry.Version != 1 || entry.LayerChannelCompressions.find('3') == std::string::npos ||
            entry.FileBytes > 2000000)
            continue;
        SCOPED_TRACE(entry.Path);
        const Bytes file = ReadFileBytes(CorpusDir() + "/" + entry.Path);
        HostLoad query;
        AskInfo(query, file);
        ASSERT_EQ(query.InfoResult, RESULT_SUCCESS);
        for (int32_t layer = 0; layer < query.Info.LayerCount && layer < 6; ++layer)
            ExpectSameAtEveryLimit(file, What::Layer, layer, false);
        ExpectSameAtEveryLimit(file, What::Rendered, 0, false);
        ++files;
    }
    EXPECT_GT(files, 10);
}

} // namespace
