// What both flows do with a fitted model: merging its outcome into the filter results, the
// scorecard scaling and points, and the predictions of every data set. Every function reads the
// flow through attribute lookup; the module-level functions they need are handed in by the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

namespace tvx::flow {

namespace py = pybind11;

// The stepwise regression's keywords (Config.MODEL_KEYWORDS) with the flow's settings, read in that
// order; the flow's own lists of kept and fixed variables stand in for the settings user_save and
// user_set. The caller adds `results_save`.
py::dict regression_keywords(py::handle self, py::handle user_save, py::handle user_set);

// The settings user_save and user_set without the variables the filter step left out (one bin):
// the regression must not be handed a name it cannot fit. Each is the setting itself where it loses
// nothing; user_save None is an empty list (no forced variable). A fixed list that lost every name
// is a ValueError ("1662", naming `data_name`): it would turn into a stepwise search the user did
// not ask for.
std::pair<py::object, py::object> user_lists_to_fit(py::handle self, py::handle filtered, py::handle data_name);

// Runs `fit` (the stepwise search on the data set `name` of `use`, whose candidate variables are
// `candidates`) with the libraries' warnings recorded, never shown: they would break into the
// search's printed rounds, once per candidate fit. What they mean for the model is told in the
// package's words: fits that separate the classes completely, naming the candidates that separate
// that data set on their own ("1666", or "1667" where none does), and fits that did not converge
// ("1668"). A model that holds a separating variable (pvalue_max None lets it in) is named
// ("1669"). Returns what `fit` returns.
py::object fit_telling_library_warnings(py::object self, py::handle candidates, py::handle use, py::handle name,
                                        const std::function<py::object()>& fit);

// The model result merge: unless `user_set` holds entries, every left-out variable gets the "2022"
// text as the last line of its `filtered_cols` reason; every model variable without a `used_cols`
// text gets "2023".
void merge_model_result(py::object self, py::handle clf_del_cols, py::handle in_clf_cols);

// Refuses a fitted model without variables (the stepwise search let no candidate in): a card of
// it would give every record the same score, lost intercept and all. A ValueError with the text of
// `key` formatted with (number of candidates, `data_name`, the limits that turned them down, the
// records workbook `records`): each limit (a setting, with its value where it has one) with the
// number of candidates whose deletion reasons name it, most first. Returns where the model holds
// a variable (or is none: no candidate at all, which the caller refuses on its own terms).
void refuse_empty_model(py::handle self, py::handle clf, py::handle data_name, py::handle records, const char* key,
                        py::object lead = py::str(""));

// The scorecard scaling of a fitted model: B = pdo / ln 2 and basepoints = base_points +
// B ln(r / (1 - r)) - B * intercept_. A base event rate outside (0, 1) is a ValueError (message
// "1157"): every points value would be inf or NaN.
struct CardScaling {
    double B = 0.0;
    double basepoints = 0.0;
};
CardScaling card_scaling(py::handle base_points, py::handle base_event_rate, py::handle pdo, py::handle clf);

// Adds to `card` one table per model variable (coef_ order): ("Bins", "Points") taken from the
// variable's statistics table, points = -B * woe * coef + basepoints / n, rounded half to even.
// Entries are added one by one, so a failure leaves the finished ones.
void fill_card(py::dict card, const CardScaling& s, py::handle clf, py::handle bins_stat);

// The prediction map: for every data set of `datas`, key "name(use)" -> (y, total score, sample
// weight), scored with get_X_score(card, X, cores=no_cores). `preds` is set to the new mapping
// first and filled in place. `train_map` is the statistics map the card was made from: missing
// values it gives no bin of their own score with the bin they join (card_for_scoring).
void build_predictions(py::object self, py::handle get_X_score, py::handle train_map);

}  // namespace tvx::flow
