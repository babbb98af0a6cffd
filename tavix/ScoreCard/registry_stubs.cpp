// Binders whose areas have not landed yet register nothing; each moves to its area's file.
#include "registry.hpp"

namespace tvx::scorecard {

void register_rebinning(pybind11::object) {}

}  // namespace tvx::scorecard
