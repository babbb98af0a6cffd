// One sort per variable, and the state of a construction of the search object. With every weight 1
// the constructor's per-value tables count x's rows per distinct value together with the event rows
// among them; the shape models, the node-reduction tree and the special-value merge of the same
// construction read their groupings off those counts (row counts are exact in any order) instead of
// sorting, gathering or cutting the rows again. The counts live only while the construction runs,
// and only until one of the attributes they were made of is assigned: the search object's class
// tells the state of every assignment. A construction whose object nobody else sees makes x_ava
// only when a reader needs its rows (see defer_available_rows).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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

namespace {

// The states of the constructions running now, innermost last (read and changed with the GIL held).
std::vector<SearchState*> running;

// `_x1Bin.__setattr__` and `__delattr__` as the class holds them at load; a construction keeps a
// state only while the object's class still assigns through them.
PyObject* own_setattr = nullptr;
PyObject* own_delattr = nullptr;

bool assigns_through_own_hooks(py::handle self) {
    if (!own_setattr || !own_delattr) return false;
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    return py::object(cls.attr("__setattr__")).ptr() == own_setattr &&
           py::object(cls.attr("__delattr__")).ptr() == own_delattr;
}

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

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

// Whether the rows of group g (keys.size(): the missing values) lie in x_ava.
bool group_kept(const std::vector<std::uint8_t>& plain, std::int64_t g) {
    return static_cast<std::size_t>(g) < plain.size() && plain[static_cast<std::size_t>(g)];
}

bool name_is(py::handle name, std::string_view text) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(utf8, static_cast<std::size_t>(size)) == text;
}

}  // namespace

SearchState::SearchState(py::handle self, bool unshared)
    : self_(py::reinterpret_borrow<py::object>(self)), unshared_(unshared) {}

SearchState* SearchState::of(py::handle self) {
    for (auto at = running.rbegin(); at != running.rend(); ++at)
        if ((*at)->self_.is(self)) return *at;
    return nullptr;
}

void SearchState::assigned(py::handle self, py::handle name) {
    for (SearchState* s : running) {
        if (!s->self_.is(self)) continue;
        const bool all = name_is(name, "__dict__");
        if (all || name_is(name, "x") || name_is(name, "y") || name_is(name, "weight") ||
            name_is(name, "spec_value")) {
            // the counts, and x_ava's rows read off them, were made of these
            s->counted_ = false;
            s->rows_known_ = false;
            s->alike_.reset();
        }
        if (all || name_is(name, "x_ava")) {
            // x_ava is now whatever was assigned: neither still to be made nor known to be the
            // own selection's rows, until the own selection says so
            s->rows_known_ = false;
            s->rows_deferred_ = false;
        }
        if (all || name_is(name, "distr_esv") || name_is(name, "cnt_esv") || name_is(name, "cnt_esvy"))
            s->tables_.standing = s->tables_.series_deferred = false;
    }
}

SearchStateScope::SearchStateScope(py::handle self, bool unshared) {
    // an object whose class assigns otherwise would not tell the state what changed
    if (!assigns_through_own_hooks(self)) return;
    own_.reset(new SearchState(self, unshared));
    running.push_back(own_.get());
}

SearchStateScope::~SearchStateScope() {
    if (!own_) return;
    running.erase(std::find(running.begin(), running.end(), own_.get()));
}

void remember_assignment_hooks(py::handle cls) {
    own_setattr = py::object(cls.attr("__setattr__")).release().ptr();
    own_delattr = py::object(cls.attr("__delattr__")).release().ptr();
}

void x1bin_setattr(py::object self, py::object name, py::object value) {
    SearchState::assigned(self, name);
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void x1bin_delattr(py::object self, py::object name) {
    SearchState::assigned(self, name);
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) < 0) throw py::error_already_set();
}

void SearchState::keep_counts(CountedValues&& values, const bool* plain) {
    counted_ = false;
    py::object target = self_.attr("y").attr("to_numpy")();
    y_dtype_ = target.attr("dtype");
    binary_target_ = zeros_and_ones(target);
    plain_.assign(plain, plain + values.keys.size() + (values.missing_rows > 0.0 ? 1 : 0));
    values_ = std::move(values);
    rows_known_ = false;
    counted_ = true;
}

bool SearchState::rows_alike(bool (*test)(py::handle, py::handle, py::handle)) {
    if (!alike_) alike_ = test(self_.attr("x"), self_.attr("y"), self_.attr("weight"));
    return *alike_;
}

void SearchState::available_rows_made() {
    rows_deferred_ = false;
    rows_known_ = counted_;
}

bool SearchState::defer_available_rows() {
    if (!counted_) return false;
    // counted rows with a 0/1 target, or weighted rows with each row's group kept
    if (values_.rows_counted ? !binary_target_ : values_.row_groups.empty()) return false;
    rows_deferred_ = true;
    return true;
}

bool SearchState::counts_stand(bool keys_only, bool any_target) const {
    if (!counted_ || (!any_target && !binary_target_) || (!rows_known_ && !rows_deferred_)) return false;
    if (!keys_only && !values_.rows_counted) return false;
    // x_ava holds x's rows outside every group only as the module's own selection makes it
    return none_replaced_in("tavix.Bins", {"_spec_del"});
}

bool SearchState::row_groups_stand(py::handle x_ava) const {
    if (!counts_stand(true, true) || values_.row_groups.empty()) return false;
    // (x_ava none: not made yet) a selection of x_ava's rows made by the caller is not x_ava
    return rows_deferred_ ? x_ava.is_none() : py::object(self_.attr("x_ava")).is(x_ava);
}

std::optional<GroupedRows> SearchState::shape_groups() const {
    if (!counts_stand()) return std::nullopt;
    const CountedValues& v = values_;
    // As the rows themselves group: one entry per (value as a double, target) present, a value
    // that no finite double holds leaving the rows to the fit.
    GroupedRowsBuilder groups;
    groups.reserve(v.keys.size());
    for (std::size_t g = 0; g < v.keys.size();) {
        if (!plain_[g]) {
            ++g;
            continue;
        }
        const double value = shown_value(v, g);
        if (!std::isfinite(value)) return std::nullopt;
        double rows = 0.0, ones = 0.0;
        // distinct integers may meet in one double
        for (; g < v.keys.size() && (!plain_[g] || shown_value(v, g) == value); ++g) {
            if (!plain_[g]) continue;
            rows += v.rows[g];
            ones += v.events[g];
        }
        groups.add(value, rows > ones, rows - ones, ones > 0.0, ones);
    }
    if (groups.distinct == 0) return std::nullopt;
    return groups.done(y_dtype_);
}

std::optional<kernels::ValueClassGroups> SearchState::tree_groups() const {
    if (!counts_stand()) return std::nullopt;
    const CountedValues& v = values_;
    std::vector<float> values;
    std::vector<double> rows, events;
    values.reserve(v.keys.size());
    rows.reserve(v.keys.size());
    events.reserve(v.keys.size());
    for (std::size_t g = 0; g < v.keys.size(); ++g) {
        if (!plain_[g]) continue;
        const float value = tree_value(v, g);
        if (!std::isfinite(value)) return std::nullopt;
        values.push_back(value);
        rows.push_back(v.rows[g]);
        events.push_back(v.events[g]);
    }
    if (values.empty()) return std::nullopt;
    kernels::ValueClassGroups out;
    kernels::group_counted_values(values.data(), rows.data(), events.data(), values.size(), out);
    return out;
}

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
bool class_weight_sums(const CountedValues& values, const std::vector<std::uint8_t>& kept, const T* t, const double* wt,
                       std::vector<ClassSums>& sums, std::vector<std::uint8_t>& seen) {
    const std::vector<std::int64_t>& groups = values.row_groups;
    const std::size_t n = groups.size();
    const std::uint8_t* plain = kept.data();
    const std::size_t plain_n = kept.size();
    ClassSums* s = sums.data();
    std::uint8_t* flags = seen.data();
    bool ok = true;
    tvx::GilReleased nogil;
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

std::optional<GroupedRows> SearchState::weighted_shape_groups(py::handle x_ava, bool rows_pair) const {
    if (!row_groups_stand(x_ava) || !rows_pair) return std::nullopt;
    py::object y = self_.attr("y"), w = self_.attr("weight");
    if (!plain_numbers(y) || !plain_numbers(w)) return std::nullopt;
    py::object target = y.attr("to_numpy")();
    const std::string kind = py::str(target.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return std::nullopt;
    const CountedValues& v = values_;
    const std::vector<std::int64_t>& groups = v.row_groups;
    const std::size_t n = groups.size();
    if (static_cast<std::size_t>(py::len(self_.attr("x"))) != n || static_cast<std::size_t>(py::len(w)) != n)
        return std::nullopt;
    const std::size_t k = v.keys.size() + 1;
    // Per group the weights of each class; the value of a group's rows is its key's (x is a float64
    // or int64 column, the zero group showing the sign of x's first zero, the missing group NaN).
    std::vector<ClassSums> sums(k, ClassSums{{0.0, 0.0}});
    std::vector<std::uint8_t> seen(k, 0);
    bool ok = false;
    if (v.whole_weights && binary_target_) {
        // Every target 0 or 1 and every sum exact: a group's class 1 is its event rows, and its
        // class 0 the rest, whose weight is the group's less theirs in any order of adding.
        for (std::size_t g = 0; g < v.group_rows.size(); ++g) {
            if (!group_kept(plain_, static_cast<std::int64_t>(g))) continue;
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
                ok = class_weight_sums(v, plain_, static_cast<const std::int64_t*>(column.data()), wv.data(), sums, seen);
            else if (code == "<f8")
                ok = class_weight_sums(v, plain_, static_cast<const double*>(column.data()), wv.data(), sums, seen);
            else if (code == "|b1")
                ok = class_weight_sums(v, plain_, static_cast<const std::uint8_t*>(column.data()), wv.data(), sums, seen);
            else
                read = false;
        }
        if (!read) {
            Buffer yv = float_values(target);
            if (static_cast<std::size_t>(yv.size()) != n) return std::nullopt;
            ok = class_weight_sums(v, plain_, yv.data(), wv.data(), sums, seen);
        }
    }
    if (!ok) return std::nullopt;
    GroupedRowsBuilder built;
    built.reserve(k);
    bool any = false;
    double last = 0.0;
    for (std::size_t g = 0; g < k; ++g) {
        if (!seen[g]) continue;
        const double value = g + 1 < k ? shown_value(v, g) : std::nan("");
        // every kept row's value finite
        if (!std::isfinite(value)) return std::nullopt;
        // distinct integers that meet in one double would be one group of the rows, summed in row order
        if (any && value == last) return std::nullopt;
        built.add(value, seen[g] & 1, sums[g].sum[0], seen[g] & 2, sums[g].sum[1]);
        last = value;
        any = true;
    }
    if (!any) return std::nullopt;
    return built.done(target.attr("dtype"));
}

std::optional<py::array_t<bool>> SearchState::plain_mask() const {
    if (!counted_ || values_.row_groups.empty()) return std::nullopt;
    const std::vector<std::int64_t>& rows = values_.row_groups;
    py::array_t<bool> mask(static_cast<py::ssize_t>(rows.size()));
    bool* out = mask.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = group_kept(plain_, rows[i]);
    return mask;
}

std::optional<std::vector<py::ssize_t>> SearchState::plain_rows(py::handle x_ava) const {
    if (!row_groups_stand(x_ava)) return std::nullopt;
    const std::vector<std::int64_t>& groups = values_.row_groups;
    std::vector<py::ssize_t> kept;
    kept.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (group_kept(plain_, groups[i])) kept.push_back(static_cast<py::ssize_t>(i));
    return kept;
}

namespace {

// Each kept group's rank among the distinct float32 values of the kept groups (ascending keys
// give ascending float32 values, so equal ones are neighbours), -1 for the other groups, and the
// number of ranks. False where a kept value is not finite as a float32.
bool kept_tree_ranks(const CountedValues& v, const std::vector<std::uint8_t>& plain, std::vector<std::int64_t>& rank,
                     std::int64_t& ranks) {
    const std::size_t k = v.keys.size();
    rank.assign(k + 1, -1);
    ranks = 0;
    float last = 0.0f;
    for (std::size_t g = 0; g < k; ++g) {
        if (!plain[g]) continue;
        const float value = tree_value(v, g);
        if (!std::isfinite(value)) return false;
        if (ranks == 0 || value != last) ++ranks;
        last = value;
        rank[g] = ranks - 1;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::int64_t>> SearchState::tree_order(py::handle x_ava) const {
    if (!row_groups_stand(x_ava)) return std::nullopt;
    const CountedValues& v = values_;
    const std::size_t k = v.keys.size();
    // missing values in x_ava: the tree's data are not finite
    if (group_kept(plain_, static_cast<std::int64_t>(k))) return std::nullopt;
    std::vector<std::int64_t> rank;
    std::int64_t ranks = 0;
    if (!kept_tree_ranks(v, plain_, rank, ranks)) return std::nullopt;
    const std::vector<std::int64_t>& groups = v.row_groups;
    const py::ssize_t expected = py::len(x_ava);
    tvx::GilReleased nogil;
    // a stable counting sort of x_ava's positions by rank
    std::vector<std::int64_t> next(static_cast<std::size_t>(ranks) + 1, 0);
    for (std::int64_t g : groups)
        if (rank[static_cast<std::size_t>(g)] >= 0) ++next[static_cast<std::size_t>(rank[static_cast<std::size_t>(g)]) + 1];
    for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
    if (next.back() != expected) return std::nullopt;
    std::vector<std::int64_t> order(static_cast<std::size_t>(expected), 0);
    std::int64_t position = 0;
    for (std::int64_t g : groups) {
        const std::int64_t r = rank[static_cast<std::size_t>(g)];
        if (r >= 0) order[static_cast<std::size_t>(next[static_cast<std::size_t>(r)]++)] = position++;
    }
    return order;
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
                tvx::GilReleased nogil;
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

std::optional<CountedTreeRows> SearchState::tree_rows(bool rows_pair, bool groupable) const {
    if (!rows_deferred_ || !row_groups_stand(py::none()) || !rows_pair) return std::nullopt;
    py::object x = self_.attr("x"), y = self_.attr("y"), w = self_.attr("weight");
    if (!plain_numbers(x) || !plain_numbers(y) || !plain_numbers(w)) return std::nullopt;
    // x's own values, converted to float32 as the tree converts x_ava's
    py::array column = x.attr("to_numpy")();
    const std::string code = py::str(column.dtype().attr("str")).cast<std::string>();
    const bool is_float = code == "<f8";
    if ((!is_float && code != "<i8") || column.ndim() != 1 || !(column.flags() & py::array::c_style)) return std::nullopt;
    const CountedValues& v = values_;
    const std::vector<std::int64_t>& groups = v.row_groups;
    const std::size_t n = groups.size(), k = v.keys.size();
    if (static_cast<std::size_t>(column.size()) != n || group_kept(plain_, static_cast<std::int64_t>(k))) return std::nullopt;
    // Whole weights summing below 2**53 in absolute value, over all rows (as the counts found them)
    if (!v.whole_weights) return std::nullopt;
    Buffer wv = float_values(w);
    if (static_cast<std::size_t>(wv.size()) != n) return std::nullopt;
    std::vector<std::int64_t> rank;
    std::int64_t ranks = 0;
    if (!kept_tree_ranks(v, plain_, rank, ranks)) return std::nullopt;
    const double* ws = wv.data();
    // the kept rows of each rank, from the rows of each group
    std::vector<std::int64_t> next(static_cast<std::size_t>(ranks) + 1, 0);
    for (std::size_t g = 0; g < v.group_rows.size(); ++g)
        if (rank[g] >= 0) next[static_cast<std::size_t>(rank[g]) + 1] += static_cast<std::int64_t>(v.group_rows[g]);
    if (groupable) {
        // where the share lets unit-weighted rows be grouped, some kept row must weigh other than 1
        bool all_unit = true;
        {
            tvx::GilReleased nogil;
            for (std::size_t i = 0; i < n && all_unit; ++i)
                all_unit = rank[static_cast<std::size_t>(groups[i])] < 0 || ws[i] == 1.0;
        }
        if (all_unit) return std::nullopt;
    }
    for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
    const py::ssize_t m = static_cast<py::ssize_t>(next.back());
    if (m == 0) return std::nullopt;
    py::array_t<std::int64_t> taken(m);
    py::array_t<float, py::array::c_style> X({m, py::ssize_t{1}});
    {
        tvx::GilReleased nogil;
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
        return std::nullopt;
    CountedTreeRows out;
    out.X = X;
    out.y = y_fit;
    out.w = w_fit;
    return out;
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
bool cut_distinct_values(const CountedValues& v, py::handle name, py::handle bins, LabelCodes& labels) {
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
    py::object series = loaded_module("pandas").attr("Series")(distinct, py::arg("name") = name);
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

bool SearchState::bin_sums(py::handle bins, LabelCodes& labels, std::vector<double>& quantity,
                           std::vector<double>& event, double& total) const {
    if (!counts_stand() || !uses_own_cut()) return false;
    LabelCodes cut;
    if (!cut_distinct_values(values_, self_.attr("x").attr("name"), bins, cut)) return false;
    const CountedValues& v = values_;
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
    total = static_cast<double>(py::len(self_.attr("weight")));
    labels = std::move(cut);
    return true;
}

bool SearchState::bin_labels(py::handle bins, LabelCodes& labels) const {
    return counts_stand(true) && uses_own_cut() && cut_distinct_values(values_, self_.attr("x").attr("name"), bins, labels);
}

}  // namespace tvx::bins
