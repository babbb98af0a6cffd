// The binning work both flows do with their own settings: carrying a trained bin map over the
// data-set nest, the statistics nest, the equal-frequency, optimal and shape-suggestion calls (one
// process or a pool, by `no_cores`) and the WOE nest. Every function reads the flow through
// attribute lookup, so each flow's own accessor and settings take effect; the module-level
// functions they need are handed in by the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace tvx::flow {

namespace py = pybind11;

// _ext_bins: for every data set of `datas` (nest order) reads the variables of `bins` through
// self._get_Xyw(use, name, cols) and replaces every numeric variable's list by the third item of
// cut_by_bins(column, list); categorical variables are skipped. A failing cut gets note "1007".
// `cut_by_bins` is ScoreCard's, told from a stand-in by tvx::is_own.
py::object ext_bins(py::object self, py::object bins, py::handle cut_by_bins);

// gen_bins_stat: a new nest use -> data set -> get_bins_stats(X, y, bins, w, y_label=...) over the
// chosen uses and data-set names (none: all). A chosen use without chosen data sets stays, empty.
// Lists that a data set widens are written back into `bins`, and every table of the nest is
// labelled with the lists as the last data set left them.
py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names,
                         py::handle get_bins_stats);

// Prints message "1531" (data set `key`, variable) for every variable of the scorecard `card` that
// X holds with no value in any row: the whole data set then scores that variable by the points its
// missing values get, which no result table says on its own.
void say_empty_model_variables(py::handle X, py::handle card, py::handle key);

// Missing values that a training statistics table gives no bin of their own (no "{None}" row, no
// special-value group holding None) join, in the WOE transformation, the table's first row of the
// largest event rate. For every numeric variable of the training map `train_map` (with a target)
// whose table is such, the result maps the variable to the pair (that row's position, the table's
// "Bins" cells with that row's cell made the combine bin of its members and "{None}").
py::dict missing_joins(py::handle train_map);

// Every data set of the statistics nest `nest` other than the training map `train_map` itself that
// holds missing values of a variable of missing_joins(train_map) counts them in the bin that the
// WOE transformation and the scorer give them: its table of that variable is made again by
// get_bins_stats(X[[var]], y, {var: joined cells}, w, False, y_label=...), whose joined row is
// labelled by the combine bin of the training row's members and "{None}": the rows it counts are
// the ones its label names. Prints message "1714" for each such variable and data set. Data
// without such a case keep their tables as they are.
void join_unclaimed_missing(py::object self, py::handle nest, py::handle train_map, py::handle get_bins_stats);

// The scorecard `card` as the data table X should be scored: for a variable of
// missing_joins(train_map) that X holds missing values of, a copy of the card whose points table
// holds the joined bin in place of the training row's own, so the missing values take that bin's
// points; the card itself when no variable needs it.
py::object card_for_scoring(py::handle card, py::handle X, py::handle train_map);

// The label texts a list (or a "Bins" column) holds, combine bins taken member by member.
std::vector<std::string> member_labels(py::handle list);

// A new mapping holding the entries of the bin map `bins` as they are now (the lists themselves).
py::object bins_snapshot(py::handle bins);
// Brings the bin labels of the statistics tables in `nest` (use -> data set -> variable -> table)
// up to date with `bins` for every variable whose list `bins` holds a new object in place of the one
// in `before` (a snapshot of the map taken earlier): a widened outer interval then shows one
// label in every table. Changed tables are replaced by relabelled copies; nothing else changes.
void relabel_widened(py::handle nest, py::handle bins, py::handle before);

// Equal-frequency binning of one table with the flow's settings, all by name: FreqBin(X=X, y=y,
// y_label=, weight=w, and the settings freqBin_cnt, spec_value, default_spec_value,
// order_cate_vars, unorder_cate_vars, no_wild_treat, default_no_wild_treat) when no_cores == 1,
// else FreqBin_mp(the same, cores=no_cores). Returns the map.
py::object freq_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle freq_bin,
                        py::handle freq_bin_mp);

// The keyword arguments of OptBin with the flow's settings: X_dats=X, y_dats=y, y_label=,
// weight_dats=w, train_name=, the settings mono ... cust_bins of the same names, sgst_monos=
// mono_suggests and optBin_prcs=<prcs_setting>; OptBin_mp takes them with cores.
py::dict optimal_binning_settings(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                                  const char* prcs_setting);

// Optimal binning with the flow's settings, all by name: OptBin(**optimal_binning_settings) when
// no_cores == 1, else OptBin_mp(the same, cores=no_cores). X, y and w are mappings of data sets or
// one data set. Returns the map.
py::object optimal_binning(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           const char* prcs_setting, py::handle opt_bin, py::handle opt_bin_mp);

// The shape suggestion with the flow's settings, all by name: MonoSuggest(X_dats=X, y_dats=y,
// w_dats=w, train_name=, and the settings spec_value, default_spec_value, order_cate_vars,
// unorder_cate_vars, no_wild_treat, default_no_wild_treat, y_label) when no_cores == 1, else
// MonoSuggest_mp(the same, cores=no_cores). Returns the suggestion map.
py::object mono_suggestion(py::object self, py::handle X, py::handle y, py::handle w, py::handle train_name,
                           py::handle suggest, py::handle suggest_mp);

// The WOE nest of every data set: `woes` is set to a new mapping at once; for every data use of
// `datas` (nest order) every data set without the `not_X_cols` columns is transformed with
// trans_woe_value(X, stats(), False) when no_cores == 1, else trans_woe_value_mp(X, stats(), False,
// no_cores); a failure gets note "1020" with the data-set name, and the use being filled is lost.
void woe_of_every_data_set(py::object self, const std::function<py::object()>& stats, py::handle trans_woe_value,
                           py::handle trans_woe_value_mp);

}  // namespace tvx::flow
