// CardFlow.dat_update: reloads chosen data uses and brings everything saved that depends on the
// data but not on learning up to date: the nest, both statistics nests with their workbooks, and
// the WOE tables. No bins are learned; the statistics may only widen the trained lists.
#include "flow.hpp"
#include "pyhelpers.hpp"
#include "rebin.hpp"
#include "steps_binning.hpp"

namespace tvx::scorecard {

namespace {

// Statistics of the reloaded uses under one trained bin map (read from its result file when not
// in memory); a map found nowhere is left alone.
void update_bins_stats(py::object self, py::object dat_uses, const char* step_constant, const char* bins_attr,
                       const char* stat_attr, const char* pickle_suffix, const char* workbook_suffix) {
    if (!holds_own(self, bins_attr)) {
        py::object path = result_path(self, step_constant, pickle_suffix);
        if (path_exists(path)) load_bins_pair(self, path, bins_attr, stat_attr);
    }
    if (!holds_own(self, bins_attr)) return;
    py::object stats = self.attr(stat_attr);
    // Lists that the reloaded data widen are written back into the flow's own bin map.
    py::object fresh = self.attr("gen_bins_stat")(self.attr(bins_attr), dat_uses);
    stats.attr("update")(fresh);
    save_bins_pair(self, step_constant, bins_attr, stat_attr, pickle_suffix, workbook_suffix);
}

// The WOE tables of the reloaded uses, with the training set's optimal statistics.
void update_woes(py::object self, py::object dat_uses) {
    if (!holds_own(self, "woes")) {
        py::object path = result_path(self, "WOE_STEP", "_woe.pkl");
        if (path_exists(path)) self.attr("woes") = read_pickle(path);
    }
    if (!holds_own(self, "woes")) return;
    py::object woes = self.attr("woes");
    py::object datas = self.attr("datas");
    for (py::handle use : py::iter(dat_uses)) {
        py::dict per_use;
        for (py::handle set_item : py::list(py::object(datas[use].attr("items")()))) {
            py::object name = set_item[py::int_(0)];
            py::object data = set_item[py::int_(1)];
            py::object keep = data.attr("columns").attr("isin")(self.attr("not_X_cols")).attr("__invert__")();
            py::object X = data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
            py::object stats = self.attr("optbins_stat")[module_global("MODEL_DATA")][self.attr("train_data_name")];
            per_use[name] = py_equals(self.attr("no_cores"), py::int_(1))
                                ? module_global("trans_woe_value")(X, stats, false)
                                : module_global("trans_woe_value_mp")(X, stats, false, self.attr("no_cores"));
        }
        woes[use] = per_use;
    }
    write_result(self, "WOE_STEP", "_woe.pkl", woes);
}

}  // namespace

void dat_update(py::object self, py::object dat_uses, py::object only_dat) {
    say("0035");
    if (!holds_own(self, "datas")) {
        py::object path = result_path(self, "LOAD_DATAS_STEP", "_datas.pkl");
        self.attr("datas") = path_exists(path) ? read_pickle(path) : py::object(py::dict());
    }
    py::object datas = self.attr("datas");
    py::object folders = self.attr("use_data_file_path");
    for (py::handle use : py::iter(dat_uses)) datas[use] = module_global("load_all_files")(folders[use]);
    write_result(self, "LOAD_DATAS_STEP", "_datas.pkl", datas);

    // `only_dat == True`, then its truth: True, 1 and 1.0 stop here.
    py::object same = py::reinterpret_steal<py::object>(PyObject_RichCompare(only_dat.ptr(), Py_True, Py_EQ));
    if (!same) throw py::error_already_set();
    if (py::bool_(same)) return;

    update_bins_stats(self, dat_uses, "FREQ_BINS_STEP", "train_freqbins", "freqbins_stat", "_freqbins.pkl",
                      "_freqbins.xlsx");
    update_bins_stats(self, dat_uses, "OPT_BINS_STEP", "train_optbins", "optbins_stat", "_optbins.pkl",
                      "_optbins.xlsx");
    update_woes(self, dat_uses);
    say("0037");
}

}  // namespace tvx::scorecard
