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

}  // namespace kt
