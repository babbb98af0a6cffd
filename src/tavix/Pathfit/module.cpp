// Module Pathfit: bidirectional stepwise logistic and linear regression. This file only registers
// the module's imports, classes and functions; the behaviour lives in the files beside it.
#include <pybind11/pybind11.h>

#include "docs.hpp"
#include "pyhelpers.hpp"
#include "regression.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using py::object;

namespace {

// A constructor parameter as registered; an omitted mapping stands for a new one per construction.
#define PATHFIT_ARG(C, name) , py::arg(#name)
// Defaults go through signature_default, so an exact dict default is registered as fresh_default()
// and not as the dict itself. Both defaulted slots of each parameter list below use this macro.
#define PATHFIT_ARG_D(C, name, value) , py::arg(#name) = pathfit::signature_default(value)

// The estimators hand their settings to the base class's constructor, looked up at call time.
void call_base_init(object self, const pathfit::Settings& settings) {
    // This works on a copy because the settings arrive by const reference. Only the copy is
    // adjusted before it is handed to the base.
    pathfit::Settings base = settings;
    // An unset y_label becomes an explicit None, so the keyword call below always passes that
    // name.
    if (!base.y_label) base.y_label = py::none();  // LinearReg takes none
    // coef_sign / cnt_in_group omitted by the caller become a new mapping of this estimator
    base.coef_sign = pathfit::fresh_or(settings.coef_sign);
    base.cnt_in_group = pathfit::fresh_or(settings.cnt_in_group);
    // The base __init__ is called through the raw C API with self as the only positional argument.
    // The keywords are built from kRegressionFields, so the names passed are the base's full list
    // whatever subclass is being built. PyObject_Call returns a new reference, or null on error.
    PyObject* r = PyObject_Call(pathfit::pf("_Regression").attr("__init__").ptr(), py::make_tuple(self).ptr(),
                                tvx::by_name(base, pathfit::kRegressionFields).ptr());
    // A null result means a Python exception is already set. Rethrowing it as error_already_set
    // carries it out to whoever called the subclass's __init__.
    if (!r) throw py::error_already_set();
    // The returned object is owned here and must be released; dropping this line would leak one
    // reference per construction.
    Py_DECREF(r);
}

}  // namespace

TVX_MODULE(Pathfit, m) {
    m.doc() = "Bidirectional stepwise logistic and linear regression";
    // The imports are stored as attributes of the module because the method files read them
    // through pf, np, pd and sm at every call. Replacing one of these attributes later changes
    // what the methods use.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("sm") = py::module_::import("statsmodels.api");
    m.attr("stats") = py::module_::import("scipy.stats");
    // A failed import raises here and the module does not finish loading.
    py::module_ index = py::module_::import("tavix.Index");
    py::module_ tool = py::module_::import("tavix.Tool");
    m.attr("SCORERS") = index.attr("SCORERS");
    m.attr("VIF") = index.attr("VIF");
    m.attr("trans_y") = tool.attr("trans_y");
    m.attr("get_gsplit_gindex") = tool.attr("get_gsplit_gindex");
    m.attr("parse_x_group") = tool.attr("parse_x_group");
    m.attr("wording") = tvx::module_attr("tavix", "wording");

    // Shared by every fit: only read, never changed.
    object fit_args_default = py::dict();
    object val_args_default = py::dict();

    // This is a module-level function, not a method, so it takes no self.
    m.def("_estimator_cols", &pathfit::estimator_cols, "estimator_"_a);

    // ------------------------------------------------------------ _Regression
    object base = tvx::make_class(m, "_Regression");
    // The parameter macro expands into py::arg entries in the same order that builds Settings and
    // kRegressionFields. The registered names, defaults and field table therefore cannot drift
    // apart.
    tvx::def_method(base, "__init__", tvx::settings_method(pathfit::kRegressionFields, &pathfit::init_regression)
                    TVX_PARAMS_Regression(PATHFIT_ARG, PATHFIT_ARG_D, PATHFIT_ARG_D, _));
    // Each bound function takes self first. The listed keyword names must follow the remaining C++
    // parameters in order, or values land in the wrong argument.
    tvx::def_method(base, "_set_cols", &pathfit::set_cols, "X"_a, "y"_a, "sample_weight"_a, "fit_args"_a,
                    "out_vars"_a);
    tvx::def_method(base, "_perf", &pathfit::perf, "estimator_"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a,
                    "val_args"_a);
    tvx::def_method(base, "_check_perf", &pathfit::check_perf, "curr_perf"_a, "estimator_"_a, "X_val"_a, "y_val"_a,
                    "sample_weight_val"_a, "val_args"_a);
    tvx::def_method(base, "_check_sign", &pathfit::check_sign, "estimator_"_a);
    tvx::def_method(base, "_check_pvalue", &pathfit::check_pvalue, "estimator_"_a);
    tvx::def_method(base, "_check_group", &pathfit::check_group, "estimator_"_a);
    tvx::def_method(base, "_check_vif", &pathfit::check_vif, "X"_a);
    tvx::def_method(base, "_check_corr", &pathfit::check_corr, "X"_a);
    tvx::def_method(base, "_check", &pathfit::check, "curr_perf"_a, "estimator_"_a, "X"_a, "X_val"_a, "y_val"_a,
                    "sample_weight_val"_a, "val_args"_a, "check_all"_a = false);
    tvx::def_method(base, "_get_coef_pos_neg", &pathfit::get_coef_pos_neg, "cols"_a);
    tvx::def_method(base, "_update_cnt_in_group", &pathfit::update_cnt_in_group, "cols"_a);
    tvx::def_method(base, "_save_cols_conflict", &pathfit::save_cols_conflict, "X"_a, "y"_a, "sample_weight"_a,
                    "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    {
        // estimator_summ has no self parameter, and search calls it as self._estimator_summ(est,
        // est_stand).
        py::cpp_function summ(&pathfit::estimator_summ, py::name("_estimator_summ"), py::scope(base),
                              "estimator_"_a, "estimator_stand"_a);
        // Wrapping the function in staticmethod keeps the instance from being passed as its first
        // argument. Class-level lookup also returns the same function object, which is what
        // summary_is_own compares by identity.
        py::setattr(base, "_estimator_summ", py::module_::import("builtins").attr("staticmethod")(summ));
    }
    tvx::def_method(base, "_report", &pathfit::report);
    tvx::def_method(base, "_add_one_var", &pathfit::add_one_var, "curr_perf"_a, "X"_a, "y"_a, "sample_weight"_a,
                    "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    tvx::def_method(base, "_add_var", &pathfit::add_var, "curr_perf"_a, "in_vars"_a, "out_vars"_a, "X"_a, "y"_a,
                    "sample_weight"_a, "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    tvx::def_method(base, "_rm_one_var", &pathfit::rm_one_var, "curr_perf"_a, "to_col"_a, "X"_a, "y"_a,
                    "sample_weight"_a, "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    tvx::def_method(base, "_rm_var", &pathfit::rm_var, "curr_perf"_a, "X"_a, "y"_a, "sample_weight"_a, "fit_args"_a,
                    "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    tvx::def_method(base, "_del_one_reasons", &pathfit::del_one_reasons, "curr_perf"_a, "to_col"_a, "in_vars"_a,
                    "X"_a, "y"_a, "sample_weight"_a, "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a,
                    "val_args"_a);
    tvx::def_method(base, "_del_reasons", &pathfit::del_reasons, "curr_perf"_a, "in_vars"_a, "X"_a, "y"_a,
                    "sample_weight"_a, "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    // The two mapping defaults are the single dicts created above and are shared by every call. A
    // None validation table makes search use the training data instead.
    tvx::def_method(base, "fit", &pathfit::fit, "X"_a, "y"_a, "sample_weight"_a = py::none(),
                    "fit_args"_a = fit_args_default, "X_val"_a = py::none(), "y_val"_a = py::none(),
                    "sample_weight_val"_a = py::none(), "val_args"_a = val_args_default);

    // ------------------------------------------------------------ LogisticReg
    object fit_args_fit = py::dict();  // the single fits' own shared default, never changed
    // The class inherits every method of _Regression and adds only its constructor, _fit and
    // predict_proba.
    object logistic = tvx::make_class(m, "LogisticReg", py::make_tuple(base));
    // The accepted names follow kLogisticFields, but call_base_init forwards the collected
    // Settings to _Regression.__init__ under the base's field names.
    tvx::def_method(logistic, "__init__", tvx::settings_method(pathfit::kLogisticFields, &call_base_init)
                    TVX_PARAMS_LogisticReg(PATHFIT_ARG, PATHFIT_ARG_D, PATHFIT_ARG_D, _));
    // The defaults let callers pass only X, y, sample_weight and fit_args. search passes
    // standardized=true for the second final fit.
    tvx::def_method(logistic, "_fit", &pathfit::logistic_fit, "X"_a, "y"_a, "sample_weight"_a = py::none(),
                    "fit_args"_a = fit_args_fit, "standardized"_a = false);
    tvx::def_method(logistic, "predict_proba", &pathfit::predict_proba, "X"_a);

    // ------------------------------------------------------------ LinearReg
    object linear = tvx::make_class(m, "LinearReg", py::make_tuple(base));
    // kLinearFields has no y_label, so that field stays unset and call_base_init supplies None.
    tvx::def_method(linear, "__init__", tvx::settings_method(pathfit::kLinearFields, &call_base_init)
                    TVX_PARAMS_LinearReg(PATHFIT_ARG, PATHFIT_ARG_D, PATHFIT_ARG_D, _));
    // The same fit_args_fit dict is the default for both estimator classes.
    tvx::def_method(linear, "_fit", &pathfit::linear_fit, "X"_a, "y"_a, "sample_weight"_a = py::none(),
                    "fit_args"_a = fit_args_fit, "standardized"_a = false);
    tvx::def_method(linear, "predict", &pathfit::predict, "X"_a);

    tvx::document(m, pathfit::kDocs);
}
