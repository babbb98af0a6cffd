// Step 8: fits Pathfit.LogisticReg on the training WOE table over the variables the filters kept,
// measuring on the training data set or on the validation data set `measure_data_name`, keeps the
// model as `clf` (saved as 8_model.pkl) and merges its outcome into `filtered_cols`/`used_cols`.
#include "model.hpp"

#include "flow.hpp"
#include "flow_model.hpp"
#include "pyhelpers.hpp"

namespace tvx::scorecard {

namespace {

// The columns of `table` that have no entry in `filtered_cols`, in the table's order.
py::list kept_columns(py::handle table, py::handle filtered_cols) {
    py::list kept;
    for (py::handle c : table.attr("columns"))
        if (!py_contains(filtered_cols, c)) kept.append(c);
    return kept;
}

void merge_from(py::object self, py::handle clf) {
    // An empty candidate table gives no model (the regression says so itself): nothing to merge.
    if (clf.is_none()) return;
    tvx::flow::merge_model_result(self, py::list(clf.attr("del_reasons").attr("index")), clf.attr("in_vars"));
}

struct ValidationInputs {
    py::object X = py::none(), y = py::none(), weight = py::none();
};

// Every data use holding a data set named `measure_data_name` is read in nest order, and the last
// one supplies the validation inputs; none at all is a ValueError.
ValidationInputs validation_search(py::object self, py::handle measure_data_name, py::handle filtered_cols) {
    ValidationInputs out;
    bool found = false;
    py::object datas = self.attr("datas");
    py::object woes = self.attr("woes");
    py::object y_name = self.attr("y");
    py::object weight_col = self.attr("measure_weight_col");
    for (py::handle entry : py::iter(datas.attr("items")())) {
        py::object use = entry[py::int_(0)];
        py::object sets = entry[py::int_(1)];
        py::object name = py::none();
        for (py::handle n : py::iter(sets)) {
            if (py::reinterpret_borrow<py::object>(n).equal(measure_data_name)) {
                name = py::reinterpret_borrow<py::object>(n);
                break;
            }
        }
        if (name.is_none()) continue;
        py::object data = sets[name];
        out.y = with_note([&] { return py::object(data[y_name]); },
                          [&] { return msgn("1027", py::make_tuple(use, name, y_name)); });
        py::object woe = with_note([&] { return py::object(woes[use][name]); },
                                   [&] { return msgn("1028", py::make_tuple(use, name)); });
        out.X = woe.attr("loc")[py::make_tuple(out.y.attr("index"), kept_columns(woe, filtered_cols))];
        if (!weight_col.is_none())
            out.weight = with_note([&] { return py::object(data[weight_col]); },
                                   [&] { return msgn("1029", py::make_tuple(use, name, weight_col)); });
        found = true;
    }
    if (!found) raise(PyExc_ValueError, msg1("1030", measure_data_name));
    return out;
}

// How many variables the filters left out for holding one bin on the training data set.
size_t one_bin_count(py::handle train_name, py::handle filtered) {
    py::object one_bin = msg1("1656", train_name);
    size_t n = 0;
    for (py::handle text : py::iter(py::object(py::reinterpret_borrow<py::object>(filtered).attr("values")())))
        n += py_contains(py::str(text).attr("splitlines")(), one_bin) ? 1 : 0;
    return n;
}

// Raises the ValueError saying that no variable is left to fit, with the number of variables each
// reason line (one filter on one data set) left out, most first.
[[noreturn]] void refuse_without_candidates(py::object /*self*/, py::handle train_name, py::handle filtered) {
    py::object counts = module_attr("collections", "Counter")();
    for (py::handle text : py::iter(py::object(py::reinterpret_borrow<py::object>(filtered).attr("values")())))
        counts.attr("update")(py::set(py::str(text).attr("splitlines")()));
    py::list parts;
    for (py::handle pair : counts.attr("most_common")())
        parts.append(msgn("1659", py::make_tuple(pair[py::int_(0)], pair[py::int_(1)])));
    if (py::len(parts) == 0) parts.append(msg("1660"));
    // Every variable left out holds one bin: user_save cannot keep such a variable, and at a low
    // event rate the least event-rate step between bins is the likely cause, so that comes first.
    const size_t one_bin = one_bin_count(train_name, filtered);
    const bool all_one_bin = one_bin > 0 && one_bin == py::len(filtered);
    raise(PyExc_ValueError, msgn(all_one_bin ? "3108" : "1655",
                                 py::make_tuple(py::len(filtered), train_name, py::str("; ").attr("join")(parts))));
}

// The run branch: reads the inputs, fits and stores `clf` (the protocol then saves it).
void fit_model(py::object self, py::object number) {
    py::object model_data = module_global("MODEL_DATA");
    py::object train_name = self.attr("train_data_name");
    py::object train = self.attr("datas")[model_data][train_name];
    py::object y = train[self.attr("y")];
    py::object woe = self.attr("woes")[model_data][train_name];

    py::object fit_weight = py::none();
    py::object fit_weight_col = self.attr("fit_weight_col");
    if (!fit_weight_col.is_none())
        fit_weight = with_note([&] { return py::object(train[fit_weight_col]); },
                               [&] { return msgn("1025", py::make_tuple(model_data, fit_weight_col)); });

    py::object LogisticReg = module_attr("tavix.Pathfit", "LogisticReg");

    py::object filtered = self.attr("filtered_cols");
    // The kept columns first: the rows are looked up only where the WOE table's rows are not the
    // training rows as they stand, so no copy of the whole table is made beside the model's. Where
    // tables copy on write the kept columns are the WOE table's own, not a copy: the regression
    // (perhaps the user's) can write into its table without reaching the WOE table either way.
    py::list kept = kept_columns(woe, filtered);
    py::object X = tables_copy_on_write() ? columns_view(woe, kept) : py::object(woe[kept]);
    py::object rows = y.attr("index"), woe_rows = woe.attr("index");
    if (!(woe_rows.attr("is_unique").cast<bool>() && woe_rows.attr("identical")(rows).cast<bool>()))
        X = X.attr("loc")[rows];
    // Without a candidate the regression would give no model, which would replace the saved one
    // and fail every later step: the step refuses here, before anything is written.
    if (py::len(X.attr("columns")) == 0) refuse_without_candidates(self, train_name, filtered);
    auto [user_save, user_set] = tvx::flow::user_lists_to_fit(self, filtered, train_name);

    ValidationInputs val;
    py::object measure_data_name = self.attr("measure_data_name");
    if (measure_data_name.is_none()) {
        py::object weight_col = self.attr("measure_weight_col");
        if (!weight_col.is_none())
            val.weight = with_note([&] { return py::object(train[weight_col].attr("loc")[y.attr("index")]); },
                                   [&] { return msgn("1026", py::make_tuple(train_name, weight_col)); });
    } else {
        val = validation_search(self, measure_data_name, filtered);
    }

    py::object y_label = self.attr("y_label");
    py::dict kwargs = tvx::flow::regression_keywords(self, user_save, user_set);
    kwargs["results_save"] = step_path(self, number, "_reg_mstep.xlsx");
    py::object reg = LogisticReg(py::arg("y_label") = y_label, **kwargs);
    py::object clf = tvx::flow::fit_telling_library_warnings(self, X.attr("columns"), model_data, train_name, [&] {
        return py::object(reg.attr("fit")(X, y, py::arg("sample_weight") = fit_weight, py::arg("X_val") = val.X,
                                          py::arg("y_val") = val.y, py::arg("sample_weight_val") = val.weight));
    });
    // An empty model would be saved and carded as if the run had succeeded: refused before either.
    // When more variables were left out for one bin than the search had candidates, the search was
    // left a few weak ones by the binning (at a low event rate, the least event-rate step between
    // bins): that cause is named before the limits that turned the candidates down.
    py::object lead = py::str("");
    if (!clf.is_none() && py::len(clf.attr("in_vars")) == 0) {
        const size_t one_bin = one_bin_count(train_name, filtered);
        if (one_bin > py::len(clf.attr("del_reasons")))
            lead = msgn(counted("3111", static_cast<long long>(one_bin)).c_str(), py::make_tuple(one_bin, train_name));
    }
    tvx::flow::refuse_empty_model(self, clf, train_name, kwargs["results_save"], "1664", lead);
    self.attr("clf") = clf;
}

void do_model(py::object self) {
    static const StepInfo info{"MODEL_STEP", "0128", "0024", "_model.pkl", {"clf"}};
    bool fitted = false;
    StepHooks hooks;
    hooks.compute = [&fitted](py::object flow, py::object number) {
        fit_model(flow, number);
        fitted = true;
    };
    hooks.load = [](py::object flow, py::object number) {
        load_result(flow, info, number);
        merge_from(flow, flow.attr("clf"));
    };
    run_step(self, info, hooks);
    // The merge follows the saved model, so the result file never holds the merged filter results.
    if (fitted) merge_from(self, self.attr("clf"));
}

}  // namespace

void define_do_model(py::object cls) {
    def_method(cls, "do_model", &do_model,
               "Step 8: stepwise logistic regression on the training WOE table (saved as 8_model.pkl, records\n"
               "in 8_reg_mstep.xlsx); left-out variables get a reason, model variables a used-variable text.");
}

}  // namespace tvx::scorecard
