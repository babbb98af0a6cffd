/*
 * Converts Python special-value lists and columns into the plain forms the kernels take, and turns
 * group labels back into Python values. spec_matcher and spec_group_members reduce labels to text.
 * They rethrow the kernel's SpecLabelError as a Python ValueError. read_column turns a column
 * either into a float64 buffer or into per-row SpecCell values that borrow from an object array
 * the result keeps. spec_codes and has_missing work only on that ColumnCells, so read_column must
 * run first, and its result must outlive any use of its cells. The numeric kernel call runs with
 * the GIL released; the cell path keeps it held.
 */
#include "special_values_py.hpp"

#include "pyhelpers.hpp"

#include <cmath>

namespace tvx {

namespace {

py::object pandas() { return loaded_module("pandas"); }

// Text is taken as it is and any other label goes through str(), so 1 and "1" give the same label
// text.
std::string label_text(py::handle label) {
    if (PyUnicode_Check(label.ptr())) return label.cast<std::string>();
    return py::str(label).cast<std::string>();
}

}  // namespace

kernels::SpecMatcher spec_matcher(py::handle spec_value) {
    std::vector<std::string> labels;
    for (py::handle label : spec_value) labels.push_back(label_text(label));
    // The kernel's own exception is rethrown as a Python ValueError with the same message, so
    // Python callers see an ordinary error.
    try {
        return kernels::SpecMatcher(labels);
    } catch (const kernels::SpecLabelError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        throw py::error_already_set();
    }
}

py::list spec_group_members(py::handle label) {
    std::vector<kernels::SpecLiteral> members;
    try {
        members = kernels::parse_spec_group(label_text(label));
    } catch (const kernels::SpecLabelError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        throw py::error_already_set();
    }
    py::list out;
    for (const auto& m : members) {
        switch (m.kind) {
            case kernels::SpecLiteral::None: out.append(py::none()); break;
            // A bool literal is read from the kernel's number: any value other than 0.0 is True.
            case kernels::SpecLiteral::Bool: out.append(py::bool_(m.number != 0.0)); break;
            case kernels::SpecLiteral::Int: {
                // An integer is rebuilt from the kernel's decimal text, not its double, so a
                // literal wider than 53 bits keeps every digit. A failed parse leaves the Python
                // error set, and it is rethrown.
                PyObject* v = PyLong_FromString(m.text.c_str(), nullptr, 10);
                if (!v) throw py::error_already_set();
                out.append(py::reinterpret_steal<py::object>(v));
                break;
            }
            case kernels::SpecLiteral::Float: out.append(py::float_(m.number)); break;
            case kernels::SpecLiteral::Text: out.append(py::str(m.text)); break;
        }
    }
    return out;
}

kernels::SpecCell cell_of(py::handle value, bool missing) {
    kernels::SpecCell c;
    PyObject* v = value.ptr();
    if (missing) {
        c.kind = kernels::SpecCell::Missing;
    } else if (PyUnicode_Check(v)) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &len);
        if (!s) throw py::error_already_set();
        c.kind = kernels::SpecCell::Text;
        // The view points into the string's UTF-8 buffer, so it is valid only while the Python
        // object lives.
        c.text = std::string_view(s, static_cast<std::size_t>(len));
    } else if (PyFloat_Check(v) || PyLong_Check(v) ||
               PyObject_IsInstance(v, loaded_module("numpy").attr("number").ptr()) == 1) {
        double d = PyFloat_AsDouble(v);
        // A result of -1.0 with an error set means the value would not become a double. The error
        // is cleared, and the cell keeps the kind of a default SpecCell instead of raising.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            c.kind = kernels::SpecCell::Number;
            c.number = d;
        }
    }
    return c;
}

bool is_missing_scalar(py::handle value) {
    if (value.is_none()) return true;
    // A Python float is checked directly, without the pandas call; NaN is the only missing float.
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AsDouble(value.ptr()));
    py::object r = pandas().attr("isna")(value);
    // Only a result readable as one truth value is used; anything else counts as not missing.
    if (py::isinstance<py::bool_>(r) || py::hasattr(r, "__bool__")) {
        int t = PyObject_IsTrue(r.ptr());
        if (t < 0) { PyErr_Clear(); return false; }  // an array-like value is not one missing value
        return t == 1;
    }
    return false;
}

ColumnCells read_column(py::handle values) {
    py::object pd = pandas();
    py::object col = py::reinterpret_borrow<py::object>(values);
    // Anything that is not already a Series or Index is wrapped in a Series, so the dtype checks
    // below apply. For example, the list [1, 2, None] becomes a float64 series holding NaN.
    if (!py::isinstance(col, pd.attr("Series")) && !py::isinstance(col, pd.attr("Index")))
        col = pd.attr("Series")(col);
    ColumnCells out;
    py::object dtype = col.attr("dtype");
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    bool categorical = py::isinstance(dtype, pd.attr("CategoricalDtype"));
    // Float, signed, unsigned and bool kinds are read as numbers. A categorical column takes the
    // object path whatever its categories are.
    if (!categorical && (kind == "f" || kind == "i" || kind == "u" || kind == "b")) {
        py::object np = loaded_module("numpy");
        out.numeric = true;
        // Plain float64 needs no conversion: its missing values are NaN already, and asking for
        // na_value would make pandas copy the column and scan it for them.
        const bool plain_float64 = dtype.equal(np.attr("dtype")("float64"));
        out.values = decltype(out.values)::ensure(
            plain_float64 ? col.attr("to_numpy")()
                          : col.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan")));
        // A null result from ensure means the conversion failed with the Python error set.
        if (!out.values) throw py::error_already_set();
        return out;
    }
    out.numeric = false;
    out.objects = col.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
    // The missing flags come from pandas on the same object array, so None, NaN, NaT and pd.NA are
    // all marked before cell_of sees them.
    py::array_t<bool> missing = pd.attr("isna")(out.objects);
    auto miss = missing.unchecked<1>();
    py::ssize_t n = py::len(out.objects);
    out.cells.resize(static_cast<std::size_t>(n));
    // The array's object pointers are read directly; out.objects holds that array, which keeps
    // them alive for the text cells that borrow from them.
    const PyObject* const* items = static_cast<const PyObject* const*>(py::array(out.objects).data());
    for (py::ssize_t i = 0; i < n; ++i)
        out.cells[static_cast<std::size_t>(i)] = cell_of(const_cast<PyObject*>(items[i]), miss(i));
    return out;
}

std::vector<std::int32_t> spec_codes(const ColumnCells& col, const kernels::SpecMatcher& m) {
    // Every row starts at -1 (no group), and the kernel writes a group index only where a row
    // matches.
    std::vector<std::int32_t> codes(col.size(), -1);
    if (col.numeric) {
        const double* v = col.values.data();
        // The GIL is released only on the numeric path, where the kernel reads a plain double
        // buffer.
        tvx::GilReleased nogil;
        kernels::spec_group_codes(v, codes.size(), m, codes.data());
    } else {
        kernels::spec_group_codes(col.cells.data(), codes.size(), m, codes.data());
    }
    return codes;
}

bool has_missing(const ColumnCells& col) {
    // NaN is the only missing marker in a numeric buffer, because read_column turned every missing
    // value into NaN.
    if (col.numeric) {
        const double* v = col.values.data();
        for (py::ssize_t i = 0; i < col.values.size(); ++i)
            if (std::isnan(v[i])) return true;
        return false;
    }
    for (const auto& c : col.cells)
        if (c.kind == kernels::SpecCell::Missing) return true;
    return false;
}

}  // namespace tvx
