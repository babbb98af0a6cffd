// Scoring by a scorecard map: the points of one record (get_row_score), of one column
// (_get_col_score) and of a whole table (get_X_score). Values find their bins with the module's
// cut_by_bins (numeric variables) or Category's bin lookup (categorical ones, told apart by
// is_cate_bins), and bins meet points table rows by their label text (str of the label).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tvx::scorecard {

namespace py = pybind11;

// get_row_score(card, row, err_handle): the score of one record, row[variable] being one value.
py::object get_row_score(py::object card, py::object row, py::object err_handle);

// _get_col_score(card, col_data, name, err_handle): points of every value of one column.
py::object get_col_score(py::object card, py::object col_data, py::object name, py::object err_handle);

// get_X_score(card, X, cores, err_handle): (points of every card variable of X, row totals).
py::tuple get_X_score(py::object card, py::object X, py::object cores, py::object err_handle);

// ---- shared by the scorers (their own namespace, apart from the helpers of the flow's files)
namespace scoring {

// Titles of the points table's columns, read from the message table at each use.
py::str bins_title();
py::str points_title();

// Label text of a bin label or combine bin: its str, as UTF-8.
std::string label_text(py::handle label);

// The first text among `values` (any iterable, taken as a series), or None: a text that no bin
// claimed is why a cut by intervals failed.
py::object first_text(py::handle values);

// The fallback for one value whose label has no row: numpy.around(err_handle(points),
// decimals=Tool.get_decimals(points.min())), with the module's np and get_decimals.
py::object rounded_fallback(py::handle points, py::handle err_handle);

// The bin list a cut returned, in the order of the points table's rows: entry r is the bin that
// row r became. The cut returns its list sorted, widened at the outer bounds and perhaps with
// "{None}" appended, so bins are matched by text first and the widened ones (at most the first
// and the last interval) by their order; entries the cut added are left out. The table's own
// cells are kept where no match is certain.
py::list bins_in_table_order(py::handle new_list, py::handle table_bins);

}  // namespace scoring

}  // namespace tvx::scorecard
