/*
 * Checks stepwise-regression limits on pandas-like series with the interpreter's own equality and
 * comparison. Also turns down, before fitting, a candidate whose column adds nothing to its model.
 * repeated_column_reason drives that test: rows_that_count picks the rows with a weight, a design
 * array is built with the constant first, and clearly_outside screens the candidate cheaply
 * through cross products. Only a candidate not cleared that way goes to ModelSpan, whose reason
 * reads the exact answer from kernels::ColumnSpan. The criterion helpers negate aic and bic so
 * that larger is better inside the search, and negate them again for display.
 */
#include "stepwise_rules.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "pyhelpers.hpp"

namespace tvx {

namespace {

// The intercept is recognised only by the exact name "const".
bool is_intercept(py::handle name) { return py_equal(name, py::str("const")); }

py::list names_above(py::handle values, py::handle limit, bool skip_intercept) {
    py::list above;
    for (auto item : values.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (skip_intercept && is_intercept(kv[0])) continue;
        // Only values strictly above the limit are listed, so a value equal to the limit is not.
        if (py_compare(kv[1], limit, Py_GT)) above.append(kv[0]);
    }
    return above;
}

}  // namespace

bool signs_hold(py::handle coefs, py::handle wanted, py::handle exempt, int op) {
    // An empty wanted list returns before any coefficient is read.
    if (py::len(wanted) == 0) return true;
    py::int_ zero(0);
    for (auto item : coefs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // A coefficient fails when it is wanted, not exempt and not strictly on side op. For
        // example, under Py_GT a coefficient of exactly 0 fails.
        if (py_contains(wanted, kv[0]) && !py_contains(exempt, kv[0]) && !py_compare(kv[1], zero, op)) return false;
    }
    return true;
}

bool pvalues_hold(py::handle pvalues, py::handle limit, py::handle exempt) {
    if (limit.is_none()) return true;
    for (auto item : pvalues.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (is_intercept(kv[0]) || py_contains(exempt, kv[0])) continue;
        // The test is p <= limit, so a p-value equal to the limit still holds. With limit 0.05, a
        // p-value of 0.05 passes and 0.0501 fails.
        if (!py_compare(kv[1], limit, Py_LE)) return false;
    }
    return true;
}

void reset_exemptions(py::handle self) {
    // New list objects are assigned instead of clearing the old ones, so a list a caller kept from
    // an earlier search is left unchanged.
    py::setattr(self, "given_large_vif_cols", py::list());
    py::setattr(self, "given_large_pvalue_cols", py::list());
    py::setattr(self, "coef_incorret_cols", py::list());
}

py::list pvalues_above(py::handle pvalues, py::handle limit) { return names_above(pvalues, limit, true); }

py::list vifs_above(py::handle vif_factors, py::handle limit) { return names_above(vif_factors, limit, false); }

void append_wrong_signs(py::handle out, py::handle coefs, py::handle coef_sign) {
    py::int_ zero(0);
    for (auto item : coefs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // coef_sign is indexed only after this membership check, so a name without an entry never
        // raises a KeyError.
        if (!py_contains(coef_sign, kv[0])) continue;
        py::object sign = coef_sign[kv[0]];
        if ((is_text(sign, "+") && py_compare(kv[1], zero, Py_LT)) || (is_text(sign, "-") && py_compare(kv[1], zero, Py_GT)))
            out.attr("append")(kv[0]);
    }
}

bool target_as_is(py::handle y_label) {
    return y_label.is_none() ||
           (py_equal(y_label[py::str("unevent")], py::int_(0)) && py_equal(y_label[py::str("event")], py::int_(1)));
}

py::object recoded_target(py::handle y, py::handle y_label, py::handle trans_y) {
    py::object pd = py::module_::import("pandas");
    // use_na_sentinel=False makes a missing value a category of its own. trans_y is then asked
    // about it too, and every code indexes into the table.
    py::tuple fact = pd.attr("factorize")(y, py::arg("use_na_sentinel") = false);
    py::list coded;
    // trans_y runs once per distinct value, in order of first appearance. For example, y = [b, a,
    // b] gives codes [0, 1, 0] and uniques [b, a], so two calls build the table.
    for (auto value : fact[1]) coded.append(trans_y(value, py::arg("y_label") = y_label));
    py::object table = py::module_::import("numpy").attr("asarray")(coded);
    // Indexing the table by the codes spreads each recoded value over its rows.
    return pd.attr("Series")(table.attr("__getitem__")(fact[0]), py::arg("index") = y.attr("index"),
                             py::arg("name") = y.attr("name"));
}

bool is_criterion(py::handle measure) { return is_text(measure, "aic") || is_text(measure, "bic"); }

py::object criterion_measure(py::handle measure, py::handle fitted) {
    if (is_text(measure, "aic")) return negated(fitted.attr("aic"));
    if (is_text(measure, "bic")) return negated(fitted.attr("bic"));
    return py::object();
}

py::object shown_measure(py::handle measure, py::handle value) {
    return is_criterion(measure) ? negated(value) : py::reinterpret_borrow<py::object>(value);
}

py::object measure_text(py::handle measure, py::handle value) {
    return py::str(measure) + py::str(" = ") + py::str(shown_measure(measure, value));
}

py::object measure_reason(py::handle measure, py::handle perf, py::handle current) {
    py::object m = py::reinterpret_borrow<py::object>(measure);
    // Both values are negated back, so the message shows aic or bic in their usual form. For
    // example, perf -105 and current -100 show as 105 and 100.
    if (is_criterion(measure)) return msgn("0076", py::make_tuple(m, negated(perf), negated(current)));
    return msgn("0077", py::make_tuple(m, perf, current));
}

ModelSpan::ModelSpan(const std::vector<const double*>& columns, py::list labels, std::size_t rows,
                     std::vector<std::size_t> kept)
    : labels_(std::move(labels)), kept_(std::move(kept)), span_(kept_.empty() ? rows : kept_.size()) {
    const std::size_t n = span_.rows();
    std::vector<double> buffer, ones(n, 1.0);
    // The column of ones goes in first as part 0, which reason() relies on to tell the constant
    // from the named columns.
    span_.add(ones.data());
    for (const double* column : columns) {
        // One buffer is reused for every column, so values is valid only until the next counted
        // call.
        const double* values = counted(column, buffer);
        // The scan stops at the first NaN. One missing value leaves judged_ false and stops adding
        // columns, so reason() then always returns a null object.
        for (std::size_t i = 0; i < n && judged_; ++i) judged_ = !std::isnan(values[i]);
        if (!judged_) return;
        span_.add(values);
    }
}

const double* ModelSpan::counted(const double* column, std::vector<double>& buffer) const {
    if (kept_.empty()) return column;
    buffer.resize(kept_.size());
    // Gathers only the kept rows; for example, kept_ {0, 2} and a column [5, 6, 7] give [5, 7].
    for (std::size_t i = 0; i < kept_.size(); ++i) buffer[i] = column[kept_[i]];
    return buffer.data();
}

py::object ModelSpan::reason(const double* candidate) const {
    if (!judged_) return py::object();
    std::vector<double> buffer;
    std::vector<std::size_t> parts;
    if (!span_.holds(counted(candidate, buffer), &parts)) return py::object();
    py::list names;  // part 0 is the constant
    for (std::size_t p : parts)
        if (p > 0) names.append(py::str(labels_[p - 1]));
    // When only the constant is among the parts, the candidate holds one value on every row.
    if (names.empty()) return msg("0155");
    if (names.size() == 1) return msg1("0156", names[0]);
    return msg1("0157", py::str(", ").attr("join")(names));
}

std::vector<bool> clearly_outside(py::handle model, py::handle candidates, py::handle squares) {
    py::object np = py::module_::import("numpy");
    py::object linalg = np.attr("linalg");
    // A column holding an infinite value gives NaN here, silently: it is never clearly outside.
    py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
    // NumPy floating-point warnings are silenced for the work that follows.
    quiet.attr("__enter__")();
    LeaveContext leave{quiet};
    py::object matmul = np.attr("matmul");
    // Without given squares, each candidate's sum of squares is computed row by row with einsum
    // "ij,ij->i".
    py::array_t<double, py::array::c_style | py::array::forcecast> whole(
        squares.is_none() ? np.attr("einsum")("ij,ij->i", candidates, candidates)
                          : py::reinterpret_borrow<py::object>(squares));
    // Every entry starts false, so each early return leaves all candidates to the exact test.
    std::vector<bool> out(static_cast<std::size_t>(whole.size()), false);
    // The model's cross products and their Cholesky factor: each pivot is the square of what its
    // column adds to the columns before it. Only where every column adds at least a millionth of
    // its own square are the candidates' parts outside the span read off them; a model nearer to
    // singular leaves every candidate to the exact test.
    py::object gram = matmul(model.attr("T"), model);
    py::object factor;
    try {
        factor = linalg.attr("cholesky")(gram);
    } catch (py::error_already_set& e) {
        // Only LinAlgError, which cholesky raises when the cross products are not positive
        // definite, is caught; any other error propagates.
        if (!e.matches(linalg.attr("LinAlgError"))) throw;
        return out;
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> pivots(np.attr("diagonal")(factor));
    py::array_t<double, py::array::c_style | py::array::forcecast> own(np.attr("diagonal")(gram));
    for (py::ssize_t j = 0; j < pivots.size(); ++j) {
        const double p = pivots.data()[j];
        // The test is written negated so that a NaN pivot also returns. For example, an own square
        // of 4.0 needs a pivot square above 4e-6.
        if (!(p * p > 1e-6 * own.data()[j])) return out;
    }
    // With the lower factor L, where L L^T is the cross-product matrix, solving L x = M^T c gives
    // x whose squared length is the square of c's projection onto the model's span.
    py::object along = linalg.attr("solve")(factor, matmul(candidates, model).attr("T"));
    py::array_t<double, py::array::c_style | py::array::forcecast> inside(np.attr("einsum")("ij,ij->j", along, along));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double total = whole.data()[i];
        // total minus inside is the square of the part outside the span. With total 10 and inside
        // 9.9, 0.1 is above 1e-5, so the candidate is clearly outside; inside 9.999995 leaves 5e-6
        // for the exact test.
        out[i] = std::isfinite(total) && total - inside.data()[i] > 1e-6 * total;
    }
    return out;
}

std::optional<std::vector<std::size_t>> rows_that_count(py::handle weights, std::size_t rows) {
    std::vector<std::size_t> kept;
    // No weights is not a failure: an empty list stands for every row.
    if (weights.is_none()) return kept;
    py::object values;
    try {
        values = py::module_::import("numpy").attr("asarray")(weights, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        // Any Exception from the conversion means weights that are not numbers; errors outside
        // Exception, such as KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> w(values);
    const double* v = w.data();
    const std::size_t n = static_cast<std::size_t>(w.size());
    if (w.ndim() != 1 || n != rows) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] != 0.0) kept.push_back(i);
    // For example, weights [0, 0] give nothing, [1, 0, 2] give {0, 2}, and [1, 1] give an empty
    // list.
    if (kept.empty() && n > 0) return std::nullopt;  // no row counts: the fit decides
    if (kept.size() == n) kept.clear();
    return kept;
}

py::object repeated_column_reason(py::handle X, py::handle rest, py::handle candidate, py::handle weights) {
    py::object np = py::module_::import("numpy");
    const std::size_t rows = static_cast<std::size_t>(py::len(X));
    std::optional<std::vector<std::size_t>> kept = rows_that_count(weights, rows);
    py::object columns = X.attr("columns");
    // With duplicate column labels, X[label] can give a frame rather than one series, so such
    // tables are left to the fit.
    if (!kept || !columns.attr("is_unique").cast<bool>()) return py::object();
    py::list labels;
    for (auto label : rest) labels.append(label);
    // The constant, the model's columns and the candidate, over the rows that count, one column per
    // row of `design`; a label naming no numeric column is left to the fit.
    const std::size_t n = kept->empty() ? rows : kept->size();
    // One design row per column: row 0 is the constant, rows 1 to k the model columns, row k+1 the
    // candidate. Each row is n values long and C-contiguous, so row j starts at out + j*n.
    py::array_t<double> design({static_cast<py::ssize_t>(labels.size() + 2), static_cast<py::ssize_t>(n)});
    double* out = design.mutable_data();
    std::fill(out, out + n, 1.0);
    py::list wanted;
    for (auto label : labels) wanted.append(label);
    wanted.append(candidate);
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        py::object label = wanted[j];
        if (!py_contains(columns, label)) return py::object();
        py::object series = X.attr("__getitem__")(label);
        if (!py::hasattr(series, "dtype")) return py::object();
        std::string kind = py::str(series.attr("dtype").attr("kind"));
        if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return py::object();
        py::array_t<double, py::array::c_style | py::array::forcecast> values(
            series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan")));
        double* to = out + (j + 1) * n;
        for (std::size_t i = 0; i < n; ++i) {
            // Values are gathered through kept when some rows have weight 0. A NaN or infinity in
            // any column ends the check with a null object.
            to[i] = values.data()[kept->empty() ? i : (*kept)[i]];
            if (!std::isfinite(to[i])) return py::object();
        }
    }
    const py::ssize_t k = static_cast<py::ssize_t>(labels.size());
    py::object model_rows = design[py::slice(0, k + 1, 1)];
    py::object candidate_row = design[py::slice(k + 1, k + 2, 1)];
    // The cheap screen runs first on the transposed model rows (rows by columns); index 0 is the
    // only candidate. A candidate it clears cannot be a repeat.
    if (clearly_outside(model_rows.attr("T"), candidate_row, py::none())[0]) return py::object();
    std::vector<const double*> model;
    for (py::ssize_t j = 1; j <= k; ++j) model.push_back(out + j * n);
    // kept is passed empty because design already holds only the rows that count.
    return ModelSpan(model, labels, n, {}).reason(out + (k + 1) * n);
}

}  // namespace tvx
