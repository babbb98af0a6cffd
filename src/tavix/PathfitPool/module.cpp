// Module PathfitPool: the legacy bidirectional stepwise regression whose candidate fits run in a
// pool of worker processes. This file only registers the module's imports, classes and functions;
// the behaviour lives in the files beside it.
#include <pybind11/pybind11.h>

#include "docs.hpp"
#include "model_parameters.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "settings_fields.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using py::object;

namespace {

// The settings table's default of each setting the stepwise regressions take, by setting name.
#define POOL_TABLE_MEMBER(C, setting, value) object setting = tvx::as_object(value);
struct TableDefaults {
    TVX_MODEL_SETTING_DEFAULTS(POOL_TABLE_MEMBER, _)
};
#undef POOL_TABLE_MEMBER

// The defaults of one constructor, each written here once: the settings table's where the pool
// regression agrees with it, its own otherwise. The objects are made once per class and shared by
// every construction that leaves the parameter out.
struct Defaults : TableDefaults {
    object pool_corr_max = py::float_(0.8);  // looser than the flows' corr_max, kept apart from it
    object iter_num;
    object measure;
    Defaults(object measure_, int iter_num_) : iter_num(py::int_(iter_num_)), measure(std::move(measure_)) {
        pool::register_default_sign(coef_sign);
    }
};
constexpr int kBaseIterNum = 15;
constexpr int kIterNum = 20;

// The constructors' parameter list with the class's defaults `d`; TARGET(...) stands for the two
// parameters only the classes that may recode a binary target take (y_label, measure_frac).
#define POOL_WITH(...) __VA_ARGS__
#define POOL_WITHOUT(...)
#define POOL_PARAMS(d, TARGET)                                                                                     \
    "X"_a, "y"_a, TARGET("y_label"_a = d.y_label, ) "user_save_cols"_a = d.user_save,                               \
        "user_set_cols"_a = d.user_set, "fit_weight"_a = py::none(), "measure"_a = d.measure,                      \
        "measure_weight"_a = py::none(), TARGET("measure_frac"_a = d.measure_frac, ) "measure_X"_a = py::none(),    \
        "measure_y"_a = py::none(), "kw_measure_args"_a = py::none(), "pvalue_max"_a = d.pvalue_max,               \
        "vif_max"_a = d.vif_max, "corr_max"_a = d.pool_corr_max, "coef_sign"_a = d.coef_sign,                      \
        "default_coef_sign"_a = d.default_coef_sign, "iter_num"_a = d.iter_num,                                    \
        "kw_algorithm_class_args"_a = py::none(), "n_core"_a = py::none(), "results_save"_a = py::none(),          \
        "exc_group"_a = py::none()

void call_base(object self, py::dict kw) {
    object init = pool::pp("Regression").attr("__init__");
    PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void init_logistic(object self, object X, object y, object y_label, object user_save_cols, object user_set_cols,
                   object fit_weight, object measure, object measure_weight, object measure_frac, object measure_X,
                   object measure_y, object kw_measure_args, object pvalue_max, object vif_max, object corr_max,
                   object coef_sign, object default_coef_sign, object iter_num, object kw_algorithm_class_args,
                   object n_core, object results_save, object exc_group) {
    py::dict kw("X"_a = X, "y"_a = y, "y_label"_a = y_label, "user_save_cols"_a = user_save_cols,
                "user_set_cols"_a = user_set_cols, "fit_weight"_a = fit_weight, "measure"_a = measure,
                "measure_weight"_a = measure_weight, "measure_frac"_a = measure_frac, "measure_X"_a = measure_X,
                "measure_y"_a = measure_y, "kw_measure_args"_a = kw_measure_args, "pvalue_max"_a = pvalue_max,
                "vif_max"_a = vif_max, "corr_max"_a = corr_max, "coef_sign"_a = coef_sign,
                "default_coef_sign"_a = default_coef_sign, "iter_num"_a = iter_num,
                "kw_algorithm_class_args"_a = kw_algorithm_class_args, "n_core"_a = n_core,
                "results_save"_a = results_save, "exc_group"_a = exc_group);
    call_base(self, kw);
    if (tvx::target_as_is(y_label)) return;
    py::setattr(self, "y", tvx::recoded_target(self.attr("y"), y_label, pool::pp("trans_y")));
}

void init_linear(object self, object X, object y, object user_save_cols, object user_set_cols, object fit_weight,
                 object measure, object measure_weight, object measure_X, object measure_y, object kw_measure_args,
                 object pvalue_max, object vif_max, object corr_max, object coef_sign, object default_coef_sign,
                 object iter_num, object kw_algorithm_class_args, object n_core, object results_save,
                 object exc_group) {
    py::dict kw("X"_a = X, "y"_a = y, "y_label"_a = py::none(), "user_save_cols"_a = user_save_cols,
                "user_set_cols"_a = user_set_cols, "fit_weight"_a = fit_weight, "measure"_a = measure,
                "measure_weight"_a = measure_weight, "measure_X"_a = measure_X, "measure_y"_a = measure_y,
                "kw_measure_args"_a = kw_measure_args, "pvalue_max"_a = pvalue_max, "vif_max"_a = vif_max,
                "corr_max"_a = corr_max, "coef_sign"_a = coef_sign, "default_coef_sign"_a = default_coef_sign,
                "iter_num"_a = iter_num, "kw_algorithm_class_args"_a = kw_algorithm_class_args,
                "n_core"_a = n_core, "results_save"_a = results_save, "exc_group"_a = exc_group);
    call_base(self, kw);
}

}  // namespace

TVX_MODULE(PathfitPool, m) {
    m.doc() = "The older stepwise regression, whose candidate fits run in a pool of worker processes";
    // The pools' own module, loaded with this one: its hooks (a fork, the interpreter's exit) hold from
    // here on. It starts no fork server: that starts at the first pool that is the server's own.
    py::module_::import("tavix._pools");
    // Imports, in the order the module has always bound them.
    py::module_ glm = py::module_::import("statsmodels.genmod.generalized_linear_model");
    py::module_ families = py::module_::import("statsmodels.genmod.families");
    m.attr("GLM") = glm.attr("GLM");
    m.attr("Binomial") = families.attr("Binomial");
    // The logit link (the library's current class name; the lower-case alias is deprecated).
    m.attr("logit") = families.attr("links").attr("Logit");
    m.attr("sm") = py::module_::import("statsmodels.api");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("repeat") = py::module_::import("itertools").attr("repeat");
    py::module_ index = py::module_::import("tavix.Index");
    m.attr("KS") = index.attr("KS");
    m.attr("VIF") = index.attr("VIF");
    m.attr("SCORERS") = index.attr("SCORERS");
    m.attr("Pool") = py::module_::import("multiprocessing").attr("Pool");
    m.attr("math") = py::module_::import("math");
    m.attr("os") = py::module_::import("os");
    m.attr("stats") = py::module_::import("scipy.stats");
    m.attr("trans_y") = py::module_::import("tavix.Tool").attr("trans_y");
    m.attr("wording") = tvx::module_attr("tavix", "wording");

    // ------------------------------------------------------------ Regression
    object base = tvx::make_class(m, "Regression");
    {
        Defaults d(py::none(), kBaseIterNum);
        tvx::def_method(base, "__init__", &pool::init_regression, POOL_PARAMS(d, POOL_WITH));
    }
    tvx::def_method(base, "_check", &pool::check, "clf"_a, "in_vars"_a, "current_perf"_a);
    tvx::def_method(base, "_add_var", &pool::add_var, "args"_a);
    tvx::def_method(base, "_rm_var", &pool::rm_var, "args"_a);
    tvx::def_method(base, "_del_reason", &pool::del_reason, "args"_a);
    tvx::def_method(base, "fit", &pool::fit);

    // ------------------------------------------------------------ LogisticReg
    object logistic = tvx::make_class(m, "LogisticReg", py::make_tuple(base));
    {
        Defaults d(py::str("aic"), kIterNum);
        tvx::def_method(logistic, "__init__", &init_logistic, POOL_PARAMS(d, POOL_WITH));
    }
    tvx::def_method(logistic, "_regression", &pool::logistic_regression, "in_vars"_a, "standardized"_a = false);

    // ------------------------------------------------------------ LinearReg
    object linear = tvx::make_class(m, "LinearReg", py::make_tuple(base));
    {
        Defaults d(py::str("r2"), kIterNum);
        tvx::def_method(linear, "__init__", &init_linear, POOL_PARAMS(d, POOL_WITHOUT));
    }
    tvx::def_method(linear, "_regression", &pool::linear_regression, "in_vars"_a, "standardized"_a = false);

    m.def("_clf_cols", &pool::clf_cols, "clf"_a);
    // The pool's initializer and task: module functions, so that they pickle by name.
    m.def("_start_worker", &pool::start_worker, "regression"_a);
    m.def("_run_task", &pool::run_task, "task"_a);

    tvx::document(m, pool::kDocs);
}
