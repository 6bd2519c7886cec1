// Eight threads loading and saving different documents at once: composites of every coding (raw, PackBits,
// ZIP), a CMYK and a Lab composite through the colour converter, a layer, a channel and two saves. The codec
// keeps no state between calls and shares nothing between them, so every result must be the one a single
// thread gets; again with a thread limit of 4, so that the calls split their own work over threads too (ZIP
// data inflated by workers inside each load, conversion and encoding split over them).
// Built and run under ThreadSanitizer by scripts/test.sh --tsan.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "tests/SaveKit.h"
#include "tests/support/HostDriver.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <thread>

namespace {

using savekit::Info;
using savekit::LayerList;
using savekit::SaveSetup;
using savekit::TestBitmap;

// FNV-1a over what a job produced: rows, saved bytes and the results.
struct Digest {
    uint64_t Value = 1469598103934665603ull;
    void Add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            Value = (Value ^ p[i]) * 1099511628211ull;
    }
    void Add(int64_t v) { Add(reinterpret_cast<const uint8_t*>(&v), sizeof v); }
};

PsdBuilder Document(uint16_t mode, int16_t channels, int16_t depth, uint16_t compression, uint32_t seed) {
    PsdBuilder doc;
    doc.ColorMode = mode;
    doc.Channels = channels;
    doc.Depth = depth;
    doc.Columns = 67;
    doc.Rows = 41;
    doc.Compression = compression;
    const size_t plane = size_t(doc.Rows) * ((doc.Columns * uint32_t(depth) + 7) / 8);
    for (int16_t c = 0; c < channels; ++c) {
        Bytes p(plane);
        for (size_t i = 0; i < plane; ++i)
            p[i] = uint8_t((i / 9) % 3 == 0 ? seed + c : i * 7 + c * 31 + seed);
        doc.Planes.push_back(p);
    }
    return doc;
}

PsdBuilder LayeredDocument(uint16_t compression = 1, uint16_t layerCompression = 1) {
    PsdBuilder doc = Document(3, 3, 8, compression, 5);
    for (int k = 0; k < 2; ++k) {
        BuiltLayer layer;
        layer.Top = 3 + k;
        layer.Left = 2 * k;
        layer.Bottom = 30;
        layer.Right = 50 + k;
        const size_t area = size_t(layer.Bottom - layer.Top) * size_t(layer.Right - layer.Left);
        for (int16_t id : {-1, 0, 1, 2}) {
            Bytes samples(area);
            for (size_t i = 0; i < area; ++i)
                samples[i] = uint8_t(i * (id + 3) + k);
            layer.Channels.push_back(BuiltChannel{id, samples,
                                                  uint16_t(k == 0   ? layerCompression
                                                           : id & 1 ? 3
                                                                    : 0)});
        }
        layer.Name = "layer " + std::to_string(k);
        doc.Layers.push_back(layer);
    }
    return doc;
}

enum class Request { Composite, Layer, Channel, Rendered };

// The query for the request, then the load from a memory file of this thread's own.
Digest Load(const Bytes& file, Request request, int32_t index, const std::string& name) {
    HostLoad h;
    if (request == Request::Layer)
        AskLayer(h, file, index, true);
    else if (request == Request::Channel)
        AskChannel(h, file, index);
    else {
        h.Load.CompositeFlags = request == Request::Rendered ? LOAD_COMPOSITE_RENDERED : 0;
        AskInfo(h, file);
    }
    Digest d;
    d.Add(h.InfoResult);
    KernelControl::RegisterMemoryFile(name, file);
    RunLoad(h, U16("mem:" + name));
    KernelControl::UnregisterMemoryFile(name);
    EXPECT_EQ(h.InfoResult, RESULT_SUCCESS) << name;
    EXPECT_EQ(h.Result, RESULT_SUCCESS) << name;
    EXPECT_FALSE(h.Rows.empty()) << name;
    d.Add(h.Result);
    for (const Bytes& row : h.Rows)
        d.Add(row.data(), row.size());
    d.Add(h.Name().size());
    return d;
}

Digest SaveFlat(uint32_t seed) {
    TestBitmap source(53, 37, 24);
    savekit::FillPattern(source, seed);
    SaveSetup setup;
    setup.Source = &source.B;
    const savekit::SaveRun run = savekit::Save(setup);
    EXPECT_EQ(run.Result, RESULT_SUCCESS);
    Digest d;
    d.Add(run.Result);
    d.Add(run.File.data(), run.File.size());
    return d;
}

Digest SaveLayered(uint32_t seed) {
    TestBitmap source(40, 30, 32);
    savekit::FillPattern(source, seed);
    TestBitmap layer(21, 17, 32);
    savekit::FillPattern(layer, seed + 3);
    LayerList list;
    list.Add(source.B);
    list.Add(layer.B);
    _LAYERINFO infos[2] = {Info(u"Background"), Info(u"Top", 5, 4, 200)};
    SaveSetup setup;
    setup.Source = &source.B;
    setup.Bits = 32;
    setup.List = list.H;
    setup.Infos = infos;
    setup.LayerCount = 2;
    const savekit::SaveRun run = savekit::Save(setup);
    EXPECT_EQ(run.Result, RESULT_SUCCESS);
    Digest d;
    d.Add(run.Result);
    d.Add(run.File.data(), run.File.size());
    return d;
}

// Every job on a thread of its own, several rounds: each must get what it got alone.
void RunTogether(const std::vector<std::function<Digest(const std::string&)>>& jobs,
                 const std::vector<uint64_t>& alone) {
    constexpr int kRounds = 6;
    std::vector<std::vector<uint64_t>> together(jobs.size(), std::vector<uint64_t>(kRounds));
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs.size(); ++j)
        threads.emplace_back([&, j] {
            for (int r = 0; r < kRounds; ++r)
                together[j][size_t(r)] = jobs[j]("thread-" + std::to_string(j) + ".psd").Value;
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t j = 0; j < jobs.size(); ++j)
        for (int r = 0; r < kRounds; ++r)
            EXPECT_EQ(together[j][size_t(r)], alone[j]) << "job " << j << ", round " << r;
}

class Concurrency : public TrackedTest {};

TEST_F(Concurrency, EightThreadsGetWhatOneThreadGets) {
    const Bytes layered = LayeredDocument().Build();
    const Bytes cmyk = Document(4, 4, 8, 0, 11).Build();
    const Bytes lab = Document(9, 3, 8, 1, 12).Build();
    const Bytes zip = Document(3, 4, 16, 3, 13).Build();
    std::vector<std::function<Digest(const std::string&)>> jobs = {
        [&](const std::string& n) { return Load(layered, Request::Composite, 0, n); },
        [&](const std::string& n) { return Load(layered, Request::Layer, 1, n); },
        [&](const std::string& n) { return Load(layered, Request::Channel, 2, n); },
        [&](const std::string& n) { return Load(cmyk, Request::Composite, 0, n); },
        [&](const std::string& n) { return Load(lab, Request::Composite, 0, n); },
        [&](const std::string& n) { return Load(zip, Request::Composite, 0, n); },
        [&](const std::string&) { return SaveFlat(21); },
        [&](const std::string&) { return SaveLayered(22); },
    };
    std::vector<uint64_t> alone(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j)
        alone[j] = jobs[j]("alone-" + std::to_string(j) + ".psd").Value;
    RunTogether(jobs, alone);
    // With threads of the codec's own inside each call as well (conversion and encoding split over them).
    KernelControl::SetThreadLimit(4);
    RunTogether(jobs, alone);
    KernelControl::SetThreadLimit(1);
}

// The same with the codec's own threads allowed: ZIP composites, layers and renders inflate on workers
// inside every load, loads of four host threads at once.
TEST_F(Concurrency, ZipLoadsOnTheCodecsOwnThreadsGetWhatOneThreadGets) {
    const Bytes layered = LayeredDocument(3, 2).Build();
    const Bytes zip = Document(3, 4, 16, 3, 13).Build();
    const Bytes grey = Document(1, 1, 8, 2, 14).Build();
    PsdBuilder tallDocument = Document(3, 3, 8, 3, 15);
    tallDocument.Rows = 400;
    tallDocument.Planes.clear();
    for (int c = 0; c < 3; ++c)
        tallDocument.Planes.push_back(
            Bytes(size_t(tallDocument.Rows) * tallDocument.Columns, uint8_t(c * 40)));
    const Bytes tall = tallDocument.Build();
    std::vector<std::function<Digest(const std::string&)>> jobs = {
        [&](const std::string& n) { return Load(layered, Request::Composite, 0, n); },
        [&](const std::string& n) { return Load(layered, Request::Layer, 1, n); },
        [&](const std::string& n) { return Load(layered, Request::Rendered, 0, n); },
        [&](const std::string& n) { return Load(zip, Request::Composite, 0, n); },
        [&](const std::string& n) { return Load(grey, Request::Composite, 0, n); },
        // The host stops after a few rows while the workers are still inflating.
        [&](const std::string& n) {
            HostLoad h;
            AskInfo(h, tall);
            h.StopAtRow = 2;
            KernelControl::RegisterMemoryFile(n, tall);
            RunLoad(h, U16("mem:" + n));
            KernelControl::UnregisterMemoryFile(n);
            EXPECT_EQ(h.Result, 0);
            Digest d;
            d.Add(int64_t(h.Rows.size()));
            for (const Bytes& row : h.Rows)
                d.Add(row.data(), row.size());
            return d;
        },
    };
    std::vector<uint64_t> alone(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j)
        alone[j] = jobs[j]("alone-" + std::to_string(j) + ".psd").Value;
    KernelControl::SetThreadLimit(4);
    RunTogether(jobs, alone);
    KernelControl::SetThreadLimit(1);
}

} // namespace
