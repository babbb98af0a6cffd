// What the modelling flow (ScoreCard.CardFlow) and the reject-inference flow
// (RefusalFlow.CardRej) do alike: reading the instruction file, the non-variable column list, the
// data accessor `_get_Xyw`, unpacking a saved tuple, and the stacked bin-statistics sheet table.
// Each flow passes the lookup of its own module's globals, so constants and imported names are
// read at call time from the module that owns the flow.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace tvx::flow {

namespace py = pybind11;

// A global of the flow's module, read when needed ("ConfigParser", "SYN_DATA_NAME", "pd", ...).
using ModuleGlobal = std::function<py::object(const char*)>;

// Parses inst_file (extended interpolation, the given encoding) and applies the ten Config section
// readers in their fixed order, each with (flow, parser). Uses the globals ConfigParser,
// ExtendedInterpolation and Config.
void apply_instruction_file(py::object self, py::object inst_file, py::object encoding, const ModuleGlobal& global);

// The columns never handed out as variables: y and the three weight settings (when set), the
// grouping and excluded columns (when set), then the three synthesized weight columns. Repeats stay.
py::list non_variable_columns(py::object self, const ModuleGlobal& global);

// `_get_Xyw` of both flows. With `align_to_X` the target and the weights are re-selected by X's row
// labels (the modelling flow); without it they are the data table's own columns (the reject flow).
py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols, py::object ex_cols,
                  py::object var_type, py::object is_woe, const ModuleGlobal& global, bool align_to_X);

// Unpacks `saved` like `a, b, ... = saved` into exactly n items; a mismatch raises the
// interpreter's ValueError before anything is returned.
std::vector<py::object> unpack_exact(py::handle saved, std::size_t n);

// One data set's bin-statistics map as one table: the variable and the bin's row label become the
// leading columns titled vars_label and sn_label, and the bins column shows combine bins as text
// (rep_list). An empty map gives a table with the two key columns only.
py::object stacked_bins_table(py::handle pd, py::handle rep_list, py::handle stat_map, py::handle vars_label,
                              py::handle sn_label, py::handle bins_label);

// Writes a workbook at `path` through fill(writer) on a pd.ExcelWriter: the workbook is built in a
// temporary file beside the target and moved over it when complete, so a failure never leaves a
// half-written workbook in place of the last good one (the temporary file is removed).
void write_workbook_atomic(py::handle pd, py::handle path, const std::function<void(py::object)>& fill);

// Runs body() and then closes `writer`. On a failure the sheets written so far are kept (the writer
// is closed) and a failure of the close itself never hides the first.
void close_after(py::handle writer, const std::function<void()>& body);

}  // namespace tvx::flow
