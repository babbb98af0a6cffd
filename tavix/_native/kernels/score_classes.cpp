#include "score_classes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "radix_order.hpp"

namespace tvx::kernels {

void class_weights_by_score(const double* scores, const double* truths, const double* weights, std::size_t n,
                            std::vector<double>& pos, std::vector<double>& neg) {
    pos.clear();
    neg.clear();
    if (n == 0) return;
    // One stable sort of the scores' keys: a group's rows come in row order, so its sums add
    // them in the order a per-row accumulation would.
    constexpr std::uint64_t kNanKey = std::numeric_limits<std::uint64_t>::max();
    std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]);
    std::unique_ptr<std::int64_t[]> rows(new std::int64_t[n]);
    for (std::size_t i = 0; i < n; ++i) keys[i] = std::isnan(scores[i]) ? kNanKey : ordered_key(scores[i]);
    rows_by_key(keys.get(), n, rows.get());
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || keys[i] != keys[i - 1]) {
            pos.push_back(0.0);
            neg.push_back(0.0);
        }
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        const double w = weights ? weights[r] : 1.0;
        if (truths[r] == 1.0)
            pos.back() += w;
        else
            neg.back() += w;
    }
}

}  // namespace tvx::kernels
