// Re-binning (redo_bins) and data update (dat_update): work on a flow whose step results are in
// memory or in its work space, and merge their results back into both.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::scorecard {

namespace py = pybind11;

// CardFlow.redo_bins(): bins `redo_bins_cols` again ("freq" and/or "opt" in `redo_type`).
void redo_bins(py::object self);
// The optimal half of redo_bins and the WOE refresh; `re_cols` and the model data-set mappings
// come from the shared preparation.
// False when it stopped for want of saved optimal bins.
bool redo_opt_bins(py::object self, py::object re_cols, py::object trainX_dats, py::object trainy_dats,
                   py::object trainw_dats);

// CardFlow.dat_update(dat_uses, only_dat=False): reloads the chosen data uses and refreshes the
// statistics, workbooks and WOE tables that depend on them.
void dat_update(py::object self, py::object dat_uses, py::object only_dat);

// Prints which later steps (first_step to 10) still rest on the replaced bins or data, with the
// start call that refreshes them; from an earlier step where one of those it keeps is already out of
// date, so that the advised call succeeds. Where each of those steps holds a result computed from
// what the call left (the same data or bins as before), it says that nothing needs to run.
void say_out_of_date(py::object self, int first_step);

// ---------------------------------------------------------------- shared by both

// `name` is an attribute of the object's own __dict__ (a class attribute does not count).
bool holds_own(py::handle self, const char* name);
// The path of a step's result file: work_space/<step constant><suffix>.
py::object result_path(py::object self, const char* step_constant, const char* suffix);
// Writes a step's result file again outside the step (re-binning, data update) and brings that
// step's record up to date; the records of the other steps stay, so the steps after it read as out
// of date (src/tavix/_records.py).
void write_result(py::object self, const char* step_constant, const char* suffix, py::handle content);
// os.path.exists(path), looked up at call time.
bool path_exists(py::handle path);
// Reads a saved (bin map, statistics nest) pair into two attributes, item by item.
void load_bins_pair(py::object self, py::handle path, const char* bins_attr, const char* stat_attr);
// Writes the statistics workbook and then the pair (bins, statistics) of a binning step.
void save_bins_pair(py::object self, const char* step_constant, const char* bins_attr, const char* stat_attr,
                    const char* pickle_suffix, const char* workbook_suffix);

// The compare loop of both re-binning branches: for every data use of `use_data_file_path` and
// every data set of it, the statistics of `new_bins` (the re-binned variables) beside the previous
// ones of `stat_nest`, which then takes the new tables in. The compare workbook `workbook_name` is
// written in the work space when the loop is complete; both blocks start on row 2, titled in row 1.
void compare_and_merge(py::object self, py::object re_cols, py::object new_bins, py::object stat_nest,
                       const char* workbook_name);

}  // namespace tvx::scorecard
