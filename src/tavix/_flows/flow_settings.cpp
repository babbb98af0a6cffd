/*
 * Reads a flow's configuration and serves its data. apply_instruction_file parses the instruction
 * file and runs Config's section readers in the order of kSectionReaders. get_Xyw packs the call's
 * arguments into an Accessor. Given a data_name, it returns that data set's (X, y, sample, fit and
 * measure weight) tuple. Otherwise it reads every data set under data_use and gathers each part
 * into a map keyed by name. The other functions are checks and lookups on flow attributes.
 */
#include "flow_settings.hpp"

#include "pyhelpers.hpp"

#include <string>

namespace tvx::flow {

namespace {

// Readers run in exactly this order, each with (flow, parser).
const char* const kSectionReaders[] = {
    "project_inst", "data_inst",   "cate_data_inst", "bins_inst",   "filter_inst",
    "model_inst",   "card_inst",   "report_inst",    "modify_inst", "reject_infer_inst",
};

bool is_true(py::handle v) { return py_truthy(v); }

bool has_column(py::handle table, py::handle label) { return py_contains(table.attr("columns"), label); }

// Without the given labels; labels the table lacks are ignored and the table order is kept.
py::object drop_columns(py::handle table, py::handle labels) {
    // The labels are copied into a list so that dict keys or any other iterable can be passed.
    // With errors="ignore", labels the table lacks do not raise.
    py::list names(py::reinterpret_borrow<py::object>(labels));
    return table.attr("drop")(py::arg("columns") = names, py::arg("errors") = "ignore");
}

bool text_equals(py::handle v, const char* text) {
    // A non-string var_type, such as None, matches no case, so selection then rests on cols and
    // ex_cols alone.
    return py::isinstance<py::str>(v) && v.cast<std::string>() == text;
}

// Holds one call's arguments so that every data set is cut the same way. `global` is a reference
// and must not outlive the ModuleGlobal passed to get_Xyw.
struct Accessor {
    py::object self, data_use, cols, ex_cols, var_type;
    bool is_woe;
    const ModuleGlobal& global;
    bool align_to_X;

    // The weight column named by `setting`, or none when unset or absent from the data set.
    py::object weight_column(py::handle data_name, const char* setting) const {
        py::object data = self.attr("datas")[data_use][data_name];
        py::object col = self.attr(setting);
        // A weight column that is named but missing from this data set yields none, not a
        // KeyError.
        if (!col.is_none() && has_column(data, col)) return data[col];
        return py::none();
    }

    py::object select_variables(py::object X) const {
        // Order of steps: keep `cols` (none or empty keeps all), drop `ex_cols`, then narrow by
        // var_type.
        if (!cols.is_none() && py::len(cols) > 0) X = X[py::list(cols)];
        if (!ex_cols.is_none() && py::len(ex_cols) > 0) X = drop_columns(X, ex_cols);
        if (text_equals(var_type, "cate")) {
            py::list keys = keys_of(self.attr("order_cate_vars"));
            for (py::handle k : keys_of(self.attr("unorder_cate_vars"))) keys.append(k);
            // Ordered categorical variables come first, then unordered ones. Each key must still
            // be a column of X, or the pandas selection raises KeyError.
            X = X[keys];
        } else if (text_equals(var_type, "cate_order")) {
            X = X[keys_of(self.attr("order_cate_vars"))];
        } else if (text_equals(var_type, "cate_unorder")) {
            X = X[keys_of(self.attr("unorder_cate_vars"))];
        } else if (text_equals(var_type, "numberic")) {
            // "numberic" keeps everything that is not categorical; categorical names already
            // absent are ignored.
            X = drop_columns(X, keys_of(self.attr("order_cate_vars")));
            X = drop_columns(X, keys_of(self.attr("unorder_cate_vars")));
        }
        return X;
    }

    // The Xyw tuple of one data set; any failure carries the note naming the data set.
    py::tuple one_data_set(py::object data_name) const {
        return with_note(
            [&] {
                py::object data = self.attr("datas")[data_use][data_name];
                py::object y_name = self.attr("y");
                // A data set without the target column gives y none rather than an error.
                py::object y = has_column(data, y_name) ? py::object(data[y_name]) : py::object(py::none());
                py::object weights[3] = {weight_column(data_name, "sample_weight_col"),
                                         weight_column(data_name, "fit_weight_col"),
                                         weight_column(data_name, "measure_weight_col")};
                // The synthesized data set always carries its own weight columns.
                if (data_name.equal(global("SYN_DATA_NAME"))) {
                    const char* defaults[3] = {"SYN_SAMPLE_WEIGHT_COL_DEFAULT", "SYN_FIT_WEIGHT_COL_DEFAULT",
                                               "SYN_MEASURE_WEIGHT_COL_DEFAULT"};
                    for (int i = 0; i < 3; ++i)
                        if (weights[i].is_none()) weights[i] = data[global(defaults[i])];
                }
                // With is_woe, X comes from the WOE table, while y and the weights are still read
                // from `datas`.
                py::object base = is_woe ? py::object(self.attr("woes")[data_use][data_name]) : data;
                py::object X = select_variables(drop_columns(base, self.attr("not_X_cols")));
                if (align_to_X) {
                    py::object rows = X.attr("index");
                    // The loc lookup takes y's and the weights' rows by X's labels in X's order.
                    // For example, if X keeps rows 3 and 7, y becomes those two rows.
                    if (!y.is_none()) y = y.attr("loc")[rows];
                    for (auto& w : weights)
                        if (!w.is_none()) w = w.attr("loc")[rows];
                }
                return py::make_tuple(X, y, weights[0], weights[1], weights[2]);
            },
            [&] { return msg1("1006", data_name); });
    }
};

}  // namespace

void apply_instruction_file(py::object self, py::object inst_file, py::object encoding, const ModuleGlobal& global) {
    py::object parser = global("ConfigParser")(py::arg("interpolation") = global("ExtendedInterpolation")());
    // Config reads the file into the parser: it refuses a path that is no readable regular file, a text
    // not in `encoding`, and tells the readers the file's folder, from which its relative paths are taken.
    py::module_::import("tavix.Config").attr("read_instruction_file")(parser, inst_file, encoding);
    py::object config = global("Config");
    for (const char* reader : kSectionReaders) config.attr(reader)(self, parser);
}

py::list non_variable_columns(py::object self, const ModuleGlobal& global) {
    py::list cols;
    for (const char* name : {"y", "sample_weight_col", "fit_weight_col", "measure_weight_col"}) {
        py::object v = self.attr(name);
        if (!v.is_none()) cols.append(v);
    }
    for (const char* name : {"y_stat_group_cols", "exclude_cols"}) {
        py::object v = self.attr(name);
        if (!v.is_none())
            for (py::handle c : py::iter(v)) cols.append(c);
    }
    for (const char* name : {"SYN_SAMPLE_WEIGHT_COL_DEFAULT", "SYN_FIT_WEIGHT_COL_DEFAULT", "SYN_MEASURE_WEIGHT_COL_DEFAULT"})
        cols.append(global(name));
    return cols;
}

py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols, py::object ex_cols,
                  py::object var_type, py::object is_woe, const ModuleGlobal& global, bool align_to_X) {
    Accessor acc{self, data_use, cols, ex_cols, var_type, is_true(is_woe), global, align_to_X};
    if (!data_name.is_none()) return acc.one_data_set(data_name);

    py::dict X_map, y_map;
    // A weight map stays none unless some data set has that weight. A weight found only in "train"
    // gives {"train": w}, not entries of none.
    py::object weight_maps[3] = {py::none(), py::none(), py::none()};
    py::object names = self.attr("datas")[data_use];
    // Iterating datas[data_use] yields its keys, the data set names.
    for (py::handle name : py::iter(names)) {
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

void check_reject_data(py::object self, py::handle rej_use) {
    py::object name = self.attr("reject_train_data_name");
    // The name is checked before `datas`, so an unset name reports "1466" even when the use is
    // missing too.
    if (name.is_none()) raise(PyExc_ValueError, msg("1466"));
    py::object datas = self.attr("datas");
    // The use is tested first, so a missing use is this ValueError rather than a KeyError.
    if (!py_contains(datas, rej_use) || !py_contains(datas[rej_use], name)) raise(PyExc_ValueError, msg1("1465", name));
}

bool single_process(py::handle self) { return py_equal(self.attr("no_cores"), py::int_(1)); }

py::object keys_or_none(py::handle mapping) {
    // None and an empty mapping both give none.
    if (mapping.is_none() || py::len(mapping) < 1) return py::none();
    return keys_of(mapping);
}

}  // namespace tvx::flow
