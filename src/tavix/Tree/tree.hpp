// Gradient-boosting tuning: the boosting search (auto_xgb), its per-search context with the metric
// callbacks that the tuning library calls, and the parameter plots of a search's results.
#pragma once

#include <pybind11/pybind11.h>

namespace tree {

namespace py = pybind11;

// `tavix.Tree.<name>`, looked up at call time so that replacing a module attribute takes effect.
py::object tree_attr(const char* name);

// `import <module>` for `function` (auto_xgb, param_plot), whose module comes with the `tree` extra:
// where the module or one it needs is missing, a ModuleNotFoundError saying which extra to install,
// the import's own error as its cause.
py::object import_extra(const char* module, const char* function);

// ------------------------------------------------------------------ search context (context.cpp)

// _SearchContext.__init__: base_auc 0.5, empty recorded training data `dats`, candidate list `rs`
// and kept trial models `models`, and the search's training table, candidate count and validation weight.
py::object context_init(py::object self, py::object train_X, py::object cands_num, py::object variance_level);
// The tuning library's loss for one trial: measures on training and validation data, the gap
// penalised score v, the trial filed as a candidate; returns (1 - v, {}).
py::object metric_auc(py::object self, py::object X_val, py::object y_val, py::object estimator, py::object labels,
                      py::object X_train, py::object y_train, py::object weight_val, py::object weight_train,
                      py::args rest);
py::object metric_ks(py::object self, py::object X_val, py::object y_val, py::object estimator, py::object labels,
                     py::object X_train, py::object y_train, py::object weight_val, py::object weight_train,
                     py::args rest);
// Files (m, perf_train, perf_val, params) in the candidate list: at most cands_num entries, by
// loss ascending, earlier filings first among equal losses; the trial's fitted model is kept in
// `models` at the same position.
py::object file_candidate(py::object self, py::object m, py::object perf_train, py::object perf_val,
                          py::object params, py::object model);

// ------------------------------------------------------------------ checks before the search (checks.cpp)

// Refuses (ValueError, naming the setting) a budget, a candidate count or a validation weight the
// search cannot run with.
void check_settings(py::handle cost_time, py::handle cands_num, py::handle variance_level);
// Refuses tables, targets (as given, before their recoding) and weights (as aligned with the
// targets; given_* as the caller passed them) that the search cannot use; returns val_X with the
// columns of train_X, taken by title.
py::object checked_data(py::object train_X, py::object val_X, py::handle train_y, py::handle val_y,
                        py::handle raw_train_y, py::handle raw_val_y, py::handle train_w, py::handle val_w,
                        py::handle given_train_w, py::handle given_val_w, py::handle y_label);

// ------------------------------------------------------------------ boosting search (search.cpp)

py::object auto_xgb(py::object train_X, py::object train_y, py::object val_X, py::object val_y, py::object train_w,
                    py::object val_w, py::object metric, py::object cost_time, py::object cands_num,
                    py::object variance_level, py::object y_label);

// ------------------------------------------------------------------ parameter plots (plots.cpp)

// Grid of per-parameter score lines (diagonal) and pairwise heat maps of the mean test score (below)
// and the train - test gap (above). Draws into a new pyplot figure and returns None.
py::object param_plot(py::object cv_results_, py::object figsize, py::object stats);

}  // namespace tree
