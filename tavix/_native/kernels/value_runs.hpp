// Value distributions from a sorted column: distinct values with their row counts, their merge
// after a monotone rounding, and compensated weight sums per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

// Distinct values of an ascending array and the rows holding each (values equal by ==, so 0.0
// and -0.0 share a run). NaNs, which an ascending sort puts last, are left to the caller:
// counting stops at the first NaN and the number of rows left over is returned.
std::size_t count_runs(const double* sorted, std::size_t n, std::vector<double>& keys,
                       std::vector<std::int64_t>& counts);

// The same for an unsorted array holding few distinct values: counted in a small hash table
// instead of sorted. Returns false (and leaves keys/counts unspecified) as soon as more than
// `cap` distinct values turn up; otherwise `missing` gets the NaN count.
bool count_few(const double* values, std::size_t n, std::size_t cap, std::vector<double>& keys,
               std::vector<std::int64_t>& counts, std::size_t& missing);

// Rounds every key at precision p (round_at) and merges the keys that become equal. Rounding is
// monotone, so equal keys stay adjacent and the keys stay ascending.
void round_runs(std::vector<double>& keys, std::vector<std::int64_t>& counts, int p);

// Distinct values in order of first appearance, as a hash factorization finds them (0.0 and -0.0
// one value, shown as the first one met; every NaN one value), and each row's position among them.
std::vector<double> first_sight_codes(const double* values, std::size_t n, std::vector<std::int64_t>& codes);

// Per group, the sum of the weights of its rows in row order with Kahan compensation, NaN
// weights skipped (pandas' grouped sum computes exactly this); groups without a weight get 0.
void compensated_group_sums(const std::int64_t* codes, const double* weights, std::size_t n, std::size_t groups,
                            double* sums);

}  // namespace tvx::kernels
