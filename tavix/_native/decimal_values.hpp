// Numeric columns stored in single or half precision (float32/float16 arrays, pandas Float32),
// read as the decimals they print as: the binning rounds values to decimals and the cut compares
// them with those decimals, so 0.7 must be the double 0.7 on both sides whatever the storage.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx {

namespace py = pybind11;

// `data` with every single- or half-precision column replaced by float64 values read through the
// value's shortest decimal text (missing -> NaN): a series keeps its index and name, a table its
// index and column order, a dict its keys; any other column and any other object are left as they
// are. `data` itself when nothing is replaced; it is never changed.
py::object decimal_values(py::handle data);

}  // namespace tvx
