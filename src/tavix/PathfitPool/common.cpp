// Lookups and Python-semantics helpers shared by the method files of PathfitPool.
#include "pool.hpp"

namespace pool {

// Fetches an attribute of the Python module tavix.PathfitPool (pd, np, sm, SCORERS and the like),
// so every method file reaches them the same way.
py::object pp(const char* name) { return tvx::module_attr("tavix.PathfitPool", name); }

// None and an empty container both count as having no items.
bool has_items(py::handle o) { return !o.is_none() && py::len(o) >= 1; }

py::object outside(py::handle X, py::handle in_vars) {
    py::object cols = X.attr("columns");
    py::object inside = cols.attr("isin")(in_vars);
    PyObject* mask = PyNumber_Invert(inside.ptr());
    if (!mask) throw py::error_already_set();
    return cols.attr("__getitem__")(py::reinterpret_steal<py::object>(mask));
}

// 'g#' gives separator '#' and index 0 (the first piece of the split name); '_g' gives '_' and -1
// (the last piece).
std::pair<py::object, int> group_format(py::handle exc_group) {
    py::object fmt = py::reinterpret_borrow<py::object>(exc_group);
    py::object gsplit = fmt.attr("replace")("g", "");
    int gindex = 0;
    if (!tvx::py_truthy(fmt.attr("startswith")("g")) && tvx::py_truthy(fmt.attr("endswith")("g"))) gindex = -1;
    return {gsplit, gindex};
}

}  // namespace pool
