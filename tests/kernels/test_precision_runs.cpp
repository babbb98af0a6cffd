// Rounding at a precision and the runs of equal values: the loop form (RoundAt) gives round_at's
// numbers, round_runs merges and count_sorted_runs counts as their definitions say.
#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/round_precision.hpp"
#include "kernels/value_runs.hpp"

namespace {

namespace K = tvx::kernels;

bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The same runs: keys to the bit, and their counts.
void check_same_runs(const std::vector<double>& keys, const std::vector<std::int64_t>& counts,
                     const std::vector<double>& want_keys, const std::vector<std::int64_t>& want_counts) {
    CHECK_EQ(keys.size(), want_keys.size());
    if (keys.size() != want_keys.size()) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        CHECK(same_bits(keys[i], want_keys[i]));
        CHECK_EQ(counts[i], want_counts[i]);
    }
}

std::vector<double> awkward_values() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                             4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 9007199254740993.0,
                             1e300, -1e300, DBL_MIN, -DBL_MIN, 5e-324, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN(), 0.125, 1.005, 2.675, -2.675, 1234.5678};
    kt::Rng rng(7);
    for (int i = 0; i < 200000; ++i) {
        const double unit = rng.unit() - 0.5;
        const int exp = static_cast<int>(rng.below(120)) - 60;
        v.push_back(std::ldexp(unit, exp));
        // halves and near-halves at the scales the precisions use
        const double k = std::floor(rng.unit() * 1e6) + 0.5;
        v.push_back((i % 2 ? -k : k) / std::pow(10.0, static_cast<int>(rng.below(6))));
    }
    return v;
}

}  // namespace

TEST_CASE(round_half_even_matches_nearbyint) {
    for (double y : awkward_values()) CHECK(same_bits(K::RoundAt::half_even(y), std::nearbyint(y)));
}

TEST_CASE(round_loop_form_matches_round_at) {
    const std::vector<double> values = awkward_values();
    for (int p = -4; p <= 6; ++p) {
        const K::RoundAt round(p);
        for (double v : values) CHECK(same_bits(round(v), K::round_at(v, p)));
    }
}

namespace {

// Every prefix of `values` that a loop taking several values a step must handle: each short one
// (only the values left after the widened loop) and a few long ones, with the prefix rounded in
// place by `round_prefix` and checked value by value by `expect(i, got)`.
template <class Round, class Expect>
void check_prefixes(const std::vector<double>& values, Round round_prefix, Expect expect) {
    std::vector<std::size_t> lengths = {33, 257, values.size()};
    for (std::size_t n = 0; n < 20; ++n) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::vector<double> got(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        round_prefix(got.data(), got.size());
        for (std::size_t i = 0; i < n; ++i) expect(i, got[i]);
    }
}

}  // namespace

// A buffer rounded in place holds, value by value, the rounding of each value on its own, at
// every length (the widened loop and the values left after it) and both forms of the rounding.
TEST_CASE(round_in_place_matches_each_value) {
    const std::vector<double> values = awkward_values();
    for (int p = -4; p <= 6; ++p) {
        const K::RoundAt round(p);
        check_prefixes(
            values, [&](double* v, std::size_t n) { round.all(v, n); },
            [&](std::size_t i, double got) { CHECK(same_bits(got, K::round_at(values[i], p))); });
        std::vector<double> again(values);
        K::round_all(again.data(), again.size(), p);
        for (std::size_t i = 0; i < values.size(); ++i) CHECK(same_bits(again[i], round(values[i])));
    }
}

// Rounding the values present leaves every NaN's bits as they were (quiet or signalling, either
// sign, any payload) and rounds the rest as round_at does, at every length and both forms, in
// place and from one buffer into another (every value of the target written, the source left as
// it was).
TEST_CASE(round_present_keeps_nans_and_rounds_the_rest) {
    std::vector<double> values = awkward_values();
    const std::uint64_t nan_bits[] = {0x7ff8000000000000ull, 0xfff8000000000123ull, 0x7ff0000000000001ull,
                                      0xfff4000000000abcull};
    for (std::size_t i = 3; i < values.size(); i += 7) std::memcpy(&values[i], &nan_bits[i % 4], sizeof(double));
    for (int p = -4; p <= 6; ++p) {
        const K::RoundAt round(p);
        auto expect = [&](std::size_t i, double got) {
            CHECK(same_bits(got, std::isnan(values[i]) ? values[i] : K::round_at(values[i], p)));
        };
        check_prefixes(values, [&](double* v, std::size_t n) { round.present(v, n); }, expect);
        check_prefixes(
            values,
            [&](double* v, std::size_t n) {
                const std::vector<double> from(v, v + n);
                std::fill(v, v + n, 12345.0);
                round.present(from.data(), v, n);
                for (std::size_t i = 0; i < n; ++i) CHECK(same_bits(from[i], values[i]));
            },
            expect);
    }
}

namespace {

// round_runs by its definition: each key rounded, a key equal to the run before it joins that run.
void reference_round_runs(std::vector<double>& keys, std::vector<std::int64_t>& counts, int p) {
    std::vector<double> k;
    std::vector<std::int64_t> c;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const double r = K::round_at(keys[i], p);
        if (!k.empty() && k.back() == r) {
            c.back() += counts[i];
        } else {
            k.push_back(r);
            c.push_back(counts[i]);
        }
    }
    keys = k;
    counts = c;
}

}  // namespace

TEST_CASE(round_runs_merges_like_its_definition) {
    kt::Rng rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = trial < 3 ? static_cast<std::size_t>(trial) : 1 + rng.below(3000);
        const double spread = std::pow(10.0, static_cast<int>(rng.below(7)) - 2);
        std::vector<double> keys;
        for (std::size_t i = 0; i < n; ++i) {
            double v = std::round((rng.unit() - 0.5) * spread * 1e4) / 1e4;
            if (rng.below(10) == 0) v = rng.below(2) ? 0.0 : -0.0;  // both zeros, shown as met first
            keys.push_back(v);
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end(), [](double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }),
                   keys.end());
        std::vector<std::int64_t> counts;
        for (std::size_t i = 0; i < keys.size(); ++i) counts.push_back(1 + static_cast<std::int64_t>(rng.below(9)));
        for (int p = -2; p <= 4; ++p) {
            std::vector<double> got = keys, want = keys;
            std::vector<std::int64_t> got_counts = counts, want_counts = counts;
            K::round_runs(got, got_counts, p);
            reference_round_runs(want, want_counts, p);
            check_same_runs(got, got_counts, want, want_counts);
        }
    }
}

TEST_CASE(count_sorted_runs_counts_each_value_once) {
    kt::Rng rng(5);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = trial < 4 ? static_cast<std::size_t>(trial) : 1 + rng.below(4000);
        const std::size_t levels = 1 + rng.below(trial % 2 ? 20 : 100000);
        std::vector<double> v;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = rng.below(20);
            if (r == 0) v.push_back(std::numeric_limits<double>::quiet_NaN());
            else if (r == 1) v.push_back(-0.0);
            else if (r == 2) v.push_back(0.0);
            else v.push_back(static_cast<double>(rng.below(levels)) / 8.0 - static_cast<double>(levels) / 16.0);
        }
        std::sort(v.begin(), v.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
        std::vector<double> keys, want_keys;
        std::vector<std::int64_t> counts, want_counts;
        const std::size_t missing = K::count_sorted_runs(v.data(), v.size(), keys, counts);
        std::size_t want_missing = 0;
        for (double x : v) {
            if (std::isnan(x)) {
                ++want_missing;
            } else if (!want_keys.empty() && want_keys.back() == x) {
                ++want_counts.back();
            } else {
                want_keys.push_back(x == 0.0 ? 0.0 : x);
                want_counts.push_back(1);
            }
        }
        CHECK_EQ(missing, want_missing);
        check_same_runs(keys, counts, want_keys, want_counts);
    }
}

TEST_CASE(no_decimals_is_decimals_of_zero) {
    for (double v : awkward_values()) CHECK_EQ(K::no_decimals(v), K::decimals_of(v) == 0);
    kt::Rng rng(9);
    for (int i = 0; i < 100000; ++i) {
        const double whole = std::floor((rng.unit() - 0.5) * std::ldexp(1.0, static_cast<int>(rng.below(64))));
        CHECK(K::no_decimals(whole));
        CHECK_EQ(K::no_decimals(whole + 0.5), K::decimals_of(whole + 0.5) == 0);
        CHECK_EQ(K::no_decimals(std::nextafter(whole, 0.0)), K::decimals_of(std::nextafter(whole, 0.0)) == 0);
    }
}

// The outputs may hold an earlier column's runs: they are replaced, never extended or kept.
TEST_CASE(count_sorted_runs_replaces_what_the_outputs_held) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> keys(50, 7.0);
    std::vector<std::int64_t> counts(50, 3);
    const std::vector<double> first = {-inf, -inf, -0.0, 0.0, 1.5, inf, nan};
    CHECK_EQ(K::count_sorted_runs(first.data(), first.size(), keys, counts), std::size_t{1});
    check_same_runs(keys, counts, {-inf, 0.0, 1.5, inf}, {2, 2, 1, 1});
    const std::vector<double> second = {2.0, 2.0};
    CHECK_EQ(K::count_sorted_runs(second.data(), second.size(), keys, counts), std::size_t{0});
    check_same_runs(keys, counts, {2.0}, {2});
    const std::vector<double> missing = {nan, nan};
    CHECK_EQ(K::count_sorted_runs(missing.data(), missing.size(), keys, counts), std::size_t{2});
    CHECK(keys.empty() && counts.empty());
}

// Infinite keys round to themselves and stay runs of their own; the zeros keep the first one met.
TEST_CASE(round_runs_keeps_infinities_apart) {
    const double inf = std::numeric_limits<double>::infinity();
    for (int p = -1; p <= 2; ++p) {
        std::vector<double> got = {-inf, -0.001, 0.0, 0.004, 3.0, inf}, want = got;
        std::vector<std::int64_t> got_counts = {1, 2, 3, 4, 5, 6}, want_counts = got_counts;
        K::round_runs(got, got_counts, p);
        reference_round_runs(want, want_counts, p);
        check_same_runs(got, got_counts, want, want_counts);
        CHECK(std::isinf(got.front()) && std::isinf(got.back()));
    }
}

TEST_CASE(all_at_most_decimals_agrees_with_each_value) {
    // Values of 0..6 decimals, some of 1e9 and more (asked one by one), infinities and NaN; one
    // value of more decimals than d placed anywhere, in or out of the first block.
    kt::Rng rng(19);
    const double inf = std::numeric_limits<double>::infinity();
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = rng.below(1200);
        const int places = static_cast<int>(rng.below(7));
        std::vector<double> v(n);
        for (double& x : v) {
            const std::size_t pick = rng.below(50);
            const double scale = std::pow(10.0, places);
            x = std::nearbyint((rng.unit() - 0.5) * 2000.0 * scale) / scale;
            if (pick == 0) x = std::numeric_limits<double>::quiet_NaN();
            if (pick == 1) x = rng.coin() ? inf : -inf;
            if (pick == 2) x = 1e9 + std::nearbyint(rng.unit() * 1e6) / 4.0;  // quarters beyond 1e9
        }
        if (trial % 3 == 0 && n > 0) v[rng.below(n)] = 0.1234567;
        for (int d = 0; d <= 7; ++d) {
            bool want = true;
            for (double x : v) want = want && K::at_most_decimals(x, d);
            CHECK_EQ(K::all_at_most_decimals(v.data(), n, d), want);
            for (const int level : kt::vector_levels()) CHECK_EQ(K::all_at_most_decimals_at(level, v.data(), n, d), want);
        }
    }
}

// The whole-number test over an array is no_decimals of each value: whole numbers of either sign
// and zero, values past 2**52, infinities and NaN pass; a value with decimals fails wherever it
// lies, the lanes or the values left over past the last step of four.
TEST_CASE(all_no_decimals_is_no_decimals_of_each_value) {
    const double inf = std::numeric_limits<double>::infinity();
    const double whole[] = {0.0, -0.0, 3.0, -7.0, 4503599627370496.0, -4503599627370497.0, 1e300, inf, -inf,
                            std::numeric_limits<double>::quiet_NaN(), 4503599627370495.0};
    const double part[] = {0.5, -0.5, 2.5, -1e-300, 4503599627370495.5, 1e-5, -0.0000001};
    std::uint64_t state = 99;
    auto next = [&](std::uint64_t below) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % below;
    };
    for (std::size_t n = 0; n < 40; ++n) {
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<double> v(n);
            for (double& x : v) x = whole[next(sizeof whole / sizeof *whole)];
            if (trial % 2 == 1 && n > 0) v[next(n)] = part[next(sizeof part / sizeof *part)];
            bool want = true;
            for (double x : v) want = want && K::no_decimals(x);
            CHECK_EQ(K::all_no_decimals(v.data(), n), want);
            for (const int level : kt::vector_levels()) CHECK_EQ(K::all_no_decimals_at(level, v.data(), n), want);
        }
    }
}

// Rounding a whole array (all) and all but its NaNs (present), on every instruction level the
// processor has, against numpy's around written out with the library's nearest-even rounding:
// every length around the four values a step, values of either sign near ties, past 2**52,
// infinities, zeros and NaNs of any payload (present keeps each NaN's bits).
TEST_CASE(rounding_passes_give_numpy_around_on_every_level) {
    kt::Rng rng(2026);
    const double inf = std::numeric_limits<double>::infinity();
    double odd_nan;
    const std::uint64_t nan_bits = 0xfff8000000000123ULL;
    std::memcpy(&odd_nan, &nan_bits, sizeof odd_nan);
    const double odd[] = {0.5, -0.5, 2.5, -2.5, 0.125, 1.005, -0.0, 0.0, 4503599627370497.0, 1e300, -1e300,
                          inf, -inf, std::numeric_limits<double>::quiet_NaN(), odd_nan, 2.675, 1e-300};
    for (const int p : {-3, -1, 0, 1, 2, 3, 6}) {
        const double scale = std::pow(10.0, p < 0 ? -p : p), down = std::pow(10.0, p);
        auto around = [&](double v) {
            return p >= 0 ? std::nearbyint(v * scale) / scale : std::nearbyint(v * down) * scale;
        };
        for (std::size_t n = 0; n <= 41; ++n) {
            std::vector<double> v(n);
            for (double& x : v)
                x = rng.coin(0.3) ? odd[rng.below(sizeof odd / sizeof *odd)]
                                  : std::nearbyint((rng.unit() - 0.5) * 2e6) / 2.0 * std::pow(10.0, -p - 1);
            const K::RoundAt round(p);
            for (const int level : kt::vector_levels()) {
                std::vector<double> all = v, present(n + 1, 7.0);
                round.all_at(level, all.data(), n);
                round.present_at(level, v.data(), present.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    CHECK(same_bits(all[i], around(v[i])));
                    if (std::isnan(v[i])) CHECK(std::memcmp(&present[i], &v[i], sizeof v[i]) == 0);
                    else CHECK(same_bits(present[i], around(v[i])));
                }
                CHECK_EQ(present[n], 7.0);  // nothing written past the end
            }
        }
    }
}
