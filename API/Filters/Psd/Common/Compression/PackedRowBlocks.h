// Rows of a save packed a block at a time on the codec's threads, when the host's thread limit allows them,
// and written in order: the file gets the bytes WritePackedRow gives row by row, and every row meets the same
// checks at the same place (a row that would pass the position limit is checked against the real cursor).
// While the threads pack one block the caller gathers the next. Without threads, or when the blocks' memory
// is refused, each row goes through WritePackedRow as it comes.
#pragma once

#include "PackBits.h"

namespace Vexaworks {
namespace Codecs {
namespace Psd {

struct SplitWork;

// Rows waiting to be packed, or packed and waiting to be written.
struct PackedRowBlock {
    uint8_t* Rows = nullptr;     // Count rows of RowLength bytes
    uint8_t* Packed = nullptr;   // their packed bytes, 2 x RowLength apart, then joined for the write
    uint32_t* Lengths = nullptr; // their packed lengths
    uint8_t* Counts = nullptr;   // their row counts as the table holds them
    int32_t Count = 0;
    uint32_t RowLength = 0;
};

struct PackedRowBlocks {
    REDIRECTED_HANDLE File = INVALID_REDIRECTED_HANDLE;
    PackedRowCursor* Cursor = nullptr;
    uint32_t RowLength = 0;
    uint32_t CountBytes = 2;
    uint64_t PositionLimit = 0; // the data of a row (at its worst, 2 x RowLength bytes) ends at or before it
    uint8_t* Scratch = nullptr; // the caller's packed row, 2 x RowLength bytes, for rows written as they come
    SplitWork* Work = nullptr;
    PackedRowBlock Blocks[2];
    int32_t Filling = 0;  // the block rows are copied into; the other one may be on the threads
    bool Packing = false; // the other block is being packed
    int32_t Capacity = 0; // rows a block holds; 0: rows written as they come

    PackedRowBlocks() = default;
    PackedRowBlocks(const PackedRowBlocks&) = delete;
    PackedRowBlocks& operator=(const PackedRowBlocks&) = delete;
    ~PackedRowBlocks();
};

// Sets up the writer for rows of rowLength bytes, at most `rows` of them in all; scratch is 2 x rowLength
// bytes. Never fails: without threads or memory for the blocks the rows are written as they come.
void StartPackedRowBlocks(PackedRowBlocks* blocks, REDIRECTED_HANDLE file, PackedRowCursor* cursor,
                          uint32_t rowLength, int64_t rows, uint32_t countBytes, uint64_t positionLimit,
                          uint8_t* scratch);
// The next row (rowLength bytes, copied when it waits for its block). A row whose worst case would pass the
// position limit is RESULT_BAD_FORMAT, after the rows before it are written.
int32_t PutPackedRow(PackedRowBlocks* blocks, const uint8_t* row);
// Packs and writes every row that waits, in order.
int32_t FlushPackedRows(PackedRowBlocks* blocks);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
