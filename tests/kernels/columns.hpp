// What the column tests share: random row flags and the first zeros' signs of a column.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "check.hpp"

namespace kt {

// Flags of rows: about 3 in 10 set, to any nonzero byte.
inline std::vector<std::uint8_t> random_flags(Rng& rng, std::size_t n) {
    std::vector<std::uint8_t> f(n);
    for (auto& x : f) x = rng.coin(0.3) ? static_cast<std::uint8_t>(1 + rng.below(255)) : 0;
    return f;
}

// Sign of the first zero among all rows and among the flagged ones (-1: none, 0: 0.0, 1: -0.0).
inline void first_zero_signs(const std::vector<double>& v, const std::vector<std::uint8_t>& f, int& all,
                             int& flagged) {
    all = flagged = -1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != 0.0) continue;
        if (all < 0) all = std::signbit(v[i]) ? 1 : 0;
        if (f[i] && flagged < 0) flagged = std::signbit(v[i]) ? 1 : 0;
    }
}

// Columns of decimals as data hold them: values rounded to `kind % 7` decimals, with ties, -0.0 and
// NaN, their spread from a few units to about 1e7 units of the last decimal. Some columns hold
// values that the decimals do not reach: a late value with one decimal more, an infinity, or
// magnitudes near 2**53 units of the last decimal.
inline std::vector<double> decimal_column(Rng& rng, std::size_t n, std::size_t kind) {
    const int decimals = static_cast<int>(kind % 7);
    const double scale = std::pow(10.0, decimals);
    const double spread = std::pow(10.0, static_cast<double>(1 + rng.below(7)));
    std::vector<double> v(n);
    for (double& x : v) {
        x = std::nearbyint((rng.unit() - 0.4) * spread) / scale;
        if (rng.coin(0.03)) x = -0.0;
        if (rng.coin(0.03)) x = std::nan("");
    }
    if (n > 100) {
        switch (kind / 7 % 5) {
            case 1: v[n - 1 - rng.below(n / 2)] = std::nearbyint(rng.unit() * spread * 10.0) / (scale * 10.0) + 0.5 / (scale * 10.0); break;
            case 2: v[n - 1 - rng.below(n / 2)] = rng.coin() ? INFINITY : -INFINITY; break;
            case 3: v[rng.below(n)] = 9007199254740000.0 / scale; break;
            default: break;
        }
    }
    return v;
}

}  // namespace kt
