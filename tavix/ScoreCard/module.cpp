// Module ScoreCard: the modelling flow CardFlow. This file only registers names.
#include <pybind11/pybind11.h>

#include "pyhelpers.hpp"

namespace py = pybind11;

// pandas and numpy are stored under the module-level names pd and np.
PYBIND11_MODULE(ScoreCard, m) {
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    // The wording and version are read from the tavix package when ScoreCard is imported.
    m.attr("wording") = tvx::module_attr("tavix", "wording");
    m.attr("__version__") = tvx::module_attr("tavix", "__version__");

    py::object cls = tvx::make_class(m, "CardFlow");
    // Every keyword becomes an attribute of the same name, without any check.
    tvx::def_method(cls, "__init__", [](py::object self, py::kwargs kw) {
        for (auto item : kw) py::setattr(self, item.first, item.second);
    });
    tvx::def_method(cls, "hello", [](py::object self) { tvx::print_line(py::str("hello")); return 1; });
}
