// Weighted sums per bin code for the bin-statistics table and the WOE lookup. Plain C++ over
// arrays: no Python objects, so callers release the GIL around them.
//
// Codes are 0 .. n_codes-1, one per row. Weights that are NaN leave their row out of the bin
// sums (as a grouping by weight value drops missing keys); NaN targets count as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

// Per code: the sum of the weights (NaN weights skipped); `total` gets the sum over all rows.
// Sums are accumulated in long double.
void weight_sums_by_code(const std::int32_t* codes, const double* weights, std::size_t n, std::size_t n_codes,
                         double* sums, double& total);

// Sums of a table with a target, by code.
struct TargetSums {
    // Per code: sum over its distinct weight values w (ascending) of round_half_even(n_w * w), n_w
    // being the rows of weight w whose target is present.
    std::vector<double> quantity;
    // Per code: sum over the same parts of s_w * w, s_w the sum of the present targets.
    std::vector<double> event;
    // Per code: the unrounded sum of the weights of the rows whose target is present (equal to
    // `quantity` when every weight is a whole number).
    std::vector<double> weight;
    // Per code: the sum of weight * (1 - target) over the same rows, summed as such so that a bin
    // without a non-event has exactly 0, whatever the weights.
    std::vector<double> unevent;
    // Per code: 1 when a row of non-missing weight carries it (the code has a table row).
    std::vector<std::uint8_t> present;
    double total_weight = 0.0;  // sum of all weights (NaN skipped), not rounded
    double total_event = 0.0;   // sum of weight * target over the rows where both are present
    // sum of weight * (1 - target), a missing target counting as a non-event: total_weight -
    // total_event without the rounding of the difference
    double total_unevent = 0.0;
};

TargetSums target_sums_by_code(const std::int32_t* codes, const double* weights, const double* target,
                               std::size_t n, std::size_t n_codes);

// out[i] = table[codes[i]] for every row.
void take_by_code(const std::int32_t* codes, std::size_t n, const double* table, double* out);

}  // namespace tvx::kernels
