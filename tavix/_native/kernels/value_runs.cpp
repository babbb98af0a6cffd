#include "kernels/value_runs.hpp"

#include <cmath>

#include "kernels/round_precision.hpp"

namespace tvx::kernels {

std::size_t count_runs(const double* sorted, std::size_t n, std::vector<double>& keys,
                       std::vector<std::int64_t>& counts) {
    keys.clear();
    counts.clear();
    std::size_t i = 0;
    while (i < n && !std::isnan(sorted[i])) {
        const double v = sorted[i];
        std::size_t j = i + 1;
        while (j < n && sorted[j] == v) ++j;
        keys.push_back(v);
        counts.push_back(static_cast<std::int64_t>(j - i));
        i = j;
    }
    return n - i;
}

void round_runs(std::vector<double>& keys, std::vector<std::int64_t>& counts, int p) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const double r = round_at(keys[i], p);
        if (out > 0 && keys[out - 1] == r) {
            counts[out - 1] += counts[i];
        } else {
            keys[out] = r;
            counts[out] = counts[i];
            ++out;
        }
    }
    keys.resize(out);
    counts.resize(out);
}

void compensated_group_sums(const std::int64_t* codes, const double* weights, std::size_t n, std::size_t groups,
                            double* sums) {
    std::vector<double> comp(groups, 0.0);
    for (std::size_t g = 0; g < groups; ++g) sums[g] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        const double w = weights[i];
        if (c < 0 || std::isnan(w)) continue;
        const std::size_t g = static_cast<std::size_t>(c);
        const double y = w - comp[g];
        const double t = sums[g] + y;
        comp[g] = t - sums[g] - y;
        if (std::isnan(comp[g])) comp[g] = 0.0;  // an infinite weight: keep the sum, drop the compensation
        sums[g] = t;
    }
}

}  // namespace tvx::kernels
