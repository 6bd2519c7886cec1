// Which row kernels the save host's row provider uses to swap red and blue.
#pragma once

// x86 builds carry an SSSE3 kernel chosen at run time; every other target has the scalar one only.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SAVEHOST_VECTOR_X86 1
#endif

namespace SaveHost {

// Test hook, with the codec's levels: 0 scalar, 1 SSSE3, 2 AVX2 (no AVX2 kernel here: SSSE3), -1 (or any
// negative level) the processor's best. A level the processor lacks gives its best.
void ForceVectorLevel(int level);

} // namespace SaveHost
