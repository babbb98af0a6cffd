/*
 * Turns float32 and float16 data into float64 values read through each value's shortest decimal
 * text. It handles numpy arrays, pandas Series and the narrow columns of a DataFrame, and walks
 * dicts recursively. narrow_float_size chooses the width from the dtype's printed name.
 * widened_array does the conversion, with float32 going to a native kernel while the GIL is
 * released and float16 going through numpy's string cast. widened_series rebuilds a series around
 * the result with the original index and name. Input holding nothing narrow comes back as the same
 * object.
 */
#include "decimal_values.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "kernels/float_decimal.hpp"

namespace tvx {

namespace {

// 4: float32 (numpy or pandas' nullable Float32), 2: float16, 0: anything else.
int narrow_float_size(py::handle dtype) {
    const std::string name = py::str(dtype);
    // "Float32" is how pandas' nullable dtype prints, so both storages take the float32 path.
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
    // ensure returns a null array with the Python error set when the conversion fails, so that
    // error is re-raised.
    auto in = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!in) throw py::error_already_set();
    // The output takes the input's full shape, so a 2-D float32 array stays 2-D.
    py::array_t<double> out(in.request().shape);
    const float* src = in.data();
    double* dst = out.mutable_data();
    const std::size_t n = static_cast<std::size_t>(in.size());
    {
        py::gil_scoped_release nogil;
        kernels::float32_as_decimal(src, n, dst);
    }
    // Moving returns the array without adding a reference.
    return std::move(out);
}

py::object widened_series(py::handle s, int size) {
    py::module_ np = py::module_::import("numpy");
    // na_value NaN turns pandas' missing marker in a nullable Float32 series into NaN, so the
    // array handed on is a plain float array.
    py::object values = s.attr("to_numpy")(py::arg("dtype") = size == 2 ? "float16" : "float32",
                                           py::arg("na_value") = np.attr("nan"));
    return py::module_::import("pandas").attr("Series")(widened_array(values, size), py::arg("index") = s.attr("index"),
                                                        py::arg("name") = s.attr("name"), py::arg("copy") = false);
}

}  // namespace

py::object decimal_values(py::handle data) {
    py::object same = py::reinterpret_borrow<py::object>(data);
    if (data.is_none()) return same;
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        bool replaced = false;
        for (auto item : py::reinterpret_borrow<py::dict>(data)) {
            py::object v = decimal_values(item.second);
            // Any value whose identity changed marks the dict as replaced. Otherwise the original
            // dict is returned, not the copy.
            replaced = replaced || v.ptr() != item.second.ptr();
            out[item.first] = v;
        }
        return replaced ? py::object(out) : same;
    }
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(data, np.attr("ndarray"))) {
        int size = narrow_float_size(data.attr("dtype"));
        return size ? widened_array(data, size) : same;
    }
    py::object pd = py::module_::import("pandas");
    if (py::isinstance(data, pd.attr("Series"))) {
        int size = narrow_float_size(data.attr("dtype"));
        return size ? widened_series(data, size) : same;
    }
    if (py::isinstance(data, pd.attr("DataFrame"))) {
        py::list dtypes = data.attr("dtypes").attr("tolist")();
        py::object out;
        for (std::size_t j = 0; j < dtypes.size(); ++j) {
            int size = narrow_float_size(dtypes[j]);
            if (!size) continue;
            // A shallow copy is made on the first narrow column only. isetitem then swaps columns
            // on the copy and never on the caller's table.
            if (!out) out = data.attr("copy")(py::arg("deep") = false);
            // Columns are picked by position so that repeated column names still select one
            // column.
            py::object column = data.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
            out.attr("isetitem")(py::int_(j), widened_series(column, size));
        }
        return out ? out : same;
    }
    return same;
}

}  // namespace tvx
