// Declared special values that the training data set does not hold. A trained bin list keeps only
// the groups it met, so without these helpers a later data set's special values would fall into
// (and widen) the nearest interval and take its WOE and points. Instead the group goes back into
// the list as soon as a data set holds its values, and the training statistics give it a neutral
// bin of its own (WOE 0), which the WOE tables, the scorecard and the scores then all share.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::flow {

namespace py = pybind11;

// The special-value list the binning uses for `var`: its own entry of spec_value, else the default.
py::object declared_groups(py::handle self, py::handle var);

// `list` (a numeric variable's bin label list) with the declared special-value groups of `var`
// (spec_value[var], else default_spec_value) that it lacks and that `column` holds values of put
// back, before a trailing "{None}"; `list` itself when nothing is missing. "{None}" alone is
// never put back: missing values keep their own rule.
py::object with_declared_groups(py::handle self, py::handle var, py::handle list, py::handle column);

// For every numeric variable of the training statistics map `train_map` whose list in `bins`
// holds a special-value group without a row in its table, a row of its own: no count, WOE 0, the
// table's IV. With `say`, prints message "1710" for every other data set of the flow's nest that
// holds values of such a group. Tables are replaced by new ones; nothing else changes.
void neutral_rows_for_unseen_specials(py::object self, py::handle train_map, py::handle bins, py::handle train_use,
                                      py::handle train_name, bool say);

}  // namespace tvx::flow
