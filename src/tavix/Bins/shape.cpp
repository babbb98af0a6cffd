// The two shape models of a variable's event rate: a weighted logistic regression (its slope gives
// the direction) and a weighted binomial model on the value and its square (its curvature gives
// the U shape, its vertex the turning point). Both models see a row only through its value, its
// target and its weight, so they are fitted on the rows grouped by (value, target) with the
// weights summed: the same likelihood, and so the same optimum, at the cost of the distinct values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernels/radix_order.hpp"
#include "optimal_internal.hpp"
#include "pyhelpers.hpp"
#include "shape.hpp"

namespace tvx::bins {

namespace {

// How the rows of x_ava sit in y and w: at the positions `rows` (an integer array, one entry per
// row of x_ava) where the caller knows them, otherwise at x_ava's row labels.
struct RowPairing {
    py::object rows;  // None: by label

    // The rows of `series` that pair with x_ava's rows, in x_ava's order.
    py::object at(py::object series, py::handle x_ava) const;
    // The same as a numpy array where the rows are known by position and the series holds plain
    // numbers (taken from its array, no series made); otherwise as `at`.
    py::object values_at(py::object series, py::handle x_ava) const;
    // The same for x_ava's rows taken in the order `order` (`reordered_x` holds them so).
    py::object reordered(py::object series, py::handle reordered_x, py::handle order) const {
        if (rows.is_none()) return series.attr("loc")[reordered_x.attr("index")];
        return series.attr("iloc")[rows[order]];
    }
};

// Where the rows themselves are fitted they enter in an order drawn from a fixed seed, so the same
// rows give the same model, and the same suggestion, run after run; the grouped fit does not
// depend on the order.
py::object seeded_order_of(py::handle rows) { return tvx::seeded_order(py::len(rows)); }

long distinct_count(py::object series) { return series.attr("nunique")().cast<long>(); }

// True when the targets of the fitted rows hold fewer than two classes: the logistic regression
// has no slope to find there (the library refuses such data), so the model gives its degenerate
// result, as for a single value.
bool one_class(py::handle targets) {
    py::object np = py::module_::import("numpy");
    return py::len(np.attr("unique")(np.attr("asarray")(targets))) < 2;
}

// `series` read at the row labels `rows`: the series itself when it is labelled by exactly those
// rows (what a selection by label would give), otherwise the selection by label.
py::object at_rows(py::object series, py::handle rows) {
    if (py::hasattr(series, "index")) {
        py::object index = series.attr("index");
        if (index.is(rows) || index.attr("equals")(rows).cast<bool>()) return series;
    }
    return series.attr("loc")[rows];
}

py::object RowPairing::at(py::object series, py::handle x_ava) const {
    if (rows.is_none()) return at_rows(series, x_ava.attr("index"));
    return series.attr("iloc")[rows];
}

py::object RowPairing::values_at(py::object series, py::handle x_ava) const {
    if (!rows.is_none()) {
        if (plain_numbers(series))
            return series.attr("to_numpy")().attr("take")(rows);
    }
    return at(series, x_ava);
}

}  // namespace

py::array_t<double> double_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

double shape_scale(const double* x, std::size_t n) {
    static const double largest_unscaled = std::ldexp(1.0, 64);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        if (std::isfinite(a) && a > largest) largest = a;
    }
    if (!(largest > largest_unscaled)) return 1.0;
    return std::ldexp(1.0, std::ilogb(largest));
}

double shape_scale_of(py::handle values) {
    Buffer v;
    try {
        v = float_values(values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return 1.0;
    }
    return shape_scale(v.data(), static_cast<std::size_t>(v.size()));
}

namespace {

// `values` divided by `scale`: the values themselves for 1.
py::object scaled(py::object values, double scale) {
    return scale == 1.0 ? values : values.attr("__truediv__")(py::float_(scale));
}

}  // namespace

bool shape_models_are_own() { return tvx::none_replaced("tavix.Bins", {"_get_gradient", "_U_style_map"}); }

namespace {

bool groupable_targets(py::handle y_dtype) {
    const std::string kind = py::str(y_dtype.attr("kind"));
    return kind == "i" || kind == "u" || kind == "f" || kind == "b";
}

}  // namespace

GroupedRows group_rows(const double* x, const double* y, const double* w, std::size_t n, py::handle y_dtype) {
    GroupedRows out;
    if (!groupable_targets(y_dtype)) return out;
    GroupedRowsBuilder groups;
    {
        tvx::GilReleased nogil;
        bool unit_weights = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(x[i]) || !(y[i] == 0.0 || y[i] == 1.0) || !std::isfinite(w[i])) return out;
            unit_weights = unit_weights && w[i] == 1.0;
        }
        if (unit_weights) {
            // Sums of ones are row counts, exact in any order: one counting sort of the values with
            // the events flagged, no gathering of rows. A group shows its value as its first row does.
            std::vector<std::uint8_t> events(n);
            for (std::size_t i = 0; i < n; ++i) events[i] = y[i] == 1.0;
            const kernels::ColumnCounts column = kernels::counts_of_values(x, events.data(), n);
            const kernels::KeyCounts& counted = column.counts;
            for (std::size_t g = 0; g < counted.keys.size(); ++g) {
                const double key = kernels::double_of_key(counted.keys[g], column.zero_sign);
                const double ones = counted.flagged[g];
                groups.add(key, counted.rows[g] > ones, counted.rows[g] - ones, ones > 0.0, ones);
            }
        } else {
            // Rows ordered by value, equal values in row order, so each group's weights are summed
            // in row order; the sorted keys tell the groups apart without reading the values again.
            std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]);
            for (std::size_t i = 0; i < n; ++i) keys[i] = kernels::ordered_key(x[i]);
            std::unique_ptr<std::int64_t[]> order(new std::int64_t[n]);
            kernels::rows_by_key(keys.get(), n, order.get());
            for (std::size_t start = 0; start < n;) {
                const double key = x[order[start]];
                double sum0 = 0.0, sum1 = 0.0;
                bool seen0 = false, seen1 = false;
                std::size_t end = start;
                for (; end < n && keys[end] == keys[start]; ++end) {
                    const std::int64_t r = order[end];
                    if (y[r] == 1.0) {
                        sum1 += w[r];
                        seen1 = true;
                    } else {
                        sum0 += w[r];
                        seen0 = true;
                    }
                }
                groups.add(key, seen0, sum0, seen1, sum1);
                start = end;
            }
        }
    }
    return groups.done(y_dtype);
}

GroupedRows GroupedRowsBuilder::done(py::handle y_dtype) {
    GroupedRows out;
    out.ok = true;
    out.distinct = distinct;
    out.x = tvx::owned_array(std::move(x));
    out.y = tvx::owned_array(std::move(y)).attr("astype")(y_dtype);
    out.w = tvx::owned_array(std::move(w));
    x.clear();
    y.clear();
    w.clear();
    return out;
}

namespace {

// y_rows and w_rows: series, or numpy arrays of their values.
GroupedRows group_series(py::handle x_ava, py::handle y_rows, py::handle w_rows) {
    py::object y_np = py::reinterpret_borrow<py::object>(y_rows);
    if (py::hasattr(y_np, "to_numpy")) y_np = y_np.attr("to_numpy")();
    if (!groupable_targets(y_np.attr("dtype"))) return GroupedRows{};
    Buffer xv = float_values(x_ava);
    Buffer yv = float_values(y_rows);
    Buffer wv = float_values(w_rows);
    const std::size_t n = static_cast<std::size_t>(xv.size());
    if (static_cast<std::size_t>(yv.size()) != n || static_cast<std::size_t>(wv.size()) != n) return GroupedRows{};
    return group_rows(xv.data(), yv.data(), wv.data(), n, y_np.attr("dtype"));
}

}  // namespace

py::object fit_logistic(py::handle X, py::handle y, py::handle w, bool finite) {
    py::object clf = bins_attr("linear_model").attr("LogisticRegression")();
    tvx::with_warnings_ignored([&] {
        tvx::with_sklearn_checks_skipped(finite, [&] { clf.attr("fit")(X, y, py::arg("sample_weight") = w); });
    });
    return clf;
}

bool finite_values(py::handle values, bool as_float32) {
    // a float32 array (the tree's values) is read in place: each value is its own float32 and double
    if (py::isinstance<py::array_t<float>>(values)) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        if (a.ndim() <= 2 && (a.flags() & py::array::c_style)) {
            const float* f = static_cast<const float*>(a.data());
            for (py::ssize_t i = 0; i < a.size(); ++i)
                if (!std::isfinite(f[i])) return false;
            return true;
        }
    }
    Buffer v = float_values(values);
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        const double d = v.data()[i];
        if (!std::isfinite(as_float32 ? static_cast<double>(static_cast<float>(d)) : d)) return false;
    }
    return true;
}

bool finite_groups(const GroupedRows& grouped) {
    return grouped.ok && finite_values(grouped.x) && finite_values(grouped.w);
}

py::object fit_binomial(py::handle y, py::handle X, py::handle w) {
    return tvx::with_warnings_ignored([&] {
        py::object family = bins_attr("Binomial")(bins_attr("logit")());
        py::object model = bins_attr("GLM")(y, X, py::arg("family") = family, py::arg("freq_weights") = w);
        return tvx::with_overflow_ignored([&] { return py::object(model.attr("fit")()); });
    });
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

namespace {

// Whether the model in a shape model's result reaches a caller as the module function returns it
// (fitted on the frames, its column named) or only its numbers are kept (fitted on plain arrays
// where the rows group: the same coefficients without the frames' cost).
enum class ModelUse { returned, numbers_only };

// `given`: x_ava's rows already grouped, or nullptr to group them here.
py::tuple gradient_fit(py::object x_ava, py::object y, py::object w, const RowPairing& pairing, ModelUse use,
                       const GroupedRows* given = nullptr) {
    GroupedRows grouped;
    if (given) grouped = *given;
    else if (py::len(x_ava) > 0) grouped = group_series(x_ava, pairing.values_at(y, x_ava), pairing.values_at(w, x_ava));
    const double scale = grouped.ok ? shape_scale_of(grouped.x) : shape_scale_of(x_ava);
    if (grouped.ok) grouped.x = scaled(grouped.x, scale);
    else x_ava = scaled(x_ava, scale);
    py::object clf;
    if (grouped.ok) {
        if (grouped.distinct < 2 || one_class(grouped.y)) return py::make_tuple(0, py::none());
        py::object X;
        if (use == ModelUse::returned) {
            py::object pd = py::module_::import("pandas");
            X = pd.attr("Series")(grouped.x, py::arg("name") = x_ava.attr("name")).attr("to_frame")();
        } else {
            X = grouped.x.attr("reshape")(-1, 1);
        }
        clf = fit_logistic(X, grouped.y, grouped.w, finite_groups(grouped));
    } else {
        py::object order = seeded_order_of(x_ava);
        py::object X = x_ava.attr("iloc")[order].attr("to_frame")();
        if (distinct_count(X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]) < 2)
            return py::make_tuple(0, py::none());
        py::object targets = pairing.reordered(y, X, order);
        if (one_class(targets)) return py::make_tuple(0, py::none());
        clf = fit_logistic(X, targets, pairing.reordered(w, X, order), false);
    }
    py::object slope = clf.attr("coef_")[py::make_tuple(0, 0)];
    if (scale != 1.0) return py::make_tuple(py::float_(py::float_(slope).cast<double>() / scale), clf);
    return py::make_tuple(py::float_(slope), clf);
}

py::tuple u_style_fit(py::object x_ava, py::object y, py::object w, const RowPairing& pairing, ModelUse use,
                      const GroupedRows* given = nullptr) {
    GroupedRows grouped;
    if (given) grouped = *given;
    else if (py::len(x_ava) > 0) grouped = group_series(x_ava, pairing.values_at(y, x_ava), pairing.values_at(w, x_ava));
    if (grouped.ok ? grouped.distinct < 2 : distinct_count(x_ava) < 2) return py::make_tuple(0, py::none(), py::none());
    // Fitted on the scaled values, the curvature and the vertex are taken back to the values' units.
    const double scale = grouped.ok ? shape_scale_of(grouped.x) : shape_scale_of(x_ava);
    if (grouped.ok) grouped.x = scaled(grouped.x, scale);
    else x_ava = scaled(x_ava, scale);
    auto result = [scale](double a, double b, py::object fitted) {
        return py::make_tuple(py::float_(a / scale / scale), py::float_(vertex_of(a, b) * scale), fitted);
    };
    if (grouped.ok && use == ModelUse::numbers_only) {
        // The table as the frame with its constant column converts to an array, where that table
        // has the constant column; the parameters are then (constant, x², x) by position.
        Buffer gx = Buffer::ensure(grouped.x);
        const std::size_t n = static_cast<std::size_t>(gx.size());
        if (!constant_dropped(gx.data(), n)) {
            py::object fitted = fit_binomial(grouped.y, quadratic_design(gx.data(), n), grouped.w);
            Buffer params = float_values(fitted.attr("params"));
            return result(params.data()[1], params.data()[2], fitted);
        }
    }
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
        py::object order = seeded_order_of(table);
        table = table.attr("iloc")[order];
        target = pairing.reordered(y, table, order);
        weights = pairing.reordered(w, table, order);
    }
    py::object fitted = fit_binomial(target, bins_attr("sm").attr("add_constant")(table), weights);
    py::object params = fitted.attr("params");
    return result(py::float_(params["x2"]).cast<double>(), py::float_(params["x"]).cast<double>(), fitted);
}

}  // namespace

py::tuple get_gradient(py::object x_ava, py::object y, py::object w) {
    return gradient_fit(x_ava, y, w, RowPairing{py::none()}, ModelUse::returned);
}

py::tuple u_style_map(py::object x_ava, py::object y, py::object w) {
    return u_style_fit(x_ava, y, w, RowPairing{py::none()}, ModelUse::returned);
}

py::tuple gradient_at(py::object x_ava, py::object y, py::object w, py::object rows) {
    return gradient_fit(x_ava, y, w, RowPairing{rows}, ModelUse::numbers_only);
}

py::tuple u_style_at(py::object x_ava, py::object y, py::object w, py::object rows) {
    return u_style_fit(x_ava, y, w, RowPairing{rows}, ModelUse::numbers_only);
}

py::tuple gradient_of_groups(py::object x_ava, const GroupedRows& grouped) {
    return gradient_fit(x_ava, py::none(), py::none(), RowPairing{py::none()}, ModelUse::numbers_only, &grouped);
}

py::tuple u_style_of_groups(py::object x_ava, const GroupedRows& grouped) {
    return u_style_fit(x_ava, py::none(), py::none(), RowPairing{py::none()}, ModelUse::numbers_only, &grouped);
}

double vertex_of(double a, double b) {
    // A curvature of exactly 0 gives an infinite (or undefined) vertex, as floating point does.
    return -b / (2.0 * a);  // IEEE division: no trap on 0
}

}  // namespace tvx::bins
