// The bin label grammar: sort key, equality, special-bin test and direction of a list.
// Label texts go through Python's own str methods (strip, index), so blanks, code points and
// the errors raised are Python's.
#include <cmath>
#include <limits>

#include "cutter.hpp"
#include "kernels/cut_number.hpp"
#include "pyhelpers.hpp"

namespace cutter {

namespace {

const double kInf = std::numeric_limits<double>::infinity();

py::str stripped(py::handle text) { return text.attr("strip")(); }

// First code point of a stripped label; IndexError on an empty text, as text[0] would.
char first_char(const std::string& t) {
    if (t.empty()) tvx::raise(PyExc_IndexError, "string index out of range");
    return t[0];
}

// Text between the first character and the first comma; ValueError without a comma.
std::string before_comma(const std::string& t) {
    std::size_t c = t.find(',');
    if (c == std::string::npos) tvx::raise(PyExc_ValueError, "substring not found");
    return t.substr(1, c - 1);
}

// Text between the first comma and the last code point.
std::string after_comma(const std::string& t) {
    std::size_t c = t.find(',');
    if (c == std::string::npos) tvx::raise(PyExc_ValueError, "substring not found");
    std::size_t end = t.size();
    if (end > 0) {
        --end;
        while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
    }
    return end > c + 1 ? t.substr(c + 1, end - c - 1) : std::string();
}

// The text without its first and last code point ("<A>" -> "A").
std::string inner(const std::string& t) {
    if (t.size() < 2) return std::string();
    std::size_t end = t.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
    return end > 1 ? t.substr(1, end - 1) : std::string();
}

}  // namespace

std::string utf8(py::handle text) { return text.cast<std::string>(); }

double bound_value(const std::string& text) {
    double v;
    if (!tvx::kernels::read_number(text, v))
        tvx::raise(PyExc_ValueError, py::str("could not convert string to float: {!r}").format(py::str(text)));
    return v;
}

py::object sort_label(py::handle one_bin) {
    if (one_bin.is_none()) return py::float_(kInf);
    if (PyList_Check(one_bin.ptr())) {
        double m = kInf;
        for (py::handle member : one_bin) {
            std::string t = utf8(stripped(member));
            if (t.empty() || t[0] != '[') continue;
            double v;
            if (tvx::kernels::read_number(before_comma(t), v) && v < m) m = v;
        }
        return py::float_(m);
    }
    std::string t = utf8(stripped(one_bin));
    if (!t.empty() && (t[0] == '[' || t[0] == '<')) {
        std::string s = t.find(',') != std::string::npos ? before_comma(t) : inner(t);
        double v;
        if (tvx::kernels::read_number(s, v)) return py::float_(v);
        return py::str(s);
    }
    return py::float_(kInf);
}

bool eq_bin(py::handle one_bin, py::handle compare) {
    if (PyUnicode_Check(one_bin.ptr()) && PyUnicode_Check(compare.ptr())) return one_bin.equal(compare);
    if (PyList_Check(one_bin.ptr()) && PyList_Check(compare.ptr())) {
        py::object set = py::module_::import("builtins").attr("set");
        return set(one_bin).equal(set(compare));
    }
    return false;
}

bool is_spec_bin(py::handle one_bin) {
    if (PyList_Check(one_bin.ptr())) {
        for (py::handle member : one_bin) {
            char c = first_char(utf8(stripped(member)));
            if (c == '[' || c == '(') return false;
        }
        return true;
    }
    char c = first_char(utf8(stripped(one_bin)));
    return !(c == '[' || c == '(');
}

namespace {
// One label's answer: 1 ascending, 0 descending, -1 none.
int direction_of(py::handle label) {
    std::string t = utf8(stripped(label));
    char c = first_char(t);
    if (c != '[' && c != '(') return -1;
    double a = bound_value(before_comma(t));
    double b = bound_value(after_comma(t));
    return b > a ? 1 : 0;
}
}  // namespace

py::object is_ascending(py::handle bins) {
    for (py::handle item : bins) {
        if (PyList_Check(item.ptr())) {
            for (py::handle member : item) {
                int d = direction_of(member);
                if (d >= 0) return py::bool_(d == 1);
            }
        } else {
            int d = direction_of(item);
            if (d >= 0) return py::bool_(d == 1);
        }
    }
    return py::none();
}

bool cut_ascending(py::handle bins) {
    // A label whose bounds are equal ("[5,5]", a variable with one value in training) shows no
    // direction: read as descending it would widen to "[10.0,1.0]" and swap the list's order.
    for (py::handle item : bins) {
        py::list members;
        if (PyList_Check(item.ptr())) members = py::reinterpret_borrow<py::list>(item);
        else members.append(item);
        for (py::handle member : members) {
            std::string t = utf8(stripped(member));
            char c = first_char(t);
            if (c != '[' && c != '(') continue;
            double a = bound_value(before_comma(t));
            double b = bound_value(after_comma(t));
            if (a != b) return b > a;
        }
    }
    return true;
}

py::list sort_labels(py::handle labels, bool descending) {
    py::object sorted = py::module_::import("builtins").attr("sorted");
    return sorted(labels, py::arg("key") = attr("sort_label"), py::arg("reverse") = descending);
}

}  // namespace cutter
