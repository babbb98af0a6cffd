// How both flows join the pre-filter's results (step 3) to the variable filter's: which names are
// pre-filters, clearing the pre-filter results when none is set, and merging indicator values and
// reasons.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx::flow {

namespace py = pybind11;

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

// A variable whose WOE is the same in every row of the data set `name` of `use` (the one the model
// is fitted on) gets the one-bin reason ("1656") whatever the filters; one that user_save or user_set
// keeps loses that keep, with a printed line ("1661"). Nothing where the WOE table is not there.
void leave_out_single_woe(py::object self, py::handle use, py::handle name);

// The variables that separate the classes of the data set `name` of `use` completely: each bin of
// their optimal-bin statistics there holds events only or non-events only, and both classes occur.
// Such a variable predicts the target without error, as one recorded after the outcome (or made of
// it) does. In the order of the statistics map; empty where the statistics are not there.
py::list separating_variables(py::object self, py::handle use, py::handle name);
// The variables of the bin statistics of data set `name` under `use` with a bin of one class (no
// events or no non-events): their WOE is most extreme in that bin, whose rows a cut on the WOE
// sets apart from all others, so a fit with such a variable may not settle (quasi-separation).
py::list one_class_bin_variables(py::object self, py::handle use, py::handle name);

}  // namespace tvx::flow
