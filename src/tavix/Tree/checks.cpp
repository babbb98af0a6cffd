// The checks that run before the boosting search starts. The search runs for the whole budget
// before the tuning library or xgboost would notice most faults (and some never end, or end in a
// result that looks sound), so each is refused here, in a second, in the package's own words.
#include <cmath>
#include <vector>

#include "pyhelpers.hpp"
#include "target_values.hpp"
#include "tree.hpp"
#include "weights.hpp"

using namespace pybind11::literals;

namespace tree {

namespace {

// Booleans are refused before the class test because Python's bool is a subclass of int and counts
// as a numbers.Integral and numbers.Real, so True would otherwise pass as 1; `kind` names a class
// of the numbers module, such as "Real" or "Integral".
bool is_number(py::handle value, const char* kind) {
    if (PyBool_Check(value.ptr())) return false;
    py::object numbers = py::module_::import("numbers");
    return py::isinstance(value, numbers.attr(kind));
}

// The numbers test comes first, so text or None never reaches py_float; NaN and both infinities
// fail std::isfinite, and 0 fails the comparison, while 1e-9 passes.
bool finite_above_zero(py::handle value) {
    if (!is_number(value, "Real")) return false;
    const double v = tvx::py_float(value);
    return std::isfinite(v) && v > 0;
}

// Renders each value with tvx::shown and joins them with ", " into the one text a message lists,
// e.g. titles a and b give "a, b" in their shown form.
py::str joined(const py::list& values) {
    py::list shown;
    for (py::handle v : values) shown.append(tvx::shown(v));
    return py::str(", ").attr("join")(shown);
}

// A target as a message names it: its series name and the parameter it came in.
py::str target_named(py::handle y, const char* given) {
    // A list or array has no `name` attribute and a Series may have the name None; either way the
    // message names only the parameter, otherwise the name followed by the parameter in brackets.
    py::object name = py::getattr(y, "name", py::none());
    return name.is_none() ? py::str(given) : py::str("{} ({})").format(tvx::shown(name), given);
}

// The tests run in a fixed order (type, repeated titles, unfit titles, column kinds, infinities)
// and the first to fail raises, naming every column of its kind at once.
void check_table(py::handle X, const char* given) {
    py::object pd = tree_attr("pd");
    if (!py::isinstance(X, pd.attr("DataFrame")))
        tvx::raise(PyExc_ValueError, tvx::msgn("3203", py::make_tuple(given, py::str(py::type::of(X).attr("__name__")))));
    py::object columns = X.attr("columns");
    if (!py::bool_(columns.attr("is_unique"))) {
        // duplicated marks the second and later uses of a title and unique keeps one of each, so
        // titles a, b, a, a report just a.
        py::object repeated = columns[columns.attr("duplicated")()].attr("unique")();
        tvx::raise(PyExc_ValueError, tvx::msgn("3204", py::make_tuple(given, joined(py::list(repeated)))));
    }
    py::list unfit_titles, not_numbers, kinds;
    for (py::handle title : columns) {
        // Titles are tested through their text, so integer or tuple titles are checked too.
        py::str text = py::str(title);
        if (text.attr("__contains__")("[").cast<bool>() || text.attr("__contains__")("]").cast<bool>() ||
            text.attr("__contains__")("<").cast<bool>())
            unfit_titles.append(title);
    }
    if (py::len(unfit_titles) > 0)
        tvx::raise(PyExc_ValueError, tvx::msgn("3205", py::make_tuple(joined(unfit_titles), given)));

    // Numbers and booleans, numpy's or pandas' nullable ones: xgboost reads nothing else as they
    // are, and the search would fail at its end on a categorical or text column.
    py::object dtypes = X.attr("dtypes");
    // Positions of the float columns, the only kind that can hold an infinity, so integer and
    // boolean columns are not scanned later.
    py::list float_columns;
    for (py::size_t i = 0; i < py::len(columns); ++i) {
        py::object dtype = dtypes.attr("iloc")[py::int_(i)];
        // A dtype without a `kind` attribute counts as "O" and is refused; numpy's codes b, i, u
        // and f also cover pandas' nullable boolean, integer and float dtypes.
        std::string kind = py::str(py::getattr(dtype, "kind", py::str("O"))).cast<std::string>();
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
            not_numbers.append(columns[py::int_(i)]);
            // `kinds` holds each refused column's dtype text in the same order as `not_numbers`.
            kinds.append(py::str(dtype));
        } else if (kind == "f") {
            float_columns.append(py::int_(i));
        }
    }
    if (py::len(not_numbers) > 0)
        tvx::raise(PyExc_ValueError, tvx::msgn("3207", py::make_tuple(joined(not_numbers), given, py::str(", ").attr("join")(kinds))));

    py::object np = tree_attr("np");
    py::list infinite;
    for (py::handle i : float_columns) {
        py::object column = X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        // Converting with na_value NaN lets nullable floats holding pd.NA reach numpy; NaN stays
        // allowed as missing, and only plus or minus infinity is flagged.
        py::object values = column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        if (py::bool_(np.attr("isinf")(values).attr("any")())) infinite.append(columns[i]);
    }
    if (py::len(infinite) > 0) tvx::raise(PyExc_ValueError, tvx::msgn("3208", py::make_tuple(joined(infinite), given)));
}

void check_weights(py::handle w, py::handle given_w, py::handle y, const char* given) {
    // With no weights given, none of the weight tests run.
    if (given_w.is_none()) return;
    // Repeated labels among the weights give a row more than one weight.
    if (py::len(w) != py::len(y))
        tvx::raise(PyExc_ValueError, tvx::msgn("3210", py::make_tuple(given, py::len(w), py::len(y))));
    // Same kind test as the table columns; the refusal names the Series by the repr of its name.
    std::string kind = py::str(py::getattr(w.attr("dtype"), "kind", py::str("O"))).cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        tvx::raise(PyExc_ValueError,
                   tvx::msgn("1635", py::make_tuple(given, py::repr(py::getattr(w, "name", py::none())))));
    tvx::check_weights(w, py::str(given));
    // At least one weight must be above 0, so weights 0, 0, 0 are refused here.
    if (!py::bool_(w.attr("gt")(0).attr("any")())) tvx::raise(PyExc_ValueError, tvx::msg1("3209", py::str(given)));
}

void check_target(py::handle y, py::handle y_label, const char* given) {
    py::object pd = tree_attr("pd");
    py::object target = py::reinterpret_borrow<py::object>(y);
    // Lists and arrays are wrapped in a Series so they take the same path; the name is still read
    // from the value as given.
    if (!py::isinstance(target, pd.attr("Series"))) target = pd.attr("Series")(target);
    py::str named = target_named(y, given);

    long long missing = py::int_(target.attr("isna")().attr("sum")()).cast<long long>();
    if (missing > 0)
        tvx::raise(PyExc_ValueError, tvx::msgn(tvx::counted("3211", missing).c_str(), py::make_tuple(named, missing)));

    auto [unevent, event] = tvx::class_values(y_label);
    const tvx::OtherTargetRows other = tvx::other_target_rows(target, unevent, event);
    // Any value other than the two classes from y_label is refused, with the number of such rows
    // and some examples.
    if (other.rows > 0)
        tvx::raise(PyExc_ValueError,
                   tvx::msgn(tvx::counted("3212", other.rows).c_str(),
                             py::make_tuple(named, other.rows, tvx::shown(unevent), tvx::shown(event),
                                            tvx::listed(other.examples))));

    // After the tests above every value is one of the two classes, so there are 0, 1 or 2 distinct
    // values: 0 means an empty target, 1 a single class, e.g. all rows 0.
    py::list present(target.attr("unique")());
    if (py::len(present) == 0)
        tvx::raise(PyExc_ValueError, tvx::msgn("3214", py::make_tuple(named, tvx::shown(unevent), tvx::shown(event))));
    if (py::len(present) == 1)
        tvx::raise(PyExc_ValueError, tvx::msgn("3213", py::make_tuple(named, tvx::shown(present[0]),
                                                                      tvx::shown(unevent), tvx::shown(event))));
}

}  // namespace

void check_settings(py::handle cost_time, py::handle cands_num, py::handle variance_level) {
    if (!finite_above_zero(cost_time)) tvx::raise(PyExc_ValueError, tvx::msg1("3200", py::repr(cost_time)));
    // An integer of at least 1 is needed; 2.0 is refused as a float and True as a bool.
    if (!is_number(cands_num, "Integral") || tvx::py_compare(cands_num, py::int_(1), Py_LT))
        tvx::raise(PyExc_ValueError, tvx::msg1("3201", py::repr(cands_num)));
    if (!finite_above_zero(variance_level)) tvx::raise(PyExc_ValueError, tvx::msg1("3202", py::repr(variance_level)));
}

// Tables, then raw targets, then weights are checked, and the validation table is returned with
// train_X's columns; the weights are compared in length with train_y and val_y, not with the raw
// targets.
py::object checked_data(py::object train_X, py::object val_X, py::handle train_y, py::handle val_y,
                        py::handle raw_train_y, py::handle raw_val_y, py::handle train_w, py::handle val_w,
                        py::handle given_train_w, py::handle given_val_w, py::handle y_label) {
    check_table(train_X, "train_X");
    check_table(val_X, "val_X");
    check_target(raw_train_y, y_label, "train_y");
    check_target(raw_val_y, y_label, "val_y");
    check_weights(train_w, given_train_w, train_y, "train_w");
    check_weights(val_w, given_val_w, val_y, "val_w");

    // The validation table is read by title: the model knows its variables by name, not by place.
    py::object columns = train_X.attr("columns");
    // Identical titles in identical order return val_X as it came.
    if (py::bool_(val_X.attr("columns").attr("equals")(columns))) return val_X;
    // With sort false the missing titles keep train_X's order; extra validation columns are
    // dropped by the selection below, so train a, b, c and validation c, a, b, d give a, b, c.
    py::object lacking = columns.attr("difference")(val_X.attr("columns"), "sort"_a = false);
    if (py::len(lacking) > 0) tvx::raise(PyExc_ValueError, tvx::msg1("3206", joined(py::list(lacking))));
    return val_X.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns)];
}

}  // namespace tree
