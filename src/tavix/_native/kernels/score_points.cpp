/*
 * Column loops for scorecard points: gather_points maps each row's code to its table value and
 * stops at the first code outside the table, any_code scans for one code, row_totals adds columns
 * per row skipping NaN, and card_points turns each bin's weight of evidence into points rounded by
 * np_around.
 */
#include "kernels/score_points.hpp"

#include <cmath>

#include "kernels/numpy_round.hpp"

namespace tvx::kernels {

bool gather_points(const std::int32_t* codes, std::size_t n, const double* code_points, std::size_t n_codes,
                   double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[i];
        if (c < 0 || static_cast<std::size_t>(c) >= n_codes) return false;
        out[i] = code_points[c];
    }
    return true;
}

bool any_code(const std::int32_t* codes, std::size_t n, std::int32_t code) {
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] == code) return true;
    return false;
}

void row_totals(const double* const* cols, std::size_t k, std::size_t n, double* out) {
    // Zeroed first because the totals are built one whole column at a time, so each row gets its
    // columns added left to right.
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        const double* col = cols[j];
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(col[i])) out[i] += col[i];
    }
}

void card_points(const double* woe, std::size_t n_bins, double B, double coef, double base_share, double* out) {
    for (std::size_t b = 0; b < n_bins; ++b) out[b] = np_around(-B * woe[b] * coef + base_share, 0);
}

}  // namespace tvx::kernels
