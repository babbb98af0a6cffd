// The rule that lets the optimal-bin search take a bin's counts as differences of doubles instead of
// long doubles: wherever it says yes, every difference must round to the same double either way,
// and it must say yes for sums of whole weights, the usual case.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/optbin_search.hpp"

namespace {

using tvx::kernels::differences_exact_in_double;

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Every pair, in both orders (so that -0 and negative differences are met).
void check_pairs(const std::vector<long double>& v) {
    for (std::size_t a = 0; a < v.size(); ++a)
        for (std::size_t b = 0; b < v.size(); ++b)
            CHECK_EQ(bits(static_cast<double>(v[b] - v[a])), bits(static_cast<double>(v[b]) - static_cast<double>(v[a])));
}

// Running sums of weights of one kind, as the search accumulates them key by key.
std::vector<long double> running_sums(kt::Rng& rng, int kind, std::size_t n) {
    std::vector<long double> v;
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0.0;
        switch (kind) {
            case 0: w = static_cast<double>(rng.below(6)); break;                              // whole
            case 1: w = static_cast<double>(rng.below(9)) * 0.125; break;                      // eighths
            case 2: w = 0.1 * static_cast<double>(1 + rng.below(4)); break;                    // rounding
            case 3: w = std::ldexp(static_cast<double>(1 + rng.below(3)), 50); break;          // towards 2^53
            case 4: w = 4.9e-324 * static_cast<double>(rng.below(4)); break;                   // subnormal
            case 5: w = (rng.coin() ? -1.0 : 1.0) * static_cast<double>(rng.below(1000)); break;  // signed
            case 6: w = rng.coin(0.05) ? std::ldexp(1.0, -60) : static_cast<double>(rng.below(3)); break;
            default: w = rng.coin(0.5) ? -0.0 : 0.0; break;
        }
        sum += w;
        v.push_back(i == 0 && kind == 7 ? -0.0L : sum);
    }
    return v;
}

TEST_CASE(double_differences_are_taken_only_where_they_are_exact) {
    kt::Rng rng(4242);
    std::size_t said_yes[8] = {};
    for (int kind = 0; kind < 8; ++kind)
        for (int trial = 0; trial < 200; ++trial) {
            const std::vector<long double> v = running_sums(rng, kind, 1 + rng.below(40));
            if (!differences_exact_in_double(v.data(), v.size())) continue;
            ++said_yes[kind];
            check_pairs(v);
        }
    // whole weights, fractions of a power of two, subnormal steps, signed whole weights and zeros
    for (const int kind : {0, 1, 4, 5, 7}) CHECK_EQ(said_yes[kind], std::size_t{200});
}

TEST_CASE(double_differences_are_refused_where_one_could_round) {
    const long double two53 = 9007199254740992.0L;
    const std::vector<std::vector<long double>> refused = {
        {0.0L, two53 + 1.0L},                          // not a double
        {1.0L, two53},                                 // 2^53 - 1 apart from a unit step: past the rule
        {0.1L},                                        // a long double that no double holds
        {0.0L, 1.0L + 0x1p-60L},
        {0.0L, std::numeric_limits<long double>::infinity()},
        {0.0L, std::numeric_limits<long double>::quiet_NaN()},
        {static_cast<long double>(0.1), 1.0L},         // 0.1's bits reach 2^-56, 1 needs 2^0
    };
    for (const auto& v : refused) CHECK(!differences_exact_in_double(v.data(), v.size()));
    const std::vector<std::vector<long double>> taken = {
        {},
        {0.0L, -0.0L},
        {0.0L, two53 / 2 - 1.0L, 3.0L},                // whole numbers below 2^52
        {0.0L, two53, 3.0L * two53},                   // multiples of 2^53
        {0.5L, 0.25L, 1024.0L},
    };
    for (const auto& v : taken) {
        CHECK(differences_exact_in_double(v.data(), v.size()));
        check_pairs(v);
    }
}

}  // namespace
