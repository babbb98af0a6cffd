// fit: the fixed variable list or the bidirectional stepwise search, then the final model.
#include <exception>

#include "design.hpp"
#include "weights.hpp"

namespace pathfit {

namespace {

// The handles are borrowed, so they are wrapped as objects for the tuple that formats a
// two-argument message.
py::object fmt2(const char* key, py::handle a, py::handle b) {
    return tvx::msgn(key, py::make_tuple(py::reinterpret_borrow<py::object>(a), py::reinterpret_borrow<py::object>(b)));
}

void print_separator() {
    // print's default separator adds one space, so the line is 7 spaces, a space, then 50 dots.
    py::module_::import("builtins").attr("print")(std::string(7, ' '), std::string(50, '.'));
}

// coef_ is every parameter after position 0. This relies on the intercept, labelled "const", being
// the first parameter of the fit.
void set_fitted_params(py::object self, py::object est) {
    py::object params = est.attr("params");
    py::setattr(self, "intercept_", params[py::str("const")]);
    py::setattr(self, "coef_", params.attr("iloc")[py::slice(1, PY_SSIZE_T_MAX, 1)]);
}

// Whether the summary tables come from the package's own _estimator_summ, which reads nothing of the
// standardized fit but its coefficients.
bool summary_is_own(py::object self) {
    // This is looked up through pf at call time, so it is compared against the current
    // _Regression.
    py::object own = py::getattr(pf("_Regression"), "_estimator_summ");
    // An object without __dict__ counts as having no instance attribute.
    py::object instance = py::getattr(self, "__dict__", py::dict());
    // Either an attribute set on the instance or a class that resolves the name to another object
    // makes the result false.
    return !tvx::py_contains(instance, py::str("_estimator_summ")) &&
           py::getattr(py::type::of(self), "_estimator_summ").is(own);
}

// X's column order is kept; only the columns found in in_vars are dropped.
py::list outside(py::object X, py::object in_vars) {
    py::list out;
    for (auto col : columns(X)) {
        if (!tvx::py_contains(in_vars, col)) out.append(col);
    }
    return out;
}

}  // namespace

py::object fit(py::object self, py::object X, py::object y, py::object sample_weight, py::object fit_args,
               py::object X_val, py::object y_val, py::object sample_weight_val, py::object val_args) {
    // Both weight arguments are checked before any search or fit starts.
    tvx::check_weights(sample_weight, py::str("sample_weight"));
    tvx::check_weights(sample_weight_val, py::str("sample_weight_val"));
    return tvx::with_one_library_thread(
        [&] { return search(self, X, y, sample_weight, fit_args, X_val, y_val, sample_weight_val, val_args); });
}

py::object search(py::object self, py::object X, py::object y, py::object sample_weight, py::object fit_args,
                  py::object X_val, py::object y_val, py::object sample_weight_val, py::object val_args) {
    py::tuple shape = X.attr("shape");
    // A table with no rows or no columns only prints a message. The result is None instead of
    // self, and no fitted attribute is set.
    if (shape[0].cast<Py_ssize_t>() == 0 || shape[1].cast<Py_ssize_t>() == 0) {
        tvx::say("1178");
        return py::none();
    }

    py::object fixed = self.attr("user_set_cols");
    // A non-empty user_set_cols skips the stepwise search entirely. The remaining columns go to
    // _set_cols, which must return six items in the order of names.
    if (!is_none(fixed) && py::len(fixed) > 0) {
        py::list rest = outside(X, fixed);
        py::tuple r = self.attr("_set_cols")(select(X, fixed), y, sample_weight, fit_args, rest);
        const char* names[] = {"in_vars", "estimator_", "perf", "coef", "del_reasons", "step_proc"};
        for (size_t i = 0; i < 6; ++i) py::setattr(self, names[i], r[i]);
        // This reads estimator_, which the loop just above has set.
        set_fitted_params(self, self.attr("estimator_"));
        self.attr("_report")();
        return self;
    }

    // Without a validation table the training data stand in, weights included; weights of the
    // training rows are never paired with validation rows.
    if (is_none(X_val)) {
        X_val = X;
        y_val = y;
        // An explicitly given sample_weight_val is kept even when X_val was omitted.
        if (is_none(sample_weight_val)) sample_weight_val = sample_weight;
    }

    py::object cols = X.attr("columns");
    // Both calls get all of X's columns and run before any model below is fitted.
    self.attr("_get_coef_pos_neg")(cols);
    self.attr("_update_cnt_in_group")(cols);

    py::object forced = self.attr("user_save_cols");
    // The forced columns are selected from both tables. The result starts the search with its
    // model variables and that model's measure.
    py::tuple start = self.attr("_save_cols_conflict")(select(X, forced), y, sample_weight, fit_args,
                                                        select(X_val, forced), y_val, sample_weight_val, val_args);
    py::list in_vars = start[0];
    py::object curr_perf = start[1];
    // Design::make may return null. Every move and measure below then falls back to the
    // Python-level methods _add_var, _rm_var, _perf and _del_reasons.
    std::unique_ptr<Design> design =
        Design::make(self, X, y, sample_weight, fit_args, X_val, y_val, sample_weight_val, val_args);

    py::object measure = self.attr("measure");
    py::object fea_cnt = self.attr("fea_cnt");
    py::object k_round = tvx::label("Round"), k_desc = tvx::label("Description of the round");
    py::object k_add = tvx::label("0089"), k_rm = tvx::label("0091"), k_measure = tvx::label("0099"), k_vars = tvx::label("0102");
    py::list records;
    long c = 0;
    while (true) {
        tvx::check_signals();
        py::dict rec;
        ++c;
        py::int_ pc(c);
        rec[k_round] = pc;
        // A round is closed here: the printed and stored texts use keys chosen through
        // tvx::counted with the current model size.
        auto finish = [&](const char* printed, const char* desc) {
            const long long size = static_cast<long long>(py::len(in_vars));
            py::int_ n(size);
            tvx::print_line(fmt2(tvx::counted(printed, size).c_str(), pc, n));
            rec[k_desc] = tvx::msg1(tvx::counted(desc, size).c_str(), n);
            records.append(rec);
        };
        // The interpreter's >= is used, so fea_cnt may be any comparable number. A start that
        // already meets or exceeds it ends the search before any addition.
        if (tvx::py_compare(py::int_(py::len(in_vars)), fea_cnt, Py_GE)) {
            finish("0084", "0085");
            break;
        }
        py::list out_vars = outside(X, in_vars);
        if (out_vars.empty()) {
            finish("0086", "0087");
            break;
        }
        // The result is (column, measure), or (None, None) when no candidate is admissible.
        py::tuple added = design ? design->add_var(curr_perf, in_vars, out_vars)
                                 : py::tuple(self.attr("_add_var")(curr_perf, in_vars, out_vars, X, y, sample_weight,
                                                                   fit_args, X_val, y_val, sample_weight_val, val_args));
        if (added[0].is_none()) {
            if (in_vars.empty())
                finish("0092", "0093");
            else
                finish("0097", "0098");
            break;
        }
        in_vars.append(added[0]);
        curr_perf = added[1];
        tvx::print_line(fmt2("0088", pc, added[0]));
        rec[k_add] = added[0];

        // One removal attempt follows each addition, over the model including the new column.
        // Columns in user_save_cols are never removed.
        py::tuple removed = design ? design->rm_var(curr_perf, in_vars)
                                   : py::tuple(self.attr("_rm_var")(curr_perf, select(X, in_vars), y, sample_weight,
                                                                    fit_args, select(X_val, in_vars), y_val,
                                                                    sample_weight_val, val_args));
        if (!removed[0].is_none()) {
            in_vars.attr("remove")(removed[0]);
            curr_perf = removed[1];
            rec[k_rm] = removed[0];
            tvx::print_line(fmt2("0094", pc, removed[0]));
        }
        rec[k_measure] = tvx::measure_text(measure, curr_perf);
        tvx::print_line(fmt2("0100", pc, rec[k_measure]));
        tvx::print_line(fmt2("0101", pc, in_vars));
        rec[k_vars] = py::str(",").attr("join")(in_vars);

        // Equality is tested here, after the round, while the top of the loop tests >=. For
        // example, with fea_cnt 3, reaching 3 variables ends here with its own message.
        if (tvx::py_equal(py::int_(py::len(in_vars)), fea_cnt)) {
            finish("0103", "0104");
            break;
        }
        if (outside(X, in_vars).empty()) {
            finish("0105", "0106");
            break;
        }
        // A round that continues stores the printed text itself as its description.
        py::object going_on = fmt2(tvx::counted("0107", static_cast<long long>(py::len(in_vars))).c_str(), pc,
                                   py::int_(py::len(in_vars)));
        tvx::print_line(going_on);
        rec[k_desc] = going_on;
        records.append(rec);
        print_separator();
    }

    // The round records become step_proc, indexed by the round label.
    py::setattr(self, "step_proc", pd().attr("DataFrame")(records).attr("set_index")(k_round));
    // On the prebuilt design the fits are the package's own, which copy the table into arrays of
    // their own: the model's columns are handed over as the training table's, not as a copy.
    py::object Xm = design ? tvx::columns_view(X, in_vars) : select(X, in_vars);
    const Py_ssize_t rows = py::len(Xm);
    py::object est, est_stand;
    if (design && summary_is_own(self)) {
        // Of the standardized fit the summary reads the coefficients alone: that fit runs first
        // and goes before the model's own fit runs, so the two never hold their arrays at once
        // (nor the search's design, rebuilt for the reasons). A failure is the one the plain fit,
        // fitted first before, would raise first.
        design->release_design();
        py::object stand_params;
        std::exception_ptr stand_failure;
        try {
            stand_params = self.attr("_fit")(Xm, y, sample_weight, fit_args, true).attr("params");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            stand_failure = std::current_exception();
        }
        collect_after_fit(rows);
        est = self.attr("_fit")(Xm, y, sample_weight, fit_args, false);
        collect_after_fit(rows);
        if (stand_failure) std::rethrow_exception(stand_failure);
        // The namespace carries only params, the one part of the standardized fit that the summary
        // reads.
        est_stand = py::module_::import("types").attr("SimpleNamespace")(py::arg("params") = stand_params);
        // The design is rebuilt here for model_measure and del_reasons below.
        design->restore_design();
    } else {
        // Without the prebuilt design, or with a replaced summary, both full estimators are
        // fitted, plain first.
        est = self.attr("_fit")(Xm, y, sample_weight, fit_args, false);
        collect_after_fit(rows);
        est_stand = self.attr("_fit")(Xm, y, sample_weight, fit_args, true);
        collect_after_fit(rows);
    }
    py::setattr(self, "estimator_", est);
    py::setattr(self, "in_vars", in_vars);
    // This is the chosen model's measure on the validation data. del_reasons then gets one list of
    // texts for each column left outside the model.
    py::object final_perf = design ? design->model_measure(est, in_vars)
                                   : self.attr("_perf")(est, select(X_val, in_vars), y_val, sample_weight_val, val_args);
    py::object reasons = design ? py::object(design->del_reasons(final_perf, in_vars, est))
                                : self.attr("_del_reasons")(final_perf, in_vars, X, y, sample_weight, fit_args, X_val,
                                                            y_val, sample_weight_val, val_args);
    // The dtype is object because each value is a list of reason texts.
    py::setattr(self, "del_reasons", pd().attr("Series")(reasons, py::arg("dtype") = "object",
                                                         py::arg("name") = tvx::msg("0109")));
    py::tuple summ = self.attr("_estimator_summ")(est, est_stand);
    py::setattr(self, "perf", summ[0]);
    py::setattr(self, "coef", summ[1]);
    set_fitted_params(self, est);
    self.attr("_report")();
    return self;
}

}  // namespace pathfit
