// Steps 2 to 7 of the modelling flow and the helpers that carry a trained bin map over the whole
// data-set nest: widening, the bin-statistics nest and its workbook.
#pragma once

#include <pybind11/pybind11.h>

#include "flow_settings.hpp"

namespace tvx::scorecard {

namespace py = pybind11;

// ---------------------------------------------------------------- bin maps over the nest

// CardFlow._ext_bins(bins): widens every numeric variable's list over every data set; returns bins.
py::object ext_bins(py::object self, py::object bins);
// CardFlow.gen_bins_stat(bins, dat_uses=None, dat_names=None): a new bin-statistics nest.
py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names);
// Counts the missing values of every data set in `optbins_stat` in the bin the WOE step and the
// scorer give them, when the training data set's table has no bin of its own for them.
void join_missing_in_optbins_stat(py::object self);
// CardFlow.write_bins_stat(path, bins_stat): one sheet per data set, saved atomically.
void write_bins_stat(py::object self, py::object path, py::object bins_stat);

// ---------------------------------------------------------------- steps

void do_freq_bins(py::object self);     // step 2
void do_fore_filter(py::object self);   // step 3
void do_mono_suggest(py::object self);  // step 4
void do_optim_bins(py::object self);    // step 5
void do_woe(py::object self);           // step 6
void do_filter(py::object self);        // step 7

// ---------------------------------------------------------------- small shared tests

// A setting that is not none and holds at least one entry.
bool has_entries(py::handle setting);
using tvx::flow::keys_or_none;
// The outside workbook writer Report.bfy_df_like_excel_one (the module's binding when present).
py::object excel_block_writer();

}  // namespace tvx::scorecard
