// The binning variants of the reject-inference flow: equal-frequency and optimal bins trained on the
// synthesized data set and widened over the whole nest, the shape suggestion on a stratified split of
// it, and the WOE tables made with its optimal-bin statistics. None follows the step protocol.
#include "flow_binning.hpp"
#include "flow_settings.hpp"
#include "flow_unseen_specials.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

py::object syn_use() { return module_global("REJ_DATA"); }
py::object syn_name() { return module_global("SYN_DATA_NAME"); }

// {"rejData": {"__synData": ...}} for the statistics of a freshly trained map.
py::object synthesized_stats(py::object self, py::object bins) {
    py::list uses, names;
    uses.append(syn_use());
    names.append(syn_name());
    return self.attr("gen_bins_stat")(bins, uses, names);
}

// The synthesized data set's optimal-bin statistics map.
py::object synthesized_optbins_stat(py::handle self) {
    return self.attr("optbins_stat")[syn_use()][syn_name()];
}

}  // namespace

py::object ext_bins(py::object self, py::object bins) {
    return flow::ext_bins(self, bins, module_global("cut_by_bins"));
}

py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names) {
    return flow::gen_bins_stat(self, bins, dat_uses, dat_names, module_global("get_bins_stats"));
}

void do_freq_bins(py::object self) {
    say1("0183", msg("rej_do_freq_bins"));
    py::tuple xyw = self.attr("_get_Xyw")(syn_use(), syn_name(), self.attr("base_feas"));
    py::object freqbins = flow::freq_binning(self, xyw[0], xyw[1], xyw[2], module_global("FreqBin"),
                                             module_global("FreqBin_mp"));
    say("0181");
    self.attr("train_freqbins") = self.attr("_ext_bins")(freqbins);
    self.attr("freqbins_stat") = synthesized_stats(self, self.attr("train_freqbins"));
}

void do_mono_suggest(py::object self) {
    say1("0183", msg("rej_do_mono_suggest"));
    py::object ex_cols = keys_or_none(self.attr("fore_filtered_cols"));
    py::tuple xyw = self.attr("_get_Xyw")(syn_use(), syn_name(), py::arg("cols") = self.attr("base_feas"),
                                          py::arg("ex_cols") = ex_cols);
    // The only training set is the synthesized one: a stratified 70 % keeps its name and trains,
    // the other 30 % ("__syn_test") checks the candidate shapes.
    py::object split = module_attr("sklearn.model_selection", "train_test_split");
    py::tuple parts = split(xyw[0], xyw[1], xyw[2], py::arg("test_size") = 0.3, py::arg("random_state") = 0,
                            py::arg("stratify") = xyw[1]);
    py::str test_name("__syn_test");
    py::dict X_dats, y_dats, w_dats;
    X_dats[syn_name()] = parts[0];
    X_dats[test_name] = parts[1];
    y_dats[syn_name()] = parts[2];
    y_dats[test_name] = parts[3];
    w_dats[syn_name()] = parts[4];
    w_dats[test_name] = parts[5];

    if (py_equal(self.attr("mono_suggest"), Py_True)) {
        self.attr("mono_suggests") = flow::mono_suggestion(self, X_dats, y_dats, w_dats, syn_name(),
                                                           module_global("MonoSuggest"), module_global("MonoSuggest_mp"));
    } else {
        self.attr("mono_suggests") = py::dict();
        self.attr("mono_suggests_eventproba") = py::dict();
    }
    if (py_equal(self.attr("mono_suggest"), Py_True))
        self.attr("mono_suggests_eventproba") = module_global("MonoSuggest_EventProba")(
            self.attr("mono_suggests"), self.attr("freqbins_stat")[syn_use()]);
}

void do_optim_bins(py::object self) {
    say1("0183", msg("rej_do_optim_bins"));
    py::object ex_cols = keys_or_none(self.attr("fore_filtered_cols"));
    py::tuple xyw = self.attr("_get_Xyw")(syn_use(), syn_name(), py::arg("cols") = self.attr("base_feas"),
                                          py::arg("ex_cols") = ex_cols);
    py::object optbins = flow::optimal_binning(self, xyw[0], xyw[1], xyw[2], syn_name(), "rej_optBin_prcs",
                                               module_global("OptBin"), module_global("OptBin_mp"));
    say("0182");
    self.attr("train_optbins") = self.attr("_ext_bins")(optbins);
    self.attr("optbins_stat") = synthesized_stats(self, self.attr("train_optbins"));
    // The modelling flow has already named the data sets that hold special values training lacks.
    flow::neutral_rows_for_unseen_specials(self, synthesized_optbins_stat(self), self.attr("train_optbins"),
                                           syn_use(), syn_name(), false);
}

void do_woe(py::object self) {
    say1("0183", msg("rej_do_woe"));
    py::object X = self.attr("_get_Xyw")(syn_use(), syn_name())[py::int_(0)];
    py::object table = with_note(
        [&] {
            py::object stats = synthesized_optbins_stat(self);
            if (single_process(self)) return module_global("trans_woe_value")(X, stats, false);
            return module_global("trans_woe_value_mp")(X, stats, false, self.attr("no_cores"));
        },
        [&] { return msg1("1020", syn_name()); });
    py::dict per_use;
    per_use[syn_name()] = table;
    py::dict woes;
    woes[syn_use()] = per_use;
    self.attr("woes") = woes;
}

void do_all_woe(py::object self) {
    flow::woe_of_every_data_set(
        self, [&] { return synthesized_optbins_stat(self); }, module_global("trans_woe_value"),
        module_global("trans_woe_value_mp"));
}

}  // namespace tvx::refusal
