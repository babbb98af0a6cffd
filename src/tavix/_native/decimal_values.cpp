#include "decimal_values.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernels/float_decimal.hpp"
#include "pyhelpers.hpp"

namespace tvx {

namespace {

// 4: float32 (numpy or pandas' nullable Float32), 2: float16, 0: anything else.
int narrow_float_size(py::handle dtype) {
    const std::string name = py::str(dtype);
    if (name == "float32" || name == "Float32") return 4;
    if (name == "float16") return 2;
    return 0;
}

// The values of a narrow-float array as float64 decimals, in its shape.
py::object widened_array(py::handle values, int size) {
    if (size == 2) {
        // numpy prints a float16 by its own shortest text; rare enough to go through it.
        return py::reinterpret_borrow<py::object>(values).attr("astype")("str").attr("astype")("float64");
    }
    auto in = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!in) throw py::error_already_set();
    py::array_t<double> out(in.request().shape);
    const float* src = in.data();
    double* dst = out.mutable_data();
    const std::size_t n = static_cast<std::size_t>(in.size());
    {
        tvx::GilReleased nogil;
        kernels::float32_as_decimal(src, n, dst);
    }
    return std::move(out);
}

py::object series_like(py::handle values, py::handle s) {
    return loaded_module("pandas").attr("Series")(values, py::arg("index") = s.attr("index"),
                                                  py::arg("name") = s.attr("name"), py::arg("copy") = false);
}

py::object widened_series(py::handle s, int size) {
    py::object values = s.attr("to_numpy")(py::arg("dtype") = size == 2 ? "float16" : "float32",
                                           py::arg("na_value") = loaded_module("numpy").attr("nan"));
    return series_like(widened_array(values, size), s);
}

// ---------------------------------------------------------------- Decimals

enum class DecimalStore { None, Objects, Arrow };

// Where a column of this dtype may hold Decimals: an object column (which a scan of its cells
// confirms) or an Arrow decimal column.
DecimalStore decimal_store(py::handle dtype) {
    py::object np = loaded_module("numpy");
    if (py::isinstance(dtype, np.attr("dtype"))) {
        return py::str(dtype.attr("kind")).cast<std::string>() == "O" ? DecimalStore::Objects : DecimalStore::None;
    }
    py::object arrow_dtype = loaded_module("pandas").attr("ArrowDtype");
    if (!py::isinstance(dtype, arrow_dtype)) return DecimalStore::None;
    py::object is_decimal = module_attr("pyarrow.types", "is_decimal");
    return py_truthy(is_decimal(dtype.attr("pyarrow_dtype"))) ? DecimalStore::Arrow : DecimalStore::None;
}

// The types a scan of object cells tells apart, looked up once per column.
struct CellTypes {
    py::object decimal = module_attr("decimal", "Decimal");
    py::object numpy_number = loaded_module("numpy").attr("number");

    bool is_decimal(PyObject* item) const {
        return PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(decimal.ptr()));
    }
    // A cell's number; false when the cell is not a number (text, a date, any other object).
    bool number(PyObject* item, double& out) const {
        const bool is_number = PyFloat_Check(item) || PyLong_Check(item) || is_decimal(item) ||
                               PyObject_IsInstance(item, numpy_number.ptr()) == 1;
        if (!is_number) return false;
        out = PyFloat_AsDouble(item);  // a Decimal reads through its exact text, correctly rounded
        if (out == -1.0 && PyErr_Occurred()) {
            // a signalling NaN refuses float(); any NaN is a missing value here
            PyErr_Clear();
            out = std::numeric_limits<double>::quiet_NaN();
        }
        return true;
    }
};

// The cells of a 1-d object array, contiguous.
py::array object_cells(py::handle values) {
    py::array cells = loaded_module("numpy").attr("ascontiguousarray")(values, py::arg("dtype") = "O");
    if (cells.ndim() != 1) throw py::value_error("a column of one dimension was expected");
    return cells;
}

bool holds_decimal(const py::array& cells, const CellTypes& types) {
    PyObject* const* items = static_cast<PyObject* const*>(cells.data());
    const py::ssize_t n = cells.size();
    for (py::ssize_t i = 0; i < n; ++i)
        if (types.is_decimal(items[i])) return true;
    return false;
}

// An object column holding Decimals: float64 when every cell is a number or missing, else the
// cells with each Decimal replaced by its float.
py::object objects_as_numbers(const py::array& cells, const CellTypes& types) {
    const py::ssize_t n = cells.size();
    py::array_t<bool> missing = loaded_module("pandas").attr("isna")(cells);
    auto miss = missing.unchecked<1>();
    PyObject* const* items = static_cast<PyObject* const*>(cells.data());
    py::array_t<double> numbers(n);
    double* out = numbers.mutable_data();
    bool all_numbers = true;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (miss(i)) out[i] = std::numeric_limits<double>::quiet_NaN();
        else if (!types.number(items[i], out[i])) all_numbers = false;
    }
    if (all_numbers) return std::move(numbers);
    py::array mixed = cells.attr("copy")();
    auto** slots = static_cast<PyObject**>(mixed.mutable_data());
    for (py::ssize_t i = 0; i < n; ++i) {
        if (miss(i) || !types.is_decimal(slots[i])) continue;
        PyObject* value = PyFloat_FromDouble(out[i]);
        if (!value) throw py::error_already_set();
        PyObject* decimal = slots[i];
        slots[i] = value;
        Py_DECREF(decimal);
    }
    return std::move(mixed);
}

// An Arrow decimal array (chunked) as float64, each value read exactly by the kernel: Arrow's own
// cast to float64 misses the nearest double for about a quarter of the values of 12 digits.
py::array_t<double> arrow_decimals_as_floats(py::handle arrow_values, std::size_t n) {
    py::object type = arrow_values.attr("type");
    const int scale = type.attr("scale").cast<int>();
    const std::size_t width = type.attr("byte_width").cast<std::size_t>();
    py::array_t<double> floats(static_cast<py::ssize_t>(n));
    double* out = floats.mutable_data();
    std::size_t at = 0;
    for (py::handle chunk : arrow_values.attr("chunks")) {
        const std::size_t len = py::len(chunk), offset = chunk.attr("offset").cast<std::size_t>();
        if (at + len > n) throw py::value_error("an Arrow column holds more values than its series");
        py::list buffers = chunk.attr("buffers")();
        if (len == 0) continue;
        py::buffer_info data = py::reinterpret_borrow<py::buffer>(buffers[1]).request();
        if (static_cast<std::size_t>(data.size * data.itemsize) < (offset + len) * width)
            throw py::value_error("an Arrow decimal buffer is shorter than its values");
        const auto* values = static_cast<const unsigned char*>(data.ptr) + offset * width;
        {
            tvx::GilReleased nogil;
            kernels::fixed_decimals_as_double(values, width, len, scale, out + at);
        }
        if (!buffers[0].is_none()) {  // the validity bitmap: a clear bit is a missing value
            py::buffer_info valid = py::reinterpret_borrow<py::buffer>(buffers[0]).request();
            const auto* bits = static_cast<const unsigned char*>(valid.ptr);
            for (std::size_t i = 0; i < len; ++i) {
                const std::size_t b = offset + i;
                if (!(bits[b >> 3] >> (b & 7) & 1)) out[at + i] = std::numeric_limits<double>::quiet_NaN();
            }
        }
        at += len;
    }
    if (at != n) throw py::value_error("an Arrow column holds fewer values than its series");
    return floats;
}

// The series' Decimals as decimal_numbers reads them, or an empty handle where it holds none.
py::object decimal_series(py::handle s, DecimalStore store) {
    if (store == DecimalStore::Arrow) {
        py::object arrow_values = s.attr("array").attr("__arrow_array__")();
        return series_like(arrow_decimals_as_floats(arrow_values, py::len(s)), s);
    }
    py::array cells = object_cells(s.attr("to_numpy")());
    const CellTypes types;
    if (!holds_decimal(cells, types)) return py::object();
    return series_like(objects_as_numbers(cells, types), s);
}

// decimal_values (narrow true) and decimal_numbers (narrow false).
py::object read_numbers(py::handle data, bool narrow, const NumberColumns& numbers) {
    py::object same = py::reinterpret_borrow<py::object>(data);
    if (data.is_none()) return same;
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        bool replaced = false;
        for (auto item : py::reinterpret_borrow<py::dict>(data)) {
            py::object v = read_numbers(item.second, narrow, numbers);
            replaced = replaced || v.ptr() != item.second.ptr();
            out[item.first] = v;
        }
        return replaced ? py::object(out) : same;
    }
    py::object np = loaded_module("numpy");
    if (py::isinstance(data, np.attr("ndarray"))) {
        py::object dtype = data.attr("dtype");
        if (int size = narrow ? narrow_float_size(dtype) : 0) return widened_array(data, size);
        if (decimal_store(dtype) != DecimalStore::Objects || data.attr("ndim").cast<int>() != 1 ||
            !numbers(py::none()))
            return same;
        py::array cells = object_cells(data);
        const CellTypes types;
        return holds_decimal(cells, types) ? objects_as_numbers(cells, types) : same;
    }
    py::object pd = loaded_module("pandas");
    if (py::isinstance(data, pd.attr("Series"))) {
        py::object dtype = data.attr("dtype");
        if (int size = narrow ? narrow_float_size(dtype) : 0) return widened_series(data, size);
        const DecimalStore store = decimal_store(dtype);
        if (store == DecimalStore::None || !numbers(data.attr("name"))) return same;
        py::object read = decimal_series(data, store);
        return read ? read : same;
    }
    if (py::isinstance(data, pd.attr("DataFrame"))) {
        py::list dtypes = data.attr("dtypes").attr("tolist")();
        py::list names = data.attr("columns").attr("tolist")();
        py::object out;
        for (std::size_t j = 0; j < dtypes.size(); ++j) {
            const int size = narrow ? narrow_float_size(dtypes[j]) : 0;
            const DecimalStore store = size ? DecimalStore::None : decimal_store(dtypes[j]);
            if (!size && (store == DecimalStore::None || !numbers(names[j]))) continue;
            py::object column = data.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
            py::object read = size ? widened_series(column, size) : decimal_series(column, store);
            if (!read) continue;
            if (!out) out = data.attr("copy")(py::arg("deep") = false);
            out.attr("isetitem")(py::int_(j), read);
        }
        return out ? out : same;
    }
    return same;
}

}  // namespace

bool every_column(py::handle) { return true; }

bool no_column(py::handle) { return false; }

NumberColumns numbers_unless(bool categorical) {
    return [categorical](py::handle) { return !categorical; };
}

NumberColumns numbers_but_categories(py::handle order_cate_vars, py::handle unorder_cate_vars) {
    py::object order = py::reinterpret_borrow<py::object>(order_cate_vars);
    py::object unorder = py::reinterpret_borrow<py::object>(unorder_cate_vars);
    return [order, unorder](py::handle name) {
        return !(!order.is_none() && py_contains(order, name)) && !(!unorder.is_none() && py_contains(unorder, name));
    };
}

py::object decimal_values(py::handle data, const NumberColumns& numbers) { return read_numbers(data, true, numbers); }

py::object decimal_numbers(py::handle data, const NumberColumns& numbers) {
    return read_numbers(data, false, numbers);
}

py::object target_or_weight_numbers(py::handle data) { return read_numbers(data, false, every_column); }

}  // namespace tvx
