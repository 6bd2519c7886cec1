// Throughput and memory of the codec's load and save paths on large generated documents, each next to
// the limit it is measured against (a plain PackBits loop, a memory copy).
//
//   psd-bench [--size N] [--dir DIR] [--runs R] [--case NAME]
//
// Prints, per case, MB/s of raw image bytes (width x height x channels x bytes per sample), the ratio to
// its limit, and the peak of the codec's tracked memory and of the process's resident memory above the
// baseline taken before the case.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/Psd.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/ImagingKernel/KernelControl.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

using Vexaworks::Codecs::Psd::PsdCodec;
using Bytes = std::vector<uint8_t>;

namespace {

struct Options {
    uint32_t Size = 8000;
    std::string Dir = "/tmp/psd-bench";
    int Runs = 3;
    std::string Only;
};

// ------------------------------------------------------------------------------------------------
// Deterministic content: stripes of flat blocks and of noise, so that runs and literals both occur.
// ------------------------------------------------------------------------------------------------
uint8_t Sample(uint32_t x, uint32_t y, uint32_t channel) {
    const bool flat = ((x >> 7) + (y >> 7)) % 3 != 0;
    if (flat)
        return uint8_t(((x >> 7) * 37 + (y >> 7) * 91 + channel * 53) & 0xFF);
    uint32_t h = x * 0x9E3779B1u ^ (y + 1) * 0x85EBCA77u ^ (channel + 1) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return uint8_t(h);
}

void Be16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Be32(Bytes& b, uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}

// Writes a document of `channels` planes of `depth` bits (8 or 16) in `mode`, raw or PackBits, and keeps
// its packed rows (for the plain decode loop) when asked.
bool WriteDocument(const std::string& path, uint32_t size, uint16_t mode, int16_t channels, int16_t depth,
                   uint16_t compression, std::vector<Bytes>* packedRows) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Bytes head = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    Be16(head, uint16_t(channels));
    Be32(head, size);
    Be32(head, size);
    Be16(head, uint16_t(depth));
    Be16(head, mode);
    Be32(head, 0); // colour mode data
    Be32(head, 0); // resources
    Be32(head, 0); // layers
    Be16(head, compression);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    const uint32_t rowBytes = size * uint32_t(depth / 8);
    Bytes row(rowBytes), packed(2 * size_t(rowBytes) + 16);
    if (compression == 0) {
        for (int16_t c = 0; c < channels; ++c)
            for (uint32_t y = 0; y < size; ++y) {
                for (uint32_t x = 0; x < rowBytes; ++x)
                    row[x] = Sample(depth == 16 ? x / 2 : x, y, uint32_t(c));
                out.write(reinterpret_cast<const char*>(row.data()), rowBytes);
            }
        return bool(out);
    }
    // PackBits: the table first, then the rows. Rows are packed in 8-bit pieces so that no row count
    // exceeds 16 bits.
    std::vector<Bytes> rows;
    Bytes table;
    for (int16_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < size; ++y) {
            for (uint32_t x = 0; x < rowBytes; ++x)
                row[x] = Sample(depth == 16 ? x / 2 : x, y, uint32_t(c));
            const uint16_t n =
                Vexaworks::Codecs::Psd::PackBitsEncodeRow(row.data(), int32_t(rowBytes), packed.data());
            Be16(table, n);
            rows.emplace_back(packed.begin(), packed.begin() + n);
        }
    out.write(reinterpret_cast<const char*>(table.data()), std::streamsize(table.size()));
    for (const Bytes& r : rows)
        out.write(reinterpret_cast<const char*>(r.data()), std::streamsize(r.size()));
    if (packedRows)
        *packedRows = std::move(rows);
    return bool(out);
}

// ------------------------------------------------------------------------------------------------
// Measurement.
// ------------------------------------------------------------------------------------------------
long ResidentPeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}
long ResidentNowKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}
void ResetResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct Figures {
    double Seconds = 0;
    uint64_t TrackedPeak = 0;
    long ResidentPeakKb = 0;
    int32_t Result = 0;
};

Figures Measure(int runs, const std::function<int32_t()>& work) {
    Figures best;
    best.Seconds = 1e30;
    for (int r = 0; r < runs; ++r) {
        const uint64_t trackedBase = KernelControl::OutstandingBytes();
        KernelControl::ResetPeak();
        ResetResidentPeak();
        const long residentBase = ResidentNowKb();
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = work();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best.Result = result;
        if (seconds < best.Seconds)
            best.Seconds = seconds;
        const uint64_t peak = KernelControl::PeakBytes();
        best.TrackedPeak = std::max<uint64_t>(best.TrackedPeak, peak > trackedBase ? peak - trackedBase : 0);
        best.ResidentPeakKb = std::max(best.ResidentPeakKb, ResidentPeakKb() - residentBase);
    }
    return best;
}

void Report(const char* name, uint64_t rawBytes, const Figures& f, const char* limitName, double limitMBps) {
    const double mbps = double(rawBytes) / 1e6 / f.Seconds;
    std::printf("%-34s %9.1f MB/s", name, mbps);
    if (limitMBps > 0)
        std::printf("  ratio %.2f of %-14s", mbps / limitMBps, limitName);
    else
        std::printf("  %-29s", "");
    std::printf("  tracked peak %7.2f MB  resident peak +%7.2f MB", double(f.TrackedPeak) / 1e6,
                double(f.ResidentPeakKb) / 1024.0);
    if (f.Result != RESULT_SUCCESS)
        std::printf("  RESULT %d", f.Result);
    std::printf("\n");
    std::fflush(stdout);
}

// ------------------------------------------------------------------------------------------------
// The limits.
// ------------------------------------------------------------------------------------------------
void PlainDecode(const uint8_t* p, uint8_t* out, uint32_t count) {
    uint32_t produced = 0;
    while (produced < count) {
        const int8_t h = int8_t(*p++);
        if (h >= 0) {
            uint32_t k = std::min<uint32_t>(uint32_t(h) + 1, count - produced);
            std::memcpy(out + produced, p, k);
            p += uint32_t(h) + 1;
            produced += k;
        } else {
            uint32_t k = std::min<uint32_t>(uint32_t(1 - h), count - produced);
            std::memset(out + produced, *p++, k);
            produced += k;
        }
    }
}

uint32_t PlainEncode(const uint8_t* row, uint32_t n, uint8_t* out) {
    uint32_t i = 0, o = 0;
    while (i < n) {
        uint32_t run = 1;
        while (i + run < n && run < 127 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out[o++] = uint8_t(257 - run);
            out[o++] = row[i];
            i += run;
            continue;
        }
        const uint32_t start = i;
        while (i < n && i - start < 127 && !(i + 2 < n && row[i] == row[i + 1] && row[i] == row[i + 2]))
            ++i;
        out[o++] = uint8_t(i - start - 1);
        std::memcpy(out + o, row + start, i - start);
        o += i - start;
    }
    return o;
}

// ------------------------------------------------------------------------------------------------
// Host side of a load: the row callback only touches the row.
// ------------------------------------------------------------------------------------------------
int32_t TouchRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t sum) {
    *reinterpret_cast<uint64_t*>(sum) += row[0] + row[bitmap->BytesPerLine - 1];
    return RESULT_SUCCESS;
}

int32_t Query(const std::u16string& path, _FILEINFO* fileInfo, _LOADDISPATCH* request) {
    *fileInfo = _FILEINFO{};
    fileInfo->StructSize = sizeof(_FILEINFO);
    _INFODISPATCH info{};
    info.FileHandle = V_RedirectedOpen(path.c_str(), REDIRECT_OPEN_READ, REDIRECT_MODE_READ);
    info.FileInfo = fileInfo;
    info.LoadRequest = request;
    PsdCodec codec;
    const int32_t result = codec.fltInfo(&info);
    V_RedirectedClose(info.FileHandle);
    return result;
}

int32_t Load(const std::u16string& path, _LOADDISPATCH* request) {
    _FILEINFO fileInfo;
    int32_t result = Query(path, &fileInfo, request);
    if (result != RESULT_SUCCESS)
        return result;
    _BITMAPHANDLE bitmap{};
    bitmap.Width = fileInfo.Width;
    bitmap.Height = fileInfo.Height;
    bitmap.BitsPerPixel = fileInfo.BitsPerPixel;
    bitmap.BytesPerLine = (fileInfo.BitsPerPixel * fileInfo.Width + 31) / 32 * 4;
    uint64_t sum = 0;
    request->FileName = path.c_str();
    request->Bitmap = &bitmap;
    request->RowCallback = TouchRow;
    request->UserData = reinterpret_cast<uint64_t>(&sum);
    request->FileInfo = &fileInfo;
    PsdCodec codec;
    result = codec.fltLoad(request);
    V_FreeBitmap(&bitmap);
    return result;
}

// A kernel bitmap filled with the generated content (blue, green, red in memory).
void FillBitmap(_BITMAPHANDLE* bitmap, uint32_t width, uint32_t height, int32_t bits) {
    V_CreateBitmap(bitmap, sizeof(*bitmap), 1, int32_t(width), int32_t(height), bits, ORDER_BGR, nullptr, 1,
                   nullptr, 0);
    const uint32_t step = uint32_t(bits / 8);
    Bytes row(size_t(bitmap->BytesPerLine));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < step; ++c)
                row[x * step + c] = Sample(x, y, c);
        V_PutBitmapRow(bitmap, row.data(), int32_t(y), uint32_t(bitmap->BytesPerLine));
    }
}

int32_t Save(const std::u16string& path, _BITMAPHANDLE* source, int32_t bits, HBITMAPLIST list,
             int32_t layers) {
    _SAVEDISPATCH save{};
    save.FileName = path.c_str();
    save.Bitmap = source;
    save.BitsPerPixel = bits;
    save.BitmapList = list;
    save.LayerCount = layers;
    SaveHost::Attach(&save, source);
    PsdCodec codec;
    return codec.fltSave(&save);
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            opt.Size = uint32_t(std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            opt.Dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            opt.Runs = std::atoi(argv[++i]);
        else if (a == "--case" && i + 1 < argc)
            opt.Only = argv[++i];
        else {
            std::fprintf(stderr, "usage: psd-bench [--size N] [--dir DIR] [--runs R] [--case NAME]\n");
            return 2;
        }
    }
    mkdir(opt.Dir.c_str(), 0700);
    const uint32_t n = opt.Size;
    const uint64_t pixels = uint64_t(n) * n;
    auto want = [&](const char* name) { return opt.Only.empty() || opt.Only == name; };
    auto path = [&](const char* name) { return WindowsSettings::Widen(opt.Dir + "/" + name); };
    std::printf("psd-bench: %u x %u, best of %d runs, files in %s\n", n, n, opt.Runs, opt.Dir.c_str());

    std::printf("preparing inputs...\n");
    std::fflush(stdout);
    std::vector<Bytes> packedRgb;
    WriteDocument(opt.Dir + "/rgb8-rle.psd", n, 3, 3, 8, 1, &packedRgb);
    WriteDocument(opt.Dir + "/rgb8-raw.psd", n, 3, 3, 8, 0, nullptr);
    if (want("rgb16-rle") || want("rgb16-raw")) {
        WriteDocument(opt.Dir + "/rgb16-rle.psd", n, 3, 3, 16, 1, nullptr);
        WriteDocument(opt.Dir + "/rgb16-raw.psd", n, 3, 3, 16, 0, nullptr);
    }
    if (want("cmyk8-rle") || want("cmyk8-raw")) {
        WriteDocument(opt.Dir + "/cmyk8-rle.psd", n, 4, 4, 8, 1, nullptr);
        WriteDocument(opt.Dir + "/cmyk8-raw.psd", n, 4, 4, 8, 0, nullptr);
    }

    // Limits over the same data.
    const uint64_t rgbBytes = pixels * 3;
    Bytes row(n), packed(2 * size_t(n) + 16);
    Figures decode = Measure(opt.Runs, [&]() {
        for (const Bytes& r : packedRgb)
            PlainDecode(r.data(), row.data(), n);
        return RESULT_SUCCESS;
    });
    Report("limit: plain PackBits decode", rgbBytes, decode, "", 0);
    const double decodeMBps = double(rgbBytes) / 1e6 / decode.Seconds;
    Bytes raw(static_cast<size_t>(rgbBytes));
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = Sample(uint32_t(i % n), uint32_t((i / n) % n), uint32_t(i / pixels));
    Figures copy = Measure(opt.Runs, [&]() {
        for (uint64_t off = 0; off < rgbBytes; off += n)
            std::memcpy(row.data(), raw.data() + off, n);
        return RESULT_SUCCESS;
    });
    Report("limit: memory copy of raw bytes", rgbBytes, copy, "", 0);
    const double copyMBps = double(rgbBytes) / 1e6 / copy.Seconds;
    Figures encode = Measure(opt.Runs, [&]() {
        for (uint64_t off = 0; off < rgbBytes; off += n)
            PlainEncode(raw.data() + off, n, packed.data());
        return RESULT_SUCCESS;
    });
    Report("limit: plain PackBits encode", rgbBytes, encode, "", 0);
    const double encodeMBps = double(rgbBytes) / 1e6 / encode.Seconds;
    raw = Bytes();
    packedRgb.clear();

    struct LoadCase {
        const char* Name;
        const char* File;
        uint64_t RawBytes;
        double Limit;
        const char* LimitName;
    };
    const LoadCase loads[] = {
        {"rgb8-rle", "rgb8-rle.psd", rgbBytes, decodeMBps, "decode loop"},
        {"rgb8-raw", "rgb8-raw.psd", rgbBytes, copyMBps, "memory copy"},
        {"rgb16-rle", "rgb16-rle.psd", pixels * 6, decodeMBps, "decode loop"},
        {"rgb16-raw", "rgb16-raw.psd", pixels * 6, copyMBps, "memory copy"},
        {"cmyk8-rle", "cmyk8-rle.psd", pixels * 4, decodeMBps, "decode loop"},
        {"cmyk8-raw", "cmyk8-raw.psd", pixels * 4, copyMBps, "memory copy"},
    };
    for (const LoadCase& c : loads) {
        if (!want(c.Name))
            continue;
        const std::u16string p = path(c.File);
        Figures f = Measure(opt.Runs, [&]() {
            _LOADDISPATCH request{};
            return Load(p, &request);
        });
        Report((std::string("load composite ") + c.Name).c_str(), c.RawBytes, f, c.LimitName, c.Limit);
    }
    if (want("channel")) {
        const std::u16string p = path("rgb8-rle.psd");
        Figures f = Measure(opt.Runs, [&]() {
            _CHANNELINFO channel{};
            _LOADDISPATCH request{};
            request.ChannelInfo = &channel;
            request.ChannelIndex = 1;
            return Load(p, &request);
        });
        Report("load channel 1 of rgb8-rle", pixels, f, "decode loop", decodeMBps);
    }

    // Saves: the source bitmaps are host memory and not counted against the codec.
    if (want("save24") || want("save32-layers") || want("layer")) {
        _BITMAPHANDLE source{};
        FillBitmap(&source, n, n, 24);
        if (want("save24")) {
            const std::u16string p = path("save24.psd");
            Figures f = Measure(opt.Runs, [&]() { return Save(p, &source, 24, nullptr, 0); });
            Report("save 24-bit", rgbBytes, f, "encode loop", encodeMBps);
        }
        if (want("save32-layers") || want("layer")) {
            HBITMAPLIST list = nullptr;
            V_CreateBitmapList(&list);
            const uint32_t layerSize = n / 2;
            for (int i = 0; i < 3; ++i) {
                _BITMAPHANDLE layer{};
                FillBitmap(&layer, layerSize, layerSize, 32);
                V_InsertBitmapListItem(list, &layer);
                V_FreeBitmap(&layer);
            }
            const std::u16string p = path("save32-layers.psd");
            const uint64_t bytes = pixels * 4 + 3 * uint64_t(layerSize) * layerSize * 4;
            Figures f = Measure(opt.Runs, [&]() { return Save(p, &source, 32, list, 3); });
            Report("save 32-bit with 3 layers", bytes, f, "encode loop", encodeMBps);
            V_DestroyBitmapList(list);
            if (want("layer")) {
                Figures g = Measure(opt.Runs, [&]() {
                    _LAYERINFO layer{};
                    layer.StructSize = LAYERINFO_SIZE;
                    _LOADDISPATCH request{};
                    request.LayerInfo = &layer;
                    request.LayerIndex = 1;
                    return Load(p, &request);
                });
                Report("load layer 1 of save32-layers", uint64_t(layerSize) * layerSize * 4, g, "decode loop",
                       decodeMBps);
            }
        }
        V_FreeBitmap(&source);
    }
    return 0;
}
