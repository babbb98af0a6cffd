#include "optimal.hpp"

namespace tvx::bins {

void register_optimal_search(pybind11::module_& m) { (void)m; }

void register_mono_suggest(pybind11::module_& m) { (void)m; }

}  // namespace tvx::bins
