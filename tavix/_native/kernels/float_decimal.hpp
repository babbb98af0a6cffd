// Single-precision values read as the decimals they stand for.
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

}  // namespace tvx::kernels
