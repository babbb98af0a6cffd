// The limits of the stepwise regressions (Pathfit and PathfitPool) on signs, p-values and variance
// inflation: whether a candidate model's coefficients and p-values keep them, and which of them the
// forced variables already break on their own (those are exempt in every later candidate).
// `coefs`, `pvalues` and `vif_factors` are series (anything with items() giving (name, value) in
// order), the intercept named "const". Every comparison is the interpreter's, so a missing value
// (NaN) neither keeps a limit nor counts as breaking one.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx {

namespace py = pybind11;

// Every coefficient named in `wanted` and not in `exempt` lies strictly on the side `op` of 0
// (Py_GT: above, Py_LT: below); true when `wanted` is empty or names none of them.
bool signs_hold(py::handle coefs, py::handle wanted, py::handle exempt, int op);

// Every p-value but the intercept's and those named in `exempt` is at most `limit`; true when
// `limit` is none.
bool pvalues_hold(py::handle pvalues, py::handle limit, py::handle exempt);

// Sets the three exemption lists (given_large_vif_cols, given_large_pvalue_cols,
// coef_incorret_cols) to new empty lists, as every search starts.
void reset_exemptions(py::handle self);

// The names whose p-value is above `limit` (strictly), the intercept left out, in parameter order.
py::list pvalues_above(py::handle pvalues, py::handle limit);

// The names whose variance inflation factor is above `limit` (strictly), in order.
py::list vifs_above(py::handle vif_factors, py::handle limit);

// Appends to `out` (out.append), in parameter order, each name whose coefficient contradicts its
// entry in the mapping `coef_sign`: below 0 under the text "+", above 0 under "-". A coefficient of
// exactly 0, a name without an entry and any other entry value are never listed. Names appended
// before a failure stay appended.
void append_wrong_signs(py::handle out, py::handle coefs, py::handle coef_sign);

}  // namespace tvx
