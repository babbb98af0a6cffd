// Docstrings of module Tree's functions (signatures come from the registration).
#pragma once

#include "docstrings.hpp"

namespace tree {

// Each entry pairs a function name with its docstring. The limits stated here match the ones
// checks.cpp enforces (cost_time and variance_level finite and above 0, cands_num a whole number
// of at least 1, no '[', ']' or '<' in titles), so changing one means changing the other. The
// score formula can be traced through run_metric in context.cpp: with a validation AUC of 0.75, a
// training AUC of 0.80 and variance_level 1, v = 0.25 * 1 - 0.05 = 0.20, which gives a loss of
// 0.80.
inline constexpr tvx::Doc kDocs[] = {
    {"auto_xgb",
     "Searches depth-limited gradient-boosted tree classifiers with flaml under a time budget and\n"
     "returns the best configurations with their fitted xgboost XGBClassifier. The search minimises\n"
     "1 - v, v = validation measure (less 0.5 for AUC) * variance_level - |train measure - validation\n"
     "measure|, so that configurations whose training and validation results lie close are preferred.\n"
     "Needs the `tree` extra (flaml, xgboost).\n"
     "\n"
     "Each returned classifier is the model its search trial fitted: its hyper-parameters with the\n"
     "trial's own random_state, trained on the rows the trial used (every training row, or for the\n"
     "early trials on a training table above 40,000 rows a sample of them), so the measures reported\n"
     "for it are its own. Nothing is refitted: the call ends with the search, about cost_time seconds\n"
     "after the start. Which configurations are tried depends on the time each trial takes, so two\n"
     "runs, even on the same data, may return different candidates.\n"
     "\n"
     "Parameters\n"
     "  train_X: training table (pandas DataFrame) of numeric columns (numbers or booleans, missing\n"
     "      values allowed, no infinite ones), with distinct column titles free of '[', ']' and '<':\n"
     "      encode text and categorical columns first, e.g. as WOE.\n"
     "  train_y: training target, a Series with one value per row of train_X: the two classes of\n"
     "      y_label, both present, no missing value.\n"
     "  val_X, val_y: validation table (every column of train_X, taken by title) and target (as\n"
     "      train_y); both are required.\n"
     "  train_w, val_w: row weights (numeric Series labelled by row, each label once, at least 0 and\n"
     "      not all 0); None gives every row the weight 1.\n"
     "  metric: 'auc' or 'ks', in any letter case.\n"
     "  cost_time: time budget of the search, in seconds: a finite number above 0.\n"
     "  cands_num: most configurations returned, a whole number of at least 1.\n"
     "  variance_level: weight of the validation measure in the score, a finite number above 0.\n"
     "  y_label: {'unevent': value, 'event': value}, the raw target values; None means 0 and 1.\n"
     "  Faulty settings and data are refused with a ValueError before the search starts; a metric\n"
     "  other than 'auc' or 'ks', and val_X or val_y missing, with a plain Exception.\n"
     "\n"
     "Returns\n"
     "  (perf_cands, params_cands, clf_cands, vars_cands), four lists in the same order, best first:\n"
     "  per candidate a mapping of its priority, training and validation measures, their gap and its\n"
     "  count of variables; its hyper-parameters; its fitted XGBClassifier; the titles (as in train_X)\n"
     "  of the variables whose importance in it is above 0."},
    {"param_plot",
     "Draws the results of a hyper-parameter search as a grid with one row and one column per\n"
     "parameter: on the diagonal the mean test and train scores and their signed gap against the\n"
     "parameter's values, below it heat maps of the mean test score over two parameters, above it\n"
     "heat maps of the gap. Needs the `tree` extra (matplotlib, seaborn).\n"
     "\n"
     "Parameters\n"
     "  cv_results_: the search results, such as a scikit-learn search's cv_results_: a mapping with\n"
     "      the entries 'params' (one parameter mapping per candidate, numeric values),\n"
     "      'mean_test_score' and 'mean_train_score'; other entries are ignored.\n"
     "  figsize: size of the figure, (width, height) in inches.\n"
     "  stats: the error bars of the score lines, as seaborn's `errorbar` takes them ('pi', 'ci', 'sd',\n"
     "      'se' or None).\n"
     "\n"
     "Returns\n"
     "  None. The grid is drawn into a new pyplot figure, which is neither shown nor saved; no figure\n"
     "  is made when the results hold no parameter."},
};

}  // namespace tree
