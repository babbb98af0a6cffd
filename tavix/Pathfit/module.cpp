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

// Parameters after y_label, shared by the three constructors; `save`/`set` are the class's own
// default lists (made once at load, never changed by the search).
struct CtorDefaults {
    object save, set, measure, measure_frac, pvalue_max, vif_max, corr_max;
};

// Registers __init__ on cls with y_label first and the remaining keywords in the order f must
// accept them, since pybind passes the arguments to f by position. coef_sign and cnt_in_group
// default to pathfit::fresh_default(), evaluated once here. fea_cnt defaults to 15 and
// results_save to None.
template <class F>
void def_init(object cls, F&& f, const CtorDefaults& d) {
    tvx::def_method(cls, "__init__", std::forward<F>(f), py::arg("y_label") = py::none(),
                    py::arg("user_save_cols") = d.save, py::arg("user_set_cols") = d.set,
                    py::arg("measure") = d.measure, py::arg("measure_frac") = d.measure_frac,
                    py::arg("pvalue_max") = d.pvalue_max, py::arg("vif_max") = d.vif_max,
                    py::arg("corr_max") = d.corr_max, py::arg("coef_sign") = pathfit::fresh_default(),
                    py::arg("default_coef_sign") = py::none(), py::arg("X_group_format") = py::none(),
                    py::arg("cnt_in_group") = pathfit::fresh_default(), py::arg("default_cnt_in_group") = py::none(),
                    py::arg("fea_cnt") = 15, py::arg("results_save") = py::none());
}

// Forwards every argument by position to _Regression.__init__, so the parameter order here must
// match both def_init's keyword order and the base initializer's. coef_sign and cnt_in_group pass
// through pathfit::fresh_or, so the shared registration default is never stored on an instance.
object call_base_init(object self, object y_label, object save, object set, object measure, object frac,
                      object pmax, object vmax, object cmax, object sign, object dsign, object gfmt, object cnt,
                      object dcnt, object fea, object res) {
    // coef_sign / cnt_in_group omitted by the caller become a new mapping of this estimator
    pathfit::pf("_Regression").attr("__init__")(self, y_label, save, set, measure, frac, pmax, vmax, cmax,
                                                pathfit::fresh_or(sign), dsign, gfmt, pathfit::fresh_or(cnt), dcnt,
                                                fea, res);
    // Python's __init__ must return None; any other value makes instance creation raise TypeError.
    return py::none();
}

}  // namespace

// Binds numpy, pandas, statsmodels.api and scipy.stats as module attributes at import time. If any
// of them cannot be imported, importing this module fails.
TVX_MODULE(Pathfit, m) {
    m.doc() = "Bidirectional stepwise logistic and linear regression";
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("sm") = py::module_::import("statsmodels.api");
    m.attr("stats") = py::module_::import("scipy.stats");
    // tavix.Index and tavix.Tool must be importable first. Their attributes are bound here as
    // objects, so a later rebinding inside those modules is not seen through this module.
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
    // These dict objects become the keyword defaults of fit below. Every call that omits fit_args
    // or val_args receives the same object.
    object val_args_default = py::dict();

    m.def("_estimator_cols", &pathfit::estimator_cols, "estimator_"_a);

    // ------------------------------------------------------------ _Regression
    object base = tvx::make_class(m, "_Regression");
    // The base class uses init_regression directly. Its defaults are measure None, measure_frac 1,
    // pvalue_max 0.01, vif_max 3 and corr_max 0.6. Each subclass registers its own __init__ with
    // different defaults.
    def_init(base, &pathfit::init_regression,
             CtorDefaults{py::list(), py::list(), py::none(), py::int_(1), py::float_(0.01), py::int_(3),
                          py::float_(0.6)});
    // The private helpers below are bound as instance methods, so each receives the estimator as
    // self ahead of the listed keywords.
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
    // check_all defaults to false; every other argument must be passed.
    tvx::def_method(base, "_check", &pathfit::check, "curr_perf"_a, "estimator_"_a, "X"_a, "X_val"_a, "y_val"_a,
                    "sample_weight_val"_a, "val_args"_a, "check_all"_a = false);
    tvx::def_method(base, "_get_coef_pos_neg", &pathfit::get_coef_pos_neg, "cols"_a);
    tvx::def_method(base, "_update_cnt_in_group", &pathfit::update_cnt_in_group, "cols"_a);
    tvx::def_method(base, "_save_cols_conflict", &pathfit::save_cols_conflict, "X"_a, "y"_a, "sample_weight"_a,
                    "fit_args"_a, "X_val"_a, "y_val"_a, "sample_weight_val"_a, "val_args"_a);
    {
        // Built without a self parameter and wrapped in staticmethod, so calling it through an
        // instance does not insert the instance as estimator_.
        py::cpp_function summ(&pathfit::estimator_summ, py::name("_estimator_summ"), py::scope(base),
                              "estimator_"_a, "estimator_stand"_a);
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
    // Only X and y are required. The validation arguments default to None, and the two argument
    // mappings default to the shared dicts above.
    tvx::def_method(base, "fit", &pathfit::fit, "X"_a, "y"_a, "sample_weight"_a = py::none(),
                    "fit_args"_a = fit_args_default, "X_val"_a = py::none(), "y_val"_a = py::none(),
                    "sample_weight_val"_a = py::none(), "val_args"_a = val_args_default);

    // ------------------------------------------------------------ LogisticReg
    object fit_args_fit = py::dict();  // the single fits' own shared default, never changed
    // LogisticReg is a subclass of _Regression through the bases tuple, so every method registered
    // on base is inherited. Its defaults differ from the base: measure "roc_auc", pvalue_max 0.05
    // and corr_max 0.7.
    object logistic = tvx::make_class(m, "LogisticReg", py::make_tuple(base));
    def_init(logistic, &call_base_init,
             CtorDefaults{py::list(), py::list(), py::str("roc_auc"), py::int_(1), py::float_(0.05), py::int_(3),
                          py::float_(0.7)});
    // fit_args_fit is one dict shared as the default of both subclasses' _fit. standardized
    // defaults to false.
    tvx::def_method(logistic, "_fit", &pathfit::logistic_fit, "X"_a, "y"_a, "sample_weight"_a = py::none(),
                    "fit_args"_a = fit_args_fit, "standardized"_a = false);
    tvx::def_method(logistic, "predict_proba", &pathfit::predict_proba, "X"_a);

    // ------------------------------------------------------------ LinearReg
    object linear = tvx::make_class(m, "LinearReg", py::make_tuple(base));
    // LinearReg's initializer takes no y_label and always passes None for it. The list defaults of
    // user_save_cols and user_set_cols are created once here and shared by every instance that
    // omits them.
    tvx::def_method(
        linear, "__init__",
        [](object self, object save, object set, object measure, object frac, object pmax, object vmax, object cmax,
           object sign, object dsign, object gfmt, object cnt, object dcnt, object fea, object res) {
            return call_base_init(self, py::none(), save, set, measure, frac, pmax, vmax, cmax, sign, dsign, gfmt,
                                  cnt, dcnt, fea, res);
        },
        "user_save_cols"_a = py::list(), "user_set_cols"_a = py::list(), "measure"_a = "r2", "measure_frac"_a = 1,
        "pvalue_max"_a = 0.05, "vif_max"_a = 3, "corr_max"_a = 0.7, "coef_sign"_a = pathfit::fresh_default(),
        "default_coef_sign"_a = py::none(), "X_group_format"_a = py::none(),
        "cnt_in_group"_a = pathfit::fresh_default(), "default_cnt_in_group"_a = py::none(), "fea_cnt"_a = 15,
        "results_save"_a = py::none());
    // Same signature as LogisticReg._fit, so base-class code can call _fit on either subclass
    // alike.
    tvx::def_method(linear, "_fit", &pathfit::linear_fit, "X"_a, "y"_a, "sample_weight"_a = py::none(),
                    "fit_args"_a = fit_args_fit, "standardized"_a = false);
    tvx::def_method(linear, "predict", &pathfit::predict, "X"_a);

    // Runs after every class and function above has been registered on m.
    tvx::document(m, pathfit::kDocs);
}
