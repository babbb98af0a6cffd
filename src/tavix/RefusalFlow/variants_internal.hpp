// What the files of the step variants share: small tests and the variants themselves, registered
// by variants_register.cpp. Module globals are read at call time through module_global (driver.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "driver.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"

namespace tvx::refusal {

namespace py = pybind11;

using flow::keys_or_none;
using flow::single_process;

// ---- binning (step_binning.cpp)
py::object ext_bins(py::object self, py::object bins);
py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names);
void do_freq_bins(py::object self);
void do_mono_suggest(py::object self);
void do_optim_bins(py::object self);
void do_woe(py::object self);
void do_all_woe(py::object self);

// ---- filters (step_filter.cpp)
void do_fore_filter(py::object self);
void do_filter(py::object self);

// ---- model and scorecard (step_model.cpp)
void do_model(py::object self);
void do_card(py::object self);

// ---- report (report_workbook.cpp, report_bin_sheets.cpp)
void do_report(py::object self);
// One sheet per data set of a bin-statistics nest, added to the open writer (cols: none or the
// variables to keep).
void write_bin_sheets(py::object self, py::object writer, py::object stats, py::object prefix, py::object cols);

}  // namespace tvx::refusal
