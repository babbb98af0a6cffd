// Construction of Regression: the stored settings, the completed coefficient signs, the measure
// arguments and the number of worker processes; and the target recoding of LogisticReg.
#include <vector>

#include "pool.hpp"
#include "weights.hpp"

namespace pool {

namespace {

// The constructors' shared default mappings for coef_sign (one per class, alive for the process).
std::vector<PyObject*>& default_signs() {
    static std::vector<PyObject*> signs;
    return signs;
}

bool is_default_sign(py::handle mapping) {
    for (PyObject* d : default_signs())
        if (d == mapping.ptr()) return true;
    return false;
}

long processors() { return pp("os").attr("cpu_count")().cast<long>(); }

}  // namespace

void register_default_sign(py::handle mapping) {
    mapping.inc_ref();  // kept for the life of the process, like the default itself
    default_signs().push_back(mapping.ptr());
}

// None: all processors but one; 1 or more: as given, at most the processors; a share in (0, 1):
// that share of the processors, rounded up; negative: the processors less |n|. Never below one
// process.
py::object resolve_n_core(py::object n_core) {
    if (n_core.is_none()) {
        long n = processors() - 1;
        return py::int_(n < 1 ? 1 : n);
    }
    if (tvx::py_compare(n_core, py::int_(processors()), Py_GT)) return py::int_(tvx::pool_workers(processors(), -1));
    if (tvx::py_compare(n_core, py::int_(1), Py_GE)) return n_core;
    if (tvx::py_compare(n_core, py::int_(0), Py_GT)) {
        PyObject* share = PyNumber_Multiply(py::int_(processors()).ptr(), n_core.ptr());
        if (!share) throw py::error_already_set();
        py::object n = pp("math").attr("ceil")(py::reinterpret_steal<py::object>(share));
        return tvx::py_compare(n, py::int_(1), Py_LT) ? py::int_(1) : n;
    }
    if (tvx::py_compare(n_core, py::int_(0), Py_LT)) return py::int_(tvx::resolve_cores(n_core));
    return py::int_(1);  // 0 (or a value no rule takes): the calling process alone
}

void init_regression(py::object self, py::object X, py::object y, py::object y_label, py::object user_save_cols,
                     py::object user_set_cols, py::object fit_weight, py::object measure, py::object measure_weight,
                     py::object measure_frac, py::object measure_X, py::object measure_y, py::object kw_measure_args,
                     py::object pvalue_max, py::object vif_max, py::object corr_max, py::object coef_sign,
                     py::object default_coef_sign, py::object iter_num, py::object kw_algorithm_class_args,
                     py::object n_core, py::object results_save, py::object exc_group) {
    (void)y_label;  // only the logistic variant reads it
    tvx::check_weights(fit_weight, py::str("fit_weight"));
    tvx::check_weights(measure_weight, py::str("measure_weight"));
    py::setattr(self, "X", X);
    py::setattr(self, "y", y);
    py::setattr(self, "user_save_cols", user_save_cols);
    py::setattr(self, "user_set_cols", user_set_cols);
    py::setattr(self, "fit_weight", fit_weight);
    py::setattr(self, "measure", measure);
    py::setattr(self, "measure_frac", measure_frac);
    py::setattr(self, "measure_X", measure_X.is_none() ? X : measure_X);
    py::setattr(self, "measure_y", measure_y.is_none() ? y : measure_y);

    py::dict kw;
    kw["sample_weight"] = measure_weight;
    if (!kw_measure_args.is_none()) kw.attr("update")(kw_measure_args);
    py::setattr(self, "kw_measure_args", kw);

    py::setattr(self, "pvalue_max", pvalue_max);
    py::setattr(self, "vif_max", vif_max);
    py::setattr(self, "corr_max", corr_max);

    // A caller's own mapping comes back completed; an omitted one is never the shared default, so
    // signs completed for one table cannot leak into a later, unrelated regression.
    if (coef_sign.is_none() || is_default_sign(coef_sign)) coef_sign = py::dict();
    py::setattr(self, "coef_sign", coef_sign);
    if (!default_coef_sign.is_none()) {
        for (auto col : X.attr("columns")) {
            if (!tvx::py_truthy(coef_sign.attr("__contains__")(col))) coef_sign[col] = default_coef_sign;
        }
    }

    py::setattr(self, "iter_num", iter_num);
    py::setattr(self, "kw_algorithm_class_args", kw_algorithm_class_args);
    py::setattr(self, "n_core", resolve_n_core(n_core));
    py::setattr(self, "results_save", results_save);
    py::setattr(self, "exc_group", exc_group);
}

}  // namespace pool
