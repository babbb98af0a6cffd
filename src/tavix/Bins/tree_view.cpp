// What the node-reduction tree sees of a variable: the library's classifier reads its values as
// 32-bit floats, which hold far fewer values apart than an int64 or a float64, and none beyond
// about ±3.4e38. Where that view merges values the variable holds apart, or loses them to
// overflow, the variable is named with the fix; where it leaves the tree no value at all, the
// variable is refused by name before the classifier fails with its own words.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

namespace {

long this_process() {
#ifndef _WIN32
    return static_cast<long>(getpid());
#else
    return 0;
#endif
}

// The holders of this thread, innermost last. A child forked from this thread inherits them with
// its parent's process id, and so prints its lines itself.
thread_local std::vector<HeldLines*> holders;

HeldLines* innermost_holder() {
    const long me = this_process();
    for (auto it = holders.rbegin(); it != holders.rend(); ++it)
        if ((*it)->process() == me) return *it;
    return nullptr;
}

// A double as numpy casts it to float32: rounded to nearest, and infinite from the halfway point
// between the largest float32 and 2**128 on (a plain cast of such a double is undefined).
float as_float32(double v) {
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2**128 - 2**103
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v >= kOverflow) return std::numeric_limits<float>::infinity();
    if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

struct TreeView {
    std::size_t values = 0;    // distinct finite values outside the special values
    std::size_t overflow = 0;  // of them, infinite as float32
    std::size_t apart = 0;     // distinct float32 values of the others
};

// The distinct values are the keys of the per-value tables without the special values: those the
// construction keeps where it made them, else the index of distr_esv.
py::object distinct_values(py::object self) {
    SearchState* state = SearchState::of(self);
    OwnTables* own = state ? state->own_tables() : nullptr;
    if (own && own->standing && !own->index_values.is_none()) return own->index_values;
    return self.attr("distr_esv").attr("index").attr("to_numpy")();
}

// None where the values are of a kind other than numbers (the tree then meets them as it always did).
std::optional<TreeView> tree_view(py::object self) {
    py::object np = loaded_module("numpy");
    py::array keys = np.attr("asarray")(distinct_values(self));
    const char kind = keys.dtype().kind();
    if (keys.ndim() != 1 || (kind != 'i' && kind != 'u' && kind != 'f')) return std::nullopt;
    std::vector<float> view;
    TreeView out;
    auto count = [&](auto* v, py::ssize_t n, auto to_float32, auto finite) {
        tvx::GilReleased nogil;
        view.reserve(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!finite(v[i])) continue;
            ++out.values;
            const float f = to_float32(v[i]);
            if (std::isinf(f)) ++out.overflow;
            else view.push_back(f);
        }
        std::sort(view.begin(), view.end());
        out.apart = static_cast<std::size_t>(std::unique(view.begin(), view.end()) - view.begin());
    };
    // integers go to float32 as numpy casts them, in one rounding (not through a double)
    if (kind == 'i') {
        auto v = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(keys);
        if (!v) throw py::error_already_set();
        count(v.data(), v.size(), [](std::int64_t x) { return static_cast<float>(x); }, [](std::int64_t) { return true; });
    } else if (kind == 'u') {
        auto v = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(keys);
        if (!v) throw py::error_already_set();
        count(v.data(), v.size(), [](std::uint64_t x) { return static_cast<float>(x); }, [](std::uint64_t) { return true; });
    } else {
        auto v = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(keys);
        if (!v) throw py::error_already_set();
        count(v.data(), v.size(), as_float32, [](double x) { return std::isfinite(x); });
    }
    return out;
}

}  // namespace

HeldLines::HeldLines(bool discard) : process_(this_process()), discard_(discard) { holders.push_back(this); }

HeldLines::~HeldLines() {
    auto it = std::find(holders.begin(), holders.end(), this);
    if (it != holders.end()) holders.erase(it);
}

void HeldLines::keep(py::object line) {
    for (const py::object& held : lines_)
        if (held.equal(line)) return;
    lines_.push_back(std::move(line));
}

void HeldLines::say(py::object line) {
    if (HeldLines* holder = innermost_holder()) holder->keep(std::move(line));
    else tvx::print_line(line);
}

void HeldLines::release() {
    auto it = std::find(holders.begin(), holders.end(), this);
    if (it != holders.end()) holders.erase(it);
    std::vector<py::object> lines = std::move(lines_);
    lines_.clear();
    if (discard_) return;
    for (py::object& line : lines) say(std::move(line));
}

void check_tree_view(py::object self) {
    const std::optional<TreeView> view = tree_view(self);
    if (!view || view->values == 0) return;
    py::object name = self.attr("x").attr("name");
    if (view->overflow == view->values)
        raise(PyExc_ValueError, msgn("bins_tree_no_value", py::make_tuple(name, view->values)));
    const std::size_t kept = view->values - view->overflow;
    if (view->apart == kept && view->overflow == 0) return;
    py::list lost;
    if (view->apart < kept) lost.append(msgn("bins_tree_merges", py::make_tuple(kept, view->apart)));
    if (view->overflow > 0) {
        const std::string key = counted("bins_tree_overflows", static_cast<long long>(view->overflow));
        lost.append(msgn(key.c_str(), py::make_tuple(view->overflow, view->values)));
    }
    HeldLines::say(msgn("bins_tree_view", py::make_tuple(name, py::str("; ").attr("join")(lost))));
}

}  // namespace tvx::bins
