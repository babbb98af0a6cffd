// Category bins: code intervals back to category bins, and the bin of a raw category value.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tvx::category {

namespace py = pybind11;

// numInterval_to_cateBin(encoder, numer_interval): a code interval label (or a combine bin of
// them) turned into the category bin of the encoder's keys whose codes it selects; special-value
// groups come back stripped. Failures carry note "1180".
py::object num_interval_to_cate_bin(py::object encoder, py::object numer_interval);

// cate_to_cateBin(x, cate_bins, wild): the element of cate_bins that holds x (named categories
// first, then the wildcard), or None. Failures carry note "1153".
py::object cate_to_cate_bin(py::object x, py::object cate_bins, py::object wild);

// Whole-column form: per row the position of its bin in cate_bins (-1 for none), one lookup per
// distinct value. Same matching and failure note as cate_to_cate_bin.
py::array_t<std::int64_t> cate_bin_index(py::object values, py::object cate_bins, py::object wild);

// Whole-column form returning the bins themselves: a list for a list, a tuple for a tuple,
// otherwise a series on the values' row labels (and name); rows without a bin hold None.
py::object cate_bin_array(py::object values, py::object cate_bins, py::object wild);

}  // namespace tvx::category
