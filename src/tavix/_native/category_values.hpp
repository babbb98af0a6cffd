// What a categorical variable's values must be so that its category bins can name them.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

namespace tvx {

namespace py = pybind11;

// One rule of a category bin label that a variable's values break: the message key of the rule and
// the values breaking it (for two values of one text, that pair).
struct CategoryFault {
    const char* key;
    std::vector<py::object> values;
};

// The rules the non-missing values of `values` break, in the order first met, each with up to
// `per_rule` of its values (a single pair for two values of one text); with `first_only` the walk
// ends at the first fault. The rules: a text containing ",", which separates the members of a
// label; the wildcard `wild` (blanks around it ignored, as the bin lookup ignores them), which
// stands for every category no bin names; blanks around a text, which the bin lookup strips from
// the value but not from the label; two values of one text.
std::vector<CategoryFault> category_value_faults(py::handle values, py::handle wild, std::size_t per_rule,
                                                 bool first_only);

// The message of a fault of the variable `variable`, naming its values.
py::object category_fault_message(const CategoryFault& fault, py::handle variable, py::handle wild);

// Refuses (ValueError naming the variable and the value) a variable whose values break a rule of
// category_value_faults: the first fault met.
void check_category_values(py::handle values, py::handle variable, py::handle wild);

}  // namespace tvx
