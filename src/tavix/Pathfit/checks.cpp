// The selection measure and the admission checks of a candidate model.
#include <cmath>
#include <functional>

#include "regression.hpp"

namespace pathfit {

namespace {

// How many ranked records measure_frac keeps: a share (|x| < 1) of N rounded half to even, or a
// count taken as it is (a whole float count is used as an int).
py::object kept_count(py::object frac, Py_ssize_t n_rows) {
    double x = frac.cast<double>();
    if (std::fabs(x) < 1.0) return py::int_((long long)tvx::np_around(double(n_rows) * x, 0));
    if (py::isinstance<py::float_>(frac) && std::floor(x) == x) return py::int_((long long)x);
    return frac;
}

}  // namespace

// The selection measure of one fitted candidate, larger is better: the negated AIC or BIC, or the
// named scorer on the validation predictions (all, or a ranked head or tail), rounded to 4 places.
py::object perf(py::object self, py::object estimator_, py::object X_val, py::object y_val,
                py::object sample_weight_val, py::object val_args) {
    py::object measure = self.attr("measure");
    py::object criterion = tvx::criterion_measure(measure, estimator_);
    if (criterion) return criterion;

    py::object pred = estimator_.attr("predict")(with_const(X_val));
    if (!py::isinstance(pred, pd().attr("Series")))
        pred = pd().attr("Series")(np().attr("asarray")(pred), py::arg("index") = X_val.attr("index"));
    return score_predictions(self, pred, X_val, y_val, sample_weight_val, val_args, py::none());
}

py::object score_predictions(py::object self, py::object pred, py::object X_val, py::object y_val,
                             py::object sample_weight_val, py::object val_args, py::object all_truths) {
    py::object measure = self.attr("measure");
    py::object frac = self.attr("measure_frac");
    py::object kept = pred;
    py::object weights = sample_weight_val;
    bool every_row = is_none(frac) || tvx::py_equal(frac, py::int_(1));
    if (!every_row) {
        py::object n = kept_count(frac, py::len(pred));
        py::object ranked = pred.attr("sort_values")(py::arg("ascending") = false);
        py::object iloc = ranked.attr("iloc");
        if (tvx::py_compare(n, py::int_(0), Py_GE))
            kept = iloc[py::slice(py::none(), n, py::none())];
        else
            kept = iloc[py::slice(n, py::none(), py::none())];
        // the weights of the kept records only, matched by row label
        if (!is_none(weights)) {
            py::object w = weights;
            if (!py::isinstance(w, pd().attr("Series")))
                w = pd().attr("Series")(np().attr("asarray")(w), py::arg("index") = X_val.attr("index"));
            weights = w.attr("loc")[kept.attr("index")];
        }
    }
    // truths recoded like the fit's target, so the scorer always sees 1 for the event
    py::object truths = every_row && !is_none(all_truths) ? all_truths
                                                          : recode_target(self, y_val.attr("loc")[kept.attr("index")]);

    py::object scorer = pf("SCORERS")[measure];
    if (!PyMapping_Check(val_args.ptr()) || is_none(val_args))
        tvx::raise(PyExc_TypeError, "scorer argument after ** must be a mapping, not " +
                                        std::string(Py_TYPE(val_args.ptr())->tp_name));
    py::dict kw;
    kw["sample_weight"] = weights;
    for (auto item : py::dict(val_args)) {
        if (kw.contains(item.first))
            tvx::raise(PyExc_TypeError, "scorer got multiple values for keyword argument 'sample_weight'");
        kw[item.first] = item.second;
    }
    PyObject* r = PyObject_Call(scorer.ptr(), py::make_tuple(truths, kept).ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(r);
    return np().attr("around")(value, 4);
}

py::object check_perf(py::object self, py::object curr_perf, py::object estimator_, py::object X_val,
                      py::object y_val, py::object sample_weight_val, py::object val_args) {
    py::object p = self.attr("_perf")(estimator_, X_val, y_val, sample_weight_val, val_args);
    return py::make_tuple(py_cmp_obj(p, curr_perf, Py_GT), p);
}

// Signs: every constrained coefficient strictly on its side; forced variables whose sign was
// already wrong on their own are exempt.
py::object check_sign(py::object self, py::object estimator_) {
    if (py::len(self.attr("coef_sign")) == 0) return py::bool_(true);
    py::object params = estimator_.attr("params");
    py::object exempt = self.attr("coef_incorret_cols");
    py::object pos = self.attr("coef_pos");
    py::object negs = self.attr("coef_neg");
    return py::bool_(tvx::signs_hold(params, pos, exempt, Py_GT) && tvx::signs_hold(params, negs, exempt, Py_LT));
}

py::object check_pvalue(py::object self, py::object estimator_) {
    py::object limit = self.attr("pvalue_max");
    if (is_none(limit)) return py::bool_(true);
    py::object exempt = self.attr("given_large_pvalue_cols");
    return py::bool_(tvx::pvalues_hold(estimator_.attr("pvalues"), limit, exempt));
}

// Groups: a group may hold as many model variables as its limit; one more fails.
py::object check_group(py::object self, py::object estimator_) {
    if (!group_limits_apply(self)) return py::bool_(true);
    return group_verdict(self, pf("_estimator_cols")(estimator_));
}

bool group_limits_apply(py::object self) {
    return !is_none(self.attr("X_group_format")) && py::len(self.attr("cnt_in_group")) > 0;
}

bool count_in_groups(py::object self, py::object names, const std::function<bool(py::handle, py::int_)>& over) {
    py::object limits = self.attr("cnt_in_group");
    py::object parse = pf("parse_x_group");
    py::object gsplit = self.attr("gsplit"), gindex = self.attr("gindex");
    py::dict counts;
    for (auto name : names) {
        py::object group = parse(name, gsplit, gindex);
        if (is_none(group) || !tvx::py_contains(limits, group)) continue;
        py::int_ c(counts.contains(group) ? counts[group].cast<long>() + 1 : 1);
        counts[group] = c;
        if (tvx::py_compare(c, limits[group], Py_GT) && !over(group, c)) return false;
    }
    return true;
}

py::object group_verdict(py::object self, py::object names) {
    return py::bool_(count_in_groups(self, names, [](py::handle, py::int_) { return false; }));
}

py::object check_vif(py::object self, py::object X) {
    py::object limit = self.attr("vif_max");
    if (is_none(limit)) return py::make_tuple(true, py::none());
    if (py::len(X.attr("columns")) < 2) return py::make_tuple(true, 0);
    return vif_verdict(self, pf("VIF")(X));
}

py::tuple vif_verdict(py::object self, py::object table) {
    py::object limit = self.attr("vif_max");
    py::object keep = table.attr("index").attr("isin")(self.attr("given_large_vif_cols")).attr("__invert__")();
    py::object m = table.attr("__getitem__")(keep).attr("__getitem__")("VIF Factor").attr("max")();
    return py::make_tuple(py_cmp_obj(m, limit, Py_LE), m);
}

// Correlations: the largest absolute pairwise correlation (a pair at -0.95 is as collinear as one
// at 0.95), rows of forced variables left out, rounded to 4 places.
py::object check_corr(py::object self, py::object X) {
    py::object limit = self.attr("corr_max");
    if (is_none(limit)) return py::make_tuple(true, py::none());
    Py_ssize_t n_cols = py::len(X.attr("columns"));
    if (n_cols < 2) return py::make_tuple(true, 0);
    py::object forced = self.attr("user_save_cols");
    if (n_cols == (Py_ssize_t)py::len(forced)) return py::make_tuple(true, py::none());
    py::object corr = X.attr("corr")();
    corr = corr.attr("mask")(np().attr("eye")(n_cols, py::arg("dtype") = "bool"));
    py::object keep = corr.attr("index").attr("isin")(forced).attr("__invert__")();
    corr = corr.attr("__getitem__")(keep).attr("abs")();
    py::object m = np().attr("around")(corr.attr("max")().attr("max")(), 4);
    return py::make_tuple(py_cmp_obj(m, limit, Py_LE), m);
}

py::dict check(py::object self, py::object curr_perf, py::object estimator_, py::object X, py::object X_val,
               py::object y_val, py::object sample_weight_val, py::object val_args, py::object check_all) {
    py::dict rec;
    bool stop_early = eq_false(check_all);
    auto failed = [&](py::handle verdict) { return eq_false(verdict) && stop_early; };

    rec["check_sign"] = self.attr("_check_sign")(estimator_);
    if (failed(rec["check_sign"])) return rec;
    rec["check_pvalue"] = self.attr("_check_pvalue")(estimator_);
    if (failed(rec["check_pvalue"])) return rec;
    rec["check_group"] = self.attr("_check_group")(estimator_);
    if (failed(rec["check_group"])) return rec;

    py::tuple p = self.attr("_check_perf")(curr_perf, estimator_, X_val, y_val, sample_weight_val, val_args);
    rec["check_perf"] = p[0];
    rec["perf"] = p[1];
    if (failed(p[0])) return rec;
    py::tuple v = self.attr("_check_vif")(X);
    rec["check_vif"] = v[0];
    rec["vif_max"] = v[1];
    if (failed(v[0])) return rec;
    py::tuple c = self.attr("_check_corr")(X);
    rec["check_corr"] = c[0];
    rec["corr_max"] = c[1];
    return rec;
}

}  // namespace pathfit
