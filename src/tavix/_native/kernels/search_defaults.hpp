// The defaults of the optimal-bin search's numeric rules, written from the settings table of
// src/tavix/Config.py by scripts/gen-settings-headers: do not edit, rerun it (the test suite fails
// while this file differs from what the table gives).
#pragma once

namespace tvx::kernels::search_default {

inline constexpr double distr_min = 0.02;
inline constexpr double rate_gain_min = 0.001;

}  // namespace tvx::kernels::search_default
