// What the files of the optimal binning and the suggestion share inside module Bins.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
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

// Refuses a training target holding missing values (ValueError naming the target, `parameter`
// and the number of rows): the optimal bins and the shape suggestion count every row as an event
// or a non-event, and their library fits take no row without a class. `y_dats` is one target or
// a mapping of data-set name -> target, whose `train_name` entry is checked; none passes.
void check_training_target(py::handle y_dats, py::handle train_name, const char* parameter);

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

// ---- optimal_values.cpp: one sort per variable, the state of a construction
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
// The tables that a construction whose object no other code sees keeps for its own path search in
// place of cnt_esv and cnt_esvy (then not made, nor cnt_isvy): the weight and the event weight of
// each entry of distr_esv, 0 for NaN, as the search reads those tables.
struct OwnTables {
    // Whether they stand for self.distr_esv (made of them, or still to be made); an assignment of
    // distr_esv, cnt_esv or cnt_esvy ends that.
    bool standing = false;
    std::vector<double> cnt, event;
    // Where distr_esv was made of fresh arrays (see lean_data_info): its labels' values (float64 or
    // int64) and its shares; else None.
    py::object index_values = py::none(), shares = py::none();
    // distr_esv left unmade until a reader other than the construction's own path search needs
    // it, and with it its labels' index (of index_values, named labels_name) where not made already
    bool series_deferred = false;
    py::object labels_index, labels_name;
};

// The node-reduction tree's data read off the counts (see SearchState::tree_rows).
struct CountedTreeRows {
    py::object X, y, w;
};

// What one construction of the search object derives from the object's attributes while it runs:
// x's rows counted per distinct value (one sort per variable), which of x's rows x_ava holds, and,
// for an object no other code sees, the tables of its own path search. The attributes stay the one
// record of the search's settings and data: the class's __setattr__ and __delattr__ tell the state
// of every assignment, which drops what was derived from the attribute, so whatever the state
// holds describes the object as it is. Its readers answer where the counts settle the answer as
// the rows themselves would, and give nothing where the data leave it to the rows (a value that a
// double or a float32 cannot hold, a target other than 0/1, weights that are not whole ...).
class SearchState {
public:
    // The state of the construction running on self, or nullptr where none runs.
    static SearchState* of(py::handle self);
    // Drops what an assignment (or deletion) of attribute `name` of self invalidates.
    static void assigned(py::handle self, py::handle name);

    // No code but the module's own sees the object while the construction runs.
    bool unshared() const { return unshared_; }

    // Keeps the counts made of self's x (events: target 1; with rows counted, every weight 1);
    // plain[g] tells that value g lies in no group of self.spec_value, plain[keys.size()] the same
    // of a missing value where x has one.
    void keep_counts(CountedValues&& values, const bool* plain);
    // Whether x, the target and the weights label their rows alike (`test` on them), asked once
    // while none of them is assigned again.
    bool rows_alike(bool (*test)(py::handle, py::handle, py::handle));
    // self.x_ava was just made by the module's own selection of x's rows outside every group.
    void available_rows_made();
    // Lets the construction run without x_ava while its readers find what they need in the counts
    // (every weight 1 with a 0/1 target, or the weighted rows' groups kept): only for an object that
    // no other code sees before it is dropped. False where the counts cannot stand for it.
    bool defer_available_rows();
    // Whether x_ava is still to be made.
    bool available_rows_deferred() const { return rows_deferred_; }

    // Groupings of x_ava's rows read off the counts, as the shape models, the node-reduction tree
    // and the special-value merge would make them of the rows.
    std::optional<GroupedRows> shape_groups() const;
    std::optional<kernels::ValueClassGroups> tree_groups() const;
    // The shape models' grouping of x_ava's weighted rows, read off the rows' groups (no second
    // sort): `rows_pair` tells that x, the target and the weights label their rows alike. Here and
    // below `x_ava` is the object's x_ava as the caller holds it (None while it is still to be
    // made); a selection of its rows the caller made is not x_ava, and gets nothing.
    std::optional<GroupedRows> weighted_shape_groups(py::handle x_ava, bool rows_pair) const;
    // Per row of x, whether it lies in no group of self.spec_value.
    std::optional<py::array_t<bool>> plain_mask() const;
    // The positions in x of x_ava's rows.
    std::optional<std::vector<py::ssize_t>> plain_rows(py::handle x_ava) const;
    // x_ava's positions ascending by the value as the tree reads it (float32), equal values in row
    // order; nothing where a value is not finite.
    std::optional<std::vector<std::int64_t>> tree_order(py::handle x_ava) const;
    // The node-reduction tree's data while x_ava is still to be made: x's rows outside every group
    // as float32 values (a column), with their targets and weights, in the order tree_row_order
    // would give x_ava's rows. Only where that fit would take the rows one by one (`groupable`: the
    // share would let unit-weighted rows be grouped) with whole weights, the values finite as
    // float32 and the targets finite; `rows_pair` as above.
    std::optional<CountedTreeRows> tree_rows(bool rows_pair, bool groupable) const;
    // The labels of x's rows by `bins` with each bin's rows and event rows, read off the values
    // that occur, as the cut of the rows would give them (`total`: the number of rows).
    bool bin_sums(py::handle bins, LabelCodes& labels, std::vector<double>& quantity, std::vector<double>& event,
                  double& total) const;
    // The labels alone (weighted rows too).
    bool bin_labels(py::handle bins, LabelCodes& labels) const;

    // The construction's own tables (see OwnTables); nullptr unless the object is unshared.
    OwnTables* own_tables() { return unshared_ ? &tables_ : nullptr; }

private:
    friend class SearchStateScope;
    SearchState(py::handle self, bool unshared);
    // The counts where they describe x_ava (with `keys_only`, also where only the values that
    // occur were kept; with `any_target`, whatever the target).
    bool counts_stand(bool keys_only = false, bool any_target = false) const;
    // The same where each row's group was kept, for the caller's x_ava.
    bool row_groups_stand(py::handle x_ava) const;

    py::object self_;
    bool unshared_ = false;
    bool counted_ = false;          // values, plain and the target's facts describe x, y and weight
    bool rows_known_ = false;       // x_ava is x's rows outside every group (own selection)
    bool rows_deferred_ = false;    // x_ava not made yet: the counts stand for its rows
    CountedValues values_;
    std::vector<std::uint8_t> plain_;  // per distinct value: in no special-value group
    py::object y_dtype_;
    bool binary_target_ = false;
    std::optional<bool> alike_;
    OwnTables tables_;
};

// Holds the state of one construction of self while it runs (nested constructions each hold
// their own). The state lives only where the object's class lets it hear of every assignment.
class SearchStateScope {
public:
    // `unshared`: no code but the module's own sees self while the construction runs.
    SearchStateScope(py::handle self, bool unshared);
    ~SearchStateScope();
    SearchStateScope(const SearchStateScope&) = delete;
    SearchStateScope& operator=(const SearchStateScope&) = delete;

private:
    std::unique_ptr<SearchState> own_;
};
// `_x1Bin.__setattr__` and `__delattr__`: Python's own assignment, told to the running state.
void x1bin_setattr(py::object self, py::object name, py::object value);
void x1bin_delattr(py::object self, py::object name);
// Remembers `_x1Bin`'s __setattr__ and __delattr__ (called once, at module load).
void remember_assignment_hooks(py::handle cls);

// ---- tree_view.cpp
// Lines said while a binning runs, held so that each is said once, after the progress text of the
// driver that runs it: a holder keeps the lines said in its thread and process while it lives (the
// innermost one), and release() hands them to the holder around it, or prints them where none is
// (`discard`: drops them). Lines said where no holder lives are printed at once.
class HeldLines {
public:
    explicit HeldLines(bool discard = false);
    ~HeldLines();  // drops what release() did not hand on (a failing call)
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;
    static void say(py::object line);
    void release();
    long process() const { return process_; }

private:
    void keep(py::object line);
    long process_;
    bool discard_;
    std::vector<py::object> lines_;
};
// Before the node-reduction tree is fitted on self's values outside the special values: names the
// variable (through HeldLines) where the tree's 32-bit floats merge values it holds apart or
// overflow on some of them, and refuses it (ValueError naming it) where they overflow on all.
void check_tree_view(py::object self);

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


}  // namespace tvx::bins
