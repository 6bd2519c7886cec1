// The PackBits encoder's two searches, 16 (SSE2) or 32 (AVX2) positions at a time. Each stops where the
// scalar loops of the encoder take over, having passed only positions the scalar loops would pass too, so
// the packed bytes are the same whichever runs.
#pragma once

#include "../PsdVector.h"

#include <cstdint>

namespace Vexaworks {
namespace Codecs {
namespace Psd {

#ifdef PSD_VECTOR_X86
// The first position q >= p where q[0] == q[1] == q[2], or the position where fewer bytes than a whole
// step are left (no three equal bytes start before it).
const uint8_t* FindTripleSse2(const uint8_t* p, const uint8_t* end);
const uint8_t* FindTripleAvx2(const uint8_t* p, const uint8_t* end);
// k grown while p[k + 1 .. k + step] all equal value and k + step <= limit (p[0 .. limit] lie in the row);
// the first byte that differs, if any lies within the step, ends the run there.
int32_t ExtendRunSse2(const uint8_t* p, uint8_t value, int32_t k, int32_t limit);
int32_t ExtendRunAvx2(const uint8_t* p, uint8_t value, int32_t k, int32_t limit);
#endif

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
