// The PNG writer: chunks written here (signature, IHDR, iCCP or sRGB, PLTE, tRNS, pHYs, IDAT, IEND) with
// zlib's deflate and crc32. The image data is one zlib stream made of blocks of rows deflated independently:
// every block but the last ends with a sync flush, so the raw deflate pieces join on byte boundaries,
// and the stream's Adler-32 is combined from the blocks' own.
#include "PngFilter.h"
#include "PngIo.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace Tool {

namespace {

constexpr double kMetresPerInch = 0.0254;
// Raw bytes per block: large enough that a block's fresh start costs little compression, small enough
// that a few blocks per thread stay a few MB.
constexpr size_t kBlockBytes = size_t(256) << 10;

std::mutex g_settingsLock;
PngSettings g_settings{0, 3};

uint8_t ColorTypeOf(PixelKind kind) {
    switch (kind) {
    case PixelKind::Gray:
        return 0;
    case PixelKind::GrayAlpha:
        return 4;
    case PixelKind::Rgb:
        return 2;
    case PixelKind::Rgba:
        return 6;
    case PixelKind::Palette:
        return 3;
    }
    return 2;
}

void PutBig32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The iCCP chunk's body: a keyword of printable Latin-1 (79 bytes at most), compression 0 and the
// profile deflated; empty when the profile cannot go into a PNG of this kind (its header does not give
// its size, or its colour space is not the image's: grey for grey images, RGB for the others).
std::vector<uint8_t> ProfileChunk(const ColourTag& colour, PixelKind kind) {
    const std::vector<uint8_t>& icc = colour.Icc;
    if (icc.size() < 132 ||
        (uint32_t(icc[0]) << 24 | uint32_t(icc[1]) << 16 | uint32_t(icc[2]) << 8 | icc[3]) != icc.size())
        return {};
    const bool grey = kind == PixelKind::Gray || kind == PixelKind::GrayAlpha;
    if (std::memcmp(icc.data() + 16, grey ? "GRAY" : "RGB ", 4) != 0)
        return {};
    std::string name;
    for (char ch : colour.IccName) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool printable = (c >= 32 && c <= 126) || c >= 161;
        if (printable && !(c == ' ' && (name.empty() || name.back() == ' ')) && name.size() < 79)
            name += ch;
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.empty())
        name = "ICC profile";
    std::vector<uint8_t> body(name.begin(), name.end());
    body.push_back(0);
    body.push_back(0); // deflate
    uLongf packed = compressBound(uLong(icc.size()));
    const size_t head = body.size();
    body.resize(head + packed);
    if (compress2(body.data() + head, &packed, icc.data(), uLong(icc.size()), 9) != Z_OK)
        return {};
    body.resize(head + packed);
    return body;
}

// One block of rows: its raw rows after the row above them, and what the worker made of them.
struct Block {
    std::vector<uint8_t> Rows; // row above (zeros above the first), then Count rows
    size_t Count = 0;
    bool Last = false;
    std::atomic<bool> Ready{false}; // the worker is done with it
    bool Failed = false;            // deflate failed (out of memory)
    std::vector<uint8_t> Deflated;  // two bytes kept free for the zlib header, then the deflated rows
    size_t DeflatedBytes = 0;
    uLong Adler = 1;
    size_t FilteredBytes = 0;
};

// Per-thread deflate state and filter scratch.
class BlockDeflater {
  public:
    BlockDeflater(int level, size_t rowBytes, size_t pixelBytes, bool adaptive)
        : rowBytes_(rowBytes), pixelBytes_(pixelBytes), adaptive_(adaptive) {
        std::memset(&stream_, 0, sizeof stream_);
        // Filtered rows compress best with the strategy meant for them; unfiltered ones with the default.
        ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8,
                              adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY) == Z_OK;
        scratch_.resize(4 * rowBytes);
    }
    ~BlockDeflater() {
        if (ready_)
            deflateEnd(&stream_);
    }
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    void Run(Block* block) {
        const size_t lineBytes = rowBytes_ + 1;
        filtered_.resize(block->Count * lineBytes);
        for (size_t r = 0; r < block->Count; ++r) {
            const uint8_t* prior = block->Rows.data() + r * rowBytes_;
            FilterRow(prior + rowBytes_, prior, rowBytes_, pixelBytes_, adaptive_, scratch_.data(),
                      filtered_.data() + r * lineBytes);
        }
        block->FilteredBytes = filtered_.size();
        block->Adler = adler32(1, filtered_.data(), uInt(filtered_.size()));
        block->Failed = !ready_ || !Deflate(block);
    }

  private:
    bool Deflate(Block* block) {
        if (deflateReset(&stream_) != Z_OK)
            return false;
        block->Deflated.resize(2 + deflateBound(&stream_, uLong(filtered_.size())) + 64);
        stream_.next_in = filtered_.data();
        stream_.avail_in = uInt(filtered_.size());
        stream_.next_out = block->Deflated.data() + 2;
        stream_.avail_out = uInt(block->Deflated.size() - 2);
        const int flush = block->Last ? Z_FINISH : Z_SYNC_FLUSH;
        const int result = deflate(&stream_, flush);
        if (stream_.avail_in != 0 || stream_.avail_out == 0 ||
            (block->Last ? result != Z_STREAM_END : result != Z_OK))
            return false;
        block->DeflatedBytes = block->Deflated.size() - 2 - stream_.avail_out;
        return true;
    }

    z_stream stream_;
    bool ready_ = false;
    size_t rowBytes_;
    size_t pixelBytes_;
    bool adaptive_;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> filtered_;
};

} // namespace

PngSettings DefaultPngSettings() {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    PngSettings s = g_settings;
    if (s.Threads <= 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        s.Threads = int32_t(cores == 0 ? 1 : std::min(cores, 64u));
    }
    return s;
}

void SetDefaultPngSettings(const PngSettings& settings) {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_settings = settings;
}

struct PngWriter::State {
    FILE* File = nullptr;
    size_t RowBytes = 0;
    size_t PixelBytes = 1;
    bool Adaptive = false;
    int32_t Level = 3;
    int32_t Height = 0;
    int32_t RowsIn = 0;
    size_t RowsPerBlock = 1;
    bool Finished = false;
    bool HeaderWritten = false; // the zlib header, in front of the first block
    uLong Adler = 1;
    std::string WriteError;

    // Blocks in flight, oldest first; the front is the next to be written.
    std::deque<std::unique_ptr<Block>> InFlight;
    std::vector<std::unique_ptr<Block>> Spare;
    size_t MaxInFlight = 1;
    std::unique_ptr<Block> Filling;

    // Workers (none with one thread: blocks are deflated on the caller's thread).
    std::unique_ptr<BlockDeflater> Inline;
    std::vector<std::thread> Workers;
    std::mutex Lock;
    std::condition_variable WorkAdded;
    std::condition_variable WorkDone;
    std::deque<Block*> Queue;
    bool Stopping = false;

    ~State() { StopWorkers(); }

    void StopWorkers() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Stopping = true;
        }
        WorkAdded.notify_all();
        for (std::thread& t : Workers)
            t.join();
        Workers.clear();
    }

    void Work() {
        BlockDeflater deflater(Level, RowBytes, PixelBytes, Adaptive);
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> guard(Lock);
                WorkAdded.wait(guard, [this] { return Stopping || !Queue.empty(); });
                if (Queue.empty())
                    return;
                block = Queue.front();
                Queue.pop_front();
            }
            deflater.Run(block);
            {
                std::lock_guard<std::mutex> guard(Lock);
                block->Ready.store(true);
            }
            WorkDone.notify_all();
        }
    }

    bool Chunk(const char* type, const uint8_t* data, size_t bytes, const uint8_t* tail = nullptr,
               size_t tailBytes = 0) {
        uint8_t head[8];
        PutBig32(head, uint32_t(bytes + tailBytes));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (bytes)
            crc = crc32(crc, data, uInt(bytes));
        if (tailBytes)
            crc = crc32(crc, tail, uInt(tailBytes));
        uint8_t crcBytes[4];
        PutBig32(crcBytes, uint32_t(crc));
        bool ok = std::fwrite(head, 1, 8, File) == 8 &&
                  (bytes == 0 || std::fwrite(data, 1, bytes, File) == bytes) &&
                  (tailBytes == 0 || std::fwrite(tail, 1, tailBytes, File) == tailBytes) &&
                  std::fwrite(crcBytes, 1, 4, File) == 4;
        if (!ok && WriteError.empty())
            WriteError = std::strerror(errno);
        return ok;
    }

    // Writes the oldest block as one IDAT chunk (the zlib header before the first, the checksum after
    // the last) and puts it back among the spares.
    bool WriteOldest() {
        Block* block = InFlight.front().get();
        if (!Workers.empty()) {
            std::unique_lock<std::mutex> guard(Lock);
            WorkDone.wait(guard, [block] { return block->Ready.load(); });
        }
        bool ok = !block->Failed;
        if (!ok && WriteError.empty())
            WriteError = "out of memory while deflating";
        if (ok) {
            uint8_t* data = block->Deflated.data() + 2;
            size_t bytes = block->DeflatedBytes;
            if (!HeaderWritten) {
                // 32 KB window, deflate; the level field as zlib sets it; the check bits make it divisible
                // by 31.
                const uint8_t cmf = 0x78;
                const uint8_t levelField = Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
                uint8_t flg = uint8_t(levelField << 6);
                flg = uint8_t(flg + (31 - (cmf * 256 + flg) % 31) % 31);
                data -= 2;
                bytes += 2;
                data[0] = cmf;
                data[1] = flg;
                HeaderWritten = true;
            }
            Adler = adler32_combine(Adler, block->Adler, z_off_t(block->FilteredBytes));
            uint8_t trailer[4];
            PutBig32(trailer, uint32_t(Adler));
            ok = Chunk("IDAT", data, bytes, block->Last ? trailer : nullptr, block->Last ? 4 : 0);
        }
        Spare.push_back(std::move(InFlight.front()));
        InFlight.pop_front();
        return ok;
    }

    std::unique_ptr<Block> TakeBlock(const uint8_t* priorRow) {
        std::unique_ptr<Block> block;
        if (!Spare.empty()) {
            block = std::move(Spare.back());
            Spare.pop_back();
        } else {
            block.reset(new Block());
        }
        block->Rows.resize((RowsPerBlock + 1) * RowBytes);
        if (priorRow)
            std::memcpy(block->Rows.data(), priorRow, RowBytes);
        else
            std::fill(block->Rows.begin(), block->Rows.begin() + long(RowBytes), uint8_t(0));
        block->Count = 0;
        block->Last = false;
        block->Ready.store(false);
        block->Failed = false;
        return block;
    }

    // Hands the filled block to a worker (or deflates it here), writing the oldest blocks while too
    // many are out.
    bool Submit() {
        Block* block = Filling.get();
        block->Last = RowsIn == Height;
        InFlight.push_back(std::move(Filling));
        if (Workers.empty()) {
            Inline->Run(block);
            block->Ready.store(true);
        } else {
            {
                std::lock_guard<std::mutex> guard(Lock);
                Queue.push_back(block);
            }
            WorkAdded.notify_one();
        }
        bool ok = true;
        while (ok && !InFlight.empty() &&
               (InFlight.size() >= MaxInFlight || block->Last || InFlight.front()->Ready.load()))
            ok = WriteOldest();
        if (ok && !block->Last)
            Filling = TakeBlock(block->Rows.data() + block->Count * RowBytes);
        return ok;
    }
};

PngWriter::PngWriter() : state_(new State()) {}

PngWriter::~PngWriter() = default;

bool PngWriter::Open(FILE* file, const PngFormat& f, const PngSettings& settings) {
    if (f.Width <= 0 || f.Height <= 0) {
        error_ = "cannot write an empty image as PNG";
        return false;
    }
    State& s = *state_;
    s.File = file;
    const size_t channels = size_t(ChannelsOf(f.Kind));
    const size_t bits = size_t(f.BitDepth) * channels;
    s.RowBytes = (size_t(f.Width) * bits + 7) / 8;
    s.PixelBytes = std::max<size_t>(1, bits / 8);
    // Palette images and depths below 8 go unfiltered, as is usual for them.
    s.Adaptive = f.Kind != PixelKind::Palette && f.BitDepth >= 8;
    s.Level = std::min(9, std::max(0, settings.Level));
    s.Height = f.Height;
    s.RowsPerBlock = std::max<size_t>(1, kBlockBytes / (s.RowBytes + 1));
    const size_t blocks = (size_t(f.Height) + s.RowsPerBlock - 1) / s.RowsPerBlock;
    const size_t threads = std::min<size_t>(size_t(std::max(1, settings.Threads)), blocks);
    s.MaxInFlight = threads <= 1 ? 1 : 2 * threads;

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t ihdr[13];
    PutBig32(ihdr, uint32_t(f.Width));
    PutBig32(ihdr + 4, uint32_t(f.Height));
    ihdr[8] = uint8_t(f.BitDepth);
    ihdr[9] = ColorTypeOf(f.Kind);
    ihdr[10] = ihdr[11] = ihdr[12] = 0; // deflate, adaptive filtering, no interlace
    bool ok = std::fwrite(kSignature, 1, 8, file) == 8 && s.Chunk("IHDR", ihdr, sizeof ihdr);
    profileRefused_ = false;
    if (ok && !f.Colour.Icc.empty()) {
        const std::vector<uint8_t> iccp = ProfileChunk(f.Colour, f.Kind);
        profileRefused_ = iccp.empty();
        if (!iccp.empty())
            ok = s.Chunk("iCCP", iccp.data(), iccp.size());
    } else if (ok && f.Colour.Srgb) {
        const uint8_t intent = 1; // relative colorimetric
        ok = s.Chunk("sRGB", &intent, 1);
    }
    if (ok && f.Kind == PixelKind::Palette) {
        const size_t count = std::min<size_t>(256, f.Palette.size());
        std::vector<uint8_t> plte, trns;
        size_t lastTransparent = 0;
        for (size_t i = 0; i < count; ++i) {
            plte.insert(plte.end(), {f.Palette[i].Red, f.Palette[i].Green, f.Palette[i].Blue});
            trns.push_back(f.Palette[i].Alpha);
            if (f.Palette[i].Alpha != 255)
                lastTransparent = i + 1;
        }
        ok = s.Chunk("PLTE", plte.data(), plte.size());
        if (ok && lastTransparent > 0)
            ok = s.Chunk("tRNS", trns.data(), lastTransparent);
    }
    if (ok && f.XDpi > 0 && f.YDpi > 0) {
        uint8_t phys[9];
        PutBig32(phys, uint32_t(std::lround(f.XDpi / kMetresPerInch)));
        PutBig32(phys + 4, uint32_t(std::lround(f.YDpi / kMetresPerInch)));
        phys[8] = 1; // the metre
        ok = s.Chunk("pHYs", phys, sizeof phys);
    }
    if (!ok) {
        error_ = s.WriteError.empty() ? std::strerror(errno) : s.WriteError;
        return false;
    }
    if (threads <= 1) {
        s.Inline.reset(new BlockDeflater(s.Level, s.RowBytes, s.PixelBytes, s.Adaptive));
    } else {
        for (size_t i = 0; i < threads; ++i)
            s.Workers.emplace_back([&s] { s.Work(); });
    }
    s.Filling = s.TakeBlock(nullptr);
    return true;
}

bool PngWriter::WriteRow(const uint8_t* row) {
    State& s = *state_;
    if (!s.Filling || s.RowsIn >= s.Height) {
        error_ = "more rows than the image has";
        return false;
    }
    Block* block = s.Filling.get();
    std::memcpy(block->Rows.data() + (block->Count + 1) * s.RowBytes, row, s.RowBytes);
    ++block->Count;
    ++s.RowsIn;
    if ((block->Count == s.RowsPerBlock || s.RowsIn == s.Height) && !s.Submit()) {
        error_ = s.WriteError;
        return false;
    }
    return true;
}

bool PngWriter::Finish() {
    State& s = *state_;
    if (s.RowsIn != s.Height) {
        error_ = "the image has " + std::to_string(s.Height) + " rows, " + std::to_string(s.RowsIn) +
                 " were given";
        return false;
    }
    s.StopWorkers();
    if (!s.Chunk("IEND", nullptr, 0) || std::fflush(s.File) != 0) {
        error_ = s.WriteError.empty() ? std::strerror(errno) : s.WriteError;
        return false;
    }
    return true;
}

} // namespace Tool
