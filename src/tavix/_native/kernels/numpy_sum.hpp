// numpy's sum of a contiguous float64 array, to the last bit.
#pragma once

#include <cstddef>

namespace tvx::kernels {

// What `numpy.sum` (and so a float64 series' sum without missing values) gives for a[0..n): the
// pairwise sum numpy runs, eight running sums per block of at most 128 values, added to 0.0.
double numpy_sum(const double* a, std::size_t n);

// numpy 1.x hands a long array to that pairwise sum in chunks of its buffer size (8192 values by
// default) and adds the chunks' sums in order; numpy 2 sums the whole array at once. `chunk` is
// the chunk length numpy_sum follows, 0 for none; tvx::match_numpy_sum sets it from numpy itself.
void set_numpy_sum_chunk(std::size_t chunk);

// The pairwise sum of a[0..n) in chunks of `chunk` values (0: in one piece), added to 0.0.
double chunked_pairwise_sum(const double* a, std::size_t n, std::size_t chunk);

}  // namespace tvx::kernels
