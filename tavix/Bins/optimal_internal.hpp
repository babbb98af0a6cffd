// What the files of the optimal binning and the suggestion share inside module Bins.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bins.hpp"
#include "kernels/value_class_groups.hpp"
#include "optimal_settings.hpp"
#include "shape.hpp"

namespace tvx::bins {

namespace py = pybind11;

// Python comparisons and tests.
bool is_none(py::handle h);
bool is_dict(py::handle h);                      // a dict or a subclass of dict
bool starts_with(py::handle text, const char* prefix);  // a str that begins with prefix

// A contiguous float64 copy of an array-like (numpy conversion of a series' values).
using Buffer = py::array_t<double, py::array::c_style | py::array::forcecast>;
Buffer float_values(py::handle series);

// numpy.all(values == v) for a numpy array, read in place for 1-d int64 and float64 arrays.
bool all_equal_to(py::object values, double v);

// Target recoded to 1/0 through the target-label mapping, unless it needs none (the mapping is
// none, or maps "unevent" to 0 and "event" to 1): then the given object itself.
py::object recode_target(py::object y, py::handle y_label);

// ---- optimal_class.cpp / optimal_merge.cpp: the search object's methods
// The search of one variable on `self`, a new search object, with its settings.
void x1bin_init(py::object self, const SearchSettings& settings);
// The same search; `unshared`: no code but the module's own sees self until the caller drops it
// after reading its bins, so state nothing reads (x_ava) may be left unmade.
void x1bin_build(py::object self, const SearchSettings& settings, bool unshared);
// While one lives, the searches of one driver call share what is the same for all its variables:
// the copy of a weight series (reused while the series and the copy still hold the same values,
// labels and name) and the row labels found equal (the same indexes or views of them compare
// alike again).
class SharedTableScope {
public:
    SharedTableScope();
    ~SharedTableScope();
    SharedTableScope(const SharedTableScope&) = delete;
    SharedTableScope& operator=(const SharedTableScope&) = delete;

    struct Kept;

private:
    Kept* own_;
    Kept* outer_;
};
// A search object made with `settings`: `_x1Bin` as the module holds it now, called by name, or
// the module's own class filled directly while it and its initializer are the registered ones.
py::object construct_search(const SearchSettings& settings);
// Remembers the registered `_x1Bin` and `_x1OptBin` (called once, at module load), so that the
// drivers can tell them from stand-ins.
void remember_optimal_entry_points(py::module_& m);
void x1bin_calc_data_info(py::object self);
py::list x1bin_shrink(py::object self, py::object to_shrink_nodes, py::object nodes_cnt);
void x1bin_get_bins(py::object self);
void x1bin_spec_combine(py::object self);

// ---- optimal_values.cpp: one sort per variable
// x's non-missing rows counted per distinct value (ascending keys: a float's ordered key, an
// int64 value with its sign bit flipped) with the event rows among them.
struct CountedValues {
    bool is_float = true;
    std::vector<std::uint64_t> keys;
    std::vector<double> rows, events;
    int zero_sign = -1;  // float column: 1 when its first zero is -0.0
    double missing_rows = 0.0, missing_events = 0.0;
    // False for weighted rows: only the keys (and missing_rows > 0 for missing values) are kept,
    // telling which values occur, and rows/events stay empty.
    bool rows_counted = true;
    // Weighted rows: each row's group (keys.size() for a missing value), else empty.
    std::vector<std::int64_t> row_groups;
    // Weighted rows whose weights are whole numbers summing below 2**53 in absolute value
    // (kernels::whole_weights_below_2_53), else false and the tallies empty: per group its rows,
    // its event rows (target 1) and the weights of each, sums that no order of adding changes.
    bool whole_weights = false;
    std::vector<std::size_t> group_rows, group_events;
    std::vector<double> group_weights, group_event_weights;
};
struct ConstructionCounts;
// Holds the counts of one construction of the search object `self` while it runs (nested
// constructions each hold their own).
class CountsScope {
public:
    // `unshared`: no code but the module's own sees self while the construction runs.
    explicit CountsScope(py::handle self, bool unshared = false);
    ~CountsScope();
    CountsScope(const CountsScope&) = delete;
    CountsScope& operator=(const CountsScope&) = delete;

private:
    std::unique_ptr<ConstructionCounts> own_;
};
// Keeps the counts made of x (events y == 1; with rows counted, all weights w equal to 1); plain[g] tells that
// value g lies in no group of self.spec_value, plain[keys.size()] the same of a missing value where x has one.
void keep_value_counts(py::handle self, py::handle x, py::handle y, py::handle w, CountedValues&& values,
                       const bool* plain);
// The answer of `test` on x, y and w (whether they label their rows alike), asked once per
// construction running on self while they stay the same objects.
bool remembered_alike(py::handle self, py::handle x, py::handle y, py::handle w, bool (*test)(py::handle, py::handle, py::handle));
// Names the x_ava that the module's own selection made of x (and ends a deferral of it).
void keep_available_rows(py::handle self, py::handle x_ava);
// Lets the construction on self run without x_ava while its readers find what they need in the
// counts (every weight 1, a 0/1 target): only for an object that no other code sees before it is
// dropped, the module's own selection and methods. False where the counts cannot stand for it.
bool defer_available_rows(py::handle self);
// Whether x_ava of the construction on self is still to be made.
bool available_rows_deferred(py::handle self);
// Whether the construction running on self is one that no other code sees.
bool construction_unshared(py::handle self);
// Groupings of x_ava's rows read off the counts, as the shape models, the node-reduction tree and
// the special-value merge would make them of the rows; false where the counts cannot stand for
// the rows (the caller then works on the rows).
bool counted_shape_rows(py::handle self, GroupedRows& out);
bool counted_tree_groups(py::handle self, kernels::ValueClassGroups& out);
// The shape models' grouping of x_ava's weighted rows, read off the rows' groups kept with the
// counts (no second sort): `rows_pair` tells that x, the target and the weights label their rows
// alike. False where the groups were not kept or the rows could not be grouped.
bool counted_weighted_shape_rows(py::handle self, py::handle x_ava, bool rows_pair, GroupedRows& out);
// Per row of x, whether it lies in no group of `groups`, read off the rows' groups kept with the
// counts of x and that list; false where they were not kept.
bool counted_plain_mask(py::handle self, py::handle x, py::handle groups, py::array_t<bool>& mask);
// The positions in x of x_ava's rows (x_ava as the module's own selection made it), read off the
// rows' groups kept with the counts; false where they were not kept.
bool counted_plain_rows(py::handle self, py::handle x_ava, std::vector<py::ssize_t>& kept);
// x_ava's positions ascending by the value as the tree reads it (float32), equal values in row
// order, read off the rows' groups; false where they were not kept or a value is not finite.
bool counted_tree_order(py::handle self, py::handle x_ava, std::vector<std::int64_t>& order);
// The node-reduction tree's data where x_ava is still to be made: x's rows outside every group as
// float32 values (a column), with their targets and weights, in the order tree_row_order would give
// x_ava's rows, as the fit on x_ava's rows takes them. Only where that fit would take the rows one
// by one (`groupable`: the share would let unit-weighted rows be grouped) with whole weights, the
// values finite as float32 and the targets finite; `rows_pair` as above. False elsewhere (the
// caller then makes x_ava).
struct CountedTreeRows {
    py::object X, y, w;
};
bool counted_tree_rows(py::handle self, bool rows_pair, bool groupable, CountedTreeRows& out);
bool counted_bin_sums(py::handle self, py::handle bins, LabelCodes& labels, std::vector<double>& quantity,
                      std::vector<double>& event, double& total);
// The labels of x's rows read off the values that occur (weighted rows too), as the cut of the
// rows would give them; false where the caller must cut the rows.
bool counted_bin_labels(py::handle self, py::handle bins, LabelCodes& labels);

// ---- shape.cpp
py::tuple get_gradient(py::object x_ava, py::object y, py::object w);
py::tuple u_style_map(py::object x_ava, py::object y, py::object w);

// ---- optimal_drivers.cpp
// `_x1OptBin`: one variable's optimal bins.
py::object x1_opt_bin(const VariableSettings& settings);
// OptBin and OptBin_mp (`cores` only for the pool).
py::object opt_bin(const DriverSettings& settings);
py::object opt_bin_mp(const DriverSettings& settings);

// ---- mono_suggest.cpp
py::object x1_mono_suggest(py::object x_dats, py::object y_dats, py::object w_dats, py::object train_name,
                           py::object spec_value, py::object is_cate, py::object is_order,
                           py::object no_wild_treat, py::object order_list, py::object y_label,
                           py::object Q_info);
py::object mono_suggest(py::object X_dats, py::object y_dats, py::object w_dats, py::object train_name,
                        py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                        py::object unorder_cate_vars, py::object no_wild_treat, py::object default_no_wild_treat,
                        py::object y_label);
py::object mono_suggest_mp(py::object X_dats, py::object y_dats, py::object w_dats, py::object train_name,
                           py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                           py::object unorder_cate_vars, py::object no_wild_treat,
                           py::object default_no_wild_treat, py::object y_label, py::object cores);
py::object mono_suggest_event_proba(py::object mono_suggests, py::object bins_stats);

}  // namespace tvx::bins

namespace tvx::bins {

// Progress text of the sequential drivers: the opening piece ("        Completion:0/7..."), the
// update piece ("  3/7...") and the closing piece ("  7/7..." and a line end).
void progress_opening(py::ssize_t total);
void progress_update(py::ssize_t count, py::ssize_t total);
void progress_closing(py::ssize_t total);

// Whole seconds of (now - mark) without the whole days, as timedelta.seconds gives them.
long seconds_part(py::handle now, py::handle mark);
py::object local_now();

// Per-variable lookups of the drivers: entry v of a mapping, else the fallback.
py::object entry_or(py::handle mapping, py::handle v, py::handle fallback);
bool has_key(py::handle mapping, py::handle v);

}  // namespace tvx::bins
