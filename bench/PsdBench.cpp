// Throughput and memory of the codec's load and save paths on large generated documents, each next to
// the limit it is measured against in the same run: a plain PackBits decode loop over the same packed
// data, a plain encode loop over the same samples, or a memory copy of the same raw bytes.
//
//   psd-bench [--size N] [--height H] [--runs R] [--case NAME[,NAME...]] [--dir DIR] [--checksum] [--keep]
//   psd-bench --sweep cmyk|lab|all
//
// Prints, per case, MB/s of raw image bytes (width x height x channels x bytes per sample), the ratio to
// its limit, the peak of the kernel's tracked memory above what was outstanding before the case, and the
// peak of the process's resident memory above its size before the case (VmHWM after clear_refs).
// --checksum also prints a hash of every delivered row (loads) and of every written file (saves), so
// that a change to the codec can be shown to deliver and write the same bytes.
// --sweep checks colour conversion instead, over every 8-bit input on all processors: cmyk, all 256^4 inks
// through the precomputed table against the exact transform; lab, all 256^3 colours through grids of the
// exact transform (trilinear, nodes every 15, 5 or 3 levels) against the transform itself, to tell whether
// a Lab table could stay within 2 levels. Prints the largest difference and how many samples differ.
#include "API/Filters/Psd/Codec/PsdCodec.h"
#include "API/Filters/Psd/Common/Psd.h"
#include "API/Filters/Psd/Common/PsdLoad.h"
#include "Platform/CodecFramework/SaveHost.h"
#include "Platform/ImagingKernel/KernelControl.h"
#include "Platform/WindowsServices/WindowsSettings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using Vexaworks::Codecs::Psd::PackBitsEncodeRow;
using Vexaworks::Codecs::Psd::PSD_MODE_CMYK;
using Vexaworks::Codecs::Psd::PSD_MODE_LAB;
using Vexaworks::Codecs::Psd::PSD_MODE_RGB;
using Vexaworks::Codecs::Psd::PsdCodec;
using Bytes = std::vector<uint8_t>;

namespace {

const char* const CASES[] = {"rgb8-rle",      "rgb8-raw", "rgb16-rle", "rgb16-raw", "cmyk8-rle",
                             "cmyk8-raw",     "rgb8-zip", "rgb16-zip", "channel",   "save24",
                             "save32-layers", "layer",    "render",    "save48"};

struct Options {
    uint32_t Size = 8000;
    uint32_t Height = 0; // 0: the same as Size
    std::string Dir = "/tmp/psd-bench";
    int Runs = 3;
    std::vector<std::string> Only;
    bool Checksum = false;
    bool Keep = false;
};

// ------------------------------------------------------------------------------------------------
// Deterministic content: blocks of flat colour and blocks of noise, so that runs and literals occur.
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

// One channel row of a document as stored in the file: 8-bit samples, or 16-bit big-endian samples
// whose high byte is the 8-bit sample and whose low byte is noise.
void ChannelRow(uint8_t* row, uint32_t width, uint32_t y, uint32_t channel, int depth) {
    if (depth == 8) {
        for (uint32_t x = 0; x < width; ++x)
            row[x] = Sample(x, y, channel);
        return;
    }
    for (uint32_t x = 0; x < width; ++x) {
        row[2 * x] = Sample(x, y, channel);
        row[2 * x + 1] = Sample(x, y, channel + 16);
    }
}

// ------------------------------------------------------------------------------------------------
// Fast 64-bit hash for the checksums (not cryptographic; it only has to tell outputs apart).
// ------------------------------------------------------------------------------------------------
struct Hash {
    uint64_t State = 0x9E3779B97F4A7C15ull;
    static uint64_t Mix(uint64_t v) {
        v ^= v >> 31;
        v *= 0x7FB5D329728EA185ull;
        v ^= v >> 27;
        v *= 0x81DADEF4BC2DD44Dull;
        return v ^ (v >> 33);
    }
    void Add(const uint8_t* p, size_t n) {
        uint64_t h = State ^ Mix(n);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ Mix(w + i)) * 0x9FB21C651E98DF25ull;
        }
        uint64_t tail = 0;
        std::memcpy(&tail, p + i, n - i);
        State = Mix(h ^ Mix(tail + n));
    }
};

// ------------------------------------------------------------------------------------------------
// Documents.
// ------------------------------------------------------------------------------------------------
void Be16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Be32(Bytes& b, uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}

// Every channel row of an image, laid out as in the file: the packed rows one after the other (with
// their lengths), or the raw rows.
struct ImageData {
    uint32_t RowBytes = 0; // one channel row, unpacked
    Bytes Data;
    std::vector<uint16_t> Lengths; // packed rows only
    bool Zip = false;              // Data is one deflate stream of the predicted rows
    uint64_t Inflated = 0;         // ZIP: bytes the stream makes
};

// The raw rows of image, delta-coded per row (8 and 16 bits), deflated as one stream.
void Deflate(ImageData* image, int depth) {
    Bytes rows = image->Data;
    const uint32_t n = image->RowBytes;
    for (size_t start = 0; start + n <= rows.size(); start += n) {
        const uint8_t* in = image->Data.data() + start;
        uint8_t* out = rows.data() + start;
        if (depth == 16) {
            for (uint32_t i = 2; i + 1 < n; i += 2) {
                const uint32_t d = (uint32_t(in[i] << 8 | in[i + 1]) - uint32_t(in[i - 2] << 8 | in[i - 1]));
                out[i] = uint8_t(d >> 8);
                out[i + 1] = uint8_t(d);
            }
        } else {
            for (uint32_t i = 1; i < n; ++i)
                out[i] = uint8_t(in[i] - in[i - 1]);
        }
    }
    uLongf length = compressBound(uLong(rows.size()));
    image->Data.assign(length, 0);
    compress2(image->Data.data(), &length, rows.data(), uLong(rows.size()), 6);
    image->Data.resize(length);
    image->Inflated = rows.size();
    image->Zip = true;
}

void PackRows(ImageData* image, const uint8_t* row, uint32_t rowBytes, Bytes* scratch) {
    const uint16_t n = PackBitsEncodeRow(row, int32_t(rowBytes), scratch->data());
    image->Lengths.push_back(n);
    image->Data.insert(image->Data.end(), scratch->begin(), scratch->begin() + n);
}

ImageData MakeImage(uint32_t width, uint32_t height, int channels, int depth, bool packed) {
    ImageData image;
    image.RowBytes = width * uint32_t(depth / 8);
    Bytes row(image.RowBytes), scratch(2 * size_t(image.RowBytes) + 16);
    if (!packed)
        image.Data.reserve(size_t(image.RowBytes) * height * uint32_t(channels));
    for (int c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < height; ++y) {
            ChannelRow(row.data(), width, y, uint32_t(c), depth);
            if (packed)
                PackRows(&image, row.data(), image.RowBytes, &scratch);
            else
                image.Data.insert(image.Data.end(), row.begin(), row.end());
        }
    return image;
}

// A document of `channels` planes of `depth` bits in `mode` with no layers, its image data `image`.
bool WriteDocument(const std::string& path, uint32_t width, uint32_t height, uint16_t mode, int channels,
                   int depth, const ImageData& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Bytes head = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    Be16(head, uint16_t(channels));
    Be32(head, height);
    Be32(head, width);
    Be16(head, uint16_t(depth));
    Be16(head, mode);
    Be32(head, 0); // colour mode data
    Be32(head, 0); // resources
    Be32(head, 0); // layers
    Be16(head, image.Zip ? 3 : image.Lengths.empty() ? 0 : 1);
    for (uint16_t n : image.Lengths)
        Be16(head, n);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    out.write(reinterpret_cast<const char*>(image.Data.data()), std::streamsize(image.Data.size()));
    return bool(out);
}

// A document saved without a real merged image, to be rendered from its layers: a background over the whole
// canvas and `layers` layers of a tenth of its size each, spread over it, in every blend mode, every fifth
// one clipped to the layer below, every ten in a group (pass-through, or multiply at 200 of opacity). Every
// channel row is flat, so the file stays small; the work is the layers' area.
struct RenderLayer {
    int32_t Top, Left, Bottom, Right;
    const char* Key;
    uint8_t Opacity, Clipping;
    uint32_t Divider; // 0 a layer, 1 a group's own record (with Key), 3 its closing record
};

bool WriteRenderDocument(const std::string& path, uint32_t size, uint32_t height, uint32_t layers,
                         uint64_t* area) {
    static const char* const keys[] = {"norm", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite", "scrn", "div ",
                                       "lddg", "lgCl", "over", "sLit", "hLit", "vLit", "lLit", "pLit", "hMix",
                                       "diff", "smud", "fsub", "fdiv", "hue ", "sat ", "colr", "lum "};
    std::vector<RenderLayer> stack;
    stack.push_back({0, 0, int32_t(height), int32_t(size), "norm", 255, 0, 0});
    const uint32_t w = size / 10 > 0 ? size / 10 : 1, h = height / 10 > 0 ? height / 10 : 1;
    *area = uint64_t(size) * height;
    for (uint32_t i = 0; i < layers; ++i) {
        if (i % 10 == 0)
            stack.push_back({0, 0, 0, 0, "norm", 255, 0, 3});
        const int32_t left = int32_t((i * 7919u) % (size - w + 1)),
                      top = int32_t((i * 104729u) % (height - h + 1));
        stack.push_back({top, left, top + int32_t(h), left + int32_t(w), keys[i % 26], uint8_t(128 + i % 128),
                         uint8_t(i % 5 == 4 ? 1 : 0), 0});
        *area += uint64_t(w) * h;
        if (i % 10 == 9 || i + 1 == layers)
            stack.push_back(
                {0, 0, 0, 0, (i / 10) % 2 ? "mul " : "pass", uint8_t((i / 10) % 2 ? 200 : 255), 0, 1});
    }
    Bytes records, data, scratch;
    for (size_t n = 0; n < stack.size(); ++n) {
        const RenderLayer& l = stack[n];
        const uint32_t lw = uint32_t(l.Right - l.Left), lh = uint32_t(l.Bottom - l.Top);
        Bytes channels[4];
        for (int c = 0; c < 4; ++c) {
            // One flat row per channel: the colour of this layer, or opaque transparency.
            Bytes row(lw, c == 0 ? uint8_t(255) : uint8_t((n * 53 + size_t(c) * 91) & 0xFF));
            scratch.assign(2 * size_t(lw) + 16, 0);
            const uint16_t packed = lw ? PackBitsEncodeRow(row.data(), int32_t(lw), scratch.data()) : 0;
            Bytes& out = channels[c];
            Be16(out, 1);
            for (uint32_t y = 0; y < lh; ++y)
                Be16(out, packed);
            for (uint32_t y = 0; y < lh; ++y)
                out.insert(out.end(), scratch.begin(), scratch.begin() + packed);
        }
        for (int32_t v : {l.Top, l.Left, l.Bottom, l.Right})
            Be32(records, uint32_t(v));
        Be16(records, 4);
        const int16_t ids[4] = {-1, 0, 1, 2};
        for (int c = 0; c < 4; ++c) {
            Be16(records, uint16_t(ids[c]));
            Be32(records, uint32_t(channels[c].size()));
        }
        const char* key = l.Divider == 1 ? "norm" : l.Key;
        records.insert(records.end(), {'8', 'B', 'I', 'M', uint8_t(key[0]), uint8_t(key[1]), uint8_t(key[2]),
                                       uint8_t(key[3]), l.Opacity, l.Clipping, 0, 0});
        Bytes extra;
        Be32(extra, 0);                            // mask data
        Be32(extra, 0);                            // blending ranges
        extra.insert(extra.end(), {1, 'L', 0, 0}); // name
        if (l.Divider != 0) {
            extra.insert(extra.end(), {'8', 'B', 'I', 'M', 'l', 's', 'c', 't'});
            Be32(extra, 12);
            Be32(extra, l.Divider);
            extra.insert(extra.end(), {'8', 'B', 'I', 'M', uint8_t(l.Key[0]), uint8_t(l.Key[1]),
                                       uint8_t(l.Key[2]), uint8_t(l.Key[3])});
        }
        Be32(records, uint32_t(extra.size()));
        records.insert(records.end(), extra.begin(), extra.end());
        for (const Bytes& c : channels)
            data.insert(data.end(), c.begin(), c.end());
    }
    Bytes info;
    Be16(info, uint16_t(stack.size()));
    info.insert(info.end(), records.begin(), records.end());
    info.insert(info.end(), data.begin(), data.end());
    if (info.size() % 2)
        info.push_back(0);
    // Image resource 1057: version 1, no real merged image, empty writer and reader names, file version 1.
    Bytes resources = {'8', 'B', 'I', 'M', 0x04, 0x21, 0, 0};
    Be32(resources, 17);
    Be32(resources, 1);
    resources.push_back(0);
    Be32(resources, 0);
    Be32(resources, 0);
    Be32(resources, 1);
    resources.push_back(0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Bytes head = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    Be16(head, 3);
    Be32(head, height);
    Be32(head, size);
    Be16(head, 8);
    Be16(head, PSD_MODE_RGB);
    Be32(head, 0);
    Be32(head, uint32_t(resources.size()));
    head.insert(head.end(), resources.begin(), resources.end());
    Be32(head, uint32_t(info.size() + 8));
    Be32(head, uint32_t(info.size()));
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    out.write(reinterpret_cast<const char*>(info.data()), std::streamsize(info.size()));
    // The placeholder merged image: white, PackBits rows.
    Bytes tail;
    Be32(tail, 0); // global mask information
    Be16(tail, 1);
    const Bytes white(size, 255);
    scratch.assign(2 * size_t(size) + 16, 0);
    const uint16_t packed = PackBitsEncodeRow(white.data(), int32_t(size), scratch.data());
    for (uint32_t r = 0; r < 3 * height; ++r)
        Be16(tail, packed);
    out.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
    for (uint32_t r = 0; r < 3 * height; ++r)
        out.write(reinterpret_cast<const char*>(scratch.data()), packed);
    return bool(out);
}

// ------------------------------------------------------------------------------------------------
// Measurement.
// ------------------------------------------------------------------------------------------------
long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, length, key) == 0)
            return std::atol(line.c_str() + length);
    return 0;
}
// Free heap pages go back to the system first, so that memory the case takes shows as growth even when
// an earlier case left it free.
void ResetResidentPeak() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct Figures {
    double Seconds = 1e30; // best run
    uint64_t TrackedPeak = 0;
    long ResidentPeakKb = 0;
    int32_t Result = RESULT_SUCCESS;
};

Figures Measure(int runs, const std::function<int32_t()>& work) {
    Figures best;
    for (int r = 0; r < runs; ++r) {
        const uint64_t trackedBase = KernelControl::OutstandingBytes();
        KernelControl::ResetPeak();
        ResetResidentPeak();
        const long residentBase = StatusKb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = work();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != RESULT_SUCCESS)
            best.Result = result;
        best.Seconds = std::min(best.Seconds, seconds);
        const uint64_t peak = KernelControl::PeakBytes();
        best.TrackedPeak = std::max<uint64_t>(best.TrackedPeak, peak > trackedBase ? peak - trackedBase : 0);
        best.ResidentPeakKb = std::max(best.ResidentPeakKb, StatusKb("VmHWM:") - residentBase);
    }
    return best;
}

double MBps(uint64_t bytes, const Figures& f) {
    return double(bytes) / 1e6 / f.Seconds;
}

void ReportLimit(const char* name, uint64_t rawBytes, const Figures& f) {
    std::printf("  %-40s %9.1f MB/s\n", name, MBps(rawBytes, f));
    std::fflush(stdout);
}

void Report(const std::string& name, uint64_t rawBytes, const Figures& f, const char* limitName,
            double limitMBps) {
    const double mbps = MBps(rawBytes, f);
    std::printf("%-42s %9.1f MB/s  ratio %5.2f of %-13s  tracked peak %8.3f MB  resident peak +%8.3f MB",
                name.c_str(), mbps, mbps / limitMBps, limitName, double(f.TrackedPeak) / 1e6,
                double(f.ResidentPeakKb) / 1024.0);
    if (f.Result != RESULT_SUCCESS)
        std::printf("  RESULT %d", f.Result);
    std::printf("\n");
    std::fflush(stdout);
}

// ------------------------------------------------------------------------------------------------
// The limits: plain loops with no checks beyond what keeps them inside their buffers.
// ------------------------------------------------------------------------------------------------
const uint8_t* PlainDecode(const uint8_t* p, uint8_t* out, uint32_t count) {
    uint32_t produced = 0;
    while (produced < count) {
        const int8_t h = int8_t(*p++);
        if (h >= 0) {
            const uint32_t k = std::min<uint32_t>(uint32_t(h) + 1, count - produced);
            std::memcpy(out + produced, p, k);
            p += uint32_t(h) + 1;
            produced += k;
        } else if (h != -128) {
            const uint32_t k = std::min<uint32_t>(uint32_t(1 - h), count - produced);
            std::memset(out + produced, *p++, k);
            produced += k;
        }
    }
    return p;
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

// Sums a byte of every row so that no loop can be dropped by the compiler.
volatile uint64_t Sink = 0;

// Decodes every packed row of the images into one contiguous row.
Figures DecodeLimit(int runs, const std::vector<const ImageData*>& images) {
    return Measure(runs, [&]() {
        uint64_t sum = 0;
        for (const ImageData* image : images) {
            Bytes row(image->RowBytes);
            const uint8_t* p = image->Data.data();
            for (uint16_t n : image->Lengths) {
                PlainDecode(p, row.data(), image->RowBytes);
                p += n;
                sum += row[image->RowBytes / 2];
            }
        }
        Sink = Sink + sum;
        return RESULT_SUCCESS;
    });
}

// zlib inflating the whole stream into memory: what the ZIP cases are measured against.
Figures InflateLimit(int runs, const ImageData& image) {
    Bytes out(image.Inflated);
    return Measure(runs, [&]() {
        uLongf length = uLongf(out.size());
        const int status = uncompress(out.data(), &length, image.Data.data(), uLong(image.Data.size()));
        Sink = Sink + out[out.size() / 2];
        return status == Z_OK ? RESULT_SUCCESS : RESULT_BAD_FORMAT;
    });
}

// Copies every raw row of the images into one contiguous row.
Figures CopyLimit(int runs, const std::vector<const ImageData*>& images) {
    return Measure(runs, [&]() {
        uint64_t sum = 0;
        for (const ImageData* image : images) {
            Bytes row(image->RowBytes);
            for (size_t off = 0; off + image->RowBytes <= image->Data.size(); off += image->RowBytes) {
                std::memcpy(row.data(), image->Data.data() + off, image->RowBytes);
                sum += row[image->RowBytes / 2];
            }
        }
        Sink = Sink + sum;
        return RESULT_SUCCESS;
    });
}

// Encodes every raw row of the images into one packed row.
Figures EncodeLimit(int runs, const std::vector<const ImageData*>& images) {
    return Measure(runs, [&]() {
        uint64_t sum = 0;
        for (const ImageData* image : images) {
            Bytes packed(2 * size_t(image->RowBytes) + 16);
            for (size_t off = 0; off + image->RowBytes <= image->Data.size(); off += image->RowBytes)
                sum += PlainEncode(image->Data.data() + off, image->RowBytes, packed.data());
        }
        Sink = Sink + sum;
        return RESULT_SUCCESS;
    });
}

// ------------------------------------------------------------------------------------------------
// Host side of a load: the row callback only touches the row (and hashes it when asked).
// ------------------------------------------------------------------------------------------------
struct Delivery {
    bool Checksum = false;
    Hash Rows;
    uint64_t Touched = 0;
    int32_t RowCount = 0;
};

int32_t TouchRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t, int32_t, int32_t, uint64_t user) {
    Delivery* delivery = reinterpret_cast<Delivery*>(user);
    const size_t bytes = (size_t(bitmap->BitsPerPixel) * size_t(bitmap->Width) + 7) / 8;
    delivery->Touched += row[0] + row[bytes - 1];
    ++delivery->RowCount;
    if (delivery->Checksum)
        delivery->Rows.Add(row, bytes);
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

// The information query, then the load of what the request asks for.
int32_t Load(const std::u16string& path, _LOADDISPATCH* request, Delivery* delivery) {
    _FILEINFO fileInfo;
    int32_t result = Query(path, &fileInfo, request);
    if (result != RESULT_SUCCESS)
        return result;
    _BITMAPHANDLE bitmap{};
    bitmap.Width = fileInfo.Width;
    bitmap.Height = fileInfo.Height;
    bitmap.BitsPerPixel = fileInfo.BitsPerPixel;
    bitmap.BytesPerLine = (fileInfo.BitsPerPixel * fileInfo.Width + 31) / 32 * 4;
    *delivery = Delivery{delivery->Checksum, Hash{}, 0, 0};
    request->FileName = path.c_str();
    request->Bitmap = &bitmap;
    request->RowCallback = TouchRow;
    request->UserData = reinterpret_cast<uint64_t>(delivery);
    request->FileInfo = &fileInfo;
    PsdCodec codec;
    result = codec.fltLoad(request);
    V_FreeBitmap(&bitmap);
    if (result == RESULT_SUCCESS && delivery->RowCount != fileInfo.Height) {
        std::printf("  %d rows delivered, %d expected\n", delivery->RowCount, fileInfo.Height);
        return RESULT_BAD_FORMAT;
    }
    return result;
}

// ------------------------------------------------------------------------------------------------
// Host side of a save: kernel bitmaps of the generated content, blue, green, red (, alpha) in memory.
// ------------------------------------------------------------------------------------------------
void FillBitmap(_BITMAPHANDLE* bitmap, uint32_t width, uint32_t height, int32_t bits, uint32_t seed) {
    V_CreateBitmap(bitmap, sizeof(*bitmap), 1, int32_t(width), int32_t(height), bits, ORDER_BGR, nullptr, 1,
                   nullptr, 0);
    const uint32_t step = uint32_t(bits / 8);
    Bytes row(size_t(bitmap->BytesPerLine));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < step; ++c)
                row[x * step + c] = Sample(x, y, c + seed);
        V_PutBitmapRow(bitmap, row.data(), int32_t(y), uint32_t(bitmap->BytesPerLine));
    }
}

// The channel planes of a bitmap filled by FillBitmap, as raw rows (for the encode and decode limits).
void AddPlanes(ImageData* image, uint32_t width, uint32_t height, uint32_t channels, uint32_t seed,
               bool packed) {
    image->RowBytes = width;
    Bytes row(width), scratch(2 * size_t(width) + 16);
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x)
                row[x] = Sample(x, y, c + seed);
            if (packed)
                PackRows(image, row.data(), width, &scratch);
            else
                image->Data.insert(image->Data.end(), row.begin(), row.end());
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

uint64_t FileHash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Hash h;
    h.Add(data.data(), data.size());
    return h.State;
}

void PrintChecksum(const char* name, uint64_t value) {
    std::printf("  checksum %-16s %016llx\n", name, static_cast<unsigned long long>(value));
    std::fflush(stdout);
}

// ------------------------------------------------------------------------------------------------
// Cases.
// ------------------------------------------------------------------------------------------------
struct Bench {
    Options Opt;
    std::vector<std::string> Files;

    uint32_t Height() const { return Opt.Height ? Opt.Height : Opt.Size; }

    bool Want(const char* name) const {
        return Opt.Only.empty() || std::find(Opt.Only.begin(), Opt.Only.end(), name) != Opt.Only.end();
    }
    std::string PathOf(const char* file) {
        const std::string path = Opt.Dir + "/" + file;
        if (std::find(Files.begin(), Files.end(), path) == Files.end())
            Files.push_back(path);
        return path;
    }

    // Loads the file (composite, or the layer or channel the request set up) and reports it against
    // the limit; checks that every run delivered the same rows.
    void RunLoad(const std::string& name, const std::string& file, uint64_t rawBytes,
                 const std::function<void(_LOADDISPATCH*, _CHANNELINFO*, _LAYERINFO*)>& prepare,
                 const char* limitName, double limitMBps) {
        const std::u16string path = WindowsSettings::Widen(file);
        Delivery delivery;
        delivery.Checksum = Opt.Checksum;
        uint64_t first = 0;
        bool differs = false;
        int run = 0;
        Figures f = Measure(Opt.Runs, [&]() {
            _LOADDISPATCH request{};
            _CHANNELINFO channel{};
            _LAYERINFO layer{};
            layer.StructSize = LAYERINFO_SIZE;
            prepare(&request, &channel, &layer);
            const int32_t result = Load(path, &request, &delivery);
            if (run++ == 0)
                first = delivery.Rows.State;
            else if (delivery.Rows.State != first)
                differs = true;
            return result;
        });
        Report("load " + name, rawBytes, f, limitName, limitMBps);
        if (Opt.Checksum)
            PrintChecksum(name.c_str(), differs ? 0 : first);
    }

    void CompositeCase(const char* name, uint16_t mode, int channels, int depth, bool packed,
                       bool zip = false) {
        if (!Want(name))
            return;
        const uint32_t n = Opt.Size, h = Height();
        ImageData image = MakeImage(n, h, channels, depth, packed);
        if (zip)
            Deflate(&image, depth);
        const std::string file = PathOf((std::string(name) + ".psd").c_str());
        WriteDocument(file, n, h, mode, channels, depth, image);
        const uint64_t rawBytes = uint64_t(n) * h * uint64_t(channels) * uint64_t(depth / 8);
        std::printf("%s: %u x %u, %d channels of %d bits, %s, %.1f MB of image data\n", name, n, h, channels,
                    depth,
                    zip      ? "ZIP with prediction"
                    : packed ? "PackBits"
                             : "raw",
                    double(image.Data.size()) / 1e6);
        const Figures limit = zip      ? InflateLimit(Opt.Runs, image)
                              : packed ? DecodeLimit(Opt.Runs, {&image})
                                       : CopyLimit(Opt.Runs, {&image});
        ReportLimit(zip      ? "limit: zlib inflating the whole stream at once"
                    : packed ? "limit: plain PackBits decode loop"
                             : "limit: memory copy of the raw bytes",
                    rawBytes, limit);
        if (mode == PSD_MODE_CMYK)
            ConverterLimit(rawBytes / uint64_t(channels));
        RunLoad(
            std::string("composite ") + name, file, rawBytes, [](auto*, auto*, auto*) {},
            zip      ? "one inflate"
            : packed ? "decode loop"
                     : "memory copy",
            MBps(rawBytes, limit));
        if (zip || mode == PSD_MODE_CMYK) {
            // ZIP: the channels inflated side by side after the first pass that finds their starts. CMYK:
            // blocks of rows converted on three threads while the caller assembles and delivers.
            KernelControl::SetThreadLimit(4);
            RunLoad(
                std::string("composite ") + name + ", 4 threads", file, rawBytes, [](auto*, auto*, auto*) {},
                zip      ? "one inflate"
                : packed ? "decode loop"
                         : "memory copy",
                MBps(rawBytes, limit));
            KernelControl::SetThreadLimit(1);
        }
    }

    // The converter alone over the same number of pixels, row by row, for the CMYK cases: through the
    // precomputed table (when the profile has one) and through the exact transform.
    void ConverterLimit(uint64_t pixels) {
        for (bool exact : {false, true}) {
            KernelControl::SetExactColorTransforms(exact);
            if (!exact && !KernelControl::CmykTableInUse())
                continue;
            const uint32_t n = Opt.Size;
            _CONVERSION_PARAMS params{};
            params.StructSize = CONVERSION_PARAMS_SIZE;
            HCOLORCONVERTER converter = nullptr;
            if (V_ClrInit(&converter, CLR_KIND_CMYK, CLR_KIND_RGB, &params) != RESULT_SUCCESS)
                return;
            Bytes inks(4 * size_t(n)), rgb(3 * size_t(n));
            for (uint32_t x = 0; x < 4 * n; ++x)
                inks[x] = Sample(x / 4, 7, x % 4);
            const uint64_t rows = pixels / n;
            const Figures f = Measure(Opt.Runs, [&]() {
                for (uint64_t r = 0; r < rows; ++r)
                    V_ClrConvert(converter, inks.data(), rgb.data(), int32_t(n), 1, 0, 0);
                return RESULT_SUCCESS;
            });
            V_ClrFree(converter);
            ReportLimit(exact ? "(the converter alone, exact transform)" : "(the converter alone, table)",
                        pixels * 4, f);
        }
        KernelControl::SetExactColorTransforms(false);
    }

    void ChannelCase() {
        if (!Want("channel"))
            return;
        const uint32_t n = Opt.Size, h = Height();
        const ImageData image = MakeImage(n, h, 3, 8, true);
        const std::string file = PathOf("rgb8-rle.psd");
        WriteDocument(file, n, h, PSD_MODE_RGB, 3, 8, image);
        // Channel 1's packed rows alone.
        ImageData green;
        green.RowBytes = image.RowBytes;
        size_t offset = 0;
        for (uint32_t i = 0; i < h; ++i)
            offset += image.Lengths[i];
        green.Lengths.assign(image.Lengths.begin() + h, image.Lengths.begin() + 2 * h);
        size_t bytes = 0;
        for (uint16_t length : green.Lengths)
            bytes += length;
        green.Data.assign(image.Data.begin() + long(offset), image.Data.begin() + long(offset + bytes));
        const uint64_t rawBytes = uint64_t(n) * h;
        std::printf("channel: channel 1 of rgb8-rle\n");
        const Figures limit = DecodeLimit(Opt.Runs, {&green});
        ReportLimit("limit: plain PackBits decode loop", rawBytes, limit);
        RunLoad(
            "channel 1 of rgb8-rle", file, rawBytes,
            [](_LOADDISPATCH* request, _CHANNELINFO* channel, _LAYERINFO*) {
                request->ChannelInfo = channel;
                request->ChannelIndex = 1;
            },
            "decode loop", MBps(rawBytes, limit));
    }

    // A many-layer document without a real merged image, rendered from its layers row by row. The limit is
    // a memory copy of as many bytes as the layers and the background cover (one byte per pixel and
    // channel).
    void RenderCase() {
        if (!Want("render"))
            return;
        const uint32_t n = Opt.Size, h = Height(), layers = 300;
        const std::string file = PathOf("render.psd");
        uint64_t area = 0;
        WriteRenderDocument(file, n, h, layers, &area);
        const uint64_t rawBytes = area * 4;
        std::printf("render: %u x %u, %u layers of %u x %u in 30 groups, every blend mode, %.0f M pixels of "
                    "layers\n",
                    n, h, layers, n / 10, h / 10, double(area) / 1e6);
        ImageData copy;
        copy.RowBytes = n;
        copy.Data.assign(size_t(std::min<uint64_t>(rawBytes, uint64_t(1) << 30)), 1);
        const Figures limit = CopyLimit(Opt.Runs, {&copy});
        const double limitMBps = MBps(copy.Data.size(), limit);
        copy = ImageData();
        ReportLimit("limit: memory copy of the layers' bytes", rawBytes, limit);
        RunLoad(
            "composite rendered from 300 layers", file, rawBytes, [](auto*, auto*, auto*) {}, "memory copy",
            limitMBps);
    }

    void SaveCases() {
        const bool layerLoad = Want("layer");
        if (!Want("save24") && !Want("save32-layers") && !layerLoad && !Want("save48"))
            return;
        const uint32_t n = Opt.Size, h = Height();
        if (Want("save24")) {
            // The source is host memory, made before the measurement.
            _BITMAPHANDLE source{};
            FillBitmap(&source, n, h, 24, 0);
            ImageData planes;
            AddPlanes(&planes, n, h, 3, 0, false);
            const uint64_t rawBytes = uint64_t(n) * h * 3;
            std::printf("save24: %u x %u, 24 bits\n", n, h);
            const Figures limit = EncodeLimit(Opt.Runs, {&planes});
            ReportLimit("limit: plain PackBits encode loop", rawBytes, limit);
            planes = ImageData();
            const std::string file = PathOf("save24.psd");
            const std::u16string path = WindowsSettings::Widen(file);
            Figures f = Measure(Opt.Runs, [&]() { return Save(path, &source, 24, nullptr, 0); });
            Report("save 24-bit", rawBytes, f, "encode loop", MBps(rawBytes, limit));
            if (Opt.Checksum)
                PrintChecksum("save24", FileHash(file));
            V_FreeBitmap(&source);
        }
        if (Want("save48")) {
            // A 16-bit RGB document: rows of twice the bytes, the memory of a few rows all the same.
            _BITMAPHANDLE source{};
            FillBitmap(&source, n, h, 48, 0);
            ImageData planes;
            AddPlanes(&planes, 2 * n, h, 3, 0, false);
            const uint64_t rawBytes = uint64_t(n) * h * 6;
            std::printf("save48: %u x %u, 48 bits\n", n, h);
            const Figures limit = EncodeLimit(Opt.Runs, {&planes});
            ReportLimit("limit: plain PackBits encode loop", rawBytes, limit);
            planes = ImageData();
            const std::string file = PathOf("save48.psd");
            const std::u16string path = WindowsSettings::Widen(file);
            Figures f = Measure(Opt.Runs, [&]() { return Save(path, &source, 48, nullptr, 0); });
            Report("save 48-bit", rawBytes, f, "encode loop", MBps(rawBytes, limit));
            if (Opt.Checksum)
                PrintChecksum("save48", FileHash(file));
            V_FreeBitmap(&source);
        }
        if (Want("save32-layers") || layerLoad) {
            // A 32-bit source (the host hands it over as it is) and three layers of half the size.
            _BITMAPHANDLE source{};
            FillBitmap(&source, n, h, 32, 0);
            const uint32_t layerSize = n / 2;
            HBITMAPLIST list = nullptr;
            V_CreateBitmapList(&list);
            for (uint32_t i = 0; i < 3; ++i) {
                _BITMAPHANDLE layer{};
                FillBitmap(&layer, layerSize, layerSize, 32, 4 * (i + 1));
                V_InsertBitmapListItem(list, &layer);
                V_FreeBitmap(&layer);
            }
            const uint64_t layerBytes = uint64_t(layerSize) * layerSize * 4;
            const uint64_t rawBytes = uint64_t(n) * h * 4 + 3 * layerBytes;
            const std::string file = PathOf("save32-layers.psd");
            const std::u16string path = WindowsSettings::Widen(file);
            if (Want("save32-layers")) {
                ImageData composite, layers;
                AddPlanes(&composite, n, h, 4, 0, false);
                for (uint32_t i = 0; i < 3; ++i)
                    AddPlanes(&layers, layerSize, layerSize, 4, 4 * (i + 1), false);
                std::printf("save32-layers: %u x %u, 32 bits, 3 layers of %u x %u\n", n, h, layerSize,
                            layerSize);
                const Figures limit = EncodeLimit(Opt.Runs, {&composite, &layers});
                ReportLimit("limit: plain PackBits encode loop", rawBytes, limit);
                composite = ImageData();
                layers = ImageData();
                Figures f = Measure(Opt.Runs, [&]() { return Save(path, &source, 32, list, 3); });
                Report("save 32-bit with 3 layers", rawBytes, f, "encode loop", MBps(rawBytes, limit));
                if (Opt.Checksum)
                    PrintChecksum("save32-layers", FileHash(file));
            } else {
                Save(path, &source, 32, list, 3);
            }
            V_DestroyBitmapList(list);
            V_FreeBitmap(&source);
            if (layerLoad) {
                // Layer 1's four planes (transparency and colour), packed as the writer packs them.
                ImageData packed;
                AddPlanes(&packed, layerSize, layerSize, 4, 8, true);
                std::printf("layer: layer 1 of save32-layers, %u x %u, 32 bits\n", layerSize, layerSize);
                const Figures limit = DecodeLimit(Opt.Runs, {&packed});
                ReportLimit("limit: plain PackBits decode loop", layerBytes, limit);
                RunLoad(
                    "layer 1 of save32-layers", file, layerBytes,
                    [](_LOADDISPATCH* request, _CHANNELINFO*, _LAYERINFO* layer) {
                        request->LayerInfo = layer;
                        request->LayerIndex = 1;
                    },
                    "decode loop", MBps(layerBytes, limit));
            }
        }
    }
};

// ------------------------------------------------------------------------------------------------
// Colour sweeps.
// ------------------------------------------------------------------------------------------------

// A converter as the codec makes it for a document of the mode (the kernel's default profile for CMYK).
struct RowConverter {
    Vexaworks::Codecs::Psd::PSDLoadState State{};
    explicit RowConverter(uint16_t mode) {
        State.Header.ColorMode = mode;
        Vexaworks::Codecs::Psd::InitRowConverter(&State);
    }
    ~RowConverter() { Vexaworks::Codecs::Psd::FreeRowConverter(&State); }
    RowConverter(const RowConverter&) = delete;
    RowConverter& operator=(const RowConverter&) = delete;
    void Convert(const uint8_t* in, uint8_t* out, int32_t pixels) const {
        V_ClrConvert(State.Converter, in, out, pixels, 1, 0, 0);
    }
};

// Differences of one sweep: the largest, and how many samples differ at all and by more than 2.
struct SweepCount {
    int Largest = 0;
    uint64_t Samples = 0, Differ = 0, Beyond2 = 0;
    void Add(const uint8_t* a, const uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const int d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
            Largest = std::max(Largest, d);
            Differ += d != 0;
            Beyond2 += d > 2;
        }
        Samples += n;
    }
    void Add(const SweepCount& o) {
        Largest = std::max(Largest, o.Largest);
        Samples += o.Samples;
        Differ += o.Differ;
        Beyond2 += o.Beyond2;
    }
    void Print(const char* what, double seconds) const {
        std::printf(
            "%-44s largest difference %d, %llu of %llu samples differ (%.3f %%), %llu by more than 2  "
            "(%.1f s)\n",
            what, Largest, static_cast<unsigned long long>(Differ), static_cast<unsigned long long>(Samples),
            Samples ? 100.0 * double(Differ) / double(Samples) : 0.0,
            static_cast<unsigned long long>(Beyond2), seconds);
        std::fflush(stdout);
    }
};

// Runs part(t, threads) on every processor and adds up what they count.
SweepCount OnAllProcessors(const std::function<void(unsigned, unsigned, SweepCount*)>& part) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<SweepCount> counts(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { part(t, threads, &counts[t]); });
    for (std::thread& th : pool)
        th.join();
    SweepCount total;
    for (const SweepCount& c : counts)
        total.Add(c);
    return total;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every cyan, magenta, yellow and black level: the table against the exact transform, a row of 65536
// colours (cyan and magenta) at a time.
void SweepCmyk() {
    KernelControl::SetExactColorTransforms(false);
    if (!KernelControl::CmykTableInUse()) {
        std::printf("cmyk sweep: the profile in use has no table (%s)\n",
                    KernelControl::CmykProfileInUse().empty() ? "formula" : "its check failed");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const SweepCount total = OnAllProcessors([](unsigned t, unsigned threads, SweepCount* count) {
        KernelControl::SetExactColorTransforms(false);
        const RowConverter table(PSD_MODE_CMYK);
        KernelControl::SetExactColorTransforms(true);
        const RowConverter exact(PSD_MODE_CMYK);
        Bytes inks(4 * 65536), a(3 * 65536), b(3 * 65536);
        for (uint32_t ky = t; ky < 65536; ky += threads) {
            for (uint32_t i = 0; i < 65536; ++i) {
                inks[4 * i] = uint8_t(i);
                inks[4 * i + 1] = uint8_t(i >> 8);
                inks[4 * i + 2] = uint8_t(ky);
                inks[4 * i + 3] = uint8_t(ky >> 8);
            }
            table.Convert(inks.data(), a.data(), 65536);
            exact.Convert(inks.data(), b.data(), 65536);
            count->Add(a.data(), b.data(), a.size());
        }
    });
    KernelControl::SetExactColorTransforms(false);
    total.Print("cmyk: table against exact, 256^4 inks", Since(start));
}

// Every L, a and b level through the exact transform, then through grids of it: node values every `step`
// levels (steps that divide 255), interpolated trilinearly and rounded.
void SweepLab() {
    const auto start = std::chrono::steady_clock::now();
    const RowConverter lab(PSD_MODE_LAB);
    Bytes all(size_t(3) << 24), exact(size_t(3) << 24);
    for (uint32_t i = 0; i < (1u << 24); ++i) {
        all[3 * size_t(i)] = uint8_t(i >> 16);
        all[3 * size_t(i) + 1] = uint8_t(i >> 8);
        all[3 * size_t(i) + 2] = uint8_t(i);
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (uint32_t row = t; row < 256; row += threads)
                    lab.Convert(all.data() + size_t(row) * 3 * 65536, exact.data() + size_t(row) * 3 * 65536,
                                65536);
            });
        for (std::thread& th : pool)
            th.join();
    }
    std::printf("lab: 256^3 colours through the exact transform (%.1f s)\n", Since(start));
    for (const uint32_t step : {15u, 5u, 3u}) {
        const auto gridStart = std::chrono::steady_clock::now();
        const uint32_t n = 255 / step + 1;
        auto node = [&](uint32_t l, uint32_t a, uint32_t b) {
            return exact.data() + 3 * ((size_t(l * step) << 16) | (size_t(a * step) << 8) | size_t(b * step));
        };
        const SweepCount total = OnAllProcessors([&](unsigned t, unsigned parts, SweepCount* count) {
            uint8_t out[3 * 256];
            for (uint32_t la = t; la < 65536; la += parts) {
                const uint32_t l = la >> 8, a = la & 255;
                const uint32_t l0 = std::min(l / step, n - 2), a0 = std::min(a / step, n - 2);
                const double fl = double(l - l0 * step) / step, fa = double(a - a0 * step) / step;
                for (uint32_t b = 0; b < 256; ++b) {
                    const uint32_t b0 = std::min(b / step, n - 2);
                    const double fb = double(b - b0 * step) / step;
                    for (int c = 0; c < 3; ++c) {
                        double v = 0;
                        for (int corner = 0; corner < 8; ++corner) {
                            const uint32_t dl = corner & 1, da = (corner >> 1) & 1, db = corner >> 2;
                            const double w = (dl ? fl : 1 - fl) * (da ? fa : 1 - fa) * (db ? fb : 1 - fb);
                            v += w * node(l0 + dl, a0 + da, b0 + db)[c];
                        }
                        out[3 * b + c] = uint8_t(std::lround(v));
                    }
                }
                count->Add(out, exact.data() + 3 * (size_t(la) << 8), sizeof out);
            }
        });
        const std::string what = "lab: grid of " + std::to_string(n) + "^3 (every " + std::to_string(step) +
                                 " levels) against exact";
        total.Print(what.c_str(), Since(gridStart));
    }
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int Usage() {
    std::fprintf(stderr, "usage: psd-bench [--size N] [--height H] [--runs R] [--case NAME[,NAME...]] [--dir "
                         "DIR] [--checksum] "
                         "[--keep]\n       psd-bench --sweep cmyk|lab|all\ncases:");
    for (const char* name : CASES)
        std::fprintf(stderr, " %s", name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Bench bench;
    Options& opt = bench.Opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            opt.Size = uint32_t(std::atoi(argv[++i]));
        else if (a == "--height" && i + 1 < argc)
            opt.Height = uint32_t(std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            opt.Dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            opt.Runs = std::atoi(argv[++i]);
        else if (a == "--case" && i + 1 < argc)
            opt.Only = SplitList(argv[++i]);
        else if (a == "--checksum")
            opt.Checksum = true;
        else if (a == "--keep")
            opt.Keep = true;
        else if (a == "--sweep" && i + 1 < argc) {
            const std::string what = argv[++i];
            if (what != "cmyk" && what != "lab" && what != "all")
                return Usage();
            std::printf("CMYK profile: %s\n", KernelControl::CmykProfileInUse().empty()
                                                  ? "none (formula)"
                                                  : KernelControl::CmykProfileInUse().c_str());
            if (what != "lab")
                SweepCmyk();
            if (what != "cmyk")
                SweepLab();
            return 0;
        } else
            return Usage();
    }
    for (const std::string& name : opt.Only)
        if (std::find_if(std::begin(CASES), std::end(CASES), [&](const char* c) { return name == c; }) ==
            std::end(CASES))
            return Usage();
    if (opt.Size < 2 || opt.Size > 30000 || opt.Height == 1 || opt.Height > 30000 || opt.Runs < 1)
        return Usage();
    mkdir(opt.Dir.c_str(), 0700);
    std::printf("psd-bench: %u x %u, best of %d runs, files in %s%s\n", opt.Size, bench.Height(), opt.Runs,
                opt.Dir.c_str(), opt.Checksum ? ", checksums" : "");
    std::printf("CMYK profile: %s\n", KernelControl::CmykProfileInUse().empty()
                                          ? "none (formula)"
                                          : KernelControl::CmykProfileInUse().c_str());

    bench.CompositeCase("rgb8-rle", PSD_MODE_RGB, 3, 8, true);
    bench.CompositeCase("rgb8-raw", PSD_MODE_RGB, 3, 8, false);
    bench.CompositeCase("rgb16-rle", PSD_MODE_RGB, 3, 16, true);
    bench.CompositeCase("rgb16-raw", PSD_MODE_RGB, 3, 16, false);
    bench.CompositeCase("cmyk8-rle", PSD_MODE_CMYK, 4, 8, true);
    bench.CompositeCase("cmyk8-raw", PSD_MODE_CMYK, 4, 8, false);
    bench.CompositeCase("rgb8-zip", PSD_MODE_RGB, 3, 8, false, true);
    bench.CompositeCase("rgb16-zip", PSD_MODE_RGB, 3, 16, false, true);
    bench.ChannelCase();
    bench.SaveCases();
    bench.RenderCase();

    if (!opt.Keep)
        for (const std::string& file : bench.Files)
            unlink(file.c_str());
    return 0;
}
