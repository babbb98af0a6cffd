/*
 * Splits a column into its distinct values and gives each row the place of its value's first
 * appearance, so that per-value work runs once per distinct value. distinct_values turns a pandas
 * series or index, a numpy array, or any other iterable into a flat numpy array and picks a path
 * by dtype kind. Float columns go to distinct_doubles, signed and narrow unsigned integers to
 * distinct_int64, and everything else to distinct_objects, which hashes the Python objects
 * themselves in per-type dictionaries. The numeric paths hash raw values with the GIL released and
 * build Python objects only for the distinct values afterwards. take_objects goes the other way,
 * expanding codes back into an object array.
 */
#include "distinct.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "pyhelpers.hpp"

namespace tvx::category {

namespace {

// Float columns: keyed by bit pattern (every nan one key), hashed without the GIL.
DistinctValues distinct_doubles(py::array_t<double, py::array::c_style | py::array::forcecast> arr) {
    DistinctValues out;
    const std::size_t n = static_cast<std::size_t>(arr.size());
    const double* data = arr.data();
    out.row_codes.resize(n);
    std::vector<double> firsts;
    {
        tvx::GilReleased release;
        std::unordered_map<std::uint64_t, std::int64_t> seen;
        for (std::size_t i = 0; i < n; ++i) {
            double v = data[i];
            std::uint64_t bits;
            if (std::isnan(v)) {
                // Every nan, whatever its sign or payload bits, gets this one key, so all nan rows
                // share a code; other values are keyed by their exact bits, so 0.0 and -0.0 count
                // as two values.
                bits = 0x7ff8000000000000ULL;
            } else {
                std::memcpy(&bits, &v, sizeof bits);
            }
            auto it = seen.find(bits);
            if (it == seen.end()) {
                // Codes follow first appearance: the column [3.0, 1.0, 3.0] gives firsts [3.0,
                // 1.0] and row codes [0, 1, 0].
                it = seen.emplace(bits, static_cast<std::int64_t>(firsts.size())).first;
                firsts.push_back(v);
            }
            out.row_codes[i] = it->second;
        }
    }
    // Python floats are made only here, after the block has ended and the GIL is held again.
    out.values.reserve(firsts.size());
    for (double v : firsts) out.values.push_back(py::float_(v));
    return out;
}

// Keyed directly by value; narrow unsigned columns arrive here through forcecast, since all their
// values fit in int64.
DistinctValues distinct_int64(py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> arr) {
    DistinctValues out;
    const std::size_t n = static_cast<std::size_t>(arr.size());
    const std::int64_t* data = arr.data();
    out.row_codes.resize(n);
    std::vector<std::int64_t> firsts;
    {
        tvx::GilReleased release;
        std::unordered_map<std::int64_t, std::int64_t> seen;
        for (std::size_t i = 0; i < n; ++i) {
            auto it = seen.find(data[i]);
            if (it == seen.end()) {
                it = seen.emplace(data[i], static_cast<std::int64_t>(firsts.size())).first;
                firsts.push_back(data[i]);
            }
            out.row_codes[i] = it->second;
        }
    }
    out.values.reserve(firsts.size());
    for (std::int64_t v : firsts) out.values.push_back(py::int_(v));
    return out;
}

// Object rows: one dictionary per exact type, so equal values of different types stay apart.
// Float nan is keyed by its type alone (nan objects are unequal to each other).
DistinctValues distinct_objects(py::handle obj_array) {
    DistinctValues out;
    // A contiguous object array lets the rows be read straight from the data pointer by position.
    py::array arr = py::array::ensure(obj_array, py::array::c_style);
    const std::size_t n = static_cast<std::size_t>(arr.size());
    // only read: pandas hands out read-only views under copy-on-write
    PyObject* const* data = static_cast<PyObject* const*>(arr.data());
    out.row_codes.resize(n);
    std::unordered_map<PyTypeObject*, py::dict> by_type;
    std::unordered_map<PyTypeObject*, std::int64_t> nan_by_type;
    for (std::size_t i = 0; i < n; ++i) {
        // This loop holds the GIL for dictionary hashing, so check_signals runs once every 65536
        // rows of a long column.
        if (i % 65536 == 65535) check_signals();
        PyObject* o = data[i];
        PyTypeObject* type = Py_TYPE(o);
        // A float nan is tested before the dictionary lookup because different nan objects never
        // compare equal. Keying by exact type keeps a float nan and a numpy float64 nan apart.
        if (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))) {
            auto it = nan_by_type.find(type);
            if (it == nan_by_type.end()) {
                it = nan_by_type.emplace(type, static_cast<std::int64_t>(out.values.size())).first;
                out.values.push_back(py::reinterpret_borrow<py::object>(o));
            }
            out.row_codes[i] = it->second;
            continue;
        }
        // The first row of a new type default-constructs an empty dictionary for that type.
        py::dict& seen = by_type[type];
        // A null result with no error set means the value is absent; a null with an error set,
        // such as TypeError for an unhashable value, is raised just below.
        PyObject* hit = PyDict_GetItemWithError(seen.ptr(), o);
        if (hit) {
            out.row_codes[i] = PyLong_AsLongLong(hit);
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        auto code = static_cast<std::int64_t>(out.values.size());
        py::int_ code_obj(code);
        if (PyDict_SetItem(seen.ptr(), o, code_obj.ptr()) != 0) throw py::error_already_set();
        out.values.push_back(py::reinterpret_borrow<py::object>(o));
        out.row_codes[i] = code;
    }
    return out;
}

// Any iterable is first read into a list, then each element's reference is moved into a new
// one-dimensional object array; XDECREF copes with an empty slot.
py::array object_array_of(py::handle seq) {
    py::list items(py::reinterpret_borrow<py::object>(seq));
    py::array arr(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(items.size())});
    PyObject** data = static_cast<PyObject**>(arr.mutable_data());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = items[i].ptr();
        Py_INCREF(o);
        Py_XDECREF(data[i]);
        data[i] = o;
    }
    return arr;
}

}  // namespace

DistinctValues distinct_values(py::handle values) {
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::object arr;
    if (py::isinstance(values, pd.attr("Series")) || py::isinstance(values, pd.attr("Index"))) {
        py::object dtype = values.attr("dtype");
        // numpy dtypes only; extension dtypes (nullable ints, strings, categories) go by object
        if (py::isinstance(dtype, np.attr("dtype"))) {
            arr = values.attr("to_numpy")();
        } else {
            // Extension dtypes are cast to object so that markers such as pd.NA come through as
            // objects.
            arr = values.attr("astype")(py::str("object")).attr("to_numpy")();
        }
    } else if (py::isinstance<py::array>(values)) {
        arr = py::reinterpret_borrow<py::object>(values);
    } else {
        return distinct_objects(object_array_of(values));
    }
    py::array a = py::reinterpret_borrow<py::array>(arr);
    // Multi-dimensional arrays are flattened so that every element is one row.
    if (a.ndim() != 1) a = py::reinterpret_borrow<py::array>(a.attr("ravel")());
    const char kind = a.dtype().kind();
    if (kind == 'f') return distinct_doubles(a);
    // 64-bit unsigned columns are left out because their upper values do not fit in int64; they
    // take the object path below.
    if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) return distinct_int64(a);
    if (kind == 'O') return distinct_objects(a);
    // bools, big unsigned ints, dates, texts: the objects pandas gives element by element
    py::object series = pd.attr("Series")(a, py::arg("copy") = false);
    return distinct_objects(series.attr("astype")(py::str("object")).attr("to_numpy")());
}

py::array take_objects(const std::vector<py::object>& items, const std::vector<std::int64_t>& codes,
                       py::handle missing) {
    // Output row i holds items[codes[i]], or `missing` for any negative code; each slot takes a
    // new reference.
    py::array arr(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(codes.size())});
    PyObject** data = static_cast<PyObject**>(arr.mutable_data());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        PyObject* o = codes[i] < 0 ? missing.ptr() : items[static_cast<std::size_t>(codes[i])].ptr();
        Py_INCREF(o);
        Py_XDECREF(data[i]);
        data[i] = o;
    }
    return arr;
}

}  // namespace tvx::category
