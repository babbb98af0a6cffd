// Result tables that read the same under every supported pandas.
//
// Newer pandas gives all-text columns and labels a text dtype of its own: None turns into nan
// and a combine bin (a list) can no longer be stored. Result tables keep Python objects, as
// older pandas does.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tvx {

// A column of the given Python objects as they are (object dtype), on the rows of `index`
// (none: 0..n-1).
py::object object_series(py::handle items, py::handle index = py::none());
// Gives the table object column labels where pandas made them text labels of its own dtype.
void object_labels(py::handle table);

}  // namespace tvx
