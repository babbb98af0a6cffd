/*
 * Finds target rows whose value is neither class, and turns values into message text.
 * other_target_rows first tries numbers_other_than, a numeric shortcut that reads the column as an
 * array. Only when that cannot rule out other values does it build a pandas mask with isin and
 * isna, count it and draw examples from it. shown and listed format those examples for the
 * caller's messages.
 */
#include "target_values.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "kernels/target_classes.hpp"
#include "pyhelpers.hpp"

namespace tvx {

namespace {

// PyLong_Check accepts int subclasses, so a bool class such as True also takes the numeric
// shortcut.
bool plain_number(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// Whether a numeric target holds a value that is neither class, read without a look-up per row;
// true also where the column cannot be read as numbers, leaving the answer to the general path.
bool numbers_other_than(py::handle target, py::handle unevent, py::handle event) {
    try {
        const std::string kind = py::str(target.attr("dtype").attr("kind")).cast<std::string>();
        // Object, text, category and other kinds cannot be compared as numbers here, so they go to
        // the general path.
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return true;
        const double u = py_float(unevent), e = py_float(event);
        py::object raw = target.attr("to_numpy")();
        const std::string code = py::str(raw.attr("dtype").attr("str")).cast<std::string>();
        // With classes 0 and 1 in either order, a plain bool array can hold nothing else, so no
        // scan is needed.
        const bool zero_one = (u == 0.0 && e == 1.0) || (u == 1.0 && e == 0.0);
        if (zero_one && code == "|b1") return false;
        // An int64 array with classes 0 and 1 is checked by the kernel; if ensure fails, the float
        // scan below still runs.
        if (zero_one && code == "<i8") {
            auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(raw);
            if (a) return !kernels::zeros_and_ones(a.data(), static_cast<std::size_t>(a.size()));
        }
        py::object nan = module_attr("numpy", "nan");
        auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            target.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan));
        if (!values) return true;
        const double* v = values.data();
        for (py::ssize_t i = 0; i < values.size(); ++i)
            if (!std::isnan(v[i]) && v[i] != u && v[i] != e) return true;
        return false;
    } catch (py::error_already_set& error) {
        // Errors not derived from Exception, such as KeyboardInterrupt, propagate; conversion
        // failures leave the answer to the general path.
        if (!error.matches(PyExc_Exception)) throw;
        return true;
    }
}

}  // namespace

std::pair<py::object, py::object> class_values(py::handle y_label) {
    if (y_label.is_none()) return {py::int_(0), py::int_(1)};
    return {y_label[py::str("unevent")], y_label[py::str("event")]};
}

py::str shown(py::handle value) { return PyUnicode_Check(value.ptr()) ? py::repr(value) : py::str(value); }

py::str listed(const std::vector<py::object>& values) {
    py::list texts;
    for (const auto& v : values) texts.append(shown(v));
    return py::str(", ").attr("join")(texts);
}

std::vector<py::object> examples(py::handle column, py::handle mask) {
    std::vector<py::object> found;
    for (py::handle v : py::object(column[mask].attr("unique")())) {
        found.push_back(py::reinterpret_borrow<py::object>(v));
        // unique keeps the order of first appearance, so the examples are the earliest distinct
        // offenders.
        if (found.size() == kShownValues) break;
    }
    return found;
}

OtherTargetRows other_target_rows(py::handle target, py::handle unevent, py::handle event) {
    OtherTargetRows found;
    // When the shortcut proves that no other values exist, rows stays 0 and examples stays empty
    // without building a mask.
    if (plain_number(unevent) && plain_number(event) && !numbers_other_than(target, unevent, event)) return found;
    py::list classes;
    classes.append(unevent);
    classes.append(event);
    py::object column = py::reinterpret_borrow<py::object>(target);
    // Mask of rows that are neither a class nor missing: ~(isin(classes) | isna()).
    py::object other = column.attr("isin")(classes).attr("__or__")(column.attr("isna")()).attr("__invert__")();
    found.rows = py::int_(other.attr("sum")()).cast<long long>();
    if (found.rows > 0) found.examples = examples(column, other);
    return found;
}

}  // namespace tvx
