// A precomputed CMYK to RGB transform for LittleCMS's optimised CMYK transforms, which interpolate a
// grid of 17 points per ink: linearly along cyan between two interpolations inside tetrahedra of
// magenta, yellow and black. The table holds that grid, sampled from the transform with 16-bit
// precision, and interpolates it the same way, in integers, so that it follows the transform to within
// rounding; it is checked against the transform before use. 17 x 17 x 17 x 17 points of 4 bytes stay
// in a core's cache. x86 builds run eight pixels at a time with AVX2 gathers when the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace KernelInternal {

class CmykTable {
  public:
    // exact16(inks, rgb16, n): n pixels of 16-bit inks (0 = none) to 16-bit red, green, blue.
    using Exact16 = std::function<void(const uint16_t* inks, uint16_t* rgb16, size_t pixels)>;
    // exact8: the transform the table stands for, 8-bit inks to 8-bit red, green, blue.
    using Exact8 = std::function<void(const uint8_t* inks, uint8_t* rgb, size_t pixels)>;

    // Samples exact16 on the grid; false when memory runs out.
    bool Build(const Exact16& exact16);

    // pixels of four 8-bit inks to three bytes each (vector code up to the kernel's vector level).
    void Convert(const uint8_t* inks, uint8_t* rgb, size_t pixels) const;

    // Largest difference, in levels of any channel, between the table and exact8 over the centres of
    // the grid's cells, points next to the grid points and every level of each ink.
    int CheckedError(const Exact8& exact8) const;

  private:
    std::vector<uint32_t> nodes_; // red, green, blue at 4 x their 8-bit level, 10 bits each
};

} // namespace KernelInternal
