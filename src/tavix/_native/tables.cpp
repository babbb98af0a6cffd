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
    // Only text labels move: numbers and other labels keep the dtype pandas gives them.
    py::object is_text = py::module_::import("pandas").attr("api").attr("types").attr("is_string_dtype");
    if (!dtype.equal(object_dtype) && py::bool_(is_text(dtype)))
        py::setattr(table, "columns", columns.attr("astype")(object_dtype));
}

}  // namespace tvx
