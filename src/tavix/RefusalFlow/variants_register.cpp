// Registration of the step variants of CardRej and the lookups they share.
#include "pyhelpers.hpp"
#include "variants.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

void register_step_variants(py::object cls) {
    // Each def_method binds a name on the class to a function whose first parameter is self;
    // py::arg names the parameters after it.
    def_method(cls, "_ext_bins", &ext_bins, py::arg("bins"),
               "Widens every numeric variable's bin list over every data set of every data use; returns\n"
               "the same map.");
    def_method(cls, "do_freq_bins", &do_freq_bins,
               "Equal-frequency bins of the synthesized data set, widened over every data set, with their\n"
               "statistics on the synthesized data set (train_freqbins, freqbins_stat).");
    def_method(cls, "do_fore_filter", &do_fore_filter,
               "The pre-filters of `fore_filters`, evaluated on the synthesized data set\n"
               "(fore_col_indices, fore_filtered_cols).");
    def_method(cls, "do_mono_suggest", &do_mono_suggest,
               "Suggested shapes on a stratified 70/30 split of the synthesized data set, with the event\n"
               "rates of the equal-frequency bins (mono_suggests, mono_suggests_eventproba).");
    def_method(cls, "do_optim_bins", &do_optim_bins,
               "Optimal bins of the synthesized data set without the pre-filtered variables, widened over\n"
               "every data set, with their statistics on the synthesized data set (train_optbins, optbins_stat).");
    def_method(cls, "do_woe", &do_woe, "The WOE table of the synthesized data set (woes).");
    def_method(cls, "do_all_woe", &do_all_woe,
               "The WOE table of every data set of every data use, with the synthesized data set's\n"
               "optimal-bin statistics (woes).");
    def_method(cls, "do_filter", &do_filter,
               "The variable filters on the synthesized data set, merged with the pre-filter results, then\n"
               "the user's own choices (col_indices, filtered_cols, filters_middle_data, used_cols).");
    def_method(cls, "do_model", &do_model,
               "Stepwise logistic regression on the synthesized data set's WOE table (clf; records in\n"
               "rej_reg_mstep.xlsx); its outcome is merged into the filter results.");
    def_method(cls, "do_card", &do_card,
               "The scorecard `card` of the chosen model, saved as rej_card.pkl.");
    // Bound as a plain function with a named first parameter, so `CardRej.do_report(self=flow)` works
    // as it would for a method written in Python.
    py::cpp_function report(&do_report, py::name("do_report"), py::scope(cls), py::arg("self"),
                            "Scores every data set (preds, rej_preds.pkl), recomputes the bin statistics over every\n"
                            "data set and writes <model_name>_Report[REJECT].xlsx.");
    // A plain built-in function stored on a class does not bind to instances; wrapping it as an
    // instance method makes flow.do_report() pass the object as self. The call returns a new
    // reference, which is stolen; null means a Python error is set.
    PyObject* method = PyInstanceMethod_New(report.ptr());
    if (!method) throw py::error_already_set();
    // This stores the wrapper as the class attribute do_report, which both bound calls and
    // CardRej.do_report(self=flow) reach.
    py::setattr(cls, "do_report", py::reinterpret_steal<py::object>(method));
}

// gen_bins_stat is registered on its own, apart from the step variants.
void register_bins_stat_variant(py::object cls) {
    // Both dat_uses and dat_names default to None and are handed, with get_bins_stats, to
    // flow::gen_bins_stat.
    def_method(cls, "gen_bins_stat", &gen_bins_stat, py::arg("bins"), py::arg("dat_uses") = py::none(),
               py::arg("dat_names") = py::none());
}

}  // namespace tvx::refusal
