// Ordering rows by float keys in linear time: least-significant-digit radix sorts of the keys'
// order-preserving bit patterns. The sorts are stable, so rows of equal keys keep the order they
// came in, and a sum over a run of equal keys adds its rows in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

// Unsigned keys whose order is the order of the floats, 0.0 and -0.0 one key. Not for NaN.
std::uint64_t ordered_key(double v);
std::uint32_t ordered_key(float v);
// The float of a key made from a float (-0.0 comes back as 0.0).
float float_of_key(std::uint32_t key);

// Sorts the keys ascending.
void sort_keys(std::vector<std::uint64_t>& keys);

// Fills rows[0..n) with the row positions in ascending order of key, equal keys in row order.
void rows_by_key(const std::uint64_t* keys, std::size_t n, std::int64_t* rows);

}  // namespace tvx::kernels
