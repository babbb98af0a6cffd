// The two shape models of a variable's event rate: a weighted logistic regression (its slope gives
// the direction) and a weighted binomial model on the value and its square (its curvature gives
// the U shape, its vertex the turning point). Both models see a row only through its value, its
// target and its weight, so they are fitted on the rows grouped by (value, target) with the
// weights summed: the same likelihood, and so the same optimum, at the cost of the distinct values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"
#include "shape.hpp"

namespace tvx::bins {

namespace {

// Where the rows themselves are fitted they enter in an order drawn from a fixed seed, so the same
// rows give the same model, and the same suggestion, run after run; the grouped fit does not
// depend on the order.
py::object shuffled(py::object table) { return table.attr("iloc")[tvx::seeded_order(py::len(table))]; }

long distinct_count(py::object series) { return series.attr("nunique")().cast<long>(); }

// The functions registered as _get_gradient and _U_style_map, so the suggestion can tell them
// from stand-ins.
PyObject* registered_gradient = nullptr;
PyObject* registered_u_style = nullptr;

// `series` read at the row labels `rows`: the series itself when it is labelled by exactly those
// rows (what a selection by label would give), otherwise the selection by label.
py::object at_rows(py::object series, py::handle rows) {
    if (py::hasattr(series, "index")) {
        py::object index = series.attr("index");
        if (index.is(rows) || index.attr("equals")(rows).cast<bool>()) return series;
    }
    return series.attr("loc")[rows];
}

py::array_t<double> double_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Row positions of finite values in ascending order of value, equal values (0 and -0 alike) in
// row order: a stable radix sort of the values' order-preserving bit patterns.
std::vector<std::uint32_t> rows_by_value(const double* x, std::size_t n) {
    struct Item {
        std::uint64_t key;
        std::uint32_t row;
    };
    std::vector<Item> a(n), b(n);
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i] == 0.0 ? 0.0 : x[i];
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        bits = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
        a[i] = Item{bits, static_cast<std::uint32_t>(i)};
        all_or |= bits;
        all_and &= bits;
    }
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    std::vector<std::size_t> count(kBuckets);
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        const std::uint64_t mask = (kBuckets - 1) << shift;
        if (((all_or ^ all_and) & mask) == 0) continue;  // every key has this digit
        std::fill(count.begin(), count.end(), 0);
        for (const Item& it : a) ++count[(it.key >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        for (const Item& it : a) b[count[(it.key >> shift) & (kBuckets - 1)]++] = it;
        a.swap(b);
    }
    std::vector<std::uint32_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = a[i].row;
    return rows;
}

}  // namespace

void remember_shape_models(py::module_& m) {
    registered_gradient = m.attr("_get_gradient").ptr();
    registered_u_style = m.attr("_U_style_map").ptr();
    Py_XINCREF(registered_gradient);
    Py_XINCREF(registered_u_style);
}

bool shape_models_are_own() {
    return registered_gradient && registered_u_style && bins_attr("_get_gradient").ptr() == registered_gradient &&
           bins_attr("_U_style_map").ptr() == registered_u_style;
}

namespace {

bool groupable_targets(py::handle y_dtype) {
    const std::string kind = py::str(y_dtype.attr("kind"));
    return kind == "i" || kind == "u" || kind == "f" || kind == "b";
}

}  // namespace

GroupedRows group_rows(const double* x, const double* y, const double* w, std::size_t n, py::handle y_dtype) {
    GroupedRows out;
    if (!groupable_targets(y_dtype)) return out;
    std::vector<double> gx, gy, gw;
    std::size_t distinct = 0;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(x[i]) || !(y[i] == 0.0 || y[i] == 1.0) || !std::isfinite(w[i])) return out;
        // Rows ordered by value, equal values in row order, so each group's weights are summed
        // in row order.
        const std::vector<std::uint32_t> order = rows_by_value(x, n);
        for (std::size_t start = 0; start < n;) {
            const double key = x[order[start]];
            double sum0 = 0.0, sum1 = 0.0;
            bool seen0 = false, seen1 = false;
            std::size_t end = start;
            for (; end < n && x[order[end]] == key; ++end) {
                const std::uint32_t r = order[end];
                if (y[r] == 1.0) {
                    sum1 += w[r];
                    seen1 = true;
                } else {
                    sum0 += w[r];
                    seen0 = true;
                }
            }
            if (seen0) {
                gx.push_back(key);
                gy.push_back(0.0);
                gw.push_back(sum0);
            }
            if (seen1) {
                gx.push_back(key);
                gy.push_back(1.0);
                gw.push_back(sum1);
            }
            ++distinct;
            start = end;
        }
    }
    out.ok = true;
    out.distinct = static_cast<long>(distinct);
    out.x = double_array(gx);
    out.y = double_array(gy).attr("astype")(y_dtype);
    out.w = double_array(gw);
    return out;
}

namespace {

GroupedRows group_series(py::handle x_ava, py::handle y_rows, py::handle w_rows) {
    py::object y_np = py::reinterpret_borrow<py::object>(y_rows).attr("to_numpy")();
    if (!groupable_targets(y_np.attr("dtype"))) return GroupedRows{};
    Buffer xv = float_values(x_ava);
    Buffer yv = float_values(y_rows);
    Buffer wv = float_values(w_rows);
    const std::size_t n = static_cast<std::size_t>(xv.size());
    if (static_cast<std::size_t>(yv.size()) != n || static_cast<std::size_t>(wv.size()) != n) return GroupedRows{};
    return group_rows(xv.data(), yv.data(), wv.data(), n, y_np.attr("dtype"));
}

}  // namespace

py::object fit_logistic(py::handle X, py::handle y, py::handle w) {
    py::object clf = bins_attr("linear_model").attr("LogisticRegression")();
    clf.attr("fit")(X, y, py::arg("sample_weight") = w);
    return clf;
}

py::object fit_binomial(py::handle y, py::handle X, py::handle w) {
    py::object family = bins_attr("Binomial")(bins_attr("logit")());
    py::object model = bins_attr("GLM")(y, X, py::arg("family") = family, py::arg("freq_weights") = w);
    return model.attr("fit")();
}

bool constant_dropped(const double* x, std::size_t n) {
    // add_constant adds no constant column when a column of the table is constant and not all 0;
    // the values column never is (it holds two distinct values at least), its square may be.
    if (n == 0) return false;
    const double first = x[0] * x[0];
    bool nonzero = first != 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double sq = x[i] * x[i];
        if (sq != first) return false;
        nonzero = nonzero || sq != 0.0;
    }
    return nonzero;
}

py::object quadratic_design(const double* x, std::size_t n) {
    // Laid out column by column, as the table with the constant column added converts to an array,
    // so that every product of the fit and of the prediction runs as it does on that table.
    py::array_t<double> cols({static_cast<py::ssize_t>(3), static_cast<py::ssize_t>(n)});
    double* c = cols.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
        c[i] = 1.0;
        c[n + i] = x[i] * x[i];
        c[2 * n + i] = x[i];
    }
    return cols.attr("T");
}

py::tuple get_gradient(py::object x_ava, py::object y, py::object w) {
    py::object rows = x_ava.attr("index");
    GroupedRows grouped;
    if (py::len(x_ava) > 0) grouped = group_series(x_ava, at_rows(y, rows), at_rows(w, rows));
    py::object clf;
    if (grouped.ok) {
        if (grouped.distinct < 2) return py::make_tuple(0, py::none());
        py::object pd = py::module_::import("pandas");
        py::object X = pd.attr("Series")(grouped.x, py::arg("name") = x_ava.attr("name")).attr("to_frame")();
        clf = fit_logistic(X, grouped.y, grouped.w);
    } else {
        py::object X = shuffled(x_ava).attr("to_frame")();
        if (distinct_count(X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]) < 2)
            return py::make_tuple(0, py::none());
        py::object shuffled_rows = X.attr("index");
        clf = fit_logistic(X, y.attr("loc")[shuffled_rows], w.attr("loc")[shuffled_rows]);
    }
    py::object slope = clf.attr("coef_")[py::make_tuple(0, 0)];
    return py::make_tuple(py::float_(slope), clf);
}

py::tuple u_style_map(py::object x_ava, py::object y, py::object w) {
    py::object rows = x_ava.attr("index");
    GroupedRows grouped;
    if (py::len(x_ava) > 0) grouped = group_series(x_ava, at_rows(y, rows), at_rows(w, rows));
    if (grouped.ok ? grouped.distinct < 2 : distinct_count(x_ava) < 2) return py::make_tuple(0, py::none(), py::none());
    py::object pd = py::module_::import("pandas");
    py::object target, weights, values;
    if (grouped.ok) {
        values = pd.attr("Series")(grouped.x);
        target = grouped.y;
        weights = grouped.w;
    } else {
        values = x_ava;
    }
    py::dict columns;
    columns["x2"] = values * values;
    columns["x"] = values;
    py::object table = pd.attr("DataFrame")(columns, py::arg("index") = values.attr("index"));
    if (!grouped.ok) {
        table = shuffled(table);
        py::object shuffled_rows = table.attr("index");
        target = y.attr("loc")[shuffled_rows];
        weights = w.attr("loc")[shuffled_rows];
    }
    py::object fitted = fit_binomial(target, bins_attr("sm").attr("add_constant")(table), weights);
    py::object params = fitted.attr("params");
    const double a = py::float_(params["x2"]).cast<double>();
    const double b = py::float_(params["x"]).cast<double>();
    return py::make_tuple(py::float_(a), py::float_(vertex_of(a, b)), fitted);
}

double vertex_of(double a, double b) {
    // A curvature of exactly 0 gives an infinite (or undefined) vertex, as floating point does.
    return -b / (2.0 * a);  // IEEE division: no trap on 0
}

}  // namespace tvx::bins
