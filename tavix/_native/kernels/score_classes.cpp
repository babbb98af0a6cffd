#include "score_classes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "radix_order.hpp"

namespace tvx::kernels {

void class_weights_by_score(const double* scores, const double* truths, const double* weights, std::size_t n,
                            std::vector<double>& pos, std::vector<double>& neg) {
    pos.clear();
    neg.clear();
    // The event rows and the other rows apart, each in row order and sorted by score with a stable
    // sort: a sum over the rows of one score and class then adds them in row order, as a per-row
    // accumulation would, and no row is looked up out of order afterwards.
    constexpr std::uint64_t kNanKey = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> keys[2];
    std::vector<double> w[2];
    std::size_t events = 0;
    for (std::size_t i = 0; i < n; ++i) events += truths[i] == 1.0;
    for (int c = 0; c < 2; ++c) {
        keys[c].reserve(c ? events : n - events);
        w[c].reserve(c ? events : n - events);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int c = truths[i] == 1.0 ? 1 : 0;
        keys[c].push_back(std::isnan(scores[i]) ? kNanKey : ordered_key(scores[i]));
        w[c].push_back(weights ? weights[i] : 1.0);
    }
    for (int c = 0; c < 2; ++c) sort_by_key(keys[c].data(), w[c].data(), keys[c].size());
    std::size_t at[2] = {0, 0};
    const std::size_t size[2] = {keys[0].size(), keys[1].size()};
    while (at[0] < size[0] || at[1] < size[1]) {
        std::uint64_t key = kNanKey;
        bool found = false;
        for (int c = 0; c < 2; ++c)
            if (at[c] < size[c] && (!found || keys[c][at[c]] < key)) {
                key = keys[c][at[c]];
                found = true;
            }
        double sums[2] = {0.0, 0.0};
        for (int c = 0; c < 2; ++c)
            for (; at[c] < size[c] && keys[c][at[c]] == key; ++at[c]) sums[c] += w[c][at[c]];
        neg.push_back(sums[0]);
        pos.push_back(sums[1]);
    }
}

}  // namespace tvx::kernels
