// numpy's sum of a contiguous float64 array, to the last bit.
#pragma once

#include <cstddef>

namespace tvx::kernels {

// What `numpy.sum` (and so a float64 series' sum without missing values) gives for a[0..n): the
// pairwise sum numpy runs, eight running sums per block of at most 128 values, added to 0.0.
double numpy_sum(const double* a, std::size_t n);

}  // namespace tvx::kernels
