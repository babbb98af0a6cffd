// _check: judges one candidate model (signs, p-values, measure, VIF, correlation, exclusive
// groups). Every check runs whatever the others give; the callers decide with the flags.
#include "pool.hpp"

namespace pool {

namespace {

py::object around4(py::handle x) { return pp("np").attr("around")(x, 4); }

// Every coefficient of `params` named by an entry of coef_sign with the text `sign` (and not an
// exemption) lies strictly on that side of 0.
bool signs_hold(py::object self, py::object params, const char* sign, int op) {
    py::object coef_sign = self.attr("coef_sign");
    py::set wanted;
    for (auto item : coef_sign.attr("items")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        if (tvx::is_text(kv[1], sign)) wanted.add(kv[0]);
    }
    if (py::len(wanted) == 0) return true;
    return tvx::signs_hold(params, wanted, self.attr("coef_incorret_cols"), op);
}

bool pvalues_hold(py::object self, py::object clf) {
    py::object limit = self.attr("pvalue_max");
    if (limit.is_none()) return true;
    py::object exempt = self.attr("given_large_pvalue_cols");
    return tvx::pvalues_hold(clf.attr("pvalues"), limit, exempt);
}

// The measure of the candidate model, larger is better, rounded to 4 decimals: the negated AIC or
// BIC, or the scorer's value on the (possibly cut) measure rows, highest scores first.
py::object measure_of(py::object self, py::object clf, py::object table) {
    py::object measure = self.attr("measure");
    py::object criterion = tvx::criterion_measure(measure, clf);
    if (criterion) return around4(criterion);

    py::object pd = pp("pd");
    py::object np = pp("np");
    py::object measure_y = self.attr("measure_y");
    py::object pred = clf.attr("predict")(pp("sm").attr("add_constant")(table));
    py::object y_hat = pd.attr("Series")(np.attr("asarray")(pred), py::arg("index") = measure_y.attr("index"),
                                         py::arg("name") = "score");

    py::object frac = self.attr("measure_frac");
    py::object rows = py::int_(py::len(y_hat));
    py::object n;
    if (frac.is_none()) {
        n = rows;
    } else if (tvx::py_compare(py::module_::import("builtins").attr("abs")(frac), py::int_(1), Py_LT)) {
        PyObject* share = PyNumber_Multiply(rows.ptr(), frac.ptr());
        if (!share) throw py::error_already_set();
        n = py::int_(np.attr("around")(py::reinterpret_steal<py::object>(share)));
    } else {
        n = frac;
    }
    py::object ranked = y_hat.attr("sort_values")(py::arg("ascending") = false);
    py::object kept = tvx::py_compare(n, py::int_(0), Py_GE)
                          ? ranked.attr("iloc")[py::slice(py::none(), n, py::none())]
                          : ranked.attr("iloc")[py::slice(n, py::none(), py::none())];
    py::object y_true = measure_y.attr("loc")[kept.attr("index")];

    py::object scorer = pp("SCORERS")[measure];
    py::dict kw(self.attr("kw_measure_args"));
    PyObject* r = PyObject_Call(scorer.ptr(), py::make_tuple(y_true, kept).ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return around4(py::reinterpret_steal<py::object>(r));
}

// Largest VIF of the non-exempt model variables (0 when none is left). The largest value is taken
// whatever order the VIF table lists its rows in.
py::object largest_vif(py::object self, py::object table) {
    py::object vif = pp("VIF")(table);
    py::object exempt = self.attr("given_large_vif_cols");
    py::object keep = vif.attr("index").attr("isin")(exempt);
    PyObject* inv = PyNumber_Invert(keep.ptr());
    if (!inv) throw py::error_already_set();
    py::object rest = vif.attr("__getitem__")(py::reinterpret_steal<py::object>(inv));
    if (py::len(rest) == 0) return py::int_(0);
    return rest.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)].attr("max")();
}

// Largest absolute pairwise correlation with at least one non-forced variable (a pair at -0.95 is
// as collinear as one at 0.95), rounded (0 when every column is forced; missing when only missing
// correlations remain).
py::object largest_corr(py::object self, py::object table) {
    py::object np = pp("np");
    py::object corr = table.attr("corr")();
    py::object values = np.attr("abs")(corr.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = true));
    np.attr("fill_diagonal")(values, np.attr("nan"));
    corr = pp("pd").attr("DataFrame")(values, py::arg("index") = corr.attr("index"),
                                      py::arg("columns") = corr.attr("columns"));
    py::object forced = corr.attr("columns").attr("isin")(self.attr("user_save_cols"));
    PyObject* inv = PyNumber_Invert(forced.ptr());
    if (!inv) throw py::error_already_set();
    py::object rest = corr.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                      py::reinterpret_steal<py::object>(inv))];
    if (py::len(rest.attr("columns")) == 0) return py::int_(0);
    return around4(rest.attr("max")().attr("max")());
}

// Conflicting exclusive groups: group name -> members in in_vars order, for groups of two or more
// members that are not all forced.
py::dict conflicting_groups(py::object self, py::object in_vars) {
    auto [gsplit, gindex] = group_format(self.attr("exc_group"));
    py::dict groups;
    for (auto var : py::iter(in_vars)) {
        if (!tvx::py_contains(var, gsplit)) continue;
        py::list pieces = var.attr("split")(gsplit);
        py::object name = pieces[gindex < 0 ? py::len(pieces) - 1 : 0];
        if (groups.contains(name)) groups[name].attr("append")(var);
        else {
            py::list members;
            members.append(var);
            groups[name] = members;
        }
    }
    py::object forced = self.attr("user_save_cols");
    py::dict out;
    for (auto item : groups) {
        py::list members = py::reinterpret_borrow<py::list>(item.second);
        if (py::len(members) < 2) continue;
        bool any_free = false;
        for (auto v : members) {
            if (forced.is_none() || !tvx::py_contains(forced, v)) {
                any_free = true;
                break;
            }
        }
        if (any_free) out[item.first] = members;
    }
    return out;
}

}  // namespace

py::tuple check(py::object self, py::object clf, py::object in_vars, py::object current_perf) {
    py::object measure_y = self.attr("measure_y");
    py::object table = self.attr("measure_X").attr("loc")[py::make_tuple(measure_y.attr("index"), in_vars)];

    py::object params = clf.attr("params");
    bool check_param = signs_hold(self, params, "+", Py_GT);
    if (check_param) check_param = signs_hold(self, params, "-", Py_LT);

    bool check_pvalue = pvalues_hold(self, clf);

    py::object perf = measure_of(self, clf, table);
    bool check_perf = tvx::py_compare(perf, current_perf, Py_GT);

    py::object vif_max = self.attr("vif_max");
    py::object corr_limit = self.attr("corr_max");
    py::object vif = py::none();
    py::object corr = py::none();
    bool few = py::len(table.attr("columns")) < 2;
    if (!vif_max.is_none()) vif = few ? py::object(py::int_(0)) : largest_vif(self, table);
    if (!corr_limit.is_none()) corr = few ? py::object(py::int_(0)) : largest_corr(self, table);
    bool check_vif = vif_max.is_none() || tvx::py_compare(vif, vif_max, Py_LE);
    bool check_corr = corr_limit.is_none() || tvx::py_compare(corr, corr_limit, Py_LE);

    bool check_excgr = true;
    py::object ex_group = py::none();
    if (!self.attr("exc_group").is_none()) {
        py::dict groups = conflicting_groups(self, in_vars);
        check_excgr = py::len(groups) == 0;
        ex_group = groups;
    }

    return py::make_tuple(py::bool_(check_param), py::bool_(check_pvalue), py::bool_(check_perf), perf,
                          py::bool_(check_vif), vif, py::bool_(check_corr), corr, py::bool_(check_excgr), ex_group);
}

}  // namespace pool
