// The report workbooks of both flows: the stacked bin-statistics tables, the suggestion table and
// its display texts, and writing a workbook atomically or closing it after a failure. Each
// function takes the pandas module and the module-level helpers from the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tvx::flow {

namespace py = pybind11;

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

// Display text of a variable's suggested shape: U shapes carry their vertex with two decimals
// ("Uu[2.50]"), "Unorder cate" and L shapes show as they are; a suggestion of none shows "".
py::object suggestion_text(py::handle self, py::handle var);

// Display text of the user's monotonicity setting of a variable (`mono`[var], else
// `default_mono`): "N", "A", "L", "U" become messages "2015" to "2018", other values stay.
py::object mono_setting_text(py::handle self, py::handle var);

// The first item of a pair, unpacked as `a, _ = pair` would (a wrong length is a ValueError).
py::object first_of_pair(py::handle pair);

// The suggestion table of the report workbooks: every variable's event-rate table of
// `mono_suggests_eventproba` stacked under a four-level row index (variable, suggested shape,
// user setting, bin), "Event rate" above the data-set columns.
py::object suggestion_table(py::object self, py::handle pd);

// One data set's table of a report's bin-statistics sheet: the statistics of the variables of
// `bins_map` (only members of `cols` unless cols is none) stacked under "Vars" and "SN", combine
// bins as text, the descriptions of merge_desc(table, var_describe_file_path, col="Vars"), and
// "In model or not" ("Y" for the variables of clf.in_vars, else "").
py::object bin_sheet_table(py::object self, py::handle bins_map, py::handle cols, py::handle pd, py::handle rep_list,
                           py::handle merge_desc);

// The bin-statistics sheets of a report: for every data set of the nest `stats`, in its order,
// write(table, sheet) with the data set's bin_sheet_table and the sheet name
// "<prefix> <name>(<use>)" cut to 31 characters.
void write_bin_sheets(py::object self, py::handle stats, py::handle prefix, py::handle cols, py::handle pd,
                      py::handle rep_list, py::handle merge_desc,
                      const std::function<void(py::object table, py::object sheet)>& write);

}  // namespace tvx::flow
