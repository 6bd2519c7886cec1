// Host side of a save: callbacks that serve the rows of a kernel bitmap to fltSave.
#pragma once

#include "../../API/Filters/Psd/Host/HostTypes.h"

namespace SaveHost {

// Fills the three callbacks and UserData of save so that they serve source (a kernel bitmap of 1, 8, 24
// or 32 bits). 24/32-bit sources of either Order are delivered with red in byte 0; 1-bit sources with the
// palette block built from the bitmap's palette; 8-bit sources with their palette.
void Attach(_SAVEDISPATCH* save, _BITMAPHANDLE* source);

// What the callbacks saw, for tests.
struct Counters {
    int32_t BeginCalls;
    int32_t RowCalls;
    int32_t EndCalls;
};
Counters LastCounters();

} // namespace SaveHost
