// The reject report: target statistics, suggestions, variable selection, scorecard, performance,
// regression, correlation, VIF and the bin statistics of every data set, in one workbook
// <model_name>_Report[REJECT].xlsx; scores every data set into `preds` (rej_preds.pkl) and replaces
// the synthesized-only statistics nests by nests over every data set.
#include "flow_model.hpp"
#include "flow_report.hpp"
#include "flow_settings.hpp"
#include "flow_unseen_specials.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

// Uses Python's true division, so an int setting gives a float: a setting of 20 gives 0.05. A zero
// raises ZeroDivisionError and a None raises TypeError, each carried out as error_already_set.
py::object one_over(py::handle value) {
    PyObject* r = PyNumber_TrueDivide(py::int_(1).ptr(), value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The report functions are looked up once in do_report and handed down, so write_sheets does no
// module lookups of its own.
struct ReportWriters {
    py::object write_y_stat, write_feature_select, write_performance, write_reg, write_card, merge_desc;
    py::object write_sheet;
};

// The order of calls is the order of the sheets. syn_stats is read while optbins_stat still holds
// only the synthesized data set; the card and the predictions depend on that. Both statistics
// nests are replaced only at the end, by nests over every data set.
void write_sheets(py::object self, py::object writer, const ReportWriters& w, py::handle get_X_score) {
    py::object desc_path = self.attr("var_describe_file_path");
    // Without a sample weight setting the synthesized set still carries its weights in its own
    // column; the other data sets have no such column and stay unweighted.
    py::object weight_col = self.attr("sample_weight_col");
    if (weight_col.is_none()) weight_col = module_global("SYN_SAMPLE_WEIGHT_COL_DEFAULT");
    w.write_y_stat(self.attr("datas"), py::arg("y_stat_group_cols") = self.attr("y_stat_group_cols"),
                   py::arg("weight_col") = weight_col, py::arg("y_col") = self.attr("y"),
                   py::arg("y_label") = self.attr("y_label"), py::arg("writer") = writer);
    if (py_equal(self.attr("mono_suggest"), Py_True))
        w.write_sheet(flow::suggestion_table(self, module_global("pd")), writer, msg("Suggested monotonicity"));
    w.write_feature_select(self.attr("col_indices"), self.attr("filtered_cols"), self.attr("used_cols"),
                           self.attr("filters_middle_data"), py::arg("var_describe_file_path") = desc_path,
                           py::arg("writer") = writer);
    py::object use = module_global("REJ_DATA"), name = module_global("SYN_DATA_NAME");
    py::object syn_stats = self.attr("optbins_stat")[use][name];
    // The standardized coefficients column of the fitted model's coefficient table, shown beside
    // the scorecard.
    py::object std_coef = self.attr("clf").attr("coef")[py::str("Standardized Coefficients")];
    w.write_card(self.attr("card"), self.attr("base_points"), self.attr("base_event_rate"), self.attr("pdo"),
                 syn_stats, std_coef, desc_path, writer);

    // Fills self.preds, which the next line pickles and the performance sheet reads.
    flow::build_predictions(self, get_X_score, syn_stats);
    write_pickle_atomic(rej_path(self, "_preds.pkl"), self.attr("preds"));

    py::object fine_setting = self.attr("fine_score_interval_cnt");
    // An unset fine interval count stays None instead of going through one_over.
    py::object fine = fine_setting.is_none() ? py::object(py::none()) : one_over(fine_setting);
    py::dict preds_with_y;
    // Only entries whose triple has a non-None first element go to the performance sheet; data
    // sets without one are left out.
    for (py::handle entry : py::list(py::object(self.attr("preds").attr("items")()))) {
        py::object triple = entry[py::int_(1)];
        if (!py::object(triple[py::int_(0)]).is_none()) preds_with_y[entry[py::int_(0)]] = triple;
    }
    w.write_performance(preds_with_y, self.attr("y_label"), self.attr("score_interval_cut_by"),
                        one_over(self.attr("score_interval_cnt")), fine, self.attr("fine_head"),
                        self.attr("show_lift"), py::arg("score_reverse") = self.attr("score_reverse"),
                        py::arg("writer") = writer);
    w.write_reg(self.attr("clf"), desc_path, py::arg("writer") = writer);

    // The model's variables on the synthesized data set, on which the model was fitted.
    py::object model_woe = self.attr("woes")[use][name][py::list(self.attr("clf").attr("in_vars"))];
    // Rounded to 4 decimals for the sheet.
    py::object corr = module_attr("numpy", "around")(model_woe.attr("corr")(), 4);
    w.write_sheet(corr, writer, msg("Correlation coefficient"));
    py::object VIF = module_attr("tavix.Index", "VIF");
    // merge_desc returns a pair; only its first element, the table with descriptions, is written.
    py::object vif = flow::first_of_pair(w.merge_desc(VIF(model_woe), desc_path));
    w.write_sheet(vif, writer, py::str("VIF"));

    // gen_bins_stat with no use or name filter covers every data set, and it may widen and write
    // back the bin lists of train_freqbins.
    self.attr("freqbins_stat") = self.attr("gen_bins_stat")(self.attr("train_freqbins"));
    write_bin_sheets(self, writer, self.attr("freqbins_stat"), msg("Freq bins"), py::none());
    self.attr("optbins_stat") = self.attr("gen_bins_stat")(self.attr("train_optbins"));
    // Applied to the synthesized data set's entry only, after the full nest exists and before its
    // sheets are written.
    flow::neutral_rows_for_unseen_specials(self, self.attr("optbins_stat")[use][name], self.attr("train_optbins"), use,
                                           name, false);
    write_bin_sheets(self, writer, self.attr("optbins_stat"), msg("Optimal bins"), py::none());
}

}  // namespace

void do_report(py::object self) {
    ReportWriters w;
    w.write_y_stat = module_attr("tavix.Report", "write_y_stat");
    w.write_feature_select = module_attr("tavix.Report", "write_feature_select");
    w.write_performance = module_attr("tavix.Report", "write_performance");
    w.write_reg = module_attr("tavix.Report", "write_reg");
    w.write_card = module_attr("tavix.Report", "write_card");
    w.merge_desc = module_attr("tavix.Report", "merge_desc");
    w.write_sheet = module_attr("tavix.Report", "write_plain_sheet");
    // The report always goes to the work space as <model_name>_Report[REJECT].xlsx, whatever the
    // current folder.
    py::str path = py::str(py::str(self.attr("work_space")) + py::str("/") + py::str(self.attr("model_name")) +
                           py::str("_Report[REJECT].xlsx"));
    py::object get_X_score = module_attr("tavix.ScoreCard", "get_X_score");

    // Built beside the last good report and moved over it only when complete.
    flow::write_workbook_atomic(module_global("pd"), path, [&](py::object writer) {
        write_sheets(self, writer, w, get_X_score);
        module_attr("tavix.Report", "finish_report")(writer);
    });
    // Printed only after the workbook has been moved into place.
    say1("0138", path);
}

}  // namespace tvx::refusal
