// The parameters of the native binning functions in their positional order, written from the
// settings table of src/tavix/Config.py by scripts/gen-settings-headers: do not edit, rerun it (the
// test suite fails while this file differs from what the table gives). Each list calls, per
// parameter in order, OWN(C, name) for a required parameter of the function's own,
// OWN_D(C, name, default) for one with a default, SET(C, name, default) for the flow's setting
// of that name; C is handed through, a default is a C++ expression of the default object.
#pragma once

// A list as the py::arg list of a registration, every argument with a leading comma:
// m.def("FreqBin", &freq_bin TVX_PARAMS_FreqBin(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _)).
#define TVX_ARG(C, name) , py::arg(#name)
#define TVX_ARG_D(C, name, value) , py::arg(#name) = value

#define TVX_PARAMS_OptBin_mp(OWN, OWN_D, SET, C) \
    OWN(C, X_dats) \
    OWN(C, y_dats) \
    SET(C, y_label, py::none()) \
    OWN_D(C, weight_dats, py::none()) \
    OWN_D(C, train_name, py::none()) \
    SET(C, mono, py::dict()) \
    SET(C, default_mono, "N") \
    OWN_D(C, sgst_monos, py::dict()) \
    SET(C, distr_min, py::dict()) \
    SET(C, default_distr_min, 0.02) \
    SET(C, rate_gain_min, py::dict()) \
    SET(C, default_rate_gain_min, 0.001) \
    SET(C, bin_cnt_max, py::dict()) \
    SET(C, default_bin_cnt_max, py::none()) \
    SET(C, spec_value, py::dict()) \
    SET(C, default_spec_value, py::list()) \
    SET(C, spec_distr_min, py::dict()) \
    SET(C, default_spec_distr_min, py::none()) \
    SET(C, spec_comb_policy, py::dict()) \
    SET(C, default_spec_comb_policy, "N") \
    SET(C, order_cate_vars, py::dict()) \
    SET(C, unorder_cate_vars, py::dict()) \
    SET(C, no_wild_treat, py::dict()) \
    SET(C, default_no_wild_treat, py::none()) \
    SET(C, cust_bins, py::dict()) \
    OWN_D(C, cores, py::none()) \
    SET(C, optBin_prcs, 2)

#define TVX_PARAMS_OptBin(OWN, OWN_D, SET, C) \
    OWN(C, X_dats) \
    OWN(C, y_dats) \
    SET(C, y_label, py::none()) \
    OWN_D(C, weight_dats, py::none()) \
    OWN_D(C, train_name, py::none()) \
    SET(C, mono, py::dict()) \
    SET(C, default_mono, "N") \
    OWN_D(C, sgst_monos, py::dict()) \
    SET(C, distr_min, py::dict()) \
    SET(C, default_distr_min, 0.02) \
    SET(C, rate_gain_min, py::dict()) \
    SET(C, default_rate_gain_min, 0.001) \
    SET(C, bin_cnt_max, py::dict()) \
    SET(C, default_bin_cnt_max, py::none()) \
    SET(C, spec_value, py::dict()) \
    SET(C, default_spec_value, py::list()) \
    SET(C, spec_distr_min, py::dict()) \
    SET(C, default_spec_distr_min, py::none()) \
    SET(C, spec_comb_policy, py::dict()) \
    SET(C, default_spec_comb_policy, "N") \
    SET(C, order_cate_vars, py::dict()) \
    SET(C, unorder_cate_vars, py::dict()) \
    SET(C, no_wild_treat, py::dict()) \
    SET(C, default_no_wild_treat, py::none()) \
    SET(C, cust_bins, py::dict()) \
    SET(C, optBin_prcs, 2)

#define TVX_PARAMS_x1OptBin(OWN, OWN_D, SET, C) \
    OWN(C, x_dats) \
    OWN(C, y_dats) \
    SET(C, y_label, py::none()) \
    OWN_D(C, weight_dats, py::none()) \
    OWN_D(C, train_name, py::none()) \
    OWN_D(C, mono, "N") \
    OWN_D(C, sgst_mono, py::none()) \
    OWN_D(C, distr_min, 0.02) \
    OWN_D(C, rate_gain_min, 0.001) \
    OWN_D(C, bin_cnt_max, py::none()) \
    OWN_D(C, spec_value, py::list()) \
    OWN_D(C, spec_distr_min, py::none()) \
    SET(C, default_spec_distr_min, py::none()) \
    OWN_D(C, spec_comb_policy, py::dict()) \
    SET(C, default_spec_comb_policy, "N") \
    OWN_D(C, is_cate, false) \
    OWN_D(C, is_order, false) \
    OWN_D(C, no_wild_treat, "M") \
    OWN_D(C, order_list, py::none()) \
    OWN_D(C, unorder_combine_thv, py::none()) \
    OWN_D(C, cust_bin, py::none()) \
    SET(C, optBin_prcs, 2) \
    OWN_D(C, Q_info, py::none())

#define TVX_PARAMS_x1Bin(OWN, OWN_D, SET, C) \
    OWN(C, x) \
    OWN(C, y) \
    SET(C, y_label, py::none()) \
    OWN_D(C, weight, py::none()) \
    OWN_D(C, mono, "N") \
    OWN_D(C, sgst_mono, py::none()) \
    OWN_D(C, distr_min, 0.02) \
    OWN_D(C, rate_gain_min, 0.001) \
    OWN_D(C, bin_cnt_max, py::none()) \
    OWN_D(C, spec_value, py::list()) \
    OWN_D(C, spec_distr_min, py::none()) \
    SET(C, default_spec_distr_min, py::none()) \
    OWN_D(C, spec_comb_policy, py::dict()) \
    SET(C, default_spec_comb_policy, "N") \
    OWN_D(C, cust_bin, py::none()) \
    SET(C, optBin_prcs, 2)

#define TVX_PARAMS_x1FreqBin(OWN, OWN_D, SET, C) \
    OWN(C, x) \
    OWN_D(C, weight, py::none()) \
    SET(C, freqBin_cnt, 20) \
    OWN_D(C, spec_value, py::list()) \
    OWN_D(C, is_cate, false) \
    OWN_D(C, is_order, false) \
    OWN_D(C, no_wild_treat, "M") \
    OWN_D(C, order_list, py::none()) \
    OWN_D(C, y, py::none()) \
    SET(C, y_label, py::none()) \
    OWN_D(C, unorder_combine_thv, py::none()) \
    OWN_D(C, Q_info, py::none())

#define TVX_PARAMS_FreqBin(OWN, OWN_D, SET, C) \
    OWN(C, X) \
    OWN_D(C, y, py::none()) \
    SET(C, y_label, py::none()) \
    OWN_D(C, weight, py::none()) \
    SET(C, freqBin_cnt, 20) \
    SET(C, spec_value, py::dict()) \
    SET(C, default_spec_value, py::list()) \
    SET(C, order_cate_vars, py::dict()) \
    SET(C, unorder_cate_vars, py::dict()) \
    SET(C, no_wild_treat, py::dict()) \
    SET(C, default_no_wild_treat, py::none())

#define TVX_PARAMS_FreqBin_mp(OWN, OWN_D, SET, C) \
    OWN(C, X) \
    OWN_D(C, y, py::none()) \
    SET(C, y_label, py::none()) \
    OWN_D(C, weight, py::none()) \
    SET(C, freqBin_cnt, 20) \
    SET(C, spec_value, py::dict()) \
    SET(C, default_spec_value, py::list()) \
    SET(C, order_cate_vars, py::dict()) \
    SET(C, unorder_cate_vars, py::dict()) \
    SET(C, no_wild_treat, py::dict()) \
    SET(C, default_no_wild_treat, py::none()) \
    OWN_D(C, cores, py::none())

#define TVX_PARAMS_x1MonoSuggest(OWN, OWN_D, SET, C) \
    OWN(C, x_dats) \
    OWN(C, y_dats) \
    OWN_D(C, w_dats, py::none()) \
    OWN_D(C, train_name, "train") \
    OWN_D(C, spec_value, py::list()) \
    OWN_D(C, is_cate, false) \
    OWN_D(C, is_order, false) \
    OWN_D(C, no_wild_treat, "M") \
    OWN_D(C, order_list, py::none()) \
    SET(C, y_label, py::none()) \
    OWN_D(C, Q_info, py::none())

#define TVX_PARAMS_MonoSuggest(OWN, OWN_D, SET, C) \
    OWN(C, X_dats) \
    OWN(C, y_dats) \
    OWN_D(C, w_dats, py::none()) \
    OWN_D(C, train_name, "train") \
    SET(C, spec_value, py::dict()) \
    SET(C, default_spec_value, py::list()) \
    SET(C, order_cate_vars, py::dict()) \
    SET(C, unorder_cate_vars, py::dict()) \
    SET(C, no_wild_treat, py::dict()) \
    SET(C, default_no_wild_treat, py::none()) \
    SET(C, y_label, py::none())

#define TVX_PARAMS_MonoSuggest_mp(OWN, OWN_D, SET, C) \
    OWN(C, X_dats) \
    OWN(C, y_dats) \
    OWN_D(C, w_dats, py::none()) \
    OWN_D(C, train_name, "train") \
    SET(C, spec_value, py::dict()) \
    SET(C, default_spec_value, py::list()) \
    SET(C, order_cate_vars, py::dict()) \
    SET(C, unorder_cate_vars, py::dict()) \
    SET(C, no_wild_treat, py::dict()) \
    SET(C, default_no_wild_treat, py::none()) \
    SET(C, y_label, py::none()) \
    OWN_D(C, cores, py::none())
