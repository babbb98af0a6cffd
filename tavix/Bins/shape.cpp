// The two shape models of a variable's event rate: a weighted logistic regression (its slope gives
// the direction) and a weighted binomial model on the value and its square (its curvature gives
// the U shape, its vertex the turning point). Rows enter in a random order drawn from a fixed seed,
// so the same rows give the same models, and the same suggestion, run after run.
#include <limits>

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

namespace {

py::object shuffled(py::object table) {
    return table.attr("iloc")[tvx::seeded_order(py::len(table))];
}

long distinct_count(py::object series) { return series.attr("nunique")().cast<long>(); }

}  // namespace

py::tuple get_gradient(py::object x_ava, py::object y, py::object w) {
    py::object X = shuffled(x_ava).attr("to_frame")();
    if (distinct_count(X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]) < 2)
        return py::make_tuple(0, py::none());
    py::object rows = X.attr("index");
    py::object clf = bins_attr("linear_model").attr("LogisticRegression")();
    clf.attr("fit")(X, y.attr("loc")[rows], py::arg("sample_weight") = w.attr("loc")[rows]);
    py::object slope = clf.attr("coef_")[py::make_tuple(0, 0)];
    return py::make_tuple(py::float_(slope), clf);
}

py::tuple u_style_map(py::object x_ava, py::object y, py::object w) {
    if (distinct_count(x_ava) < 2) return py::make_tuple(0, py::none(), py::none());
    py::object pd = py::module_::import("pandas");
    py::dict columns;
    columns["x2"] = x_ava * x_ava;
    columns["x"] = x_ava;
    py::object table = pd.attr("DataFrame")(columns, py::arg("index") = x_ava.attr("index"));
    table = shuffled(table);
    py::object X = bins_attr("sm").attr("add_constant")(table);
    py::object rows = X.attr("index");
    py::object family = bins_attr("Binomial")(bins_attr("logit")());
    py::object model = bins_attr("GLM")(y.attr("loc")[rows], X, py::arg("family") = family,
                                        py::arg("freq_weights") = w.attr("loc")[rows]);
    py::object fitted = model.attr("fit")();
    py::object params = fitted.attr("params");
    const double a = py::float_(params["x2"]).cast<double>();
    const double b = py::float_(params["x"]).cast<double>();
    // A curvature of exactly 0 gives an infinite (or undefined) vertex, as floating point does.
    const double vertex = -b / (2.0 * a);  // IEEE division: no trap on 0
    return py::make_tuple(py::float_(a), py::float_(vertex), fitted);
}

}  // namespace tvx::bins
