// Docstrings of module Pathfit (signatures come from the registration).
#pragma once

#include "docstrings.hpp"

namespace pathfit {

// The settings both estimators take, after y_label.
#define TVX_STEPWISE_SETTINGS                                                                              \
    "  user_save_cols: variables forced into the model.\n"                                                  \
    "  user_set_cols: a fixed list of model variables: when not empty, one fit of them replaces the\n"      \
    "      search.\n"                                                                                       \
    "  measure: the selection measure: a scorer of tavix.Index.SCORERS ('roc_auc', 'ks' or 'r2') on the\n" \
    "      validation rows, or 'aic' or 'bic', the fit's criterion (the smaller, the better).\n"             \
    "  measure_frac: the share (or, above 1, the count) of the validation rows the measure is taken on.\n"  \
    "  pvalue_max: the largest p-value of a model variable; None: no limit.\n"                              \
    "  vif_max: the largest variance inflation factor; None: no limit.\n"                                   \
    "  corr_max: the largest correlation between two model variables; None: no limit.\n"                    \
    "  coef_sign: variable -> the sign its coefficient must have, '+' or '-'.\n"                            \
    "  default_coef_sign: the sign required of the variables coef_sign does not list; None: any.\n"        \
    "  X_group_format: how a variable's group is read from its name (None: no groups).\n"                   \
    "  cnt_in_group: group -> the most model variables of that group.\n"                                    \
    "  default_cnt_in_group: the limit of the groups cnt_in_group does not list; None: no limit.\n"        \
    "  fea_cnt: the number of model variables at which the search stops.\n"                                 \
    "  results_save: path of a workbook recording the search round by round; None writes none.\n"

// The after-fit text shared by both estimator docstrings. Adjacent string literals join at compile
// time, so it is spliced between each description and its "Parameters" heading. Each fragment ends
// in "\n", and the one starting it gives the blank line before "After fit". It is undefined at the
// end of the namespace, together with TVX_STEPWISE_SETTINGS, so neither macro reaches the files
// that include this header.
#define TVX_STEPWISE_FITTED                                                                                \
    "\n"                                                                                                   \
    "After fit: in_vars (the model variables), intercept_ and coef_ (the coefficients by variable),\n"     \
    "estimator_ (the statsmodels result), perf and coef (the model's summary tables), del_reasons (why\n"  \
    "each other variable was left out) and step_proc (one record per round). A variable that repeats\n" \
    "what the model holds (a copy, a constant, a combination of model variables) is never fitted\n"    \
    "beside it: its reason names what it repeats.\n"

// Each entry gives a name, either a class or "Class.method", and the docstring for it. The two
// estimators share TVX_STEPWISE_FITTED and TVX_STEPWISE_SETTINGS, so a change to either macro
// alters both texts. LogisticReg lists y_label before the shared settings, since the settings text
// follows y_label. LinearReg takes the shared settings alone. The texts describe arguments only,
// because the signatures come from the registration. Lines are broken by hand with "\n", and
// continuation lines are indented six spaces under their parameter.
inline constexpr tvx::Doc kDocs[] = {
    {"LogisticReg",
     "Bidirectional stepwise logistic regression: from the forced variables it adds, round by round, the\n"
     "variable that raises the selection measure most while every p-value, coefficient sign, variance\n"
     "inflation factor, correlation and group count stays within its limit, and removes a variable that\n"
     "no longer keeps them, until fea_cnt variables or no further gain. Settings here, data in fit.\n"
     TVX_STEPWISE_FITTED
     "\n"
     "Parameters\n"
     "  y_label: {'unevent': value, 'event': value}, the raw target values; None means 0 and 1.\n"
     TVX_STEPWISE_SETTINGS
     "\n"
     "Example\n"
     "  clf = LogisticReg(pvalue_max=0.05, fea_cnt=10).fit(woe, y)\n"
     "  event_proba = clf.predict_proba(woe)[:, 1]"},
    {"LinearReg",
     "Bidirectional stepwise least-squares regression, the linear twin of LogisticReg: the same search\n"
     "and limits on a continuous target. Settings here, data in fit.\n"
     TVX_STEPWISE_FITTED
     "\n"
     "Parameters\n"
     TVX_STEPWISE_SETTINGS},
    {"_Regression.fit",
     "Runs the stepwise search (or, with user_set_cols, the one fit of those variables) and keeps the\n"
     "fitted model on the instance.\n"
     "\n"
     "Parameters\n"
     "  X: training variables, a table (pandas DataFrame) with one column per candidate variable (the\n"
     "      WOE table, for a scorecard).\n"
     "  y: training target, a Series over X's rows.\n"
     "  sample_weight: training weights, a Series over X's rows, or None. The logistic fit takes them\n"
     "      as counts of records: its p-values follow the total weight (weights ten times larger shrink\n"
     "      them). Scale sampling weights to the row count first (divide them by their mean) if\n"
     "      pvalue_max should mean what it says for the sample.\n"
     "  fit_args: further keyword arguments of every statsmodels fit.\n"
     "  X_val: the variables the selection measure is taken on; None: X.\n"
     "  y_val: the target of X_val (used only with X_val).\n"
     "  sample_weight_val: the measure's weights; None: sample_weight.\n"
     "  val_args: further keyword arguments of the measure's scorer.\n"
     "\n"
     "Returns\n"
     "  The estimator itself (None for an empty X)."},
    {"LogisticReg.predict_proba",
     "Event probabilities of the fitted model.\n"
     "\n"
     "Parameters\n"
     "  X: a table holding at least the model variables (in_vars), as in fit.\n"
     "\n"
     "Returns\n"
     "  A numpy array of one row per row of X: column 0 the non-event probability, column 1 the event\n"
     "  probability."},
    {"LinearReg.predict",
     "Predictions of the fitted model.\n"
     "\n"
     "Parameters\n"
     "  X: a table holding at least the model variables (in_vars), as in fit.\n"
     "\n"
     "Returns\n"
     "  A one-dimensional numpy array, one prediction per row of X."},
};

#undef TVX_STEPWISE_SETTINGS
#undef TVX_STEPWISE_FITTED

}  // namespace pathfit
