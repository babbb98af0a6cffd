/*
 * Folds the pre-filter's results into the variable filter's results, changing the filter's
 * mappings in place. Indicator values are added only for variables that the filter did not value
 * itself. Removal reasons of a variable that both filters dropped are joined, with the pre-filter
 * lines first. is_fore_filter_name recognises the three pre-filter names.
 * clear_without_fore_filters resets both pre-filter results to None when no pre-filter is set.
 */
#include "flow_filter.hpp"

#include <string>

#include "pyhelpers.hpp"

namespace tvx::flow {

// Pre-filter indicator values join the variable filter's for variables it did not value itself.
void merge_fore_indicators(py::object col_indices, py::object fore_col_indices) {
    for (py::handle item : py::list(py::object(fore_col_indices.attr("items")()))) {
        // Every indicator key of fore_col_indices must already be a key of col_indices.
        py::object values = col_indices[item[py::int_(0)]];
        py::object fore_values = item[py::int_(1)];
        for (py::handle var : py::list(fore_values.attr("index"))) {
            if (py_contains(values.attr("index"), var)) continue;
            // Assigning through loc to a label the index lacks adds that row in place.
            values.attr("loc")[var] = fore_values.attr("loc")[var];
        }
    }
}

// A variable both filters removed keeps its place and carries the pre-filter lines first.
void merge_fore_reasons(py::object filtered_cols, py::object fore_filtered_cols) {
    for (py::handle item : py::list(py::object(fore_filtered_cols.attr("items")()))) {
        py::object var = item[py::int_(0)];
        py::object fore_text = item[py::int_(1)];
        if (!py_contains(filtered_cols, var)) {
            filtered_cols[var] = fore_text;
            continue;
        }
        // For example, "small iv" and an existing "high correlation" become "small iv\nhigh
        // correlation".
        PyObject* head = PyNumber_Add(fore_text.ptr(), py::str("\n").ptr());
        if (!head) throw py::error_already_set();
        py::object joined = py::reinterpret_steal<py::object>(head);
        PyObject* text = PyNumber_Add(joined.ptr(), py::object(filtered_cols[var]).ptr());
        if (!text) throw py::error_already_set();
        filtered_cols[var] = py::reinterpret_steal<py::object>(text);
    }
}

bool is_fore_filter_name(py::handle name) {
    static const char* const kForeFilterNames[] = {"big_homogeneity", "small_iv", "big_miss"};
    // A name that is not a string is never a pre-filter name.
    if (!py::isinstance<py::str>(name)) return false;
    for (const char* known : kForeFilterNames)
        if (name.cast<std::string>() == known) return true;
    return false;
}

bool clear_without_fore_filters(py::object self) {
    py::object fore_filters = self.attr("fore_filters");
    // None or an empty collection counts as no pre-filter; only then are both results cleared and
    // true returned.
    if (!fore_filters.is_none() && py::len(fore_filters) >= 1) return false;
    self.attr("fore_col_indices") = py::none();
    self.attr("fore_filtered_cols") = py::none();
    return true;
}

}  // namespace tvx::flow
