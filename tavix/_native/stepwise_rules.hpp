// Rules that both stepwise regressions (Pathfit and PathfitPool) follow. The limits on signs,
// p-values and variance inflation: whether a candidate model's coefficients and p-values keep them,
// and which of them the forced variables already break on their own (those are exempt in every
// later candidate). And the information criteria as a selection measure, negated so that larger
// is better, and shown to the user with their usual positive sign.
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

// ---------------------------------------------------------------- the logistic target

// y_label leaves the target as it is: none, or "unevent" 0 and "event" 1 (the "event" entry is
// read only when "unevent" already means 0).
bool target_as_is(py::handle y_label);
// The target with every value recoded by trans_y(value, y_label=y_label), asked once per distinct
// value and spread over the rows (no Python object per row); row labels and name kept.
py::object recoded_target(py::handle y, py::handle y_label, py::handle trans_y);

// ---------------------------------------------------------------- information criteria

// `measure` is the text "aic" or "bic".
bool is_criterion(py::handle measure);
// The fit's aic or bic times -1 when `measure` names one; a null object for any other measure.
py::object criterion_measure(py::handle measure, py::handle fitted);
// A selection measure as the user reads it: times -1 again for a criterion, as it is otherwise.
py::object shown_measure(py::handle measure, py::handle value);
// "<measure> = <shown value>": the current measure in the round records and messages.
py::object measure_text(py::handle measure, py::handle value);
// The deletion reason of a model whose measure `perf` does not beat `current`: message "0076" with
// both criteria shown positive, or "0077" with the measures as they are.
py::object measure_reason(py::handle measure, py::handle perf, py::handle current);

}  // namespace tvx
