// PNG row filters (None, Sub, Up, Average, Paeth) and the choice among them for one row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tool {

// Writes the filter type byte and the filtered row (rowBytes bytes) to out (rowBytes + 1 bytes).
// prior is the row above (zeros for the first row); pixelBytes is the filter's byte distance (at least
// 1). adaptive: the filter whose output has the smallest sum of absolute values (bytes read as signed),
// the first on ties; otherwise None. scratch holds 4 x rowBytes bytes.
void FilterRow(const uint8_t* row, const uint8_t* prior, size_t rowBytes, size_t pixelBytes, bool adaptive,
               uint8_t* scratch, uint8_t* out);

} // namespace Tool
