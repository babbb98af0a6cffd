// The one place where a model is built and fitted: _regression of LogisticReg (binomial GLM,
// logit link) and LinearReg (OLS, or WLS with the fit weights); and _clf_cols.
#include <string>

#include "pool.hpp"

namespace pool {

namespace {

// The design table of the model variables: the columns named by in_vars over all rows, z-scored
// column by column (divisor n) when standardized, with statsmodels' constant column in front.
py::object design(py::object self, py::object in_vars, py::object standardized) {
    py::object X = self.attr("X");
    py::object table = X.attr("__getitem__")(py::list(in_vars));
    if (tvx::py_truthy(standardized)) {
        py::object values = table.attr("to_numpy")(py::arg("dtype") = "float64");
        py::object z = pp("stats").attr("zscore")(values, py::arg("axis") = 0);
        table = pp("pd").attr("DataFrame")(z, py::arg("index") = table.attr("index"),
                                           py::arg("columns") = table.attr("columns"));
    }
    return pp("sm").attr("add_constant")(table);
}

// intercept_ and coef_ beside the library's own members: [const] and [the variables' parameters].
py::object finish(py::object clf) {
    py::object params = clf.attr("params");
    py::list intercept;
    intercept.append(params[py::str("const")]);
    py::list coef;
    coef.append(params.attr("iloc")[py::slice(1, PY_SSIZE_T_MAX, 1)]);
    py::setattr(clf, "intercept_", intercept);
    py::setattr(clf, "coef_", coef);
    return clf;
}

py::object call_with(py::object fn, py::tuple args, py::dict kw) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object logistic_regression(py::object self, py::object in_vars, py::object standardized) {
    return tvx::with_note(
        [&]() -> py::object {
            py::object exog = design(self, in_vars, standardized);
            py::dict kw;
            kw["family"] = pp("Binomial")(py::arg("link") = pp("logit")());
            py::object weight = self.attr("fit_weight");
            if (!weight.is_none()) kw["freq_weights"] = weight;
            py::object extra = self.attr("kw_algorithm_class_args");
            if (!extra.is_none()) {
                if (!PyMapping_Check(extra.ptr()) || !py::hasattr(extra, "keys")) {
                    tvx::raise(PyExc_TypeError, std::string("GLM() argument after ** must be a mapping, not ") +
                                                    Py_TYPE(extra.ptr())->tp_name);
                }
                for (auto key : extra.attr("keys")()) {
                    if (kw.contains(key)) {
                        tvx::raise(PyExc_TypeError, "GLM() got multiple values for keyword argument '" +
                                                        tvx::str_of(key) + "'");
                    }
                    kw[key] = extra[key];
                }
            }
            py::object model = call_with(pp("GLM"), py::make_tuple(self.attr("y"), exog), kw);
            return finish(model.attr("fit")());
        },
        [&]() { return tvx::msg1("1111", in_vars); });
}

py::object linear_regression(py::object self, py::object in_vars, py::object standardized) {
    return tvx::with_note(
        [&]() -> py::object {
            py::object exog = design(self, in_vars, standardized);
            py::object sm = pp("sm");
            py::object weight = self.attr("fit_weight");
            py::object model = weight.is_none() ? sm.attr("OLS")(self.attr("y"), exog)
                                                : sm.attr("WLS")(self.attr("y"), exog, py::arg("weights") = weight);
            return finish(model.attr("fit")());
        },
        [&]() { return tvx::msg1("1112", in_vars); });
}

py::list clf_cols(py::object clf) {
    py::object coef = clf.attr("coef_");
    return py::list(coef[py::int_(0)].attr("index"));
}

}  // namespace pool
