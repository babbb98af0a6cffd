// Value distributions of a column: distinct values with their row counts, their merge
// after a monotone rounding, and compensated weight sums per group.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

// Distinct values of an array and the rows holding each, by a radix sort of the values' bit
// patterns: ascending, the two zeros one value (shown as 0.0); NaNs are counted apart, and
// their number is returned.
std::size_t count_by_radix(const double* values, std::size_t n, std::vector<double>& keys,
                           std::vector<std::int64_t>& counts);

// The same from values already sorted ascending with the NaNs last (as numpy sorts them), in one
// pass over the runs of equal values.
std::size_t count_sorted_runs(const double* sorted, std::size_t n, std::vector<double>& keys,
                              std::vector<std::int64_t>& counts);

// The values of v[0..n) that are not NaN.
std::size_t count_present(const double* v, std::size_t n);

// Whether a column probably holds more than `cap` distinct values, from the distinct values among
// its first rows: a guess that only chooses between the hash count and the sort.
bool many_distinct(const double* values, std::size_t n, std::size_t cap);

// The same for an array holding few distinct values: counted in a small hash table instead of
// sorted. Returns false (and leaves keys/counts unspecified) as soon as more than
// `cap` distinct values turn up; otherwise `missing` gets the NaN count.
bool count_few(const double* values, std::size_t n, std::size_t cap, std::vector<double>& keys,
               std::vector<std::int64_t>& counts, std::size_t& missing);

// Rounds every key at precision p (round_at) and merges the keys that become equal. Rounding is
// monotone, so equal keys stay adjacent and the keys stay ascending.
void round_runs(std::vector<double>& keys, std::vector<std::int64_t>& counts, int p);

// Distinct values in order of first appearance, as a hash factorization finds them (0.0 and -0.0
// one value, shown as the first one met; every NaN one value), and each row's position among them.
// `expected` (a guess of the distinct values, 0 for none) sizes the first table.
std::vector<double> first_sight_codes(const double* values, std::size_t n, std::vector<std::int64_t>& codes,
                                      std::size_t expected = 0);

// One step of a compensated (Kahan) sum: a NaN weight is skipped, an infinite one keeps the sum
// and drops the compensation.
inline void add_compensated(double w, double& sum, double& comp) {
    if (std::isnan(w)) return;
    const double y = w - comp;
    const double t = sum + y;
    comp = t - sum - y;
    if (std::isnan(comp)) comp = 0.0;
    sum = t;
}

// Every weight a whole number and their absolute values summing below 2**53. Then every partial
// sum of any of them, in any order, is exact: a compensated sum keeps a zero compensation and
// gives the plain sum's bits, and a sum may take its rows in any order.
bool whole_weights_below_2_53(const double* ws, std::size_t n);
// The same at a given instruction level (a VectorLevel the processor has, vector_levels.hpp); the
// function above uses vector_level(). Every level gives the same answer.
bool whole_weights_below_2_53_at(int level, const double* ws, std::size_t n);

// Per group, the sum of the weights of its rows in row order with Kahan compensation, NaN
// weights skipped (pandas' grouped sum computes exactly this); groups without a weight get 0.
void compensated_group_sums(const std::int64_t* codes, const double* weights, std::size_t n, std::size_t groups,
                            double* sums);

// The distinct values of a column of whole numbers in a narrow range (infinities and NaN beside
// them) with the compensated sums of their rows' weights, as first_sight_codes and
// compensated_group_sums give them, but ascending (NaN last) and counted straight into a table
// indexed by the value: no hashing. False (keys and sums unspecified) when a finite value is not
// whole, or the finite values span more than `span` whole numbers.
bool narrow_whole_weight_sums(const double* values, const double* weights, std::size_t n, std::size_t span,
                              std::vector<double>& keys, std::vector<double>& sums);

// The same for a column whose values outside the groups (special[i] < 0) are rounded at p >= 0
// decimals (RoundAt(p)) before they are grouped, the missing rows one group: the table is indexed
// by the rounded value's whole number of steps of 10**-p, from that of `least` to that of
// `greatest`, the least and greatest finite values outside the groups (NaN when there are none).
// False (keys and sums unspecified) when a row of a group holds a number, when the steps span
// more than `span` or lie beyond 2**52, when a row falls outside them, or when two of them round
// to one value. `special` may be null: then the rows in a group are the missing ones.
bool narrow_rounded_weight_sums(const double* values, const std::int32_t* special, const double* weights,
                                std::size_t n, int p, double least, double greatest, std::size_t span,
                                std::vector<double>& keys, std::vector<double>& sums);

// The same with the rows' steps found at a given instruction level (a VectorLevel,
// vector_levels.hpp; the function above uses vector_level()). Every level gives the same tables;
// false as well when the processor lacks the level.
bool narrow_rounded_weight_sums_at(int level, const double* values, const std::int32_t* special,
                                   const double* weights, std::size_t n, int p, double least, double greatest,
                                   std::size_t span, std::vector<double>& keys, std::vector<double>& sums);

}  // namespace tvx::kernels
