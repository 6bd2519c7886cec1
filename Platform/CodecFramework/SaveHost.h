// Host side of a save: callbacks that serve the rows of a kernel bitmap to fltSave.
#pragma once

#include "../../API/Filters/Psd/Host/HostTypes.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace SaveHost {

// What the callbacks saw.
struct Counters {
    int32_t BeginCalls;
    int32_t RowCalls;
    int32_t EndCalls;
};

// One save on the host side. BeginCallback hands out
//  - the work bitmap: the source itself when it already has the requested depth, otherwise a converted
//    copy (V_ColorResBitmap); tests can ask for a copy (CopySource) or edit the copy (EditWork);
//  - a row buffer of max(BytesPerLine, 4 x Width) bytes of host memory;
//  - the palette block: 8 bytes (the session's address, so EndCallback finds it) and 256 entries
//    blue, green, red, 0 from the work bitmap's palette (2 entries for 1 bit, 256 for 8 bits; a grey
//    ramp when an 8-bit bitmap has none, black and white for a 1-bit one).
// RowCallback delivers stored row rowIndex of the work bitmap, 24/32-bit pixels with red in byte 0,
// 48/64-bit pixels with red in the first 16-bit sample (samples little-endian, as the kernel keeps them).
// EndCallback releases everything BeginCallback made. Begin and Row find the session through UserData.
// A session with a row source serves rows from it instead of from the source's pixels: the source is then
// a record without pixels (its shape, order, palette and resolution) at the depth the save asks for, and
// the source fills the row buffer (BytesPerLine bytes, red in byte 0) for a stored row index, returning
// RESULT_SUCCESS or the error that stops the save.
class Session {
  public:
    using RowSource = std::function<int32_t(int32_t rowIndex, uint8_t* row)>;
    explicit Session(_BITMAPHANDLE* source, RowSource rows = nullptr);
    ~Session(); // releases what a BeginCallback without EndCallback left
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sets the three callbacks and UserData of save; UserData2 is left alone.
    void Attach(_SAVEDISPATCH* save);

    Counters Calls{0, 0, 0};
    std::vector<int32_t> RequestedRows; // row index of every RowCallback, in call order
    std::vector<uint32_t> RowFlags;     // Flags argument of every RowCallback
    uint32_t BeginFlags = 0;            // the flags word BeginCallback received
    int32_t BeginBitsPerPixel = 0;      // the depth BeginCallback was asked for

    // Fault and shape controls for tests.
    int32_t BeginResult = RESULT_SUCCESS; // anything else: BeginCallback hands out nothing and returns it
    int32_t FailRowCall = -1;             // RowCallback number (from 0) that fails ...
    int32_t FailRowResult = 0;            // ... with this result
    bool CopySource = false;              // hand out a copy even when the depth matches
    std::function<void(_BITMAPHANDLE&)> EditWork; // applied to the work copy (implies CopySource)
    bool NullRowBuffer = false;                   // hand out no row buffer (a faulty host)
    bool NullPalette = false;                     // hand out no palette block (a faulty host)

    // True while BeginCallback's products are out.
    bool Active() const { return Active_; }

  private:
    static int32_t Begin(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** workBitmap, int32_t bitsPerPixel,
                         uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint64_t userData,
                         uint64_t userData2, uint8_t** paletteBlock);
    static int32_t Row(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* workBitmap, uint8_t* rowBuffer, int32_t rowIndex,
                       int32_t rowCount, uint32_t flags, uint64_t userData, uint64_t userData2,
                       uint8_t* paletteBlock);
    static int32_t End(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** workBitmap, uint32_t* flags,
                       uint8_t** rowBuffer, uint8_t** paletteBlock);
    static Session* FromPaletteBlock(const uint8_t* block);
    int32_t Prepare(int32_t bitsPerPixel);
    void BuildPalette();
    void Release();

    _BITMAPHANDLE* Source_;
    RowSource Rows_;
    _BITMAPHANDLE WorkCopy_{};
    _BITMAPHANDLE* Work_ = nullptr;
    bool OwnsWork_ = false;
    bool Active_ = false;
    std::vector<uint8_t> RowBuffer_;
    std::vector<uint8_t> PaletteBlock_;
};

// Convenience for host programs: attaches a per-thread default session serving source (replacing the
// previous one) and reports its counters.
void Attach(_SAVEDISPATCH* save, _BITMAPHANDLE* source, Session::RowSource rows = nullptr);
Counters LastCounters();

} // namespace SaveHost
