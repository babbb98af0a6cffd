/*
 * Registers no functions: bind_categories only marks `m` as used.
 */
#include "bindings.hpp"

namespace py = pybind11;

void bind_categories(py::module_& m) { (void)m; }
