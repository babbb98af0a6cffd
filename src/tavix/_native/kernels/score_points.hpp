// Points of a scorecard over whole columns: every row carries the code of its label text, and a
// code stands for one row of a points table or for "no such label". Plain arrays only, so callers
// release the GIL around these loops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx::kernels {

// out[i] = code_points[codes[i]] for every row. Codes must lie in [0, n_codes); a code past that
// range is a caller's bug and is reported by the false result (out is then incomplete).
bool gather_points(const std::int32_t* codes, std::size_t n, const double* code_points, std::size_t n_codes,
                   double* out);

// Whether any row carries `code`.
bool any_code(const std::int32_t* codes, std::size_t n, std::int32_t code);

// Row totals of k columns of n values each (column j at cols[j]), added left to right from 0;
// missing values (NaN) count as nothing, as pandas sums a row.
void row_totals(const double* const* cols, std::size_t k, std::size_t n, double* out);

// Scorecard points of one bin before rounding: -B * woe * coef + basepoints / n_vars, in that order
// of operations, rounded half to even to whole points.
void card_points(const double* woe, std::size_t n_bins, double B, double coef, double base_share, double* out);

}  // namespace tvx::kernels
