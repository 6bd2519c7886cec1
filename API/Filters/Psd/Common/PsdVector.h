// Which vector instruction set the row kernels (composite interleave, save gather) use.
#pragma once

// x86 builds carry SSSE3 and AVX2 kernels chosen at run time; every other target has the scalar ones only.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define PSD_VECTOR_X86 1
#endif

namespace Vexaworks {
namespace Codecs {
namespace Psd {

constexpr int VECTOR_AUTO = -1;
constexpr int VECTOR_SCALAR = 0;
constexpr int VECTOR_SSSE3 = 1;
constexpr int VECTOR_AVX2 = 2;

// The widest kernels the row loops may run: the processor's best, or the forced level when that is lower.
int VectorLevel();

// Test hook: runs the kernels of `level` (VECTOR_SCALAR .. VECTOR_AVX2) so that the paths of other
// processors can be checked here; a level the processor lacks gives its best, VECTOR_AUTO (or any negative
// level) undoes the choice.
void ForceVectorLevel(int level);

} // namespace Psd
} // namespace Codecs
} // namespace Vexaworks
