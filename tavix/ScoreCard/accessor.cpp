// The data accessor `_get_Xyw`: splits a data set of the nest into variables, target and the
// three weights, for one data set or as mappings over one data use.
#include "flow.hpp"
#include "pyhelpers.hpp"

namespace tvx::scorecard {

namespace {

// PyObject_IsTrue returns -1 when the truth test raises, for example on a pandas Series. That
// Python error is rethrown rather than read as false.
bool is_true(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Tests membership in the table's column index; a lookup error such as an unhashable label
// propagates.
bool has_column(py::handle table, py::handle label) {
    int r = PySequence_Contains(table.attr("columns").ptr(), label.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Without the given labels; labels the table lacks are ignored and the table order is kept.
py::object drop_columns(py::handle table, py::handle labels) {
    // Labels are copied into a list first, so any iterable of labels works with drop.
    py::list names(py::reinterpret_borrow<py::object>(labels));
    return table.attr("drop")(py::arg("columns") = names, py::arg("errors") = "ignore");
}

py::list mapping_keys(py::handle mapping) { return py::list(py::object(mapping.attr("keys")())); }

// True only for a Python str with exactly this text; a var_type of any other type matches no
// branch.
bool text_equals(py::handle v, const char* text) {
    return py::isinstance<py::str>(v) && v.cast<std::string>() == text;
}

// Holds one get_Xyw call's arguments so every data set is split the same way; is_woe is already
// reduced to a bool.
struct Accessor {
    py::object self, data_use, cols, ex_cols, var_type;
    bool is_woe;

    // The weight column named by `setting`, or none when unset or absent from the data set.
    py::object weight_column(py::handle data_name, const char* setting) const {
        // Re-reads the data set from self.datas on each call rather than caching it.
        py::object data = self.attr("datas")[data_use][data_name];
        py::object col = self.attr(setting);
        if (!col.is_none() && has_column(data, col)) return data[col];
        return py::none();
    }

    py::object select_variables(py::object X) const {
        // cols picks and orders the variables; ex_cols is then dropped. The var_type branch then
        // narrows further, and indexing by key lists raises KeyError if a listed variable is
        // missing from X. A var_type outside these texts leaves X unchanged.
        if (!cols.is_none() && py::len(cols) > 0) X = X[py::list(cols)];
        if (!ex_cols.is_none() && py::len(ex_cols) > 0) X = drop_columns(X, ex_cols);
        if (text_equals(var_type, "cate")) {
            py::list keys = mapping_keys(self.attr("order_cate_vars"));
            for (py::handle k : mapping_keys(self.attr("unorder_cate_vars"))) keys.append(k);
            X = X[keys];
        } else if (text_equals(var_type, "cate_order")) {
            X = X[mapping_keys(self.attr("order_cate_vars"))];
        } else if (text_equals(var_type, "cate_unorder")) {
            X = X[mapping_keys(self.attr("unorder_cate_vars"))];
        } else if (text_equals(var_type, "numberic")) {
            X = drop_columns(X, mapping_keys(self.attr("order_cate_vars")));
            X = drop_columns(X, mapping_keys(self.attr("unorder_cate_vars")));
        }
        return X;
    }

    // The Xyw tuple of one data set; any failure carries the note naming the data set.
    py::tuple one_data_set(py::object data_name) const {
        return with_note(
            [&] {
                py::object data = self.attr("datas")[data_use][data_name];
                py::object y_name = self.attr("y");
                // y is None when the target column is absent from the data set.
                py::object y = has_column(data, y_name) ? py::object(data[y_name]) : py::object(py::none());
                py::object weights[3] = {weight_column(data_name, "sample_weight_col"),
                                         weight_column(data_name, "fit_weight_col"),
                                         weight_column(data_name, "measure_weight_col")};
                // The synthesized data set always carries its own weight columns.
                if (data_name.equal(module_global("SYN_DATA_NAME"))) {
                    const char* defaults[3] = {"SYN_SAMPLE_WEIGHT_COL_DEFAULT", "SYN_FIT_WEIGHT_COL_DEFAULT",
                                               "SYN_MEASURE_WEIGHT_COL_DEFAULT"};
                    for (int i = 0; i < 3; ++i)
                        if (weights[i].is_none()) weights[i] = data[module_global(defaults[i])];
                }
                // X may come from the WOE table, while y and the weights always come from the raw
                // data set.
                py::object base = is_woe ? py::object(self.attr("woes")[data_use][data_name]) : data;
                py::object X = select_variables(drop_columns(base, self.attr("not_X_cols")));
                py::object rows = X.attr("index");
                // Aligns y and the weights to X's row labels, since X may come from a different
                // table than y. Rows of X absent from the raw data make .loc raise.
                if (!y.is_none()) y = y.attr("loc")[rows];
                for (auto& w : weights)
                    if (!w.is_none()) w = w.attr("loc")[rows];
                return py::make_tuple(X, y, weights[0], weights[1], weights[2]);
            },
            [&] { return msg1("1006", data_name); });
    }
};

}  // namespace

py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols,
                  py::object ex_cols, py::object var_type, py::object is_woe) {
    // is_woe is evaluated once here and applies to every data set of this call.
    Accessor acc{self, data_use, cols, ex_cols, var_type, is_true(is_woe)};
    // With a data set name the plain five-tuple is returned; otherwise each element becomes a
    // mapping over every data set of data_use.
    if (!data_name.is_none()) return acc.one_data_set(data_name);

    py::dict X_map, y_map;
    // Each weight mapping stays None unless some data set has that weight. Data sets lacking it
    // are left out of that mapping, not stored as None.
    py::object weight_maps[3] = {py::none(), py::none(), py::none()};
    py::object names = self.attr("datas")[data_use];
    for (py::handle name : py::iter(names)) {
        // The first failing data set stops the loop; its error carries that set's note from
        // one_data_set.
        py::tuple xyw = acc.one_data_set(py::reinterpret_borrow<py::object>(name));
        X_map[name] = xyw[0];
        y_map[name] = xyw[1];
        for (int i = 0; i < 3; ++i) {
            py::object w = xyw[i + 2];
            if (w.is_none()) continue;
            if (weight_maps[i].is_none()) weight_maps[i] = py::dict();
            weight_maps[i][name] = w;
        }
    }
    return py::make_tuple(X_map, y_map, weight_maps[0], weight_maps[1], weight_maps[2]);
}

}  // namespace tvx::scorecard
