// Stepwise regression of module Pathfit: shared declarations of the method files.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "model_parameters.hpp"
#include "pyhelpers.hpp"
#include "settings_fields.hpp"
#include "stepwise_rules.hpp"

namespace pathfit {

namespace py = pybind11;

// ---------------------------------------------------------------- lookups at call time

// An attribute of module tavix.Pathfit (its imports SCORERS, VIF, trans_y, ... and its classes),
// read at every call so that replacing it takes effect.
py::object pf(const char* name);
py::object np();
py::object pd();
py::object sm();

// ---------------------------------------------------------------- small Python-semantics helpers

bool is_none(py::handle o);
// `v == False`: the test the moves and checks use on verdicts and flags.
bool eq_false(py::handle v);
// a <op> b with the interpreter's comparison, the result object itself (may be numpy.bool_).
py::object py_cmp_obj(py::handle a, py::handle b, int op);
// X[cols] of a table, cols a Python list.
py::object select(py::handle X, py::handle cols);
// A new list of the items (py::list(obj) would alias an object that is already a list).
py::list copy_list(py::handle items);
// list(X.columns)
py::list columns(py::handle X);
// (variables + 1) x rows float64, C order: row 0 the constant, row j + 1 the column j of X, filled
// column by column (a table of several blocks is not gathered into a temporary array first).
py::object transposed_design(py::handle X);
// statsmodels' add_constant(X, has_constant="add"): the intercept is always added, also when a
// column of X is constant.
py::object with_const(py::handle X);

// ---------------------------------------------------------------- methods (one file per area)

// estimators.cpp
// A stepwise regression's settings by name: the base class's constructor parameters, which are
// LogisticReg's too (LinearReg's lack y_label); the field tables in each constructor's order.
struct Settings {
    TVX_PARAMS_Regression(TVX_MEMBER, TVX_MEMBER_D, TVX_MEMBER_D, _)
};
inline const std::array kRegressionFields{TVX_PARAMS_Regression(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, Settings)};
inline const std::array kLogisticFields{TVX_PARAMS_LogisticReg(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, Settings)};
inline const std::array kLinearFields{TVX_PARAMS_LinearReg(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, Settings)};

void init_regression(py::object self, const Settings& settings);
py::object recode_target(py::object self, py::object y);
py::object logistic_fit(py::object self, py::object X, py::object y, py::object sample_weight,
                        py::object fit_args, py::object standardized);
py::object linear_fit(py::object self, py::object X, py::object y, py::object sample_weight,
                      py::object fit_args, py::object standardized);
py::object predict_proba(py::object self, py::object X);
py::object predict(py::object self, py::object X);
py::list estimator_cols(py::object estimator_);
// A fresh empty mapping stands for a mapping default that the caller omitted.
py::object fresh_default();
py::object fresh_or(py::object value);
// A constructor default as its signature holds it: an empty mapping is the fresh-mapping stand-in.
template <class T>
py::object signature_default(T&& value) {
    py::object v = tvx::as_object(std::forward<T>(value));
    return PyDict_CheckExact(v.ptr()) ? fresh_default() : v;
}

// checks.cpp
py::object perf(py::object self, py::object estimator_, py::object X_val, py::object y_val,
                py::object sample_weight_val, py::object val_args);
py::object check_perf(py::object self, py::object curr_perf, py::object estimator_, py::object X_val,
                      py::object y_val, py::object sample_weight_val, py::object val_args);
py::object check_sign(py::object self, py::object estimator_);
py::object check_pvalue(py::object self, py::object estimator_);
py::object check_group(py::object self, py::object estimator_);
py::object check_vif(py::object self, py::object X);
// The verdict of check_vif on VIF's table: the largest factor outside given_large_vif_cols.
py::tuple vif_verdict(py::object self, py::object table);
py::object check_corr(py::object self, py::object X);
// The measure of predictions `pred` (a series over X_val's rows); `all_truths`, when not none, is
// the recoded y_val of every validation row, used when the measure takes every row.
py::object score_predictions(py::object self, py::object pred, py::object X_val, py::object y_val,
                             py::object sample_weight_val, py::object val_args, py::object all_truths);
bool group_limits_apply(py::object self);
// Counts `names` per group that cnt_in_group limits (parse_x_group with gsplit and gindex); calls
// over(group, count) on every count above its group's limit and stops, false, when that says false.
bool count_in_groups(py::object self, py::object names, const std::function<bool(py::handle, py::int_)>& over);
// The group check of a model of these variable names, once group_limits_apply holds.
py::object group_verdict(py::object self, py::object names);
py::dict check(py::object self, py::object curr_perf, py::object estimator_, py::object X, py::object X_val,
               py::object y_val, py::object sample_weight_val, py::object val_args, py::object check_all);

// limits.cpp
void get_coef_pos_neg(py::object self, py::object cols);
void update_cnt_in_group(py::object self, py::object cols);
py::tuple save_cols_conflict(py::object self, py::object X, py::object y, py::object sample_weight,
                             py::object fit_args, py::object X_val, py::object y_val,
                             py::object sample_weight_val, py::object val_args);
py::tuple set_cols(py::object self, py::object X, py::object y, py::object sample_weight, py::object fit_args,
                   py::object out_vars);

// moves.cpp
py::tuple add_var(py::object self, py::object curr_perf, py::object in_vars, py::object out_vars, py::object X,
                  py::object y, py::object sample_weight, py::object fit_args, py::object X_val, py::object y_val,
                  py::object sample_weight_val, py::object val_args);
py::object add_one_var(py::object self, py::object curr_perf, py::object X, py::object y, py::object sample_weight,
                       py::object fit_args, py::object X_val, py::object y_val, py::object sample_weight_val,
                       py::object val_args);
py::tuple rm_var(py::object self, py::object curr_perf, py::object X, py::object y, py::object sample_weight,
                 py::object fit_args, py::object X_val, py::object y_val, py::object sample_weight_val,
                 py::object val_args);
py::object rm_one_var(py::object self, py::object curr_perf, py::object to_col, py::object X, py::object y,
                      py::object sample_weight, py::object fit_args, py::object X_val, py::object y_val,
                      py::object sample_weight_val, py::object val_args);
// The admissible candidate with the largest measure (ties: the later), or (None, None).
py::tuple best_candidate(const py::list& results);
// A check record's measure, or none when one of its verdicts is false.
py::object admitted_measure(const py::dict& rec);
// The deletion reasons that a check record of all checks gives.
py::list reason_texts(py::object self, py::dict rec, py::object curr_perf);
py::dict del_reasons(py::object self, py::object curr_perf, py::object in_vars, py::object X, py::object y,
                     py::object sample_weight, py::object fit_args, py::object X_val, py::object y_val,
                     py::object sample_weight_val, py::object val_args);
py::list del_one_reasons(py::object self, py::object curr_perf, py::object to_col, py::object in_vars, py::object X,
                         py::object y, py::object sample_weight, py::object fit_args, py::object X_val,
                         py::object y_val, py::object sample_weight_val, py::object val_args);

// search.cpp
// the search itself, without the thread limit that `fit` puts around it
py::object search(py::object self, py::object X, py::object y, py::object sample_weight, py::object fit_args,
                  py::object X_val, py::object y_val, py::object sample_weight_val, py::object val_args);
py::object fit(py::object self, py::object X, py::object y, py::object sample_weight, py::object fit_args,
               py::object X_val, py::object y_val, py::object sample_weight_val, py::object val_args);

// summary.cpp
py::tuple estimator_summ(py::object estimator_, py::object estimator_stand);
void report(py::object self);

}  // namespace pathfit
