// The row scorer: one record, variable by variable, on the caller's card itself. A record is a
// mapping or a series giving one value per variable (a row of a table, X.loc[i], or a dict).
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "flow.hpp"
#include "pyhelpers.hpp"
#include "scoring.hpp"

namespace tvx::scorecard {

using namespace scoring;

namespace {

// The label text of the bin that holds `value`. A numeric cut that widens the bin list writes
// the widened labels into the card's own table, each into the row of its bin. Entries past the
// table's length (the "{None}" appended for a missing value no group claims) stay outside the
// card, as in the table scorer, so such a value finds no bin and takes the fallback points.
std::string value_label_text(py::handle table, py::handle value) {
    const py::str bins_col = bins_title();
    py::object bins = table[bins_col];
    if (py_truthy(module_global("is_cate_bins")(bins)))
        return label_text(module_global("cate_to_cateBin")(value, bins));
    // The value goes to the cut as a one-element series with row label 0, so that None and NaN
    // are values too (a bare None would make an empty series).
    py::list one;
    one.append(value);
    py::tuple cut = module_global("cut_by_bins")(module_global("pd").attr("Series")(one), bins);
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
        // In place: the caller's table takes the widened labels.
        table.attr("isetitem")(table.attr("columns").attr("get_loc")(bins_col), cells);
    }
    return label_text(cut[0][py::int_(0)]);
}

}  // namespace

py::object get_row_score(py::object card, py::object row, py::object err_handle) {
    py::object total = py::int_(0);
    for (py::handle item : card.attr("items")()) {
        py::object var = item[py::int_(0)];
        py::object table = item[py::int_(1)];
        py::object value = row[var];
        const std::string text = value_label_text(table, value);

        py::object points = table[points_title()];
        py::object bins = table[bins_title()];
        Py_ssize_t row_no = 0, found = -1;
        for (py::handle cell : bins) {
            if (label_text(cell) == text) {
                found = row_no;
                break;
            }
            ++row_no;
        }
        py::object add;
        if (found >= 0) {
            add = points.attr("iloc")[py::int_(found)];
        } else {
            py::object shown = py::hasattr(value, "sort_index") ? value.attr("sort_index")() : value;
            print_line(msgn("1156", py::make_tuple(var, py::str(text.c_str(), text.size()), table, shown)));
            add = rounded_fallback(points, err_handle);
        }
        PyObject* sum = PyNumber_Add(total.ptr(), add.ptr());
        if (!sum) throw py::error_already_set();
        total = py::reinterpret_steal<py::object>(sum);
    }
    return total;
}

}  // namespace tvx::scorecard
