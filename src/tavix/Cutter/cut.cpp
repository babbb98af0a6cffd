// Cutting values by a bin label list: special-value groups first, then the outer closed bounds
// widened to the data, then intervals. Rows meet bins only in the native kernels; the labels
// returned reuse one object per bin.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "bin_order.hpp"
#include "cutter.hpp"
#include "kernels/cut_codes.hpp"
#include "special_values_py.hpp"
#include "pyhelpers.hpp"

namespace cutter {

namespace {

namespace K = tvx::kernels;

// Rows that hold a value no interval can compare with (texts in an object column).
constexpr std::int32_t kNotNumber = -2;

// The label-to-bin table: one entry per member label, first position kept, later bin taken.
struct BinTable {
    std::vector<py::object> labels;  // member label texts (renamed in place when widened)
    std::vector<py::object> bins;    // the bin: the text itself or the caller's combine-bin list
    std::vector<std::size_t> order;  // entry ids in the table's current order
    std::unordered_map<std::string, std::size_t> where;

    void put(py::handle label, py::handle bin) {
        if (!PyUnicode_Check(label.ptr()))
            tvx::raise(PyExc_TypeError, py::str("bin labels must be texts, not {!r}").format(label));
        std::string key = utf8(label);
        auto it = where.find(key);
        if (it != where.end()) {
            bins[it->second] = py::reinterpret_borrow<py::object>(bin);
            return;
        }
        where.emplace(key, labels.size());
        order.push_back(labels.size());
        labels.push_back(py::reinterpret_borrow<py::object>(label));
        bins.push_back(py::reinterpret_borrow<py::object>(bin));
    }

    py::list label_list() const {
        py::list out;
        for (std::size_t id : order) out.append(labels[id]);
        return out;
    }

    // Distinct bins in order, compared by equality (the entries of one combine bin collapse).
    py::list distinct_bins() const {
        py::list out;
        for (std::size_t id : order) {
            const py::object& b = bins[id];
            bool seen = false;
            for (py::handle kept : out) {
                if (kept.ptr() == b.ptr() || kept.equal(b)) {
                    seen = true;
                    break;
                }
            }
            if (!seen) out.append(b);
        }
        return out;
    }

    // A widened label replaces the old one: in the index, in text values, and as the first equal
    // member of each combine-bin value (in place, in the caller's list).
    void rename(std::size_t id, const py::str& new_label) {
        py::object old = labels[id];
        where.erase(utf8(old));
        where[utf8(new_label)] = id;
        labels[id] = new_label;
        for (std::size_t k : order) {
            py::object& b = bins[k];
            if (PyUnicode_Check(b.ptr())) {
                if (b.equal(old)) b = new_label;
            } else if (PyList_Check(b.ptr())) {
                py::list lst = py::reinterpret_borrow<py::list>(b);
                for (std::size_t m = 0; m < lst.size(); ++m) {
                    if (py::object(lst[m]).equal(old)) {
                        lst[m] = new_label;
                        break;
                    }
                }
            }
        }
    }
};

BinTable table_from_bins(py::handle bins) {
    BinTable t;
    for (py::handle item : bins) {
        if (PyList_Check(item.ptr())) {
            for (py::handle member : item) t.put(member, item);
        } else {
            t.put(item, item);
        }
    }
    return t;
}

struct Extremes {
    bool has = false;
    double lo = 0.0, hi = 0.0;
    // The values themselves, written as their type writes them: given, or read from `series` at
    // the positions only when a bound is really widened (most cuts widen nothing).
    py::object lo_obj, hi_obj;
    py::object series;
    std::ptrdiff_t lo_pos = -1, hi_pos = -1;

    py::object value(bool low) const {
        const py::object& given = low ? lo_obj : hi_obj;
        if (given) return given;
        return series.attr("iloc")[py::int_(low ? lo_pos : hi_pos)];
    }
};

// The text of a widened bound: the value as its type writes it, except that a boolean column's
// True and False (which are not numbers a label could be read back from) are written 1 and 0.
std::string bound_text(const py::object& value) {
    if (PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        return tvx::py_truthy(value) ? "1" : "0";
    return tvx::str_of(value);
}

// The widening of the outer closed bounds (also the body of _ext_bins): re-orders the table by
// the sort key and moves the first bound of the first interval and the second bound of the last
// one outwards to the extremes. Returns the changed flag.
bool widen(BinTable& t, const Extremes& ex) {
    const bool ascending = cut_ascending(t.label_list());
    {
        // By the bounds, whatever the brackets: "(-inf,12)" is the first interval of its list.
        std::vector<py::object> labels;
        for (std::size_t id : t.order) labels.push_back(t.labels[id]);
        std::vector<std::size_t> order;
        for (std::size_t i : tvx::interval_order(labels, attr("sort_label"), !ascending)) order.push_back(t.order[i]);
        t.order = order;
    }
    std::vector<std::size_t> intervals;
    for (std::size_t id : t.order)
        if (!is_spec_bin(t.labels[id])) intervals.push_back(id);
    if (intervals.empty() || !ex.has) return false;
    bool changed = false;
    // First end: the smallest value of an ascending list, the largest of a descending one.
    {
        std::size_t id = intervals.front();
        std::string f = utf8(t.labels[id]);
        if (!f.empty() && f[0] == '[') {
            std::size_t comma = f.find(',');
            if (comma == std::string::npos) tvx::raise(PyExc_ValueError, "substring not found");
            double v = bound_value(f.substr(1, comma - 1));
            double e = ascending ? ex.lo : ex.hi;
            if ((ascending && v > e) || (!ascending && v < e)) {
                std::string e_text = bound_text(ex.value(ascending));
                t.rename(id, py::str(f.substr(0, 1) + e_text + f.substr(comma)));
                changed = true;
            }
        }
    }
    // Last end, of the table as the first end left it.
    {
        std::size_t id = intervals.back();
        std::string l = utf8(t.labels[id]);
        if (!l.empty() && l.back() == ']') {
            std::size_t comma = l.find(',');
            if (comma == std::string::npos) tvx::raise(PyExc_ValueError, "substring not found");
            double v = bound_value(l.substr(comma + 1, l.size() - comma - 2));
            double e = ascending ? ex.hi : ex.lo;
            if ((ascending && v < e) || (!ascending && v > e)) {
                std::string e_text = bound_text(ex.value(!ascending));
                t.rename(id, py::str(l.substr(0, comma + 1) + e_text + "]"));
                changed = true;
            }
        }
    }
    return changed;
}

// An interval label read for the cut: brackets, bounds, and the entry it codes for.
K::IntervalBin read_interval(const std::string& b, std::int32_t code) {
    if (b.empty()) tvx::raise(PyExc_IndexError, "string index out of range");
    char open = b[0], close = b.back();
    if ((open != '[' && open != '(') || (close != ']' && close != ')'))
        tvx::raise(PyExc_ValueError, py::str("not an interval label: {!r}").format(py::str(b)));
    std::size_t comma = b.find(',');
    if (comma == std::string::npos) tvx::raise(PyExc_ValueError, "substring not found");
    K::IntervalBin bin;
    bin.first = bound_value(b.substr(1, comma - 1));
    bin.second = bound_value(b.substr(comma + 1, b.size() - comma - 2));
    bin.first_closed = open == '[';
    bin.second_closed = close == ']';
    bin.code = code;
    return bin;
}

py::object pandas() { return py::module_::import("pandas"); }

}  // namespace

CutCodes cut_codes(py::handle data, py::handle bins, bool unmatched) {
    py::object pd = pandas();
    bool is_series = py::isinstance(data, pd.attr("Series"));
    py::object series = tvx::decimal_values(is_series ? py::reinterpret_borrow<py::object>(data) : pd.attr("Series")(data));
    BinTable table = table_from_bins(bins);

    // Special-value groups, in table order.
    std::vector<std::string> group_labels;
    std::vector<std::int32_t> group_entry;
    for (std::size_t id : table.order) {
        std::string label = utf8(table.labels[id]);
        if (!label.empty() && label[0] == '{') {
            group_labels.push_back(label);
            group_entry.push_back(static_cast<std::int32_t>(id));
        }
    }
    K::SpecMatcher matcher;
    try {
        matcher = K::SpecMatcher(group_labels);
    } catch (const K::SpecLabelError& e) {
        tvx::raise(PyExc_ValueError, std::string(e.what()));
    }
    const bool done_none = matcher.missing_group() >= 0;

    tvx::ColumnCells col = tvx::read_column(series);
    const std::size_t n = col.size();
    // Without special-value groups no row is claimed before the intervals.
    std::vector<std::int32_t> codes;
    if (group_labels.empty()) {
        codes.assign(n, -1);
    } else {
        codes = tvx::spec_codes(col, matcher);
        for (auto& c : codes)
            if (c >= 0) c = group_entry[static_cast<std::size_t>(c)];
    }

    // The numbers the intervals see; texts left over cannot meet an interval.
    std::vector<double> own;
    const double* values = nullptr;
    std::vector<char> missing;
    if (col.numeric) {
        values = col.values.data();
    } else {
        own.assign(n, std::nan(""));
        missing.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const K::SpecCell& c = col.cells[i];
            if (c.kind == K::SpecCell::Number) own[i] = c.number;
            else if (c.kind == K::SpecCell::Missing) missing[i] = 1;
            else if (codes[i] == -1) codes[i] = kNotNumber;
        }
        values = own.data();
    }
    auto is_missing = [&](std::size_t i) { return col.numeric ? std::isnan(values[i]) : missing[i] != 0; };

    bool has_intervals = false;
    for (std::size_t id : table.order)
        if (!is_spec_bin(table.labels[id])) has_intervals = true;
    if (has_intervals) {
        for (std::size_t i = 0; i < n; ++i)
            if (codes[i] == kNotNumber)
                tvx::raise(PyExc_TypeError, py::str("'>=' not supported between a text value ({!r}) and a bound")
                                                .format(series.attr("iloc")[py::int_(i)]));
    }

    // Widen the outer bounds over the values the groups left.
    Extremes ex;
    {
        std::ptrdiff_t pmin, pmax;
        K::unclaimed_extremes(values, n, codes.data(), pmin, pmax);
        if (pmin >= 0) {
            ex.has = true;
            ex.lo = values[pmin];
            ex.hi = values[pmax];
            ex.series = series;
            ex.lo_pos = pmin;
            ex.hi_pos = pmax;
        }
    }
    bool changed = widen(table, ex);

    // Missing values no group claimed.
    if (!done_none) {
        std::int32_t none_id = -1;
        for (std::size_t i = 0; i < n; ++i) {
            if (codes[i] != -1 || !is_missing(i)) continue;
            if (none_id < 0) {
                py::str none_label("{None}");
                none_id = static_cast<std::int32_t>(table.labels.size());
                table.labels.push_back(none_label);
                table.bins.push_back(none_label);
                table.order.push_back(static_cast<std::size_t>(none_id));
                table.where["{None}"] = static_cast<std::size_t>(none_id);
                changed = true;
            }
            codes[i] = none_id;
        }
    }
    py::list out_bins = table.distinct_bins();

    // Intervals claim what is left, first in table order winning.
    const bool ascending = cut_ascending(out_bins);
    std::vector<K::IntervalBin> intervals;
    for (std::size_t id : table.order) {
        std::string label = utf8(table.labels[id]);
        if (!label.empty() && label[0] == '{') continue;
        intervals.push_back(read_interval(label, static_cast<std::int32_t>(id)));
    }
    if (!intervals.empty()) {
        K::IntervalIndex index(std::move(intervals), ascending);
        tvx::GilReleased nogil;
        K::interval_codes(values, n, index, codes.data());
    }

    // A value no bin holds fails the cut (as a lookup of the empty label would).
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] == -1 && unmatched) continue;
        if (codes[i] < 0) {
            PyErr_SetObject(PyExc_KeyError, py::str("").ptr());
            py::error_already_set e;
            // The bare key error names nothing; the note names the value and the list to fix.
            tvx::add_note(e, tvx::msgn("1467", py::make_tuple(series.attr("iloc")[py::int_(i)], out_bins)));
            throw e;
        }
    }
    CutCodes out;
    out.codes = std::move(codes);
    out.bin_of_code = std::move(table.bins);
    out.changed = changed;
    out.new_bins = out_bins;
    out.series = series;
    return out;
}

py::tuple cut_by_bins(py::handle data, py::handle bins) {
    CutCodes cut = cut_codes(data, bins);
    const std::size_t n = cut.codes.size();
    // Labels: one object per bin that occurs, taken by code. Only the bins that occur make the
    // table, so pandas infers from them what it would infer from the labels of every row.
    std::vector<std::int64_t> slot(cut.bin_of_code.size(), -1);
    py::list occurring;
    for (std::int32_t c : cut.codes) {
        std::int64_t& s = slot[static_cast<std::size_t>(c)];
        if (s < 0) {
            s = static_cast<std::int64_t>(occurring.size());
            occurring.append(cut.bin_of_code[static_cast<std::size_t>(c)]);
        }
    }
    py::module_ np = py::module_::import("numpy");
    py::array objs = np.attr("empty")(occurring.size(), py::arg("dtype") = py::module_::import("builtins").attr("object"));
    for (std::size_t k = 0; k < occurring.size(); ++k) objs[py::int_(k)] = occurring[k];
    py::array_t<std::int64_t> take(static_cast<py::ssize_t>(n));
    std::int64_t* tk = take.mutable_data();
    for (std::size_t i = 0; i < n; ++i) tk[i] = slot[static_cast<std::size_t>(cut.codes[i])];
    py::object result;
    if (PyList_Check(data.ptr())) {
        result = objs.attr("take")(take).attr("tolist")();
    } else if (PyTuple_Check(data.ptr())) {
        result = py::tuple(objs.attr("take")(take).attr("tolist")());
    } else {
        py::object pd = pandas();
        py::object index = cut.series.attr("index");
        // Where pandas makes text labels its own string array (pandas 3), the rows are taken from
        // that array of the bins, so no text is made per row; object labels keep the bin objects.
        py::object per_bin = pd.attr("Series")(objs);
        if (n && !py::object(per_bin.attr("dtype")).equal(np.attr("dtype")("O")))
            result = pd.attr("Series")(per_bin.attr("array").attr("take")(take), py::arg("index") = index);
        else
            result = pd.attr("Series")(objs.attr("take")(take), py::arg("index") = index);
    }
    return py::make_tuple(result, py::bool_(cut.changed), cut.new_bins);
}

py::tuple cut_codes_py(py::handle data, py::handle bins, bool unmatched) {
    CutCodes cut = cut_codes(data, bins, unmatched);
    py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(cut.codes.size()));
    std::copy(cut.codes.begin(), cut.codes.end(), codes.mutable_data());
    py::list bin_of_code;
    for (const py::object& b : cut.bin_of_code) bin_of_code.append(b);
    return py::make_tuple(codes, bin_of_code, py::bool_(cut.changed), cut.new_bins);
}

py::tuple ext_bins(py::handle data, py::handle ser_bin) {
    BinTable table;
    py::object index = ser_bin.attr("index");
    py::list values = ser_bin.attr("tolist")();
    std::size_t k = 0;
    for (py::handle label : index) table.put(label, values[k++]);
    Extremes ex;
    py::object decimals = tvx::decimal_values(data);
    py::object lo = decimals.attr("min")();
    py::object hi = decimals.attr("max")();
    if (!py::bool_(pandas().attr("isna")(lo)) && !py::bool_(pandas().attr("isna")(hi))) {
        ex.has = true;
        ex.lo = py::float_(lo);
        ex.hi = py::float_(hi);
        ex.lo_obj = lo;
        ex.hi_obj = hi;
    }
    bool changed = widen(table, ex);
    py::module_ np = py::module_::import("numpy");
    py::array objs = np.attr("empty")(table.order.size(), py::arg("dtype") = py::module_::import("builtins").attr("object"));
    k = 0;
    for (std::size_t id : table.order) objs[py::int_(k++)] = table.bins[id];
    py::object out = pandas().attr("Series")(objs, py::arg("index") = pandas().attr("Index")(table.label_list(), py::arg("dtype") = "object"));
    return py::make_tuple(out, py::bool_(changed));
}

py::tuple cut_array(py::handle datas, py::object threshold_distr, py::object min_distr, py::object cutby,
                    py::object weight, py::object spec_value, py::object ascending) {
    py::object mapping_type = py::module_::import("collections.abc").attr("Mapping");
    bool is_mapping = py::isinstance(datas, mapping_type);
    py::object bins;
    if (PyList_Check(cutby.ptr())) bins = cutby;
    else bins = attr("freq_cut")(datas[cutby], threshold_distr, min_distr, weight, spec_value, ascending);
    py::list keys;
    py::list items;
    if (is_mapping) {
        for (py::handle key : datas) {
            keys.append(key);
            items.append(datas[key]);
        }
    } else {
        for (py::handle item : datas) items.append(item);
    }
    py::object cut = attr("cut_by_bins");
    for (py::handle series : items) bins = py::tuple(cut(series, bins))[2];
    py::object result = is_mapping ? py::object(py::dict()) : py::object(py::list());
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::tuple r = cut(items[i], bins);
        bins = r[2];
        if (is_mapping) result[keys[i]] = r[0];
        else result.attr("append")(r[0]);
    }
    return py::make_tuple(result, bins);
}

}  // namespace cutter
