// Equal-frequency cut search: the value distribution outside the special-value groups, legal
// start points, the heaviest path of bins by dynamic programming (native, GIL released), and
// coarsening of the distribution whenever the time budget runs out.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "cutter.hpp"
#include "kernels/freq_search.hpp"
#include "pyhelpers.hpp"
#include "special_values_py.hpp"

namespace cutter {

namespace {

namespace K = tvx::kernels;

using Clock = std::chrono::steady_clock;

constexpr double kEndOffset = 0.0001;
constexpr double kFirstThv = 0.001;
constexpr double kThvStep = 0.0004;

// Positions for pandas' take as one intp array: a std::vector would reach it as a list of Python
// ints, one object per position.
py::array_t<py::ssize_t> positions(const std::vector<std::size_t>& pos) {
    py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(pos.size()));
    py::ssize_t* o = out.mutable_data();
    for (std::size_t i = 0; i < pos.size(); ++i) o[i] = static_cast<py::ssize_t>(pos[i]);
    return out;
}

Buffer as_doubles(py::handle obj) {
    py::object np = py::module_::import("numpy");
    return Buffer::ensure(obj.attr("to_numpy")(py::arg("dtype") = np.attr("float64")));
}

// The budget test of one graph build: Ctrl-C, then whole seconds elapsed on a monotonic clock
// against Cutter.sec, read afresh every time.
struct TimeBudget {
    Clock::time_point start = Clock::now();
    bool operator()() const {
        py::gil_scoped_acquire gil;
        tvx::check_signals();
        double sec = as_double(attr("sec"));
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        return !(static_cast<double>(whole) > sec);
    }
};

// The end node: beyond the extreme by 0.0001, or by the next representable number where the
// offset is lost in rounding (magnitudes from about 2**40 on).
double end_node(double extreme, bool increasing) {
    double e = increasing ? extreme + kEndOffset : extreme - kEndOffset;
    if (e == extreme) e = std::nextafter(extreme, increasing ? std::numeric_limits<double>::infinity()
                                                             : -std::numeric_limits<double>::infinity());
    return e;
}


// Whether the column's distribution may come straight from the precision search's one sort:
// the module's own reduction and Tool's own counting are in place and the column holds float64
// or exactly representable int64 values. Rows counting 1 each (no weights, or weights all 1)
// are counted; other weights are summed per value.
enum class OwnDistribution { None, Counted, Weighted };

template <class T>
OwnDistribution all_ones(const py::array_t<T, py::array::c_style>& w) {
    if (!w) throw py::error_already_set();
    const T* v = w.data();
    const std::size_t n = static_cast<std::size_t>(w.size());
    bool ones = true;
    {
        tvx::GilReleased nogil;
        for (std::size_t i = 0; i < n && ones; ++i) ones = v[i] == T(1);
    }
    return ones ? OwnDistribution::Counted : OwnDistribution::Weighted;
}

OwnDistribution own_distribution(py::handle data, py::handle weight) {
    if (!tvx::none_replaced("tavix.Cutter", {"auto_round_one", "value_counts_weight"})) return OwnDistribution::None;
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    if (!py::isinstance(data, pd.attr("Series"))) return OwnDistribution::None;
    py::object dtype = data.attr("dtype");
    const bool is_float = tvx::py_truthy(dtype.attr("__eq__")(np.attr("dtype")("float64")));
    const bool is_int = tvx::py_truthy(dtype.attr("__eq__")(np.attr("dtype")("int64")));
    if (!is_float && !is_int) return OwnDistribution::None;
    if (is_int && py::len(data) > 0) {
        const double exact = 9007199254740992.0;  // 2**53
        if (!(as_double(data.attr("min")()) > -exact && as_double(data.attr("max")()) < exact))
            return OwnDistribution::None;
    }
    if (weight.is_none()) return OwnDistribution::Counted;
    if (py::isinstance(weight, pd.attr("Series")) && py::len(weight) == py::len(data)) {
        // A plain weight series is read where it lies, with no float copy of it.
        py::object raw = weight.attr("to_numpy")();
        const std::string kind = py::str(raw.attr("dtype"));
        if (kind == "int64") return all_ones(py::array_t<std::int64_t, py::array::c_style>::ensure(raw));
        if (kind == "float64") return all_ones(py::array_t<double, py::array::c_style>::ensure(raw));
    }
    py::object w = np.attr("asarray")(weight, py::arg("dtype") = "float64");
    if (py::len(w) != py::len(data) || py::len(w.attr("shape")) != 1) return OwnDistribution::None;
    return tvx::py_truthy(w.attr("__eq__")(1.0).attr("all")()) ? OwnDistribution::Counted
                                                                : OwnDistribution::Weighted;
}

// The heaviest cut path over a distribution sorted in the search direction, coarsened (runs of
// neighbouring values merged under a growing threshold) whenever a search pass runs out of time.
struct CutSearch {
    std::vector<std::size_t> pos;   // the final distribution's values as positions into the keys
    std::vector<double> shares;     // its shares
    std::vector<std::size_t> path;  // positions into it; shares.size() stands for the end node
};

CutSearch search_cut(const double* all_keys, const double* all_shares, std::size_t m, bool asc, double target,
                     double min_share) {
    CutSearch c;
    std::vector<std::size_t>& pos = c.pos;
    std::vector<double>& shares = c.shares;
    std::vector<std::size_t>& path = c.path;
    pos.resize(m);
    for (std::size_t i = 0; i < m; ++i) pos[i] = i;
    shares.assign(all_shares, all_shares + m);
    double thv = kFirstThv;
    while (!shares.empty()) {
        std::vector<std::size_t> legal = K::legal_points(shares.data(), shares.size(), min_share);
        K::SearchStatus status;
        {
            TimeBudget budget;
            tvx::GilReleased nogil;
            status = K::heaviest_path(shares.data(), shares.size(), legal, target, min_share, K::SearchLimits{},
                                      std::ref(budget), path);
        }
        if (status == K::SearchStatus::Done) break;
        if (status == K::SearchStatus::NoPath) {
            // No bin can reach min_distr, and no coarsening changes that: one bin over everything.
            path.assign(1, 0);
            break;
        }
        thv += kThvStep;
        std::vector<double> cur_keys(shares.size());
        for (std::size_t i = 0; i < pos.size(); ++i) cur_keys[i] = all_keys[pos[i]];
        double end_key = cur_keys[0];
        for (double v : cur_keys) end_key = asc ? std::max(end_key, v) : std::min(end_key, v);
        std::vector<std::size_t> last;
        std::vector<double> run_share;
        K::shrink_runs(cur_keys.data(), shares.data(), shares.size(), end_key, thv, last, run_share);
        if (last.size() == shares.size()) {
            // Coarsening no longer changes the distribution: one bin over everything.
            path.assign(1, 0);
            break;
        }
        std::vector<std::size_t> next(last.size());
        for (std::size_t r = 0; r < last.size(); ++r) next[r] = pos[last[r]];
        pos.swap(next);
        shares.swap(run_share);
    }
    return c;
}

// The path's nodes of the final distribution (the end node left out), as positions into the keys.
std::vector<std::size_t> path_nodes(const CutSearch& c) {
    std::vector<std::size_t> on_path;
    for (std::size_t p : c.path)
        if (p < c.shares.size()) on_path.push_back(c.pos[p]);
    return on_path;
}

// The path as a list, the k-th node of the distribution as `node(k)`, the end node as the value
// past the extreme (the distribution is sorted in the search direction: its last value).
template <class Node>
py::list path_list(const CutSearch& c, const double* all_keys, bool asc, Node node) {
    const bool increasing = asc || c.shares.size() == 1;
    py::list out;
    std::size_t next_node = 0;
    for (std::size_t p : c.path)
        out.append(p < c.shares.size() ? py::object(node(next_node++))
                                       : py::object(py::float_(end_node(all_keys[c.pos.back()], increasing))));
    return out;
}

// Whether every value of the final distribution is present (not NaN).
bool nodes_present(const CutSearch& c, const double* all_keys) {
    for (std::size_t q : c.pos)
        if (std::isnan(all_keys[q])) return false;
    return true;
}

// The labels of a cut of an own distribution (none of its values missing, some left), made from
// the keys as read with the package's own gen_bins: the nodes as Python numbers (ints for `whole`
// keys), `first` and `last` the final distribution's first and last values as its index gives them.
py::list labels_from_keys(const CutSearch& c, const double* all_keys, bool whole, bool asc, py::handle first,
                          py::handle last, py::handle spec) {
    const bool increasing = asc || c.shares.size() == 1;
    const std::vector<std::size_t> on_path = path_nodes(c);
    py::list nodes = path_list(c, all_keys, asc, [&](std::size_t k) {
        const double v = all_keys[on_path[k]];
        return whole ? py::object(py::int_(static_cast<std::int64_t>(v))) : py::object(py::float_(v));
    });
    return gen_bins_of(nodes, increasing, increasing ? first : last, increasing ? last : first, false, spec);
}

// The target share: a number of bins above 1 becomes its reciprocal.
py::object target_share(py::object threshold_distr) {
    py::int_ one(1);
    if (!tvx::py_compare(threshold_distr, one, Py_GT)) return threshold_distr;
    PyObject* q = PyNumber_TrueDivide(one.ptr(), threshold_distr.ptr());
    if (!q) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(q);
}

}  // namespace

py::list trancate_by_distr(py::handle distr, py::handle min_distr) {
    Buffer shares = as_doubles(distr);
    std::vector<std::size_t> pos =
        K::legal_points(shares.data(), static_cast<std::size_t>(shares.size()), as_double(min_distr));
    return distr.attr("index").attr("take")(positions(pos)).attr("tolist")();
}

py::object shrink_distr(py::handle distr, py::handle ascendging, py::handle thv) {
    py::object index = distr.attr("index");
    Buffer shares = as_doubles(distr);
    Buffer keys = as_doubles(index);
    const std::size_t n = static_cast<std::size_t>(shares.size());
    double end_key = std::numeric_limits<double>::quiet_NaN();
    if (n > 0) end_key = as_double(tvx::py_truthy(ascendging) ? index.attr("max")() : index.attr("min")());
    std::vector<std::size_t> last;
    std::vector<double> run_share;
    K::shrink_runs(keys.data(), shares.data(), n, end_key, as_double(thv), last, run_share);
    py::object pd = py::module_::import("pandas");
    return pd.attr("Series")(py::array_t<double>(static_cast<py::ssize_t>(run_share.size()), run_share.data()),
                             py::arg("index") = index.attr("take")(positions(last)), py::arg("name") = "__weight");
}

py::object gen_connect_table(py::handle legal_points, py::handle distr, py::handle threshold_distr,
                             py::handle min_distr) {
    py::object index = distr.attr("index");
    const std::size_t n = py::len(index);
    py::dict table;
    if (n == 0) return table;
    Buffer shares = as_doubles(distr);  // a copy taken before the end node joins
    const bool increasing = py::bool_(index.attr("is_monotonic_increasing"));
    double end = end_node(as_double(increasing ? index.attr("max")() : index.attr("min")()), increasing);
    py::list keys = index.attr("tolist")();
    py::object positions = index.attr("get_indexer")(as_list(legal_points));
    std::vector<std::size_t> nodes;
    std::size_t k = 0;
    for (py::handle p : positions) {
        long v = p.cast<long>();
        if (v < 0) {
            PyErr_SetObject(PyExc_KeyError, as_list(legal_points)[k].ptr());
            throw py::error_already_set();
        }
        nodes.push_back(static_cast<std::size_t>(v));
        ++k;
    }
    distr.attr("loc").attr("__setitem__")(py::float_(end), py::float_(0.0));
    keys.append(py::float_(end));
    std::vector<K::Edge> edges;
    K::SearchStatus status;
    {
        TimeBudget budget;
        double target = as_double(threshold_distr), min_share = as_double(min_distr);
        tvx::GilReleased nogil;
        status = K::build_edges(shares.data(), n, nodes, target, min_share, K::SearchLimits{},
                                std::ref(budget), edges);
    }
    if (status != K::SearchStatus::Done) return py::none();
    for (const K::Edge& e : edges) table[py::make_tuple(keys[e.from], keys[e.to])] = py::float_(e.weight);
    return table;
}

py::list freq_cut(py::object data, py::object threshold_distr, py::object min_distr, py::object weight,
                  py::object spec_value, py::object ascending) {
    py::object pd = py::module_::import("pandas");
    data = tvx::decimal_values(data);
    weight = tvx::target_or_weight_numbers(weight);
    py::object distr, spec;
    const OwnDistribution kind = own_distribution(data, weight);
    switch (kind) {
        case OwnDistribution::Counted:
            distr = rounded_distribution(data, spec_value, spec);
            break;
        case OwnDistribution::Weighted:
            distr = weighted_rounded_distribution(data, weight, spec_value);
            if (!distr.is_none()) spec = attr("_spec_None")(distr.attr("index"), spec_value);
            break;
        case OwnDistribution::None:
            break;
    }
    bool own = distr && !distr.is_none();
    if (!own) {
        data = attr("auto_round_one")(data, py::arg("spec_value") = spec_value, py::arg("trunc_int") = false);
        distr = py::tuple(attr("value_counts_weight")(data, weight))[1];
        spec = attr("_spec_None")(distr.attr("index"), spec_value);
    }
    py::object target_obj = target_share(threshold_distr);

    const bool asc = tvx::py_truthy(ascending);
    py::object keys;
    Buffer all_shares, all_keys;
    if (own && tvx::none_replaced("tavix.Cutter", {"_spec_del"})) {
        // The distribution made here holds each value once, ascending: the special values are
        // dropped by position and the order is reversed for a descending cut, with no look-up
        // of the keys by label and no sort.
        py::object index = distr.attr("index");
        std::vector<std::int32_t> group = tvx::spec_codes(tvx::read_column(index), tvx::spec_matcher(spec));
        std::vector<py::ssize_t> kept;
        for (std::size_t i = 0; i < group.size(); ++i)
            if (group[i] < 0) kept.push_back(static_cast<py::ssize_t>(i));
        Buffer shares = as_doubles(distr);
        if (asc && kept.size() == group.size()) {
            // Every value kept in its own order: the distribution's index and shares as they are.
            keys = index;
            all_shares = shares;
        } else {
            if (!asc) std::reverse(kept.begin(), kept.end());
            keys = index.attr("take")(py::array_t<py::ssize_t>(static_cast<py::ssize_t>(kept.size()), kept.data()));
            all_shares = Buffer(static_cast<py::ssize_t>(kept.size()));
            for (std::size_t i = 0; i < kept.size(); ++i) all_shares.mutable_data()[i] = shares.data()[kept[i]];
        }
    } else {
        py::object as_series = pd.attr("Series")(distr.attr("index"), py::arg("index") = distr.attr("index"));
        py::object kept = attr("_spec_del")(as_series, spec);
        // Nothing set aside leaves the distribution as it is: no look-up of every key by label.
        if (py::len(kept) != py::len(distr)) distr = distr.attr("loc")[kept.attr("index")];
        distr = distr.attr("sort_index")(py::arg("ascending") = asc);
        keys = distr.attr("index");
        all_shares = as_doubles(distr);
    }
    all_keys = as_doubles(keys);
    const double target = py::float_(target_obj), min_share = as_double(min_distr);
    const CutSearch cut =
        search_cut(all_keys.data(), all_shares.data(), static_cast<std::size_t>(all_shares.size()), asc, target, min_share);
    const std::vector<std::size_t>& pos = cut.pos;
    // With the package's own labels and a distribution of float64 or int64 keys, none missing,
    // the labels are made from the keys as read here: the index gives its values as these
    // numbers, its least and greatest are its ends in the search order, and it is monotonic
    // increasing exactly when the search ascends or it holds one value.
    if (own && !cut.shares.empty() && tvx::none_replaced("tavix.Cutter", {"gen_bins"})) {
        py::array key_array = keys.attr("to_numpy")();
        const std::string kind = py::str(key_array.dtype());
        if (nodes_present(cut, all_keys.data()) && (kind == "float64" || kind == "int64"))
            return labels_from_keys(cut, all_keys.data(), kind == "int64", asc, key_array[py::int_(pos.front())],
                                    key_array[py::int_(pos.back())], spec);
    }
    const std::vector<std::size_t> on_path = path_nodes(cut);
    py::list node_keys = on_path.empty() ? py::list() : py::list(keys.attr("take")(positions(on_path)).attr("tolist")());
    // Until a coarsening, every key is a node: the index is the keys themselves, with no copy.
    const bool coarsened = pos.size() != static_cast<std::size_t>(all_shares.size());
    py::object final_distr = pd.attr("Series")(
        py::array_t<double>(static_cast<py::ssize_t>(cut.shares.size()), cut.shares.data()),
        py::arg("index") = coarsened ? keys.attr("take")(positions(pos)) : keys, py::arg("name") = distr.attr("name"));
    return attr("gen_bins")(path_list(cut, all_keys.data(), asc, [&](std::size_t k) { return node_keys[k]; }),
                            final_distr, spec);
}

py::object freq_cut_array(py::object values, py::object weights, py::object spec_value, py::object threshold_distr,
                          py::object min_distr, py::object ascending) {
    if (!tvx::none_replaced("tavix.Cutter", {"auto_round_one", "value_counts_weight", "_spec_del", "_spec_None",
                                             "gen_bins"}))
        return py::none();
    values = tvx::decimal_values(values);
    weights = tvx::target_or_weight_numbers(weights);
    py::object np = py::module_::import("numpy");
    auto plain = [&](py::handle a) {
        return py::isinstance<py::array>(a) && py::len(a.attr("shape")) == 1 &&
               tvx::py_truthy(a.attr("dtype").attr("__eq__")(np.attr("dtype")("float64")));
    };
    if (!plain(values) || !(weights.is_none() || plain(weights))) return py::none();
    const Buffer column = Buffer::ensure(values);
    Buffer weight_values;
    if (!weights.is_none()) {
        weight_values = Buffer::ensure(weights);
        if (weight_values.size() != column.size()) return py::none();
    }
    ArrayDistribution distr;
    if (!array_distribution(column, weights.is_none() ? nullptr : &weight_values, spec_value, distr))
        return py::none();
    py::object target_obj = target_share(threshold_distr);
    const bool asc = tvx::py_truthy(ascending);
    // The distribution holds each value once, ascending: the special values are dropped by
    // position and the order is reversed for a descending cut.
    const std::size_t m = distr.keys.size();
    std::vector<std::int32_t> group(m, -1);
    K::spec_group_codes(distr.keys.data(), m, tvx::spec_matcher(distr.spec), group.data());
    std::size_t n_kept = 0;
    for (std::size_t i = 0; i < m; ++i) n_kept += group[i] < 0 ? 1 : 0;
    std::vector<double> keys, shares;
    if (asc && n_kept == m) {
        // Every value kept in its own order: the distribution's own keys and shares.
        keys = std::move(distr.keys);
        shares = std::move(distr.shares);
    } else {
        std::vector<std::size_t> kept;
        kept.reserve(n_kept);
        for (std::size_t i = 0; i < m; ++i)
            if (group[i] < 0) kept.push_back(i);
        if (!asc) std::reverse(kept.begin(), kept.end());
        keys.resize(kept.size());
        shares.resize(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            keys[i] = distr.keys[kept[i]];
            shares[i] = distr.shares[kept[i]];
        }
    }
    const double target = py::float_(target_obj), min_share = as_double(min_distr);
    const CutSearch cut = search_cut(keys.data(), shares.data(), keys.size(), asc, target, min_share);
    if (cut.shares.empty() || !nodes_present(cut, keys.data())) return py::none();
    py::object float64 = np.attr("float64");
    return labels_from_keys(cut, keys.data(), false, asc, float64(keys[cut.pos.front()]), float64(keys[cut.pos.back()]),
                            distr.spec);
}

py::tuple freq_cut_data(py::object data, py::object threshold_distr, py::object min_distr, py::object weight,
                        py::object spec_value, py::object ascending) {
    data = tvx::decimal_values(data);
    py::object bins = attr("freq_cut")(data, threshold_distr, min_distr, weight, spec_value, ascending);
    py::tuple r = attr("cut_by_bins")(data, bins);
    return py::make_tuple(r[0], r[2]);
}

}  // namespace cutter
