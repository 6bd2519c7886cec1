/*
 * Plays the caller's side of a save: a Session puts its Begin, Row and End callbacks into a save
 * dispatch record and feeds a codec from a bitmap or a row source. Begin finds the session through
 * UserData, chooses or builds the work bitmap and hands out a row buffer and palette block. Row
 * fills that buffer one row per call, swapping blue-first bitmap pixels to red-first. End finds
 * the session through the palette block and frees the work copy. Calls, requested rows and flags
 * are recorded along the way, and session settings can force failures.
 */
#include "SaveHost.h"
#include "SaveHostVector.h"

#include "../../API/Filters/Psd/Host/Kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#ifdef SAVEHOST_VECTOR_X86
#include <immintrin.h>
#endif

namespace SaveHost {

namespace {

// -1 forces nothing, 0 keeps to the scalar loops, and 1 or more permits SSSE3 but cannot enable it
// on a processor that lacks it.
std::atomic<int> ForcedLevel{-1};

#ifdef SAVEHOST_VECTOR_X86
// True when the SSSE3 swap may run: the processor has it and no lower level is forced.
bool SwapInSsse3() {
    static const bool available = __builtin_cpu_supports("ssse3");
    const int forced = ForcedLevel.load(std::memory_order_relaxed);
    return available && (forced < 0 || forced >= 1);
}

// Returns the bytes finished, a whole number of pixels, and leaves the tail to the scalar loop.
// Ten 3-byte pixels are 30 bytes: the step at 0 runs, the one at 15 would reach byte 31, so 15 is
// returned and five pixels remain.
__attribute__((target("ssse3"))) int64_t SwapRedBlueSsse3(const uint8_t* in, uint8_t* out, int64_t bytes,
                                                          int32_t step) {
    const __m128i mask = step == 3 ? _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15)
                                   : _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    // Five 3-byte pixels or four 4-byte pixels per step; with 3-byte pixels the sixteenth byte is stored
    // as it came and overwritten by the next step.
    const int64_t advance = step == 3 ? 15 : 16;
    int64_t i = 0;
    // Load and store both touch 16 bytes, so the bound is 16 even when the advance is 15. With
    // 3-byte pixels at least one pixel is then left over, and the scalar loop overwrites the stray
    // last byte.
    for (; i + 16 <= bytes; i += advance)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), mask));
    return i;
}
#endif

// The first `pixels` pixels of `step` bytes (3 or 4) from in to out with bytes 0 and 2 exchanged.
void SwapRedBlue(const uint8_t* in, uint8_t* out, int32_t pixels, int32_t step) {
    const int64_t bytes = int64_t(pixels) * step;
    int64_t i = 0;
#ifdef SAVEHOST_VECTOR_X86
    if (SwapInSsse3())
        i = SwapRedBlueSsse3(in, out, bytes, step);
#endif
    for (; i + step <= bytes; i += step) {
        // in and out must be separate buffers: out[i] is written before in[i] is read for the
        // third byte.
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
        if (step == 4)
            out[i + 3] = in[i + 3];
    }
}

#ifdef SAVEHOST_VECTOR_X86
// Two pixels of 16-bit samples per step (6 or 8 bytes each); with 6-byte pixels the last four bytes of a
// store are overwritten by the next step.
__attribute__((target("ssse3"))) int64_t SwapRedBlue16Ssse3(const uint8_t* in, uint8_t* out, int64_t bytes,
                                                            int32_t step) {
    const __m128i mask = step == 6 ? _mm_setr_epi8(4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7, 12, 13, 14, 15)
                                   : _mm_setr_epi8(4, 5, 2, 3, 0, 1, 6, 7, 12, 13, 10, 11, 8, 9, 14, 15);
    // 12 or 16 bytes. Five 6-byte pixels (30 bytes) run steps at 0 and 12, return 24, and leave
    // one pixel whose scalar copy covers the four stray bytes.
    const int64_t advance = 2 * step;
    int64_t i = 0;
    for (; i + 16 <= bytes; i += advance)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), mask));
    return i;
}
#endif

// The same for pixels of 16-bit samples (48 or 64 bits): samples 0 and 2 exchanged.
void SwapRedBlue16(const uint8_t* in, uint8_t* out, int32_t pixels, int32_t step) {
    int64_t done = 0;
#ifdef SAVEHOST_VECTOR_X86
    if (SwapInSsse3())
        done = SwapRedBlue16Ssse3(in, out, int64_t(pixels) * step, step) / step;
#endif
    in += done * step;
    out += done * step;
    for (int64_t x = done; x < pixels; ++x, in += step, out += step) {
        // Samples move as byte pairs, so the rows need no 2-byte alignment and each sample keeps
        // its byte order.
        std::memcpy(out, in + 4, 2);
        std::memcpy(out + 2, in + 2, 2);
        std::memcpy(out + 4, in, 2);
        if (step == 8)
            std::memcpy(out + 6, in + 6, 2);
    }
}

// Rows of blue-green-red bitmaps are fetched here and swapped into the row buffer.
thread_local std::vector<uint8_t> SwapRow;

// Fallback for an End call that brings no palette block. It is per thread, so such a call must
// come on the thread that attached the session.
thread_local Session* LastAttached = nullptr;
thread_local std::unique_ptr<Session> DefaultSession;

} // namespace

void ForceVectorLevel(int level) {
    ForcedLevel.store(level < 0 ? -1 : level, std::memory_order_relaxed);
}

// The source bitmap is borrowed and never freed here. The block stores this object's address, so
// the session must stay in place while a save uses it.
Session::Session(_BITMAPHANDLE* source, RowSource rows)
    : Source_(source), Rows_(std::move(rows)), PaletteBlock_(PALETTE_BLOCK_SIZE, 0) {
    // The block's first 8 bytes name the session: EndCallback gets no UserData.
    Session* self = this;
    std::memcpy(PaletteBlock_.data(), &self, sizeof self);
}

Session::~Session() {
    Release();
    if (LastAttached == this)
        LastAttached = nullptr;
}

// The record keeps a bare pointer to this session, which therefore has to outlive the save.
void Session::Attach(_SAVEDISPATCH* save) {
    save->BeginCallback = &Session::Begin;
    save->RowCallback = &Session::Row;
    save->EndCallback = &Session::End;
    save->UserData = reinterpret_cast<uint64_t>(this);
    LastAttached = this;
}

Session* Session::FromPaletteBlock(const uint8_t* block) {
    if (block == nullptr)
        return LastAttached;
    Session* session = nullptr;
    std::memcpy(&session, block, sizeof session);
    return session;
}

// Writes blue, green, red, 0 entries for 1-bit and 8-bit work bitmaps; other depths leave the
// table zeroed. Needs Work_ to be set first.
void Session::BuildPalette() {
    uint8_t* entries = PaletteBlock_.data() + PALETTE_BLOCK_OFFSET;
    std::memset(entries, 0, 256 * 4);
    const int32_t bits = Work_->BitsPerPixel;
    if (bits != 1 && bits != 8)
        return;
    const int32_t slots = bits == 1 ? 2 : 256;
    const int32_t count = Work_->Palette ? std::min(Work_->ColorCount, slots) : 0;
    for (int32_t i = 0; i < count; ++i) {
        entries[4 * i] = Work_->Palette[i].Blue;
        entries[4 * i + 1] = Work_->Palette[i].Green;
        entries[4 * i + 2] = Work_->Palette[i].Red;
    }
    if (count == 0) {
        // No palette: the kernel's meaning of the indexes, black to white.
        for (int32_t i = 0; i < slots; ++i) {
            // 1-bit indexes give 0 and 255; 8-bit index 100 gives level 100.
            const uint8_t level = uint8_t(bits == 1 ? i * 255 : i);
            entries[4 * i] = entries[4 * i + 1] = entries[4 * i + 2] = level;
        }
    }
}

// Selects the work bitmap for the requested depth, then sizes the row buffer and builds the
// palette from it. Active_ is set last, so Row refuses to serve after a failure.
int32_t Session::Prepare(int32_t bitsPerPixel) {
    if (BeginResult != RESULT_SUCCESS)
        return BeginResult;
    if (Source_ == nullptr)
        return KERNEL_ERROR_INVALID_PARAMETER;
    const bool sameDepth = Source_->BitsPerPixel == bitsPerPixel;
    if (Rows_ && !sameDepth)
        return KERNEL_ERROR_INVALID_PARAMETER; // a row source serves one depth only
    // A private copy is made only when the depth must change, a copy is asked for, or EditWork
    // will alter pixels that belong to the caller. A row source bypasses all three.
    if (!Rows_ && (!sameDepth || CopySource || EditWork)) {
        WorkCopy_ = _BITMAPHANDLE{};
        int32_t result = V_CopyBitmap(&WorkCopy_, Source_, sizeof(_BITMAPHANDLE));
        if (result == RESULT_SUCCESS && !sameDepth)
            result = V_ColorResBitmap(&WorkCopy_, &WorkCopy_, sizeof(_BITMAPHANDLE), bitsPerPixel,
                                      COLORRES_FLAGS_DEFAULT, nullptr, nullptr, 0, nullptr, nullptr);
        if (result != RESULT_SUCCESS) {
            V_FreeBitmap(&WorkCopy_);
            return result;
        }
        if (EditWork)
            EditWork(WorkCopy_);
        Work_ = &WorkCopy_;
        OwnsWork_ = true;
    } else {
        Work_ = Source_;
        OwnsWork_ = false;
    }
    // At least 4 bytes per pixel, whatever the depth: 1000 pixels with a 1000-byte line get 4000
    // bytes. The minimum of 1 keeps the buffer pointer non-null for an empty row.
    const int64_t bytes = std::max<int64_t>({int64_t(Work_->BytesPerLine), 4 * int64_t(Work_->Width), 1});
    RowBuffer_.assign(size_t(bytes), 0);
    BuildPalette();
    Active_ = true;
    return RESULT_SUCCESS;
}

// Can be called repeatedly: OwnsWork_ drops after the first free, and a borrowed source is left
// alone. Pointers to the row buffer are invalid afterwards.
void Session::Release() {
    if (OwnsWork_)
        V_FreeBitmap(&WorkCopy_);
    OwnsWork_ = false;
    Work_ = nullptr;
    RowBuffer_.clear();
    RowBuffer_.shrink_to_fit();
    Active_ = false;
}

int32_t Session::Begin(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** workBitmap, int32_t bitsPerPixel,
                       uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint64_t userData,
                       uint64_t userData2, uint8_t** paletteBlock) {
    Session* self = reinterpret_cast<Session*>(userData);
    ++self->Calls.BeginCalls;
    self->BeginFlags = flags ? *flags : 0;
    self->BeginBitsPerPixel = bitsPerPixel;
    // Frees what an earlier Begin without a matching End left behind. The palette block survives
    // and is handed out even when Prepare fails, so End can still find the session.
    self->Release();
    *workBitmap = nullptr;
    *rowBuffer = nullptr;
    *paletteBlock = self->NullPalette ? nullptr : self->PaletteBlock_.data();
    const int32_t result = self->Prepare(bitsPerPixel);
    if (result != RESULT_SUCCESS)
        return result;
    *workBitmap = self->Work_;
    *rowBuffer = self->NullRowBuffer ? nullptr : self->RowBuffer_.data();
    return RESULT_SUCCESS;
}

int32_t Session::Row(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* workBitmap, uint8_t* rowBuffer, int32_t rowIndex,
                     int32_t rowCount, uint32_t flags, uint64_t userData, uint64_t userData2,
                     uint8_t* paletteBlock) {
    Session* self = reinterpret_cast<Session*>(userData);
    // Counts from zero and includes failing calls: FailRowCall 2 fails the third call, after its
    // row and flags are recorded.
    const int32_t call = self->Calls.RowCalls++;
    self->RequestedRows.push_back(rowIndex);
    self->RowFlags.push_back(flags);
    if (call == self->FailRowCall)
        return self->FailRowResult;
    // The codec must hand back exactly what Begin gave it.
    if (!self->Active_ || workBitmap != self->Work_ || rowBuffer != self->RowBuffer_.data() || rowCount != 1)
        return KERNEL_ERROR_INVALID_PARAMETER;
    _BITMAPHANDLE* work = self->Work_;
    // A row source writes straight into the row buffer, with no red-blue swap, and its result goes
    // back to the codec unchanged.
    if (self->Rows_)
        return rowIndex >= 0 && rowIndex < work->Height ? self->Rows_(rowIndex, rowBuffer)
                                                        : KERNEL_ERROR_INVALID_PARAMETER;
    const uint32_t bytes = uint32_t(work->BytesPerLine);
    const bool deep = work->BitsPerPixel == 48 || work->BitsPerPixel == 64;
    const bool swap =
        (work->BitsPerPixel == 24 || work->BitsPerPixel == 32 || deep) && work->Order == ORDER_BGR;
    if (swap && SwapRow.size() < bytes)
        SwapRow.resize(bytes);
    uint8_t* fetched = swap ? SwapRow.data() : rowBuffer;
    const int64_t moved = V_GetBitmapRow(work, fetched, rowIndex, bytes);
    // A negative kernel code is passed on as it is; a short count becomes RESULT_READ_FAILED.
    if (moved != int64_t(bytes))
        return moved < 0 ? int32_t(moved) : RESULT_READ_FAILED;
    if (swap) {
        const int32_t step = work->BitsPerPixel / 8;
        const uint32_t pixelBytes = uint32_t(work->Width) * uint32_t(step);
        if (deep)
            SwapRedBlue16(fetched, rowBuffer, work->Width, step);
        else
            SwapRedBlue(fetched, rowBuffer, work->Width, step);
        // Carries over the bytes after the last pixel: five 24-bit pixels in a 16-byte line swap
        // 15 bytes and copy 1.
        std::memcpy(rowBuffer + pixelBytes, fetched + pixelBytes, bytes - pixelBytes);
    }
    return RESULT_SUCCESS;
}

// Clears the codec's pointers after the release, since the work copy and row buffer behind them
// are gone.
int32_t Session::End(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** workBitmap, uint32_t* flags, uint8_t** rowBuffer,
                     uint8_t** paletteBlock) {
    Session* self = FromPaletteBlock(paletteBlock ? *paletteBlock : nullptr);
    if (self == nullptr)
        return KERNEL_ERROR_INVALID_PARAMETER;
    ++self->Calls.EndCalls;
    self->Release();
    if (workBitmap)
        *workBitmap = nullptr;
    if (rowBuffer)
        *rowBuffer = nullptr;
    if (paletteBlock)
        *paletteBlock = nullptr;
    return RESULT_SUCCESS;
}

// Keeps one session per thread and destroys the previous one first, so a record attached earlier
// on this thread must no longer be in use.
void Attach(_SAVEDISPATCH* save, _BITMAPHANDLE* source, Session::RowSource rows) {
    DefaultSession.reset();
    DefaultSession = std::make_unique<Session>(source, std::move(rows));
    DefaultSession->Attach(save);
}

// Returns a copy for this thread's session from the free Attach, still readable after End; zeros
// when there is none.
Counters LastCounters() {
    return DefaultSession ? DefaultSession->Calls : Counters{0, 0, 0};
}

} // namespace SaveHost
