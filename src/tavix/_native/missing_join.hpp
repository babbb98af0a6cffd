// Where missing values go that no bin of a numeric statistics table claims (no "{None}" row, no
// special-value group holding None): they join the table's first row of the largest event rate,
// whose bin becomes the combine bin of its members and the missing values' label. The WOE
// transformation, the statistics of the other data sets and the scorer place them by this one rule.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace py = pybind11;

namespace tvx {

// Position of the first row of `rates` (a table's "Event rate" column, rows in bin order) that
// equals the column's largest value; -1 where none does (no rate at all).
std::ptrdiff_t missing_join_row(py::handle rates);

// `cell` (a label or a combine bin) as a combine bin with `missing` as its last member.
py::list joined_with(py::handle cell, py::handle missing);

// The join itself: in `cells` (a table's "Bins" cells, rows in bin order, changed in place) the
// cell of missing_join_row(rates) becomes joined_with(that cell, missing). Returns that row, or
// -1 (nothing changed) when no rate is there to choose by.
std::ptrdiff_t join_missing(py::list& cells, py::handle rates, py::handle missing);

}  // namespace tvx
