// One sort per variable. With every weight 1 the constructor's per-value tables count x's rows per
// distinct value together with the event rows among them; the shape models, the node-reduction
// tree and the special-value merge of the same construction read their groupings off those counts
// (row counts are exact in any order) instead of sorting, gathering or cutting the rows again.
// The counts live only while the construction runs, and serve it only while x, the target, the
// weights, the group list and x_ava are still the objects they were made from. A construction whose
// object nobody else sees makes x_ava only when a reader needs its rows (see defer_available_rows).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/cut_codes.hpp"
#include "kernels/cut_number.hpp"
#include "kernels/radix_order.hpp"
#include "kernels/special_values.hpp"
#include "kernels/target_classes.hpp"
#include "kernels/value_runs.hpp"
#include "optimal_internal.hpp"
#include "pyhelpers.hpp"
#include "shape.hpp"

namespace tvx::bins {

struct ConstructionCounts {
    py::object self;
    bool counted = false;
    py::object x, y, w, spec_value, x_ava, y_dtype;
    bool binary_target = false;
    CountedValues values;
    std::vector<std::uint8_t> plain;  // per distinct value: in no special-value group
    py::object alike_x, alike_y, alike_w;  // the objects whose labels were compared, and the answer
    bool alike = false;
    // x_ava not made yet: the counts stand for the rows the own selection would keep
    bool rows_deferred = false;
    bool unshared = false;  // no code but the module's own sees self while it runs
    ConstructionCounts* outer = nullptr;
};

namespace {

thread_local ConstructionCounts* current = nullptr;

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

// The counts of the construction running on `self`, when they still describe its data (with
// `keys_only`, also when only the values that occur were kept).
const ConstructionCounts* counts_for(py::handle self, bool keys_only = false, bool any_target = false) {
    const ConstructionCounts* c = current;
    if (!c || !c->counted || (!any_target && !c->binary_target) || (!c->x_ava && !c->rows_deferred) ||
        !c->self.is(self))
        return nullptr;
    if (!keys_only && !c->values.rows_counted) return nullptr;
    py::object s = py::reinterpret_borrow<py::object>(self);
    auto same = [&](const char* name, const py::object& kept) { return py::object(s.attr(name)).is(kept); };
    if (!same("x", c->x) || !same("y", c->y) || !same("weight", c->w) || !same("spec_value", c->spec_value) ||
        (!c->rows_deferred && !same("x_ava", c->x_ava)))
        return nullptr;
    // x_ava holds x's rows outside every group only as the module's own selection makes it
    if (!none_replaced_in("tavix.Bins", {"_spec_del"})) return nullptr;
    return c;
}

// The value of distinct value g as a double, -0.0 where x's first zero is.
double shown_value(const CountedValues& v, std::size_t g) {
    const std::uint64_t k = v.keys[g];
    if (!v.is_float) return static_cast<double>(static_cast<std::int64_t>(k ^ kSign));
    return kernels::double_of_key(k, v.zero_sign);
}

// The value as the tree reads it: float32, converted from the column's own type.
float tree_value(const CountedValues& v, std::size_t g) {
    const std::uint64_t k = v.keys[g];
    if (!v.is_float) return static_cast<float>(static_cast<std::int64_t>(k ^ kSign));
    return static_cast<float>(kernels::double_of_key(k));
}

// True when every target is 0 or 1 (as numbers compare).
bool zeros_and_ones(py::object target) {
    const std::string code = py::str(target.attr("dtype").attr("str")).cast<std::string>();
    if (code == "|b1") return true;
    py::array a = py::reinterpret_borrow<py::array>(target);
    if (code == "<i8" && a.ndim() == 1 && (a.flags() & py::array::c_style))
        return kernels::zeros_and_ones(static_cast<const std::int64_t*>(a.data()), static_cast<std::size_t>(a.size()));
    Buffer yv = float_values(target);
    const double* t = yv.data();
    for (py::ssize_t i = 0; i < yv.size(); ++i)
        if (t[i] != 0.0 && t[i] != 1.0) return false;
    return true;
}

}  // namespace

CountsScope::CountsScope(py::handle self, bool unshared) : own_(new ConstructionCounts) {
    own_->self = py::reinterpret_borrow<py::object>(self);
    own_->unshared = unshared;
    own_->outer = current;
    current = own_.get();
}

CountsScope::~CountsScope() { current = own_->outer; }

void keep_value_counts(py::handle self, py::handle x, py::handle y, py::handle w, CountedValues&& values,
                       const bool* plain) {
    ConstructionCounts* c = current;
    if (!c || !c->self.is(self)) return;
    c->counted = false;
    py::object s = py::reinterpret_borrow<py::object>(self);
    c->x = py::reinterpret_borrow<py::object>(x);
    c->y = py::reinterpret_borrow<py::object>(y);
    c->w = py::reinterpret_borrow<py::object>(w);
    c->spec_value = s.attr("spec_value");
    c->x_ava = py::object();
    py::object target = c->y.attr("to_numpy")();
    c->y_dtype = target.attr("dtype");
    c->binary_target = zeros_and_ones(target);
    c->plain.assign(plain, plain + values.keys.size() + (values.missing_rows > 0.0 ? 1 : 0));
    c->values = std::move(values);
    c->counted = true;
}

bool remembered_alike(py::handle self, py::handle x, py::handle y, py::handle w, bool (*test)(py::handle, py::handle, py::handle)) {
    ConstructionCounts* c = current;
    if (!c || !c->self.is(self)) return test(x, y, w);
    if (!c->alike_x || !c->alike_x.is(x) || !c->alike_y.is(y) || !c->alike_w.is(w)) {
        c->alike = test(x, y, w);
        c->alike_x = py::reinterpret_borrow<py::object>(x);
        c->alike_y = py::reinterpret_borrow<py::object>(y);
        c->alike_w = py::reinterpret_borrow<py::object>(w);
    }
    return c->alike;
}

void keep_available_rows(py::handle self, py::handle x_ava) {
    ConstructionCounts* c = current;
    if (!c || !c->self.is(self)) return;
    c->rows_deferred = false;
    if (c->counted) c->x_ava = py::reinterpret_borrow<py::object>(x_ava);
}

bool defer_available_rows(py::handle self) {
    ConstructionCounts* c = current;
    if (!c || !c->counted || !c->self.is(self)) return false;
    // counted rows with a 0/1 target, or weighted rows with each row's group kept
    if (c->values.rows_counted ? !c->binary_target : c->values.row_groups.empty()) return false;
    c->rows_deferred = true;
    return true;
}

bool construction_unshared(py::handle self) {
    const ConstructionCounts* c = current;
    return c && c->unshared && c->self.is(self);
}

bool available_rows_deferred(py::handle self) {
    const ConstructionCounts* c = current;
    return c && c->rows_deferred && c->self.is(self);
}

bool counted_shape_rows(py::handle self, GroupedRows& out) {
    const ConstructionCounts* c = counts_for(self);
    if (!c) return false;
    const CountedValues& v = c->values;
    // As the rows themselves group: one entry per (value as a double, target) present, a value
    // that no finite double holds leaving the rows to the fit.
    GroupedRowsBuilder groups;
    groups.reserve(v.keys.size());
    for (std::size_t g = 0; g < v.keys.size();) {
        if (!c->plain[g]) {
            ++g;
            continue;
        }
        const double value = shown_value(v, g);
        if (!std::isfinite(value)) return false;
        double rows = 0.0, ones = 0.0;
        // distinct integers may meet in one double
        for (; g < v.keys.size() && (!c->plain[g] || shown_value(v, g) == value); ++g) {
            if (!c->plain[g]) continue;
            rows += v.rows[g];
            ones += v.events[g];
        }
        groups.add(value, rows > ones, rows - ones, ones > 0.0, ones);
    }
    if (groups.distinct == 0) return false;
    out = groups.done(c->y_dtype);
    return true;
}

bool counted_tree_groups(py::handle self, kernels::ValueClassGroups& out) {
    const ConstructionCounts* c = counts_for(self);
    if (!c) return false;
    const CountedValues& v = c->values;
    std::vector<float> values;
    std::vector<double> rows, events;
    values.reserve(v.keys.size());
    rows.reserve(v.keys.size());
    events.reserve(v.keys.size());
    for (std::size_t g = 0; g < v.keys.size(); ++g) {
        if (!c->plain[g]) continue;
        const float value = tree_value(v, g);
        if (!std::isfinite(value)) return false;
        values.push_back(value);
        rows.push_back(v.rows[g]);
        events.push_back(v.events[g]);
    }
    if (values.empty()) return false;
    kernels::group_counted_values(values.data(), rows.data(), events.data(), values.size(), out);
    return true;
}

namespace {

// Whether the rows of group g (keys.size(): the missing values) lie in x_ava.
bool group_kept(const ConstructionCounts& c, std::int64_t g) {
    return static_cast<std::size_t>(g) < c.plain.size() && c.plain[static_cast<std::size_t>(g)];
}

// The rows' groups where they describe x_ava.
// (x_ava none: not made yet)
const ConstructionCounts* grouped_rows_for(py::handle self, py::handle x_ava) {
    const ConstructionCounts* c = counts_for(self, true, true);
    if (!c || c->values.row_groups.empty()) return nullptr;
    if (c->rows_deferred ? !x_ava.is_none() : !c->x_ava.is(x_ava)) return nullptr;
    return c;
}

}  // namespace

namespace {

// Per kept group (see group_kept) in row order, as the rows' own grouping sums them: the weights
// of each class (target t == 1 or t == 0), and which classes hold a row of it (bit 1: class 0,
// bit 2: class 1). False where a kept row's target is neither or its weight is not finite. The
// target is read in its own type: only 0 and 1 of any numeric type compare equal to 0.0 and 1.0
// once converted. A group's two sums share one entry and its flags one byte, so that a row
// touches two places where the groups fall at random.
struct ClassSums {
    double sum[2];
};

template <class T>
bool class_weight_sums(const ConstructionCounts& c, const T* t, const double* wt, std::vector<ClassSums>& sums,
                       std::vector<std::uint8_t>& seen) {
    const std::vector<std::int64_t>& groups = c.values.row_groups;
    const std::size_t n = groups.size();
    const std::uint8_t* plain = c.plain.data();
    const std::size_t plain_n = c.plain.size();
    ClassSums* s = sums.data();
    std::uint8_t* flags = seen.data();
    bool ok = true;
    py::gil_scoped_release nogil;
    // Without branches on the data (the classes and the first rows of the groups fall at
    // random): each class's sum still takes its rows in row order.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(groups[i]);
        if (!(at < plain_n && plain[at])) continue;
        const bool one = t[i] == static_cast<T>(1);
        ok &= (one | (t[i] == static_cast<T>(0))) & std::isfinite(wt[i]);
        s[at].sum[one] += wt[i];
        flags[at] |= static_cast<std::uint8_t>(1u << one);
    }
    return ok;
}

}  // namespace

bool counted_weighted_shape_rows(py::handle self, py::handle x_ava, bool rows_pair, GroupedRows& out) {
    const ConstructionCounts* c = grouped_rows_for(self, x_ava);
    if (!c || !rows_pair) return false;
    py::object s = py::reinterpret_borrow<py::object>(self);
    py::object y = s.attr("y"), w = s.attr("weight");
    if (!plain_numbers(y) || !plain_numbers(w)) return false;
    py::object target = y.attr("to_numpy")();
    const std::string kind = py::str(target.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return false;
    const CountedValues& v = c->values;
    const std::vector<std::int64_t>& groups = v.row_groups;
    const std::size_t n = groups.size();
    if (static_cast<std::size_t>(py::len(c->x)) != n || static_cast<std::size_t>(py::len(w)) != n) return false;
    const std::size_t k = v.keys.size() + 1;
    // Per group the weights of each class; the value of a group's rows is its key's (x is a float64
    // or int64 column, the zero group showing the sign of x's first zero, the missing group NaN).
    std::vector<ClassSums> sums(k, ClassSums{{0.0, 0.0}});
    std::vector<std::uint8_t> seen(k, 0);
    bool ok = false;
    if (v.whole_weights && c->binary_target) {
        // Every target 0 or 1 and every sum exact: a group's class 1 is its event rows, and its
        // class 0 the rest, whose weight is the group's less theirs in any order of adding.
        for (std::size_t g = 0; g < v.group_rows.size(); ++g) {
            if (!group_kept(*c, static_cast<std::int64_t>(g))) continue;
            sums[g].sum[0] = v.group_weights[g] - v.group_event_weights[g];
            sums[g].sum[1] = v.group_event_weights[g];
            seen[g] = static_cast<std::uint8_t>((v.group_rows[g] > v.group_events[g] ? 1u : 0u) |
                                                (v.group_events[g] > 0 ? 2u : 0u));
        }
        ok = true;
    } else {
        Buffer wv = float_values(w);
        bool read = false;
        py::array column = py::reinterpret_borrow<py::array>(target);
        if (column.ndim() == 1 && (column.flags() & py::array::c_style) && static_cast<std::size_t>(column.size()) == n) {
            const std::string code = py::str(column.dtype().attr("str"));
            read = true;
            if (code == "<i8")
                ok = class_weight_sums(*c, static_cast<const std::int64_t*>(column.data()), wv.data(), sums, seen);
            else if (code == "<f8")
                ok = class_weight_sums(*c, static_cast<const double*>(column.data()), wv.data(), sums, seen);
            else if (code == "|b1")
                ok = class_weight_sums(*c, static_cast<const std::uint8_t*>(column.data()), wv.data(), sums, seen);
            else
                read = false;
        }
        if (!read) {
            Buffer yv = float_values(target);
            if (static_cast<std::size_t>(yv.size()) != n) return false;
            ok = class_weight_sums(*c, yv.data(), wv.data(), sums, seen);
        }
    }
    if (!ok) return false;
    GroupedRowsBuilder built;
    built.reserve(k);
    bool any = false;
    double last = 0.0;
    for (std::size_t g = 0; g < k; ++g) {
        if (!seen[g]) continue;
        const double value = g + 1 < k ? shown_value(c->values, g) : std::nan("");
        // every kept row's value finite
        if (!std::isfinite(value)) return false;
        // distinct integers that meet in one double would be one group of the rows, summed in row order
        if (any && value == last) return false;
        built.add(value, seen[g] & 1, sums[g].sum[0], seen[g] & 2, sums[g].sum[1]);
        last = value;
        any = true;
    }
    if (!any) return false;
    out = built.done(target.attr("dtype"));
    return true;
}

bool counted_plain_mask(py::handle self, py::handle x, py::handle groups, py::array_t<bool>& mask) {
    const ConstructionCounts* c = current;
    if (!c || !c->counted || !c->self.is(self) || !c->x.is(x) || !c->spec_value.is(groups) ||
        c->values.row_groups.empty())
        return false;
    const std::vector<std::int64_t>& rows = c->values.row_groups;
    mask = py::array_t<bool>(static_cast<py::ssize_t>(rows.size()));
    bool* out = mask.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = group_kept(*c, rows[i]);
    return true;
}

bool counted_plain_rows(py::handle self, py::handle x_ava, std::vector<py::ssize_t>& kept) {
    const ConstructionCounts* c = grouped_rows_for(self, x_ava);
    if (!c) return false;
    const std::vector<std::int64_t>& groups = c->values.row_groups;
    kept.clear();
    kept.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (group_kept(*c, groups[i])) kept.push_back(static_cast<py::ssize_t>(i));
    return true;
}

namespace {

// Each kept group's rank among the distinct float32 values of the kept groups (ascending keys
// give ascending float32 values, so equal ones are neighbours), -1 for the other groups, and the
// number of ranks. False where a kept value is not finite as a float32.
bool kept_tree_ranks(const ConstructionCounts& c, std::vector<std::int64_t>& rank, std::int64_t& ranks) {
    const CountedValues& v = c.values;
    const std::size_t k = v.keys.size();
    rank.assign(k + 1, -1);
    ranks = 0;
    float last = 0.0f;
    for (std::size_t g = 0; g < k; ++g) {
        if (!c.plain[g]) continue;
        const float value = tree_value(v, g);
        if (!std::isfinite(value)) return false;
        if (ranks == 0 || value != last) ++ranks;
        last = value;
        rank[g] = ranks - 1;
    }
    return true;
}

}  // namespace

bool counted_tree_order(py::handle self, py::handle x_ava, std::vector<std::int64_t>& order) {
    const ConstructionCounts* c = grouped_rows_for(self, x_ava);
    if (!c) return false;
    const CountedValues& v = c->values;
    const std::size_t k = v.keys.size();
    // missing values in x_ava: the tree's data are not finite
    if (group_kept(*c, static_cast<std::int64_t>(k))) return false;
    std::vector<std::int64_t> rank;
    std::int64_t ranks = 0;
    if (!kept_tree_ranks(*c, rank, ranks)) return false;
    const std::vector<std::int64_t>& groups = v.row_groups;
    const py::ssize_t expected = py::len(x_ava);
    py::gil_scoped_release nogil;
    // a stable counting sort of x_ava's positions by rank
    std::vector<std::int64_t> next(static_cast<std::size_t>(ranks) + 1, 0);
    for (std::int64_t g : groups)
        if (rank[static_cast<std::size_t>(g)] >= 0) ++next[static_cast<std::size_t>(rank[static_cast<std::size_t>(g)]) + 1];
    for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
    if (next.back() != expected) return false;
    order.assign(static_cast<std::size_t>(expected), 0);
    std::int64_t position = 0;
    for (std::int64_t g : groups) {
        const std::int64_t r = rank[static_cast<std::size_t>(g)];
        if (r >= 0) order[static_cast<std::size_t>(next[static_cast<std::size_t>(r)]++)] = position++;
    }
    return true;
}

namespace {

// `a.take(at)` in `out`, and whether every value taken is finite. A one-dimensional float64 or
// int64 array in the machine's byte order is gathered here, into an array of its own dtype as
// numpy's take makes it; any other goes to numpy's take.
bool taken_finite_rows(py::object a_obj, const py::array_t<std::int64_t>& at, py::object& out) {
    if (py::isinstance<py::array>(a_obj)) {
        py::array a = py::reinterpret_borrow<py::array>(a_obj);
        py::dtype d = a.dtype();
        const bool is_double = d.num() == py::dtype::of<double>().num();
        const bool is_int = d.num() == py::dtype::of<std::int64_t>().num();
        if (a.ndim() == 1 && d.byteorder() != '>' && (is_double || is_int)) {
            const py::ssize_t m = at.size();
            py::array taken(d, std::vector<py::ssize_t>{m});
            const char* from = static_cast<const char*>(a.data());
            const py::ssize_t stride = a.strides(0);
            const std::int64_t* rows = at.data();
            bool finite = true;
            {
                py::gil_scoped_release nogil;
                if (is_double) {
                    double* to = static_cast<double*>(taken.mutable_data());
                    for (py::ssize_t j = 0; j < m; ++j) {
                        double v;
                        std::memcpy(&v, from + rows[j] * stride, sizeof v);
                        to[j] = v;
                        finite = finite && std::isfinite(v);
                    }
                } else {
                    std::int64_t* to = static_cast<std::int64_t*>(taken.mutable_data());
                    for (py::ssize_t j = 0; j < m; ++j) std::memcpy(to + j, from + rows[j] * stride, sizeof *to);
                }
            }
            out = taken;
            return finite;
        }
    }
    out = a_obj.attr("take")(at);
    return finite_values(out);
}

}  // namespace

bool counted_tree_rows(py::handle self, bool rows_pair, bool groupable, CountedTreeRows& out) {
    const ConstructionCounts* c = grouped_rows_for(self, py::none());
    if (!c || !c->rows_deferred || !rows_pair) return false;
    py::object s = py::reinterpret_borrow<py::object>(self);
    py::object y = s.attr("y"), w = s.attr("weight");
    if (!plain_numbers(c->x) || !plain_numbers(y) || !plain_numbers(w)) return false;
    // x's own values, converted to float32 as the tree converts x_ava's
    py::array column = c->x.attr("to_numpy")();
    const std::string code = py::str(column.dtype().attr("str")).cast<std::string>();
    const bool is_float = code == "<f8";
    if ((!is_float && code != "<i8") || column.ndim() != 1 || !(column.flags() & py::array::c_style)) return false;
    const CountedValues& v = c->values;
    const std::vector<std::int64_t>& groups = v.row_groups;
    const std::size_t n = groups.size(), k = v.keys.size();
    if (static_cast<std::size_t>(column.size()) != n || group_kept(*c, static_cast<std::int64_t>(k))) return false;
    // Whole weights summing below 2**53 in absolute value, over all rows (as the counts found them)
    if (!v.whole_weights) return false;
    Buffer wv = float_values(w);
    if (static_cast<std::size_t>(wv.size()) != n) return false;
    std::vector<std::int64_t> rank;
    std::int64_t ranks = 0;
    if (!kept_tree_ranks(*c, rank, ranks)) return false;
    const double* ws = wv.data();
    // the kept rows of each rank, from the rows of each group
    std::vector<std::int64_t> next(static_cast<std::size_t>(ranks) + 1, 0);
    for (std::size_t g = 0; g < v.group_rows.size(); ++g)
        if (rank[g] >= 0) next[static_cast<std::size_t>(rank[g]) + 1] += static_cast<std::int64_t>(v.group_rows[g]);
    if (groupable) {
        // where the share lets unit-weighted rows be grouped, some kept row must weigh other than 1
        bool all_unit = true;
        {
            py::gil_scoped_release nogil;
            for (std::size_t i = 0; i < n && all_unit; ++i)
                all_unit = rank[static_cast<std::size_t>(groups[i])] < 0 || ws[i] == 1.0;
        }
        if (all_unit) return false;
    }
    for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
    const py::ssize_t m = static_cast<py::ssize_t>(next.back());
    if (m == 0) return false;
    py::array_t<std::int64_t> taken(m);
    py::array_t<float, py::array::c_style> X({m, py::ssize_t{1}});
    {
        py::gil_scoped_release nogil;
        std::int64_t* at = taken.mutable_data();
        float* xs = X.mutable_data();
        // a stable counting sort of the kept rows by rank
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t r = rank[static_cast<std::size_t>(groups[i])];
            if (r >= 0) at[next[static_cast<std::size_t>(r)]++] = static_cast<std::int64_t>(i);
        }
        if (is_float) {
            const double* xv = static_cast<const double*>(column.data());
            for (py::ssize_t j = 0; j < m; ++j) xs[j] = static_cast<float>(xv[at[j]]);
        } else {
            const std::int64_t* xv = static_cast<const std::int64_t*>(column.data());
            for (py::ssize_t j = 0; j < m; ++j) xs[j] = static_cast<float>(xv[at[j]]);
        }
    }
    py::object y_fit, w_fit;
    if (!taken_finite_rows(y.attr("to_numpy")(), taken, y_fit) || !taken_finite_rows(w.attr("to_numpy")(), taken, w_fit))
        return false;
    out.X = X;
    out.y = y_fit;
    out.w = w_fit;
    return true;
}

namespace {

// Cutter's cut (`_cut_codes`) of the numbers `values` by a list of plain label texts, read here
// where the list and the values leave it nothing to decide that this does not decide alike: every
// item a str, each either a group ("{...}") or an interval "[a,b)" / "[a,b]" with two bounds that
// read, distinct first bounds; no outer bound widened, no missing value left to a "{None}" group
// and no value outside every bin (where the cut would change the list or fail). The cut's own
// reading of the table (texts counted once, first place kept, later bin taken; groups first, in
// table order; then the intervals, by the same index) and its codes, renumbered by first
// appearance as codes_from_cut numbers them. False with nothing set elsewhere, and while
// `_cut_codes` or the sort_label it orders the table by are not Cutter's own.
bool cut_of_plain_labels(py::handle bins, const std::vector<double>& values, LabelCodes& labels) {
    if (!PyList_CheckExact(bins.ptr())) return false;
    const Py_ssize_t items = PyList_GET_SIZE(bins.ptr());
    std::vector<std::string> texts;
    std::vector<py::object> bin_of;
    std::unordered_map<std::string, std::size_t> where;
    for (Py_ssize_t i = 0; i < items; ++i) {
        PyObject* item = PyList_GET_ITEM(bins.ptr(), i);
        std::string_view utf8;
        if (!tvx::exact_str_text(item, utf8)) return false;
        std::string text(utf8);
        auto at = where.find(text);
        if (at != where.end()) {
            bin_of[at->second] = py::reinterpret_borrow<py::object>(item);
            continue;
        }
        where.emplace(text, texts.size());
        texts.push_back(std::move(text));
        bin_of.push_back(py::reinterpret_borrow<py::object>(item));
    }
    const std::size_t k = texts.size();
    std::vector<std::string> group_labels;
    std::vector<std::int32_t> group_entry;
    std::vector<kernels::IntervalBin> intervals;
    for (std::size_t id = 0; id < k; ++id) {
        const std::string& t = texts[id];
        if (!t.empty() && t[0] == '{') {
            group_labels.push_back(t);
            group_entry.push_back(static_cast<std::int32_t>(id));
            continue;
        }
        const std::size_t comma = t.find(',');
        if (t.size() < 2 || t[0] != '[' || (t.back() != ')' && t.back() != ']') || comma == std::string::npos)
            return false;
        kernels::IntervalBin b;
        if (!kernels::read_number(std::string_view(t).substr(1, comma - 1), b.first) ||
            !kernels::read_number(std::string_view(t).substr(comma + 1, t.size() - comma - 2), b.second))
            return false;
        b.first_closed = true;
        b.second_closed = t.back() == ']';
        b.code = static_cast<std::int32_t>(id);
        intervals.push_back(b);
    }
    // the table ordered by its sort keys (an interval's first bound, a group's +inf): distinct,
    // comparable first bounds give the intervals one order, whatever the groups' places
    std::vector<std::size_t> by_first(intervals.size());
    for (std::size_t i = 0; i < by_first.size(); ++i) by_first[i] = i;
    for (const kernels::IntervalBin& b : intervals)
        if (std::isnan(b.first)) return false;
    std::sort(by_first.begin(), by_first.end(),
              [&](std::size_t a, std::size_t b) { return intervals[a].first < intervals[b].first; });
    for (std::size_t i = 1; i < by_first.size(); ++i)
        if (!(intervals[by_first[i - 1]].first < intervals[by_first[i]].first)) return false;
    if (!none_replaced_in("tavix.Cutter", {"_cut_codes", "sort_label"})) return false;
    kernels::SpecMatcher matcher;
    try {
        matcher = kernels::SpecMatcher(group_labels);
    } catch (const kernels::SpecLabelError&) {
        return false;
    }
    const std::size_t n = values.size();
    std::vector<std::int32_t> codes(n, -1);
    if (!group_labels.empty()) {
        kernels::spec_group_codes(values.data(), n, matcher, codes.data());
        for (std::int32_t& code : codes)
            if (code >= 0) code = group_entry[static_cast<std::size_t>(code)];
    }
    // the list's direction, from its first interval (none: read as descending)
    const bool ascending = !intervals.empty() && intervals.front().second > intervals.front().first;
    std::ptrdiff_t pmin = -1, pmax = -1;
    kernels::unclaimed_extremes(values.data(), n, codes.data(), pmin, pmax);
    if (!intervals.empty() && pmin >= 0) {
        const kernels::IntervalBin& front = intervals[ascending ? by_first.front() : by_first.back()];
        const kernels::IntervalBin& back = intervals[ascending ? by_first.back() : by_first.front()];
        const double lo = values[static_cast<std::size_t>(pmin)], hi = values[static_cast<std::size_t>(pmax)];
        if (ascending ? front.first > lo : front.first < hi) return false;
        if (back.second_closed && (ascending ? back.second < hi : back.second > lo)) return false;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] == -1 && std::isnan(values[i])) return false;
    if (!intervals.empty()) {
        kernels::IntervalIndex index(std::move(intervals), ascending);
        kernels::interval_codes(values.data(), n, index, codes.data());
    }
    std::vector<std::int32_t> code_of_id(k, -1);
    LabelCodes out;
    out.codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] < 0) return false;
        std::int32_t& code = code_of_id[static_cast<std::size_t>(codes[i])];
        if (code < 0) {
            code = static_cast<std::int32_t>(out.texts.size());
            const py::object& bin = bin_of[static_cast<std::size_t>(codes[i])];
            out.texts.push_back(bin);
            out.bins.push_back(bin);
        }
        out.codes[i] = code;
    }
    labels = std::move(out);
    return true;
}

// The cut of x's distinct values (and the missing entry) by `bins`: the labels with one code per
// entry, as the cut of the rows labels them. False where the rows must be cut.
bool cut_distinct_values(const ConstructionCounts& c, py::handle bins, LabelCodes& labels) {
    const CountedValues& v = c.values;
    const std::size_t m = v.keys.size() + (v.missing_rows > 0.0 ? 1 : 0);
    {
        std::vector<double> numbers(m);
        for (std::size_t g = 0; g < v.keys.size(); ++g)
            numbers[g] = v.is_float ? shown_value(v, g) : static_cast<double>(static_cast<std::int64_t>(v.keys[g] ^ kSign));
        if (m > v.keys.size()) numbers[v.keys.size()] = std::nan("");
        if (cut_of_plain_labels(bins, numbers, labels)) return true;
    }
    py::array distinct;
    if (v.is_float) {
        py::array_t<double> a(static_cast<py::ssize_t>(m));
        double* d = a.mutable_data();
        for (std::size_t g = 0; g < v.keys.size(); ++g) d[g] = shown_value(v, g);
        if (m > v.keys.size()) d[v.keys.size()] = std::nan("");
        distinct = a;
    } else {
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(m));
        std::int64_t* d = a.mutable_data();
        for (std::size_t g = 0; g < v.keys.size(); ++g) d[g] = static_cast<std::int64_t>(v.keys[g] ^ kSign);
        distinct = a;
    }
    py::object series = loaded_module("pandas").attr("Series")(distinct, py::arg("name") = c.x.attr("name"));
    LabelledCut cut;
    try {
        cut = cut_label_codes(series, bins);
    } catch (py::error_already_set& e) {
        // the cut of the rows raises it again, naming the row
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    // A list the cut had to widen or extend is left to the cut of the rows, which shows the rows'
    // own extremes.
    if (cut.changed) return false;
    labels = std::move(cut.labels);
    return true;
}

bool uses_own_cut() { return none_replaced_in("tavix.Bins", {"cut_by_bins"}); }

}  // namespace

bool counted_bin_sums(py::handle self, py::handle bins, LabelCodes& labels, std::vector<double>& quantity,
                      std::vector<double>& event, double& total) {
    const ConstructionCounts* c = counts_for(self);
    if (!c || !uses_own_cut()) return false;
    LabelCodes cut;
    if (!cut_distinct_values(*c, bins, cut)) return false;
    const CountedValues& v = c->values;
    const std::size_t m = v.keys.size() + (v.missing_rows > 0.0 ? 1 : 0);
    const std::size_t k = cut.texts.size();
    quantity.assign(k, 0.0);
    event.assign(k, 0.0);
    for (std::size_t g = 0; g < m; ++g) {
        const std::int32_t code = cut.codes[g];
        if (code < 0 || static_cast<std::size_t>(code) >= k) continue;
        const bool missing = g == v.keys.size();
        quantity[code] += missing ? v.missing_rows : v.rows[g];
        event[code] += missing ? v.missing_events : v.events[g];
    }
    total = static_cast<double>(py::len(c->w));
    labels = std::move(cut);
    return true;
}

bool counted_bin_labels(py::handle self, py::handle bins, LabelCodes& labels) {
    const ConstructionCounts* c = counts_for(self, true);
    return c && uses_own_cut() && cut_distinct_values(*c, bins, labels);
}

}  // namespace tvx::bins
