// Composite image decoding: the merged picture of the image data section, assembled one output row at a
// time from one row of each channel plane, converted for CMYK and Lab, and handed to the row callback.
#include "Compression/ZipReadAhead.h"
#include "Compression/ZipRows.h"
#include "PsdDeclaredData.h"
#include "PsdLoad.h"
#include "PsdVector.h"
#include "Samples/FloatSamples.h"
#include "Threads/SplitWork.h"

#include <cstring>

#ifdef PSD_VECTOR_X86
#include <immintrin.h>
#endif

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint64_t POSITION_LIMIT = uint64_t(1) << 31;

// How one channel row becomes samples of the assembled row.
enum class Placement {
    Bytes,    // 1- and 8-bit samples, one byte each, at the assembly step
    Scaled16, // 16-bit CMYK and Lab: big-endian samples scaled to one byte for the converter
    Grey16,   // 16-bit grey: the only channel, each sample swapped to little-endian
    Swap16,   // 16-bit RGB: samples swapped to little-endian at the assembly step
};

// How the channel rows are stored in the image data.
enum class Coding {
    Raw,
    RunLength,
    Zip, // one deflate stream over every channel in turn, with or without prediction
};

// Everything the row loop needs, settled before the first allocation.
struct CompositePlan {
    Placement Kind;
    uint16_t Mode;
    Coding Storage;
    bool Predicted;        // ZIP with prediction
    bool FloatSamples;     // 32-bit documents: rows of floats brought to 16-bit samples once read
    int32_t ColorChannels; // channels below this are colour (sRGB-encoded), the rest alpha
    int32_t Width;
    int32_t Height;
    uint32_t Rows;            // the header's rows
    uint32_t ChannelRowBytes; // one row of one channel in the file
    int32_t PlacedChannels;   // channels assembled into the row (0 .. PlacedChannels - 1)
    uint32_t Step;            // byte distance between two pixels of the assembled row
    int32_t AlphaChannel;     // channel appended after conversion, or -1
    uint32_t AssembleBytes;   // bytes converted (and inverted for CMYK)
    uint32_t RowAlloc;        // assembly row as allocated (never less than a host row)
    uint32_t FourByteAlloc;   // delivered row of converted pixels plus alpha
    int32_t CursorChannels;   // run-length: channels with a cursor pair
    uint16_t Version;         // the document's version
    uint32_t CountBytes;      // run-length: bytes of one row count (4 in large documents)
    uint64_t PositionLimit;   // file positions stay below this
};

uint64_t PaddedRowBytes(uint64_t bitsPerPixel, uint64_t width) {
    return (bitsPerPixel * width + 31) / 32 * 4;
}

uint64_t Max3(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t ab = a > b ? a : b;
    return ab > c ? ab : c;
}

// The colour channels a mode needs, and the sample depths it is decoded at. Anything else is refused
// instead of being delivered as something it is not.
int32_t CheckModeLayout(const PSDHeaderStruct& header, int16_t channels) {
    const int32_t depth = header.Depth;
    switch (header.ColorMode) {
    case PSD_MODE_BITMAP:
        if (depth != 1)
            return RESULT_UNSUPPORTED_BPP;
        return channels == 1 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_MODE;
    case PSD_MODE_GRAYSCALE:
        return depth == 8 || depth == 16 || depth == 32 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_BPP;
    case PSD_MODE_DUOTONE:
        return depth == 8 || depth == 16 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_BPP;
    case PSD_MODE_INDEXED:
        if (depth != 8)
            return RESULT_UNSUPPORTED_BPP;
        return channels == 1 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_MODE;
    case PSD_MODE_RGB:
    case PSD_MODE_LAB:
        // 32-bit floats are read for grey and RGB documents only.
        if (depth != 8 && depth != 16 && !(depth == 32 && header.ColorMode == PSD_MODE_RGB))
            return RESULT_UNSUPPORTED_BPP;
        return channels >= 3 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_MODE;
    case PSD_MODE_CMYK:
        // CompositeBitsPerPixel settles depth and channels.
        return RESULT_SUCCESS;
    default:
        // Multichannel and unknown modes have no composite this codec can describe.
        return RESULT_UNSUPPORTED_MODE;
    }
}

int32_t MakePlan(const _LOADDISPATCH* load, const PSDLoadState* state, CompositePlan* plan) {
    const PSDHeaderStruct& header = state->Header;
    const _BITMAPHANDLE* bitmap = load->Bitmap;
    const int16_t used = state->UsedChannelCount;
    if (header.Depth <= 0 || used < 1 || state->FileChannelCount < used)
        return RESULT_BAD_FORMAT;
    int32_t result = CheckModeLayout(header, used);
    if (result != RESULT_SUCCESS)
        return result;
    const int32_t expected = CompositeBitsPerPixel(header, used);
    if (expected < 0)
        return expected;
    // The placements below write exactly the row the query described; any other depth or width would
    // make them write past it.
    if (bitmap->BitsPerPixel != expected || int64_t(bitmap->Width) != int64_t(header.Columns))
        return RESULT_UNSUPPORTED_BPP;
    if (state->ImageCompression > PSD_COMPRESSION_ZIP_PREDICTED)
        return RESULT_UNSUPPORTED_COMPRESSION;
    // Prediction is defined for whole bytes of samples.
    if (state->ImageCompression == PSD_COMPRESSION_ZIP_PREDICTED && header.Depth == 1)
        return RESULT_UNSUPPORTED_COMPRESSION;

    const uint16_t mode = header.ColorMode;
    const uint64_t width = header.Columns;
    const uint64_t depth = uint64_t(header.Depth);
    const uint64_t channelRowBytes = (depth * width + 7) / 8;
    // Raw planes are addressed whole; run-length positions are checked as the cursors advance.
    const uint64_t positionLimit = uint64_t(PositionLimit(header.Version));
    if (channelRowBytes >= POSITION_LIMIT ||
        (state->ImageCompression == 0 && uint64_t(header.Rows) * channelRowBytes > positionLimit))
        return RESULT_BAD_FORMAT;

    const bool converted = mode == PSD_MODE_CMYK || mode == PSD_MODE_LAB;
    const bool labAlpha = mode == PSD_MODE_LAB && used >= 4;
    int32_t bytesPerPixel = (bitmap->BitsPerPixel + 7) / 8;
    if (mode == PSD_MODE_CMYK && !state->HasCmykAlpha)
        bytesPerPixel += 1;

    plan->Mode = mode;
    plan->Storage = state->ImageCompression == PSD_COMPRESSION_RAW ? Coding::Raw
                    : IsZipCompression(state->ImageCompression)    ? Coding::Zip
                                                                   : Coding::RunLength;
    plan->Predicted = state->ImageCompression == PSD_COMPRESSION_ZIP_PREDICTED;
    plan->FloatSamples = depth == 32;
    plan->ColorChannels = mode == PSD_MODE_RGB ? 3 : 1;
    plan->Width = bitmap->Width;
    plan->Height = bitmap->Height;
    plan->Rows = header.Rows;
    plan->ChannelRowBytes = uint32_t(channelRowBytes);
    plan->AlphaChannel = -1;
    plan->Step = uint32_t(bytesPerPixel);
    plan->PlacedChannels = used < bytesPerPixel ? used : bytesPerPixel;
    plan->CursorChannels = used;
    plan->Version = header.Version;
    plan->CountBytes = RowCountBytes(header.Version);
    plan->PositionLimit = positionLimit;
    if (converted && depth == 16)
        plan->Kind = Placement::Scaled16;
    else if (bytesPerPixel == 2)
        plan->Kind = Placement::Grey16;
    else if (depth == 16 || depth == 32)
        plan->Kind = Placement::Swap16; // 32-bit rows are 16-bit samples by the time they are placed
    else
        plan->Kind = Placement::Bytes;
    if (plan->Kind == Placement::Grey16)
        plan->PlacedChannels = 1;

    if (state->HasCmykAlpha) {
        // Four inks at a four-byte step, converted, then the fifth channel as alpha.
        plan->PlacedChannels = 4;
        plan->AlphaChannel = 4;
    } else if (labAlpha) {
        // Three Lab samples at a three-byte step for the converter, then the fourth channel as alpha.
        plan->PlacedChannels = 3;
        plan->Step = 3;
        plan->AlphaChannel = 3;
        plan->CursorChannels = 4;
    }

    // Interleaved planes fill whole pixels: the step is the placed channels' samples, nothing between.
    const uint32_t sampleBytes = plan->Kind == Placement::Swap16 ? 2 : 1;
    if ((plan->Kind == Placement::Bytes || plan->Kind == Placement::Swap16) && plan->Step != 1 &&
        plan->Step != uint32_t(plan->PlacedChannels) * sampleBytes)
        return RESULT_BAD_FORMAT;

    const uint64_t hostRow = PaddedRowBytes(uint64_t(bitmap->BitsPerPixel), width);
    const uint64_t hostLine = bitmap->BytesPerLine > 0 ? uint64_t(bitmap->BytesPerLine) : 0;
    const uint64_t lineBytes = hostLine > hostRow ? hostLine : hostRow;
    uint64_t assemble = lineBytes;
    if (converted && depth == 16)
        assemble = width * uint64_t(used);
    else if (mode == PSD_MODE_CMYK)
        assemble = (width * depth * uint64_t(used) + 7) / 8;
    const uint64_t rowAlloc = Max3(assemble, hostRow, hostLine);
    const uint64_t fourByte = plan->AlphaChannel >= 0 ? Max3(width * 4, hostLine, 4) : 0;

    // Last byte any placement writes, and what the converter reads and writes.
    uint64_t reach = 0;
    if (width > 0) {
        const uint64_t sampleWidth = plan->Kind == Placement::Grey16 ? 2 : sampleBytes;
        const uint64_t offset = plan->Kind == Placement::Swap16 ? 2 * uint64_t(plan->PlacedChannels - 1)
                                                                : uint64_t(plan->PlacedChannels - 1);
        const uint64_t samples = plan->Kind == Placement::Bytes ? channelRowBytes : width;
        reach = offset + (samples - 1) * plan->Step + sampleWidth;
        if (plan->Kind == Placement::Grey16)
            reach = 2 * width;
        if (converted) {
            const uint64_t read = width * (mode == PSD_MODE_CMYK ? 4 : 3);
            if (read > assemble)
                return RESULT_BAD_FORMAT;
        }
    }
    if (reach > rowAlloc || rowAlloc >= POSITION_LIMIT || fourByte >= POSITION_LIMIT)
        return RESULT_BAD_FORMAT;
    plan->AssembleBytes = uint32_t(assemble);
    plan->RowAlloc = uint32_t(rowAlloc);
    plan->FourByteAlloc = uint32_t(fourByte);
    return RESULT_SUCCESS;
}

// What a worker does to a channel's row of floats: 16-bit samples, as the loop would make them.
struct FloatRows {
    uint32_t Samples;
    bool Color;
};

// Tracked blocks of one composite load, released together.
struct CompositeBuffers {
    uint8_t* Row = nullptr;
    uint8_t* Packed = nullptr; // run-length: one packed row as read
    uint8_t* Planes = nullptr; // channel rows before placement, ChannelRowBytes each
    uint8_t* Alpha = nullptr;
    uint8_t* FourByte = nullptr;
    PackedRowCursor* Cursors = nullptr;
    uint32_t PackedCapacity = 0;
    ZipRowCursor* Zips = nullptr; // ZIP: one cursor per channel, each standing at its channel's next row
    int32_t ZipCount = 0;
    // ZIP on threads: the channels the rows are made of, inflated ahead into queues.
    ZipReadAhead* ReadAhead = nullptr;
    ZipRowQueue** Queues = nullptr; // per channel, null for channels that are not read
    FloatRows* Floats = nullptr;

    ~CompositeBuffers() {
        // The workers end before the cursors they read go.
        StopZipReadAhead(ReadAhead);
        if (Queues != nullptr)
            PSD_FREE(Queues);
        if (Floats != nullptr)
            PSD_FREE(Floats);
        uint8_t* blocks[] = {Row, Packed, Planes, Alpha, FourByte};
        for (uint8_t* block : blocks)
            if (block != nullptr)
                PSD_FREE(block);
        if (Cursors != nullptr)
            PSD_FREE(Cursors);
        if (Zips != nullptr) {
            for (int32_t c = 0; c < ZipCount; ++c)
                CloseZipRows(&Zips[c]);
            PSD_FREE(Zips);
        }
    }
};

uint8_t* AllocateZeroed(uint64_t bytes) {
    // Zero-length rows (an image without columns) still get a block, so the loop needs no special case.
    const uint64_t size = bytes == 0 ? 1 : bytes;
    void* block = PSD_ALLOC(size, 1);
    if (block != nullptr)
        std::memset(block, 0, size_t(size));
    return static_cast<uint8_t*>(block);
}

// One-byte samples of a single channel go straight into the assembly row; everything else passes through
// plane rows: one per channel, interleaved once all are read, or one shared by the scaled 16-bit samples.
bool ReadsStraightIntoRow(const CompositePlan& plan) {
    return plan.Kind == Placement::Bytes && plan.Step == 1;
}

uint64_t PlaneRows(const CompositePlan& plan) {
    if (ReadsStraightIntoRow(plan))
        return 0;
    return plan.Kind == Placement::Scaled16 ? 1 : uint64_t(plan.PlacedChannels);
}

int32_t AllocateBuffers(const CompositePlan& plan, CompositeBuffers* buffers) {
    const uint64_t rowBytes = plan.ChannelRowBytes;
    if (plan.Storage == Coding::RunLength) {
        buffers->PackedCapacity = CompositePackedRowCapacity(plan.ChannelRowBytes, plan.Version);
        buffers->Packed = AllocateZeroed(buffers->PackedCapacity);
        if (buffers->Packed == nullptr)
            return RESULT_NO_MEMORY;
        buffers->Cursors =
            static_cast<PackedRowCursor*>(PSD_ALLOC(uint64_t(plan.CursorChannels), sizeof(PackedRowCursor)));
        if (buffers->Cursors == nullptr)
            return RESULT_NO_MEMORY;
    }
    if (plan.Storage == Coding::Zip) {
        buffers->Zips =
            static_cast<ZipRowCursor*>(PSD_ALLOC(uint64_t(plan.CursorChannels), sizeof(ZipRowCursor)));
        if (buffers->Zips == nullptr)
            return RESULT_NO_MEMORY;
        std::memset(buffers->Zips, 0, size_t(plan.CursorChannels) * sizeof(ZipRowCursor));
        buffers->ZipCount = plan.CursorChannels;
    }
    if (PlaneRows(plan) != 0) {
        buffers->Planes = AllocateZeroed(PlaneRows(plan) * rowBytes);
        if (buffers->Planes == nullptr)
            return RESULT_NO_MEMORY;
    }
    buffers->Row = AllocateZeroed(plan.RowAlloc);
    if (buffers->Row == nullptr)
        return RESULT_NO_MEMORY;
    if (plan.AlphaChannel >= 0) {
        buffers->Alpha = AllocateZeroed(rowBytes);
        if (buffers->Alpha == nullptr)
            return RESULT_NO_MEMORY;
        buffers->FourByte = AllocateZeroed(plan.FourByteAlloc);
        if (buffers->FourByte == nullptr)
            return RESULT_NO_MEMORY;
    }
    return RESULT_SUCCESS;
}

// Run-length cursors: the count table covers every channel of the file; each used channel's packed rows
// start after the rows of the channels before it.
int32_t SetUpCursors(const PSDLoadState* state, const CompositePlan& plan, PackedRowCursor* cursors) {
    const uint64_t rows = plan.Rows;
    const uint64_t start = state->ImageDataStart;
    const uint64_t tableBytes = plan.CountBytes * rows;
    const uint64_t tableEnd = start + tableBytes * uint64_t(state->FileChannelCount);
    if (tableEnd > plan.PositionLimit)
        return RESULT_BAD_FORMAT;
    uint64_t data = tableEnd;
    for (int32_t c = 0; c < plan.CursorChannels; ++c) {
        const uint64_t table = start + tableBytes * uint64_t(c);
        if (data > plan.PositionLimit)
            return RESULT_BAD_FORMAT;
        cursors[c].Table = table;
        cursors[c].Data = data;
        if (c == plan.CursorChannels - 1)
            break;
        int32_t result = SeekTo(state->SourceFile, int64_t(table));
        if (result != RESULT_SUCCESS)
            return result;
        uint64_t sum = 0;
        result = SumRowCountTable(state->SourceFile, rows, plan.CountBytes, 0, UINT64_MAX, &sum);
        if (result != RESULT_SUCCESS)
            return result;
        data += sum;
    }
    return RESULT_SUCCESS;
}

// ZIP cursors: the image data runs to the end of the file as one stream. Channel 0's cursor starts at the
// stream's start; each further channel's is a copy of the one before, moved on by a channel's worth of rows.
int32_t SetUpZipCursors(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers) {
    const int64_t end = RedirectedFileLength(state->SourceFile);
    if (end < 0)
        return RESULT_SEEK_FAILED;
    const uint64_t start = state->ImageDataStart;
    const uint64_t length = uint64_t(end) > start ? uint64_t(end) - start : 0;
    ZipRowCursor* zips = buffers->Zips;
    int32_t result = OpenZipRows(&zips[0], state->SourceFile, start, length, state->Header.Columns,
                                 state->Header.Depth, plan.Predicted);
    const uint64_t channelBytes = uint64_t(plan.Rows) * plan.ChannelRowBytes;
    for (int32_t c = 1; c < plan.CursorChannels && result == RESULT_SUCCESS; ++c) {
        result = CopyZipRows(&zips[c], &zips[c - 1]);
        if (result == RESULT_SUCCESS)
            result = SkipZipBytes(&zips[c], channelBytes);
    }
    // Only the file's last channel reads up to the stream's end, where the check value is compared.
    for (int32_t c = 0; c < plan.CursorChannels && result == RESULT_SUCCESS; ++c)
        if (c != state->FileChannelCount - 1)
            DropZipCheck(&zips[c]);
    return result;
}

// The channels whose rows the loop reads: those placed into the row and the alpha appended after conversion.
bool ChannelIsRead(const CompositePlan& plan, int32_t c) {
    return c < plan.PlacedChannels || c == plan.AlphaChannel;
}

int32_t FloatRowHook(void* context, uint8_t* row, uint32_t) {
    const FloatRows* floats = static_cast<const FloatRows*>(context);
    FloatRowTo16(row, row, floats->Samples, floats->Color);
    return RESULT_SUCCESS;
}

// Rows held ahead per channel: about 1 MiB, from 4 to 64 rows.
uint32_t QueueSlots(uint32_t rowBytes) {
    const uint32_t slots = (uint32_t(1) << 20) / (rowBytes ? rowBytes : 1);
    return slots < 4 ? 4 : slots > 64 ? 64 : slots;
}

// Channels the composite's rows are read from.
int32_t ReadChannelCount(const CompositePlan& plan) {
    int32_t read = 0;
    for (int32_t c = 0; c < plan.CursorChannels; ++c)
        read += ChannelIsRead(plan, c) ? 1 : 0;
    return read;
}

// With threads allowed, the channels the loop reads are inflated side by side, each from the cursor the
// first pass left at its start, into a bounded queue; the loop takes their rows in the order it always has.
// The rows read are those the loop would read, and the stream's end is checked after the same row. The
// last channel read stays with the caller's thread: it comes last in every row, so the others are ready by
// then, and inflating it keeps that thread at work instead of waiting to be woken.
int32_t StartZipThreads(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers) {
    int32_t read = 0, last = -1;
    for (int32_t c = 0; c < plan.CursorChannels; ++c)
        if (ChannelIsRead(plan, c)) {
            ++read;
            last = c;
        }
    const int32_t workers = ZipWorkerThreads(read - 1);
    if (workers == 0)
        return RESULT_SUCCESS;
    const uint64_t count = uint64_t(plan.CursorChannels);
    buffers->Queues = static_cast<ZipRowQueue**>(PSD_ALLOC(count, sizeof(ZipRowQueue*)));
    if (buffers->Queues == nullptr)
        return RESULT_NO_MEMORY;
    std::memset(static_cast<void*>(buffers->Queues), 0, size_t(count) * sizeof(ZipRowQueue*));
    buffers->Floats = static_cast<FloatRows*>(PSD_ALLOC(count, sizeof(FloatRows)));
    if (buffers->Floats == nullptr)
        return RESULT_NO_MEMORY;
    int32_t result = StartZipReadAhead(&buffers->ReadAhead, workers);
    if (result != RESULT_SUCCESS || buffers->ReadAhead == nullptr)
        return result;
    const uint32_t height = uint32_t(plan.Height);
    const uint32_t rows = height < plan.Rows ? height : plan.Rows;
    for (int32_t c = 0; c < plan.CursorChannels && result == RESULT_SUCCESS; ++c) {
        if (!ChannelIsRead(plan, c) || c == last)
            continue;
        buffers->Floats[c] = FloatRows{uint32_t(plan.Width), c < plan.ColorChannels};
        const bool finish = c == state->FileChannelCount - 1 && height >= plan.Rows;
        result = AddZipRowQueue(buffers->ReadAhead, &buffers->Zips[c], rows, finish,
                                QueueSlots(plan.ChannelRowBytes), plan.FloatSamples ? FloatRowHook : nullptr,
                                &buffers->Floats[c], &buffers->Queues[c]);
    }
    return result;
}

// Channel c's row r from its ZIP cursor. The stream holds the header's rows of each channel: a row beyond
// them is not in it, and after the last row of the last channel the stream must end.
inline int32_t ReadZipChannelRow(const PSDLoadState* state, const CompositePlan& plan,
                                 CompositeBuffers* buffers, int32_t c, int32_t r, uint8_t* into) {
    if (uint32_t(r) >= plan.Rows)
        return RESULT_BAD_FORMAT;
    if (buffers->Queues != nullptr && buffers->Queues[c] != nullptr) {
        uint8_t* row = nullptr;
        const int32_t taken = TakeZipRow(buffers->Queues[c], &row);
        if (taken != RESULT_SUCCESS)
            return taken;
        std::memcpy(into, row, plan.ChannelRowBytes);
        ReleaseZipRow(buffers->Queues[c]);
        return RESULT_SUCCESS;
    }
    ZipRowCursor* cursor = &buffers->Zips[c];
    const int32_t result = ReadZipRow(cursor, into);
    if (result != RESULT_SUCCESS)
        return result;
    if (c == state->FileChannelCount - 1 && uint32_t(r) == plan.Rows - 1)
        return FinishZipRows(cursor);
    return RESULT_SUCCESS;
}

// One channel row, raw: a seek to its place in the channel's plane and one read.
inline int32_t ReadRawChannelRow(const PSDLoadState* state, const CompositePlan& plan, int32_t channel,
                                 int32_t r, uint8_t* into) {
    const uint64_t position = uint64_t(state->ImageDataStart) +
                              (uint64_t(channel) * plan.Rows + uint64_t(r)) * plan.ChannelRowBytes;
    if (position + plan.ChannelRowBytes > plan.PositionLimit)
        return RESULT_BAD_FORMAT;
    const int32_t result = SeekTo(state->SourceFile, int64_t(position));
    if (result != RESULT_SUCCESS)
        return result;
    return ReadExact(state->SourceFile, into, plan.ChannelRowBytes);
}

inline int32_t ReadPackedRow(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                             int32_t channel, uint8_t* destination, uint32_t count, uint32_t stride) {
    PackedRowCursor* cursor = &buffers->Cursors[channel];
    // A cursor past the data model (rows beyond the table, lying counts) never wraps silently.
    if (cursor->Table > plan.PositionLimit - plan.CountBytes || cursor->Data > plan.PositionLimit)
        return RESULT_BAD_FORMAT;
    return ReadPackedChannelRow(state->SourceFile, cursor, buffers->Packed, buffers->PackedCapacity,
                                destination, count, stride, plan.CountBytes);
}

// Channel c's row r, unpacked, into a contiguous row. Rows of floats become 16-bit samples in place.
inline int32_t ObtainChannelRow(const PSDLoadState* state, const CompositePlan& plan,
                                CompositeBuffers* buffers, int32_t c, int32_t r, uint8_t* into) {
    int32_t result = RESULT_SUCCESS;
    if (plan.Storage == Coding::RunLength)
        result = ReadPackedRow(state, plan, buffers, c, into, plan.ChannelRowBytes, 1);
    else if (plan.Storage == Coding::Zip)
        result = ReadZipChannelRow(state, plan, buffers, c, r, into);
    else
        result = ReadRawChannelRow(state, plan, c, r, into);
    // Rows of a queue were brought to 16 bits on the worker.
    const bool queued = buffers->Queues != nullptr && buffers->Queues[c] != nullptr;
    if (result == RESULT_SUCCESS && plan.FloatSamples && !queued)
        FloatRowTo16(into, into, uint32_t(plan.Width), c < plan.ColorChannels);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Placement. The channel rows are unpacked (or read) contiguously, each into its own plane row, and then
// interleaved in one pass: unpacking stays on its contiguous fast path, and the interleave of whole rows
// runs on vector shuffles where the processor has them. Every interleave here writes pixels of exactly
// channels x sampleBytes bytes: 8-bit samples as they are, 16-bit samples swapped to little-endian.
// ---------------------------------------------------------------------------------------------
void InterleaveScalar(uint8_t* out, const uint8_t* planes, uint32_t planeBytes, uint32_t channels,
                      uint32_t sampleBytes, uint32_t bytes) {
    const uint32_t step = channels * sampleBytes;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* in = planes + size_t(c) * planeBytes;
        uint8_t* o = out + c * sampleBytes;
        if (sampleBytes == 1) {
            for (uint32_t i = 0; i < bytes; ++i, o += step)
                *o = in[i];
        } else {
            for (uint32_t i = 0; i + 1 < bytes; i += 2, o += step) {
                o[0] = in[i + 1];
                o[1] = in[i];
            }
        }
    }
}

#ifdef PSD_VECTOR_X86
// Shuffle masks that take 16 bytes of each of K channel rows to K x 16 bytes of interleaved pixels:
// Bytes[c][v] picks channel c's share of output vector v (-1 elsewhere).
template <int K, int S> struct InterleaveMasks {
    alignas(16) int8_t Bytes[K][K][16];
    constexpr InterleaveMasks() : Bytes{} {
        for (int v = 0; v < K; ++v)
            for (int j = 0; j < 16; ++j) {
                const int out = 16 * v + j, pixel = out / (K * S), within = out % (K * S);
                const int channel = within / S, byte = within % S;
                // 16-bit samples are big-endian in the file and little-endian in the row.
                const int source = S == 1 ? pixel : 2 * pixel + 1 - byte;
                for (int c = 0; c < K; ++c)
                    Bytes[c][v][j] = int8_t(c == channel ? source : -1);
            }
    }
};

template <int K, int S>
__attribute__((target("ssse3"))) void InterleaveSsse3(uint8_t* out, const uint8_t* planes,
                                                      uint32_t planeBytes, uint32_t bytes) {
    static constexpr InterleaveMasks<K, S> masks{};
    uint32_t i = 0;
    for (; i + 16 <= bytes; i += 16, out += 16 * K) {
        __m128i in[K];
        for (int c = 0; c < K; ++c)
            in[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + size_t(c) * planeBytes + i));
        for (int v = 0; v < K; ++v) {
            __m128i o =
                _mm_shuffle_epi8(in[0], _mm_load_si128(reinterpret_cast<const __m128i*>(masks.Bytes[0][v])));
            for (int c = 1; c < K; ++c)
                o = _mm_or_si128(o, _mm_shuffle_epi8(in[c], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                                masks.Bytes[c][v]))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * v), o);
        }
    }
    InterleaveScalar(out, planes + i, planeBytes, K, S, bytes - i);
}

// Three 8-bit channels, 32 pixels per step: the same shuffles on both 128-bit lanes, whose halves are then
// stored in order.
__attribute__((target("avx2"))) void Interleave3Avx2(uint8_t* out, const uint8_t* planes, uint32_t planeBytes,
                                                     uint32_t bytes) {
    static constexpr InterleaveMasks<3, 1> masks{};
    __m256i m[3][3];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 3; ++v)
            m[c][v] = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i*>(masks.Bytes[c][v])));
    const uint8_t* r = planes;
    const uint8_t* g = planes + planeBytes;
    const uint8_t* b = planes + 2 * size_t(planeBytes);
    uint32_t i = 0;
    for (; i + 32 <= bytes; i += 32, out += 96) {
        const __m256i vr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
        const __m256i vg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        // Lane 0 of oV holds output bytes 16V .. 16V + 15, lane 1 the same bytes 48 further on.
        __m256i o[3];
        for (int v = 0; v < 3; ++v)
            o[v] = _mm256_or_si256(
                _mm256_or_si256(_mm256_shuffle_epi8(vr, m[0][v]), _mm256_shuffle_epi8(vg, m[1][v])),
                _mm256_shuffle_epi8(vb, m[2][v]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(o[0], o[1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(o[2], o[0], 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                            _mm256_permute2x128_si256(o[1], o[2], 0x31));
    }
    InterleaveSsse3<3, 1>(out, planes + i, planeBytes, bytes - i);
}

// Any layout, 32 bytes of each channel row per step: the SSSE3 shuffles on both 128-bit lanes; lane 0
// makes the first K x 16 bytes of output, lane 1 the next K x 16.
template <int K, int S>
__attribute__((target("avx2"))) void InterleaveAvx2(uint8_t* out, const uint8_t* planes, uint32_t planeBytes,
                                                    uint32_t bytes) {
    static constexpr InterleaveMasks<K, S> masks{};
    __m256i m[K][K];
    for (int c = 0; c < K; ++c)
        for (int v = 0; v < K; ++v)
            m[c][v] = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i*>(masks.Bytes[c][v])));
    uint32_t i = 0;
    for (; i + 32 <= bytes; i += 32, out += 32 * K) {
        __m256i in[K];
        for (int c = 0; c < K; ++c)
            in[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes + size_t(c) * planeBytes + i));
        for (int v = 0; v < K; ++v) {
            __m256i o = _mm256_shuffle_epi8(in[0], m[0][v]);
            for (int c = 1; c < K; ++c)
                o = _mm256_or_si256(o, _mm256_shuffle_epi8(in[c], m[c][v]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * v), _mm256_castsi256_si128(o));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (K + v)), _mm256_extracti128_si256(o, 1));
        }
    }
    InterleaveSsse3<K, S>(out, planes + i, planeBytes, bytes - i);
}
#endif

// bytes: the bytes of each channel row (samples x sampleBytes).
inline void InterleavePlanes(uint8_t* out, const uint8_t* planes, uint32_t planeBytes, uint32_t channels,
                             uint32_t sampleBytes, uint32_t bytes) {
#ifdef PSD_VECTOR_X86
    const int level = VectorLevel();
    if (level >= VECTOR_SSSE3) {
        const bool avx2 = level >= VECTOR_AVX2;
        switch (channels * 10 + sampleBytes) {
        case 31:
            if (avx2)
                Interleave3Avx2(out, planes, planeBytes, bytes);
            else
                InterleaveSsse3<3, 1>(out, planes, planeBytes, bytes);
            return;
        case 41:
            if (avx2)
                InterleaveAvx2<4, 1>(out, planes, planeBytes, bytes);
            else
                InterleaveSsse3<4, 1>(out, planes, planeBytes, bytes);
            return;
        case 12:
            if (avx2)
                InterleaveAvx2<1, 2>(out, planes, planeBytes, bytes);
            else
                InterleaveSsse3<1, 2>(out, planes, planeBytes, bytes);
            return;
        case 32:
            if (avx2)
                InterleaveAvx2<3, 2>(out, planes, planeBytes, bytes);
            else
                InterleaveSsse3<3, 2>(out, planes, planeBytes, bytes);
            return;
        case 42:
            if (avx2)
                InterleaveAvx2<4, 2>(out, planes, planeBytes, bytes);
            else
                InterleaveSsse3<4, 2>(out, planes, planeBytes, bytes);
            return;
        default:
            break;
        }
    }
#endif
    InterleaveScalar(out, planes, planeBytes, channels, sampleBytes, bytes);
}

inline void PlaceScaled16(uint8_t* out, const uint8_t* in, uint32_t samples, uint32_t step) {
    // floor(s * 255 / 65535) is floor(s / 257).
    for (uint32_t i = 0; i < samples; ++i, in += 2, out += step)
        *out = uint8_t(((uint32_t(in[0]) << 8) | in[1]) / 257u);
}

// Obtains the placed channels' rows r and assembles them into the row.
inline int32_t AssembleRow(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                           int32_t r) {
    uint8_t* row = buffers->Row;
    if (ReadsStraightIntoRow(plan))
        return ObtainChannelRow(state, plan, buffers, 0, r, row);
    const uint32_t rowBytes = plan.ChannelRowBytes;
    int32_t result = RESULT_SUCCESS;
    if (plan.Kind == Placement::Scaled16) {
        // One byte per sample for the converter, at the assembly step.
        for (int32_t c = 0; c < plan.PlacedChannels; ++c) {
            result = ObtainChannelRow(state, plan, buffers, c, r, buffers->Planes);
            if (result != RESULT_SUCCESS)
                return result;
            PlaceScaled16(row + c, buffers->Planes, uint32_t(plan.Width), plan.Step);
        }
        return RESULT_SUCCESS;
    }
    for (int32_t c = 0; c < plan.PlacedChannels; ++c) {
        result = ObtainChannelRow(state, plan, buffers, c, r, buffers->Planes + size_t(c) * rowBytes);
        if (result != RESULT_SUCCESS)
            return result;
    }
    const uint32_t sampleBytes = plan.Kind == Placement::Bytes ? 1 : 2;
    // 16-bit samples: a whole number of them, the odd byte of a malformed row ignored.
    const uint32_t bytes = sampleBytes == 2 ? 2 * uint32_t(plan.Width) : rowBytes;
    InterleavePlanes(row, buffers->Planes, rowBytes, uint32_t(plan.PlacedChannels), sampleBytes, bytes);
    return RESULT_SUCCESS;
}

// After conversion: three converted bytes per pixel, then the alpha channel's sample.
int32_t AppendAlpha(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                    int32_t r) {
    uint8_t* alpha = buffers->Alpha;
    const int32_t result = ObtainChannelRow(state, plan, buffers, plan.AlphaChannel, r, alpha);
    if (result != RESULT_SUCCESS)
        return result;
    const uint8_t* rgb = buffers->Row;
    uint8_t* out = buffers->FourByte;
    const uint32_t width = uint32_t(plan.Width);
    if (state->Header.Depth == 16) {
        for (uint32_t i = 0; i < width; ++i, rgb += 3, out += 4, alpha += 2) {
            out[0] = rgb[0];
            out[1] = rgb[1];
            out[2] = rgb[2];
            out[3] = uint8_t(((uint32_t(alpha[0]) << 8) | alpha[1]) / 257u);
        }
    } else {
        for (uint32_t i = 0; i < width; ++i, rgb += 3, out += 4) {
            out[0] = rgb[0];
            out[1] = rgb[1];
            out[2] = rgb[2];
            out[3] = alpha[i];
        }
    }
    return RESULT_SUCCESS;
}

// The row as the loop makes it on the caller's thread: assembled, then converted for CMYK and Lab.
int32_t AssembleAndConvertRow(PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                              int32_t r) {
    const int32_t result = AssembleRow(state, plan, buffers, r);
    if (result != RESULT_SUCCESS)
        return result;
    if (plan.Mode == PSD_MODE_CMYK)
        return ConvertCmykRow(state, buffers->Row, plan.Width, plan.AssembleBytes);
    if (plan.Mode == PSD_MODE_LAB)
        return ConvertLabRow(state, buffers->Row, plan.Width, plan.AssembleBytes);
    return RESULT_SUCCESS;
}

// Converted rows a block at a time, the conversion on threads when the host allows them: the rows are
// assembled one after another as the loop assembles them, converted side by side on the threads while the
// caller assembles the next block and delivers the one before, then taken in order. Only where the assembly
// writes every byte the converter reads (four inks at a four-byte step, three Lab samples at a three-byte
// step), so that no row's conversion depends on the row before it, and the rows delivered are those of the
// row-by-row loop. A row that fails to assemble ends the blocks: the rows before it are delivered first,
// then its failure is returned, as the loop would.
struct ConvertedBlocks {
    SplitWork* Work = nullptr;
    int32_t Rows = 0;                    // rows a block holds
    uint8_t* In[2] = {nullptr, nullptr}; // assembled rows, AssembleBytes each
    uint8_t* Out[2] = {nullptr,
                       nullptr}; // converted rows, AssembleBytes each (past three bytes a pixel: zero)
    RowBlockConversion Conversion[2] = {};
    int32_t First[2] = {0, 0};
    int32_t Count[2] = {0, 0};
    int32_t Current = -1; // the block being delivered
    int32_t Posted = -1;  // the block on the threads
    int32_t NextRow = 0;  // the first row not assembled yet
    int32_t Failure = RESULT_SUCCESS;

    ~ConvertedBlocks() {
        StopSplitWork(Work);
        uint8_t* blocks[] = {In[0], In[1], Out[0], Out[1]};
        for (uint8_t* block : blocks)
            if (block != nullptr)
                PSD_FREE(block);
    }
};

int32_t StartConvertedBlocks(const PSDLoadState* state, const CompositePlan& plan,
                             const CompositeBuffers& buffers, ConvertedBlocks* blocks) {
    const bool whole = plan.Mode == PSD_MODE_CMYK  ? plan.PlacedChannels == 4 && plan.Step == 4
                       : plan.Mode == PSD_MODE_LAB ? plan.PlacedChannels == 3 && plan.Step == 3
                                                   : false;
    // The threads ZIP channels are inflated on are not the conversion's.
    int32_t threads = V_GetThreadLimit();
    if (buffers.ReadAhead != nullptr)
        threads -= ZipWorkerThreads(ReadChannelCount(plan) - 1);
    if (!whole || plan.Width <= 0 || plan.Height < 2 || state->Converter == nullptr || threads <= 1)
        return RESULT_SUCCESS;
    // About 1 MB of assembled rows a block.
    const uint64_t rowBytes = plan.AssembleBytes;
    uint64_t rows = (uint64_t(1) << 20) / rowBytes;
    rows = rows < 1 ? 1 : rows > 256 ? 256 : rows;
    if (rows > uint64_t(plan.Height))
        rows = uint64_t(plan.Height);
    // The caller assembles and delivers meanwhile: the threads are the limit's others.
    int32_t result = StartSplitWork(&blocks->Work, threads);
    if (result != RESULT_SUCCESS || blocks->Work == nullptr)
        return result;
    for (int k = 0; k < 2; ++k) {
        blocks->In[k] = AllocateZeroed(rows * rowBytes);
        blocks->Out[k] = AllocateZeroed(rows * rowBytes);
        if (blocks->In[k] == nullptr || blocks->Out[k] == nullptr)
            return RESULT_NO_MEMORY;
    }
    blocks->Rows = int32_t(rows);
    return RESULT_SUCCESS;
}

// The rows from NextRow into block k: a block's worth, up to the image's end or the first row that fails.
// False when it got none.
bool AssembleBlock(PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                   ConvertedBlocks* blocks, int k) {
    const uint32_t rowBytes = plan.AssembleBytes;
    blocks->First[k] = blocks->NextRow;
    blocks->Count[k] = 0;
    while (blocks->Failure == RESULT_SUCCESS && blocks->Count[k] < blocks->Rows &&
           blocks->NextRow < plan.Height) {
        const int32_t result = AssembleRow(state, plan, buffers, blocks->NextRow);
        if (result != RESULT_SUCCESS) {
            blocks->Failure = result;
            break;
        }
        std::memcpy(blocks->In[k] + size_t(blocks->Count[k]) * rowBytes, buffers->Row, rowBytes);
        ++blocks->Count[k];
        ++blocks->NextRow;
    }
    blocks->Conversion[k] = RowBlockConversion{state,    blocks->In[k],    rowBytes,  blocks->Out[k],
                                               rowBytes, blocks->Count[k], plan.Width};
    return blocks->Count[k] != 0;
}

void PostBlock(ConvertedBlocks* blocks, int k) {
    PostRowBlockConversion(blocks->Work, &blocks->Conversion[k]);
    blocks->Posted = k;
}

// Row r (the next one) into buffers->Row, converted: from the block being delivered, or from the one the
// threads convert, once they are done (the block after it assembled meanwhile and handed to them in turn).
int32_t TakeConvertedRow(PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                         ConvertedBlocks* blocks, int32_t r) {
    const uint32_t rowBytes = plan.AssembleBytes;
    const int32_t current = blocks->Current;
    if (current < 0 || r == blocks->First[current] + blocks->Count[current]) {
        if (current < 0 && AssembleBlock(state, plan, buffers, blocks, 0))
            PostBlock(blocks, 0);
        const int32_t ready = blocks->Posted;
        if (ready < 0)
            return blocks->Failure != RESULT_SUCCESS ? blocks->Failure : RESULT_BAD_FORMAT;
        const bool more = AssembleBlock(state, plan, buffers, blocks, 1 - ready);
        WaitSplitWork(blocks->Work);
        blocks->Posted = -1;
        if (more)
            PostBlock(blocks, 1 - ready);
        blocks->Current = ready;
    }
    std::memcpy(buffers->Row,
                blocks->Out[blocks->Current] + size_t(r - blocks->First[blocks->Current]) * rowBytes,
                rowBytes);
    return RESULT_SUCCESS;
}

} // namespace

int32_t LoadCompositeImage(_LOADDISPATCH* load, PSDLoadState* state) {
    CompositePlan plan{};
    int32_t result = MakePlan(load, state, &plan);
    if (result != RESULT_SUCCESS)
        return result;
    // An image without rows delivers nothing.
    if (plan.Height <= 0)
        return RESULT_SUCCESS;

    // The planes the rows are made of must be in the file before any row buffer is made.
    result = CheckImageDataInFile(state->SourceFile, state->Header, state->ImageDataStart,
                                  state->ImageCompression, uint32_t(plan.CursorChannels),
                                  CompositePackedRowCapacity(plan.ChannelRowBytes, state->Header.Version),
                                  COMPOSITE_MISSING_DATA);
    if (result != RESULT_SUCCESS)
        return result;

    CompositeBuffers buffers;
    result = AllocateBuffers(plan, &buffers);
    if (result != RESULT_SUCCESS)
        return result;
    if (plan.Storage == Coding::RunLength)
        result = SetUpCursors(state, plan, buffers.Cursors);
    else if (plan.Storage == Coding::Zip)
        result = SetUpZipCursors(state, plan, &buffers);
    if (result == RESULT_SUCCESS && plan.Storage == Coding::Zip)
        result = StartZipThreads(state, plan, &buffers);
    if (result != RESULT_SUCCESS)
        return result;

    ConvertedBlocks blocks;
    result = StartConvertedBlocks(state, plan, buffers, &blocks);
    if (result != RESULT_SUCCESS)
        return result;

    uint8_t* delivered = plan.AlphaChannel >= 0 ? buffers.FourByte : buffers.Row;
    for (int32_t r = 0; r < plan.Height; ++r) {
        result = blocks.Work != nullptr ? TakeConvertedRow(state, plan, &buffers, &blocks, r)
                                        : AssembleAndConvertRow(state, plan, &buffers, r);
        if (result != RESULT_SUCCESS)
            return result;
        if (plan.AlphaChannel >= 0) {
            result = AppendAlpha(state, plan, &buffers, r);
            if (result != RESULT_SUCCESS)
                return result;
        }
        result = load->RowCallback(load->FileInfo, load->Bitmap, delivered, RowFlags(r, plan.Height), r, 1,
                                   load->UserData);
        if (result != RESULT_SUCCESS)
            return result;
    }
    return RESULT_SUCCESS;
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
