// Docstrings of module PathfitPool (signatures come from the registration).
#pragma once

#include "docstrings.hpp"

namespace pool {

// Parameter text shared by the three class docstrings, spliced into each entry by adjacent
// string-literal concatenation and undefined after kDocs so no other includer sees it. Its claims
// mirror init_regression and resolve_n_core and must change with them: measure_X and measure_y
// fall back to X and y, kw_measure_args is merged over sample_weight=measure_weight, and every X
// column that coef_sign lacks gets default_coef_sign. For n_core on an 8-processor machine, None
// gives 8 - 1 = 7 and 0.5 gives ceil(8 * 0.5) = 4. Each line ends in a newline escape and a
// backslash so the macro stays one logical line.
#define TVX_POOL_PARAMETERS                                                                                 \
    "  X: the candidate variables, a table (pandas DataFrame) with one column per variable.\n"             \
    "  y: the target, a Series over X's rows.\n"                                                           \
    "  user_save_cols: variables forced into the model.\n"                                                 \
    "  user_set_cols: a fixed set of model variables: when not empty, one fit of them replaces the\n"     \
    "      search.\n"                                                                                      \
    "  fit_weight: weights of the model fit, a Series over X's rows, or None. The logistic fit takes\n"   \
    "      them as counts of records: its p-values follow the total weight; scale sampling weights to\n"   \
    "      the row count first (divide them by their mean) if pvalue_max should mean what it says for\n"  \
    "      the sample.\n"                                                                                \
    "  measure: the selection measure's name (larger is better).\n"                                        \
    "  measure_weight: the measure's weights (its sample_weight), or None.\n"                              \
    "  measure_X: the table the measure is taken on; None: X.\n"                                           \
    "  measure_y: the target of measure_X; None: y.\n"                                                     \
    "  kw_measure_args: further keyword arguments of the measure, or None.\n"                              \
    "  pvalue_max: the largest p-value of a model variable.\n"                                             \
    "  vif_max: the largest variance inflation factor.\n"                                                  \
    "  corr_max: the largest correlation between two model variables.\n"                                   \
    "  coef_sign: variable -> the sign its coefficient must have, '+' or '-'.\n"                           \
    "  default_coef_sign: the sign required of the variables coef_sign does not list; None: any.\n"       \
    "  iter_num: the number of model variables at which the rounds stop.\n"                                \
    "  kw_algorithm_class_args: further keyword arguments of the statsmodels model, or None.\n"           \
    "  n_core: worker processes of the candidate fits (None: the machine's processors less one; a share\n" \
    "      between 0 and 1: that share of the processors, rounded up; -n: processors minus n; 1 fits in\n" \
    "      the calling process; never more workers than processors or variables).\n"                     \
    "  results_save: path of a workbook recording the search; None writes none.\n"                        \
    "  exc_group: exclusive groups, 'g' and a separator such as 'g#' (the group is the part of a\n"       \
    "      variable's name before it) or '_g' (after it): at most one model variable per group; None: no\n" \
    "      groups.\n"

// Each entry pairs a class name, or Class.method, with its docstring; constexpr keeps the table a
// compile-time constant. Regression and LogisticReg append y_label and measure_frac after the
// shared list, while LinearReg's text stops at it, though init_regression takes both. The Returns
// order given for Regression.fit is the order of the tuple final_results builds, so the two must
// change together. The exclusive-group rule under exc_group is the conflicting_groups test in
// checks.cpp: a group fails only when it holds two or more model variables that are not all
// forced.
inline constexpr tvx::Doc kDocs[] = {
    {"Regression",
     "The older bidirectional stepwise regression, whose candidate fits run in a pool of worker\n"
     "processes: data and settings here, the search in fit. Use LogisticReg or LinearReg, which supply\n"
     "the model.\n"
     "\n"
     "Parameters\n"
     TVX_POOL_PARAMETERS
     "  y_label: {'unevent': value, 'event': value}, the raw target values (read by LogisticReg).\n"
     "  measure_frac: the share or count of rows the measure is taken on, or None."},
    {"LogisticReg",
     "Stepwise logistic regression (a binomial GLM with the logit link) with its candidate fits in a\n"
     "pool of worker processes. Data and settings here; fit() runs the search.\n"
     "\n"
     "Parameters\n"
     TVX_POOL_PARAMETERS
     "  y_label: {'unevent': value, 'event': value}, the raw target values; None means 0 and 1.\n"
     "  measure_frac: the share or count of rows the measure is taken on, or None."},
    {"LinearReg",
     "Stepwise least-squares regression (weighted when fit_weight is given) with its candidate fits in\n"
     "a pool of worker processes. Data and settings here; fit() runs the search.\n"
     "\n"
     "Parameters\n"
     TVX_POOL_PARAMETERS},
    {"Regression.fit",
     "Runs the search on the data and settings of the constructor: the forced variables first, then\n"
     "round by round the best admissible addition and removal, until iter_num variables or no\n"
     "improvement; then the final fit and every left-out variable's reasons. Prints each round. A\n"
     "variable that repeats what the model holds (a copy, a constant, a combination of model\n"
     "variables) is never fitted beside it: its reason names what it repeats.\n"
     "\n"
     "Returns\n"
     "  (in_vars, clf_final, clf_perf, clf_coef, del_reason, step_proc): the model variables, the\n"
     "  fitted statsmodels result, its model-information table, its coefficient table (with the\n"
     "  standardized coefficients), a Series variable -> reasons it was left out, and the table of the\n"
     "  rounds."},
};

#undef TVX_POOL_PARAMETERS

}  // namespace pool
