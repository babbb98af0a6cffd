// The one-variable optimal-bin search `_x1Bin`: its constructor (settings, shape), the per-value
// tables, the node reduction and the path search. The special-value merge is optimal_merge.cpp.
#include <algorithm>
#include <chrono>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/cut_number.hpp"
#include "kernels/freq_search.hpp"
#include "kernels/numpy_sum.hpp"
#include "kernels/optbin_search.hpp"
#include "kernels/radix_order.hpp"
#include "kernels/target_classes.hpp"
#include "kernels/value_class_groups.hpp"
#include "mono_shape.hpp"
#include "optimal_internal.hpp"
#include "pyhelpers.hpp"
#include "shape.hpp"
#include "special_values_py.hpp"

namespace tvx::bins {

namespace {

constexpr long kAttemptSeconds = 20;  // an attempt that runs more whole seconds than this times out

// Per-group rule: the group's entry of a setting, else of its default; nullptr when neither holds one.
py::object group_setting(py::handle group, py::handle setting, py::handle fallback) {
    if (!is_none(setting)) {
        if (!is_dict(setting)) return py::reinterpret_borrow<py::object>(setting);
        py::dict d = py::reinterpret_borrow<py::dict>(setting);
        if (d.contains(group)) return d[group];
    }
    if (is_none(fallback)) return py::object();
    if (is_dict(fallback)) {
        py::dict d = py::reinterpret_borrow<py::dict>(fallback);
        if (d.contains(group)) return d[group];
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(fallback);
}

py::dict per_group(py::handle groups, py::handle setting, py::handle fallback) {
    py::dict out;
    for (py::handle g : groups) {
        py::object v = group_setting(g, setting, fallback);
        if (v) out[g] = v;
    }
    return out;
}

py::object item(py::handle seq, int i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }

py::object plain_rows(py::object self, py::object x_ava);
bool rows_alike(py::handle x, py::handle y, py::handle w);
bool labels_alike(py::handle a, py::handle b);

// x_ava as the constructor makes it: x's rows in no group of spec_value, by the module's own
// selection (its matching read off the construction's counts where they hold the rows' groups) or
// by the registered `_spec_del`.
void make_available_rows(py::object self) {
    py::object x = self.attr("x");
    const bool own_selection = none_replaced_in("tavix.Bins", {"_spec_del"});
    SearchState* state = SearchState::of(self);
    std::optional<py::array_t<bool>> plain;
    if (own_selection && state) plain = state->plain_mask();
    if (plain)
        self.attr("x_ava") = x[*plain];  // the selection Tool's own makes, its matching already done
    else
        self.attr("x_ava") = bins_attr("_spec_del")(x, self.attr("spec_value"));
    if (own_selection && state) state->available_rows_made();
}

// Whether x, y and the weights of self label their rows alike (see rows_alike), asked of the
// construction's state while one runs.
bool attributes_alike(py::object self) {
    SearchState* state = SearchState::of(self);
    if (state) return state->rows_alike(rows_alike);
    return rows_alike(self.attr("x"), self.attr("y"), self.attr("weight"));
}

// The selection of x_ava's rows is the module's own through and through: `_spec_del` and the
// matcher it calls, Tool's `_spec_mask`, so leaving it unmade skips no replaced function.
bool own_row_selection() {
    if (!none_replaced_in("tavix.Bins", {"_spec_del"})) return false;
    return loaded_module("tavix.Tool").attr("_spec_mask").is(loaded_module("tavix._tool.special_values").attr("_spec_mask"));
}

// x_ava, made now where the construction left it for later.
py::object available_rows(py::object self) {
    // (only the module's own code ran since the construction set the group list)
    SearchState* state = SearchState::of(self);
    if (state && state->available_rows_deferred()) make_available_rows(self);
    return self.attr("x_ava");
}

// Where x_ava holds infinite values, the mask of its finite ones, else None: the shape models
// and the node-reduction tree (`as_float32`) see the values they can hold only (see infinite_entries).
py::object finite_rows_mask(py::handle x_ava, bool as_float32 = false) {
    py::object infinite = infinite_entries(x_ava, as_float32);
    return infinite.is_none() ? infinite : infinite.attr("__invert__")();
}

// A shape model (`_get_gradient` or `_U_style_map`) on x_ava with the target and the weights.
// Where the module's own models run and plain_rows finds x_ava's rows by position, they pair by
// position, so labels that repeat (a table stacked from two parts) pair each value with its own
// row; elsewhere the model is called as registered, and reads by label.
py::object shape_fit(py::object self, const char* name) {
    SearchState* state = SearchState::of(self);
    if (state && state->available_rows_deferred() && shape_models_are_own()) {
        // grouped from the counts, every kept value finite: x_ava has no infinite entry to drop,
        // and the grouped fit reads no row of it
        std::optional<GroupedRows> grouped = state->shape_groups();
        if (!grouped) grouped = state->weighted_shape_groups(py::none(), state->rows_alike(rows_alike));
        if (grouped && grouped->ok) {
            py::object x = self.attr("x");
            return std::string(name) == "_get_gradient" ? gradient_of_groups(x, *grouped) : u_style_of_groups(x, *grouped);
        }
    }
    py::object x_ava = available_rows(self), y = self.attr("y"), w = self.attr("weight");
    py::object finite = finite_rows_mask(x_ava);
    if (shape_models_are_own()) {
        std::optional<GroupedRows> grouped;
        if (finite.is_none() && state) {
            grouped = state->shape_groups();
            if (!grouped && none_replaced_in("tavix.Bins", {"_spec_del"}))
                grouped = state->weighted_shape_groups(x_ava, state->rows_alike(rows_alike));
        }
        if (grouped)
            return std::string(name) == "_get_gradient" ? gradient_of_groups(x_ava, *grouped) : u_style_of_groups(x_ava, *grouped);
        py::object rows = plain_rows(self, x_ava);
        if (!finite.is_none()) {
            x_ava = x_ava[finite];
            if (!rows.is_none()) rows = rows[finite];
        }
        if (!rows.is_none())
            return std::string(name) == "_get_gradient" ? gradient_at(x_ava, y, w, rows) : u_style_at(x_ava, y, w, rows);
    } else if (!finite.is_none()) {
        x_ava = x_ava[finite];
    }
    return bins_attr(name)(x_ava, y, w);
}

// The shape as the search keeps it, in the attributes `mono`, `gradient` (linear), `a_derict` and
// `opt_point` (U).
void keep_shape(py::object self, const MonoShape& shape) {
    self.attr("mono") = shape.code;
    if (shape.kind == MonoShape::Kind::Linear) {
        self.attr("gradient") = shape.direction;
    } else if (shape.kind == MonoShape::Kind::U) {
        self.attr("a_derict") = shape.curvature;
        self.attr("opt_point") = shape.vertex;
    }
}

// The shape the search keeps, read back for its rules.
MonoShape kept_shape(py::object self) {
    MonoShape shape = MonoShape::from_text(self.attr("mono"));
    if (shape.kind == MonoShape::Kind::Linear) {
        shape.direction = self.attr("gradient");
    } else if (shape.kind == MonoShape::Kind::U) {
        shape.curvature = self.attr("a_derict");
        shape.vertex = self.attr("opt_point");
    }
    return shape;
}

// The setting's shape completed by the suggestion or, where that names another kind, by the
// shape models: "A" takes the suggestion's shape, "L" its direction, "U" its curvature and vertex.
MonoShape resolved_shape(py::object self, const MonoShape& setting, py::object sgst_mono) {
    auto suggested = [&](MonoShape::Kind kind) {
        return !is_none(sgst_mono) && MonoShape::from_text(item(sgst_mono, 0)).kind == kind;
    };
    MonoShape shape = setting;
    switch (setting.kind) {
    case MonoShape::Kind::Suggested:
        if (is_none(sgst_mono)) raise(PyExc_ValueError, msg("1039"));
        shape = MonoShape::from_suggestion(sgst_mono);
        break;
    case MonoShape::Kind::Linear:
        if (!setting.direction_to_find()) break;
        if (suggested(MonoShape::Kind::Linear))
            shape.direction = MonoShape::from_suggestion(sgst_mono).direction;
        else {
            py::object fitted = shape_fit(self, "_get_gradient");
            shape.direction = item(fitted, 0);
            // Without a model over several values, the rows hold one class: no direction to follow.
            if (is_none(item(fitted, 1)) && available_rows(self).attr("nunique")().cast<long>() >= 2)
                tvx::write_stdout(py::str(msg1("3102", self.attr("x").attr("name"))) + py::str("\n"));
        }
        break;
    case MonoShape::Kind::U:
        if (suggested(MonoShape::Kind::U)) {
            const MonoShape given = MonoShape::from_suggestion(sgst_mono);
            shape.curvature = given.curvature;
            shape.vertex = given.vertex;
        } else {
            py::object r = shape_fit(self, "_U_style_map");
            shape.curvature = item(r, 0);
            shape.vertex = item(r, 1);
        }
        break;
    case MonoShape::Kind::Free:
        break;
    }
    return shape;
}

// _spec_None(x, spec_value): the group list, plus "{None}" where x holds a missing value that no
// group claims. Where it is the package's own, its steps are taken here (a new list, the one matcher
// of the lists and the one reading of the column), without a call through Python per variable.
py::object groups_of_column(py::handle x, py::handle spec_value) {
    py::object spec_none = bins_attr("_spec_None");
    py::object rules = loaded_module("tavix._tool.special_values");
    if (!none_replaced_in("tavix.Bins", {"_spec_None"}) || !spec_none.is(rules.attr("_spec_None")))
        return spec_none(x, spec_value);
    PyObject* listed = PySequence_List(spec_value.ptr());  // list(spec_value)
    if (!listed) throw py::error_already_set();
    py::list spec = py::reinterpret_steal<py::list>(listed);
    if (!(spec_matcher(spec).missing_group() >= 0) && has_missing(read_column(x))) spec.append(rules.attr("MISSING_GROUP"));
    return std::move(spec);
}

// A code outside the six would otherwise run the search with no shape constraint at all (a typo
// such as "l+" silently unconstrains the bins), so it stops the construction before any work.
// AttributeError, the type a shape that is not set raises too.
MonoShape checked_shape_code(py::handle mono) {
    std::optional<MonoShape> shape = MonoShape::from_code(mono);
    if (!shape) raise(PyExc_AttributeError, msgn("bins_mono_unknown", py::make_tuple(py::repr(mono), shape_codes_text())));
    return *shape;
}

// x, y and the weights: three series of one length labelling their rows alike, so a row of one is
// the same row of the others by position.
bool rows_alike(py::handle x, py::handle y, py::handle w) {
    py::object series = loaded_module("pandas").attr("Series");
    for (py::handle s : {x, y, w})
        if (!py::isinstance(s, series)) return false;
    return py::len(y) == py::len(x) && py::len(w) == py::len(x) && labels_alike(x, y) && labels_alike(x, w);
}

// Positions of the rows of x_ava in `y` and `weight`, or None. Taken by position only where x,
// y and the weights label their rows alike and x_ava holds x's rows outside every special-value
// group (as the constructor makes it with the module's own `_spec_del`); elsewhere the caller
// looks the rows up by label.
py::object plain_rows(py::object self, py::object x_ava) {
    if (!none_replaced_in("tavix.Bins", {"_spec_del"})) return py::none();
    py::object x = self.attr("x"), y = self.attr("y"), w = self.attr("weight");
    if (!py::isinstance(x_ava, loaded_module("pandas").attr("Series")) || !attributes_alike(self)) return py::none();
    SearchState* state = SearchState::of(self);
    std::optional<std::vector<py::ssize_t>> counted;
    if (state) counted = state->plain_rows(x_ava);
    std::vector<py::ssize_t> kept;
    if (counted) {
        kept = std::move(*counted);
    } else {
        const std::vector<std::int32_t> groups = spec_codes(read_column(x), spec_matcher(self.attr("spec_value")));
        kept.reserve(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (groups[i] < 0) kept.push_back(static_cast<py::ssize_t>(i));
    }
    if (kept.size() != py::len(x_ava)) return py::none();
    return py::array_t<py::ssize_t>(static_cast<py::ssize_t>(kept.size()), kept.data());
}

// The node-reduction tree's data grouped by (value as the tree reads it, target), with the row
// count of each pair as its weight. With every row weighing 1, a share given as a float the tree
// takes both as a least share of rows per leaf and as a least weight fraction (0 < share <= 0.5),
// and targets 0/1, that data grows exactly the tree of the rows: a leaf's row count c (whole)
// reaches ceil(share * n) exactly when it reaches share * n, the class sums are whole numbers in
// any order, and the thresholds run over the same distinct values. `ok` is false elsewhere.
struct GroupedTreeData {
    bool ok = false;
    py::object X, y, rows;
};

bool share_allows_groups(py::handle distr_min) {
    if (!PyFloat_Check(distr_min.ptr())) return false;
    const double share = distr_min.cast<double>();
    return share > 0.0 && share <= 0.5;
}

GroupedTreeData tree_data_of(const kernels::ValueClassGroups& groups) {
    using Floats = py::array_t<float, py::array::c_style>;
    GroupedTreeData out;
    const py::ssize_t k = static_cast<py::ssize_t>(groups.values.size());
    out.X = Floats(k, groups.values.data()).attr("reshape")(-1, 1);
    out.y = py::array_t<std::uint8_t>(k, groups.classes.data());
    out.rows = py::array_t<double>(k, groups.rows.data());
    out.ok = true;
    return out;
}

GroupedTreeData group_for_tree(py::object x_ava, py::object y_rows, py::object w_rows, py::object distr_min) {
    GroupedTreeData out;
    if (!share_allows_groups(distr_min)) return out;
    const py::ssize_t n = py::len(x_ava);
    if (n == 0) return out;
    auto kind_of = [](py::handle s) { return py::str(s.attr("dtype").attr("kind")).cast<std::string>(); };
    const std::string x_kind = kind_of(x_ava), y_kind = kind_of(y_rows);
    if (x_kind != "i" && x_kind != "u" && x_kind != "f") return out;
    if (y_kind != "b" && y_kind != "i" && y_kind != "u" && y_kind != "f") return out;
    using Floats = py::array_t<float, py::array::c_style>;
    Floats values = x_ava.attr("to_numpy")().attr("astype")("float32");  // as the tree converts them
    Buffer yv = float_values(y_rows), wv = float_values(w_rows);
    const float* xs = values.data();
    const double* ys = yv.data();
    const double* ws = wv.data();
    std::vector<std::uint8_t> classes(static_cast<std::size_t>(n));
    kernels::ValueClassGroups groups;
    bool ok = true;
    {
        tvx::GilReleased nogil;
        for (py::ssize_t i = 0; i < n && ok; ++i) {
            ok = std::isfinite(xs[i]) && (ys[i] == 0.0 || ys[i] == 1.0) && ws[i] == 1.0;
            classes[i] = ys[i] == 1.0;
        }
        if (ok) kernels::group_value_class(xs, classes.data(), static_cast<std::size_t>(n), groups);
    }
    if (!ok) return out;
    return tree_data_of(groups);
}

// group_for_tree on the rows of y and w at positions `rows`. Weights other than 1 there rule the
// grouping out before the rows are taken; a plain numeric weight column is read in place for that.
GroupedTreeData group_for_tree_at(py::object x_ava, py::object y, py::object w, py::object rows, py::object distr_min) {
    if (!share_allows_groups(distr_min) || py::len(x_ava) == 0) return GroupedTreeData();
    if (plain_numbers(w)) {
        Buffer wv = float_values(w);
        auto at = py::array_t<py::ssize_t, py::array::c_style | py::array::forcecast>::ensure(rows);
        if (!at) throw py::error_already_set();
        const double* ws = wv.data();
        const py::ssize_t* r = at.data();
        for (py::ssize_t i = 0; i < at.size(); ++i)
            if (ws[r[i]] != 1.0) return GroupedTreeData();
    }
    return group_for_tree(x_ava, y.attr("iloc")[rows], w.attr("iloc")[rows], distr_min);
}

// The order in which the node-reduction tree takes the rows of x_ava when it fits them as they
// are: ascending by the value as the tree reads it (float32), equal values in row order, where
// that grows the same tree as any other order (on long data the library fits rows in value order
// faster: its per-node sorts then read memory in order); otherwise a shuffle drawn from a fixed
// seed. The tree depends on the order of the rows only through the order in which it adds their
// weights, and with every weight a whole number and the weights' absolute sum below 2**53 every
// such sum is exact in any order. The weights are checked over all of `w`, a superset of x_ava's
// rows.
py::object tree_row_order(py::object self, py::object x_ava, py::object w) {
    const py::ssize_t n = py::len(x_ava);
    if (!plain_numbers(x_ava) || !plain_numbers(w)) return tvx::seeded_order(n);
    Buffer weights = float_values(w);
    const double* ws = weights.data();
    const std::size_t m = static_cast<std::size_t>(weights.size());
    bool exact = true;
    {
        tvx::GilReleased nogil;
        double total = 0.0;
        for (std::size_t i = 0; i < m && exact; ++i) {
            exact = std::isfinite(ws[i]) && std::floor(ws[i]) == ws[i];
            total += std::fabs(ws[i]);
        }
        exact = exact && total < 9007199254740992.0;  // 2**53
    }
    if (!exact) return tvx::seeded_order(n);
    // the rows' groups kept by the construction give the order without a sort
    SearchState* state = SearchState::of(self);
    if (state)
        if (std::optional<std::vector<std::int64_t>> counted = state->tree_order(x_ava))
            return py::array_t<std::int64_t>(n, counted->data());
    using Floats = py::array_t<float, py::array::c_style>;
    Floats values = x_ava.attr("to_numpy")().attr("astype")("float32");  // as the tree converts them
    const float* xs = values.data();
    py::array_t<std::int64_t> order(n);
    {
        tvx::GilReleased nogil;
        std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n && exact; ++i) {
            exact = std::isfinite(xs[i]);
            keys[static_cast<std::size_t>(i)] = kernels::ordered_key(xs[i]);
        }
        if (exact) kernels::rows_by_key(keys.data(), static_cast<std::size_t>(n), order.mutable_data());
    }
    return exact ? py::object(order) : tvx::seeded_order(n);
}

// Rows whose target is 1, as a selector of x and w. Where all three label their rows alike and
// the target is a plain numpy column, a boolean array taken by position (no alignment of labels);
// otherwise the target's own comparison, which pandas aligns by label.
py::object event_rows(py::object self, py::object /*x*/, py::object y, py::object /*w*/) {
    if (attributes_alike(self)) {
        if (plain_numbers(y)) {
            py::object target = y.attr("to_numpy")();
            // numpy.equal(target, 1) of a one-dimensional int64, float64 or bool column, compared here
            py::array t = py::reinterpret_borrow<py::array>(target);
            const std::string code = t.ndim() == 1 && (t.flags() & py::array::c_style) ? std::string(py::str(t.dtype().attr("str"))) : "";
            if (code == "<i8" || code == "<f8" || code == "|b1") {
                const py::ssize_t n = t.size();
                py::array_t<bool> ones(n);
                bool* out = ones.mutable_data();
                if (code == "<i8") {
                    kernels::rows_equal_to_one(static_cast<const std::int64_t*>(t.data()), static_cast<std::size_t>(n), out);
                } else if (code == "<f8") {
                    const double* v = static_cast<const double*>(t.data());
                    for (py::ssize_t i = 0; i < n; ++i) out[i] = v[i] == 1.0;
                } else {
                    const std::uint8_t* v = static_cast<const std::uint8_t*>(t.data());
                    for (py::ssize_t i = 0; i < n; ++i) out[i] = v[i] != 0;
                }
                return ones;
            }
            return loaded_module("numpy").attr("equal")(target, 1);
        }
    }
    py::object is_event = y.attr("__eq__")(1);
    return is_event.attr("fillna")(false).attr("astype")("bool");
}

// The per-value weighted counts of all rows and of the event rows, ascending with missing values
// last (as the library's weighted value counts give them), from one sort: only for a plain int64
// or float64 column with plain numeric weights and event rows given as a positional selector.
// Weights all 1 are counted (and the counts kept for the construction); other weights are summed
// per value in row order with the library's compensation. Otherwise `all` is None, and the caller
// counts the general way.
struct ValueTables {
    py::object all = py::none(), events = py::none();
    py::array_t<double> all_sums, event_sums;  // the two tables' values
    CountedValues values;  // unit weights: the counts the two tables show; other weights: the keys
    // The events table's labels, and per entry of the table of all rows the weight of its event
    // rows (0 where it has none), so that the table itself need only be made for a reader of it.
    py::array event_index_values;
    std::vector<double> events_on_all;
    bool missing_entry = false;  // the table of all rows ends with the missing values' entry
    py::object events_name;
    bool made = false;  // the counts were made (else the caller counts the general way)
    py::array all_index_values;
    // The table of all rows, made now where it was left unmade.
    py::object all_table() {
        if (all.is_none()) all = series_of(all_index_values, all_sums, events_name);
        return all;
    }
    // The events table, made now where it was left unmade.
    py::object events_table() {
        if (events.is_none()) events = series_of(event_index_values, event_sums, events_name);
        return events;
    }
    static py::object series_of(const py::array& index_values, const py::array_t<double>& sums, py::handle name) {
        return series_on(index_of(index_values, name), sums);
    }
    // (fresh arrays of our own: no copy into the index and the series)
    static py::object index_of(const py::array& index_values, py::handle name) {
        return loaded_module("pandas").attr("Index")(index_values, py::arg("name") = name, py::arg("copy") = false);
    }
    static py::object series_on(py::handle index, py::handle sums) {
        // unnamed: the library names its weighted counts after the weights it aligned, a fresh series
        return loaded_module("pandas").attr("Series")(sums, py::arg("index") = index, py::arg("copy") = false);
    }
};

// `events_table`: false leaves the tables to all_table() and events_table().
ValueTables value_tables(py::object x, py::object w, py::object is_event, bool events_table) {
    ValueTables out;
    py::object np = loaded_module("numpy");
    if (!py::isinstance<py::array>(is_event) || !py::isinstance(x.attr("dtype"), np.attr("dtype"))) return out;
    const std::string code = py::str(x.attr("dtype").attr("str")).cast<std::string>();
    const bool is_float = code == "<f8", is_int = code == "<i8";
    if (!is_float && !is_int) return out;
    if (!plain_numbers(w)) return out;
    py::array values = np.attr("ascontiguousarray")(x.attr("to_numpy")());
    auto flags = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(is_event);
    const std::size_t n = static_cast<std::size_t>(values.size());
    if (!flags || static_cast<std::size_t>(flags.size()) != n || static_cast<std::size_t>(py::len(w)) != n) return out;
    static_assert(sizeof(bool) == 1, "a numpy bool is one byte, 0 or 1");
    const std::uint8_t* flag_bytes = reinterpret_cast<const std::uint8_t*>(flags.data());
    const bool unit_weights = all_equal_to(w.attr("to_numpy")(), 1.0);

    // Per distinct value (ascending keys) its weight and its event weight (absent: no event row),
    // and the missing entry of each table.
    // (views of the counts kept in out.values or in the weighted column's sums: no copies)
    const std::vector<std::uint64_t>& keys = out.values.keys;
    const std::vector<double>* all_w = nullptr;
    const std::vector<double>* event_w = nullptr;
    kernels::WeightedColumnCounts weighted;
    std::vector<std::size_t> with_events;
    bool nan_entry = false, nan_event_entry = false;
    double nan_w = 0.0, nan_event_w = 0.0;
    // 0.0 and -0.0 count as one value, shown as the one that comes first (in each table's rows).
    int zero_sign = -1, event_zero_sign = -1;
    if (unit_weights) {
        kernels::ColumnCounts column;
        {
            tvx::GilReleased release;
            if (is_float)
                column = kernels::counts_of_values(static_cast<const double*>(values.data()), flag_bytes, n);
            else
                column = kernels::counts_of_values(static_cast<const std::int64_t*>(values.data()), flag_bytes, n);
        }
        kernels::KeyCounts& counted = column.counts;
        for (std::size_t g = 0; g < counted.keys.size(); ++g)
            if (counted.flagged[g] > 0.0) with_events.push_back(g);
        nan_entry = column.missing > 0;
        nan_event_entry = column.missing_flagged > 0;
        nan_w = static_cast<double>(column.missing);
        nan_event_w = static_cast<double>(column.missing_flagged);
        zero_sign = column.zero_sign;
        event_zero_sign = column.flagged_zero_sign;
        out.values.is_float = is_float;
        out.values.keys = std::move(counted.keys);
        out.values.rows = std::move(counted.rows);
        out.values.events = std::move(counted.flagged);
        all_w = &out.values.rows;
        event_w = &out.values.events;
        out.values.zero_sign = zero_sign;
        out.values.missing_rows = nan_w;
        out.values.missing_events = nan_event_w;
    } else {
        Buffer weights = float_values(w);
        kernels::WeightedColumnCounts& column = weighted;
        {
            tvx::GilReleased release;
            if (is_float)
                column = kernels::weighted_counts_of_values(static_cast<const double*>(values.data()), weights.data(),
                                                            flag_bytes, n);
            else
                column = kernels::weighted_counts_of_values(static_cast<const std::int64_t*>(values.data()),
                                                            weights.data(), flag_bytes, n);
        }
        const std::size_t k = column.keys.size();
        for (std::size_t g = 0; g < k; ++g)
            if (column.flagged_rows[g] > 0) with_events.push_back(g);
        out.values.is_float = is_float;
        out.values.keys = std::move(column.keys);
        out.values.zero_sign = column.zero_sign;
        out.values.missing_rows = column.has_missing ? 1.0 : 0.0;
        out.values.rows_counted = false;
        out.values.row_groups = std::move(column.row_groups);
        out.values.whole_weights = column.whole_weights;
        all_w = &column.sums;  // entries past k: the missing group, shown apart
        event_w = &column.flagged_sums;
        nan_entry = column.has_missing;
        nan_event_entry = column.has_missing && column.flagged_rows[k] > 0;
        if (nan_entry) {
            nan_w = column.sums[k];
            nan_event_w = column.flagged_sums[k];
        }
        zero_sign = column.zero_sign;
        event_zero_sign = column.flagged_zero_sign;
    }

    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    // the entries `take` selects (every key when it is null), then the missing entry
    auto table = [&](const std::vector<double>& per_key, const std::vector<std::size_t>* take, bool has_nan,
                     double nan_value, int zero, py::array_t<double>& values_kept, py::array& index_kept) {
        const std::size_t m_keys = take ? take->size() : keys.size();
        const std::size_t m = m_keys + (has_nan ? 1 : 0);
        py::array index_values = is_float ? py::array(py::array_t<double>(static_cast<py::ssize_t>(m)))
                                          : py::array(py::array_t<std::int64_t>(static_cast<py::ssize_t>(m)));
        py::array_t<double> sums(static_cast<py::ssize_t>(m));
        values_kept = sums;
        double* c = sums.mutable_data();
        auto entry = [&](std::size_t i) { return take ? (*take)[i] : i; };
        for (std::size_t i = 0; i < m_keys; ++i) c[i] = per_key[entry(i)];
        if (is_float) {
            double* k = static_cast<double*>(index_values.mutable_data());
            for (std::size_t i = 0; i < m_keys; ++i) k[i] = kernels::double_of_key(keys[entry(i)], zero);
            if (has_nan) {
                k[m_keys] = std::nan("");
                c[m_keys] = nan_value;
            }
        } else {
            std::int64_t* k = static_cast<std::int64_t*>(index_values.mutable_data());
            for (std::size_t i = 0; i < m_keys; ++i) k[i] = static_cast<std::int64_t>(keys[entry(i)] ^ kSign);
        }
        index_kept = index_values;
    };
    py::array all_index;
    out.missing_entry = nan_entry;
    out.events_name = x.attr("name");
    table(*all_w, nullptr, nan_entry, nan_w, zero_sign, out.all_sums, all_index);
    out.all_index_values = all_index;
    out.made = true;
    if (events_table) out.all_table();
    table(*event_w, &with_events, nan_event_entry, nan_event_w, event_zero_sign, out.event_sums, out.event_index_values);
    if (events_table) {
        out.events_table();
    } else {
        out.events_on_all.assign(keys.size() + (nan_entry ? 1 : 0), 0.0);
        for (std::size_t g : with_events) out.events_on_all[g] = (*event_w)[g];
        if (nan_event_entry) out.events_on_all.back() = nan_event_w;
    }
    if (out.values.whole_weights) {
        // (the tables are made: the weighted column's tallies move to the counts)
        out.values.group_rows = std::move(weighted.rows);
        out.values.group_events = std::move(weighted.flagged_rows);
        out.values.group_weights = std::move(weighted.sums);
        out.values.group_event_weights = std::move(weighted.flagged_sums);
    }
    return out;
}

// counts.sum() of a float64 series of our own whose values are `values`: where no value is NaN,
// the library's sum is numpy's sum of the values, taken here without the series' dispatch.
py::object series_sum(py::object counts, const py::array_t<double>& values) {
    const double* v = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i)
        if (std::isnan(v[i])) return counts.attr("sum")();
    // numpy.add.reduce of the fresh contiguous array: numpy's pairwise sum, as a numpy.float64
    const double sum = kernels::numpy_sum(v, static_cast<std::size_t>(values.size()));
    return loaded_module("numpy").attr("float64")(sum);
}

// Shares of the total weight `total` (counts.sum()), as the library's weighted value counts give them.
py::object shares_of(py::object counts, py::object total) {
    if (py::bool_(total) && PyFloat_Check(total.ptr())) {
        // the library's division of the float64 series by a float total: elementwise IEEE division,
        // the same index and name, without its operator dispatch
        Buffer c = float_values(counts);
        const double t = PyFloat_AsDouble(total.ptr());
        py::array_t<double> shares(c.size());
        double* out = shares.mutable_data();
        for (py::ssize_t i = 0; i < c.size(); ++i) out[i] = c.data()[i] / t;
        return loaded_module("pandas").attr("Series")(shares, py::arg("index") = counts.attr("index"),
                                                           py::arg("name") = counts.attr("name"), py::arg("copy") = false);
    }
    if (py::bool_(total)) return counts.attr("__truediv__")(total);
    return counts.attr("__mul__")(loaded_module("numpy").attr("nan"));
}

// The values of a per-value table on the keys `keys` (ascending, as `keys_index` holds them),
// 0 where the table has no entry or holds NaN: a merge of two ascending key lists where the
// table's keys ascend strictly as floats; otherwise the table is re-indexed.
Buffer values_on_keys(py::object table, py::object keys_index, const Buffer& keys) {
    Buffer table_keys = float_values(table.attr("index"));
    Buffer values = float_values(table);
    const double* tk = table_keys.data();
    const double* tv = values.data();
    const double* k = keys.data();
    const std::size_t n = static_cast<std::size_t>(keys.size()), m = static_cast<std::size_t>(table_keys.size());
    bool ascending = true;
    for (std::size_t i = 1; i < m && ascending; ++i) ascending = tk[i - 1] < tk[i];
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = k[i - 1] < k[i];
    if (!ascending) return float_values(table.attr("reindex")(keys_index).attr("fillna")(0));
    Buffer out(static_cast<py::ssize_t>(n));
    double* o = out.mutable_data();
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (j < m && tk[j] < k[i]) ++j;
        o[i] = (j < m && tk[j] == k[i] && !std::isnan(tv[j])) ? tv[j] : 0.0;
    }
    return out;
}


// The values of a list of nodes as floats (float() of each, as numpy converts them).
std::vector<double> node_values(py::handle nodes) {
    // A list of Python floats (a float column's nodes) read directly: the same doubles numpy's
    // conversion gives, without its discovery of the list's types.
    if (PyList_CheckExact(nodes.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(nodes.ptr());
        std::vector<double> out(static_cast<std::size_t>(n));
        bool floats = true;
        for (Py_ssize_t i = 0; i < n && floats; ++i) {
            PyObject* item = PyList_GET_ITEM(nodes.ptr(), i);
            floats = PyFloat_CheckExact(item);
            if (floats) out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(item);
        }
        if (floats) return out;
    }
    Buffer values = Buffer::ensure(loaded_module("numpy").attr("asarray")(nodes, py::arg("dtype") = "float64"));
    if (!values) throw py::error_already_set();
    return std::vector<double>(values.data(), values.data() + values.size());
}

// True when the values hold no NaN and ascend (repeats allowed), so a binary search finds them.
bool ascending_numbers(const std::vector<double>& values) {
    return std::is_sorted(values.begin(), values.end()) &&
           std::none_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

// What the innermost SharedTableScope of this thread keeps, if one lives. A scope lives as long as
// its driver call, and the calls of other threads run between its steps, whenever Python code runs:
// each thread's calls nest in scopes of their own, and no call sees another's copies.
thread_local SharedTableScope::Kept* kept_shared = nullptr;

// True when the 1-d numpy arrays a and b hold the same bytes with the same dtype.
bool same_bytes(py::handle a, py::handle b) {
    if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return false;
    py::array x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
    if (x.ndim() != 1 || y.ndim() != 1 || !(x.flags() & py::array::c_style) || !(y.flags() & py::array::c_style))
        return false;
    if (!x.dtype().is(y.dtype()) && !x.dtype().equal(y.dtype())) return false;
    if (x.size() != y.size() || x.nbytes() != y.nbytes()) return false;
    return std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.nbytes())) == 0;
}

}  // namespace

struct SharedTableScope::Kept {
    py::object source, source_index;  // the series copied and its labels when copied
    py::object copy, copy_index;      // the copy (named "__weight") and its labels
    std::vector<std::pair<py::object, py::object>> equal_labels;  // index pairs found equal
};

SharedTableScope::SharedTableScope() : own_(new Kept()), outer_(kept_shared) { kept_shared = own_; }

SharedTableScope::~SharedTableScope() {
    kept_shared = outer_;
    delete own_;
}

namespace {

// True when `kept` still stands for a fresh copy of `weight` named "__weight": the same series
// object, still labelled alike and holding the same bytes of plain numbers as the copy, which
// is still a plain series with the same labels, the name and no attributes.
bool copy_still_holds(const SharedTableScope::Kept& kept, py::handle weight, py::handle series) {
    if (!kept.copy || !kept.source.is(weight)) return false;
    if (Py_TYPE(weight.ptr()) != reinterpret_cast<PyTypeObject*>(series.ptr()) ||
        Py_TYPE(kept.copy.ptr()) != reinterpret_cast<PyTypeObject*>(series.ptr()))
        return false;
    if (!py::object(weight.attr("index")).is(kept.source_index) ||
        !py::object(kept.copy.attr("index")).is(kept.copy_index))
        return false;
    py::object name = kept.copy.attr("name");
    if (!PyUnicode_CheckExact(name.ptr()) || name.cast<std::string>() != "__weight") return false;
    if (py::len(weight.attr("attrs")) != 0 || py::len(kept.copy.attr("attrs")) != 0) return false;
    if (!plain_numbers(weight) || !plain_numbers(kept.copy)) return false;
    return same_bytes(weight.attr("to_numpy")(), kept.copy.attr("to_numpy")());
}

// Whether a and b label their rows alike (tvx::same_labels). An index pair found equal while a
// SharedTableScope lives is remembered: indexes that are the same objects or views of them
// (Index.is_) compare alike again, as pandas never changes an index's labels in place.
bool labels_alike(py::handle a, py::handle b) {
    py::object ia = a.attr("index"), ib = b.attr("index");
    if (ia.is(ib)) return true;
    SharedTableScope::Kept* kept = kept_shared;
    if (kept) {
        for (const auto& pair : kept->equal_labels)
            if (ia.attr("is_")(pair.first).cast<bool>() && ib.attr("is_")(pair.second).cast<bool>()) return true;
    }
    const bool equal = ia.attr("equals")(ib).cast<bool>();
    if (equal && kept && kept->equal_labels.size() < 4) kept->equal_labels.emplace_back(ia, ib);
    return equal;
}

// The weight series' copy for a search (named "__weight" by the caller, unless `named` tells that
// it holds that name already). For a search that no other code sees (`unshared`), the one kept by
// the current SharedTableScope where it still holds, else a new copy, kept for the next such search.
py::object weight_copy(py::handle weight, bool unshared, bool& named) {
    py::object series = loaded_module("pandas").attr("Series");
    SharedTableScope::Kept* kept = unshared ? kept_shared : nullptr;
    named = false;
    if (kept && copy_still_holds(*kept, weight, series)) {
        named = true;  // copy_still_holds found the name "__weight" (a str) on it
        return kept->copy;
    }
    py::object copy = weight.attr("copy")();
    if (kept) {
        kept->source = kept->source_index = kept->copy = kept->copy_index = py::object();
        copy.attr("name") = "__weight";
        kept->source = py::reinterpret_borrow<py::object>(weight);
        kept->source_index = weight.attr("index");
        kept->copy = copy;
        kept->copy_index = copy.attr("index");
    }
    return copy;
}

}  // namespace

namespace {

// The values a running construction was given, before the rounding of x: values that rounding
// joins into one value holding both classes may still separate the classes on their own.
struct GivenValues {
    PyObject* self;
    PyObject* x;
    GivenValues* outer;
};
thread_local GivenValues* given_now = nullptr;

struct GivenValuesScope {
    GivenValues v;
    GivenValuesScope(py::handle self, py::handle x) : v{self.ptr(), x.ptr(), given_now} { given_now = &v; }
    ~GivenValuesScope() { given_now = v.outer; }
    GivenValuesScope(const GivenValuesScope&) = delete;
    GivenValuesScope& operator=(const GivenValuesScope&) = delete;
};

// The given values of the construction running on self; a null object where none runs.
py::object given_values_of(py::handle self) {
    for (GivenValues* g = given_now; g; g = g->outer)
        if (g->self == self.ptr()) return py::reinterpret_borrow<py::object>(g->x);
    return py::object();
}

}  // namespace

void x1bin_init(py::object self, const SearchSettings& settings) { x1bin_build(self, settings, false); }

void x1bin_build(py::object self, const SearchSettings& settings, bool unshared) {
    const py::object x = tvx::decimal_values(settings.x);
    const py::object y = tvx::target_or_weight_numbers(settings.y);
    const py::object weight = tvx::target_or_weight_numbers(settings.weight);
    const py::object& spec_value = settings.spec_value;
    const py::object& optBin_prcs = settings.optBin_prcs;
    if (!is_none(settings.cust_bin)) {
        self.attr("bins") = settings.cust_bin;
        return;
    }
    // A limit of 3.7 bins, a text or NaN would be compared as they are and cut a number of bins
    // nobody asked for: they are refused before anything is searched.
    module_attr("tavix.Config", "check_search_arguments")(by_name(settings, kSearchFields));
    const MonoShape setting = checked_shape_code(settings.mono);
    HeldLines said;  // what the node reductions say, once for the variable
    SearchStateScope running(self, unshared);
    for (int level : {1, 2, 3}) {
        if (py_equal(optBin_prcs, py::int_(level))) {
            self.attr("shrink_max_cnt") = py::int_(level == 1 ? 20 : level == 2 ? 16 : 12);
            self.attr("shrink_step") = py::int_(2);
            break;
        }
    }
    py::object pd = loaded_module("pandas");
    py::object np = loaded_module("numpy");
    self.attr("x") = bins_attr("auto_round_one")(x, spec_value, false);
    self.attr("y") = recode_target(y, settings.y_label);
    py::object target = self.attr("y");
    py::object w;
    bool named = false;
    if (!is_none(weight)) {
        if (py::isinstance(weight, pd.attr("Series")))
            w = weight_copy(weight, unshared, named);
        else
            w = pd.attr("Series")(np.attr("array")(weight, py::arg("copy") = true), py::arg("index") = target.attr("index"));
    } else {
        w = pd.attr("Series")(np.attr("ones_like")(target.attr("to_numpy")()), py::arg("index") = target.attr("index"),
                              py::arg("copy") = false);
    }
    if (!named) w.attr("name") = "__weight";
    self.attr("weight") = w;
    self.attr("distr_min") = settings.distr_min;
    self.attr("rate_gain_min") = settings.rate_gain_min;
    self.attr("bin_cnt_max") = settings.bin_cnt_max;
    py::object groups = groups_of_column(self.attr("x"), spec_value);
    self.attr("spec_value") = groups;
    self.attr("spec_distr_min") = per_group(groups, settings.spec_distr_min, settings.default_spec_distr_min);
    py::dict policies = per_group(groups, settings.spec_comb_policy, settings.default_spec_comb_policy);
    // A group the list gained for unclaimed missing values has no setting of its own to miss:
    // without a policy it stays unmerged rather than stopping the merge.
    for (py::handle g : groups)
        if (!policies.contains(g) && !has_key(spec_value, g)) policies[g] = py::str("N");
    self.attr("spec_comb_policy") = policies;
    self.attr("_calc_data_info")();
    // Where the counts of x's rows stand for x_ava's, the selection of its rows is made only for a
    // reader that needs the rows themselves; no other code sees an unshared object.
    SearchState* state = SearchState::of(self);
    if (!(unshared && own_row_selection() && state && state->defer_available_rows())) make_available_rows(self);
    keep_shape(self, resolved_shape(self, setting, settings.sgst_mono));
    GivenValuesScope given(self, x);
    self.attr("get_bins")();
    said.release();
}

namespace {

// all_event: the sum of the events table's values, the table made only where a NaN among them
// leaves the sum to the library.
py::object events_total(ValueTables& counted) {
    const double* v = counted.event_sums.data();
    for (py::ssize_t i = 0; i < counted.event_sums.size(); ++i)
        if (std::isnan(v[i])) return series_sum(counted.events_table(), counted.event_sums);
    return series_sum(py::none(), counted.event_sums);
}

// The data info of a construction whose tables only its own path search reads (see OwnTables):
// distr_esv made of the kept entries directly, with the same labels, shares and name as the
// selection from distr_isv, and none of the tables of all rows, of the events or of the kept
// entries. False, with nothing set, where that cannot stand for them: a NaN among the weights'
// sums, a total that is no nonzero float, a kept missing entry.
bool lean_data_info(py::object self, ValueTables& counted, SearchState& state, OwnTables& own) {
    const std::size_t m = static_cast<std::size_t>(counted.all_sums.size());
    const double* sums = counted.all_sums.data();
    for (std::size_t i = 0; i < m; ++i)
        if (std::isnan(sums[i])) return false;
    py::object total = series_sum(py::none(), counted.all_sums);  // cnt_isv.sum()
    if (!PyFloat_Check(total.ptr()) || !py::bool_(total)) return false;
    // the entries whose key lies in no special-value group, the labels read as the index gives them
    ColumnCells labels;
    labels.numeric = true;
    labels.values = decltype(labels.values)::ensure(counted.all_index_values);
    if (!labels.values) throw py::error_already_set();
    const std::vector<std::int32_t> codes = spec_codes(labels, spec_matcher(self.attr("spec_value")));
    if (counted.missing_entry && m > 0 && codes[m - 1] < 0) return false;
    std::unique_ptr<bool[]> plain(new bool[m + 1]);
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < m; ++i) {
        plain[i] = codes[i] < 0;
        if (plain[i]) kept.push_back(i);
    }
    const std::size_t k = kept.size();
    const double t = PyFloat_AsDouble(total.ptr());
    py::array index_values(counted.all_index_values.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(k)});
    const py::ssize_t item = counted.all_index_values.itemsize();
    const char* from = static_cast<const char*>(counted.all_index_values.data());
    char* to = static_cast<char*>(index_values.mutable_data());
    py::array_t<double> shares(static_cast<py::ssize_t>(k));
    double* share = shares.mutable_data();
    own.cnt.assign(k, 0.0);
    own.event.assign(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = kept[j];
        std::memcpy(to + j * item, from + i * item, static_cast<std::size_t>(item));
        share[j] = sums[i] / t;  // as distr_isv divides the table by its total
        own.cnt[j] = sums[i];
        own.event[j] = std::isnan(counted.events_on_all[i]) ? 0.0 : counted.events_on_all[i];
    }
    state.keep_counts(std::move(counted.values), plain.get());
    // distr_esv itself, and its labels' index, are made only for a reader that needs the series
    // (see distr_series)
    own.standing = true;
    own.labels_index = py::object();
    own.labels_name = counted.events_name;
    own.series_deferred = true;
    own.index_values = index_values;
    own.shares = shares;
    if (k > 0) {
        // Index.min and Index.max of an ascending index without missing labels are its first and
        // last entries; the index holds index_values itself as its data and gives an entry as that
        // array's scalar (the same type and bits, under either pandas)
        self.attr("min_value") = index_values[py::int_(0)];
        self.attr("max_value") = index_values[py::int_(-1)];
    } else {
        py::object labels_index = ValueTables::index_of(index_values, counted.events_name);
        own.labels_index = labels_index;
        self.attr("min_value") = labels_index.attr("min")();
        self.attr("max_value") = labels_index.attr("max")();
    }
    py::object all_event = events_total(counted);
    self.attr("all_event") = all_event;
    self.attr("all_unevent") = total - all_event;
    return true;
}

}  // namespace

void x1bin_calc_data_info(py::object self) {
    py::object x = self.attr("x"), y = self.attr("y"), w = self.attr("weight");
    py::object is_event = event_rows(self, x, y, w);
    py::object cnt_isv, distr_isv, cnt_isvy;
    py::object all_weight;  // cnt_isv.sum(), where already summed
    // Where no other code sees the search object, the construction's own path search may read the
    // kept entries' weights from the tables it keeps (see OwnTables): the events table is made
    // only where that cannot serve.
    SearchState* state = SearchState::of(self);
    OwnTables* own_tables = state ? state->own_tables() : nullptr;
    const bool may_share = state && state->unshared();
    ValueTables counted = value_tables(x, w, is_event, !(may_share && own_tables));
    if (counted.made && counted.all.is_none() && lean_data_info(self, counted, *state, *own_tables)) return;
    if (counted.made) {
        // already ascending with missing values last, as sort_index leaves them
        cnt_isv = counted.all_table();
        all_weight = series_sum(cnt_isv, counted.all_sums);
        distr_isv = shares_of(cnt_isv, all_weight);
        cnt_isvy = counted.events;
    } else {
        py::object vcw = bins_attr("value_counts_weight");
        // the codes of a categorical variable may stand beside special values that are texts
        py::object ascending = tvx::module_attr("tavix.Tool", "_ascending_mixed");
        py::tuple all = vcw(x, w);
        cnt_isv = ascending(all[0]);
        distr_isv = ascending(all[1]);
        py::tuple ev = vcw(x[is_event], w[is_event]);
        cnt_isvy = ascending(ev[0]);
    }
    self.attr("cnt_isv") = cnt_isv;
    self.attr("distr_isv") = distr_isv;
    if (!cnt_isvy.is_none()) self.attr("cnt_isvy") = cnt_isvy;

    // The entries whose key lies in no special-value group, told by the one matcher of the lists.
    kernels::SpecMatcher groups = spec_matcher(self.attr("spec_value"));
    auto plain_keys = [&](py::object table) {
        const std::vector<std::int32_t> codes = spec_codes(read_column(table.attr("index")), groups);
        py::array_t<bool> keep(static_cast<py::ssize_t>(codes.size()));
        bool* out = keep.mutable_data();
        for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] < 0;
        return keep;
    };
    // Where no other code sees the tables, entries kept in one run (the groups' values at the ends,
    // missing values last) are taken as a slice of the table, not copied.
    auto kept = [&](py::object table, const py::array_t<bool>& keep) {
        const bool* k = keep.data();
        const py::ssize_t n = keep.size();
        py::ssize_t first = 0, last = n;
        while (first < n && !k[first]) ++first;
        while (last > first && !k[last - 1]) --last;
        bool run = may_share && first < last;
        for (py::ssize_t i = first; i < last && run; ++i) run = k[i];
        if (run) return py::object(table.attr("iloc")[py::slice(first, last, 1)]);
        return py::object(table[keep]);
    };
    py::array_t<bool> keep = plain_keys(cnt_isv);  // distr_isv has the same keys
    if (counted.made && state) state->keep_counts(std::move(counted.values), keep.data());
    // The events table left unmade serves no reader where the missing entry is kept: the search
    // aligns the tables by label there.
    const bool* k = keep.data();
    const std::size_t entries = static_cast<std::size_t>(keep.size());
    const bool lean = cnt_isvy.is_none() && !(counted.missing_entry && entries > 0 && k[entries - 1]);
    if (own_tables) {
        own_tables->labels_index = own_tables->labels_name = py::object();
        own_tables->standing = own_tables->series_deferred = false;
        own_tables->index_values = own_tables->shares = py::none();
    }
    if (lean) {
        std::vector<double>& cnt = own_tables->cnt;
        std::vector<double>& event = own_tables->event;
        cnt.clear();
        event.clear();
        const double* sums = counted.all_sums.data();
        for (std::size_t i = 0; i < entries; ++i) {
            if (!k[i]) continue;
            // as the search reads a table's entry: 0 for NaN
            cnt.push_back(std::isnan(sums[i]) ? 0.0 : sums[i]);
            event.push_back(std::isnan(counted.events_on_all[i]) ? 0.0 : counted.events_on_all[i]);
        }
    } else {
        if (cnt_isvy.is_none()) {
            cnt_isvy = counted.events_table();
            self.attr("cnt_isvy") = cnt_isvy;
        }
        self.attr("cnt_esv") = kept(cnt_isv, keep);
        self.attr("cnt_esvy") = kept(cnt_isvy, plain_keys(cnt_isvy));
    }
    py::object distr_esv = kept(distr_isv, keep);
    self.attr("distr_esv") = distr_esv;
    if (lean) own_tables->standing = true;  // (the series just assigned is made of them)
    self.attr("min_value") = distr_esv.attr("index").attr("min")();
    self.attr("max_value") = distr_esv.attr("index").attr("max")();
    py::object all_event = !counted.made         ? py::object(cnt_isvy.attr("sum")())
                           : cnt_isvy.is_none() ? events_total(counted)
                                                : series_sum(cnt_isvy, counted.event_sums);
    self.attr("all_event") = all_event;
    if (!all_weight) all_weight = cnt_isv.attr("sum")();
    self.attr("all_unevent") = all_weight - all_event;
}

namespace {

// The tree's split thresholds ascending, as numpy sorts the entries of `threshold` (the tree's
// float64 array) of the nodes that split, those with a left child (`children_left`, -1 at a leaf),
// read in place. A leaf's threshold is a mark (-2.0), which a real split can hold too (between the
// values -2.5 and -1.5): the leaves are told by their children, not by the mark. False, with
// nothing read, where numpy's sort could order them otherwise: arrays of another kind, a NaN, or a
// zero of either sign beside one of the other (equal, yet told apart by the caller).
bool split_thresholds(py::handle threshold, py::handle children_left, std::vector<double>& out) {
    if (!py::isinstance<py::array_t<double>>(threshold) || !py::isinstance<py::array_t<std::int64_t>>(children_left))
        return false;
    py::array a = py::reinterpret_borrow<py::array>(threshold);
    py::array left = py::reinterpret_borrow<py::array>(children_left);
    if (a.ndim() != 1 || a.dtype().byteorder() == '>' || left.ndim() != 1 || left.dtype().byteorder() == '>' ||
        left.shape(0) != a.shape(0))
        return false;
    const char* at = static_cast<const char*>(a.data());
    const py::ssize_t step = a.strides(0);
    const char* left_at = static_cast<const char*>(left.data());
    const py::ssize_t left_step = left.strides(0);
    std::vector<double> kept;
    bool zero = false, negative_zero = false;
    for (py::ssize_t i = 0; i < a.shape(0); ++i) {
        std::int64_t child;
        std::memcpy(&child, left_at + i * left_step, sizeof child);
        if (child == -1) continue;
        double v;
        std::memcpy(&v, at + i * step, sizeof v);
        if (std::isnan(v)) return false;
        if (v == 0.0) (std::signbit(v) ? negative_zero : zero) = true;
        kept.push_back(v);
    }
    if (zero && negative_zero) return false;
    std::sort(kept.begin(), kept.end());
    out = std::move(kept);
    return true;
}

}  // namespace

py::list x1bin_shrink(py::object self, py::object to_shrink_nodes, py::object nodes_cnt) {
    check_tree_view(self);
    py::object np = loaded_module("numpy");
    py::object y = self.attr("y"), w = self.attr("weight");
    py::object distr_min = self.attr("distr_min");
    SearchState* state = SearchState::of(self);
    const bool deferred = state && state->available_rows_deferred();
    std::optional<kernels::ValueClassGroups> counted;
    // grouped from the counts, every kept value finite as float32: x_ava has no infinite entry to
    // drop, and the grouped fit reads no row of it
    if (deferred && share_allows_groups(distr_min)) counted = state->tree_groups();
    const bool grouped_early = counted.has_value();
    // the rows one by one in the tree's order, read off the rows' groups: x_ava stays unmade
    std::optional<CountedTreeRows> early_rows;
    if (!grouped_early && deferred) early_rows = state->tree_rows(state->rows_alike(rows_alike), share_allows_groups(distr_min));
    const bool rows_early = early_rows.has_value();
    py::object x_ava = grouped_early || rows_early ? py::object(py::none()) : available_rows(self);
    py::object finite = grouped_early || rows_early ? py::object(py::none()) : finite_rows_mask(x_ava, true);
    auto new_tree = [&](py::object min_samples_leaf) {
        py::dict settings;
        settings["max_leaf_nodes"] = nodes_cnt;
        settings["criterion"] = "entropy";
        settings["min_samples_leaf"] = min_samples_leaf;
        settings["random_state"] = 0;
        return settings;
    };
    py::object rows = py::none();
    py::object tree;
    GroupedTreeData grouped;
    if (!grouped_early && finite.is_none() && share_allows_groups(distr_min) && state) counted = state->tree_groups();
    if (counted) {
        grouped = tree_data_of(*counted);
    } else if (!rows_early) {
        rows = plain_rows(self, x_ava);
        if (!finite.is_none()) {
            x_ava = x_ava[finite];
            if (!rows.is_none()) rows = rows[finite];
        }
        if (!rows.is_none()) grouped = group_for_tree_at(x_ava, y, w, rows, distr_min);
    }
    // Only the tree's thresholds are kept, so where the rows pair by position and hold plain
    // numbers it is fitted on arrays, as the library converts the frames (values as float32), with
    // the library's checks of our settings skipped, and of finiteness once all is seen finite.
    auto fit_tree = [&](py::handle X, py::handle y_fit, py::handle w_fit, bool finite) {
        tvx::with_sklearn_checks_skipped(finite, [&] { tree.attr("fit")(X, y_fit, py::arg("sample_weight") = w_fit); });
    };
    if (grouped.ok) {
        py::dict settings = new_tree(py::int_(1));
        settings["min_weight_fraction_leaf"] = distr_min;
        tree = bins_attr("DecisionTreeClassifier")(**settings);
        fit_tree(grouped.X, grouped.y, grouped.rows, finite_values(grouped.X) && finite_values(grouped.rows));
    } else if (rows_early) {
        tree = bins_attr("DecisionTreeClassifier")(**new_tree(distr_min));
        fit_tree(early_rows->X, early_rows->y, early_rows->w, true);
    } else {
        tree = bins_attr("DecisionTreeClassifier")(**new_tree(distr_min));
        py::object order = tree_row_order(self, x_ava, w);
        bool fitted = false;
        if (!rows.is_none() && plain_numbers(x_ava) && plain_numbers(y) && plain_numbers(w) && finite_values(x_ava, true)) {
            py::object taken = rows[order];
            py::object y_fit = y.attr("to_numpy")().attr("take")(taken);
            py::object w_fit = w.attr("to_numpy")().attr("take")(taken);
            if (finite_values(y_fit) && finite_values(w_fit)) {
                py::object X = x_ava.attr("to_numpy")().attr("astype")("float32").attr("take")(order).attr("reshape")(-1, 1);
                fit_tree(X, y_fit, w_fit, true);
                fitted = true;
            }
        }
        if (!fitted) {
            py::object X = x_ava.attr("iloc")[order].attr("to_frame")();
            py::object y_fit, w_fit;
            if (!rows.is_none()) {
                py::object taken = rows[order];
                y_fit = y.attr("iloc")[taken];
                w_fit = w.attr("iloc")[taken];
            } else {
                py::object labels = X.attr("index");
                y_fit = y.attr("loc")[labels];
                w_fit = w.attr("loc")[labels];
            }
            fit_tree(X, y_fit, w_fit, false);
        }
    }
    std::vector<double> thresholds;
    py::object fitted = tree.attr("tree_");
    if (!split_thresholds(fitted.attr("threshold"), fitted.attr("children_left"), thresholds)) {
        py::object th = fitted.attr("threshold");
        th = th[fitted.attr("children_left").attr("__ne__")(-1)];
        thresholds.clear();
        for (py::handle s : py::list(np.attr("sort")(th).attr("tolist")())) thresholds.push_back(s.cast<double>());
    }
    py::list nodes = py::list(to_shrink_nodes);
    const std::vector<double> values = node_values(nodes);
    const bool ascending = ascending_numbers(values);
    py::list out;
    for (const double sv : thresholds) {
        // the smallest node at or above the threshold, the first of its value in list order
        std::size_t chosen = values.size();
        if (ascending) {
            chosen = static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), sv) - values.begin());
        } else {
            for (std::size_t i = 0; i < values.size(); ++i)
                if (values[i] >= sv && (chosen == values.size() || values[i] < values[chosen])) chosen = i;
        }
        out.append(chosen < values.size() ? py::object(nodes[chosen]) : py::object(py::float_(sv)));
    }
    return out;
}

namespace {

// trancate_by_distr(distr_esv, distr_min) where it is the package's own and distr_esv is the series
// this construction made of the arrays it keeps (see OwnTables), which no other code saw: the
// legal points of its shares as that function finds them, the labels' values at those points as
// the index lists them (Python floats of a float64 index, ints of an int64 one). None elsewhere.
py::object own_legal_nodes(const OwnTables* own, py::handle distr_min) {
    if (!own || !own->standing || own->shares.is_none() || !none_replaced_in("tavix.Bins", {"trancate_by_distr"}))
        return py::none();
    py::array_t<double> shares = py::reinterpret_borrow<py::array_t<double>>(own->shares);
    py::array labels = py::reinterpret_borrow<py::array>(own->index_values);
    const double min_share = py::float_(py::reinterpret_borrow<py::object>(distr_min)).cast<double>();
    const std::vector<std::size_t> at =
        kernels::legal_points(shares.data(), static_cast<std::size_t>(shares.size()), min_share);
    const bool is_float = labels.dtype().kind() == 'f';
    py::list nodes(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        PyObject* node = is_float ? PyFloat_FromDouble(static_cast<const double*>(labels.data())[at[i]])
                                  : PyLong_FromLongLong(static_cast<const std::int64_t*>(labels.data())[at[i]]);
        if (!node) throw py::error_already_set();
        PyList_SET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(i), node);
    }
    return nodes;
}

// self.distr_esv, made now where the construction left it for a reader (see OwnTables).
py::object distr_series(py::handle self, OwnTables* own) {
    py::object s = py::reinterpret_borrow<py::object>(self);
    if (own && own->standing && own->series_deferred) {
        if (!own->labels_index) own->labels_index = ValueTables::index_of(own->index_values, own->labels_name);
        s.attr("distr_esv") = ValueTables::series_on(own->labels_index, own->shares);
        own->standing = true;  // the series just assigned is made of them
    }
    return s.attr("distr_esv");
}

// gen_bins(path, distr_esv, spec_value) where it is Cutter's own and distr_esv is the series this
// construction made of the arrays it keeps: labels ascending, no missing entry, at least one, so
// that gen_bins reads them as ascending with their first and last labels as the least and greatest.
// The interval labels of the path, its last closed at the greatest label, in the order Cutter's
// sort_label gives them (checked here: the path ascends), then the groups. None elsewhere.
py::object own_path_bins(py::handle self, const py::list& path, const OwnTables& own, py::handle spec_value) {
    py::array labels = py::reinterpret_borrow<py::array>(own.index_values);
    const py::ssize_t k = labels.size();
    if (k == 0 || !none_replaced_in("tavix.Cutter", {"gen_bins", "sort_label"}) ||
        !bins_attr("gen_bins").is(loaded_module("tavix.Cutter").attr("gen_bins")))
        return py::object();
    // the least and greatest labels as the index gave them to this construction (min_value and
    // max_value, which no other code sets while it runs)
    py::object vmax = self.attr("max_value");
    auto text = [](py::handle v) { return tvx::str_of(v); };
    const std::size_t n = path.size();
    py::list out;
    std::vector<std::string> texts;
    if (n <= 1) {
        py::object vmin = self.attr("min_value");
        texts.push_back("[" + text(vmin) + "," + text(vmax) + "]");
    } else {
        for (std::size_t i = 0; i + 1 < n; ++i)
            texts.push_back("[" + text(path[i]) + "," + (i + 2 < n ? text(path[i + 1]) + ")" : text(vmax) + "]"));
    }
    // sorted() by sort_label keeps this order only where the first bounds read and never descend
    double last = -std::numeric_limits<double>::infinity();
    for (const std::string& t : texts) {
        double first;
        const std::size_t comma = t.find(',');
        if (!kernels::read_number(std::string_view(t).substr(1, comma - 1), first) || std::isnan(first) || first < last)
            return py::object();
        last = first;
    }
    for (const std::string& t : texts) out.append(py::str(t));
    for (py::handle group : spec_value) out.append(group);
    return out;
}

// Where the given values of the running construction (outside every special-value group, finite,
// of a nonzero weight and a known target) separate the classes completely, the first value of the
// upper class, in the values' own type; a null object elsewhere. The per-value tables of the
// search hold the rounded values, where one value may gather rows of both classes (4.99 and 5.0
// both counted at 5.0), so they cannot tell such a variable apart.
py::object separating_given_value(py::object self) {
    py::object given = given_values_of(self);
    if (!given) return py::object();
    py::object x = self.attr("x"), y = self.attr("y"), w = self.attr("weight");
    if (!rows_alike(given, y, w) || !rows_alike(x, y, w)) return py::object();
    const py::object kind = given.attr("dtype").attr("kind");
    const bool whole = py_equal(kind, py::str("i")) || py_equal(kind, py::str("u"));
    if (!whole && !py_equal(kind, py::str("f"))) return py::object();
    Buffer values = float_values(given), targets = float_values(y), weights = float_values(w);
    const std::vector<std::int32_t> groups = spec_codes(read_column(x), spec_matcher(self.attr("spec_value")));
    const std::size_t n = static_cast<std::size_t>(values.size());
    if (groups.size() != n || static_cast<std::size_t>(targets.size()) != n || static_cast<std::size_t>(weights.size()) != n)
        return py::object();
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values.data()[i], t = targets.data()[i], wi = weights.data()[i];
        if (groups[i] < 0 && std::isfinite(v) && !std::isnan(t) && std::isfinite(wi) && wi != 0.0) rows.push_back(i);
    }
    std::vector<double> keys, cnt, event;
    {
        tvx::GilReleased nogil;
        const double* v = values.data();
        std::stable_sort(rows.begin(), rows.end(), [v](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        for (std::size_t i : rows) {
            if (keys.empty() || keys.back() != v[i]) {
                keys.push_back(v[i]);
                cnt.push_back(0.0);
                event.push_back(0.0);
            }
            cnt.back() += weights.data()[i];
            event.back() += weights.data()[i] * targets.data()[i];
        }
    }
    kernels::OptBinTables t;
    t.keys = keys.data();
    t.cnt = cnt.data();
    t.event = event.data();
    t.n = keys.size();
    const std::size_t cut = kernels::separating_key(t);
    if (cut >= t.n) return py::object();
    if (whole) return py::int_(static_cast<long long>(keys[cut]));
    return py::float_(keys[cut]);
}

}  // namespace

void x1bin_get_bins(py::object self) {
    // (where the construction left the series unmade, made below only for a reader that needs it)
    SearchState* state = SearchState::of(self);
    OwnTables* own = state ? state->own_tables() : nullptr;
    const bool deferred = own && own->standing && own->series_deferred;
    py::object distr_esv = deferred ? py::object() : py::object(self.attr("distr_esv"));
    py::object distr_min = self.attr("distr_min");
    const long shrink_max_cnt = self.attr("shrink_max_cnt").cast<long>();
    const long shrink_step = self.attr("shrink_step").cast<long>();
    py::object own_nodes = own_legal_nodes(own, distr_min);
    if (own_nodes.is_none() && !distr_esv) distr_esv = distr_series(self, own);
    py::list opt_ava_nodes = own_nodes.is_none() ? py::list(bins_attr("trancate_by_distr")(distr_esv, distr_min))
                                                 : py::reinterpret_borrow<py::list>(own_nodes);
    py::object min_value = self.attr("min_value");
    py::object end_node = py::object(self.attr("max_value")) + bins_attr("offset");

    // The per-value tables as float buffers, aligned on the keys of distr_esv. Where distr_esv was
    // made here of arrays kept with it (see OwnTables), its labels and shares are read off those
    // arrays, the same values without the series' conversions.
    const bool own_series = own && own->standing;
    const bool own_arrays = own_series && !own->index_values.is_none() && !own->shares.is_none();
    if (!own_arrays && !distr_esv) distr_esv = distr_series(self, own);
    py::object keys_index = own_arrays ? py::object() : py::object(distr_esv.attr("index"));
    Buffer keys = float_values(own_arrays ? own->index_values : keys_index);
    const bool lean = own_series && own->cnt.size() == static_cast<std::size_t>(keys.size());
    if (!lean && !keys_index) {
        if (!distr_esv) distr_esv = distr_series(self, own);
        keys_index = distr_esv.attr("index");
    }
    Buffer cnt = lean ? Buffer(keys.size(), own->cnt.data()) : values_on_keys(self.attr("cnt_esv"), keys_index, keys);
    Buffer event = lean ? Buffer(keys.size(), own->event.data()) : values_on_keys(self.attr("cnt_esvy"), keys_index, keys);
    Buffer distr = float_values(own_arrays ? own->shares : distr_esv);
    kernels::OptBinTables tables;
    tables.keys = keys.data();
    tables.cnt = cnt.data();
    tables.event = event.data();
    tables.distr = distr.data();
    tables.n = static_cast<std::size_t>(keys.size());
    tables.all_event = py::float_(self.attr("all_event")).cast<double>();
    tables.all_unevent = py::float_(self.attr("all_unevent")).cast<double>();

    kernels::OptBinRules rules;
    rules.distr_min = py::float_(distr_min).cast<double>();
    py::object rgm = self.attr("rate_gain_min");
    rules.has_rate_gain = !is_none(rgm);
    if (rules.has_rate_gain) rules.rate_gain_min = py::float_(rgm).cast<double>();
    py::object bcm = self.attr("bin_cnt_max");
    if (!is_none(bcm)) rules.bin_cnt_max = std::max<long long>(0, py::int_(bcm).cast<long long>());
    // The shape is read only when a path gains a second bin; a variable whose data allow no
    // second bin needs none.
    const bool has_shape = py::hasattr(self, "mono");
    if (has_shape) kept_shape(self).apply(rules);

    // Node objects by value, so the labels show the values in their own type: the start and the
    // end node, then the candidates (found by value in their own list), then the nodes of each
    // reduction, the first one of a value winning.
    std::vector<std::pair<double, py::object>> known;
    auto remember = [&](py::handle node) {
        const double v = py::float_(py::reinterpret_borrow<py::object>(node)).cast<double>();
        known.emplace_back(v, py::reinterpret_borrow<py::object>(node));
        return v;
    };
    const double start = tables.n ? remember(min_value) : 0.0;
    const double end = tables.n ? remember(end_node) : 0.0;
    const std::size_t ends_known = known.size();
    std::vector<double> candidates = node_values(opt_ava_nodes);
    std::vector<double> nodes = candidates;
    nodes.push_back(end);
    long nodes_cnt = std::min<long>(static_cast<long>(nodes.size()), shrink_max_cnt + shrink_step);

    std::vector<double> path;
    while (true) {
        const auto began = std::chrono::steady_clock::now();
        kernels::OptKeepGoing keep_going = [&]() {
            py::gil_scoped_acquire gil;
            check_signals();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
            return secs <= kAttemptSeconds;
        };
        kernels::OptSearchStatus status;
        {
            tvx::GilReleased nogil;
            status = kernels::best_bin_path(tables, nodes, start, rules, keep_going, path);
        }
        if (status == kernels::OptSearchStatus::Done) break;
        // Time-out: start again on fewer nodes chosen by the tree.
        nodes_cnt -= shrink_step;
        nodes.clear();
        if (nodes_cnt >= 2) {
            py::list reduced = self.attr("shrink")(opt_ava_nodes, nodes_cnt);
            for (py::handle n : reduced) nodes.push_back(remember(n));
        }
        nodes.push_back(end);
    }
    if (path.size() > 2 && !has_shape) self.attr("mono");  // raises the missing-attribute error
    // A variable that separates the classes completely admits no path of two bins: every such path
    // holds a bin of one class, whose WOE stands on the 0.001 put in place of a zero count, and the
    // event rules turn it down. One bin would report the most informative variable as carrying
    // none, so it gets the cut that separates the classes, wherever the bin count allows two bins.
    if (path.size() <= 2 && tables.n > 1 && rules.bin_cnt_max != 0 && rules.bin_cnt_max != 1) {
        const std::size_t cut = kernels::separating_key(tables);
        if (cut < tables.n) {
            py::object node;
            if (own_arrays) {
                py::array labels = py::reinterpret_borrow<py::array>(own->index_values);
                node = labels.dtype().kind() == 'f'
                           ? py::object(py::float_(static_cast<const double*>(labels.data())[cut]))
                           : py::object(py::int_(static_cast<const std::int64_t*>(labels.data())[cut]));
            } else {
                // as trancate_by_distr lists the labels: their values in Python's own types
                py::list at;
                at.append(py::int_(cut));
                node = py::list(keys_index.attr("take")(at).attr("tolist")())[0];
            }
            path = {start, remember(node), end};
        } else if (py::object node = separating_given_value(self)) {
            // inside the rounded values' range, so that the labels read in order
            const double v = py::float_(node).cast<double>();
            if (v > start && v < end) path = {start, remember(node), end};
        }
    }

    py::list path_nodes;
    if (tables.n == 0) {
        path_nodes.append(min_value);
    } else {
        const bool ascending = ascending_numbers(candidates);
        for (std::size_t at_path = 0; at_path < path.size(); ++at_path) {
            const double v = path[at_path];
            py::object obj;
            // The ends by their place: an infinite or very large end node can equal an inner node's value.
            if (at_path == 0) obj = min_value;
            else if (at_path + 1 == path.size()) obj = end_node;
            if (!obj) {
                const auto at = ascending ? std::lower_bound(candidates.begin(), candidates.end(), v)
                                          : std::find(candidates.begin(), candidates.end(), v);
                if (at != candidates.end() && *at == v) obj = opt_ava_nodes[static_cast<std::size_t>(at - candidates.begin())];
            }
            for (std::size_t i = ends_known; i < known.size() && !obj; ++i)
                if (known[i].first == v) obj = known[i].second;
            if (obj) path_nodes.append(obj);
        }
    }
    py::object spec_value = self.attr("spec_value");
    py::object labelled = own_arrays ? own_path_bins(self, path_nodes, *own, spec_value) : py::object();
    if (!labelled && !distr_esv) distr_esv = distr_series(self, own);
    self.attr("bins") = labelled ? labelled : py::object(bins_attr("gen_bins")(path_nodes, distr_esv, spec_value));
    if (!is_none(self.attr("spec_value"))) self.attr("_spec_combine")();
}

}  // namespace tvx::bins
