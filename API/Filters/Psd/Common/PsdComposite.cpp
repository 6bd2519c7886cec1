// Composite image decoding: the merged picture of the image data section, assembled one output row at a
// time from one row of each channel plane, converted for CMYK and Lab, and handed to the row callback.
#include "PsdLoad.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

constexpr uint64_t POSITION_LIMIT = uint64_t(1) << 31;
// Counts read per chunk while the run-length cursors are set up.
constexpr uint32_t COUNT_CHUNK = 2048;

// How one channel row becomes samples of the assembled row.
enum class Placement {
    Bytes,    // 1- and 8-bit samples, one byte each, at the assembly step
    Scaled16, // 16-bit CMYK and Lab: big-endian samples scaled to one byte for the converter
    Grey16,   // 16-bit grey: the only channel, each sample swapped to little-endian
    Swap16,   // 16-bit RGB: samples swapped to little-endian at the assembly step
};

// Everything the row loop needs, settled before the first allocation.
struct CompositePlan {
    Placement Kind;
    uint16_t Mode;
    bool RunLength;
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
    case PSD_MODE_DUOTONE:
        return depth == 8 || depth == 16 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_BPP;
    case PSD_MODE_INDEXED:
        if (depth != 8)
            return RESULT_UNSUPPORTED_BPP;
        return channels == 1 ? RESULT_SUCCESS : RESULT_UNSUPPORTED_MODE;
    case PSD_MODE_RGB:
    case PSD_MODE_LAB:
        if (depth != 8 && depth != 16)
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
    if (state->ImageCompression > 1)
        return RESULT_UNSUPPORTED_COMPRESSION;

    const uint16_t mode = header.ColorMode;
    const uint64_t width = header.Columns;
    const uint64_t depth = uint64_t(header.Depth);
    const uint64_t channelRowBytes = (depth * width + 7) / 8;
    if (channelRowBytes >= POSITION_LIMIT)
        return RESULT_BAD_FORMAT;

    const bool converted = mode == PSD_MODE_CMYK || mode == PSD_MODE_LAB;
    const bool labAlpha = mode == PSD_MODE_LAB && used >= 4;
    int32_t bytesPerPixel = (bitmap->BitsPerPixel + 7) / 8;
    if (mode == PSD_MODE_CMYK && !state->HasCmykAlpha)
        bytesPerPixel += 1;

    plan->Mode = mode;
    plan->RunLength = state->ImageCompression == 1;
    plan->Width = bitmap->Width;
    plan->Height = bitmap->Height;
    plan->Rows = header.Rows;
    plan->ChannelRowBytes = uint32_t(channelRowBytes);
    plan->AlphaChannel = -1;
    plan->Step = uint32_t(bytesPerPixel);
    plan->PlacedChannels = used < bytesPerPixel ? used : bytesPerPixel;
    plan->CursorChannels = used;
    if (converted && depth == 16)
        plan->Kind = Placement::Scaled16;
    else if (bytesPerPixel == 2)
        plan->Kind = Placement::Grey16;
    else if (depth == 16)
        plan->Kind = Placement::Swap16;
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
        const uint64_t sampleBytes =
            plan->Kind == Placement::Grey16 || plan->Kind == Placement::Swap16 ? 2 : 1;
        const uint64_t offset = plan->Kind == Placement::Swap16 ? 2 * uint64_t(plan->PlacedChannels - 1)
                                                                : uint64_t(plan->PlacedChannels - 1);
        const uint64_t samples = plan->Kind == Placement::Bytes ? channelRowBytes : width;
        reach = offset + (samples - 1) * plan->Step + sampleBytes;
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

// Tracked blocks of one composite load, released together.
struct CompositeBuffers {
    uint8_t* Row = nullptr;
    uint8_t* Read = nullptr;    // raw: one channel row; run-length: the packed row
    uint8_t* Scratch = nullptr; // run-length 16-bit: one unpacked channel row
    uint8_t* Alpha = nullptr;
    uint8_t* FourByte = nullptr;
    PackedRowCursor* Cursors = nullptr;
    uint32_t ReadCapacity = 0;

    ~CompositeBuffers() {
        uint8_t* blocks[] = {Row, Read, Scratch, Alpha, FourByte};
        for (uint8_t* block : blocks)
            if (block != nullptr)
                PSD_FREE(block);
        if (Cursors != nullptr)
            PSD_FREE(Cursors);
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

int32_t AllocateBuffers(const CompositePlan& plan, CompositeBuffers* buffers) {
    const uint64_t rowBytes = plan.ChannelRowBytes;
    if (plan.RunLength) {
        // Every legal packed row fits: a packet costs at most two bytes per byte it produces, and some
        // writers pad rows to an even count.
        buffers->ReadCapacity = uint32_t(2 * rowBytes + 2 > 0xFFFFu ? 0xFFFFu : 2 * rowBytes + 2);
        buffers->Read = AllocateZeroed(buffers->ReadCapacity);
        if (buffers->Read == nullptr)
            return RESULT_NO_MEMORY;
        buffers->Cursors =
            static_cast<PackedRowCursor*>(PSD_ALLOC(uint64_t(plan.CursorChannels), sizeof(PackedRowCursor)));
        if (buffers->Cursors == nullptr)
            return RESULT_NO_MEMORY;
        if (plan.Kind != Placement::Bytes) {
            buffers->Scratch = AllocateZeroed(rowBytes);
            if (buffers->Scratch == nullptr)
                return RESULT_NO_MEMORY;
        }
    } else if (!(plan.Kind == Placement::Bytes && plan.Step == 1)) {
        // Single-byte-step rows are read straight into the assembly row.
        buffers->Read = AllocateZeroed(rowBytes);
        if (buffers->Read == nullptr)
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
    const uint64_t tableEnd = start + 2 * rows * uint64_t(state->FileChannelCount);
    if (tableEnd > POSITION_LIMIT)
        return RESULT_BAD_FORMAT;
    uint64_t data = tableEnd;
    uint8_t counts[2 * COUNT_CHUNK];
    for (int32_t c = 0; c < plan.CursorChannels; ++c) {
        const uint64_t table = start + 2 * rows * uint64_t(c);
        if (data > POSITION_LIMIT)
            return RESULT_BAD_FORMAT;
        cursors[c].Table = uint32_t(table);
        cursors[c].Data = uint32_t(data);
        if (c == plan.CursorChannels - 1)
            break;
        int32_t result = SeekTo(state->SourceFile, int64_t(table));
        if (result != RESULT_SUCCESS)
            return result;
        for (uint64_t done = 0; done < rows;) {
            const uint32_t chunk = uint32_t(rows - done < COUNT_CHUNK ? rows - done : COUNT_CHUNK);
            result = ReadExact(state->SourceFile, counts, 2 * chunk);
            if (result != RESULT_SUCCESS)
                return result;
            for (uint32_t i = 0; i < chunk; ++i)
                data += GetBE16(counts + 2 * i);
            done += chunk;
        }
    }
    return RESULT_SUCCESS;
}

// One channel row, raw: a seek to its place in the channel's plane and one read.
inline int32_t ReadRawChannelRow(const PSDLoadState* state, const CompositePlan& plan, int32_t channel,
                                 int32_t r, uint8_t* into) {
    const uint64_t position = uint64_t(state->ImageDataStart) +
                              (uint64_t(channel) * plan.Rows + uint64_t(r)) * plan.ChannelRowBytes;
    if (position + plan.ChannelRowBytes > POSITION_LIMIT)
        return RESULT_BAD_FORMAT;
    const int32_t result = SeekTo(state->SourceFile, int64_t(position));
    if (result != RESULT_SUCCESS)
        return result;
    return ReadExact(state->SourceFile, into, plan.ChannelRowBytes);
}

inline int32_t ReadPackedRow(const PSDLoadState* state, CompositeBuffers* buffers, int32_t channel,
                             uint8_t* destination, uint32_t count, uint32_t stride) {
    PackedRowCursor* cursor = &buffers->Cursors[channel];
    // A cursor past the data model (rows beyond the table, lying counts) never wraps silently.
    if (cursor->Table > POSITION_LIMIT - 2 || cursor->Data > POSITION_LIMIT)
        return RESULT_BAD_FORMAT;
    return ReadPackedChannelRow(state->SourceFile, cursor, buffers->Read, buffers->ReadCapacity, destination,
                                count, stride);
}

// Placement loops. in holds one channel row of the file.
inline void PlaceBytes(uint8_t* out, const uint8_t* in, uint32_t count, uint32_t step) {
    if (step == 1) {
        std::memcpy(out, in, count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i, out += step)
        *out = in[i];
}

inline void PlaceScaled16(uint8_t* out, const uint8_t* in, uint32_t samples, uint32_t step) {
    // floor(s * 255 / 65535) is floor(s / 257).
    for (uint32_t i = 0; i < samples; ++i, in += 2, out += step)
        *out = uint8_t(((uint32_t(in[0]) << 8) | in[1]) / 257u);
}

inline void PlaceSwapped16(uint8_t* out, const uint8_t* in, uint32_t samples, uint32_t step) {
    for (uint32_t i = 0; i < samples; ++i, in += 2, out += step) {
        out[0] = in[1];
        out[1] = in[0];
    }
}

// Obtains channel c's row r and places it into the assembly row.
inline int32_t PlaceChannel(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                            int32_t c, int32_t r) {
    uint8_t* row = buffers->Row;
    const uint32_t samples = uint32_t(plan.Width);
    int32_t result;
    if (plan.Kind == Placement::Bytes) {
        if (plan.RunLength)
            return ReadPackedRow(state, buffers, c, row + c, plan.ChannelRowBytes, plan.Step);
        if (plan.Step == 1)
            return ReadRawChannelRow(state, plan, c, r, row);
        result = ReadRawChannelRow(state, plan, c, r, buffers->Read);
        if (result == RESULT_SUCCESS)
            PlaceBytes(row + c, buffers->Read, plan.ChannelRowBytes, plan.Step);
        return result;
    }
    uint8_t* in = plan.RunLength ? buffers->Scratch : buffers->Read;
    result = plan.RunLength ? ReadPackedRow(state, buffers, c, in, plan.ChannelRowBytes, 1)
                            : ReadRawChannelRow(state, plan, c, r, in);
    if (result != RESULT_SUCCESS)
        return result;
    switch (plan.Kind) {
    case Placement::Scaled16:
        PlaceScaled16(row + c, in, samples, plan.Step);
        break;
    case Placement::Grey16:
        PlaceSwapped16(row, in, samples, 2);
        break;
    default:
        PlaceSwapped16(row + 2 * c, in, samples, plan.Step);
        break;
    }
    return RESULT_SUCCESS;
}

// After conversion: three converted bytes per pixel, then the alpha channel's sample.
int32_t AppendAlpha(const PSDLoadState* state, const CompositePlan& plan, CompositeBuffers* buffers,
                    int32_t r) {
    uint8_t* alpha = buffers->Alpha;
    const int32_t result =
        plan.RunLength ? ReadPackedRow(state, buffers, plan.AlphaChannel, alpha, plan.ChannelRowBytes, 1)
                       : ReadRawChannelRow(state, plan, plan.AlphaChannel, r, alpha);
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

} // namespace

int32_t LoadCompositeImage(_LOADDISPATCH* load, PSDLoadState* state) {
    CompositePlan plan{};
    int32_t result = MakePlan(load, state, &plan);
    if (result != RESULT_SUCCESS)
        return result;
    // An image without rows delivers nothing.
    if (plan.Height <= 0)
        return RESULT_SUCCESS;

    CompositeBuffers buffers;
    result = AllocateBuffers(plan, &buffers);
    if (result != RESULT_SUCCESS)
        return result;
    if (plan.RunLength) {
        result = SetUpCursors(state, plan, buffers.Cursors);
        if (result != RESULT_SUCCESS)
            return result;
    } else {
        const uint64_t planes = uint64_t(plan.Rows) * plan.ChannelRowBytes;
        if (planes > POSITION_LIMIT)
            return RESULT_BAD_FORMAT;
    }

    uint8_t* delivered = plan.AlphaChannel >= 0 ? buffers.FourByte : buffers.Row;
    for (int32_t r = 0; r < plan.Height; ++r) {
        for (int32_t c = 0; c < plan.PlacedChannels; ++c) {
            result = PlaceChannel(state, plan, &buffers, c, r);
            if (result != RESULT_SUCCESS)
                return result;
        }
        if (plan.Mode == PSD_MODE_CMYK)
            result = ConvertCmykRow(state, buffers.Row, plan.Width, plan.AssembleBytes);
        else if (plan.Mode == PSD_MODE_LAB)
            result = ConvertLabRow(state, buffers.Row, plan.Width, plan.AssembleBytes);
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
