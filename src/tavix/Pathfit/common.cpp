// Lookups and Python-semantics helpers shared by the method files of Pathfit.
#include "regression.hpp"

namespace pathfit {

py::object pf(const char* name) { return tvx::module_attr("tavix.Pathfit", name); }
py::object np() { return py::module_::import("numpy"); }
py::object pd() { return py::module_::import("pandas"); }
py::object sm() { return py::module_::import("statsmodels.api"); }

bool is_none(py::handle o) { return o.is_none(); }

bool eq_false(py::handle v) { return tvx::py_equal(v, Py_False); }

py::object py_cmp_obj(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object select(py::handle X, py::handle cols) { return X.attr("__getitem__")(cols); }

py::list copy_list(py::handle items) {
    PyObject* r = PySequence_List(items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

py::list columns(py::handle X) { return copy_list(X.attr("columns")); }

py::object transposed_design(py::handle X) {
    const py::ssize_t rows = py::len(X), cols = py::len(X.attr("columns"));
    py::object out = np().attr("empty")(py::make_tuple(cols + 1, rows), py::arg("dtype") = np().attr("float64"));
    out[py::int_(0)] = py::float_(1.0);
    py::object copyto = np().attr("copyto"), iloc = X.attr("iloc");
    const py::object every_row = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object column = iloc[py::make_tuple(every_row, py::int_(j))];
        copyto(out[py::int_(j + 1)], column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = false));
    }
    return out;
}

// Same table as add_constant(X, has_constant="add") (a column "const" of ones first), without its
// scan of every column for constants, which costs more than the copy on large tables.
//
// A table of float columns is built on one buffer, the constant's row first: statsmodels then takes
// the fit's design array as a view of the table instead of a copy, so that a fitted model (which
// keeps both) holds its design once and nothing of X. The array has the layout the copy would have
// (column-major), so every fit and prediction computes exactly as before. The buffer is filled
// column by column: a table of several blocks (one that shares another table's columns) would
// otherwise be gathered into a temporary array of its own size first. Other tables share X's
// columns where tables copy on write (the fit reads the table into an array of its own anyway);
// elsewhere a change to the fit's table would reach X, so it gets its own copy.
py::object with_const(py::handle X) {
    if (!py::isinstance(X, pd().attr("DataFrame"))) return sm().attr("add_constant")(X, py::arg("has_constant") = "add");
    py::object f64 = np().attr("float64");
    if (py::bool_(X.attr("dtypes").attr("eq")(f64).attr("all")())) {
        py::object buffer = transposed_design(X);
        return pd().attr("DataFrame")(buffer.attr("T"), py::arg("index") = X.attr("index"),
                                      py::arg("columns") = X.attr("columns").attr("insert")(0, "const"),
                                      py::arg("copy") = false);
    }
    py::object out = X.attr("copy")(py::arg("deep") = !tvx::tables_copy_on_write());
    out.attr("insert")(0, "const", 1.0, py::arg("allow_duplicates") = true);
    return out;
}

}  // namespace pathfit
