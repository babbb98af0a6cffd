// How a flow reads what it is given: the instruction file, the columns that are never variables,
// the data accessor `_get_Xyw`, a saved result tuple and a flag setting. Each flow passes the
// lookup of its own module's globals, so constants and imported names are read at call time from
// the module that owns the flow.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "pyhelpers.hpp"

namespace tvx::flow {

namespace py = pybind11;

// A global of the flow's module, read when needed ("ConfigParser", "SYN_DATA_NAME", "pd", ...).
using ModuleGlobal = std::function<py::object(const char*)>;

// Parses inst_file (extended interpolation, the given encoding; the file is read by
// tavix.Config.read_instruction_file) and applies the ten Config section readers in their fixed
// order, each with (flow, parser). Uses the globals ConfigParser, ExtendedInterpolation and Config.
void apply_instruction_file(py::object self, py::object inst_file, py::object encoding, const ModuleGlobal& global);

// The columns never handed out as variables: y and the three weight settings (when set), the
// grouping and excluded columns (when set), then the three synthesized weight columns. Repeats stay.
py::list non_variable_columns(py::object self, const ModuleGlobal& global);

// `_get_Xyw` of both flows. With `align_to_X` the target and the weights are re-selected by X's row
// labels (the modelling flow); without it they are the data table's own columns (the reject flow).
py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols, py::object ex_cols,
                  py::object var_type, py::object is_woe, const ModuleGlobal& global, bool align_to_X);

using tvx::unpack_exact;

// The reject inference's training data set is named (`reject_train_data_name`) and loaded under
// `rej_use` in `datas`; otherwise a ValueError says what to set or load.
void check_reject_data(py::object self, py::handle rej_use);

// `self.no_cores == 1` with Python equality, read anew at every call: the flow works in this process.
bool single_process(py::handle self);

// A new list of a mapping setting's keys when it is not none and holds entries, else none (the
// excluded variables of the suggestion and the optimal binning).
py::object keys_or_none(py::handle mapping);

}  // namespace tvx::flow
