// Sign lists, group limits, the forced variables' start and the fixed variable list.
#include <limits>

#include "regression.hpp"

namespace pathfit {

// Completes coef_sign with default_coef_sign for unlisted columns (in the caller's mapping) and
// rebuilds coef_pos / coef_neg from it.
void get_coef_pos_neg(py::object self, py::object cols) {
    py::list pos, negs;
    py::setattr(self, "coef_pos", pos);
    py::setattr(self, "coef_neg", negs);
    py::object signs = self.attr("coef_sign");
    py::object fallback = self.attr("default_coef_sign");
    for (auto col : cols) {
        if (!tvx::py_contains(signs, col) && !is_none(fallback)) signs[col] = fallback;
    }
    for (auto item : signs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (tvx::py_equal(kv[1], py::str("+"))) pos.append(kv[0]);
        if (tvx::py_equal(kv[1], py::str("-"))) negs.append(kv[0]);
    }
}

// Completes cnt_in_group (in the caller's mapping) with default_cnt_in_group for every group of
// the columns that has no limit yet.
void update_cnt_in_group(py::object self, py::object cols) {
    if (is_none(self.attr("X_group_format")) || is_none(self.attr("default_cnt_in_group"))) return;
    py::object limits = self.attr("cnt_in_group");
    py::object fallback = self.attr("default_cnt_in_group");
    py::object parse = pf("parse_x_group");
    py::object gsplit = self.attr("gsplit"), gindex = self.attr("gindex");
    for (auto col : cols) {
        py::object group = parse(col, gsplit, gindex);
        if (!is_none(group) && !tvx::py_contains(limits, group)) limits[group] = fallback;
    }
}

// Fits the forced variables alone: records which of them break the VIF, p-value or sign limits on
// their own (so candidates are not refused for them), widens the group limits to hold them, and
// returns (starting model, starting measure).
py::tuple save_cols_conflict(py::object self, py::object X, py::object y, py::object sample_weight,
                             py::object fit_args, py::object X_val, py::object y_val, py::object sample_weight_val,
                             py::object val_args) {
    tvx::reset_exemptions(self);
    py::object forced = self.attr("user_save_cols");
    if (py::len(forced) == 0) return py::make_tuple(py::list(), py::float_(-std::numeric_limits<double>::infinity()));

    py::object est = tvx::with_note(
        [&]() -> py::object {
            py::object fitted = self.attr("_fit")(X, y, sample_weight, fit_args);
            py::object vif_max = self.attr("vif_max");
            if (!is_none(vif_max)) {
                py::object vif = np().attr("around")(pf("VIF")(X).attr("__getitem__")("VIF Factor"), 4);
                py::setattr(self, "given_large_vif_cols", tvx::vifs_above(vif, vif_max));
            }
            py::object pvalue_max = self.attr("pvalue_max");
            if (!is_none(pvalue_max))
                py::setattr(self, "given_large_pvalue_cols", tvx::pvalues_above(fitted.attr("pvalues"), pvalue_max));
            py::object signs = self.attr("coef_sign");
            if (py::len(signs) > 0) {
                py::list wrong;
                tvx::append_wrong_signs(wrong, fitted.attr("params"), signs);
                py::setattr(self, "coef_incorret_cols", wrong);
            }
            if (group_limits_apply(self)) {
                py::object limits = self.attr("cnt_in_group");
                count_in_groups(self, forced, [&](py::handle group, py::int_ count) {
                    limits[group] = count;
                    return true;
                });
            }
            return fitted;
        },
        [&]() { return tvx::msg1("1083", forced); });

    py::list start = copy_list(forced);
    return py::make_tuple(start, self.attr("_perf")(est, X_val, y_val, sample_weight_val, val_args));
}

// One fit of exactly the fixed variables; every other variable gets the one fixed reason.
py::tuple set_cols(py::object self, py::object X, py::object y, py::object sample_weight, py::object fit_args,
                   py::object out_vars) {
    py::object pandas = pd();
    py::dict rec;
    rec[tvx::label("Round")] = 1;
    rec[tvx::label("Description of the round")] = tvx::msg("0082");
    py::object est = self.attr("_fit")(X, y, sample_weight, fit_args);
    py::object est_stand = self.attr("_fit")(X, y, sample_weight, fit_args, true);
    py::list records;
    records.append(rec);
    py::object step_proc = pandas.attr("DataFrame")(records).attr("set_index")(tvx::label("Round"));
    py::tuple summ = self.attr("_estimator_summ")(est, est_stand);
    py::list reasons;
    py::list index(out_vars);
    for (size_t i = 0; i < index.size(); ++i) {
        py::list one;
        one.append(tvx::msg("0108"));
        reasons.append(one);
    }
    py::object del = pandas.attr("Series")(reasons, py::arg("index") = index, py::arg("dtype") = "object",
                                           py::arg("name") = tvx::msg("0109"));
    return py::make_tuple(self.attr("user_set_cols"), est, summ[0], summ[1], del, step_proc);
}

}  // namespace pathfit
