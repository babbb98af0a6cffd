// Category bins as written (from code intervals and an encoder) and as read (finding the bin of a
// raw value). Matching is done by the shared kernel over texts and numbers; this file describes
// Python values and labels for it, once per distinct value and once per label.
#include "cate_bins.hpp"

#include <string>
#include <vector>

#include "distinct.hpp"
#include "kernels/category_bins.hpp"
#include "pyhelpers.hpp"

namespace tvx::category {

namespace k = tvx::kernels;

namespace {

// Types and singletons that decide how a value is read, looked up once per call.
struct ValueKinds {
    py::object na = module_attr("pandas", "NA");
    py::object real = module_attr("numbers", "Real");
    py::object np_bool = module_attr("numpy", "bool_");
    py::object np_integer = module_attr("numpy", "integer");
};

// UTF-8 bytes of a str; lone surrogates pass through so that any text can be compared.
std::string utf8_of(py::handle text) {
    PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!raw) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

std::string stripped_text(py::handle obj) { return utf8_of(py::str(obj).attr("strip")()); }

// How one raw value takes part in matching: its stripped text, whether it is missing, and its
// number when it is a real number (bools are categories of their own, never numbers).
k::CateValue describe_value(py::handle x, const ValueKinds& kinds) {
    k::CateValue v;
    PyObject* o = x.ptr();
    if (o == Py_None) {
        v.missing = true;
        v.text = "None";
        return v;
    }
    if (PyUnicode_Check(o)) {
        // every text is a category, also "None", "nan" or "NA" as a data file may hold them
        v.is_text = true;
        v.text = stripped_text(x);
        return v;
    }
    v.text = stripped_text(x);
    if (o == kinds.na.ptr()) {
        v.missing = true;
        return v;
    }
    if (PyBool_Check(o) || py::isinstance(x, kinds.np_bool)) return v;
    if (PyFloat_Check(o)) {
        double d = PyFloat_AsDouble(o);
        if (d != d) {
            v.missing = true;
        } else {
            v.numeric = true;
            v.number = d;
        }
        return v;
    }
    if (PyLong_Check(o) || py::isinstance(x, kinds.np_integer)) {
        py::int_ as_int = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
        if (!as_int) throw py::error_already_set();
        int overflow = 0;
        long long ll = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (ll == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            v.numeric = v.integral = true;
            v.integer = static_cast<std::int64_t>(ll);
            v.number = static_cast<double>(ll);
        }
        return v;
    }
    // anything else: missing when unequal to itself (NaT, a numpy float nan, Decimal nan)
    py::object ne = py::reinterpret_steal<py::object>(PyObject_RichCompare(o, o, Py_NE));
    if (!ne) throw py::error_already_set();
    if (py::bool_(ne)) {
        v.missing = true;
        return v;
    }
    if (py::isinstance(x, kinds.real)) {
        py::float_ f = py::reinterpret_steal<py::float_>(PyNumber_Float(o));
        if (!f) throw py::error_already_set();
        double d = f.cast<double>();
        // only when the value is exactly that float (a third is no float)
        if (py::reinterpret_borrow<py::object>(x).equal(f)) {
            v.numeric = true;
            v.number = d;
        }
    }
    return v;
}

// A plain member of a group that reads as the literal None (blanks around it allowed).
bool is_none_member(const std::string& member) {
    const auto first = member.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return false;
    const auto last = member.find_last_not_of(" \t\n\r\f\v");
    return member.compare(first, last - first + 1, "None") == 0;
}

// Members of one label: the text between its first and last character split at every ","; a
// special-value group also claims the texts it quotes ("{'A','B'}" claims A and B), read by the
// literal-only group parser; a group the parser rejects keeps its plain members only. Missing
// values belong to a group holding the member None ("{None}", "{-999,None}"), never to a
// category whose text holds the letters ("<Nonesuch>", "<None>"); that member names no text.
k::CateLabel read_label(py::handle label, py::handle parse_group) {
    k::CateLabel out;
    py::object lab = py::reinterpret_borrow<py::object>(label);
    py::object inner = lab[py::slice(1, -1, 1)];
    std::vector<std::string> plain;
    for (py::handle part : inner.attr("split")(py::str(","))) plain.push_back(utf8_of(py::str(part)));
    bool group = false;
    if (PyUnicode_Check(label.ptr()) && stripped_text(label).rfind("{", 0) == 0) {
        group = true;
        try {
            for (py::handle value : parse_group(label)) {
                if (value.is_none()) out.claims_missing = true;
                else if (PyUnicode_Check(value.ptr())) out.members.push_back(utf8_of(value));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            for (const std::string& m : plain)
                if (is_none_member(m)) out.claims_missing = true;
        }
    }
    for (std::string& m : plain) {
        if (group && out.claims_missing && is_none_member(m)) continue;
        out.members.push_back(std::move(m));
    }
    return out;
}

struct PreparedBins {
    std::vector<py::object> elements;  // the very elements of the caller's list
    k::CateBinTable table;
};

PreparedBins prepare_bins(py::handle cate_bins, py::handle wild) {
    PreparedBins p;
    py::object parse_group = module_attr("tavix.Tool", "parse_spec_group");
    std::vector<std::vector<k::CateLabel>> labels;
    for (py::handle element : cate_bins) {
        p.elements.push_back(py::reinterpret_borrow<py::object>(element));
        std::vector<k::CateLabel> of_element;
        if (PyList_Check(element.ptr())) {
            for (py::handle member : element) of_element.push_back(read_label(member, parse_group));
        } else {
            of_element.push_back(read_label(element, parse_group));
        }
        labels.push_back(std::move(of_element));
    }
    const bool has_wild = PyUnicode_Check(wild.ptr());
    p.table = k::CateBinTable::build(labels, has_wild ? utf8_of(wild) : std::string(), has_wild);
    return p;
}

// A bound of a code interval, read by the label number grammar; the failure reads like float()'s.
double read_bound(py::handle text) {
    double v = 0.0;
    if (!k::read_number(utf8_of(py::str(text)), v)) {
        std::string shown = py::repr(text).cast<std::string>();
        raise(PyExc_ValueError, "could not convert string to float: " + shown);
    }
    return v;
}

py::object interval_to_cate_bin(py::handle label, const py::list& keys, const std::vector<double>& codes) {
    py::object t = py::reinterpret_borrow<py::object>(label).attr("strip")();
    if (py::bool_(t.attr("startswith")(py::str("{")))) return t;
    const auto comma = t.attr("index")(py::str(",")).cast<py::ssize_t>();
    double start = read_bound(t[py::slice(1, comma, 1)]);
    double stop = read_bound(t[py::slice(comma + 1, -1, 1)]);
    const double step = start > stop ? -1.0 : 1.0;
    const std::string s = utf8_of(py::str(t));
    // brackets are ASCII, so the first and last bytes are the first and last characters
    if (s.front() == '(') start += step;
    if (s.back() == ']') stop += step;
    std::vector<std::uint8_t> selected(codes.size());
    if (!k::select_codes_in_range(start, stop, step, codes.data(), codes.size(), selected.data()))
        raise(PyExc_ValueError, "arange: cannot compute length");
    py::list names;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (selected[i]) names.append(py::str(keys[i]));
    return py::str("<") + py::str(",").attr("join")(names) + py::str(">");
}

py::object wrap_like(py::handle values, py::array rows) {
    if (PyList_Check(values.ptr())) return rows.attr("tolist")();
    if (PyTuple_Check(values.ptr())) return py::tuple(rows.attr("tolist")());
    py::object pd = py::module_::import("pandas");
    if (py::isinstance(values, pd.attr("Series")))
        return pd.attr("Series")(rows, py::arg("index") = values.attr("index"), py::arg("name") = values.attr("name"),
                                 py::arg("dtype") = py::str("object"));
    py::object index = py::hasattr(values, "index") && !PyCallable_Check(values.attr("index").ptr())
                           ? values.attr("index")
                           : py::object(py::none());
    return pd.attr("Series")(rows, py::arg("index") = index, py::arg("dtype") = py::str("object"));
}

// Positions of the bins of every row; `current` tells the failure note which value was read.
std::vector<std::int64_t> row_positions(py::handle values, const PreparedBins& p, py::object& current) {
    ValueKinds kinds;
    DistinctValues d = distinct_values(values);
    std::vector<k::CateValue> described;
    described.reserve(d.values.size());
    for (const py::object& value : d.values) {
        current = value;
        described.push_back(describe_value(value, kinds));
    }
    current = py::none();
    k::mark_number_spellings(described.data(), described.size());
    std::vector<std::int64_t> per_value(described.size());
    std::vector<std::int64_t> per_row(d.row_codes.size());
    {
        tvx::GilReleased release;
        k::find_cate_bins(p.table, described.data(), described.size(), per_value.data());
        for (std::size_t i = 0; i < per_row.size(); ++i) per_row[i] = per_value[static_cast<std::size_t>(d.row_codes[i])];
    }
    return per_row;
}

}  // namespace

py::object num_interval_to_cate_bin(py::object encoder, py::object numer_interval) {
    return with_note(
        [&]() -> py::object {
            py::list keys = encoder.attr("index").attr("tolist")();
            py::array_t<double, py::array::c_style | py::array::forcecast> code_arr(
                module_attr("numpy", "asarray")(encoder, py::arg("dtype") = py::str("float64")));
            std::vector<double> codes(code_arr.data(), code_arr.data() + code_arr.size());
            if (PyList_Check(numer_interval.ptr())) {
                py::list out;
                for (py::handle member : numer_interval) out.append(interval_to_cate_bin(member, keys, codes));
                return std::move(out);
            }
            return interval_to_cate_bin(numer_interval, keys, codes);
        },
        [&]() { return msgn("1180", py::make_tuple(py::str(numer_interval), py::str(encoder))); });
}

py::object cate_to_cate_bin(py::object x, py::object cate_bins, py::object wild) {
    return with_note(
        [&]() -> py::object {
            PreparedBins p = prepare_bins(cate_bins, wild);
            ValueKinds kinds;
            k::CateValue v = describe_value(x, kinds);
            k::mark_number_spellings(&v, 1);
            const std::int64_t pos = p.table.find(v);
            if (pos < 0) return py::none();
            return p.elements[static_cast<std::size_t>(pos)];
        },
        [&]() { return msgn("1153", py::make_tuple(x, py::str(cate_bins), wild)); });
}

py::array_t<std::int64_t> cate_bin_index(py::object values, py::object cate_bins, py::object wild) {
    py::object current = py::none();
    return with_note(
        [&]() {
            PreparedBins p = prepare_bins(cate_bins, wild);
            std::vector<std::int64_t> rows = row_positions(values, p, current);
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
            std::copy(rows.begin(), rows.end(), out.mutable_data());
            return out;
        },
        [&]() {
            py::object shown = current.is_none() ? values : current;
            return msgn("1153", py::make_tuple(shown, py::str(cate_bins), wild));
        });
}

py::object cate_bin_array(py::object values, py::object cate_bins, py::object wild) {
    py::object current = py::none();
    return with_note(
        [&]() {
            PreparedBins p = prepare_bins(cate_bins, wild);
            std::vector<std::int64_t> rows = row_positions(values, p, current);
            return wrap_like(values, take_objects(p.elements, rows, py::none()));
        },
        [&]() {
            py::object shown = current.is_none() ? values : current;
            return msgn("1153", py::make_tuple(shown, py::str(cate_bins), wild));
        });
}

}  // namespace tvx::category
