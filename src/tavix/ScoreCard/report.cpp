// Step 10: the model report. One openpyxl workbook writer stays open for every sheet: target
// statistics, suggestions, variable selection, scorecard, then (after the prediction map has been
// built and saved as 10_preds.pkl) performance, regression records, correlation, VIF and the bin
// statistics of the equal-frequency and the optimal bins. The writers live in tavix.Report and are
// read as ScoreCard globals at call time.
#include "report.hpp"

#include <string>
#include <utility>
#include <vector>

#include "flow.hpp"
#include "flow_model.hpp"
#include "flow_report.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"

namespace tvx::scorecard {

namespace {

// ---------------------------------------------------------------- suggestions

void write_suggestion_sheet(py::object self, py::object writer) {
    py::object table = tvx::flow::suggestion_table(self, module_global("pd"));
    py::object suggested_label = label("Suggested monotonicity");
    module_global("bfy_df_like_excel_one")(table, writer, suggested_label,
                                           py::arg("percent_cols") = py::list(table.attr("columns")),
                                           py::arg("row_num") = 2, py::arg("col_num") = 2);
}

// ---------------------------------------------------------------- bin-statistics sheets

// One sheet per data set of a bin-statistics nest: every variable's statistics one below the
// other, with the variable descriptions and a mark on the model variables.
void write_bin_sheets(py::object self, py::object writer, py::object stats, py::object prefix,
                      py::object cols = py::none()) {
    // Fresh lists for every sheet: a writer may keep or change what it is given.
    auto rate_cols = [] {
        py::list cols;
        cols.append(label("Distribution"));
        cols.append(label("Event rate"));
        return cols;
    };
    tvx::flow::write_bin_sheets(self, stats, prefix, cols, module_global("pd"), module_global("repList"),
                                module_global("merge_desc"), [&](py::object table, py::object sheet) {
                                    py::list gradient_cols = rate_cols();
                                    gradient_cols.append(py::str("woe"));
                                    gradient_cols.append(py::str("IV"));
                                    module_global("bfy_df_like_excel_one")(
                                        table, writer, py::arg("sheet_name") = sheet, py::arg("row_num") = 2,
                                        py::arg("col_num") = 2, py::arg("index") = false,
                                        py::arg("percent_cols") = rate_cols(),
                                        py::arg("color_gradient_cols") = gradient_cols);
                                    module_attr("tavix._report.blocks", "name_above_block")(writer, sheet, sheet);
                                });
}

// ---------------------------------------------------------------- the step's blocks

py::object one_over(py::handle value) {
    PyObject* r = PyNumber_TrueDivide(py::int_(1).ptr(), value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The correlation and VIF tables of the training WOE columns of the model variables, in model
// order: as the table of those columns' corr() and tavix.Index.VIF give them.
py::tuple model_corr_and_vif(py::object self) {
    py::object woe = self.attr("woes")[module_global("MODEL_DATA")][self.attr("train_data_name")];
    return module_attr("tavix.Index", "_corr_and_vif")(woe, py::list(self.attr("clf").attr("in_vars")));
}

void write_sheets_before_scores(py::object self, py::object writer) {
    py::object desc_path = self.attr("var_describe_file_path");
    module_global("write_y_stat")(self.attr("datas"), py::arg("y_stat_group_cols") = self.attr("y_stat_group_cols"),
                                  py::arg("weight_col") = self.attr("sample_weight_col"),
                                  py::arg("y_col") = self.attr("y"), py::arg("y_label") = self.attr("y_label"),
                                  py::arg("writer") = writer);
    if (py_equal(self.attr("mono_suggest"), Py_True)) write_suggestion_sheet(self, writer);
    module_global("write_feature_select")(self.attr("col_indices"), self.attr("filtered_cols"),
                                          self.attr("used_cols"), self.attr("filters_middle_data"),
                                          py::arg("var_describe_file_path") = desc_path, py::arg("writer") = writer);
    py::object train_stats = self.attr("optbins_stat")[module_global("MODEL_DATA")][self.attr("train_data_name")];
    py::object std_coef = self.attr("clf").attr("coef")[py::str("Standardized Coefficients")];
    module_global("write_card")(self.attr("card"), self.attr("base_points"), self.attr("base_event_rate"),
                                self.attr("pdo"), train_stats, std_coef, desc_path, writer);
}

void write_sheets_after_scores(py::object self, py::object writer) {
    py::object desc_path = self.attr("var_describe_file_path");
    py::object fine_setting = self.attr("fine_score_interval_cnt");
    py::object fine = fine_setting.is_none() ? py::object(py::none()) : one_over(fine_setting);
    py::dict preds_with_y;
    for (py::handle entry : py::iter(self.attr("preds").attr("items")())) {
        py::object triple = entry[py::int_(1)];
        if (!py::object(triple[py::int_(0)]).is_none()) preds_with_y[entry[py::int_(0)]] = triple;
    }
    module_global("write_performance")(preds_with_y, self.attr("y_label"), self.attr("score_interval_cut_by"),
                                       one_over(self.attr("score_interval_cnt")), fine, self.attr("fine_head"),
                                       self.attr("show_lift"), py::arg("score_reverse") = self.attr("score_reverse"),
                                       py::arg("writer") = writer);
    module_global("write_reg")(self.attr("clf"), desc_path, py::arg("writer") = writer);

    // Both measures come from one copy of the model variables' WOE columns (tavix.Index, where a
    // VIF set in its place is still the one called).
    py::tuple measures = model_corr_and_vif(self);
    py::object corr_label = label("Correlation coefficient");
    py::object corr = module_global("np").attr("around")(measures[0], 4);
    corr.attr("index").attr("name") = corr_label;
    module_global("bfy_df_like_excel_one")(corr, writer, corr_label, py::arg("row_num") = 2, py::arg("col_num") = 2,
                                           py::arg("color_gradient_sep") = false);

    py::object vif = tvx::flow::first_of_pair(module_global("merge_desc")(measures[1], desc_path));
    module_global("bfy_df_like_excel_one")(vif, writer, py::str("VIF"), py::arg("row_num") = 2, py::arg("col_num") = 2);

    write_bin_sheets(self, writer, self.attr("freqbins_stat"), label("Freq bins"));
    write_bin_sheets(self, writer, self.attr("optbins_stat"), label("Optimal bins"));
}

void compute_report(py::object self, py::object number) {
    py::str report_path = py::str(self.attr("work_space")) + py::str("/") + py::str(self.attr("model_name")) +
                          py::str("_Report.xlsx");
    // Built beside the last good report and moved over it only when complete.
    tvx::flow::write_workbook_atomic(module_global("pd"), report_path, [&](py::object writer) {
        write_sheets_before_scores(self, writer);
        tvx::flow::build_predictions(
            self, module_global("get_X_score"),
            self.attr("optbins_stat")[module_global("MODEL_DATA")][self.attr("train_data_name")]);
        // Saved while the workbook is still being filled; the step's record names it once the step is done.
        py::module_::import("tavix._records")
            .attr("save_result")(self, number, step_path(self, number, "_preds.pkl"), self.attr("preds"));
        write_sheets_after_scores(self, writer);
        module_attr("tavix.Report", "finish_report")(writer);
    });
    say1("0138", report_path);
}

void do_report(py::object self) {
    static const StepInfo info{"REPORT_STEP", "0161", "0032", "", {"preds"}};
    StepHooks hooks;
    hooks.compute = &compute_report;
    hooks.load = [](py::object flow, py::object number) {
        flow.attr("preds") = read_step_result(flow, step_path(flow, number, "_preds.pkl"));
    };
    run_step(self, info, hooks);
}

}  // namespace

void define_do_report(py::object cls) {
    def_method(cls, "do_report", &do_report,
               "Step 10: scores every data set (prediction map `preds`, saved as 10_preds.pkl) and writes the\n"
               "report workbook <model_name>_Report.xlsx into the work space.");
}

}  // namespace tvx::scorecard
