// auto_xgb: hyper-parameter search of depth-limited gradient-boosted trees through flaml, steered by
// a loss that penalises the train/validation gap, then a refit of every kept candidate.
#include "pyhelpers.hpp"
#include "tree.hpp"

using namespace pybind11::literals;

namespace tree {

namespace {

// y_label that already names 0 the non-event and 1 the event ("unevent" is looked up first).
bool maps_to_binary(py::handle y_label) {
    if (!tvx::py_equal(y_label[py::str("unevent")], py::int_(0))) return false;
    return tvx::py_equal(y_label[py::str("event")], py::int_(1));
}

// Weights of every row of y, in y's row order: ones of y's data type when none are given.
py::object weights_for(py::object w, py::object y) {
    if (w.is_none()) return tree_attr("pd").attr("Series")(1, "index"_a = y.attr("index"), "dtype"_a = y.attr("dtype"));
    return w.attr("loc")[y.attr("index")];
}

// "train_%s" % (metric,): the performance keys carry the metric's text as the caller wrote it.
py::object keyed(const char* format, py::handle metric) {
    PyObject* r = PyNumber_Remainder(py::str(format).ptr(), py::make_tuple(metric).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object auto_xgb(py::object train_X, py::object train_y, py::object val_X, py::object val_y, py::object train_w,
                    py::object val_w, py::object metric, py::object cost_time, py::object cands_num,
                    py::object variance_level, py::object y_label) {
    py::object raw_train_y = train_y, raw_val_y = val_y, given_train_w = train_w, given_val_w = val_w;

    // 1. Targets to 1 (event) and 0 (non-event). A missing validation target is left for the
    //    validation check below to report.
    if (!y_label.is_none() && !maps_to_binary(y_label)) {
        py::object trans_y = tree_attr("trans_y");
        train_y = train_y.attr("apply")(trans_y, "y_label"_a = y_label);
        if (!val_y.is_none()) val_y = val_y.attr("apply")(trans_y, "y_label"_a = y_label);
    }

    // 2-3. The search context and its callback for the chosen measure.
    py::object context = tree_attr("_SearchContext")(train_X, cands_num, variance_level);
    py::object metric_callback;
    if (py::isinstance<py::str>(metric)) {
        py::object lowered = metric.attr("lower")();
        if (tvx::py_equal(lowered, py::str("auc"))) metric_callback = context.attr("_metric_auc");
        else if (tvx::py_equal(lowered, py::str("ks"))) metric_callback = context.attr("_metric_ks");
    }
    if (!metric_callback) tvx::raise(PyExc_Exception, tvx::msg1("1166", metric));

    // 4-6. Weights, validation data.
    train_w = weights_for(train_w, train_y);
    if (val_X.is_none() || val_y.is_none()) tvx::raise(PyExc_Exception, tvx::msg("1168"));
    val_w = weights_for(val_w, val_y);

    // Nothing the search cannot run with reaches it: the library would find most faults only after
    // the whole budget, some never.
    check_settings(cost_time, cands_num, variance_level);
    val_X = checked_data(train_X, val_X, train_y, val_y, raw_train_y, raw_val_y, train_w, val_w, given_train_w,
                         given_val_w, y_label);

    // 7. The search. The callback is called one trial at a time, in this thread.
    py::object automl = import_extra("flaml", "auto_xgb").attr("AutoML")();
    // The learner's own package, missing, would fail each trial inside the library.
    import_extra("xgboost", "auto_xgb");
    py::dict fit_args;
    fit_args["X_train"] = train_X;
    fit_args["y_train"] = train_y;
    fit_args["sample_weight"] = train_w;
    fit_args["X_val"] = val_X;
    fit_args["y_val"] = val_y;
    fit_args["sample_weight_val"] = val_w;
    fit_args["verbose"] = 0;
    fit_args["estimator_list"] = py::list(py::make_tuple("xgb_limitdepth"));
    fit_args["task"] = "classification";
    fit_args["n_jobs"] = -1;
    fit_args["metric"] = metric_callback;
    fit_args["retrain_full"] = false;
    fit_args["keep_search_state"] = true;
    fit_args["time_budget"] = cost_time;
    fit_args["seed"] = 0;
    fit_args["skip_transform"] = true;
    automl.attr("fit")(**fit_args);

    // 8. Results. Each candidate's classifier is its trial's own fitted model, so the measures
    //    reported are that classifier's; a refit would draw another seed and other rows.
    py::list perf_cands, params_cands, clf_cands, vars_cands;
    py::object candidates = context.attr("rs");
    py::object models = context.attr("models");
    // Variable names as the caller titled them (xgboost keeps every title as text).
    py::object titles = train_X.attr("columns").attr("to_numpy")();

    py::object priority = tvx::msg("Suggesting priority");
    py::object variable_count = tvx::msg("Count of variables");
    py::object abs_fn = py::module_::import("builtins").attr("abs");
    for (py::size_t k = 0; k < py::len(candidates); ++k) {
        py::object r = candidates[py::int_(k)];
        py::object perf_train = r[py::int_(1)], perf_val = r[py::int_(2)], params = r[py::int_(3)];

        py::dict perf;
        perf[priority] = k + 1;
        perf[keyed("train_%s", metric)] = perf_train;
        perf[keyed("val_%s", metric)] = perf_val;
        perf[py::str("|train - val|")] = abs_fn(perf_train - perf_val);
        perf_cands.append(perf);
        params_cands.append(params);

        py::object clf = models[py::int_(k)][py::int_(1)];
        clf_cands.append(clf);

        PyObject* above = PyObject_RichCompare(clf.attr("feature_importances_").ptr(), py::int_(0).ptr(), Py_GT);
        if (!above) throw py::error_already_set();
        py::object used = py::reinterpret_steal<py::object>(above);
        perf[variable_count] = py::int_(used.attr("sum")());
        vars_cands.append(titles[used]);
    }
    return py::make_tuple(perf_cands, params_cands, clf_cands, vars_cands);
}

}  // namespace tree
