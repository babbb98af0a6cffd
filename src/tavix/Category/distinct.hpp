// Distinct values of a column: every row hashed once, so per-value work (encoder lookups, bin
// lookups) runs once per distinct value and the column is then mapped by position.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace tvx::category {

namespace py = pybind11;

struct DistinctValues {
    // One Python object per distinct value, the value as its first row holds it (floats and ints
    // of numeric columns as Python floats and ints, as pandas hands them to element-wise code).
    std::vector<py::object> values;
    // Per row, the place of its value in `values`.
    std::vector<std::int64_t> row_codes;
};

// The rows of `values` (a pandas series, a numpy array, a list, a tuple or any iterable) as they
// appear one by one. Two rows share a distinct value when they are equal and of the same type, so
// 1, 1.0 and True stay apart; missing values group by their kind (None, NaN, pd.NA, NaT).
// Unhashable values make the call fail with the interpreter's TypeError.
DistinctValues distinct_values(py::handle values);

// An object array holding items[codes[i]] for every row; code -1 picks `missing`.
py::array take_objects(const std::vector<py::object>& items, const std::vector<std::int64_t>& codes,
                       py::handle missing);

}  // namespace tvx::category
