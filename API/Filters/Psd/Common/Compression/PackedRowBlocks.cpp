#include "PackedRowBlocks.h"

#include "../Psd.h"
#include "../Threads/SplitWork.h"

#include <cstring>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

namespace {

// Rows a block holds: about 1 MB of them, at most 256.
int32_t BlockRows(uint32_t rowLength, int64_t rows) {
    uint64_t n = (uint64_t(1) << 20) / (rowLength ? rowLength : 1);
    n = n < 1 ? 1 : n > 256 ? 256 : n;
    return int32_t(int64_t(n) < rows ? int64_t(n) : rows);
}

// The row straight to the file, as the save always wrote it.
int32_t WriteRowNow(PackedRowBlocks* b, const uint8_t* row) {
    if (b->Cursor->Data + 2 * uint64_t(b->RowLength) > b->PositionLimit)
        return RESULT_BAD_FORMAT;
    return WritePackedRow(b->File, b->Cursor, row, int32_t(b->RowLength), b->Scratch, nullptr, b->CountBytes);
}

void PackShare(void* context, int32_t share, int32_t shares) {
    PackedRowBlock* block = static_cast<PackedRowBlock*>(context);
    const uint32_t n = block->RowLength;
    const int64_t first = int64_t(block->Count) * share / shares,
                  last = int64_t(block->Count) * (share + 1) / shares;
    for (int64_t i = first; i < last; ++i)
        block->Lengths[i] = PackBitsEncodeRowLength(block->Rows + size_t(i) * n, int32_t(n),
                                                    block->Packed + size_t(i) * 2 * n);
}

// The packed rows of a block joined up, and their counts, each written in one piece. A count too narrow for
// its row ends the block there, the rows before it written, as WritePackedRow would refuse it.
int32_t WriteBlock(PackedRowBlocks* b, PackedRowBlock* block) {
    const int32_t rows = block->Count;
    block->Count = 0;
    int32_t written = 0;
    uint64_t bytes = 0;
    for (; written < rows; ++written) {
        const uint32_t length = block->Lengths[written];
        if (b->CountBytes < 4 && length > 0xFFFFu)
            break;
        std::memmove(block->Packed + bytes, block->Packed + size_t(written) * 2 * b->RowLength, length);
        uint8_t* count = block->Counts + size_t(written) * b->CountBytes;
        for (uint32_t k = 0; k < b->CountBytes; ++k)
            count[k] = uint8_t(uint64_t(length) >> (8 * (b->CountBytes - 1 - k)));
        bytes += length;
    }
    int32_t result = SeekTo(b->File, int64_t(b->Cursor->Data));
    if (result == RESULT_SUCCESS)
        result = WriteExact(b->File, block->Packed, uint32_t(bytes));
    if (result != RESULT_SUCCESS)
        return result;
    b->Cursor->Data += bytes;
    result = SeekTo(b->File, int64_t(b->Cursor->Table));
    if (result == RESULT_SUCCESS)
        result = WriteExact(b->File, block->Counts, uint32_t(written) * b->CountBytes);
    if (result != RESULT_SUCCESS)
        return result;
    b->Cursor->Table += uint64_t(written) * b->CountBytes;
    return written == rows ? RESULT_SUCCESS : RESULT_WRITE_FAILED;
}

// The block on the threads, once packed, into the file.
int32_t FinishPacking(PackedRowBlocks* b) {
    if (!b->Packing)
        return RESULT_SUCCESS;
    WaitSplitWork(b->Work);
    b->Packing = false;
    return WriteBlock(b, &b->Blocks[1 - b->Filling]);
}

// Rows waiting, at their worst, beside the data written so far.
uint64_t WorstEnd(const PackedRowBlocks* b, int32_t more) {
    const int32_t packing = b->Packing ? b->Blocks[1 - b->Filling].Count : 0;
    return b->Cursor->Data +
           (uint64_t(packing) + uint64_t(b->Blocks[b->Filling].Count) + uint64_t(more)) * 2 * b->RowLength;
}

void FreeBlocks(PackedRowBlocks* b) {
    StopSplitWork(b->Work);
    b->Work = nullptr;
    b->Packing = false;
    for (PackedRowBlock& block : b->Blocks) {
        void* parts[] = {block.Rows, block.Packed, block.Lengths, block.Counts};
        for (void* part : parts)
            if (part != nullptr)
                PSD_FREE(part);
        block = PackedRowBlock{};
    }
    b->Capacity = 0;
}

} // namespace

PackedRowBlocks::~PackedRowBlocks() {
    FreeBlocks(this);
}

void StartPackedRowBlocks(PackedRowBlocks* b, REDIRECTED_HANDLE file, PackedRowCursor* cursor,
                          uint32_t rowLength, int64_t rows, uint32_t countBytes, uint64_t positionLimit,
                          uint8_t* scratch) {
    b->File = file;
    b->Cursor = cursor;
    b->RowLength = rowLength;
    b->CountBytes = countBytes;
    b->PositionLimit = positionLimit;
    b->Scratch = scratch;
    const int32_t capacity = rowLength == 0 ? 0 : BlockRows(rowLength, rows);
    // The caller gathers rows meanwhile: the threads are the limit's others.
    if (capacity < 2 || StartSplitWork(&b->Work, 256) != RESULT_SUCCESS || b->Work == nullptr)
        return;
    for (PackedRowBlock& block : b->Blocks) {
        block.RowLength = rowLength;
        block.Rows = static_cast<uint8_t*>(PSD_ALLOC(uint64_t(capacity) * rowLength, 1));
        block.Packed = static_cast<uint8_t*>(PSD_ALLOC(uint64_t(capacity) * 2 * rowLength, 1));
        block.Lengths = static_cast<uint32_t*>(PSD_ALLOC(uint64_t(capacity), sizeof(uint32_t)));
        block.Counts = static_cast<uint8_t*>(PSD_ALLOC(uint64_t(capacity), countBytes));
        if (block.Rows == nullptr || block.Packed == nullptr || block.Lengths == nullptr ||
            block.Counts == nullptr) {
            FreeBlocks(b);
            return;
        }
    }
    b->Capacity = capacity;
}

int32_t PutPackedRow(PackedRowBlocks* b, const uint8_t* row) {
    if (b->Capacity == 0)
        return WriteRowNow(b, row);
    // Rows wait only while every one of them, at its worst, stays within the limit; near it each row is
    // checked against the real cursor as it comes.
    if (WorstEnd(b, 1) > b->PositionLimit) {
        const int32_t result = FlushPackedRows(b);
        if (result != RESULT_SUCCESS)
            return result;
        return WriteRowNow(b, row);
    }
    PackedRowBlock& filling = b->Blocks[b->Filling];
    std::memcpy(filling.Rows + size_t(filling.Count) * b->RowLength, row, b->RowLength);
    if (++filling.Count < b->Capacity)
        return RESULT_SUCCESS;
    // A full block goes to the threads once the one before it is written.
    const int32_t result = FinishPacking(b);
    if (result != RESULT_SUCCESS)
        return result;
    PostSplitWork(b->Work, PackShare, &filling);
    b->Packing = true;
    b->Filling = 1 - b->Filling;
    return RESULT_SUCCESS;
}

int32_t FlushPackedRows(PackedRowBlocks* b) {
    if (b->Capacity == 0)
        return RESULT_SUCCESS;
    const int32_t result = FinishPacking(b);
    if (result != RESULT_SUCCESS)
        return result;
    PackedRowBlock& filling = b->Blocks[b->Filling];
    if (filling.Count == 0)
        return RESULT_SUCCESS;
    RunSplitWork(b->Work, PackShare, &filling);
    return WriteBlock(b, &filling);
}

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
