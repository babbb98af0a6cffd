/*
 * Finds the first row whose event rate equals the column's largest value and makes that row's bin
 * cell a list ending with the missing-value marker. join_missing chains missing_join_row and
 * joined_with and changes the caller's cells list in place.
 */
#include "missing_join.hpp"

#include "pyhelpers.hpp"

namespace tvx {

std::ptrdiff_t missing_join_row(py::handle rates) {
    py::object column = py::reinterpret_borrow<py::object>(rates);
    py::list values(column);
    // The maximum comes from the column's own max method and is compared with py_equal.
    py::object top = column.attr("max")();
    for (std::size_t k = 0; k < values.size(); ++k)
        if (py_equal(values[k], top)) return static_cast<std::ptrdiff_t>(k);
    return -1;
}

py::list joined_with(py::handle cell, py::handle missing) {
    py::list out;
    if (PyList_Check(cell.ptr())) {
        // A list cell keeps its members: [1, 2] becomes [1, 2, missing], while a single label x
        // becomes [x, missing].
        for (py::handle member : cell) out.append(member);
    } else {
        out.append(cell);
    }
    out.append(missing);
    return out;
}

std::ptrdiff_t join_missing(py::list& cells, py::handle rates, py::handle missing) {
    const std::ptrdiff_t k = missing_join_row(rates);
    if (k >= 0) cells[static_cast<std::size_t>(k)] = joined_with(cells[static_cast<std::size_t>(k)], missing);
    return k;
}

}  // namespace tvx
