// What a categorical variable's values must be so that its category bins can name them.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx {

namespace py = pybind11;

// Refuses (ValueError naming the variable and the value) a variable whose non-missing values hold
// a text that a category bin label cannot carry: one containing ",", which separates the members
// of a label; one that is the wildcard `wild` (blanks around it ignored, as the bin lookup ignores
// them), which stands for every category no bin names; one with blanks around it, which the bin
// lookup strips from the value but not from the label.
void check_category_values(py::handle values, py::handle variable, py::handle wild);

}  // namespace tvx
