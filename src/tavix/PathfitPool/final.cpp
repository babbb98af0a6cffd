// The last stage of fit: the final refit, the deletion reasons of every left-out variable, the
// round-records and coefficient tables, the records workbook and the six results.
#include "pool.hpp"

namespace pool {

namespace {

// Record keys in the order a round inserts them; the table shows its columns in this order.
constexpr const char* kRecordKeys[] = {"0089", "0091", "0099", "0102", "Description of the round"};

py::object records_table(py::list records) {
    // Each record one row of Python objects; filling an empty row cell by cell would make pandas
    // recast it on the way.
    py::list rows;
    for (auto record : records) rows.append(pp("pd").attr("Series")(record, py::arg("dtype") = "object"));
    py::object table = pp("pd").attr("DataFrame")(rows);
    py::list order;
    py::object present = table.attr("columns");
    for (const char* key : kRecordKeys) {
        py::object name = tvx::label(key);
        if (tvx::py_contains(present, name)) order.append(name);
    }
    py::object round = tvx::label("Round");
    if (tvx::py_contains(present, round)) {
        py::list all;
        all.append(round);
        for (auto name : order) all.append(name);
        table = table.attr("__getitem__")(all).attr("set_index")(round);
    } else {
        table = table.attr("set_index")(round);  // no record: fails as pandas fails
    }
    return table;
}

py::list reason_pairs(py::object self, py::object out_vars, py::list in_vars, py::object current_perf,
                      Workers& workers) {
    if (has_items(self.attr("user_set_cols"))) {
        py::list pairs;
        for (auto v : py::iter(out_vars)) {
            py::list reasons;
            reasons.append(tvx::msg("0108"));
            pairs.append(py::make_tuple(v, reasons));
        }
        return pairs;
    }
    return workers.evaluate("_del_reason", out_vars, in_vars, current_perf);
}

py::object coefficient_table(py::object clf_coef, py::object clf_stand) {
    py::object pd = pp("pd");
    py::list parts;
    parts.append(clf_coef);
    parts.append(clf_stand.attr("params"));
    py::object table = pd.attr("concat")(parts, py::arg("axis") = 1);
    py::dict names;
    names[py::int_(0)] = "Standardized Coefficients";
    names[py::str("z")] = "Wald";
    names[py::str("P>|z|")] = "Wald P-Values";
    names[py::str("P>|t|")] = "t P-Values";
    table = table.attr("rename")(names, py::arg("axis") = 1);
    return table.attr("apply")(pp("np").attr("around"), py::arg("decimals") = 4);
}

}  // namespace

py::tuple final_results(py::object self, py::list in_vars, py::object current_perf, py::list records,
                        Workers& workers) {
    py::object clf_final = self.attr("_regression")(in_vars);
    py::object out_vars = outside(self.attr("X"), in_vars);

    py::dict by_var;
    py::list pairs = reason_pairs(self, out_vars, in_vars, current_perf, workers);
    workers.close();  // the reasons were the last task of the workers
    for (auto pair : pairs) {
        std::vector<py::object> two = tvx::unpack_exact(pair, 2);
        by_var[two[0]] = two[1];
    }
    py::object pd = pp("pd");
    py::object del_reason = pd.attr("Series")(by_var, py::arg("name") = tvx::msg("0109"),
                                              py::arg("dtype") = "object");
    py::object step_proc = records_table(records);

    py::object tables = clf_final.attr("summary2")().attr("tables");
    py::object clf_perf = tables[py::int_(0)];
    py::object clf_stand = self.attr("_regression")(in_vars, true);
    py::object clf_coef = coefficient_table(tables[py::int_(1)], clf_stand);

    py::object path = self.attr("results_save");
    if (!path.is_none()) {
        tvx::module_attr("tavix.Report", "write_pool_reg")(path, clf_perf, clf_coef, del_reason, step_proc);
    }
    return py::make_tuple(in_vars, clf_final, clf_perf, clf_coef, del_reason, step_proc);
}

}  // namespace pool
