// The step variants of the reject-inference flow CardRej, defined by their own files and called by
// module.cpp at their places in the class's method order.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::refusal {

// _ext_bins, do_freq_bins, do_fore_filter, do_mono_suggest, do_optim_bins, do_woe, do_all_woe,
// do_filter, do_model, do_card, do_report.
void register_step_variants(pybind11::object cls);

// gen_bins_stat.
void register_bins_stat_variant(pybind11::object cls);

}  // namespace tvx::refusal
