// The counts of a model's scores by class: one sorted item per row against the per-class merge.
#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "columns.hpp"
#include "kernels/radix_order.hpp"
#include "kernels/score_classes.hpp"

namespace {

namespace K = tvx::kernels;

TEST_CASE(score_items_count_as_the_class_merge_does) {
    kt::Rng rng(5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Scores of few and of many values, both zeros, NaN among positive scores (one key span), scores
    // that are all non-negative and never NaN (items straight from their bits) up to +inf and down
    // to the smallest subnormal, and truths other than 0 and 1.
    const std::vector<double> few = {0.0, -0.0, 0.25, 0.5, 1.0, nan};
    const std::vector<double> positive = {0.0, 5e-324, 0.25, 1.0, 3.5, inf};
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = rng.below(3000);
        std::vector<double> scores(n), truths(n);
        for (std::size_t i = 0; i < n; ++i) {
            scores[i] = round % 3 == 0   ? rng.unit()
                        : round % 3 == 1 ? few[rng.below(few.size())]
                                         : positive[rng.below(positive.size())];
            const std::size_t t = rng.below(10);
            truths[i] = t < 4 ? 1.0 : (t < 9 ? 0.0 : (t == 9 && i % 2 ? 2.0 : nan));
        }
        std::vector<double> pos, neg, want_pos, want_neg;
        K::class_weights_by_score(scores.data(), truths.data(), nullptr, n, want_pos, want_neg);
        std::vector<std::uint64_t> items(n);
        CHECK(K::score_class_items(scores.data(), truths.data(), n, items.data()));
        K::sort_keys(items);
        K::counts_of_sorted_items(items.data(), items.size(), pos, neg);
        CHECK(pos == want_pos);
        CHECK(neg == want_neg);
    }
    // Keys over more than half the key space: no items, the caller counts by class.
    for (const std::vector<double>& scores : {std::vector<double>{-inf, inf}, std::vector<double>{-1.0, nan}}) {
        const std::vector<double> truths(scores.size(), 1.0);
        std::vector<std::uint64_t> items(scores.size());
        CHECK(!K::score_class_items(scores.data(), truths.data(), scores.size(), items.data()));
    }
}

}  // namespace
