// Python side of the special-value matcher, shared by the Cutter module and the kernels exposed
// to Tool: reads special-value lists and columns (pandas series, indexes, arrays, lists) into the
// plain forms the kernels take. This header, unlike the kernel headers, uses pybind11.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/special_values.hpp"

namespace tvx {

namespace py = pybind11;

// The matcher of a special-value list (each element a group label; other objects are read as
// their str()). A label that is not a literal group raises ValueError.
kernels::SpecMatcher spec_matcher(py::handle spec_value);

// The members of one group label as Python values (None for missing); ValueError when the label
// is not a literal group.
py::list spec_group_members(py::handle label);

// A column read for the matcher: numeric columns as a float64 buffer (missing -> NaN), any other
// column as cells that borrow the column's objects (kept alive by `objects`).
struct __attribute__((visibility("hidden"))) ColumnCells {
    bool numeric = true;
    py::array_t<double, py::array::c_style | py::array::forcecast> values;  // numeric columns
    py::object objects;                  // object columns: the object array
    std::vector<kernels::SpecCell> cells;
    std::size_t size() const { return numeric ? static_cast<std::size_t>(values.size()) : cells.size(); }
};

// `values`: a pandas series or index, a numpy array, or anything pandas.Series accepts.
ColumnCells read_column(py::handle values);

// Group of every row (-1: none), the first group in list order winning.
std::vector<std::int32_t> spec_codes(const ColumnCells& col, const kernels::SpecMatcher& m);

// The cell of one value; `missing` tells whether pandas calls it missing. Text cells borrow the
// object's UTF-8 buffer, so the object must outlive the cell.
kernels::SpecCell cell_of(py::handle value, bool missing);

// True when one scalar value is missing (None, NaN, NaT, pd.NA).
bool is_missing_scalar(py::handle value);

// True when `values` holds a missing value (pandas isna).
bool has_missing(const ColumnCells& col);

}  // namespace tvx
