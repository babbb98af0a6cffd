// The model and scorecard variants of the reject-inference flow: the stepwise logistic regression on
// the synthesized data set's WOE table, and the scorecard of the chosen model.

#include "flow_model.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

// The synthesized data set's weight column named by a setting, or its default column.
py::object weight_column(py::handle data, py::handle self, const char* setting, const char* default_constant) {
    py::object col = self.attr(setting);
    if (col.is_none()) col = module_global(default_constant);
    return data[col];
}

}  // namespace

void do_model(py::object self) {
    say1("0183", msg("rej_do_model"));
    py::object use = module_global("REJ_DATA"), name = module_global("SYN_DATA_NAME");
    py::object data = self.attr("datas")[use][name];
    py::object y = data[self.attr("y")];
    py::object X = self.attr("woes")[use][name].attr("loc")[y.attr("index")];
    py::object fit_weight = weight_column(data, self, "fit_weight_col", "SYN_FIT_WEIGHT_COL_DEFAULT");
    py::object measure_weight = weight_column(data, self, "measure_weight_col", "SYN_MEASURE_WEIGHT_COL_DEFAULT");
    py::object filtered = self.attr("filtered_cols");
    py::list kept;
    for (py::handle col : X.attr("columns"))
        if (!tvx::py_contains(filtered, col)) kept.append(col);
    X = X[kept];

    py::object LogisticReg = module_attr("tavix.Pathfit", "LogisticReg");
    // The settings are read in the order of the keywords (y_label first, work_space last), so the
    // first missing one is the one reported.
    py::object y_label = self.attr("y_label");
    auto [user_save, user_set] = flow::user_lists_to_fit(self, filtered, name);
    py::dict kwargs = flow::regression_keywords(self, user_save, user_set);
    kwargs["results_save"] = rej_path(self, "_reg_mstep.xlsx");
    py::object reg = LogisticReg(y_label, **kwargs);
    py::object clf = flow::fit_telling_library_warnings(self, X.attr("columns"), use, name, [&] {
        return py::object(reg.attr("fit")(X, y, py::arg("sample_weight") = fit_weight, py::arg("X_val") = py::none(),
                                          py::arg("y_val") = py::none(), py::arg("sample_weight_val") = measure_weight));
    });
    // A model without variables would score every record alike and become an iteration's result.
    flow::refuse_empty_model(self, clf, name, kwargs["results_save"], "1302");
    self.attr("clf") = clf;
    // An empty table gives no model: its missing deletion reasons end the run here.
    flow::merge_model_result(self, py::list(clf.attr("del_reasons").attr("index")), clf.attr("in_vars"));
}

void do_card(py::object self) {
    py::object clf = self.attr("clf");
    const flow::CardScaling s =
        flow::card_scaling(self.attr("base_points"), self.attr("base_event_rate"), self.attr("pdo"), clf);
    py::object stats = self.attr("optbins_stat")[module_global("REJ_DATA")][module_global("SYN_DATA_NAME")];
    // Set before the first entry, so a failure leaves the entries made so far.
    py::dict card;
    self.attr("card") = card;
    flow::fill_card(card, s, clf, stats);
    write_pickle_atomic(rej_path(self, "_card.pkl"), card);
}

}  // namespace tvx::refusal
