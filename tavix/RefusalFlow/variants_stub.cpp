// Placeholder until the step variants land: registers nothing.
#include "variants.hpp"

namespace tvx::refusal {

void register_step_variants(pybind11::object) {}
void register_bins_stat_variant(pybind11::object) {}

}  // namespace tvx::refusal
