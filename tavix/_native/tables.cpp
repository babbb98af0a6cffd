/*
 * Builds pandas objects of object dtype. It makes a series of the given items with object dtype,
 * and it converts a table's column labels to object dtype only when they are not already of that
 * dtype.
 */
#include "tables.hpp"

namespace tvx {

py::object object_series(py::handle items, py::handle index) {
    return py::module_::import("pandas").attr("Series")(items, py::arg("index") = index,
                                                         py::arg("dtype") = "object");
}

void object_labels(py::handle table) {
    py::object columns = table.attr("columns");
    py::object object_dtype = py::module_::import("numpy").attr("dtype")("O");
    py::object dtype = columns.attr("dtype");
    if (!dtype.equal(object_dtype))
        py::setattr(table, "columns", columns.attr("astype")(object_dtype));
}

}  // namespace tvx
