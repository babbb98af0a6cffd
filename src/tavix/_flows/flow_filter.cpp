/*
 * Joins the pre-filter's results to the variable filter's and finds, from the WOE table and
 * optimal-bin statistics held on the flow object, the variables the model fit cannot use well. The
 * two merge functions edit the filter's mappings in place. leave_out_single_woe edits the flow's
 * `filtered_cols` and `used_cols`. The two bin scans only read `optbins_stat` and return variable
 * names. Each reader returns quietly when the attribute or nest entry it needs is absent.
 */
#include "flow_filter.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "pyhelpers.hpp"

namespace tvx::flow {

// Pre-filter indicator values join the variable filter's for variables it did not value itself.
void merge_fore_indicators(py::object col_indices, py::object fore_col_indices) {
    // A pre-filter indicator that is not a key of `col_indices` raises KeyError here. A variable
    // the filter already valued keeps the filter's value; any other is added by label through
    // .loc, which grows the filter's own Series in place.
    for (py::handle item : py::list(py::object(fore_col_indices.attr("items")()))) {
        py::object values = col_indices[item[py::int_(0)]];
        py::object fore_values = item[py::int_(1)];
        for (py::handle var : py::list(fore_values.attr("index"))) {
            if (py_contains(values.attr("index"), var)) continue;
            values.attr("loc")[var] = fore_values.attr("loc")[var];
        }
    }
}

// A variable both filters removed keeps its place and carries the pre-filter lines first.
void merge_fore_reasons(py::object filtered_cols, py::object fore_filtered_cols) {
    for (py::handle item : py::list(py::object(fore_filtered_cols.attr("items")()))) {
        py::object var = item[py::int_(0)];
        py::object fore_text = item[py::int_(1)];
        if (!py_contains(filtered_cols, var)) {
            filtered_cols[var] = fore_text;
            continue;
        }
        // Joined with the objects' own + operator: pre-filter text, a newline, then the filter
        // text. A failed addition is passed on as the Python exception it raised.
        PyObject* head = PyNumber_Add(fore_text.ptr(), py::str("\n").ptr());
        if (!head) throw py::error_already_set();
        py::object joined = py::reinterpret_steal<py::object>(head);
        PyObject* text = PyNumber_Add(joined.ptr(), py::object(filtered_cols[var]).ptr());
        if (!text) throw py::error_already_set();
        filtered_cols[var] = py::reinterpret_steal<py::object>(text);
    }
}

bool is_fore_filter_name(py::handle name) {
    static const char* const kForeFilterNames[] = {"big_homogeneity", "small_iv", "big_miss"};
    // A non-text name returns false before the cast, so the cast to std::string only ever sees a
    // str.
    if (!py::isinstance<py::str>(name)) return false;
    for (const char* known : kForeFilterNames)
        if (name.cast<std::string>() == known) return true;
    return false;
}

bool clear_without_fore_filters(py::object self) {
    py::object fore_filters = self.attr("fore_filters");
    // Any non-empty setting leaves both pre-filter results untouched for the merge functions to
    // use.
    if (!fore_filters.is_none() && py::len(fore_filters) >= 1) return false;
    self.attr("fore_col_indices") = py::none();
    self.attr("fore_filtered_cols") = py::none();
    return true;
}

// A variable whose every row of the data set the model is fitted on has the same WOE (one optimal bin) carries no information
// and is a multiple of the regression's constant, whose fit it would make singular: it gets a
// reason whatever the filter settings. One the user kept or fixed by name (user_save, user_set)
// loses that keep, and a printed line says so, since the model step could not fit it.
void leave_out_single_woe(py::object self, py::handle model_data, py::handle train) {
    if (!py::hasattr(self, "woes")) return;
    py::object woes = self.attr("woes");
    if (!py_contains(woes, model_data) || !py_contains(woes[model_data], train)) return;
    py::object woe = woes[model_data][train];
    // dropna=False counts a missing WOE as a value. A column that is all missing has 1 distinct
    // value and is left out; one with a single WOE plus some missing rows has 2 and stays. An
    // empty table gives 0, which the test below also treats as one bin.
    py::object distinct = woe.attr("nunique")(py::arg("dropna") = false);
    py::object filtered = self.attr("filtered_cols");
    py::object used = self.attr("used_cols");
    // Built once, so every left-out variable gets the same reason text naming the data set.
    py::object line = msg1("1656", train);
    py::object user_set = self.attr("user_set");
    for (py::handle item : py::list(py::object(distinct.attr("items")()))) {
        py::object var = item[py::int_(0)];
        if (py::int_(item[py::int_(1)]).cast<long>() > 1) continue;
        if (py_contains(used, var)) {
            // The printed line names user_set when the variable is listed there, else user_save.
            // Popping it from used_cols removes the keep that would have forced it into the fit.
            const bool fixed = !user_set.is_none() && py_contains(user_set, var);
            print_line(msgn("1661", py::make_tuple(var, py::str(fixed ? "user_set" : "user_save"), train)));
            used.attr("pop")(var);
        }
        // A variable that already has a reason keeps it, and the one-bin line is appended after a
        // newline.
        if (!py_contains(filtered, var)) {
            filtered[var] = line;
        } else {
            filtered[var] = py::object(filtered[var]) + py::str("\n") + line;
        }
    }
}

py::list one_class_bin_variables(py::object self, py::handle use, py::handle name) {
    py::list out;
    if (!py::hasattr(self, "optbins_stat")) return out;
    py::object nest = self.attr("optbins_stat");
    if (nest.is_none() || !py_contains(nest, use) || !py_contains(nest[use], name)) return out;
    py::object event_col = msg("Event"), unevent_col = msg("Unevent");
    for (py::handle item : py::list(py::object(nest[use][name].attr("items")()))) {
        py::object table = item[py::int_(1)];
        py::object columns = table.attr("columns");
        // Tables lacking either count column, or with fewer than two bins, are never flagged.
        if (!py_contains(columns, event_col) || !py_contains(columns, unevent_col) || py::len(table) < 2) continue;
        using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Doubles events(table[event_col].attr("to_numpy")(py::arg("dtype") = "float64"));
        Doubles unevents(table[unevent_col].attr("to_numpy")(py::arg("dtype") = "float64"));
        bool one_class_bin = false;
        // Flagged when any bin has zero events or zero non-events. For example, events [0, 5, 7]
        // with non-events [10, 3, 2] flag on the first bin. Arrays of unequal length are compared
        // only up to the shorter one.
        for (py::ssize_t i = 0; i < events.size() && i < unevents.size(); ++i)
            one_class_bin = one_class_bin || events.data()[i] == 0.0 || unevents.data()[i] == 0.0;
        if (one_class_bin) out.append(item[py::int_(0)]);
    }
    return out;
}

py::list separating_variables(py::object self, py::handle use, py::handle name) {
    py::list out;
    if (!py::hasattr(self, "optbins_stat")) return out;
    py::object nest = self.attr("optbins_stat");
    if (nest.is_none() || !py_contains(nest, use) || !py_contains(nest[use], name)) return out;
    py::object stats = nest[use][name];
    py::object event_col = msg("Event"), unevent_col = msg("Unevent");
    for (py::handle item : py::list(py::object(stats.attr("items")()))) {
        py::object table = item[py::int_(1)];
        py::object columns = table.attr("columns");
        if (!py_contains(columns, event_col) || !py_contains(columns, unevent_col)) continue;
        using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Doubles events(table[event_col].attr("to_numpy")(py::arg("dtype") = "float64"));
        Doubles unevents(table[unevent_col].attr("to_numpy")(py::arg("dtype") = "float64"));
        // Unequal lengths count as not separating. The loop stops at the first bin that holds both
        // classes.
        bool one_class_each = events.size() == unevents.size(), with_events = false, with_unevents = false;
        for (py::ssize_t i = 0; one_class_each && i < events.size(); ++i) {
            const double e = events.data()[i], u = unevents.data()[i];
            one_class_each = e == 0.0 || u == 0.0;
            with_events = with_events || e > 0.0;
            with_unevents = with_unevents || u > 0.0;
        }
        // Both classes must appear somewhere. Events [0, 8] with non-events [12, 0] separate the
        // classes. Events [0, 0] with [4, 6] hold one class only and are not listed. An empty
        // table is never listed.
        const bool both_classes = with_events && with_unevents;
        if (one_class_each && both_classes) out.append(item[py::int_(0)]);
    }
    return out;
}

}  // namespace tvx::flow
