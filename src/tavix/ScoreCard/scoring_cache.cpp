// The card's points tables as the scorers last read them. Reading a table's labels and parsing them
// costs far more than looking one value up, so a table is prepared once and kept; on every use its
// current cells are compared with the ones it was prepared from (the same objects, the same members
// of each combine bin, the same points), so a table changed in place by its owner or by a widening
// is prepared again before it is read.
#include "scoring_cache.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "kernels/cut_number.hpp"
#include "kernels/widened_labels.hpp"
#include "pyhelpers.hpp"
#include "scoring.hpp"

namespace tvx::scorecard::scoring {

namespace {

std::recursive_mutex& card_mutex() {
    static auto* m = new std::recursive_mutex();  // never destroyed: threads may hold it at exit
    return *m;
}

// A prepared table, kept while its table lives (a weak reference tells).
struct Kept {
    py::object table_ref;  // weakref.ref(table)
    std::shared_ptr<PreparedTable> prepared;
};

std::unordered_map<PyObject*, Kept>& kept_tables() {
    static auto* kept = new std::unordered_map<PyObject*, Kept>();  // never destroyed, as above
    return *kept;
}

constexpr std::size_t kMostKept = 4096;

// The object a weak reference refers to, compared by address (nullptr once it is gone).
const PyObject* referent(const py::object& ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &obj) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    Py_XDECREF(obj);  // only its address is compared; the caller holds the object it compares with
    return obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref.ptr());
    return obj == Py_None ? nullptr : obj;
#endif
}

void make_room() {
    auto& kept = kept_tables();
    if (kept.size() < kMostKept) return;
    for (auto it = kept.begin(); it != kept.end();) {
        if (!referent(it->second.table_ref)) it = kept.erase(it);
        else ++it;
    }
    if (kept.size() >= kMostKept) kept.clear();
}

// Whether pandas still reads a column without a series around it, as when the module loaded.
bool has_column_array() {
    static const bool has = py::hasattr(module_attr("pandas", "DataFrame"), "_get_column_array");
    return has;
}

bool is_plain_label(PyObject* o) { return PyUnicode_CheckExact(o); }

// The current "Bins" and "Points" arrays of a table, or false where the table is not one the
// prepared lookups read (the same checks whatever was kept).
struct Arrays {
    py::array bins, points;
};

bool read_arrays(py::handle table, Py_ssize_t bins_loc, Py_ssize_t points_loc, Arrays& out) {
    py::object b = column_values(table, bins_loc);
    py::object p = column_values(table, points_loc);
    if (!py::isinstance<py::array>(b) || !py::isinstance<py::array>(p)) return false;
    out.bins = py::reinterpret_borrow<py::array>(b);
    out.points = py::reinterpret_borrow<py::array>(p);
    if (out.bins.ndim() != 1 || out.points.ndim() != 1 || out.bins.shape(0) != out.points.shape(0)) return false;
    if (out.bins.dtype().kind() != 'O') return false;
    const char kind = out.points.dtype().kind();
    return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'O';
}

PyObject* object_at(const py::array& a, Py_ssize_t i) {
    return *reinterpret_cast<PyObject* const*>(static_cast<const char*>(a.data()) + i * a.strides(0));
}

const char* item_at(const py::array& a, Py_ssize_t i) { return static_cast<const char*>(a.data()) + i * a.strides(0); }

// Whether the arrays hold what `t` was prepared from.
bool still_holds(const PreparedTable& t, const Arrays& a) {
    const Py_ssize_t n = a.bins.shape(0);
    if (static_cast<std::size_t>(n) != t.cells.size()) return false;
    if (a.points.dtype().kind() != t.points_kind || static_cast<std::size_t>(a.points.itemsize()) != t.points_itemsize)
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cell = object_at(a.bins, i);
        if (cell != t.cells[static_cast<std::size_t>(i)].ptr()) return false;
        const auto& members = t.members[static_cast<std::size_t>(i)];
        if (PyList_Check(cell)) {
            if (static_cast<std::size_t>(PyList_GET_SIZE(cell)) != members.size()) return false;
            for (std::size_t m = 0; m < members.size(); ++m)
                if (PyList_GET_ITEM(cell, static_cast<Py_ssize_t>(m)) != members[m].ptr()) return false;
        }
    }
    if (t.points_kind == 'O') {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (object_at(a.points, i) != t.point_objects[static_cast<std::size_t>(i)].ptr()) return false;
        return true;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (std::memcmp(item_at(a.points, i), t.points_bytes.data() + i * t.points_itemsize, t.points_itemsize) != 0)
            return false;
    return true;
}

// The numeric lookup of a table whose labels are plain: every member a text without surrounding
// blanks, each a special-value group or an interval, no member twice, the intervals ascending and
// without overlap. There a value held by an interval lies inside the outer bounds (no widening),
// and no value is held twice; anything else is left to the cut.
void prepare_numeric(PreparedTable& t) {
    std::vector<std::string> group_labels;
    std::unordered_set<std::string> seen;
    std::vector<kernels::IntervalBin> intervals;
    for (std::size_t row = 0; row < t.cells.size(); ++row) {
        std::vector<py::handle> labels;
        if (t.members[row].empty() && !PyList_Check(t.cells[row].ptr())) labels.push_back(t.cells[row]);
        for (const py::object& m : t.members[row]) labels.push_back(m);
        for (py::handle label : labels) {
            if (!is_plain_label(label.ptr())) return;
            const std::string text = label_text(label);
            if (text.empty() || !seen.insert(text).second) return;
            if (text.front() == '{') {
                group_labels.push_back(text);
                t.group_row.push_back(static_cast<Py_ssize_t>(row));
                continue;
            }
            kernels::IntervalParts parts;
            if (!kernels::interval_parts(text, parts)) return;
            if (text.front() != parts.first || text.back() != parts.last) return;  // blanks around it
            if (!(parts.lo < parts.hi)) return;  // a point or a descending bound, or nan
            kernels::IntervalBin bin;
            bin.first = parts.lo;
            bin.second = parts.hi;
            bin.first_closed = parts.first == '[';
            bin.second_closed = parts.last == ']';
            bin.code = static_cast<std::int32_t>(row);
            intervals.push_back(bin);
        }
    }
    std::sort(intervals.begin(), intervals.end(),
              [](const kernels::IntervalBin& a, const kernels::IntervalBin& b) { return a.first < b.first; });
    for (std::size_t k = 1; k < intervals.size(); ++k) {
        const auto& a = intervals[k - 1];
        const auto& b = intervals[k];
        if (a.second > b.first || (a.second == b.first && a.second_closed && b.first_closed)) return;
    }
    try {
        t.groups = kernels::SpecMatcher(group_labels);
    } catch (const kernels::SpecLabelError&) {
        return;
    }
    t.intervals = std::move(intervals);
    t.numeric_ready = true;
}

std::shared_ptr<PreparedTable> prepare(py::handle bins_title, py::handle points_title,
                                       py::handle columns, Py_ssize_t bins_loc, Py_ssize_t points_loc,
                                       const Arrays& a) {
    auto t = std::make_shared<PreparedTable>();
    t->columns = py::reinterpret_borrow<py::object>(columns);
    t->bins_title = py::reinterpret_borrow<py::object>(bins_title);
    t->points_title = py::reinterpret_borrow<py::object>(points_title);
    t->bins_loc = bins_loc;
    t->points_loc = points_loc;
    const Py_ssize_t n = a.bins.shape(0);
    bool plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object cell = py::reinterpret_borrow<py::object>(object_at(a.bins, i));
        std::vector<py::object> members;
        if (PyList_Check(cell.ptr())) {
            for (Py_ssize_t m = 0; m < PyList_GET_SIZE(cell.ptr()); ++m) {
                PyObject* member = PyList_GET_ITEM(cell.ptr(), m);
                if (!is_plain_label(member)) plain = false;
                members.push_back(py::reinterpret_borrow<py::object>(member));
            }
        } else if (!is_plain_label(cell.ptr())) {
            plain = false;
        }
        t->cells.push_back(cell);
        t->members.push_back(std::move(members));
        t->cell_list.append(cell);
    }
    t->points_kind = a.points.dtype().kind();
    t->points_itemsize = static_cast<std::size_t>(a.points.itemsize());
    t->points_float_ok = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (t->points_kind != 'O') t->points_bytes.append(item_at(a.points, i), t->points_itemsize);
        // the cell as the table's column gives it by position (Series.iloc reads the same array)
        py::object point = py::reinterpret_steal<py::object>(PySequence_GetItem(a.points.ptr(), i));
        if (!point) throw py::error_already_set();
        PyObject* as_float = PyNumber_Float(point.ptr());
        if (as_float) {
            t->points_float.push_back(PyFloat_AS_DOUBLE(as_float));
            Py_DECREF(as_float);
        } else {
            PyErr_Clear();
            t->points_float_ok = false;
            t->points_float.push_back(0.0);
        }
        t->point_objects.push_back(point);
    }
    for (Py_ssize_t i = n - 1; i >= 0; --i) t->first_row_of_text[label_text(t->cells[static_cast<std::size_t>(i)])] = i;
    if (!plain) return t;  // kept only to be told apart; no lookup reads it
    py::object kind = module_attr("tavix.ScoreCard", "is_cate_bins")(t->cell_list);
    t->categorical = py_truthy(kind);
    if (!t->categorical) prepare_numeric(*t);
    return t;
}

}  // namespace

CardLock::CardLock() {
    auto& m = card_mutex();
    if (!m.try_lock()) {
        tvx::GilReleased nogil;  // the holder may need the GIL to finish
        m.lock();
    }
}

CardLock::~CardLock() { card_mutex().unlock(); }

py::object column_values(py::handle table, Py_ssize_t loc) {
    if (has_column_array()) return table.attr("_get_column_array")(py::int_(loc));
    py::object column = table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(loc))];
    if (py::isinstance(column.attr("dtype"), module_attr("numpy", "dtype"))) return column.attr("to_numpy")();
    return column.attr("array");
}

std::shared_ptr<PreparedTable> prepared_table(py::handle table, py::handle bins_title, py::handle points_title) {
    static PyObject* const frame_type = module_attr("pandas", "DataFrame").release().ptr();
    if (Py_TYPE(table.ptr()) != reinterpret_cast<PyTypeObject*>(frame_type)) return nullptr;
    auto& kept = kept_tables();
    auto found = kept.find(table.ptr());
    if (found != kept.end() && referent(found->second.table_ref) != table.ptr()) {
        kept.erase(found);  // another table at the address of one that is gone
        found = kept.end();
    }
    py::object columns = table.attr("columns");
    std::shared_ptr<PreparedTable> t = found == kept.end() ? nullptr : found->second.prepared;
    Py_ssize_t bins_loc, points_loc;
    if (t && t->columns.is(columns) && t->bins_title.equal(bins_title) && t->points_title.equal(points_title)) {
        bins_loc = t->bins_loc;
        points_loc = t->points_loc;
    } else {
        t = nullptr;
        if (!py_contains(columns, bins_title) || !py_contains(columns, points_title)) return nullptr;
        py::object b = columns.attr("get_loc")(bins_title);
        py::object p = columns.attr("get_loc")(points_title);
        if (!PyLong_CheckExact(b.ptr()) || !PyLong_CheckExact(p.ptr())) return nullptr;  // a repeated title
        bins_loc = b.cast<Py_ssize_t>();
        points_loc = p.cast<Py_ssize_t>();
    }
    Arrays a;
    if (!read_arrays(table, bins_loc, points_loc, a)) return nullptr;
    if (t && still_holds(*t, a)) return t;
    t = prepare(bins_title, points_title, columns, bins_loc, points_loc, a);
    if (found == kept.end()) {
        make_room();
        PyObject* ref = PyWeakref_NewRef(table.ptr(), nullptr);
        if (!ref) {
            PyErr_Clear();
            return t;
        }
        kept[table.ptr()] = Kept{py::reinterpret_steal<py::object>(ref), t};
    } else {
        found->second.prepared = t;
    }
    return t;
}

ValueKind number_of(PyObject* value, double& number) {
    static PyObject* const np_float64 = module_attr("numpy", "float64").release().ptr();
    static PyObject* const np_int64 = module_attr("numpy", "int64").release().ptr();
    if (value == Py_None) return ValueKind::Missing;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    if (PyFloat_CheckExact(value) || type == np_float64) {
        number = PyFloat_AsDouble(value);
        return std::isnan(number) ? ValueKind::Missing : ValueKind::Number;
    }
    if (PyLong_CheckExact(value) || type == np_int64) {
        PyObject* index = PyNumber_Index(value);
        if (!index) throw py::error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        constexpr long long exact = 1LL << 53;  // every integer up to here is a double exactly
        if (overflow || v > exact || v < -exact) return ValueKind::Other;
        number = static_cast<double>(v);
        return ValueKind::Number;
    }
    return ValueKind::Other;
}

namespace {

Py_ssize_t row_of(const PreparedTable& t, ValueKind kind, double v) {
    if (kind == ValueKind::Missing) {
        const int g = t.groups.missing_group();
        return g >= 0 ? t.group_row[static_cast<std::size_t>(g)] : -1;
    }
    const int g = t.groups.group_of_number(v);
    if (g >= 0) return t.group_row[static_cast<std::size_t>(g)];
    // the last interval starting at or below v is the only one that may hold it
    auto after = std::upper_bound(t.intervals.begin(), t.intervals.end(), v,
                                  [](double x, const kernels::IntervalBin& b) { return x < b.first; });
    if (after == t.intervals.begin()) return -1;
    const kernels::IntervalBin& b = *(after - 1);
    if (kernels::interval_holds(b, true, v)) return b.code;
    return -1;
}

}  // namespace

Py_ssize_t numeric_row(const PreparedTable& t, py::handle value) {
    if (!t.numeric_ready) return -1;
    double v = 0.0;
    const ValueKind kind = number_of(value.ptr(), v);
    if (kind == ValueKind::Other) return -1;
    return row_of(t, kind, v);
}

bool numeric_rows(const PreparedTable& t, py::handle values, std::vector<Py_ssize_t>& rows) {
    if (!t.numeric_ready || !py::isinstance<py::array>(values)) return false;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1) return false;
    const Py_ssize_t n = a.shape(0);
    const char kind = a.dtype().kind();
    const std::size_t size = static_cast<std::size_t>(a.itemsize());
    rows.assign(static_cast<std::size_t>(n), -1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = 0.0;
        ValueKind k;
        if (kind == 'f' && size == 8) {
            std::memcpy(&v, item_at(a, i), 8);
            k = std::isnan(v) ? ValueKind::Missing : ValueKind::Number;
        } else if (kind == 'i' && size == 8) {
            std::int64_t x;
            std::memcpy(&x, item_at(a, i), 8);
            v = static_cast<double>(x);  // as numpy casts the column to float64 for the cut
            k = ValueKind::Number;
        } else if (kind == 'O') {
            k = number_of(object_at(a, i), v);
        } else {
            return false;
        }
        if (k == ValueKind::Other) return false;
        const Py_ssize_t r = row_of(t, k, v);
        if (r < 0) return false;
        rows[static_cast<std::size_t>(i)] = r;
    }
    return true;
}

namespace {

PyObject* numpy_str() {
    static PyObject* const type = module_attr("numpy", "str_").release().ptr();
    return type;
}

}  // namespace

Py_ssize_t categorical_row(PreparedTable& t, py::handle value, py::handle cate_to_cate_bin) {
    if (!t.categorical) return -1;
    PyObject* o = value.ptr();
    double number = 0.0;
    const bool missing = !PyLong_CheckExact(o) && number_of(o, number) == ValueKind::Missing;
    py::dict* memo = nullptr;
    if (missing) {
        if (t.none_row != -2) return t.none_row;
    } else if (PyUnicode_CheckExact(o) || reinterpret_cast<PyObject*>(Py_TYPE(o)) == numpy_str()) {
        memo = &t.text_rows;  // numpy's text reads as the str it equals
    } else if (PyLong_CheckExact(o)) {
        memo = &t.int_rows;
    } else {
        return -1;
    }
    if (memo) {
        PyObject* known = PyDict_GetItemWithError(memo->ptr(), o);
        if (known) return PyLong_AsSsize_t(known);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Looked up once by the package's own category lookup, on the cells the table was prepared from.
    py::object bin;
    try {
        bin = py::reinterpret_borrow<py::object>(cate_to_cate_bin)(value, t.cell_list);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;  // the general path fails the same way, with its notes
    }
    auto row = t.first_row_of_text.find(label_text(bin));
    const Py_ssize_t r = row == t.first_row_of_text.end() ? -1 : row->second;
    if (missing) t.none_row = r;
    else if (memo && memo->size() < 4096) (*memo)[value] = py::int_(r);
    return r;
}

}  // namespace tvx::scorecard::scoring
