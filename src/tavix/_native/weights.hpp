// The one check of weights, shared by the flow's data check and every function that takes weights
// directly: a negative weight subtracts its row from every count, and a missing or infinite one
// makes every sum it enters meaningless, so such weights are refused before anything is counted.
#pragma once

#include <pybind11/pybind11.h>

#include "kernels/weight_faults.hpp"

namespace tvx {

namespace py = pybind11;

// The faulty rows of a weight series, array or list, read as float64 (a missing value of a
// nullable series is NaN). Values that are not numbers fail with the conversion's ValueError.
kernels::WeightFaults weight_faults_of(py::handle weights);

// The faults as one text, e.g. "3 rows with a negative weight (such as -1.0), 2 rows with a
// missing weight".
py::str weight_faults_text(const kernels::WeightFaults& faults);

// Refuses weights holding a negative, missing or infinite value: ValueError naming `given` (how
// the caller received them, e.g. "weight_dats['train']"), the series' name and the rows. None is
// no weights and passes; zero weights pass.
void check_weights(py::handle weights, py::handle given);

// check_weights for a weight parameter as the binning functions take it: none, one series, or a
// mapping of data-set name -> series or none, each named `parameter[name]`.
void check_weight_sets(py::handle weights, const char* parameter);

}  // namespace tvx
