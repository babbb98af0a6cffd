// The constructor parameters of tavix.Pathfit's estimators in their positional order, and the
// table's default of every setting the stepwise regressions take, written from the settings
// table of src/tavix/Config.py by scripts/gen-settings-headers: do not edit, rerun it (the test
// suite fails while this file differs from what the table gives). The lists call OWN, OWN_D
// and SET as those of binning_parameters.hpp do; TVX_MODEL_SETTING_DEFAULTS(SET, C) calls
// SET(C, setting, default) for y_label and per setting of Config.MODEL_KEYWORDS.
#pragma once

#define TVX_PARAMS_LogisticReg(OWN, OWN_D, SET, C) \
    SET(C, y_label, py::none()) \
    SET(C, user_save_cols, py::list()) \
    SET(C, user_set_cols, py::list()) \
    SET(C, measure, "roc_auc") \
    SET(C, measure_frac, 1) \
    SET(C, pvalue_max, 0.05) \
    SET(C, vif_max, 3) \
    SET(C, corr_max, 0.7) \
    SET(C, coef_sign, py::dict()) \
    SET(C, default_coef_sign, py::none()) \
    SET(C, X_group_format, py::none()) \
    SET(C, cnt_in_group, py::dict()) \
    SET(C, default_cnt_in_group, py::none()) \
    SET(C, fea_cnt, 15) \
    OWN_D(C, results_save, py::none())

#define TVX_PARAMS_LinearReg(OWN, OWN_D, SET, C) \
    SET(C, user_save_cols, py::list()) \
    SET(C, user_set_cols, py::list()) \
    SET(C, measure, "r2") \
    SET(C, measure_frac, 1) \
    SET(C, pvalue_max, 0.05) \
    SET(C, vif_max, 3) \
    SET(C, corr_max, 0.7) \
    SET(C, coef_sign, py::dict()) \
    SET(C, default_coef_sign, py::none()) \
    SET(C, X_group_format, py::none()) \
    SET(C, cnt_in_group, py::dict()) \
    SET(C, default_cnt_in_group, py::none()) \
    SET(C, fea_cnt, 15) \
    OWN_D(C, results_save, py::none())

#define TVX_PARAMS_Regression(OWN, OWN_D, SET, C) \
    SET(C, y_label, py::none()) \
    SET(C, user_save_cols, py::list()) \
    SET(C, user_set_cols, py::list()) \
    SET(C, measure, py::none()) \
    SET(C, measure_frac, 1) \
    SET(C, pvalue_max, 0.01) \
    SET(C, vif_max, 3) \
    SET(C, corr_max, 0.6) \
    SET(C, coef_sign, py::dict()) \
    SET(C, default_coef_sign, py::none()) \
    SET(C, X_group_format, py::none()) \
    SET(C, cnt_in_group, py::dict()) \
    SET(C, default_cnt_in_group, py::none()) \
    SET(C, fea_cnt, 15) \
    OWN_D(C, results_save, py::none())

#define TVX_MODEL_SETTING_DEFAULTS(SET, C) \
    SET(C, y_label, py::none()) \
    SET(C, user_save, py::list()) \
    SET(C, user_set, py::list()) \
    SET(C, measure_index, "roc_auc") \
    SET(C, measure_frac, py::none()) \
    SET(C, pvalue_max, 0.05) \
    SET(C, vif_max, 3) \
    SET(C, corr_max, 0.7) \
    SET(C, coef_sign, py::dict()) \
    SET(C, default_coef_sign, py::none()) \
    SET(C, X_group_format, py::none()) \
    SET(C, cnt_in_group, py::dict()) \
    SET(C, default_cnt_in_group, py::none()) \
    SET(C, fea_cnt, 15)
