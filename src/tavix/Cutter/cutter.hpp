// Module Cutter: bin labels, cutting values by a bin label list, precision reduction and the
// equal-frequency cut search. Each area lives in its own file; this header declares what the
// files share and what module.cpp registers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "decimal_values.hpp"
#include "pyhelpers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace cutter {

namespace py = pybind11;

// The module's own attribute, looked up at call time (so reassignments and test doubles count).
py::object attr(const char* name);

// float(obj) and list(obj), as Python computes them (list() makes a new list).
inline double as_double(py::handle h) { return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>(); }
inline py::list as_list(py::handle h) {
    PyObject* l = PySequence_List(h.ptr());  // always a new list
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}


// A contiguous float64 view or copy of an array-like.
using Buffer = py::array_t<double, py::array::c_style | py::array::forcecast>;

// ---- labels.cpp: the four label operations and label helpers
py::object sort_label(py::handle one_bin);
bool eq_bin(py::handle one_bin, py::handle compare);
bool is_spec_bin(py::handle one_bin);
py::object is_ascending(py::handle bins);
// The direction the cut reads a list in: its first interval with two different bounds decides;
// a list without one (a single point bin, special values only) counts as ascending.
bool cut_ascending(py::handle bins);
// sorted(labels, key=Cutter.sort_label, reverse=descending): stable in both directions.
py::list sort_labels(py::handle labels, bool descending);
// Reads a bound; raises ValueError as float() would for a text that is not a number.
double bound_value(const std::string& text);
// UTF-8 text of a Python str (AttributeError-free: the caller has checked it is a str).
std::string utf8(py::handle text);

// ---- cut.cpp
// What a cut finds before any label is made: per row the code of its bin, and per code the bin
// (the label text or the combine-bin list the labels of cut_by_bins would hold).
struct CutCodes {
    std::vector<std::int32_t> codes;      // per row, 0 .. bin_of_code.size()-1
    std::vector<py::object> bin_of_code;  // per code
    bool changed = false;
    py::list new_bins;                    // the third result of cut_by_bins
    py::object series;                    // the values as a series (its index labels the rows)
};
// `unmatched`: a number that no bin holds gets the code -1 instead of failing the cut (text that
// neither a group nor an interval can take still fails).
CutCodes cut_codes(py::handle data, py::handle bins, bool unmatched = false);
py::tuple cut_by_bins(py::handle data, py::handle bins);
// _cut_codes(data, bins, unmatched=False) -> (int32 codes per row, bin per code, changed flag, new
// bin list): the cut of cut_by_bins without the per-row labels, for callers that go from codes to
// numbers; with `unmatched` a value in no bin has the code -1 (the scorers give it fallback points).
py::tuple cut_codes_py(py::handle data, py::handle bins, bool unmatched);
py::tuple ext_bins(py::handle data, py::handle ser_bin);
py::tuple cut_array(py::handle datas, py::object threshold_distr, py::object min_distr, py::object cutby,
                    py::object weight, py::object spec_value, py::object ascending);

// ---- precision.cpp
py::object auto_round_one(py::object data, py::object spec_value, py::object trunc_int);
// The value distribution of the column as auto_round_one(data, spec_value, False) would round it,
// for a float64 or int64 series with Tool's own value_counts_weight and every row counting 1:
// the share of each distinct rounded test value in all rows, ascending. `spec` gets the extended
// special-value list. None when no value lies outside the groups.
py::object rounded_distribution(py::object data, py::object spec_value, py::object& spec);
// The same distribution with weights, as value_counts_weight(auto_round_one(data, spec_value,
// False), weight) gives it: weighted sums per distinct value (special values included) over
// their total. None when no value lies outside the groups or the weights do not pair with the rows.
py::object weighted_rounded_distribution(py::object data, py::object weight, py::object spec_value);
// The distribution of a float64 column given as an array, as freq_cut makes it from a series of
// the same values with Tool's own operations: the distinct values (special values and NaN
// included when weighted) ascending and their shares, and the extended special-value list.
// `weights`: the rows' weights, or none when every row counts 1. False when no value lies outside
// the groups.
struct ArrayDistribution {
    std::vector<double> keys, shares;
    py::object spec;
};
bool array_distribution(const Buffer& values, const Buffer* weights, py::handle spec_value, ArrayDistribution& out);
py::object auto_round(py::object dats, py::object ex_cols, py::object default_spec_value, py::object spec_values,
                      py::object default_trunc_int, py::object trunc_ints);

// ---- rounding_note.cpp
// _rounding_merges(data, spec_value): true when the values of a numeric series outside the groups
// hold two or more distinct values and auto_round_one(data, spec_value, False) leaves one.
bool rounding_merges(py::object data, py::object spec_value);

// ---- gen_bins.cpp
py::list gen_bins(py::handle path, py::handle distr, py::handle spec_value);
// The labels from what gen_bins reads of the distribution's index: its order, its least and
// greatest values (numpy scalars, as the index gives them) and whether both are missing.
py::list gen_bins_of(py::handle path, bool ascending, py::handle vmin, py::handle vmax, bool no_key,
                     py::handle spec_value);

// ---- freq.cpp
py::list trancate_by_distr(py::handle distr, py::handle min_distr);
py::object shrink_distr(py::handle distr, py::handle ascendging, py::handle thv);
py::object gen_connect_table(py::handle legal_points, py::handle distr, py::handle threshold_distr,
                             py::handle min_distr);
py::list freq_cut(py::object data, py::object threshold_distr, py::object min_distr, py::object weight,
                  py::object spec_value, py::object ascending);
// freq_cut of a float64 column given as an array (the values of a series with any row labels)
// with Tool's own operations and Cutter's own in place: the same bin label list, made without a
// series. `weights`: a float64 array of the rows' weights, or None when every row counts 1. None
// when the column asks for more than this reads (another operation replaced, no value outside
// the groups, a missing value left in the distribution): freq_cut then decides.
py::object freq_cut_array(py::object values, py::object weights, py::object spec_value, py::object threshold_distr,
                          py::object min_distr, py::object ascending);
py::tuple freq_cut_data(py::object data, py::object threshold_distr, py::object min_distr, py::object weight,
                        py::object spec_value, py::object ascending);

}  // namespace cutter
