/*
 * Gives bins a sort order from the key that the caller's sort_label returns for each bin. A float
 * key is lowered to the first bound of an interval label such as "(1.5,3]" when that bound is
 * smaller. A list bin is checked member by member. interval_order builds every key and sorts the
 * bin positions with Python's sorted, so keys compare by Python's rules.
 */
#include "bin_order.hpp"

#include <cmath>
#include <string>

#include "kernels/cut_number.hpp"

namespace tvx {

namespace {

// The first bound of a label that opens with "(" (after blanks), when it reads as a number.
bool open_first_bound(py::handle label, double& out) {
    // Only str labels are read. Any other label leaves the key alone.
    if (!PyUnicode_Check(label.ptr())) return false;
    const std::string t = py::str(label.attr("strip")()).cast<std::string>();
    if (t.empty() || t[0] != '(') return false;
    const std::size_t comma = t.find(',');
    if (comma == std::string::npos) return false;
    // The text between "(" and the first comma is the bound, so "(2.5,7]" reads "2.5". A NaN bound
    // is refused so that it never becomes the key.
    return kernels::read_number(std::string_view(t).substr(1, comma - 1), out) && !std::isnan(out);
}

}  // namespace

py::object interval_order_key(py::handle one_bin, py::handle sort_key) {
    py::object key = py::reinterpret_borrow<py::object>(sort_key);
    // Only a float key can be lowered, and any other key is returned as it is.
    if (!PyFloat_Check(sort_key.ptr())) return key;
    double best = PyFloat_AsDouble(sort_key.ptr());
    bool lowered = false;
    auto consider = [&](py::handle label) {
        double v;
        // Only a bound below the current best counts. For a list, the smallest first bound across
        // its members wins.
        if (open_first_bound(label, v) && v < best) {
            best = v;
            lowered = true;
        }
    };
    if (PyList_Check(one_bin.ptr())) {
        for (py::handle member : one_bin) consider(member);
    } else {
        consider(one_bin);
    }
    return lowered ? py::object(py::float_(best)) : key;
}

std::vector<std::size_t> interval_order(const std::vector<py::object>& bins, py::handle sort_label, bool descending) {
    py::list keys;
    for (const py::object& b : bins) keys.append(interval_order_key(b, sort_label(b)));
    py::object builtins = py::module_::import("builtins");
    // Sorting range(n) by keys.__getitem__ yields bin positions. Python's sort is stable, so equal
    // keys keep their input order even with reverse=True.
    py::list order = builtins.attr("sorted")(builtins.attr("range")(bins.size()), py::arg("key") = keys.attr("__getitem__"),
                                             py::arg("reverse") = descending);
    std::vector<std::size_t> out;
    out.reserve(bins.size());
    for (py::handle i : order) out.push_back(i.cast<std::size_t>());
    return out;
}

}  // namespace tvx
