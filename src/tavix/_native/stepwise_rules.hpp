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

#include <optional>
#include <vector>

#include "kernels/column_span.hpp"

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

// ---------------------------------------------------------------- a design that would be singular
// A candidate variable whose column repeats what its model already holds (another variable, a
// constant, a combination of variables) makes the design singular: no fit has unique coefficients,
// and the logistic fit fails. Such a candidate is turned down before it is fitted, with a reason
// that names what it repeats. The design is judged over the rows that count in the fit (weight
// not 0), each column on its own scale (kernels::ColumnSpan).

// The span of the constant and a model's columns, over the rows that count, against which
// candidate columns are judged.
class ModelSpan {
public:
    // `columns`: the model's columns, `rows` values each, named by `labels`; `kept`: the rows that
    // count, ascending (empty: every row). A model column holding a missing value leaves every
    // candidate unjudged.
    ModelSpan(const std::vector<const double*>& columns, py::list labels, std::size_t rows,
              std::vector<std::size_t> kept);
    // The deletion reason of the candidate column (`rows` values) against the model: message
    // "0155" when it holds one value on every row, "0156" naming the one variable it repeats, "0157"
    // naming the variables it is a combination of. A null object when the candidate adds to the
    // span, or cannot be judged (a missing or infinite value): then the fit decides as it would.
    py::object reason(const double* candidate) const;

private:
    // The column over the rows that count: itself, or a gathered copy in `buffer`.
    const double* counted(const double* column, std::vector<double>& buffer) const;

    py::list labels_;
    std::vector<std::size_t> kept_;
    bool judged_ = true;
    kernels::ColumnSpan span_;
};

// A first look that spares the exact test of ModelSpan where it cannot find anything: for each row
// of `candidates` (a 2-d float64 array, one candidate column per row), whether its part outside
// the span of the columns of `model` (a 2-d float64 array, one column per model column, the
// constant included) is clearly above the bound of that test: its square above a millionth of the
// column's own (a variance inflation above a million stays in doubt). It is read off the cross
// products, whose rounding is far below that margin while every model column adds at least a
// millionth of its square to the others; for a model nearer to singular no candidate is clear,
// and the exact test decides them all. `squares`: the rows' sums of squares when the caller has
// them, or none. A list of truth values.
std::vector<bool> clearly_outside(py::handle model, py::handle candidates, py::handle squares);

// The rows whose weight is not 0 (ascending), an empty list when that is every row or there are no
// weights (none); nothing when no row counts, or the weights are not `rows` numbers (the fit then
// fails as it would).
std::optional<std::vector<std::size_t>> rows_that_count(py::handle weights, std::size_t rows);

// ModelSpan's reason for the column `candidate` of the table X against its columns `rest` (a list
// of labels), over the rows whose `weights` (none: every row) are not 0. A null object as well
// when a column is not numbers or holds a missing or infinite value (the fit then fails as it
// would), or a label names no column of X.
py::object repeated_column_reason(py::handle X, py::handle rest, py::handle candidate, py::handle weights);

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
