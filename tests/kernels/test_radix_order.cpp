// The radix ordering: order-preserving keys, the sorts against the standard library's, and the
// counts of a column's values against a map.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "check.hpp"
#include "columns.hpp"
#include "kernels/radix_order.hpp"

namespace {

namespace K = tvx::kernels;

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Doubles of every kind but NaN: whole numbers, fractions, both zeros, the extremes, subnormals,
// infinities, and random bit patterns.
double awkward_double(kt::Rng& rng) {
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(), std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()};
    switch (rng.below(4)) {
        case 0:
            return specials[rng.below(sizeof specials / sizeof specials[0])];
        case 1:
            return static_cast<double>(static_cast<std::int64_t>(rng.below(41)) - 20);
        case 2:
            return (rng.unit() - 0.5) * 1e6;
        default: {
            double v;
            do {
                const std::uint64_t b = rng.bits();
                std::memcpy(&v, &b, sizeof v);
            } while (std::isnan(v));
            return v;
        }
    }
}

// The float nearest a double, infinite beyond the float range.
float to_float(double v) {
    const double top = std::numeric_limits<float>::max();
    if (v > top) return std::numeric_limits<float>::infinity();
    if (v < -top) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

TEST_CASE(radix_keys_keep_the_order_of_the_numbers) {
    kt::Rng rng(1);
    for (int i = 0; i < 200000; ++i) {
        const double a = awkward_double(rng), b = awkward_double(rng);
        CHECK_EQ(a < b, K::ordered_key(a) < K::ordered_key(b));
        CHECK_EQ(a == b, K::ordered_key(a) == K::ordered_key(b));
        const double back = K::double_of_key(K::ordered_key(a));
        CHECK_EQ(bits_of(back), bits_of(a == 0.0 ? 0.0 : a));
        const float f = to_float(a), g = to_float(b);
        CHECK_EQ(f < g, K::ordered_key(f) < K::ordered_key(g));
        CHECK_EQ(f == g, K::ordered_key(f) == K::ordered_key(g));
        const float fb = K::float_of_key(K::ordered_key(f));
        CHECK(fb == f && !std::signbit(fb == 0.0f ? fb : 1.0f));
        const std::int64_t x = static_cast<std::int64_t>(rng.bits());
        const std::int64_t y = rng.coin() && x < std::numeric_limits<std::int64_t>::max()
                                   ? x + 1
                                   : static_cast<std::int64_t>(rng.bits());
        CHECK_EQ(x < y, K::ordered_int_key(x) < K::ordered_int_key(y));
    }
    // The zero key shows as -0.0 where the column's first zero was -0.0.
    CHECK(std::signbit(K::double_of_key(K::ordered_key(-0.0), 1)));
    CHECK(!std::signbit(K::double_of_key(K::ordered_key(-0.0), 0)));
    CHECK(!std::signbit(K::double_of_key(K::ordered_key(0.0), -1)));
    CHECK_EQ(K::double_of_key(K::ordered_key(2.5), 1), 2.5);
}

// Keys of a few shapes: full 64-bit patterns, a narrow range, few distinct values, one value.
std::vector<std::uint64_t> random_keys(kt::Rng& rng, std::size_t n) {
    std::vector<std::uint64_t> keys(n);
    const std::size_t kind = rng.below(4);
    const std::uint64_t base = rng.bits();
    for (std::uint64_t& k : keys) {
        switch (kind) {
            case 0: k = rng.bits(); break;
            case 1: k = base + rng.below(1u << 20); break;
            case 2: k = K::ordered_key(static_cast<double>(rng.below(7)) - 3.0); break;
            default: k = base;
        }
    }
    return keys;
}

TEST_CASE(radix_sort_keys_is_std_sort) {
    kt::Rng rng(2);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = trial < 10 ? static_cast<std::size_t>(trial) : rng.below(20000);
        std::vector<std::uint64_t> keys = random_keys(rng, n), expected = keys;
        std::sort(expected.begin(), expected.end());
        K::sort_keys(keys);
        CHECK(keys == expected);
    }
}

TEST_CASE(radix_rows_by_key_is_a_stable_sort) {
    kt::Rng rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = trial < 10 ? static_cast<std::size_t>(trial) : rng.below(20000);
        std::vector<std::uint64_t> keys = random_keys(rng, n);
        std::vector<std::int64_t> expected(n);
        std::iota(expected.begin(), expected.end(), std::int64_t{0});
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::int64_t a, std::int64_t b) { return keys[a] < keys[b]; });
        std::vector<std::uint64_t> sorted_keys;
        for (std::int64_t r : expected) sorted_keys.push_back(keys[static_cast<std::size_t>(r)]);
        std::vector<std::int64_t> rows(n);
        K::rows_by_key(keys.data(), n, rows.data());
        CHECK(rows == expected);
        CHECK(keys == sorted_keys);
    }
}

// Columns: few distinct values (counted in a small table), many (sorted), and many spread over
// both ends of the number line (sorted with the flag beside the key); NaN in some rows.
std::vector<double> random_column(kt::Rng& rng, std::size_t n, std::size_t kind) {
    std::vector<double> v(n);
    for (double& x : v) {
        switch (kind) {
            case 0: x = static_cast<double>(rng.below(50)) * 0.5 - 5.0; break;
            case 1: x = std::floor((rng.unit() - 0.3) * 1e5) / 8.0; break;
            default: x = rng.coin(0.1) ? (rng.coin() ? -1e300 : 1e300) : awkward_double(rng);
        }
        if (rng.coin(0.05)) x = -0.0;
        if (rng.coin(0.05)) x = std::nan("");
    }
    return v;
}



// Counts per key against a map from each key to its rows and flagged rows.
void check_key_counts(const K::KeyCounts& got, const std::map<std::uint64_t, std::pair<double, double>>& by_key) {
    std::vector<std::uint64_t> keys;
    std::vector<double> rows, flagged;
    for (const auto& [key, c] : by_key) {
        keys.push_back(key);
        rows.push_back(c.first);
        flagged.push_back(c.second);
    }
    CHECK(got.keys == keys);
    CHECK(got.rows == rows);
    CHECK(got.flagged == flagged);
}

// counts_of_values of one column against a map of its keys, the zeros' signs included.
void check_counts_of_values(const std::vector<double>& v, const std::vector<std::uint8_t>& f) {
    const std::size_t n = v.size();
    std::map<std::uint64_t, std::pair<double, double>> by_key;
    std::size_t missing = 0, missing_flagged = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) {
            ++missing;
            missing_flagged += f[i] != 0;
            continue;
        }
        auto& c = by_key[K::ordered_key(v[i])];
        c.first += 1;
        c.second += f[i] != 0;
    }
    const K::ColumnCounts got = K::counts_of_values(v.data(), f.data(), n);
    CHECK_EQ(got.missing, missing);
    CHECK_EQ(got.missing_flagged, missing_flagged);
    int zero, flagged_zero;
    kt::first_zero_signs(v, f, zero, flagged_zero);
    CHECK_EQ(got.zero_sign, zero);
    CHECK_EQ(got.flagged_zero_sign, flagged_zero);
    check_key_counts(got.counts, by_key);
}

TEST_CASE(radix_counts_of_values_match_a_map) {
    kt::Rng rng(4);
    for (int trial = 0; trial < 90; ++trial) {
        const std::size_t n = trial < 3 ? static_cast<std::size_t>(trial) : 1 + rng.below(30000);
        const std::vector<double> v = random_column(rng, n, static_cast<std::size_t>(trial % 3));
        check_counts_of_values(v, kt::random_flags(rng, n));
    }
}

TEST_CASE(radix_counts_of_decimals_match_a_map) {
    kt::Rng rng(6);
    for (int trial = 0; trial < 140; ++trial) {
        const std::size_t n = 1 + rng.below(trial % 2 ? 30000 : 3000);
        const std::vector<double> v = kt::decimal_column(rng, n, static_cast<std::size_t>(trial));
        check_counts_of_values(v, kt::random_flags(rng, n));
    }
}

TEST_CASE(radix_counts_of_whole_numbers_match_a_map) {
    kt::Rng rng(5);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = 1 + rng.below(30000);
        std::vector<std::int64_t> v(n);
        for (std::int64_t& x : v) {
            switch (trial % 3) {
                case 0: x = static_cast<std::int64_t>(rng.below(100)) - 50; break;
                case 1: x = static_cast<std::int64_t>(rng.below(1u << 24)) - (1 << 20); break;
                default:
                    x = rng.coin(0.2) ? (rng.coin() ? std::numeric_limits<std::int64_t>::min()
                                                    : std::numeric_limits<std::int64_t>::max())
                                      : static_cast<std::int64_t>(rng.bits());
            }
        }
        const std::vector<std::uint8_t> f = kt::random_flags(rng, n);
        std::map<std::uint64_t, std::pair<double, double>> by_key;
        for (std::size_t i = 0; i < n; ++i) {
            auto& c = by_key[K::ordered_int_key(v[i])];
            c.first += 1;
            c.second += f[i] != 0;
        }
        const K::ColumnCounts got = K::counts_of_values(v.data(), f.data(), n);
        CHECK_EQ(got.missing, std::size_t{0});
        check_key_counts(got.counts, by_key);
    }
}

}  // namespace

namespace {

// Columns for the decimal scale test: decimals of 0 to 9 places in ranges up to the whole numbers'
// limits (2**51, where the vector pass reads a whole number off its bits, and 2**53, where the test
// ends), NaN in any lane, -0.0, and now and then a value that breaks the scale (one more decimal, an
// infinity, a number past 2**53, a fraction no decimal holds) anywhere in the column.
std::vector<double> scale_test_column(kt::Rng& rng, std::size_t n, int trial) {
    const int decimals = trial % 10;
    const double scale = std::pow(10.0, decimals);
    const double limits[] = {10.0, 1e4, 2251799813685248.0, 9007199254740992.0};
    const double limit = limits[(trial / 10) % 4];
    std::vector<double> v(n);
    for (double& x : v) {
        double whole = std::nearbyint((rng.unit() * 2.0 - 1.0) * limit);
        if (rng.coin(0.05)) whole = rng.coin() ? limit - 1.0 : 1.0 - limit;  // next to the limit
        x = whole / scale;
        if (rng.coin(0.02)) x = -0.0;
        if (rng.coin(0.05)) x = std::nan("");
    }
    if (n > 0 && trial % 3 == 0) {
        const double breakers[] = {0.5 / scale + 1.0, INFINITY, -INFINITY, 1e300, 0.1 + 0.2, 9007199254740994.0};
        v[rng.below(n)] = breakers[rng.below(6)];
    }
    return v;
}

}  // namespace

// The vector pass of the decimal scale test against the one-at-a-time one: the same answer, scale,
// range and whole numbers, on every length (the lanes' tails) and column.
TEST_CASE(radix_decimal_scale_is_the_same_on_every_level) {
    kt::Rng rng(41);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = trial < 40 ? static_cast<std::size_t>(trial) : rng.below(3000);
        const std::vector<double> v = scale_test_column(rng, n, trial);
        bool decimal0 = false, decimal1 = false;
        double scale0 = 0.0, scale1 = 0.0;
        std::int64_t lo0 = 0, hi0 = 0, lo1 = 0, hi1 = 0;
        std::vector<std::int64_t> w0(n, 7);
        CHECK(K::decimal_scale_on(K::kOneAtATime, v.data(), n, decimal0, scale0, lo0, hi0, w0.data()));
        for (int level = 0; level < K::kVectorLevels; ++level) {
            std::vector<std::int64_t> w1(n, 7);
            if (!K::decimal_scale_on(level, v.data(), n, decimal1, scale1, lo1, hi1, w1.data())) {
                CHECK(!K::has_vector_level(level));
                continue;
            }
            CHECK_EQ(decimal1, decimal0);
            if (!decimal0 || !decimal1) continue;
            CHECK_EQ(scale1, scale0);
            CHECK_EQ(lo1, lo0);
            CHECK_EQ(hi1, hi0);
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isnan(v[i])) CHECK_EQ(w1[i], w0[i]);
        }
    }
}
