// The add and remove moves of a round and the deletion reasons of the left-out variables.
#include "regression.hpp"

namespace pathfit {

// The admissible candidate with the largest measure; among equal largest measures the one tried
// last (a stable ascending sort, last entry). (None, None) when no candidate is admissible.
py::tuple best_candidate(const py::list& results) {
    py::list admissible;
    for (auto r : results) {
        if (!py::reinterpret_borrow<py::tuple>(r)[1].is_none()) admissible.append(r);
    }
    if (admissible.empty()) return py::make_tuple(py::none(), py::none());
    py::object builtins = py::module_::import("builtins");
    py::object key = py::module_::import("operator").attr("itemgetter")(1);
    py::list ranked = builtins.attr("sorted")(admissible, py::arg("key") = key);
    return ranked[ranked.size() - 1];
}

py::object admitted_measure(const py::dict& rec) {
    for (auto item : rec) {
        py::str key(item.first);
        if (key.attr("startswith")("check_").cast<bool>() && eq_false(item.second)) return py::none();
    }
    return rec["perf"];
}

namespace {

// Fits and checks one candidate model (stopping at the first failed check); its measure, or none
// when a check fails.
py::object try_candidate(py::object self, py::object curr_perf, py::object X, py::object y, py::object sample_weight,
                         py::object fit_args, py::object X_val, py::object y_val, py::object sample_weight_val,
                         py::object val_args) {
    py::object est = self.attr("_fit")(X, y, sample_weight, fit_args);
    py::dict rec = self.attr("_check")(curr_perf, est, X, X_val, y_val, sample_weight_val, val_args);
    return admitted_measure(rec);
}

// Whether the variable last in X repeats what the columns before it hold.
bool added_repeats(py::object X, py::object sample_weight) {
    py::list cols = columns(X);
    if (cols.empty()) return false;
    py::object added = cols[cols.size() - 1];
    cols.attr("pop")();
    return static_cast<bool>(tvx::repeated_column_reason(X, cols, added, sample_weight));
}

// X_val restricted to the candidate's columns; when the training table stands in for the validation
// table, the candidate's training selection serves both (neither is changed downstream).
py::object same_or_select(py::object X_val, py::object X, py::object X_selected, py::object cols) {
    return X_val.is(X) ? X_selected : select(X_val, cols);
}

}  // namespace

py::tuple add_var(py::object self, py::object curr_perf, py::object in_vars, py::object out_vars, py::object X,
                  py::object y, py::object sample_weight, py::object fit_args, py::object X_val, py::object y_val,
                  py::object sample_weight_val, py::object val_args) {
    py::list results;
    for (auto col : out_vars) {
        tvx::check_signals();
        py::list cols = copy_list(in_vars);
        cols.append(col);
        py::object Xc = select(X, cols);
        py::object m = self.attr("_add_one_var")(curr_perf, Xc, y, sample_weight, fit_args, same_or_select(X_val, X, Xc, cols),
                                                 y_val, sample_weight_val, val_args);
        results.append(py::make_tuple(col, m));
    }
    return best_candidate(results);
}

py::object add_one_var(py::object self, py::object curr_perf, py::object X, py::object y, py::object sample_weight,
                       py::object fit_args, py::object X_val, py::object y_val, py::object sample_weight_val,
                       py::object val_args) {
    return tvx::with_note(
        [&]() -> py::object {
            // a variable that repeats what the model holds is turned down unfitted
            if (added_repeats(X, sample_weight)) return py::none();
            return try_candidate(self, curr_perf, X, y, sample_weight, fit_args, X_val, y_val, sample_weight_val,
                                 val_args);
        },
        [&]() {
            py::object cols = X.attr("columns");
            return tvx::msgn("1074", py::make_tuple(cols, cols[py::int_(-1)]));
        });
}

py::tuple rm_var(py::object self, py::object curr_perf, py::object X, py::object y, py::object sample_weight,
                 py::object fit_args, py::object X_val, py::object y_val, py::object sample_weight_val,
                 py::object val_args) {
    py::object forced = self.attr("user_save_cols");
    py::list model = columns(X);
    py::list results;
    for (auto col : model) {
        if (tvx::py_contains(forced, col)) continue;
        tvx::check_signals();
        // the remaining variables in the model's entry order
        py::list rest;
        for (auto other : model) {
            if (!tvx::py_equal(other, col)) rest.append(other);
        }
        py::object Xc = select(X, rest);
        py::object m = self.attr("_rm_one_var")(curr_perf, col, Xc, y, sample_weight, fit_args,
                                                same_or_select(X_val, X, Xc, rest), y_val, sample_weight_val, val_args);
        results.append(py::make_tuple(col, m));
    }
    return best_candidate(results);
}

py::object rm_one_var(py::object self, py::object curr_perf, py::object to_col, py::object X, py::object y,
                      py::object sample_weight, py::object fit_args, py::object X_val, py::object y_val,
                      py::object sample_weight_val, py::object val_args) {
    return tvx::with_note(
        [&]() {
            return try_candidate(self, curr_perf, X, y, sample_weight, fit_args, X_val, y_val, sample_weight_val,
                                 val_args);
        },
        [&]() { return tvx::msgn("1075", py::make_tuple(X.attr("columns"), to_col)); });
}

py::dict del_reasons(py::object self, py::object curr_perf, py::object in_vars, py::object X, py::object y,
                     py::object sample_weight, py::object fit_args, py::object X_val, py::object y_val,
                     py::object sample_weight_val, py::object val_args) {
    py::dict reasons;
    for (auto col : columns(X)) {
        if (tvx::py_contains(in_vars, col)) continue;
        tvx::check_signals();
        reasons[col] = self.attr("_del_one_reasons")(curr_perf, col, in_vars, X, y, sample_weight, fit_args, X_val,
                                                     y_val, sample_weight_val, val_args);
    }
    return reasons;
}

// Why one left-out variable cannot join the final model: every check is run on the final model
// plus the variable, and each failure becomes one text (measure, p-value, sign, group, VIF,
// correlation); a variable that fails nothing gets the text saying so. A variable that repeats
// what the final model holds is not fitted: its one reason says what it repeats.
py::list del_one_reasons(py::object self, py::object curr_perf, py::object to_col, py::object in_vars, py::object X,
                         py::object y, py::object sample_weight, py::object fit_args, py::object X_val,
                         py::object y_val, py::object sample_weight_val, py::object val_args) {
    py::list cols;
    cols.append(to_col);
    for (auto v : in_vars) cols.append(v);
    py::object Xc = select(X, cols);
    py::object Xv = same_or_select(X_val, X, Xc, cols);
    py::list repeated;
    py::dict rec = tvx::with_note(
        [&]() -> py::dict {
            py::object reason = tvx::repeated_column_reason(Xc, in_vars, to_col, sample_weight);
            if (reason) {
                repeated.append(reason);
                return py::dict();
            }
            py::object est = self.attr("_fit")(Xc, y, sample_weight, fit_args);
            return self.attr("_check")(curr_perf, est, Xc, Xv, y_val, sample_weight_val, val_args, true);
        },
        [&]() { return tvx::msgn("0110", py::make_tuple(to_col, in_vars)); });
    if (!repeated.empty()) return repeated;
    return reason_texts(self, rec, curr_perf);
}

py::list reason_texts(py::object self, py::dict rec, py::object curr_perf) {
    py::object measure = self.attr("measure");
    py::list reasons;
    auto fails = [&](const char* key) { return !tvx::py_truthy(rec[key]); };
    if (fails("check_perf")) reasons.append(tvx::measure_reason(measure, rec["perf"], curr_perf));
    if (fails("check_pvalue")) reasons.append(tvx::msg1("0080", self.attr("pvalue_max")));
    if (fails("check_sign")) reasons.append(tvx::msg("0081"));
    if (fails("check_group")) reasons.append(tvx::msg("0154"));
    if (fails("check_vif")) reasons.append(tvx::msgn("0078", py::make_tuple(rec["vif_max"], self.attr("vif_max"))));
    if (fails("check_corr")) reasons.append(tvx::msgn("0079", py::make_tuple(rec["corr_max"], self.attr("corr_max"))));
    if (reasons.empty()) reasons.append(tvx::msg("0140"));
    return reasons;
}

}  // namespace pathfit
