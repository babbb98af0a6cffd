/*
 * Registers no functions: the module is taken and left unchanged.
 */
#include "bindings.hpp"

namespace py = pybind11;

void bind_special_values(py::module_& m) { (void)m; }
