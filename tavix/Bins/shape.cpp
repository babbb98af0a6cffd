// The two shape models of a variable's event rate: a weighted logistic regression (its slope gives
// the direction) and a weighted binomial model on the value and its square (its curvature gives
// the U shape, its vertex the turning point). Both models see a row only through its value, its
// target and its weight, so they are fitted on the rows grouped by (value, target) with the
// weights summed: the same likelihood, and so the same optimum, at the cost of the distinct values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

namespace {

// The rows' order is drawn as before, so numpy's process-wide generator moves on alike; the
// grouped fit itself does not depend on the order.
py::object draw_order(py::ssize_t n) {
    return py::module_::import("numpy").attr("random").attr("permutation")(n);
}

py::object shuffled(py::object table) { return table.attr("iloc")[draw_order(py::len(table))]; }

long distinct_count(py::object series) { return series.attr("nunique")().cast<long>(); }

// Rows grouped by (value, target): one entry per pair present, the target in its own dtype and
// the summed weight. Only for finite values, targets 0/1 and finite weights; otherwise `ok` is
// false and the caller fits the rows themselves (so that what the fit refuses, it still refuses).
struct GroupedRows {
    bool ok = false;
    long distinct = 0;
    py::object x, y, w;  // numpy arrays
};

GroupedRows group_rows(py::handle x_ava, py::handle y_rows, py::handle w_rows) {
    GroupedRows out;
    py::object np = py::module_::import("numpy");
    py::object y_np = py::reinterpret_borrow<py::object>(y_rows).attr("to_numpy")();
    const std::string kind = py::str(y_np.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return out;
    Buffer xv = float_values(x_ava);
    Buffer yv = float_values(y_rows);
    Buffer wv = float_values(w_rows);
    const std::size_t n = static_cast<std::size_t>(xv.size());
    if (static_cast<std::size_t>(yv.size()) != n || static_cast<std::size_t>(wv.size()) != n) return out;
    const double* x = xv.data();
    const double* y = yv.data();
    const double* w = wv.data();
    std::vector<double> keys;
    std::vector<double> sums0, sums1;
    std::vector<std::uint8_t> seen0, seen1;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(x[i]) || !(y[i] == 0.0 || y[i] == 1.0) || !std::isfinite(w[i])) return out;
        keys.assign(x, x + n);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        const std::size_t k = keys.size();
        sums0.assign(k, 0.0);
        sums1.assign(k, 0.0);
        seen0.assign(k, 0);
        seen1.assign(k, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t g = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), x[i]) - keys.begin());
            if (y[i] == 1.0) {
                sums1[g] += w[i];
                seen1[g] = 1;
            } else {
                sums0[g] += w[i];
                seen0[g] = 1;
            }
        }
    }
    std::vector<double> gx, gy, gw;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        if (seen0[g]) {
            gx.push_back(keys[g]);
            gy.push_back(0.0);
            gw.push_back(sums0[g]);
        }
        if (seen1[g]) {
            gx.push_back(keys[g]);
            gy.push_back(1.0);
            gw.push_back(sums1[g]);
        }
    }
    auto array = [](const std::vector<double>& v) {
        return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
    };
    out.ok = true;
    out.distinct = static_cast<long>(keys.size());
    out.x = array(gx);
    out.y = array(gy).attr("astype")(y_np.attr("dtype"));
    out.w = array(gw);
    return out;
}

}  // namespace

py::tuple get_gradient(py::object x_ava, py::object y, py::object w) {
    py::object order = draw_order(py::len(x_ava));
    py::object rows = x_ava.attr("index");
    py::object clf = bins_attr("linear_model").attr("LogisticRegression")();
    GroupedRows grouped;
    if (py::len(x_ava) > 0) grouped = group_rows(x_ava, y.attr("loc")[rows], w.attr("loc")[rows]);
    if (grouped.ok) {
        if (grouped.distinct < 2) return py::make_tuple(0, py::none());
        py::object pd = py::module_::import("pandas");
        py::object X = pd.attr("Series")(grouped.x, py::arg("name") = x_ava.attr("name")).attr("to_frame")();
        clf.attr("fit")(X, grouped.y, py::arg("sample_weight") = grouped.w);
    } else {
        py::object X = x_ava.attr("iloc")[order].attr("to_frame")();
        if (distinct_count(X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]) < 2)
            return py::make_tuple(0, py::none());
        py::object shuffled_rows = X.attr("index");
        clf.attr("fit")(X, y.attr("loc")[shuffled_rows], py::arg("sample_weight") = w.attr("loc")[shuffled_rows]);
    }
    py::object slope = clf.attr("coef_")[py::make_tuple(0, 0)];
    return py::make_tuple(py::float_(slope), clf);
}

py::tuple u_style_map(py::object x_ava, py::object y, py::object w) {
    py::object rows = x_ava.attr("index");
    GroupedRows grouped;
    if (py::len(x_ava) > 0) grouped = group_rows(x_ava, y.attr("loc")[rows], w.attr("loc")[rows]);
    if (grouped.ok ? grouped.distinct < 2 : distinct_count(x_ava) < 2) return py::make_tuple(0, py::none(), py::none());
    py::object pd = py::module_::import("pandas");
    py::object target, weights, values;
    if (grouped.ok) {
        draw_order(py::len(x_ava));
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
    py::object X = bins_attr("sm").attr("add_constant")(table);
    py::object family = bins_attr("Binomial")(bins_attr("logit")());
    py::object model = bins_attr("GLM")(target, X, py::arg("family") = family, py::arg("freq_weights") = weights);
    py::object fitted = model.attr("fit")();
    py::object params = fitted.attr("params");
    const double a = py::float_(params["x2"]).cast<double>();
    const double b = py::float_(params["x"]).cast<double>();
    // A curvature of exactly 0 gives an infinite (or undefined) vertex, as floating point does.
    const double vertex = -b / (2.0 * a);  // IEEE division: no trap on 0
    return py::make_tuple(py::float_(a), py::float_(vertex), fitted);
}

}  // namespace tvx::bins
