// Binders of the flow's later steps and of the module's scoring functions, each implemented in the
// file of its area and called by module.cpp at its place in the class's method order.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::scorecard {

// _ext_bins, do_freq_bins, do_fore_filter, do_mono_suggest, do_optim_bins, do_woe, do_filter.
void register_binning_steps(pybind11::object cls);
// do_model, do_card, do_report, do_reject.
void register_model_steps(pybind11::object cls);
// redo_bins, dat_update.
void register_rebinning(pybind11::object cls);
// gen_bins_stat, write_bins_stat.
void register_bins_stat_methods(pybind11::object cls);
// Module functions get_row_score, _get_col_score, get_X_score, make_card.
void register_scoring(pybind11::module_& m);

}  // namespace tvx::scorecard
