// Construction, the single fits of LogisticReg and LinearReg, and their predictions.
#include "regression.hpp"

namespace pathfit {

namespace {

// Stands in the signature for an omitted mapping; each construction then gets its own new one,
// so entries that a fit adds to one estimator's mapping never reach another estimator.
py::object& fresh_sentinel() {
    static py::object* s = nullptr;
    if (!s) {
        py::object cls = py::module_::import("builtins").attr("type")(
            "_FreshMapping", py::make_tuple(py::module_::import("builtins").attr("object")), py::dict());
        py::setattr(cls, "__repr__", py::cpp_function([](py::object) { return py::str("{}"); },
                                                      py::name("__repr__"), py::is_method(cls)));
        s = new py::object(cls());
    }
    return *s;
}

// zscores of every column (divisor n), labels kept.
py::object standardize(py::object X) {
    py::object values = X.attr("to_numpy")(py::arg("dtype") = "float64");
    py::object z = py::module_::import("scipy.stats").attr("zscore")(values, py::arg("axis") = 0);
    return pd().attr("DataFrame")(z, py::arg("index") = X.attr("index"), py::arg("columns") = X.attr("columns"),
                                  py::arg("copy") = false);
}

// Keyword arguments of a statistical fit: disp=False plus the entries of fit_args, refused the way
// the interpreter refuses `fit(disp=False, **fit_args)`.
py::dict fit_kwargs(py::object fit_args) {
    if (!PyMapping_Check(fit_args.ptr()) || is_none(fit_args)) {
        tvx::raise(PyExc_TypeError, "fit() argument after ** must be a mapping, not " +
                                        std::string(Py_TYPE(fit_args.ptr())->tp_name));
    }
    py::dict kw = py::dict(fit_args);
    if (kw.contains("disp")) tvx::raise(PyExc_TypeError, "fit() got multiple values for keyword argument 'disp'");
    py::dict out;
    out["disp"] = false;
    for (auto item : kw) out[item.first] = item.second;
    return out;
}

py::object fit_model(py::object model, py::object fit_args) {
    py::dict kw = fit_kwargs(fit_args);
    PyObject* r = PyObject_Call(model.attr("fit").ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Predictions of the fitted result on the model variables of X, as a float array.
py::object predictions(py::object self, py::object X) {
    py::object est = self.attr("estimator_");
    py::object params = est.attr("params");
    py::list cols(params.attr("index")[py::slice(1, PY_SSIZE_T_MAX, 1)]);
    py::object p = est.attr("predict")(with_const(select(X, cols)));
    return np().attr("asarray")(p, py::arg("dtype") = "float64");
}

}  // namespace

py::object fresh_default() { return fresh_sentinel(); }

py::object fresh_or(py::object value) { return value.is(fresh_sentinel()) ? py::object(py::dict()) : value; }

void init_regression(py::object self, const Settings& settings) {
    py::setattr(self, "y_label", settings.y_label);
    py::setattr(self, "user_save_cols", settings.user_save_cols);
    py::setattr(self, "user_set_cols", settings.user_set_cols);
    py::setattr(self, "measure", settings.measure);
    py::setattr(self, "measure_frac", settings.measure_frac);
    py::setattr(self, "pvalue_max", settings.pvalue_max);
    py::setattr(self, "vif_max", settings.vif_max);
    py::setattr(self, "corr_max", settings.corr_max);
    py::setattr(self, "coef_sign", fresh_or(settings.coef_sign));
    py::setattr(self, "default_coef_sign", settings.default_coef_sign);
    py::object X_group_format = settings.X_group_format;
    py::setattr(self, "X_group_format", X_group_format);
    if (!is_none(X_group_format)) {
        py::object parts = pf("get_gsplit_gindex")(X_group_format);
        std::vector<py::object> two = tvx::unpack_exact(parts, 2);  // as `gsplit, gindex = ...`
        py::setattr(self, "gsplit", two[0]);
        py::setattr(self, "gindex", two[1]);
    }
    py::setattr(self, "cnt_in_group", fresh_or(settings.cnt_in_group));
    py::setattr(self, "default_cnt_in_group", settings.default_cnt_in_group);
    py::setattr(self, "fea_cnt", settings.fea_cnt);
    py::setattr(self, "results_save", settings.results_save);
}

// The target as the logistic fit sees it: unchanged without y_label or with the 0/1 mapping,
// otherwise recoded value by value through Tool.trans_y.
py::object recode_target(py::object self, py::object y) {
    py::object y_label = self.attr("y_label");
    if (tvx::target_as_is(y_label)) return y;
    return tvx::recoded_target(y, y_label, pf("trans_y"));
}

py::object logistic_fit(py::object self, py::object X, py::object y, py::object sample_weight,
                        py::object fit_args, py::object standardized) {
    py::object target = recode_target(self, y);
    return tvx::with_note(
        [&]() -> py::object {
            // The z-scores die with their table, before the fit: the fit's table holds its own copy.
            py::object exog = with_const(tvx::py_truthy(standardized) ? standardize(X) : X);
            py::object api = sm();
            if (is_none(sample_weight)) return fit_model(api.attr("Logit")(target, exog), fit_args);
            // Weighted records: the binomial GLM with a logit link takes them as frequency weights.
            py::object weights = np().attr("asarray")(sample_weight, py::arg("dtype") = "float64");
            py::object model = api.attr("GLM")(target, exog, py::arg("family") = api.attr("families").attr("Binomial")(),
                                               py::arg("freq_weights") = weights);
            return fit_model(model, fit_args);
        },
        [&]() { return tvx::msg1("1111", X.attr("columns")); });
}

py::object linear_fit(py::object /*self*/, py::object X, py::object y, py::object sample_weight, py::object fit_args,
                      py::object standardized) {
    return tvx::with_note(
        [&]() -> py::object {
            py::object exog = with_const(tvx::py_truthy(standardized) ? standardize(X) : X);
            py::object api = sm();
            if (is_none(sample_weight)) return fit_model(api.attr("OLS")(y, exog), fit_args);
            return fit_model(api.attr("WLS")(y, exog, py::arg("weights") = sample_weight), fit_args);
        },
        [&]() { return tvx::msg1("1112", X.attr("columns")); });
}

py::object predict_proba(py::object self, py::object X) {
    py::object p = predictions(self, X);
    py::object one_minus = py::reinterpret_steal<py::object>(PyNumber_Subtract(py::float_(1.0).ptr(), p.ptr()));
    if (!one_minus) throw py::error_already_set();
    return np().attr("column_stack")(py::make_tuple(one_minus, p));
}

py::object predict(py::object self, py::object X) { return predictions(self, X); }

py::list estimator_cols(py::object estimator_) {
    if (py::hasattr(estimator_, "coef_")) return py::list(estimator_.attr("coef_").attr("index"));
    py::object index = estimator_.attr("params").attr("index");
    return py::list(index[py::slice(1, PY_SSIZE_T_MAX, 1)]);
}

}  // namespace pathfit
