// The optimal-binning search and the monotonicity suggestion of module Bins. module.cpp calls these
// two binders at their places in the module's definition order.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::bins {

// Defines `_x1Bin`, `_x1OptBin`, `OptBin` and `OptBin_mp`.
void register_optimal_search(pybind11::module_& m);

// Defines `_U_style_map`, `_get_gradient`, `_x1MonoSuggest`, `MonoSuggest`, `MonoSuggest_mp` and
// `MonoSuggest_EventProba`.
void register_mono_suggest(pybind11::module_& m);

}  // namespace tvx::bins
