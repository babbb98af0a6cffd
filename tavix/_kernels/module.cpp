// Native kernels exposed to the Python-level siblings of the package (Tool and friends), so that
// they share one implementation with the modules instead of keeping a copy in Python.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_kernels, m) {
    m.doc() = "Shared native kernels of tavix";
    tvx::match_numpy_sum();
    // Thin wrappers over the shared helpers, used by the Python siblings and by the tests.
    m.def("float_text", &tvx::float_text, py::arg("x"));
    m.def("np_around", &tvx::np_around, py::arg("x"), py::arg("decimals"));
    m.def("resolve_cores", [](py::object n) { return tvx::resolve_cores(n); }, py::arg("no_cores"));
    m.def("write_pickle_atomic", [](py::object path, py::object obj) { tvx::write_pickle_atomic(path, obj); },
          py::arg("path"), py::arg("obj"));

    bind_special_values(m);

    bind_categories(m);

    bind_distribution(m);
}
