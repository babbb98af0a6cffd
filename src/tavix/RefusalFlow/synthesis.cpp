// The reject synthesis: the training rows, then every reject row as a non-event copy and as an
// event copy whose weights split the row's weight by its event probability under the previous
// iteration's model, shuffled (fixed seed: runs repeat), at datas["rejData"]["__synData"]. Whole-table pandas operations
// only: no loop over rows.
#include "driver.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

// The three weight kinds are kept in one order: index i pairs train.w[i], reject.w[i] and the
// default column name kDefaultWeightCols[i], and _get_Xyw's items 2, 3 and 4 fill them in that
// order.
constexpr int kWeights = 3;
const char* const kDefaultWeightCols[kWeights] = {"SYN_SAMPLE_WEIGHT_COL_DEFAULT", "SYN_FIT_WEIGHT_COL_DEFAULT",
                                                  "SYN_MEASURE_WEIGHT_COL_DEFAULT"};

// Unit weights are float64, so multiplying them by the event probabilities later gives float
// columns.
py::object ones_like_rows(py::handle index, py::handle name) {
    return module_global("pd").attr("Series")(1.0, py::arg("index") = index, py::arg("name") = name,
                                              py::arg("dtype") = "float64");
}

py::object constant_series(py::handle value, py::handle index, py::handle name) {
    return module_global("pd").attr("Series")(value, py::arg("index") = index, py::arg("name") = name);
}

// With ignore_index the stacked result gets a fresh 0..n-1 index, so row labels shared by the
// training and reject blocks do not collide.
py::object stack_rows(py::handle a, py::handle b, py::handle c) {
    return module_global("pd").attr("concat")(py::make_tuple(a, b, c), py::arg("ignore_index") = true,
                                              py::arg("sort") = false);
}

// PyNumber_Multiply returns a new reference, which is stolen here; a null result means a Python
// error is already set, so that error is rethrown.
py::object times(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The reject block leaves y as None because reject rows carry no outcome; their labels are made in
// build_table.
struct Block {
    py::object X, y;
    py::object w[kWeights];
};

// The synthesized table from the gathered inputs; changes none of them.
py::object build_table(py::object clf, const Block& train, const Block& reject, py::object rej_X_woe,
                       py::object y_label) {
    py::object pd = module_global("pd");
    py::object np = module_global("np");
    // Without a y_label setting, events are labelled 1 and non-events 0.
    if (y_label.is_none()) {
        py::dict d;
        d["event"] = 1;
        d["unevent"] = 0;
        y_label = d;
    }
    py::object rows = reject.X.attr("index");
    py::object woe = rej_X_woe;
    // The WOE rows are reordered to reject.X's index so that probability i belongs to reject row
    // i; when the indexes already match, the table is used as is.
    if (!py::bool_(woe.attr("index").attr("equals")(rows))) woe = woe.attr("loc")[rows];
    py::object p = np.attr("asarray")(module_global("predict_proba")(clf.attr("estimator_"), woe),
                                      py::arg("dtype") = "float64");
    // The non-event copy weighs q = 1 - p and the event copy p, so the two copies together keep
    // the row's weight: a row of weight 2 with p = 0.3 becomes 1.4 and 0.6.
    py::object q = np.attr("subtract")(1.0, p);

    py::object y_name = train.y.attr("name");
    py::object event_X = reject.X.attr("copy")();
    py::object event_y = constant_series(y_label[py::str("event")], rows, y_name);
    py::object unevent_y = constant_series(y_label[py::str("unevent")], rows, y_name);

    // The block order is training rows, reject rows as non-events, then their event copies; the y
    // and weight stacks below follow the same order.
    py::object table = stack_rows(train.X, reject.X, event_X);
    table[y_name] = stack_rows(train.y, unevent_y, event_y);
    for (int i = 0; i < kWeights; ++i) {
        py::object stacked = stack_rows(train.w[i], times(reject.w[i], q), times(reject.w[i], p));
        // The training block names the column, also where a reject weight came under another name.
        py::object name = train.w[i].attr("name");
        // A weight whose name already is a column of the table is not written, and that column
        // keeps the values it has.
        if (tvx::py_contains(table.attr("columns"), name)) continue;
        table[name] = stacked;
    }
    // Rows are put in a seeded order of the table's length, so repeated runs give the same
    // shuffle.
    return table.attr("iloc")[tvx::seeded_order(py::len(table))];
}

}  // namespace

void syn_reject_train(py::object self) {
    py::object base_feas = self.attr("base_feas");
    py::tuple t = self.attr("_get_Xyw")(module_global("MODEL_DATA"), self.attr("train_data_name"),
                                        py::arg("cols") = base_feas);
    // Item 1 of the tuple is y and items 2 to 4 are the three weights.
    Block train{t[0], t[1], {t[2], t[3], t[4]}};
    py::object train_rows = train.y.attr("index");
    for (int i = 0; i < kWeights; ++i)
        if (train.w[i].is_none()) train.w[i] = ones_like_rows(train_rows, module_global(kDefaultWeightCols[i]));

    py::tuple r = self.attr("_get_Xyw")(module_global("REJ_DATA"), self.attr("reject_train_data_name"),
                                        py::arg("cols") = base_feas);
    Block reject{r[0], py::none(), {r[2], r[3], r[4]}};
    for (int i = 0; i < kWeights; ++i)
        if (reject.w[i].is_none()) reject.w[i] = ones_like_rows(reject.X.attr("index"), train.w[i].attr("name"));

    // The reject rows are turned into WOE values with the previous iteration's training bin
    // statistics, which the previous model's predict_proba needs.
    py::dict stat = entries_for_columns(self.attr("last_optbins_stat_train"), reject.X);
    py::object woe = single_process(self)
                         ? module_global("trans_woe_value")(reject.X, stat, false)
                         : module_global("trans_woe_value_mp")(reject.X, stat, false, self.attr("no_cores"));

    // The entry datas["rejData"] must already exist; only its synthesized data set is set or
    // replaced.
    py::object table = build_table(self.attr("last_clf"), train, reject, woe, self.attr("y_label"));
    self.attr("datas")[module_global("REJ_DATA")][module_global("SYN_DATA_NAME")] = table;
}

}  // namespace tvx::refusal
