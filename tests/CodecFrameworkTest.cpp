// The codec framework stand-in (base codec, colour engine counting) and the codec class's bracketing
// of load and save by the colour engine.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Host/CodecFramework.h"
#include "API/Filters/Psd/Host/Kernel.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include "support/TestSupport.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Vexaworks::Codecs::Psd::PsdCodec;
using Vexaworks::ColorConversion::RasterColorConverterEngine;
using Vexaworks::Internal::DefaultCodec;
using Vexaworks::Internal::RESULT_NOT_SUPPORTED;

// Checks the colour engine's start count, the base codec's default answers, and that the PSD codec
// raises the count by one while it loads or saves. Callbacks get the address of an Observed
// through the user data and note the count while the codec is still at work; the test then
// compares it with the count taken before the call. The count is shared by the whole process, so
// tests that need absolute values first bring it to zero and restore it afterwards.
class CodecFrameworkTest : public TrackedTest {};

// Runs body with the engine count at zero and restores the count found.
template <typename Body> void WithEngineStopped(Body body) {
    // Starts made before the test are undone one at a time and made again at the end, so whoever
    // made them still finds them counted.
    const int32_t found = RasterColorConverterEngine::StartCount();
    for (int32_t i = 0; i < found; ++i)
        RasterColorConverterEngine::Shutdown();
    ASSERT_EQ(RasterColorConverterEngine::StartCount(), 0);
    // A fatal assertion inside body returns from body alone, so the starts below are still made.
    body();
    for (int32_t i = 0; i < found; ++i)
        RasterColorConverterEngine::Startup();
}

TEST_F(CodecFrameworkTest, EngineCountsNestedStartsAndIgnoresAnUnmatchedShutdown) {
    WithEngineStopped([] {
        RasterColorConverterEngine::Shutdown(); // nothing started: stays at zero
        EXPECT_EQ(RasterColorConverterEngine::StartCount(), 0);
        RasterColorConverterEngine::Startup();
        RasterColorConverterEngine::Startup();
        EXPECT_EQ(RasterColorConverterEngine::StartCount(), 2);
        RasterColorConverterEngine::Shutdown();
        EXPECT_EQ(RasterColorConverterEngine::StartCount(), 1);
        RasterColorConverterEngine::Shutdown();
        RasterColorConverterEngine::Shutdown();
        EXPECT_EQ(RasterColorConverterEngine::StartCount(), 0);
        // The extra shutdown above must leave no debt: had the count dropped to -1, this start
        // would bring it to 0 instead of 1.
        RasterColorConverterEngine::Startup();
        EXPECT_EQ(RasterColorConverterEngine::StartCount(), 1);
        RasterColorConverterEngine::Shutdown();
    });
}

TEST_F(CodecFrameworkTest, EngineCountSurvivesConcurrentStartsAndShutdowns) {
    WithEngineStopped([] {
        constexpr int kThreads = 8, kRounds = 20000;
        // Set from several threads, hence atomic; the expectation itself is made on the main
        // thread after they have ended.
        std::atomic<bool> wentNegative{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                // A round makes two starts and two shutdowns, so the total returns to zero however
                // the threads interleave. A lost update can show as a count below 1 in the middle
                // of a round or as a remainder at the end.
                for (int i = 0; i < kRounds; ++i) {
                    RasterColorConverterEngine::Startup();
                    RasterColorConverterEngine::Startup();
                    RasterColorConverterEngine::Shutdown();
                    if (RasterColorConverterEngine::StartCount() < 1)
                        wentNegative = true; // this thread still holds one start
                    RasterColorConverterEngine::Shutdown();
                }
            });
        // The threads hold references to locals of this function, and the count is final once the
        // last one has ended, so all are joined before anything is checked.
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_FALSE(wentNegative);
        EXPECT_EQ(RasterColorConverterEngine::StartCount(), 0);
    });
}

TEST_F(CodecFrameworkTest, DefaultCodecSupportsNoOperation) {
    // Overrides a single operation, to show that the others keep the base codec's answer and that
    // deleting through the base reaches this destructor.
    struct InfoOnly : DefaultCodec {
        int32_t fltInfo(_INFODISPATCH*) override { return RESULT_SUCCESS; }
        // Writes through the pointer without a check, so destroyed must be set before the codec is
        // released.
        ~InfoOnly() override { *destroyed = true; }
        bool* destroyed = nullptr;
    };
    DefaultCodec plain;
    // The dispatch pointer is null, so the base codec has to answer without reading it.
    EXPECT_EQ(plain.fltInfo(nullptr), RESULT_NOT_SUPPORTED);
    EXPECT_EQ(plain.fltLoad(nullptr), RESULT_NOT_SUPPORTED);
    EXPECT_EQ(plain.fltSave(nullptr), RESULT_NOT_SUPPORTED);

    bool destroyed = false;
    std::unique_ptr<DefaultCodec> codec(new InfoOnly);
    static_cast<InfoOnly*>(codec.get())->destroyed = &destroyed;
    EXPECT_EQ(codec->fltInfo(nullptr), RESULT_SUCCESS);
    EXPECT_EQ(codec->fltLoad(nullptr), RESULT_NOT_SUPPORTED);
    codec.reset(); // through the base: the derived destructor runs
    EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------------------------------------
// PsdCodec: load and save run inside the engine bracket, the query outside it.
// ---------------------------------------------------------------------------------------------

struct Observed {
    int32_t Base = 0;
    // Starts at -1 so that a callback that did not run cannot pass for one that saw a count of
    // zero.
    int32_t DuringCall = -1;
    int Calls = 0;
};

int32_t ObservingRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t*, uint32_t, int32_t, int32_t, uint64_t userData) {
    auto* seen = reinterpret_cast<Observed*>(userData);
    seen->DuringCall = RasterColorConverterEngine::StartCount();
    ++seen->Calls;
    return RESULT_SUCCESS;
}

TEST_F(CodecFrameworkTest, LoadRunsInsideTheEngineBracket) {
    PsdBuilder psd;
    psd.Rows = 2;
    psd.Columns = 2;
    psd.Planes = {Bytes(4, 10), Bytes(4, 20), Bytes(4, 30)};
    const std::u16string path = U16(WriteTempFile("rgb.psd", psd.Build()));

    _FILEINFO fileInfo = {};
    fileInfo.StructSize = sizeof(_FILEINFO);
    _BITMAPHANDLE bitmap = {};
    bitmap.Width = 2;
    bitmap.Height = 2;
    bitmap.BitsPerPixel = 24;
    Observed seen;
    // Taken just before the call, because the engine may already have been started elsewhere; the
    // checks below are relative to it.
    seen.Base = RasterColorConverterEngine::StartCount();
    _LOADDISPATCH load = {};
    load.FileName = path.c_str();
    load.Bitmap = &bitmap;
    load.RowCallback = ObservingRow;
    load.UserData = reinterpret_cast<uint64_t>(&seen);
    load.FileInfo = &fileInfo;

    PsdCodec codec;
    EXPECT_EQ(codec.fltLoad(&load), RESULT_SUCCESS);
    EXPECT_EQ(seen.Calls, 2);
    // The count must be exactly one higher during the load and back at the base afterwards.
    EXPECT_EQ(seen.DuringCall, seen.Base + 1);
    EXPECT_EQ(RasterColorConverterEngine::StartCount(), seen.Base);

    // A failing load is bracketed too.
    bitmap.BitsPerPixel = 12;
    // A refused load has to make its shutdown as well; otherwise each failure would leave one
    // start behind for good.
    EXPECT_EQ(codec.fltLoad(&load), RESULT_UNSUPPORTED_BPP);
    EXPECT_EQ(RasterColorConverterEngine::StartCount(), seen.Base);
}

// Runs before the output file is created, which makes it the place to look at the count without
// writing anything. Its 0 ends the save and is what fltSave is expected to return.
int32_t ObservingBegin(_BITMAPHANDLE*, _BITMAPHANDLE**, int32_t, uint32_t*, uint8_t**, int32_t,
                       uint64_t userData, uint64_t, uint8_t**) {
    auto* seen = reinterpret_cast<Observed*>(userData);
    seen->DuringCall = RasterColorConverterEngine::StartCount();
    ++seen->Calls;
    return 0; // stop the save before any file is made
}

// Completes the set of callbacks in the dispatch structure; the save ends in the begin callback,
// so no row gets here.
int32_t UnusedRow(_BITMAPHANDLE*, _BITMAPHANDLE*, uint8_t*, int32_t, int32_t, uint32_t, uint64_t, uint64_t,
                  uint8_t*) {
    return RESULT_SUCCESS;
}

int32_t IgnoringEnd(_BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t*, uint8_t**, uint8_t**) {
    return RESULT_SUCCESS;
}

TEST_F(CodecFrameworkTest, SaveRunsInsideTheEngineBracketAndTheQueryOutsideIt) {
    _BITMAPHANDLE bitmap = {};
    Observed seen;
    seen.Base = RasterColorConverterEngine::StartCount();
    // The suffix gives a name next to a real temporary file, so the folder exists but the target
    // does not, and a file found there later would come from the save.
    const std::u16string path = U16(WriteTempFile("unused.psd", {})) + u".out";
    _SAVEDISPATCH save = {};
    save.FileName = path.c_str();
    save.Bitmap = &bitmap;
    save.BitsPerPixel = 24;
    save.UserData = reinterpret_cast<uint64_t>(&seen);
    save.BeginCallback = ObservingBegin;
    save.RowCallback = UnusedRow;
    save.EndCallback = IgnoringEnd;

    PsdCodec codec;
    EXPECT_EQ(codec.fltSave(&save), 0);
    EXPECT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.DuringCall, seen.Base + 1);
    EXPECT_EQ(RasterColorConverterEngine::StartCount(), seen.Base);
    EXPECT_TRUE(ReadFileBytes(WindowsSettings::Narrow(path)).empty()); // stopped before the file was made

    // The query: nothing calls back during it, so its bracket shows only as a count that never moved;
    // a bad file gives a failure code with the count unchanged.
    const Bytes notPsd = {'n', 'o', 't', ' ', 'p', 's', 'd'};
    REDIRECTED_HANDLE file = KernelControl::OpenMemoryFile(notPsd.data(), notPsd.size());
    ASSERT_NE(file, INVALID_REDIRECTED_HANDLE);
    _FILEINFO fileInfo = {};
    fileInfo.StructSize = sizeof(_FILEINFO);
    _INFODISPATCH info = {};
    info.FileHandle = file;
    info.FileInfo = &fileInfo;
    EXPECT_LT(codec.fltInfo(&info), 0);
    EXPECT_EQ(RasterColorConverterEngine::StartCount(), seen.Base);
    // The test opened this handle and lent it to the query, so closing it is left to the test.
    V_RedirectedClose(file);
}

} // namespace
