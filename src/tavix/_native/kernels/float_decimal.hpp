// Single-precision values read as the decimals they stand for, and fixed-point decimals (Arrow's
// decimal columns) read as the doubles nearest to them.
//
// A float32 column holds 0.7 as 0.699999988079071; widened bit for bit to double it falls below
// the bound 0.7 that a rounding to decimals gives for the same value. Read through its shortest
// round-trip decimal text (what numpy prints for a float32) it becomes the double 0.7, so the same
// decimals give the same doubles whether a column was stored in single or double precision.
#pragma once

#include <cstddef>

namespace tvx::kernels {

// out[i] = the double nearest to the shortest decimal that reads back as values[i] in single
// precision; NaN and infinities keep their value.
void float32_as_decimal(const float* values, std::size_t n, double* out);

// out[i] = the double nearest to m * 10**-scale (halves to even, as Python's float(Decimal) reads
// it), m being value i of `data`: n two's complement integers of `width` bytes each (4, 8, 16 or
// 32), least significant byte first, as Arrow stores decimal32 ... decimal256 values.
void fixed_decimals_as_double(const unsigned char* data, std::size_t width, std::size_t n, int scale, double* out);

}  // namespace tvx::kernels
