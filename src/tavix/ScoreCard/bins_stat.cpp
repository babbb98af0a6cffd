// Carrying a trained bin map over the data-set nest: `_ext_bins` widens the lists over every data
// set, `gen_bins_stat` computes the bin statistics of chosen data sets, `write_bins_stat` writes
// them as a workbook with one sheet per data set.
#include "flow.hpp"
#include "flow_binning.hpp"
#include "flow_report.hpp"
#include "flow_unseen_specials.hpp"
#include "pyhelpers.hpp"
#include "registry.hpp"
#include "steps_binning.hpp"

namespace tvx::scorecard {

bool has_entries(py::handle setting) { return !setting.is_none() && py::len(setting) > 0; }


py::object excel_block_writer() {
    py::object module = py::module_::import("tavix.ScoreCard");
    if (py::hasattr(module, "bfy_df_like_excel_one")) return module.attr("bfy_df_like_excel_one");
    return module_attr("tavix.Report", "bfy_df_like_excel_one");
}

py::object ext_bins(py::object self, py::object bins) {
    return tvx::flow::ext_bins(self, bins, module_global("cut_by_bins"));
}

py::object gen_bins_stat(py::object self, py::object bins, py::object dat_uses, py::object dat_names) {
    return tvx::flow::gen_bins_stat(self, bins, dat_uses, dat_names, module_global("get_bins_stats"));
}

void join_missing_in_optbins_stat(py::object self) {
    py::object nest = self.attr("optbins_stat");
    py::object model_data = module_global("MODEL_DATA");
    py::object train = self.attr("train_data_name");
    if (!py_contains(nest, model_data) || !py_contains(nest[model_data], train)) return;
    // These complete the statistics of the trained bins over every data set: a measure of the data,
    // which a data update renews, not something the step learns from them.
    py::object join = py::cpp_function(
        [&]() {
            // First the special values training never met, so that the joined tables below know their bins.
            tvx::flow::neutral_rows_for_unseen_specials(self, nest[model_data][train], self.attr("train_optbins"),
                                                        model_data, train, true);
            tvx::flow::join_unclaimed_missing(self, nest, nest[model_data][train], module_global("get_bins_stats"));
        },
        py::name("join_missing"));
    py::module_::import("tavix._records").attr("measured")(self, join);
}

void write_bins_stat(py::object self, py::object path, py::object bins_stat) {
    (void)self;
    tvx::flow::write_workbook_atomic(module_global("pd"), path, [&](py::object writer) {
        py::object write_block = excel_block_writer();
        for (py::handle use_item : py::list(py::object(bins_stat.attr("items")()))) {
            py::object use = use_item[py::int_(0)];
            for (py::handle set_item : py::list(py::object(use_item[py::int_(1)].attr("items")()))) {
                py::object name = set_item[py::int_(0)];
                // whole: the writer's title rules tell apart names that a cut at 31 characters would not
                py::object sheet = py::str(name) + py::str("(") + py::str(use) + py::str(")");
                py::object vars_label = msg("Vars"), sn_label = msg("SN"), bins_label = msg("Bins");
                py::object distr_label = msg("Distribution"), rate_label = msg("Event rate");
                py::object table = tvx::flow::stacked_bins_table(module_global("pd"), module_global("repList"),
                                                                 set_item[py::int_(1)], vars_label, sn_label, bins_label);
                py::list percent_cols, gradient_cols;
                percent_cols.append(distr_label);
                percent_cols.append(rate_label);
                gradient_cols.append(distr_label);
                gradient_cols.append(rate_label);
                gradient_cols.append(py::str("woe"));
                gradient_cols.append(py::str("IV"));
                write_block(table, writer, py::arg("sheet_name") = sheet, py::arg("row_num") = 2,
                            py::arg("col_num") = 2, py::arg("index") = false, py::arg("percent_cols") = percent_cols,
                            py::arg("color_gradient_cols") = gradient_cols);
                module_attr("tavix._report.blocks", "name_above_block")(writer, sheet, sheet);
            }
        }
    });
}

void register_bins_stat_methods(py::object cls) {
    def_method(cls, "gen_bins_stat", &gen_bins_stat, py::arg("bins"), py::arg("dat_uses") = py::none(),
               py::arg("dat_names") = py::none());
    def_method(cls, "write_bins_stat", &write_bins_stat, py::arg("path"), py::arg("bins_stat"));
}

}  // namespace tvx::scorecard
