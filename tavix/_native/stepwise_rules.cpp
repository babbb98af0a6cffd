/*
 * Implements the stepwise limits, the logistic target recoding and the selection measures. Each
 * limit walks a series' items() once, in order, compares through the interpreter and finds the
 * intercept by its name "const". The criteria stay negated, so larger is better, and are negated
 * back only for display and messages.
 */
#include "stepwise_rules.hpp"

#include "pyhelpers.hpp"

namespace tvx {

namespace {

bool is_intercept(py::handle name) { return py_equal(name, py::str("const")); }

// Shared by pvalues_above and vifs_above. Only a value strictly above `limit` is listed, so a
// value equal to the limit, or a NaN, never is.
py::list names_above(py::handle values, py::handle limit, bool skip_intercept) {
    py::list above;
    for (auto item : values.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (skip_intercept && is_intercept(kv[0])) continue;
        if (py_compare(kv[1], limit, Py_GT)) above.append(kv[0]);
    }
    return above;
}

}  // namespace

bool signs_hold(py::handle coefs, py::handle wanted, py::handle exempt, int op) {
    // An empty `wanted` returns before `coefs` is read. Otherwise the first coefficient that is
    // wanted, not exempt and fails `op` against integer 0 ends the walk with false.
    if (py::len(wanted) == 0) return true;
    py::int_ zero(0);
    for (auto item : coefs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (py_contains(wanted, kv[0]) && !py_contains(exempt, kv[0]) && !py_compare(kv[1], zero, op)) return false;
    }
    return true;
}

bool pvalues_hold(py::handle pvalues, py::handle limit, py::handle exempt) {
    // Py_LE below means a p-value equal to the limit still keeps it.
    if (limit.is_none()) return true;
    for (auto item : pvalues.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (is_intercept(kv[0]) || py_contains(exempt, kv[0])) continue;
        if (!py_compare(kv[1], limit, Py_LE)) return false;
    }
    return true;
}

void reset_exemptions(py::handle self) {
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
        // Testing membership first keeps the subscript below from raising for a name without an
        // entry.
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
    // use_na_sentinel=false gives a missing value its own entry among the uniques, so trans_y
    // recodes it too instead of it getting code -1.
    py::tuple fact = pd.attr("factorize")(y, py::arg("use_na_sentinel") = false);
    py::list coded;
    for (auto value : fact[1]) coded.append(trans_y(value, py::arg("y_label") = y_label));
    // Indexing the array of recoded uniques by the codes spreads them over the rows. For example,
    // y = [b, a, b] gives codes [0, 1, 0] and uniques [b, a], so trans_y runs twice.
    py::object table = py::module_::import("numpy").attr("asarray")(coded);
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
    // Both values are stored negated, so negating them again shows the usual aic or bic values in
    // the message.
    if (is_criterion(measure)) return msgn("0076", py::make_tuple(m, negated(perf), negated(current)));
    return msgn("0077", py::make_tuple(m, perf, current));
}

}  // namespace tvx
