// Small helpers shared by the optimal binning and the suggestion.
#include <cstdint>
#include <cstring>
#include <string>

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

// Helpers that turn Python inputs into the forms the optimal binning reads: type tests, a float64
// buffer of a column, an equality scan, a 0/1 recoding of the target and a check for missing
// training targets. float_values first tries a direct read of numpy or pandas float64 and int64
// vectors, then falls back to numpy's general conversion. all_equal_to likewise scans contiguous
// 1-d arrays in place and leaves the rest to numpy. The three progress pieces share fraction(),
// and seconds_part with local_now lets a driver space its updates.
bool is_none(py::handle h) { return h.is_none(); }

bool is_dict(py::handle h) { return PyDict_Check(h.ptr()); }

bool starts_with(py::handle text, const char* prefix) {
    // A non-str yields false without calling anything.
    if (!py::isinstance<py::str>(text)) return false;
    return py::reinterpret_borrow<py::str>(text).attr("startswith")(prefix).cast<bool>();
}

namespace {

// The doubles of a numpy float64 or int64 vector, or of a plain series or index holding one, as
// the general conversion below gives them (a float64 column is taken as it is, NaN bits and all;
// an int64 one cast as numpy casts it), read without its dispatch. False elsewhere.
bool plain_float_values(py::handle series, Buffer& out) {
    PyObject* p = series.ptr();
    PyTypeObject* ndarray = py::detail::npy_api::get().PyArray_Type_;
    py::object values;
    // The type test is exact, so numpy subclasses take the general path in float_values.
    if (Py_IS_TYPE(p, ndarray)) {
        values = py::reinterpret_borrow<py::object>(series);
    } else {
        py::object pd = loaded_module("pandas");
        // Only exact Series or Index types qualify; subclasses fall back to the general
        // conversion.
        if (!Py_IS_TYPE(p, reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr())) &&
            !Py_IS_TYPE(p, reinterpret_cast<PyTypeObject*>(pd.attr("Index").ptr())))
            return false;
        values = series.attr("to_numpy")();
        // to_numpy may hand back a non-ndarray (an extension array), which is refused here.
        if (!Py_IS_TYPE(values.ptr(), ndarray)) return false;
    }
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1) return false;
    if (a.dtype().equal(py::dtype::of<double>())) {
        out = Buffer::ensure(a);
        // A null buffer means numpy set an error, which is raised as it stands.
        if (!out) throw py::error_already_set();
        return true;
    }
    if (!a.dtype().equal(py::dtype::of<std::int64_t>())) return false;
    // Each element is read through the stride with memcpy, so a strided view works: a step of 16
    // reads every other int64.
    const py::ssize_t n = a.shape(0), step = a.strides(0);
    out = Buffer(n);
    double* o = out.mutable_data();
    const char* at = static_cast<const char*>(a.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        std::int64_t v;
        std::memcpy(&v, at + i * step, sizeof v);
        // Values beyond 2**53 in size round as numpy's cast rounds them.
        o[i] = static_cast<double>(v);
    }
    return true;
}

}  // namespace

Buffer float_values(py::handle series) {
    Buffer plain;
    if (plain_float_values(series, plain)) return plain;
    py::object np = loaded_module("numpy");
    py::object values = py::reinterpret_borrow<py::object>(series);
    // Pandas objects turn missing values into NaN here; a nullable Int64 column holding pd.NA
    // gives NaN in that row.
    if (py::hasattr(values, "to_numpy")) {
        values = values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    }
    // ascontiguousarray copies only where the dtype or layout requires it.
    return Buffer::ensure(np.attr("ascontiguousarray")(values, py::arg("dtype") = "float64"));
}

bool all_equal_to(py::object values, double v) {
    if (py::isinstance<py::array>(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        // Only C-contiguous 1-d arrays are read in place; "<f8" and "<i8" are little-endian, so
        // big-endian arrays go to numpy.
        if (a.ndim() == 1 && (a.flags() & py::array::c_style)) {
            const std::string code = py::str(a.dtype().attr("str")).cast<std::string>();
            const py::ssize_t n = a.size();
            if (code == "<f8") {
                const double* d = static_cast<const double*>(a.data());
                for (py::ssize_t i = 0; i < n; ++i)
                    if (!(d[i] == v)) return false;
                return true;
            }
            if (code == "<i8") {
                const std::int64_t* d = static_cast<const std::int64_t*>(a.data());
                for (py::ssize_t i = 0; i < n; ++i)
                    if (!(static_cast<double>(d[i]) == v)) return false;
                return true;
            }
        }
    }
    return loaded_module("numpy").attr("all")(values.attr("__eq__")(v)).cast<bool>();
}

py::object recode_target(py::object y, py::handle y_label) {
    if (is_none(y_label)) return y;
    py::object mapping = py::reinterpret_borrow<py::object>(y_label);
    // A mapping that already sends "unevent" to 0 and "event" to 1 needs no recoding.
    if (py_equal(mapping["unevent"], py::int_(0)) && py_equal(mapping["event"], py::int_(1))) return y;
    py::object pd = loaded_module("pandas");
    // A plain sequence is wrapped so that factorize, the index and the name are available.
    if (!py::isinstance(y, pd.attr("Series"))) y = pd.attr("Series")(y);
    // trans_y decides each distinct value once, in order of first appearance; the rows then take
    // their value's code by position, without a look-up per row.
    py::object trans_y = bins_attr("trans_y");
    // An empty target still yields an empty Series, without calling trans_y.
    if (py::len(y) == 0) return y.attr("map")(py::dict());
    // NaN gets its own code, so trans_y decides it as well. For y = ["b","a","b"] the uniques are
    // ["b","a"] and the codes [0,1,0]: trans_y runs twice, and take spreads its answers over the
    // three rows.
    py::tuple fact = pd.attr("factorize")(y, py::arg("use_na_sentinel") = false);
    py::list decided;
    for (py::handle value : fact[1]) decided.append(trans_y(value, py::arg("y_label") = mapping));
    py::object np = loaded_module("numpy");
    py::object per_row = np.attr("asarray")(decided).attr("take")(fact[0]);
    py::object out = pd.attr("Series")(per_row, py::arg("index") = y.attr("index"), py::arg("name") = y.attr("name"));
    return out.attr("astype")(py::module_::import("builtins").attr("int"));
}

}  // namespace tvx::bins

namespace tvx::bins {

namespace {
std::string fraction(py::ssize_t count, py::ssize_t total) {
    // fraction(3, 7) gives "3/7...".
    return str_of(py::int_(count)) + "/" + str_of(py::int_(total)) + "...";
}
}  // namespace

void progress_opening(py::ssize_t total) {
    write_stdout(py::str("        ") + py::str(msg("Completion")) + py::str(":" + fraction(0, total)));
}

void progress_update(py::ssize_t count, py::ssize_t total) { write_stdout(py::str("  " + fraction(count, total))); }

void progress_closing(py::ssize_t total) { print_line(py::str("  " + fraction(total, total))); }

// Days are left out: a difference of one day and 5 seconds gives 5.
long seconds_part(py::handle now, py::handle mark) {
    py::object diff = py::reinterpret_borrow<py::object>(now) - py::reinterpret_borrow<py::object>(mark);
    return diff.attr("seconds").cast<long>();
}

py::object local_now() { return bins_attr("datetime").attr("now")(); }

void check_training_target(py::handle y_dats, py::handle train_name, const char* parameter) {
    py::object y = py::reinterpret_borrow<py::object>(y_dats);
    py::str given(parameter);
    if (is_dict(y)) {
        // a mapping without the training data set fails where the data sets are read
        if (!has_key(y, train_name)) return;
        // The message then names the entry, such as y_dats['train'].
        given = py::str("{}[{}]").format(given, py::repr(train_name));
        y = y[py::reinterpret_borrow<py::object>(train_name)];
    }
    if (is_none(y)) return;
    py::object missing = loaded_module("pandas").attr("isna")(y);
    // count_nonzero over the isna mask counts the missing rows.
    const long long n = py::int_(loaded_module("numpy").attr("count_nonzero")(missing)).cast<long long>();
    if (n == 0) return;
    // counted picks the singular or plural message key by n.
    raise(PyExc_ValueError, msgn(counted("bins_target_missing", n).c_str(), py::make_tuple(target_named(y, given), n)));
}

}  // namespace tvx::bins
