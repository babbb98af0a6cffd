// The weighted counting: row counts and weight sums per value, per (value, class) pair and per bin
// code, each against a plain loop over the rows on random data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "check.hpp"
#include "columns.hpp"
#include "kernels/bins_stats.hpp"
#include "kernels/optbin_search.hpp"
#include "kernels/radix_order.hpp"
#include "kernels/round_precision.hpp"
#include "kernels/value_class_groups.hpp"
#include "kernels/value_runs.hpp"

namespace {

namespace K = tvx::kernels;

const double nan = std::numeric_limits<double>::quiet_NaN();

// Weights of a table: random fractions of different sizes (so the order of adding shows), NaN now
// and then.
std::vector<double> random_weights(kt::Rng& rng, std::size_t n) {
    std::vector<double> w(n);
    for (double& x : w) {
        x = rng.coin(0.05) ? nan : rng.unit() * (rng.coin(0.1) ? 1e8 : 1.0);
        if (rng.coin(0.05)) x = -x;
    }
    return w;
}

// Kahan's compensated sum per group in row order, NaN weights and negative codes left out.
std::vector<double> kahan_by_group(const std::vector<std::int64_t>& codes, const std::vector<double>& w,
                                   std::size_t groups) {
    std::vector<double> sum(groups, 0.0), comp(groups, 0.0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] < 0 || std::isnan(w[i])) continue;
        const std::size_t g = static_cast<std::size_t>(codes[i]);
        const double y = w[i] - comp[g];
        const double t = sum[g] + y;
        comp[g] = (t - sum[g]) - y;
        sum[g] = t;
    }
    return sum;
}

TEST_CASE(weighted_compensated_group_sums_are_kahans) {
    kt::Rng rng(31);
    for (int trial = 0; trial < 100; ++trial) {
        const std::size_t n = rng.below(5000), groups = 1 + rng.below(40);
        std::vector<std::int64_t> codes(n);
        for (auto& c : codes) c = static_cast<std::int64_t>(rng.below(groups + 1)) - 1;
        const std::vector<double> w = random_weights(rng, n);
        std::vector<double> sums(groups, 123.0);
        K::compensated_group_sums(codes.data(), w.data(), n, groups, sums.data());
        CHECK(sums == kahan_by_group(codes, w, groups));
    }
}

// Columns with few distinct values (counted in a small table) and many (sorted), -0.0 and NaN
// among them.
std::vector<double> random_values(kt::Rng& rng, std::size_t n, bool few) {
    std::vector<double> v(n);
    for (double& x : v) {
        x = few ? static_cast<double>(rng.below(30)) - 10.0 : std::floor((rng.unit() - 0.5) * 1e6) / 4.0;
        if (rng.coin(0.03)) x = -0.0;
        if (rng.coin(0.03)) x = nan;
    }
    return v;
}


// What the weighted counts of a column must be, from its rows' keys (`key_at` false: NaN).
template <class KeyAt>
void check_weighted_counts(const K::WeightedColumnCounts& got, std::size_t n, const std::vector<double>& w,
                           const std::vector<std::uint8_t>& f, KeyAt key_at) {
    std::map<std::uint64_t, std::int64_t> group_of;
    bool missing = false;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (key_at(i, key)) group_of[key] = 0;
        else missing = true;
    }
    std::vector<std::uint64_t> keys;
    for (auto& [k, g] : group_of) {
        g = static_cast<std::int64_t>(keys.size());
        keys.push_back(k);
    }
    const std::size_t groups = keys.size() + (missing ? 1 : 0);
    std::vector<std::int64_t> rows(n), flagged(n, -1);
    std::vector<std::size_t> group_rows(groups, 0), flagged_rows(groups, 0);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = key_at(i, key) ? group_of[key] : static_cast<std::int64_t>(keys.size());
        ++group_rows[static_cast<std::size_t>(rows[i])];
        if (f[i]) {
            flagged[i] = rows[i];
            ++flagged_rows[static_cast<std::size_t>(rows[i])];
        }
    }
    CHECK(got.keys == keys);
    CHECK_EQ(got.has_missing, missing);
    CHECK(got.row_groups == rows);
    CHECK(got.sums == kahan_by_group(rows, w, groups));
    CHECK(got.flagged_sums == kahan_by_group(flagged, w, groups));
    CHECK(got.rows == group_rows);
    CHECK(got.flagged_rows == flagged_rows);
    CHECK_EQ(got.whole_weights, K::whole_weights_below_2_53(w.data(), n));
}

// weighted_counts_of_values of one column against a loop over its rows, the zeros' signs included.
void check_weighted_counts_of_values(const std::vector<double>& v, const std::vector<double>& w,
                                     const std::vector<std::uint8_t>& f) {
    const std::size_t n = v.size();
    const K::WeightedColumnCounts got = K::weighted_counts_of_values(v.data(), w.data(), f.data(), n);
    check_weighted_counts(got, n, w, f, [&](std::size_t i, std::uint64_t& key) {
        if (std::isnan(v[i])) return false;
        key = K::ordered_key(v[i]);
        return true;
    });
    int zero, flagged_zero;
    kt::first_zero_signs(v, f, zero, flagged_zero);
    CHECK_EQ(got.zero_sign, zero);
    CHECK_EQ(got.flagged_zero_sign, flagged_zero);
}

TEST_CASE(weighted_counts_of_values_match_a_loop_over_the_rows) {
    kt::Rng rng(32);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = trial < 2 ? static_cast<std::size_t>(trial) : 1 + rng.below(20000);
        const std::vector<double> v = random_values(rng, n, trial % 2 == 0);
        const std::vector<double> w = random_weights(rng, n);
        check_weighted_counts_of_values(v, w, kt::random_flags(rng, n));
    }
}

TEST_CASE(weighted_counts_of_decimals_match_a_loop_over_the_rows) {
    kt::Rng rng(34);
    for (int trial = 0; trial < 140; ++trial) {
        const std::size_t n = 1 + rng.below(trial % 2 ? 20000 : 3000);
        const std::vector<double> v = kt::decimal_column(rng, n, static_cast<std::size_t>(trial));
        const std::vector<double> w = random_weights(rng, n);
        check_weighted_counts_of_values(v, w, kt::random_flags(rng, n));
    }
}

TEST_CASE(weighted_counts_of_whole_numbers_match_a_loop_over_the_rows) {
    kt::Rng rng(33);
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = 1 + rng.below(20000);
        std::vector<std::int64_t> v(n);
        for (auto& x : v)
            x = trial % 2 ? static_cast<std::int64_t>(rng.bits()) : static_cast<std::int64_t>(rng.below(40)) - 20;
        const std::vector<double> w = random_weights(rng, n);
        const std::vector<std::uint8_t> f = kt::random_flags(rng, n);
        const K::WeightedColumnCounts got = K::weighted_counts_of_values(v.data(), w.data(), f.data(), n);
        check_weighted_counts(got, n, w, f, [&](std::size_t i, std::uint64_t& key) {
            key = K::ordered_int_key(v[i]);
            return true;
        });
    }
}

// Columns of decimals whose whole numbers span at most twice the rows (their rows take their groups
// from a table of ranks as their weights are summed) laid out at the edges: NaN first, last or in
// most rows, one value, -0.0 before 0.0, one row, each under weights with NaN, zeros of both
// signs, negatives or huge ones (infinite ones: see below); each gives the counts of a loop over
// the rows.
TEST_CASE(weighted_counts_of_narrow_decimals_at_the_edges) {
    kt::Rng rng(38);
    enum Layout { nan_first, nan_last, mostly_nan, one_value, negative_zero_first, one_row, count };
    for (int layout = 0; layout < count; ++layout) {
        for (int weights = 0; weights < 4; ++weights) {
            const std::size_t n = layout == one_row ? 1 : 50 + rng.below(5000);
            std::vector<double> v(n);
            for (double& x : v) x = static_cast<double>(rng.below(40)) / (layout % 2 ? 100.0 : 1.0);
            if (layout == nan_first) v[0] = nan;
            if (layout == nan_last) v[n - 1] = nan;
            if (layout == mostly_nan)
                for (double& x : v) x = rng.coin(0.9) ? nan : x;
            if (layout == one_value) std::fill(v.begin(), v.end(), 0.25);
            if (layout == negative_zero_first) {
                v[0] = -0.0;
                v[n / 2] = 0.0;
            }
            std::vector<double> w(n);
            for (double& x : w) {
                switch (weights) {
                    case 0: x = rng.coin(0.7) ? 1.0 : rng.coin(0.6) ? 2.0 : 5.0; break;
                    case 1: x = rng.coin(0.2) ? nan : rng.coin(0.2) ? (rng.coin(0.5) ? 0.0 : -0.0) : rng.unit() - 0.5; break;
                    case 2: x = (rng.unit() - 0.5) * (rng.coin(0.1) ? 1e300 : 1e-3); break;
                    default: x = rng.coin(0.5) ? 1125899906842624.0 : -1.0; break;  // 2**50: totals past 2**53
                }
            }
            check_weighted_counts_of_values(v, w, kt::random_flags(rng, n));
        }
    }
}

// The working buffers a thread keeps between columns: a column counted after larger and smaller
// ones (of a table of ranks and of the packed sort, each leaving its words behind) comes out as it
// does first.
TEST_CASE(weighted_counts_of_a_column_do_not_depend_on_the_columns_before) {
    kt::Rng rng(39);
    auto column = [&](std::size_t n, double spread) {
        std::vector<double> v(n);
        for (double& x : v) x = rng.coin(0.05) ? nan : static_cast<double>(rng.below(static_cast<std::uint64_t>(spread * n))) / 100.0;
        return v;
    };
    const std::vector<double> narrow = column(3000, 1.5), wide = column(20000, 60.0), small = column(500, 40.0);
    const std::size_t most = wide.size();
    const std::vector<double> w = random_weights(rng, most);
    const std::vector<std::uint8_t> f = kt::random_flags(rng, most);
    auto counts = [&](const std::vector<double>& v) {
        return K::weighted_counts_of_values(v.data(), w.data(), f.data(), v.size());
    };
    const K::WeightedColumnCounts first = counts(narrow), first_small = counts(small);
    for (const std::vector<double>* before : {&wide, &small, &narrow, &wide}) {
        counts(*before);
        const K::WeightedColumnCounts again = counts(narrow), again_small = counts(small);
        CHECK(again.keys == first.keys && again.row_groups == first.row_groups && again.sums == first.sums &&
              again.flagged_sums == first.flagged_sums && again.rows == first.rows);
        CHECK(again_small.keys == first_small.keys && again_small.row_groups == first_small.row_groups &&
              again_small.sums == first_small.sums && again_small.rows == first_small.rows);
    }
    check_weighted_counts_of_values(narrow, std::vector<double>(w.begin(), w.begin() + 3000),
                                    std::vector<std::uint8_t>(f.begin(), f.begin() + 3000));
    check_weighted_counts_of_values(small, std::vector<double>(w.begin(), w.begin() + 500),
                                    std::vector<std::uint8_t>(f.begin(), f.begin() + 500));
}

// Columns whose distinct values fill the small table exactly, overflow it by one (first seen
// late, after many rows were counted) or far: each gives the counts of a loop over the rows.
TEST_CASE(weighted_counts_around_the_small_tables_limit) {
    kt::Rng rng(34);
    for (std::size_t distinct : {2047, 2048, 2049, 2100, 4096}) {
        const std::size_t n = 3 * distinct + rng.below(500);
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(rng.below(distinct - 1)) - 300.0;
        v[n - 2] = 1e9;  // the last distinct value seen at the end
        v[rng.below(n - 2)] = nan;
        const std::vector<double> w = random_weights(rng, n);
        const std::vector<std::uint8_t> f = kt::random_flags(rng, n);
        const K::WeightedColumnCounts got = K::weighted_counts_of_values(v.data(), w.data(), f.data(), n);
        check_weighted_counts(got, n, w, f, [&](std::size_t i, std::uint64_t& key) {
            if (std::isnan(v[i])) return false;
            key = K::ordered_key(v[i]);
            return true;
        });
    }
}

// Columns laid out to mislead the look at a spread sample of rows: few distinct values in runs, so
// that every sampled row shows a new one (the small table would hold them all), and amounts of two
// decimals spread far wider than the rows (their rows sorted with their positions packed beside
// them), with NaN, -0.0 and negatives; each gives the counts of a loop over the rows.
TEST_CASE(weighted_counts_of_columns_a_sample_misjudges_or_of_wide_decimals) {
    kt::Rng rng(37);
    for (int layout = 0; layout < 6; ++layout) {
        const std::size_t n = 4096 + rng.below(30000);
        std::vector<double> v(n);
        if (layout < 3) {
            // runs of one value each as long as the sample's step, at most 2048 values
            const std::size_t step = n / 512, run = layout == 0 ? step : (layout == 1 ? step / 2 + 1 : 2 * step);
            for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(std::min<std::size_t>(i / run, 2047)) * 0.5;
        } else {
            for (std::size_t i = 0; i < n; ++i)
                v[i] = std::nearbyint(std::exp(rng.unit() * 12.0) * (rng.coin(0.2) ? -100.0 : 100.0)) / 100.0;
            if (layout == 4) v[rng.below(n)] = -0.0;
            if (layout == 5) v[rng.below(n)] = 1e8;  // a range past 2**32 hundredths
        }
        for (std::size_t i = 0; i < n; i += 1 + rng.below(40)) v[i] = nan;
        check_weighted_counts_of_values(v, random_weights(rng, n), kt::random_flags(rng, n));
    }
}

// Whole weights (zeros of both signs, negatives, large ones, totals on either side of 2**53) give
// the compensated sums to the bit, zeros' signs included, in the table of few values and in the
// sorted column alike.
TEST_CASE(weighted_counts_with_whole_weights_sum_as_compensated_group_sums) {
    kt::Rng rng(36);
    const double big = 1125899906842624.0;  // 2**50
    for (int trial = 0; trial < 48; ++trial) {
        const bool few = trial % 2 == 0;
        const std::size_t n = 1 + rng.below(trial < 8 ? 40 : 6000);
        const std::vector<double> v = random_values(rng, n, few);
        std::vector<double> w(n);
        for (double& x : w) {
            switch (trial / 2 % 6) {
                case 0: x = rng.coin(0.7) ? 1.0 : rng.coin(0.6) ? 2.0 : 5.0; break;
                case 1: x = rng.coin(0.3) ? (rng.coin(0.5) ? 0.0 : -0.0) : static_cast<double>(rng.below(7)) - 3.0; break;
                case 2: x = rng.coin(0.5) ? -0.0 : 0.0; break;
                case 3: x = std::floor(rng.unit() * 1e12) * (rng.coin(0.5) ? 1.0 : -1.0); break;
                case 4: x = rng.coin(0.5) ? big : -big; break;  // totals past 2**53 once n > 8
                default: x = rng.coin(0.01) ? 0.5 : 1.0; break;  // a weight that is not whole
            }
        }
        const std::vector<std::uint8_t> f = kt::random_flags(rng, n);
        const K::WeightedColumnCounts got = K::weighted_counts_of_values(v.data(), w.data(), f.data(), n);
        const std::size_t groups = got.keys.size() + (got.has_missing ? 1 : 0);
        std::vector<std::int64_t> flagged(n, -1);
        std::vector<std::size_t> rows(groups, 0), flagged_rows(groups, 0);
        for (std::size_t i = 0; i < n; ++i) {
            ++rows[static_cast<std::size_t>(got.row_groups[i])];
            if (!f[i]) continue;
            flagged[i] = got.row_groups[i];
            ++flagged_rows[static_cast<std::size_t>(got.row_groups[i])];
        }
        const std::vector<double> all_sums = kahan_by_group(got.row_groups, w, groups);
        const std::vector<double> flagged_sums = kahan_by_group(flagged, w, groups);
        CHECK_EQ(got.sums.size(), groups);
        CHECK_EQ(std::memcmp(got.sums.data(), all_sums.data(), groups * sizeof(double)), 0);
        CHECK_EQ(std::memcmp(got.flagged_sums.data(), flagged_sums.data(), groups * sizeof(double)), 0);
        CHECK(got.rows == rows);
        CHECK(got.flagged_rows == flagged_rows);
        // whole weights up to 2**50 each: past 2**53 in all only where the large ones are many
        const bool whole = trial / 2 % 6 != 5 || std::all_of(w.begin(), w.end(), [](double x) { return x == 1.0; });
        CHECK_EQ(got.whole_weights, whole && !(trial / 2 % 6 == 4 && n >= 8));
    }
}

// Whole weights below 2**53 in all, told apart from a fraction, an infinity or NaN anywhere (among
// the rows taken four at a time or the last ones) and from totals of 2**53 and past, whatever their signs.
TEST_CASE(whole_weights_below_2_53_are_told_apart) {
    const double two52 = 4503599627370496.0, inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> w;
        bool whole;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{1.0, 2.0, 5.0, -0.0, 0.0, -3.0, 7.0}, true},
        {{1.0, 2.0, 5.0, 2.5, 1.0, 1.0, 1.0, 1.0}, false},      // among the first four
        {{1.0, 2.0, 5.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.25}, false},  // the last one
        {{1.0, 1.0, 1.0, 1.0, 1.0, -1e-300}, false},
        {{1.0, 1.0, inf, 1.0}, false},
        {{1.0, 1.0, 1.0, 1.0, 1.0, -inf}, false},
        {{1.0, nan, 1.0, 1.0}, false},
        {{two52 + 1.0, two52 - 3.0, 1.0}, true},                  // 2**53 - 1 in all
        {{two52 + 1.0, two52 - 1.0}, false},                      // 2**53
        {{two52, -two52, 1.0, 1.0, 1.0}, false},                  // absolute values: 2**53 + 3
        {{two52 * 4.0}, false},                                   // whole, but past 2**53
        {{two52 - 0.5, 1.0, 1.0, 1.0}, false},
    };
    for (const Case& c : cases) {
        CHECK_EQ(K::whole_weights_below_2_53(c.w.data(), c.w.size()), c.whole);
        for (const int level : kt::vector_levels())
            CHECK_EQ(K::whole_weights_below_2_53_at(level, c.w.data(), c.w.size()), c.whole);
    }
}

// The same on random weights, every level the processor has against a plain reference: every weight
// finite and whole (floor), each below 2**53, and the absolute values' exact sum in whole numbers
// below 2**53. Lengths around the four rows a step; a stray anywhere; totals just below and past 2**53.
TEST_CASE(whole_weights_below_2_53_match_a_plain_reference_on_every_level) {
    const double two52 = 4503599627370496.0, inf = std::numeric_limits<double>::infinity();
    const double strays[] = {0.5, -2.25, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1e-300,
                             two52 - 0.5, 4.0 * two52};
    kt::Rng rng(53);
    int held = 0, refused = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t n = trial < 200 ? static_cast<std::size_t>(trial % 20) : rng.below(300);
        std::vector<double> w(n);
        const bool large = trial % 5 == 0;  // weights near 2**50: totals about 2**53
        for (double& x : w) {
            x = large ? std::floor(rng.unit() * two52 / 4.0) : static_cast<double>(rng.below(1000));
            if (rng.coin(0.2)) x = -x;
        }
        if (trial % 3 == 1 && n > 0) w[rng.below(n)] = strays[rng.below(sizeof strays / sizeof *strays)];
        bool want = true;
        unsigned long long total = 0;  // below 2**53 * 300 < 2**64
        for (const double x : w) {
            if (!std::isfinite(x) || std::floor(x) != x || !(std::fabs(x) < 2.0 * two52)) {
                want = false;
                break;
            }
            total += static_cast<unsigned long long>(std::fabs(x));
        }
        want = want && total < (1ULL << 53);
        (want ? held : refused) += 1;
        for (const int level : kt::vector_levels())
            CHECK_EQ(K::whole_weights_below_2_53_at(level, w.data(), n), want);
        CHECK_EQ(K::whole_weights_below_2_53(w.data(), n), want);
    }
    CHECK(held > 500 && refused > 500);  // both answers were compared
}

// Infinite weights keep their group's sum infinite (its compensation dropped), as
// compensated_group_sums adds them, in the table of few values and in the sorted column alike.
TEST_CASE(weighted_counts_with_infinite_weights_sum_as_compensated_group_sums) {
    kt::Rng rng(35);
    const double inf = std::numeric_limits<double>::infinity();
    for (bool few : {true, false}) {
        const std::size_t n = 4000;
        const std::vector<double> v = random_values(rng, n, few);
        std::vector<double> w = random_weights(rng, n);
        for (std::size_t i = 0; i < n; i += 97) w[i] = rng.coin(0.5) ? inf : -inf;
        const std::vector<std::uint8_t> f = kt::random_flags(rng, n);
        const K::WeightedColumnCounts got = K::weighted_counts_of_values(v.data(), w.data(), f.data(), n);
        const std::size_t groups = got.keys.size() + (got.has_missing ? 1 : 0);
        std::vector<std::int64_t> flagged(n, -1);
        for (std::size_t i = 0; i < n; ++i)
            if (f[i]) flagged[i] = got.row_groups[i];
        std::vector<double> all_sums(groups), flagged_sums(groups);
        K::compensated_group_sums(got.row_groups.data(), w.data(), n, groups, all_sums.data());
        K::compensated_group_sums(flagged.data(), w.data(), n, groups, flagged_sums.data());
        CHECK_EQ(std::memcmp(got.sums.data(), all_sums.data(), groups * sizeof(double)), 0);
        CHECK_EQ(std::memcmp(got.flagged_sums.data(), flagged_sums.data(), groups * sizeof(double)), 0);
    }
}

// Bin codes of a table with a target: codes 0..k-1, weights from a few values (so that each code
// holds several parts of one weight) or random, targets 0, 1, 1/2 or NaN (sums of them are exact
// in any order).
struct CodedTable {
    std::vector<std::int32_t> codes;
    std::vector<double> weights, target;
    std::size_t n_codes = 0;
};

CodedTable random_coded_table(kt::Rng& rng) {
    CodedTable t;
    const std::size_t n = rng.below(3000);
    t.n_codes = 1 + rng.below(12);
    const double few[] = {0.5, 1.0, 2.0, 1.25, 3.0, 0.1};
    const std::size_t kind = rng.below(3);  // one weight, a few, random
    const double one = few[rng.below(6)];
    for (std::size_t i = 0; i < n; ++i) {
        t.codes.push_back(static_cast<std::int32_t>(rng.below(t.n_codes)));
        double w = kind == 0 ? one : kind == 1 ? few[rng.below(6)] : rng.unit() * 3.0;
        if (rng.coin(0.05)) w = nan;
        t.weights.push_back(w);
        const double targets[] = {0.0, 1.0, 0.5, nan};
        t.target.push_back(targets[rng.below(rng.coin(0.8) ? 2 : 4)]);
    }
    return t;
}

TEST_CASE(weighted_sums_by_bin_code_match_a_loop_over_the_rows) {
    kt::Rng rng(34);
    for (int trial = 0; trial < 200; ++trial) {
        const CodedTable t = random_coded_table(rng);
        const std::size_t n = t.codes.size();
        std::vector<long double> acc(t.n_codes, 0.0L);
        long double all = 0.0L;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(t.weights[i])) continue;
            acc[static_cast<std::size_t>(t.codes[i])] += t.weights[i];
            all += t.weights[i];
        }
        std::vector<double> sums(t.n_codes), expected;
        for (long double a : acc) expected.push_back(static_cast<double>(a));
        double total = 0.0;
        K::weight_sums_by_code(t.codes.data(), t.weights.data(), n, t.n_codes, sums.data(), total);
        CHECK(sums == expected);
        CHECK_EQ(total, static_cast<double>(all));

        std::vector<double> looked_up(n);
        K::take_by_code(t.codes.data(), n, expected.data(), looked_up.data());
        for (std::size_t i = 0; i < n; ++i) CHECK_EQ(looked_up[i], expected[static_cast<std::size_t>(t.codes[i])]);
    }
}

TEST_CASE(weighted_target_sums_by_bin_code_match_a_loop_over_the_rows) {
    kt::Rng rng(35);
    for (int trial = 0; trial < 300; ++trial) {
        const CodedTable t = random_coded_table(rng);
        const std::size_t n = t.codes.size();
        // Per code and weight value: rows with a target and the sum of their targets.
        std::vector<std::map<double, std::pair<std::int64_t, long double>>> parts(t.n_codes);
        std::vector<std::uint8_t> present(t.n_codes, 0);
        // Per code: the weights of the rows with a target, and of their non-events (1 - target).
        std::vector<long double> weight(t.n_codes, 0.0L), unevent(t.n_codes, 0.0L);
        std::vector<std::uint8_t> any_unevent(t.n_codes, 0);
        long double all_weight = 0.0L, all_event = 0.0L, all_unevent = 0.0L;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = t.weights[i], y = t.target[i];
            if (std::isnan(w)) continue;
            const std::size_t c = static_cast<std::size_t>(t.codes[i]);
            present[c] = 1;
            all_weight += w;
            auto& part = parts[c][w];
            all_unevent += std::isnan(y) ? static_cast<long double>(w) : w * (1.0L - y);
            if (std::isnan(y)) continue;
            part.first += 1;
            part.second += y;
            all_event += static_cast<long double>(w) * y;
            weight[c] += w;
            unevent[c] += w * (1.0L - y);
            if (y != 1.0 && w != 0.0) any_unevent[c] = 1;
        }
        const K::TargetSums got = K::target_sums_by_code(t.codes.data(), t.weights.data(), t.target.data(), n, t.n_codes);
        CHECK(got.present == present);
        CHECK_EQ(got.total_weight, static_cast<double>(all_weight));
        CHECK_EQ(got.total_event, static_cast<double>(all_event));
        CHECK_EQ(got.quantity.size(), t.n_codes);
        CHECK_EQ(got.event.size(), t.n_codes);
        if (got.quantity.size() != t.n_codes || got.event.size() != t.n_codes) continue;
        for (std::size_t c = 0; c < t.n_codes; ++c) {
            double quantity = 0.0, event = 0.0;
            for (const auto& [w, part] : parts[c]) {
                quantity += std::nearbyint(static_cast<double>(part.first) * w);
                event += static_cast<double>(part.second) * w;
            }
            CHECK_EQ(got.quantity[c], quantity);
            CHECK_EQ(got.event[c], event);
            // The unrounded sums; a code without a non-event has exactly none.
            const double scale = 1e-12 * (1.0 + std::fabs(static_cast<double>(weight[c])));
            CHECK(std::fabs(got.weight[c] - static_cast<double>(weight[c])) <= scale);
            CHECK(std::fabs(got.unevent[c] - static_cast<double>(unevent[c])) <= scale);
            if (!any_unevent[c]) CHECK_EQ(got.unevent[c], 0.0);
        }
        CHECK(std::fabs(got.total_unevent - static_cast<double>(all_unevent)) <= 1e-12 * (1.0 + std::fabs(got.total_weight)));
    }
}

// The unrounded sums against the row-by-row sums on each path: one weight value, up to the limit
// of counted weight values (32) and one more (the sort). With whole weights (up to 2^40, zeros
// among them) every part product and sum is exact, so they agree to the bit; with fractional ones
// within a few units in the last place. Targets 0, 1 and NaN.
TEST_CASE(weighted_target_sums_equal_the_row_sums_on_every_path) {
    kt::Rng rng(36);
    const std::size_t distinct_counts[] = {1, 2, 5, 31, 32, 33, 200};
    for (int trial = 0; trial < 140; ++trial) {
        const std::size_t n = rng.below(4000), n_codes = 1 + rng.below(12);
        const std::size_t k = distinct_counts[trial % 7];
        const bool whole = trial % 2 == 0;
        std::vector<double> values(k);
        for (std::size_t j = 0; j < k; ++j)
            values[j] = j == 0 && trial % 3 == 0 ? 0.0
                        : whole ? static_cast<double>(1 + rng.below(rng.coin(0.2) ? 1ull << 40 : 20))
                                : rng.unit() * (rng.coin(0.2) ? 1e6 : 3.0);
        std::vector<std::int32_t> codes(n);
        std::vector<double> w(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            codes[i] = static_cast<std::int32_t>(rng.below(n_codes));
            // every value at least once where the rows allow, so the path is the intended one
            w[i] = i < k ? values[i] : values[rng.below(k)];
            if (rng.coin(0.03)) w[i] = nan;
            const double targets[] = {0.0, 1.0, nan};
            y[i] = targets[rng.below(rng.coin(0.9) ? 2 : 3)];
        }
        std::vector<long double> weight(n_codes, 0.0L), unevent(n_codes, 0.0L);
        long double all_weight = 0.0L, all_event = 0.0L, all_unevent = 0.0L;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(w[i])) continue;
            const std::size_t c = static_cast<std::size_t>(codes[i]);
            all_weight += w[i];
            all_unevent += std::isnan(y[i]) ? static_cast<long double>(w[i]) : w[i] * (1.0L - y[i]);
            if (std::isnan(y[i])) continue;
            all_event += w[i] * static_cast<long double>(y[i]);
            weight[c] += w[i];
            unevent[c] += w[i] * (1.0L - y[i]);
        }
        const K::TargetSums got = K::target_sums_by_code(codes.data(), w.data(), y.data(), n, n_codes);
        // Sums of non-negative terms: a relative bound holds for every one of them.
        const auto agrees = [whole](double a, long double b) {
            const double want = static_cast<double>(b);
            return whole ? a == want : std::fabs(a - want) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(want);
        };
        CHECK_EQ(got.total_weight, static_cast<double>(all_weight));
        CHECK_EQ(got.total_event, static_cast<double>(all_event));
        CHECK(agrees(got.total_unevent, all_unevent));
        if (got.weight.size() != n_codes || got.unevent.size() != n_codes) {
            CHECK(false);
            continue;
        }
        for (std::size_t c = 0; c < n_codes; ++c) {
            CHECK(agrees(got.weight[c], weight[c]));
            CHECK(agrees(got.unevent[c], unevent[c]));
        }
    }
}

TEST_CASE(weighted_group_sums_of_the_special_value_merge_match_a_loop) {
    kt::Rng rng(36);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = rng.below(3000), k = 1 + rng.below(10);
        std::vector<std::int64_t> codes(n);
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i) {
            codes[i] = static_cast<std::int64_t>(rng.below(k + 3)) - 1;  // -1 and k, k+1: no group
            y[i] = rng.coin(0.05) ? nan : static_cast<double>(rng.below(2));
        }
        const std::vector<double> w = random_weights(rng, n);
        std::vector<long double> q(k, 0.0L), e(k, 0.0L);
        long double total = 0.0L;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(w[i])) continue;
            total += w[i];
            if (codes[i] < 0 || codes[i] >= static_cast<std::int64_t>(k) || std::isnan(y[i])) continue;
            q[static_cast<std::size_t>(codes[i])] += w[i];
            e[static_cast<std::size_t>(codes[i])] += y[i] * w[i];
        }
        std::vector<double> quantity, event;
        double total_weight = 0.0;
        K::group_weighted_sums(codes.data(), y.data(), w.data(), n, k, quantity, event, total_weight);
        CHECK_EQ(total_weight, static_cast<double>(total));
        CHECK_EQ(quantity.size(), k);
        CHECK_EQ(event.size(), k);
        for (std::size_t c = 0; c < k && c < quantity.size() && c < event.size(); ++c) {
            CHECK_EQ(quantity[c], static_cast<double>(q[c]));
            CHECK_EQ(event[c], static_cast<double>(e[c]));
        }
    }
}

// (value, class) groups against a map from (value key, class) to rows; the zero shows as 0.0.
using GroupRows = std::map<std::pair<std::uint32_t, int>, double>;
void check_groups(const K::ValueClassGroups& got, const GroupRows& expected) {
    std::vector<std::uint32_t> keys;
    std::vector<std::uint8_t> classes;
    std::vector<double> rows;
    for (const auto& [group, count] : expected) {
        keys.push_back(group.first);
        classes.push_back(static_cast<std::uint8_t>(group.second));
        rows.push_back(count);
    }
    std::vector<std::uint32_t> got_keys;
    for (float v : got.values) {
        got_keys.push_back(K::ordered_key(v));
        CHECK(!(v == 0.0f && std::signbit(v)));
    }
    CHECK(got_keys == keys);
    CHECK(got.classes == classes);
    CHECK(got.rows == rows);
}

TEST_CASE(weighted_value_class_groups_match_a_map) {
    kt::Rng rng(37);
    for (int trial = 0; trial < 100; ++trial) {
        const std::size_t n = trial == 0 ? 0 : 1 + rng.below(20000);
        const bool few = trial % 2 == 0;
        std::vector<float> v(n);
        std::vector<std::uint8_t> cls(n);
        GroupRows expected;
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = few ? static_cast<float>(rng.below(20)) - 5.0f : static_cast<float>((rng.unit() - 0.5) * 1e4);
            if (rng.coin(0.05)) v[i] = -0.0f;
            cls[i] = rng.coin(0.3) ? static_cast<std::uint8_t>(1 + rng.below(3)) : 0;
            expected[{K::ordered_key(v[i]), cls[i] ? 1 : 0}] += 1.0;
        }
        K::ValueClassGroups got;
        K::group_value_class(v.data(), cls.data(), n, got);
        check_groups(got, expected);
    }
}

TEST_CASE(weighted_counted_values_make_the_same_groups) {
    kt::Rng rng(38);
    for (int trial = 0; trial < 100; ++trial) {
        // Rows per value drawn as a table of rows, then counted per (value, class) by a map, and
        // handed over as runs of ascending values (repeats, and both zeros, allowed).
        const std::size_t n = rng.below(200);
        GroupRows expected;
        std::vector<float> values;
        std::vector<double> rows, ones;
        float v = -3.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (rng.coin(0.6)) v += 0.5f;
            const float shown = v == 0.0f && rng.coin() ? -0.0f : v;
            const double all = static_cast<double>(1 + rng.below(5));
            const double events = rng.coin(0.3) ? 0.0 : static_cast<double>(rng.below(static_cast<std::size_t>(all) + 1));
            values.push_back(shown);
            rows.push_back(all);
            ones.push_back(events);
            if (all > events) expected[{K::ordered_key(v), 0}] += all - events;
            if (events > 0.0) expected[{K::ordered_key(v), 1}] += events;
        }
        K::ValueClassGroups got;
        K::group_counted_values(values.data(), rows.data(), ones.data(), values.size(), got);
        check_groups(got, expected);
    }
}

TEST_CASE(weighted_value_counts_match_a_map) {
    kt::Rng rng(39);
    for (int trial = 0; trial < 80; ++trial) {
        const std::size_t n = trial < 2 ? static_cast<std::size_t>(trial) : 1 + rng.below(20000);
        const std::vector<double> v = random_values(rng, n, trial % 2 == 0);
        std::map<std::uint64_t, std::int64_t> by_key;
        std::size_t missing = 0;
        for (double x : v) {
            if (std::isnan(x)) ++missing;
            else ++by_key[K::ordered_key(x)];
        }
        std::vector<std::uint64_t> expected_keys;
        std::vector<std::int64_t> expected_counts;
        for (const auto& [key, count] : by_key) {
            expected_keys.push_back(key);
            expected_counts.push_back(count);
        }
        const auto keys_of = [](const std::vector<double>& values) {
            std::vector<std::uint64_t> keys;
            for (double x : values) keys.push_back(K::ordered_key(x));
            return keys;
        };
        std::vector<double> keys;
        std::vector<std::int64_t> counts;
        CHECK_EQ(K::count_by_radix(v.data(), n, keys, counts), missing);
        CHECK(keys_of(keys) == expected_keys);
        CHECK(counts == expected_counts);
        for (double x : keys) CHECK(!(x == 0.0 && std::signbit(x)));  // the two zeros shown as 0.0

        // From the values sorted as numpy sorts them (NaN last, the two zeros in any order): the
        // same counts, the zeros shown as 0.0.
        std::vector<double> sorted(v);
        std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
        if (trial % 3 == 0) std::reverse(std::find(sorted.begin(), sorted.end(), 0.0),
                                         std::find_if(sorted.begin(), sorted.end(), [](double x) { return x > 0.0 || std::isnan(x); }));
        CHECK_EQ(K::count_sorted_runs(sorted.data(), n, keys, counts), missing);
        CHECK(keys_of(keys) == expected_keys);
        CHECK(counts == expected_counts);
        for (double x : keys) CHECK(!(x == 0.0 && std::signbit(x)));

        // The small table: the same counts while the distinct values stay within the cap.
        const std::size_t cap = 1 + rng.below(2 * by_key.size() + 1);
        std::size_t few_missing = 0;
        const bool fits = K::count_few(v.data(), n, cap, keys, counts, few_missing);
        CHECK_EQ(fits, by_key.size() <= cap);
        if (!fits) continue;
        CHECK_EQ(few_missing, missing);
        CHECK(keys_of(keys) == expected_keys);
        CHECK(counts == expected_counts);
    }
}

// The guess that sends a column to the sort: nearly distinct long columns go, columns of a few
// values, short columns and columns the table can hold stay with the hash count.
TEST_CASE(many_distinct_values_by_the_first_rows) {
    std::vector<double> distinct(200000), few(200000), missing(200000, std::nan(""));
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        distinct[i] = static_cast<double>(i) * 0.37;
        few[i] = static_cast<double>(i % 12);
    }
    CHECK(K::many_distinct(distinct.data(), distinct.size(), 2048));
    CHECK(!K::many_distinct(few.data(), few.size(), 2048));
    CHECK(!K::many_distinct(missing.data(), missing.size(), 2048));
    CHECK(!K::many_distinct(distinct.data(), 1000, 16));               // too short to tell
    CHECK(!K::many_distinct(distinct.data(), distinct.size(), 1 << 20));  // the table holds them all
}

TEST_CASE(weighted_first_sight_codes_match_a_scan) {
    kt::Rng rng(40);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = rng.below(5000);
        const std::vector<double> v = random_values(rng, n, trial % 2 == 0);
        std::vector<double> expected_keys;
        std::vector<std::int64_t> expected_codes;
        std::map<std::uint64_t, std::int64_t> code_of;  // NaN under a key no number has
        const std::uint64_t nan_key = 0;
        for (double x : v) {
            const std::uint64_t key = std::isnan(x) ? nan_key : K::ordered_key(x);
            auto found = code_of.find(key);
            if (found == code_of.end()) {
                found = code_of.emplace(key, static_cast<std::int64_t>(expected_keys.size())).first;
                expected_keys.push_back(x);
            }
            expected_codes.push_back(found->second);
        }
        std::vector<std::int64_t> codes;
        // A guess of the distinct values, right or wrong, only sizes the table.
        const std::size_t guess = trial % 3 == 0 ? 0 : rng.below(n + 10);
        const std::vector<double> keys = K::first_sight_codes(v.data(), n, codes, guess);
        CHECK(codes == expected_codes);
        CHECK_EQ(keys.size(), expected_keys.size());
        for (std::size_t g = 0; g < keys.size() && g < expected_keys.size(); ++g) {
            // The first one met shows: -0.0 where the first zero was -0.0.
            std::uint64_t a, b;
            std::memcpy(&a, &keys[g], sizeof a);
            std::memcpy(&b, &expected_keys[g], sizeof b);
            CHECK(a == b || (std::isnan(keys[g]) && std::isnan(expected_keys[g])));
        }
    }
}

}  // namespace

namespace {

// Whole numbers over a few dozen places, the two zeros, infinities, NaN and now and then a value
// far off; `fraction` puts in a value that is not whole.
std::vector<double> narrow_values(kt::Rng& rng, std::size_t n, double base, bool far, bool fraction) {
    const double inf = std::numeric_limits<double>::infinity();
    const double quiet = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v(n);
    for (double& x : v) {
        const std::size_t pick = rng.below(100);
        if (pick < 5) x = quiet;
        else if (pick < 8) x = pick == 5 ? -quiet : (pick == 6 ? inf : -inf);
        else if (pick < 14) x = rng.coin() ? 0.0 : -0.0;
        else x = base + static_cast<double>(rng.below(40)) - 20.0;
    }
    if (far && n > 0) v[rng.below(n)] = base + 5000.0;
    if (fraction && n > 0) v[rng.below(n)] = base + 0.5;
    return v;
}

}  // namespace

// The factorization of a column and its weight sums, ordered as their bit patterns order them
// (NaN last): what narrow_weight_sums must give.
void factorized_sums(const std::vector<double>& v, const std::vector<double>& w, std::vector<double>& keys,
                     std::vector<double>& sums) {
    std::vector<std::int64_t> codes;
    const std::vector<double> first = K::first_sight_codes(v.data(), v.size(), codes);
    std::vector<double> by_code(first.size());
    K::compensated_group_sums(codes.data(), w.data(), v.size(), first.size(), by_code.data());
    std::vector<std::size_t> order(first.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(first[a]) || std::isnan(first[b])) return !std::isnan(first[a]) && std::isnan(first[b]);
        return K::ordered_key(first[a]) < K::ordered_key(first[b]);
    });
    keys.clear();
    sums.clear();
    for (std::size_t g : order) {
        keys.push_back(first[g]);
        sums.push_back(by_code[g]);
    }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST_CASE(narrow_whole_weight_sums_match_the_factorization) {
    kt::Rng rng(41);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = rng.below(3000);
        const double base = trial % 4 == 0 ? 0.0 : (trial % 4 == 1 ? -1e15 : static_cast<double>(rng.below(1000)));
        const bool far = trial % 5 == 1, fraction = trial % 7 == 3;
        const std::vector<double> v = narrow_values(rng, n, base, far, fraction);
        std::vector<double> w = random_weights(rng, n);
        if (trial % 3 == 0)
            for (double& x : w) x = static_cast<double>(rng.below(4));  // whole weights, zeros among them
        if (trial % 11 == 0 && n > 0) w[rng.below(n)] = std::numeric_limits<double>::infinity();
        std::vector<double> keys, sums;
        const bool taken = K::narrow_whole_weight_sums(v.data(), w.data(), n, 1024, keys, sums);
        // Declined exactly when a finite value is not whole or the values span more than 1024
        // whole numbers (the zeros lie far from values around -1e15).
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (double x : v)
            if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
        CHECK_EQ(taken, !fraction && !(hi - lo >= 1024.0));
        if (!taken) continue;
        std::vector<double> want_keys, want_sums;
        factorized_sums(v, w, want_keys, want_sums);
        CHECK(same_bits(keys, want_keys));  // the first zero or NaN met shows, bit for bit
        CHECK(same_bits(sums, want_sums));
    }
    // A column of NaN alone, and an empty one.
    std::vector<double> keys, sums;
    const std::vector<double> missing(5, std::numeric_limits<double>::quiet_NaN()), w(5, 1.0);
    CHECK(K::narrow_whole_weight_sums(missing.data(), w.data(), 5, 16, keys, sums));
    CHECK_EQ(keys.size(), 1u);
    CHECK(sums == std::vector<double>{5.0});
    CHECK(K::narrow_whole_weight_sums(missing.data(), w.data(), 0, 16, keys, sums));
    CHECK(keys.empty() && sums.empty());
}

namespace {

// Values of a few decimals around `base` (ties at the rounding's halfway points among them), the two
// zeros and small values that round to either zero, infinities and NaN; `far` puts in a value
// thousands of steps away.
std::vector<double> decimal_values(kt::Rng& rng, std::size_t n, double base, int p, bool far) {
    const double inf = std::numeric_limits<double>::infinity();
    const double quiet = std::numeric_limits<double>::quiet_NaN();
    const double step = std::pow(10.0, -p);
    std::vector<double> v(n);
    for (double& x : v) {
        const std::size_t pick = rng.below(100);
        if (pick < 5) x = quiet;
        else if (pick < 8) x = pick == 5 ? -quiet : (pick == 6 ? inf : -inf);
        else if (pick < 12) x = rng.coin() ? 0.0 : -0.0;
        else if (pick < 16) x = (rng.unit() - 0.5) * step;              // rounds to 0.0 or -0.0
        else if (pick < 30) x = base + (static_cast<double>(rng.below(60)) + 0.5) * step;  // a tie
        else x = base + rng.unit() * 60.0 * step;
    }
    if (far && n > 0) v[rng.below(n)] = base + 5000.0 * step;
    return v;
}

}  // namespace

TEST_CASE(narrow_rounded_weight_sums_match_the_factorization_of_the_rounded_column) {
    const double none_found = std::numeric_limits<double>::quiet_NaN();
    kt::Rng rng(43);
    int taken_trials = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = rng.below(3000);
        const int p = static_cast<int>(rng.below(5));
        const double base = (trial % 3 == 0 ? -30.0 : static_cast<double>(rng.below(400))) * std::pow(10.0, -p);
        const bool far = trial % 5 == 1;
        const std::vector<double> v = decimal_values(rng, n, base, p, far);
        // The missing rows in a group of their own; now and then a number in a group too.
        std::vector<std::int32_t> special(n, -1);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isnan(v[i])) special[i] = 0;
        const bool number_in_group = trial % 7 == 3 && n > 0;
        if (number_in_group) {
            const std::size_t i = rng.below(n);
            special[i] = std::isnan(v[i]) ? 0 : 1;
        }
        bool grouped_number = false;
        for (std::size_t i = 0; i < n; ++i) grouped_number |= special[i] >= 0 && !std::isnan(v[i]);
        std::vector<double> w = random_weights(rng, n);
        if (trial % 3 == 0)
            for (double& x : w) x = static_cast<double>(rng.below(4));  // whole weights, zeros among them
        if (trial % 11 == 0 && n > 0) w[rng.below(n)] = std::numeric_limits<double>::infinity();
        // The least and greatest finite values outside the groups, as the precision search finds them.
        double least = none_found, greatest = none_found;
        for (std::size_t i = 0; i < n; ++i) {
            if (special[i] >= 0 || !std::isfinite(v[i])) continue;
            least = std::isnan(least) ? v[i] : std::min(least, v[i]);
            greatest = std::isnan(greatest) ? v[i] : std::max(greatest, v[i]);
        }
        std::vector<double> keys, sums;
        const bool taken = K::narrow_rounded_weight_sums(v.data(), special.data(), w.data(), n, p, least, greatest,
                                                         1024, keys, sums);
        if (!number_in_group) {
            // No groups given stands for the missing rows in one: the same table, bit for bit.
            std::vector<double> keys_missing, sums_missing;
            const bool taken_missing = K::narrow_rounded_weight_sums(v.data(), nullptr, w.data(), n, p, least,
                                                                     greatest, 1024, keys_missing, sums_missing);
            CHECK_EQ(taken_missing, taken);
            if (taken) CHECK(same_bits(keys_missing, keys) && same_bits(sums_missing, sums));
        }
        // The rows outside the groups rounded, as the hash path rounds them before it factorizes.
        std::vector<double> rounded(v);
        const K::RoundAt round(p);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = 0; i < n; ++i) {
            if (special[i] < 0) rounded[i] = round(v[i]);
            if (std::isfinite(rounded[i])) {
                const double k = rounded[i] * std::pow(10.0, p);
                lo = std::min(lo, k), hi = std::max(hi, k);
            }
        }
        CHECK_EQ(taken, !grouped_number && !(hi - lo >= 1023.5));
        if (!taken) continue;
        ++taken_trials;
        std::vector<double> want_keys, want_sums;
        factorized_sums(rounded, w, want_keys, want_sums);
        CHECK(same_bits(keys, want_keys));  // the first zero or NaN met shows, bit for bit
        CHECK(same_bits(sums, want_sums));
    }
    CHECK(taken_trials > 150);  // the table was used, not declined throughout
    // Steps past 2**52 are declined: their distance from the least is no longer exact.
    const std::vector<double> huge{1e12, 1e12 + 1.0};
    const std::vector<std::int32_t> none(2, -1);
    const std::vector<double> ones(2, 1.0);
    std::vector<double> keys, sums;
    CHECK(!K::narrow_rounded_weight_sums(huge.data(), none.data(), ones.data(), 2, 4, 1e12, 1e12 + 1.0, 1u << 20,
                                         keys, sums));
    CHECK(K::narrow_rounded_weight_sums(huge.data(), none.data(), ones.data(), 2, 0, 1e12, 1e12 + 1.0, 16, keys,
                                        sums));
    // A row beyond the bounds given is declined, never counted into another value's slot.
    const std::vector<double> pair{1.25, 7.5};
    CHECK(!K::narrow_rounded_weight_sums(pair.data(), none.data(), ones.data(), 2, 1, 1.25, 3.0, 64, keys, sums));
    CHECK(!K::narrow_rounded_weight_sums(pair.data(), none.data(), ones.data(), 2, 1, 2.0, 7.5, 64, keys, sums));
    CHECK(K::narrow_rounded_weight_sums(pair.data(), none.data(), ones.data(), 2, 1, 1.25, 7.5, 64, keys, sums));
    CHECK(keys == (std::vector<double>{1.2, 7.5}));  // 1.25 rounds half to even
    // Only missing rows, and none at all.
    const std::vector<double> missing(3, none_found);
    const std::vector<std::int32_t> in_group(3, 0);
    CHECK(K::narrow_rounded_weight_sums(missing.data(), in_group.data(), ones.data(), 2, 2, none_found, none_found, 16, keys, sums));
    CHECK_EQ(keys.size(), 1u);
    CHECK(sums == std::vector<double>{2.0});
    CHECK(K::narrow_rounded_weight_sums(missing.data(), in_group.data(), ones.data(), 0, 2, none_found, none_found, 16, keys, sums));
    CHECK(keys.empty() && sums.empty());
}

// The rows' steps found four at a time give the tables of one row at a time, bit for bit, and
// decline the same columns: strays (a number in a group, a step off the table) in the lanes and in
// the rows left over past the last four, values at and beyond 2**52 steps, zeros of either sign.
TEST_CASE(narrow_rounded_weight_sums_the_same_at_every_instruction_level) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    kt::Rng rng(71);
    int taken_trials = 0, declined_trials = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const std::size_t n = rng.below(trial % 4 == 0 ? 12 : 2600);
        const int p = static_cast<int>(rng.below(5));
        const double base = (trial % 3 == 0 ? -30.0 : static_cast<double>(rng.below(400))) * std::pow(10.0, -p);
        std::vector<double> v = decimal_values(rng, n, base, p, trial % 5 == 1);
        if (trial % 13 == 2 && n > 0) v[rng.below(n)] = 1e300;       // far beyond 2**52 steps
        if (trial % 17 == 5 && n > 0) v[n - 1] = base - 10.0;          // a stray in the last rows
        std::vector<std::int32_t> special(n, -1);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isnan(v[i])) special[i] = static_cast<std::int32_t>(rng.below(3));
        if (trial % 7 == 3 && n > 0) special[rng.below(n)] = 1;      // a number in a group, now and then
        const std::vector<double> w = random_weights(rng, n);
        double least = nan, greatest = nan;
        for (std::size_t i = 0; i < n; ++i) {
            if (special[i] >= 0 || !std::isfinite(v[i])) continue;
            least = std::isnan(least) ? v[i] : std::min(least, v[i]);
            greatest = std::isnan(greatest) ? v[i] : std::max(greatest, v[i]);
        }
        if (trial % 19 == 4) greatest = least;  // bounds too narrow: rows off the table
        for (const std::int32_t* groups : {static_cast<const std::int32_t*>(special.data()),
                                           static_cast<const std::int32_t*>(nullptr)}) {
            std::vector<double> keys0, sums0;
            const bool taken0 = K::narrow_rounded_weight_sums_at(K::kOneAtATime, v.data(), groups, w.data(), n, p,
                                                                 least, greatest, 1024, keys0, sums0);
            for (const int level : kt::vector_levels()) {
                std::vector<double> keys1, sums1;
                const bool taken1 = K::narrow_rounded_weight_sums_at(level, v.data(), groups, w.data(), n, p, least,
                                                                     greatest, 1024, keys1, sums1);
                CHECK_EQ(taken1, taken0);
                if (taken0) CHECK(same_bits(keys1, keys0) && same_bits(sums1, sums0));
            }
            (taken0 ? taken_trials : declined_trials) += 1;
        }
    }
    CHECK(taken_trials > 200 && declined_trials > 100);  // both outcomes were compared
}

// NaNs of every bit pattern (either sign, any payload) are missing; infinities and zeros are not.
// Lengths around the eight values a step, and NaNs in the rows left over past the last step.
TEST_CASE(count_present_leaves_out_every_nan) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> odd_nans;
    for (std::uint64_t bits : {0x7ff8000000000000ULL, 0xfff8000000000000ULL, 0x7ff0000000000001ULL,
                               0xfff0000000000123ULL, 0x7fffffffffffffffULL}) {
        double x;
        std::memcpy(&x, &bits, sizeof x);
        odd_nans.push_back(x);
    }
    kt::Rng rng(5);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1000u, 1003u}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> v(n);
            std::size_t want = 0;
            for (double& x : v) {
                const std::size_t pick = rng.below(10);
                x = pick < 3 ? odd_nans[rng.below(odd_nans.size())]
                             : (pick == 3 ? (rng.coin() ? inf : -inf) : (pick == 4 ? -0.0 : rng.unit()));
                want += pick >= 3;
            }
            CHECK_EQ(K::count_present(v.data(), n), want);
        }
    }
}
