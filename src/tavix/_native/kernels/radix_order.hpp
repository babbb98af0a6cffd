// Ordering rows by float keys in linear time: least-significant-digit radix sorts of the keys'
// order-preserving bit patterns. The sorts are stable, so rows of equal keys keep the order they
// came in, and a sum over a run of equal keys adds its rows in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tvx::kernels {

// Unsigned keys whose order is the order of the floats, 0.0 and -0.0 one key. Not for NaN.
// Inline: they run once per row in the callers' loops.
inline std::uint64_t ordered_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
}

inline std::uint32_t ordered_key(float v) {
    if (v == 0.0f) v = 0.0f;
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Unsigned keys whose order is the order of the integers.
inline std::uint64_t ordered_int_key(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }

// The float of a key made from a float (-0.0 comes back as 0.0).
float float_of_key(std::uint32_t key);

// The double of a key made from a double (-0.0 comes back as 0.0).
inline double double_of_key(std::uint64_t key) {
    const std::uint64_t b = (key >> 63) ? (key & ~(std::uint64_t{1} << 63)) : ~key;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The same, shown as -0.0 for the zero key where the column's first zero is -0.0 (`zero_sign` 1,
// as the counts below report it).
inline double double_of_key(std::uint64_t key, int zero_sign) {
    return (zero_sign == 1 && key == ordered_key(0.0)) ? -0.0 : double_of_key(key);
}

// Sorts the keys ascending.
void sort_keys(std::vector<std::uint64_t>& keys);
void sort_keys(std::uint64_t* keys, std::size_t n);

// Sorts keys[0..n) ascending in place and fills rows[0..n) with the row each sorted key came
// from, equal keys in row order.
void rows_by_key(std::uint64_t* keys, std::size_t n, std::int64_t* rows);

// The test of a column of decimals that the counts above run first (the fewest decimals, at most
// 9, that hold every value not NaN, each value the double nearest its whole number over 10^d), on
// one instruction set (a VectorLevel, vector_levels.hpp), so that tests can compare them: `decimal` tells
// whether the column is one, and then `scale` is 10^d, `lo` and `hi` the least and greatest whole
// numbers and wholes[i] (n entries) each value's whole number (NaN rows unspecified). False,
// writing nothing, where the processor lacks the level.
bool decimal_scale_on(int level, const double* values, std::size_t n, bool& decimal, double& scale,
                      std::int64_t& lo, std::int64_t& hi, std::int64_t* wholes);

// Sorts keys[0..n) ascending in place and moves values[0..n) along with them, equal keys in the
// order they came in.
void sort_by_key(std::uint64_t* keys, double* values, std::size_t n);

// Distinct keys ascending with the rows of each and the flagged rows among them. Row counts are
// exact in any order, so one sort serves both.
struct KeyCounts {
    std::vector<std::uint64_t> keys;
    std::vector<double> rows, flagged;  // per key; flagged[g] may be 0
};

// The counts of a column by its values' keys, NaN rows counted apart (missing, and flagged among
// them), with the sign of the first zero and of the first flagged zero (-1: none, 1: -0.0).
struct ColumnCounts {
    KeyCounts counts;
    std::size_t missing = 0, missing_flagged = 0;
    int zero_sign = -1, flagged_zero_sign = -1;
};
ColumnCounts counts_of_values(const double* values, const std::uint8_t* flags, std::size_t n);
ColumnCounts counts_of_values(const std::int64_t* values, const std::uint8_t* flags, std::size_t n);

// The weighted counts of a column: the distinct keys of its non-NaN values ascending (group g),
// the NaN rows forming one group after them when there are any; per group the sum of the weights
// of its rows and of its flagged rows, each in row order with the compensation of
// compensated_group_sums (NaN weights skipped), its rows and its flagged rows. Zero signs as above.
// row_groups holds each row's group, so later passes over the rows need not sort them again.
// `whole_weights`: whole_weights_below_2_53 of the weights, so that every sum is exact and any
// order of its rows (or a difference of two of them) gives its bits.
struct WeightedColumnCounts {
    std::vector<std::uint64_t> keys;
    std::vector<std::int64_t> row_groups;
    std::vector<double> sums, flagged_sums;
    std::vector<std::size_t> rows, flagged_rows;
    bool whole_weights = false;
    bool has_missing = false;
    int zero_sign = -1, flagged_zero_sign = -1;
};
WeightedColumnCounts weighted_counts_of_values(const double* values, const double* weights,
                                               const std::uint8_t* flags, std::size_t n);
WeightedColumnCounts weighted_counts_of_values(const std::int64_t* values, const double* weights,
                                               const std::uint8_t* flags, std::size_t n);

}  // namespace tvx::kernels
