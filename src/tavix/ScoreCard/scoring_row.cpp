// The row scorer: one record, variable by variable, on the caller's card itself. A record is a
// mapping or a series giving one value per variable (a row of a table, X.loc[i], or a dict).
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "flow.hpp"
#include "pyhelpers.hpp"
#include "scoring.hpp"
#include "scoring_cache.hpp"

namespace tvx::scorecard {

using namespace scoring;

namespace {

// The cut of one value as cut_by_bins gives it: (label, changed flag, new list). With the
// package's own cut a number that lies in no bin has the label None (no points table row), as
// in the table scorer.
py::tuple cut_one(py::handle series, py::handle bins) {
    if (!none_replaced("tavix.ScoreCard", {"cut_by_bins"})) {
        py::tuple cut = module_global("cut_by_bins")(series, bins);
        return py::make_tuple(cut[0][py::int_(0)], cut[1], cut[2]);
    }
    py::tuple cut = module_attr("tavix.Cutter", "_cut_codes")(series, bins, py::arg("unmatched") = true);
    const int code = py::cast<int>(cut[0][py::int_(0)]);
    return py::make_tuple(code < 0 ? py::none() : py::object(cut[1][py::int_(code)]), cut[2], cut[3]);
}

// The value's label text, or the text value that made the cut by intervals fail (to be refused).
struct Labelled {
    std::string text;
    py::object refused_text = py::none();
};

// The label text of the bin that holds `value`. A numeric cut that widens the bin list writes
// the widened labels into the card's own table, each into the row of its bin. Entries past the
// table's length (the "{None}" appended for a missing value no group claims) stay outside the
// card, as in the table scorer, so such a value finds no bin and takes the fallback points.
Labelled value_label_text(py::handle table, py::handle value) {
    const py::str bins_col = bins_title();
    py::object bins = table[bins_col];
    if (py_truthy(module_global("is_cate_bins")(bins)))
        return {label_text(module_global("cate_to_cateBin")(value, bins)), py::none()};
    // The value goes to the cut as a one-element series with row label 0, so that None and NaN
    // are values too (a bare None would make an empty series).
    py::list one;
    one.append(value);
    py::object series = module_global("pd").attr("Series")(one);
    py::tuple cut;
    try {
        cut = cut_one(series, bins);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        py::object text = first_text(series);
        if (text.is_none()) throw;
        return {std::string(), text};
    }
    if (py_truthy(cut[1])) {
        py::list new_bins = py::reinterpret_steal<py::list>(PySequence_List(cut[2].ptr()));
        if (!new_bins) throw py::error_already_set();
        const std::size_t rows = static_cast<std::size_t>(py::len(bins));
        if (new_bins.size() < rows) throw std::length_error("the cut dropped bins of the points table");
        // Each row takes the widened label of its own bin, whatever order the cut returned them in.
        new_bins = bins_in_table_order(new_bins, bins);
        py::array cells = module_global("np").attr("empty")(rows, py::arg("dtype") = py::str("object"));
        for (std::size_t i = 0; i < rows; ++i)
            if (PySequence_SetItem(cells.ptr(), static_cast<Py_ssize_t>(i), new_bins[i].ptr()) < 0)
                throw py::error_already_set();
        // In place: the caller's table takes the widened labels. A column of Python objects (the
        // flows' cards) stays one, where a new column of texts would become pandas' own text column.
        py::object loc = table.attr("columns").attr("get_loc")(bins_col);
        const bool objects = PyLong_Check(loc.ptr()) && py::hasattr(bins, "dtype") &&
                             py::object(bins.attr("dtype")).equal(module_global("np").attr("dtype")("O"));
        if (objects)
            table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), loc)] = cells;
        else
            table.attr("isetitem")(loc, cells);
    }
    return {label_text(cut[0]), py::none()};
}

// A record is a mapping or a series; a table (whose row[variable] is a whole column) or a list is refused.
void check_record(py::handle row) {
    py::object pd = module_global("pd");
    const bool record = py::isinstance(row, pd.attr("Series")) ||
                        py::isinstance(row, py::module_::import("collections.abc").attr("Mapping"));
    if (!record) raise(PyExc_TypeError, msg1("1723", py::str(py::type::handle_of(row).attr("__name__"))));
}

}  // namespace

namespace {

// The points of one value by the general path: the cut (or the category lookup) on the card's own
// table, widened labels written into it, and the row of the value's label in the table as this call
// left it. All of it holds the card's lock, so another call's widening can neither come between the
// write and the lookup nor start from bounds older than this call's.
py::object general_points(py::handle var, py::handle table, py::handle value, py::handle err_handle) {
    Labelled labelled;
    py::object points;
    Py_ssize_t found = -1;
    py::object unmatched_line;
    {
        CardLock lock;
        try {
            labelled = value_label_text(table, value);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) add_note(e, msg1("1726", var));  // the record's variable
            throw;
        }
        if (labelled.refused_text.is_none()) {
            const std::string& text = labelled.text;
            points = table[points_title()];
            py::object bins = table[bins_title()];
            Py_ssize_t row_no = 0;
            for (py::handle cell : bins) {
                if (label_text(cell) == text) {
                    found = row_no;
                    break;
                }
                ++row_no;
            }
            if (found >= 0) return points.attr("iloc")[py::int_(found)];
            py::object shown = py::hasattr(value, "sort_index") ? value.attr("sort_index")() : py::reinterpret_borrow<py::object>(value);
            unmatched_line = msgn("1156", py::make_tuple(var, py::str(text.c_str(), text.size()), table, shown));
        }
    }
    if (!labelled.refused_text.is_none()) {
        py::object shown = py::repr(var);
        raise(PyExc_TypeError, msgn("1722", py::make_tuple(var, py::repr(labelled.refused_text), shown, shown)));
    }
    // Outside the lock: the caller's err_handle may take its time or score another record.
    print_line(unmatched_line);
    return rounded_fallback(points, err_handle);
}

}  // namespace

py::object get_row_score(py::object card, py::object row, py::object err_handle) {
    check_record(row);
    // The prepared tables answer for the package's own bin lookups only.
    const bool own = none_replaced("tavix.ScoreCard", {"is_cate_bins", "cut_by_bins", "cate_to_cateBin"});
    const py::str bins_col = bins_title(), points_col = points_title();
    py::object cate_lookup = own ? module_global("cate_to_cateBin") : py::object(py::none());
    py::object total = py::int_(0);
    for (py::handle item : card.attr("items")()) {
        py::object var = item[py::int_(0)];
        py::object table = item[py::int_(1)];
        py::object value = row[var];
        py::object add;
        if (own) {
            std::shared_ptr<PreparedTable> t;
            try {
                CardLock lock;
                t = prepared_table(table, bins_col, points_col);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // a table the general path reads and refuses its own way
            }
            if (t) {
                const Py_ssize_t r = t->categorical ? categorical_row(*t, value, cate_lookup) : numeric_row(*t, value);
                if (r >= 0) add = t->point_objects[static_cast<std::size_t>(r)];
            }
        }
        if (!add) add = general_points(var, table, value, err_handle);
        PyObject* sum = PyNumber_Add(total.ptr(), add.ptr());
        if (!sum) throw py::error_already_set();
        total = py::reinterpret_steal<py::object>(sum);
    }
    return total;
}

}  // namespace tvx::scorecard
