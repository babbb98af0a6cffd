#include "bin_order.hpp"

#include <cmath>
#include <string>

#include "kernels/cut_number.hpp"

namespace tvx {

namespace {

// The first bound of a label that opens with "(" (after blanks), when it reads as a number.
bool open_first_bound(py::handle label, double& out) {
    if (!PyUnicode_Check(label.ptr())) return false;
    const std::string t = py::str(label.attr("strip")()).cast<std::string>();
    if (t.empty() || t[0] != '(') return false;
    const std::size_t comma = t.find(',');
    if (comma == std::string::npos) return false;
    return kernels::read_number(std::string_view(t).substr(1, comma - 1), out) && !std::isnan(out);
}

}  // namespace

py::object interval_order_key(py::handle one_bin, py::handle sort_key, bool* opened) {
    if (opened) *opened = false;
    py::object key = py::reinterpret_borrow<py::object>(sort_key);
    if (!PyFloat_Check(sort_key.ptr())) return key;
    double v;
    if (!PyList_Check(one_bin.ptr())) {
        if (!open_first_bound(one_bin, v)) return key;
        if (opened) *opened = true;
        return py::float_(v);
    }
    double best = PyFloat_AsDouble(sort_key.ptr());
    bool lowered = false;
    for (py::handle member : one_bin) {
        if (open_first_bound(member, v) && v < best) {
            best = v;
            lowered = true;
        }
    }
    if (!lowered) return key;
    if (opened) *opened = true;
    return py::float_(best);
}

std::vector<std::size_t> interval_order(const std::vector<py::object>& bins, py::handle sort_label, bool descending) {
    py::list keys;
    std::vector<char> opened(bins.size(), 0);
    bool any_opened = false;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        bool o = false;
        keys.append(interval_order_key(bins[i], sort_label(bins[i]), &o));
        opened[i] = o;
        any_opened = any_opened || o;
    }
    if (any_opened) {
        // "[a,a]" holds a and "(a,b)" starts beyond it, in either direction: on equal bounds the
        // closed one comes first (the flag compares the other way round in a descending sort).
        for (std::size_t i = 0; i < bins.size(); ++i)
            keys[i] = py::make_tuple(keys[i], py::bool_((opened[i] != 0) != descending));
    }
    py::object builtins = py::module_::import("builtins");
    py::list order = builtins.attr("sorted")(builtins.attr("range")(bins.size()), py::arg("key") = keys.attr("__getitem__"),
                                             py::arg("reverse") = descending);
    std::vector<std::size_t> out;
    out.reserve(bins.size());
    for (py::handle i : order) out.push_back(i.cast<std::size_t>());
    return out;
}

}  // namespace tvx
