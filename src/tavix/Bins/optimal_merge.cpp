// The special-value merge that ends every optimal-bin search: each special-value group whose
// share of the weight lies below its minimum is folded into a bin chosen by its policy letter.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/cut_number.hpp"
#include "kernels/optbin_search.hpp"
#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

namespace {

// One row of the merge table.
struct MergeRow {
    py::object bins;  // a label text or a combine bin (a list of label texts)
    double quantity = 0.0;
    double event = 0.0;
    double distribution = 0.0;
    double event_rate = 0.0;  // NaN when the quantity is 0
    bool is_spec = false;
};

using Table = std::vector<MergeRow>;

bool same_bin(py::handle a, py::handle b) { return bins_attr("eq_bin")(a, b).cast<bool>(); }

// Label-equality selection: first row whose bin equals the label, or -1.
long find_row(const Table& t, py::handle bin) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (same_bin(t[i].bins, bin)) return static_cast<long>(i);
    return -1;
}

// Folds row `from` into row `into`; returns the index of the receiving row afterwards.
long merge_rows(Table& t, long into, long from) {
    MergeRow& r = t[into];
    const MergeRow& m = t[from];
    py::list members;
    if (py::isinstance<py::list>(r.bins)) {
        members = py::reinterpret_borrow<py::list>(r.bins);  // the receiving list grows in place
    } else {
        members.append(r.bins);
    }
    if (py::isinstance<py::list>(m.bins)) {
        for (py::handle member : py::reinterpret_borrow<py::list>(m.bins)) members.append(member);
    } else {
        members.append(m.bins);
    }
    r.bins = members;
    r.quantity += m.quantity;
    r.event += m.event;
    r.distribution += m.distribution;
    r.event_rate = r.event / r.quantity;
    r.is_spec = r.is_spec && m.is_spec;
    py::object gone = m.bins;
    Table kept;
    long new_into = -1;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (static_cast<long>(i) != into && same_bin(t[i].bins, gone)) continue;
        if (static_cast<long>(i) == into) new_into = static_cast<long>(kept.size());
        kept.push_back(t[i]);
    }
    t.swap(kept);
    return new_into;
}

[[noreturn]] void no_target(py::handle group, py::handle policy) {
    raise(PyExc_ValueError, msgn("bins_merge_no_target", py::make_tuple(group, policy)));
}

// Receiving row chosen by event rate ("A", "a": nearest; "B": highest; "S": lowest).
long choose_by_rate(const Table& t, long group_row, char policy) {
    const MergeRow& g = t[group_row];
    long best = -1;
    double best_score = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (same_bin(t[i].bins, g.bins)) continue;
        if (policy == 'a' && t[i].is_spec) continue;
        double score;
        if (policy == 'A' || policy == 'a')
            score = std::fabs(t[i].event_rate - g.event_rate);
        else if (policy == 'B')
            score = -t[i].event_rate;
        else
            score = t[i].event_rate;
        if (std::isnan(score)) continue;  // a bin without an event rate is never chosen
        if (best < 0 || score < best_score) {
            best = static_cast<long>(i);
            best_score = score;
        }
    }
    return best;
}

// Receiving row chosen by position among the non-special rows ("F", "L", "M", "m").
long choose_by_position(const Table& t, char policy) {
    std::vector<long> plain;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!t[i].is_spec) plain.push_back(static_cast<long>(i));
    const std::size_t n = plain.size();
    if (n == 0) return -1;
    if (policy == 'F') return plain.front();
    if (policy == 'L') return plain.back();
    if (n == 1) return plain[0];
    if (n % 2 == 1) return plain[(n + 1) / 2 - 1];
    const std::size_t k = n / 2 - 1;
    const double lo = t[plain[k]].event_rate, hi = t[plain[k + 1]].event_rate;
    if (policy == 'M') return lo > hi ? plain[k] : plain[k + 1];
    return lo < hi ? plain[k] : plain[k + 1];
}

// The codes of the labels present (label_of[c] set) in the order of sorted() by (sort_label(label),
// str(label)) with intervals placed by their bounds whatever their brackets (interval_order_key),
// found here while Bins' sort_label is Cutter's own and every label is a plain text it keys by a
// number: a first bound that reads (an interval "[a,..." or "(a,..."), else +inf; keys and texts then
// order them fully (texts compare by code point, as UTF-8 bytes do). False elsewhere: texts with
// blanks at an end (the key reads the stripped text), "<" labels, bounds that do not read or are
// NaN, bins that are not texts.
bool plain_label_order(const std::vector<py::object>& label_of, std::vector<std::size_t>& order) {
    if (!none_replaced_in("tavix.Cutter", {"sort_label"}) || !bins_attr("sort_label").is(loaded_module("tavix.Cutter").attr("sort_label")))
        return false;
    struct Keyed {
        double key;
        std::string_view text;
        std::size_t code;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(label_of.size());
    for (std::size_t c = 0; c < label_of.size(); ++c) {
        if (!label_of[c]) continue;
        std::string_view t;
        if (!tvx::exact_str_text(label_of[c].ptr(), t)) return false;
        if (t.empty()) {
            keyed.push_back({std::numeric_limits<double>::infinity(), t, c});
            continue;
        }
        auto plain_end = [](char ch) { return static_cast<unsigned char>(ch) > ' ' && static_cast<unsigned char>(ch) < 0x7f; };
        if (!plain_end(t.front()) || !plain_end(t.back()) || t.front() == '<') return false;
        double key = std::numeric_limits<double>::infinity();
        if (t.front() == '[' || t.front() == '(') {
            const std::size_t comma = t.find(',');
            if (comma == std::string_view::npos || !kernels::read_number(t.substr(1, comma - 1), key) || std::isnan(key))
                return false;
        }
        keyed.push_back({key, t, c});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        // "[a,a]" holds a, "(a,b)" starts after it
        const bool a_open = !a.text.empty() && a.text.front() == '(', b_open = !b.text.empty() && b.text.front() == '(';
        if (a_open != b_open) return b_open;
        return a.text < b.text;
    });
    order.clear();
    for (const Keyed& e : keyed) order.push_back(e.code);
    return true;
}

// With `with_sums` false only the rows' labels are read (every share and rate left 0): enough
// where no group can be merged, as then only the bins holding rows and their order matter.
Table build_table(py::object self, bool with_sums) {
    // Label texts group the rows; the label objects come from each group's first row.
    LabelCodes coded;
    std::vector<double> quantity, event;
    double total = 0.0;
    const SearchState* state = SearchState::of(self);
    const bool counted = state && (with_sums ? state->bin_sums(self.attr("bins"), coded, quantity, event, total)
                                             : state->bin_labels(self.attr("bins"), coded));
    if (!counted) {
        coded = cut_label_codes(self.attr("x"), self.attr("bins")).labels;
        if (with_sums) {
            std::vector<std::int64_t> codes(coded.codes.begin(), coded.codes.end());
            Buffer y = float_values(self.attr("y"));
            Buffer w = float_values(self.attr("weight"));
            tvx::GilReleased nogil;
            kernels::group_weighted_sums(codes.data(), y.data(), w.data(), codes.size(), coded.texts.size(),
                                         quantity, event, total);
        }
    }
    const std::size_t k = coded.texts.size();
    if (!with_sums) {
        quantity.assign(k, 0.0);
        event.assign(k, 0.0);
    }
    const std::vector<py::object>& label_of = coded.bins;
    py::object is_spec_bin = bins_attr("_is_spec_bin");
    std::vector<std::size_t> order;
    if (!plain_label_order(label_of, order)) {
        order.clear();
        py::object sort_label = bins_attr("sort_label");
        py::object builtins = py::module_::import("builtins");
        py::list keyed;
        for (std::size_t c = 0; c < k; ++c) {
            if (!label_of[c]) continue;
            bool opens = false;  // placed by a "(" bound: after "[a,a]"
            py::object key = tvx::interval_order_key(label_of[c], sort_label(label_of[c]), &opens);
            keyed.append(py::make_tuple(py::make_tuple(key, py::bool_(opens), builtins.attr("str")(label_of[c])),
                                        py::int_(c)));
        }
        py::list sorted =
            builtins.attr("sorted")(keyed, py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
        for (py::handle entry : sorted) order.push_back(entry.cast<py::tuple>()[1].cast<std::size_t>());
    }
    Table t;
    for (const std::size_t c : order) {
        MergeRow r;
        r.bins = label_of[c];
        r.quantity = quantity[c];
        r.event = event[c];
        r.event_rate = r.event / r.quantity;
        r.distribution = r.quantity / total;
        if (with_sums) r.is_spec = is_spec_bin(r.bins).cast<bool>();
        t.push_back(r);
    }
    return t;
}

// True only when the policies plainly name no merge for any group (the usual "N" everywhere):
// a plain dict holding every group of a plain list or tuple, none with a merge letter. Anything
// else, an error included, leaves the answer to the full merge, which raises any error itself.
bool no_group_merges(py::handle self) {
    PyObject* s = self.ptr();
    py::object policies = py::reinterpret_steal<py::object>(PyObject_GetAttrString(s, "spec_comb_policy"));
    py::object groups = policies ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(s, "spec_value"))
                                 : py::object();
    if (!policies || !groups || !PyDict_CheckExact(policies.ptr()) ||
        !(PyList_CheckExact(groups.ptr()) || PyTuple_CheckExact(groups.ptr()))) {
        PyErr_Clear();
        return false;
    }
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(groups.ptr(), ""));
    if (!items) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* group = PySequence_Fast_GET_ITEM(items.ptr(), i);
        PyObject* policy = PyDict_GetItemWithError(policies.ptr(), group);  // borrowed
        if (!policy) {
            PyErr_Clear();
            return false;
        }
        if (!PyUnicode_Check(policy)) continue;
        Py_ssize_t size = 0;
        const char* letter = PyUnicode_AsUTF8AndSize(policy, &size);
        if (!letter) {
            PyErr_Clear();
            return false;
        }
        if (size == 1 && std::string("AaBSFLMm").find(letter[0]) != std::string::npos) return false;
    }
    return true;
}

}  // namespace

void x1bin_spec_combine(py::object self) {
    if (no_group_merges(self)) {
        Table t = build_table(self, false);
        py::list out;
        for (const MergeRow& r : t) out.append(r.bins);
        self.attr("bins") = out;
        return;
    }
    Table t = build_table(self, true);
    py::dict policies = self.attr("spec_comb_policy");
    py::object minimums = self.attr("spec_distr_min");
    for (py::handle group : self.attr("spec_value")) {
        py::object policy = policies[group];  // a group without a policy is a missing-key error
        if (!py::isinstance<py::str>(policy)) continue;
        const std::string letter = policy.cast<std::string>();
        if (letter == "N" || letter.size() != 1 || std::string("AaBSFLMm").find(letter) == std::string::npos) continue;
        long row = find_row(t, group);
        if (row < 0) continue;
        if (is_none(minimums) || !is_dict(minimums)) continue;
        py::dict mins = py::reinterpret_borrow<py::dict>(minimums);
        if (!mins.contains(group) || is_none(mins[group])) continue;
        const double minimum = py::float_(mins[group]).cast<double>();
        if (!(t[row].distribution < minimum)) continue;
        const char p = letter[0];
        if (p == 'F' || p == 'L' || p == 'M' || p == 'm') {
            const long into = choose_by_position(t, p);
            if (into < 0) no_target(group, policy);
            merge_rows(t, into, row);
            continue;
        }
        while (true) {
            const long into = choose_by_rate(t, row, p);
            if (into < 0) no_target(group, policy);
            row = merge_rows(t, into, row);
            if (p == 'a' || !(t[row].distribution < minimum)) break;
        }
    }
    py::list out;
    for (const MergeRow& r : t) out.append(r.bins);
    self.attr("bins") = out;
}

}  // namespace tvx::bins
