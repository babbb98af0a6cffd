// Work that the modelling flow (CardFlow) and the reject-inference flow (CardRej) do alike over
// their own flow object: carrying a trained bin map over the data-set nest, merging the stepwise
// model's outcome into the filter results, the scorecard formula and the report's display texts.
// Every function reads the flow through attribute lookup, so each flow's own accessor and
// settings take effect; the module-level functions they need are handed in by the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tvx::flow {

namespace py = pybind11;

// _ext_bins: for every data set of `datas` (nest order) reads the variables of `bins` through
// self._get_Xyw(use, name, cols) and replaces every numeric variable's list by the third item of
// cut_by_bins(column, list); categorical variables are skipped. A failing cut gets note "1007".
py::object ext_bins(py::object self, py::object bins, py::handle cut_by_bins);

// gen_bins_stat: a new nest use -> data set -> get_bins_stats(X, y, bins, w, y_label=...) over the
// chosen uses and data-set names (none: all). A chosen use without chosen data sets stays, empty.
py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names,
                         py::handle get_bins_stats);

// Equal-frequency binning of one table with the flow's settings: FreqBin(X, y, y_label, w,
// freqBin_cnt, spec_value, default_spec_value, order_cate_vars, unorder_cate_vars, no_wild_treat,
// default_no_wild_treat) when no_cores == 1, else FreqBin_mp(the same, no_cores). Returns the map.
py::object freq_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle freq_bin,
                        py::handle freq_bin_mp);

// Optimal binning with the flow's settings: OptBin(X, y, y_label, w, train_name, mono, default_mono,
// mono_suggests, ..., cust_bins, <prcs_setting>) when no_cores == 1, else OptBin_mp(the same 25,
// no_cores, <prcs_setting>). X, y and w are mappings of data sets or one data set. Returns the map.
py::object optimal_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           const char* prcs_setting, py::handle opt_bin, py::handle opt_bin_mp);

// The shape suggestion with the flow's settings: MonoSuggest(X, y, w, train_name, spec_value,
// default_spec_value, order_cate_vars, unorder_cate_vars, no_wild_treat, default_no_wild_treat,
// y_label) when no_cores == 1, else MonoSuggest_mp(the same, no_cores). Returns the suggestion map.
py::object mono_suggestion(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           py::handle suggest, py::handle suggest_mp);

// The model result merge: unless `user_set` holds entries, every left-out variable gets the "2022"
// text as the last line of its `filtered_cols` reason; every model variable without a `used_cols`
// text gets "2023".
void merge_model_result(py::object self, py::handle clf_del_cols, py::handle in_clf_cols);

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

// The pre-filter's indicator values join the filter's (mapping indicator -> values by variable)
// for the variables the filter did not value itself; every pre-filter indicator must be a key there.
void merge_fore_indicators(py::object col_indices, py::object fore_col_indices);
// The pre-filter's reasons join the filter's: a variable both removed gets the pre-filter text, a
// newline, then the filter text; one only the pre-filter removed gets the pre-filter text.
void merge_fore_reasons(py::object filtered_cols, py::object fore_filtered_cols);

// Whether `name` is one of the pre-filter names ("big_homogeneity", "small_iv", "big_miss"): exact
// text, letter case and blanks count; a non-text name is none of them.
bool is_fore_filter_name(py::handle name);
// With no pre-filters set (None or empty) the pre-filter results `fore_col_indices` and
// `fore_filtered_cols` become None and the answer is true; otherwise nothing changes.
bool clear_without_fore_filters(py::object self);

// `value == True` with Python semantics (1 and 1.0 count, "True" does not).
bool equals_true(py::handle value);

// Display text of a variable's suggested shape: U shapes carry their vertex with two decimals
// ("Uu[2.50]"), "Unorder cate" and L shapes show as they are; a suggestion of none shows "".
py::object suggestion_text(py::handle self, py::handle var);

// Display text of the user's monotonicity setting of a variable (`mono`[var], else
// `default_mono`): "N", "A", "L", "U" become messages "2015" to "2018", other values stay.
py::object mono_setting_text(py::handle self, py::handle var);

// The first item of a pair, unpacked as `a, _ = pair` would (a wrong length is a ValueError).
py::object first_of_pair(py::handle pair);

// The WOE nest of every data set: `woes` is set to a new mapping at once; for every data use of
// `datas` (nest order) every data set without the `not_X_cols` columns is transformed with
// trans_woe_value(X, stats(), False) when no_cores == 1, else trans_woe_value_mp(X, stats(), False,
// no_cores); a failure gets note "1020" with the data-set name, and the use being filled is lost.
void woe_of_every_data_set(py::object self, const std::function<py::object()>& stats, py::handle trans_woe_value,
                           py::handle trans_woe_value_mp);

// The suggestion table of the report workbooks: every variable's event-rate table of
// `mono_suggests_eventproba` stacked under a four-level row index (variable, suggested shape,
// user setting, bin), "Event rate" above the data-set columns.
py::object suggestion_table(py::object self, py::handle pd);

// One data set's table of a report's bin-statistics sheet: the statistics of the variables of
// `bins_map` (only members of `cols` unless cols is none) stacked under "Vars" and "SN", combine
// bins as text, the descriptions of merge_desc(table, var_describe_file_path, col="Vars"), and
// "In model or not" ("Y" for the variables of clf.in_vars, else "").
py::object bin_sheet_table(py::object self, py::handle bins_map, py::handle cols, py::handle pd, py::handle rep_list,
                           py::handle merge_desc);

// The prediction map: for every data set of `datas`, key "name(use)" -> (y, total score, sample
// weight), scored with get_X_score(card, X, cores=no_cores). `preds` is set to the new mapping
// first and filled in place.
void build_predictions(py::object self, py::handle get_X_score);

}  // namespace tvx::flow
