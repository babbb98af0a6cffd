// Module Bins, bin statistics, equal-frequency binning and WOE: what the area files share and what
// module.cpp registers. The optimal search and the suggestion are declared in optimal.hpp, the
// pools and the progress monitor in pool.hpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bin_order.hpp"
#include "decimal_values.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

namespace py = pybind11;

// An attribute of tavix.Bins, read at call time (so reassignments and test doubles take effect).
py::object bins_attr(const char* name);

// ---------------------------------------------------------------- the target

// How a message names the target `y` the caller gave as `given` (e.g. "y_dats['train']"): its
// series' name with `given`, or `given` alone.
py::str target_named(py::handle y, py::handle given);

// Refuses (ValueError) a target holding a value that is neither class (0 and 1, or the two values
// of `y_label`), naming the values; missing values are left to each function. `y_dats`: none, one
// target, or a mapping of data-set name -> target, each named `parameter[name]`.
void check_two_classes(py::handle y_dats, py::handle y_label, const char* parameter);

// ---------------------------------------------------------------- per-variable settings

// `v in mapping`, as Python answers it (a setting that is no container fails here).
bool has_key(py::handle mapping, py::handle v);
// Variable v's entry of a per-variable mapping, used even when it is None; else `fallback` (the
// `default_` companion, or None where the setting has none). The one lookup of every binning
// function: a variable the mapping does not list never makes it fail.
py::object entry_or(py::handle mapping, py::handle v, py::handle fallback);

// What every binning function reads of a variable's kind: its special values, whether it is
// categorical (a key of either mapping of categories) and ordered, and its entries of the category
// settings. The entries of the category settings are looked up where they are read: the suggestion
// takes `unorder_cate_vars` as a plain list of names too, and the equal-frequency binning reads
// them only for a variable its own cut cannot bin.
struct VariableKind {
    py::object spec_value;
    bool is_cate = false;
    bool is_order = false;
    py::handle variable, order_cate_vars, unorder_cate_vars, no_wild_treat_of, default_no_wild_treat;
    py::object no_wild_treat() const { return entry_or(no_wild_treat_of, variable, default_no_wild_treat); }
    py::object order_list() const { return entry_or(order_cate_vars, variable, py::none()); }
    py::object unorder_combine_thv() const { return entry_or(unorder_cate_vars, variable, py::none()); }
};
// The handles it keeps are the caller's, which must outlive it.
VariableKind variable_kind(py::handle v, py::handle spec_value, py::handle default_spec_value,
                           py::handle order_cate_vars, py::handle unorder_cate_vars, py::handle no_wild_treat,
                           py::handle default_no_wild_treat);
using tvx::loaded_module;
// tvx::none_replaced on that loaded module.
bool none_replaced_in(const char* module, std::initializer_list<const char*> names);
// Whether `dtype` is a numpy dtype of one of the `kinds` letters ("biuf": booleans, integers and
// floats, whose values read as plain numbers; pandas' own dtypes are not numpy dtypes).
bool numpy_kind_of(py::handle dtype, const char* kinds);
// numpy_kind_of for the dtype of a series or array.
inline bool plain_numbers(py::handle values) { return numpy_kind_of(values.attr("dtype"), "biuf"); }

// The entries of a series whose value is infinite (`as_float32`: infinite as a float32, as a tree
// reads it), as a numpy bool array, or None when it holds none (values that are not numbers never
// count). The binning takes an infinite value as one beyond every finite value; the shape models
// and the trees cannot take it, and leave it out.
py::object infinite_entries(py::handle values, bool as_float32 = false);

// ---- utils.cpp: the four small utilities and the label texts
py::object is_cate_bins(py::handle bins);
py::object repList(py::handle x);
py::object bins_stats_to_IV(py::handle bins_stats, py::handle asc);
py::object i_dats(py::handle dats, py::handle i);

// The text under which a bin is counted and looked up: a label's own text, str() of a combine
// bin, "None" for none.
py::str label_text(py::handle bin);

// Rows labelled by bins, reduced to integer codes: rows whose labels share a label text share a
// code; codes are numbered in order of first appearance.
struct LabelCodes {
    std::vector<std::int32_t> codes;  // per row
    std::vector<py::object> texts;    // per code: its label text (a str)
    std::vector<py::object> bins;     // per code: the first bin seen with that text
};
// From the labels of a cut (one bin object per row; a series of text labels held in pandas' own
// string array is factorized by pandas, so no text is made per row).
LabelCodes codes_from_labels(py::handle labels);
// From positions into `bins` (-1: no bin, labelled none), as the category lookup gives them.
LabelCodes codes_from_positions(const py::array_t<std::int64_t>& positions, const py::list& bins);

// A numeric column cut by a bin list with the module's cut_by_bins: the label codes, the changed
// flag and the new bin list. When cut_by_bins is Cutter's own, the codes come from the cut's
// integer codes and no per-row label is made; a stand-in is called and its labels are coded.
struct LabelledCut {
    LabelCodes labels;
    bool changed = false;
    py::object new_bins;
};
LabelledCut cut_label_codes(py::handle x, py::handle bins);

// Values of a series (or array-like) taken for the row labels `index` (by label when both sides
// label each row once and every label is held, otherwise by position) as float64.
py::array_t<double> aligned_floats(py::handle values, py::handle index);

// Prints once for each numeric column of `table` among `cols` (categorical ones and those with a
// bin list of their own passed over) whose values the precision reduction merges into one.
void say_rounding_merges(py::handle table, py::handle cols, py::handle spec_value, py::handle default_spec_value,
                         py::handle order_cate_vars, py::handle unorder_cate_vars, py::handle cust_bins);

// say_rounding_merges a column at a time: a pooled driver looks at the columns while its workers
// bin them (`step`, between the results it waits for) instead of after the last result, and
// prints the lines, in column order, once every result is in (`say`).
class RoundingMerges {
public:
    RoundingMerges(py::handle table, py::handle cols, py::handle spec_value, py::handle default_spec_value,
                   py::handle order_cate_vars, py::handle unorder_cate_vars, py::handle cust_bins);
    // Looks at the next column; false once none is left.
    bool step();
    // Looks at the columns left, then prints a line for each column merged.
    void say();

private:
    py::object merges_, table_, spec_value_, default_spec_value_, order_cate_vars_, unorder_cate_vars_, cust_bins_;
    py::list cols_;
    std::vector<char> merged_;
};

// A combine bin is copied (a new list with the same members); anything else is returned as is.
py::object copy_bin(py::handle bin);

// ---- stats.cpp
py::object get_bins_stats(py::object X, py::object y, py::object bins, py::object weight, py::object sync_bins,
                          py::object y_label);
double calc_woe(double bin_event, double all_event, double bin_unevent, double all_unevent);
double calc_iv(double bin_event, double all_event, double bin_unevent, double all_unevent);

// ---- freq.cpp
py::object x1_freq_bin(py::object x, py::object weight, py::object freqBin_cnt, py::object spec_value,
                       py::object is_cate, py::object is_order, py::object no_wild_treat, py::object order_list,
                       py::object y, py::object y_label, py::object unorder_combine_thv, py::object Q_info);
py::dict freq_bin(py::object X, py::object y, py::object y_label, py::object weight, py::object freqBin_cnt,
                  py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                  py::object unorder_cate_vars, py::object no_wild_treat, py::object default_no_wild_treat);
py::dict freq_bin_mp(py::object X, py::object y, py::object y_label, py::object weight, py::object freqBin_cnt,
                     py::object spec_value, py::object default_spec_value, py::object order_cate_vars,
                     py::object unorder_cate_vars, py::object no_wild_treat, py::object default_no_wild_treat,
                     py::object cores);

// ---- woe.cpp
py::tuple x1_trans_woe_value(py::object x, py::object bins_stat);
py::object trans_woe_value(py::object X, py::object bins_stats, py::object sync_bins);
py::object trans_woe_value_mp(py::object X, py::object bins_stats, py::object sync_bins, py::object cores);
// `_x1woe_codes`: the task of trans_woe_value_mp's served workers (see woe.cpp).
py::tuple x1_woe_codes(py::object column, py::object table, bool sync, py::object path, std::size_t i,
                       std::size_t n_rows);

}  // namespace tvx::bins
