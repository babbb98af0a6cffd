// The search context of one boosting search: the metric callbacks handed to the tuning library
// and the candidate list they fill. The callbacks are bound methods of a context object, so they
// pickle by name together with what the search has gathered so far.
#include "pyhelpers.hpp"
#include "tree.hpp"

using namespace pybind11::literals;

namespace tree {

namespace {

enum class Measure { auc, ks };

// Second column of the estimator's class probabilities: the event (class 1).
py::object event_proba(py::handle estimator, py::handle X) {
    py::object proba = estimator.attr("predict_proba")(X);
    return proba[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
}

py::object run_metric(py::object self, Measure kind, py::object X_val, py::object y_val, py::object estimator,
                      py::object X_train, py::object y_train, py::object weight_val, py::object weight_train) {
    // The record the candidates are refitted on. KS waits for a trial trained on every training
    // row; AUC takes the first trial's data, whatever its size.
    py::object dats = self.attr("dats");
    if (py::len(dats) == 0) {
        bool record = kind == Measure::auc ||
                      tvx::py_equal(X_train.attr("shape")[py::int_(0)],
                                    self.attr("train_X").attr("shape")[py::int_(0)]);
        if (record) dats.attr("append")(py::make_tuple(X_train, y_train, weight_train));
    }

    py::object measure = tree_attr(kind == Measure::auc ? "AUC" : "KS");
    py::object perf_train = measure(y_train, event_proba(estimator, X_train), "sample_weight"_a = weight_train);
    py::object perf_val = measure(y_val, event_proba(estimator, X_val), "sample_weight"_a = weight_val);

    py::object gap = tree_attr("np").attr("abs")(perf_train - perf_val);
    py::object lead = kind == Measure::auc ? perf_val - self.attr("base_auc") : perf_val;
    py::object score = lead * self.attr("variance_level") - gap;
    py::object loss = py::int_(1) - score;

    // The trial's fitted classifier travels with its candidate: it is the model the measures above
    // describe (its settings, its seed, the rows it was trained on), so it is the one returned.
    self.attr("_r")(loss, perf_train, perf_val, estimator.attr("params"), estimator.attr("model"));
    return py::make_tuple(loss, py::dict());
}

}  // namespace

py::object tree_attr(const char* name) { return tvx::module_attr("tavix.Tree", name); }

py::object import_extra(const char* module, const char* function) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // The module that is missing may be one the extra's package needs itself.
        py::object missing = e.value().attr("name");
        if (missing.is_none()) missing = py::str(module);
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)(
            tvx::msgn("1169", py::make_tuple(function, missing)), "name"_a = missing);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_ModuleNotFoundError, error.ptr());
        throw py::error_already_set();
    }
}

py::object context_init(py::object self, py::object train_X, py::object cands_num, py::object variance_level) {
    self.attr("train_X") = train_X;
    self.attr("cands_num") = cands_num;
    self.attr("variance_level") = variance_level;
    self.attr("base_auc") = py::float_(0.5);
    self.attr("dats") = py::list();
    self.attr("rs") = py::list();
    self.attr("models") = py::list();
    return py::none();
}

py::object metric_auc(py::object self, py::object X_val, py::object y_val, py::object estimator, py::object,
                      py::object X_train, py::object y_train, py::object weight_val, py::object weight_train,
                      py::args) {
    return run_metric(self, Measure::auc, X_val, y_val, estimator, X_train, y_train, weight_val, weight_train);
}

py::object metric_ks(py::object self, py::object X_val, py::object y_val, py::object estimator, py::object,
                     py::object X_train, py::object y_train, py::object weight_val, py::object weight_train,
                     py::args) {
    return run_metric(self, Measure::ks, X_val, y_val, estimator, X_train, y_train, weight_val, weight_train);
}

py::object file_candidate(py::object self, py::object m, py::object perf_train, py::object perf_val,
                          py::object params, py::object model) {
    // `models` holds (loss, model) beside each entry of `rs` and takes the same steps, so the same
    // stable sort on the same losses keeps the two lists in step.
    py::object rs = self.attr("rs");
    py::object models = self.attr("models");
    py::tuple entry = py::make_tuple(m, perf_train, perf_val, params);
    py::tuple kept_model = py::make_tuple(m, model);
    py::object size = py::int_(py::len(rs));
    if (tvx::py_compare(size, self.attr("cands_num"), Py_LT)) {
        rs.attr("append")(entry);
        models.attr("append")(kept_model);
    } else if (py::len(rs) > 0) {
        // Full list: a newcomer enters only when strictly better than the worst kept. A list that
        // may hold no candidate at all (cands_num below 1) stays empty.
        py::object last = rs[py::int_(-1)];
        if (tvx::py_compare(m, py::object(last[py::int_(0)]), Py_LT)) {
            rs[py::int_(-1)] = entry;
            models[py::int_(-1)] = kept_model;
        }
    }
    // list.sort is stable: equal losses keep their filing order.
    py::object by_loss = py::module_::import("operator").attr("itemgetter")(0);
    rs.attr("sort")("key"_a = by_loss);
    models.attr("sort")("key"_a = by_loss);
    return py::none();
}

}  // namespace tree
