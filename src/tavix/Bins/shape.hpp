// The shape models on plain arrays, shared by the shape models themselves and the suggestion.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace tvx::bins {

namespace py = pybind11;

// Rows grouped by (value, target): one entry per pair present, values ascending (target 0 before
// 1), the target in the given dtype and the weights summed in row order. Only for finite values,
// targets 0/1 and finite weights; otherwise `ok` is false and the caller fits the rows themselves
// (so that what the fit refuses, it still refuses).
struct GroupedRows {
    bool ok = false;
    long distinct = 0;
    py::object x, y, w;  // numpy arrays
};
GroupedRows group_rows(const double* x, const double* y, const double* w, std::size_t n, py::handle y_dtype);

// GroupedRows as they are built, one value at a time in ascending order: its class-0 entry where
// `zeros` holds, then its class-1 entry where `ones` holds, each with its summed weight.
struct GroupedRowsBuilder {
    std::vector<double> x, y, w;
    long distinct = 0;
    void add(double value, bool zeros, double zero_weight, bool ones, double one_weight) {
        if (zeros) {
            x.push_back(value);
            y.push_back(0.0);
            w.push_back(zero_weight);
        }
        if (ones) {
            x.push_back(value);
            y.push_back(1.0);
            w.push_back(one_weight);
        }
        ++distinct;
    }
    // Room for `groups` distinct values (two entries each at most).
    void reserve(std::size_t groups) {
        x.reserve(2 * groups);
        y.reserve(2 * groups);
        w.reserve(2 * groups);
    }
    // The arrays, the target in `y_dtype`; the builder is emptied (its values handed over).
    GroupedRows done(py::handle y_dtype);
};

// _get_gradient and _U_style_map with y and w read at the positions `rows` (an integer array, the
// position in y and w of each row of x_ava) instead of at x_ava's row labels, for a caller that
// knows how the rows pair: labels that repeat would gather every row of a label. These four are
// for callers that keep only the numbers: where the rows group, the model in the result is
// fitted on plain arrays (no column names), with the same coefficients.
py::tuple gradient_at(py::object x_ava, py::object y, py::object w, py::object rows);
py::tuple u_style_at(py::object x_ava, py::object y, py::object w, py::object rows);
// The same two models on x_ava's rows grouped already (`grouped.ok`).
py::tuple gradient_of_groups(py::object x_ava, const GroupedRows& grouped);
py::tuple u_style_of_groups(py::object x_ava, const GroupedRows& grouped);

// The two fits as the shape models make them: the logistic regression with the library's default
// settings, and the binomial model with logit link and frequency weights. `finite`: the caller has
// checked X, y and w finite, so the library need not check them again (see
// with_sklearn_checks_skipped). Both ignore the library's warnings (see with_warnings_ignored).
py::object fit_logistic(py::handle X, py::handle y, py::handle w, bool finite);
py::object fit_binomial(py::handle y, py::handle X, py::handle w);
// Every value of an array or series finite, also once made a float32 where `as_float32` (the
// values that would overflow are found before numpy's cast warns of them).
bool finite_values(py::handle values, bool as_float32 = false);
// True when the grouped rows' values and weights are all finite (sums of finite weights may not
// be); their targets are 0/1 by construction.
bool finite_groups(const GroupedRows& grouped);

// True when adding the constant column to the table (x², x) would add none, because x² is a
// nonzero constant.
bool constant_dropped(const double* x, std::size_t n);
// The table (constant, x², x) as the regression library receives it from the frame: an (n, 3)
// array laid out column by column.
py::object quadratic_design(const double* x, std::size_t n);
// Values beyond about 1e150 have squares (and the fits' products of them) beyond the largest
// double, so the shape models fit and score such values divided by this power of two, the largest
// one not above their largest finite absolute value: exact, and every result is taken back to the
// values' own units. 1 for values of ordinary size, which are fitted as they are.
double shape_scale(const double* x, std::size_t n);
// The same for an array or series; 1 where its values cannot be read as numbers (the fit then
// meets them as it always did).
double shape_scale_of(py::handle values);
// The turning point of a + b x + c x² given c (`a2`) and b.
double vertex_of(double a2, double b);
// A float64 array holding a copy of `v`.
py::array_t<double> double_array(const std::vector<double>& v);

// Whether _get_gradient and _U_style_map are still the module's own (no stand-in in their place).
bool shape_models_are_own();

}  // namespace tvx::bins
