// The optimal half of CardFlow.redo_bins: new optimal bins of the re-binned variables, the compare
// workbook, the merge into train_optbins / optbins_stat, and the refresh of their WOE columns.
#include "flow.hpp"
#include "flow_binning.hpp"
#include "pyhelpers.hpp"
#include "rebin.hpp"
#include "steps_binning.hpp"

namespace tvx::scorecard {

namespace {

// One process is enough for a single variable, whatever no_cores asks for.
bool single_process(py::handle self, py::handle re_cols) {
    return tvx::flow::single_process(self) || py::len(re_cols) == 1;
}

// The saved suggestions feed the optimal binning; without them it works them out where needed.
void ensure_mono_suggests(py::object self) {
    if (holds_own(self, "mono_suggests")) return;
    py::object number = module_global("MONO_SUGGEST_STEP");
    if (path_exists(step_path(self, number, "_mono_suggest.pkl"))) {
        static const StepInfo info{"MONO_SUGGEST_STEP", "", "", "_mono_suggest.pkl",
                                   {"mono_suggests", "mono_suggests_eventproba"}};
        load_result(self, info, number);
    } else {
        self.attr("mono_suggests") = py::dict();
        self.attr("mono_suggests_eventproba") = py::dict();
    }
}

// The variables whose WOE columns are refreshed: the re-binned ones, or, when the list is empty
// (every variable was binned again), every variable of the training statistics.
py::list refreshed_vars(py::handle re_cols, py::handle train_stats) {
    if (py::len(re_cols) > 0) return py::list(py::reinterpret_borrow<py::object>(re_cols));
    return py::list(py::object(train_stats.attr("keys")()));
}

// Replaces the WOE columns of the re-binned variables in every stored WOE table.
void refresh_woes(py::object self, py::object re_cols) {
    py::object datas = self.attr("datas");
    py::object woes = self.attr("woes");
    py::object not_X_cols = self.attr("not_X_cols");
    bool single = single_process(self, re_cols);
    for (py::handle use : py::list(py::object(datas.attr("keys")()))) {
        for (py::handle set_item : py::list(py::object(datas[use].attr("items")()))) {
            py::object name = set_item[py::int_(0)];
            py::object table = set_item[py::int_(1)];
            py::object train_stats = self.attr("optbins_stat")[module_global("MODEL_DATA")][self.attr("train_data_name")];
            py::list vars = refreshed_vars(re_cols, train_stats);
            py::list cols;
            for (py::handle var : vars)
                if (!py_contains(not_X_cols, var)) cols.append(var);
            py::dict stats;
            for (py::handle item : py::list(py::object(train_stats.attr("items")()))) {
                py::object var = item[py::int_(0)];
                if (py_contains(vars, var)) stats[var] = item[py::int_(1)];
            }
            py::object X = table[cols];
            py::object fresh = single ? module_global("trans_woe_value")(X, stats, false)
                                      : module_global("trans_woe_value_mp")(X, stats, false, self.attr("no_cores"));
            // Aligned on row labels; only the columns the stored table already has change.
            woes[use][name].attr("update")(fresh);
        }
    }
}

}  // namespace

bool redo_opt_bins(py::object self, py::object re_cols, py::object trainX_dats, py::object trainy_dats,
                   py::object trainw_dats) {
    if (!holds_own(self, "train_optbins")) {
        py::object path = result_path(self, "OPT_BINS_STEP", "_optbins.pkl");
        if (!path_exists(path)) {
            say("0033");
            return false;
        }
        load_bins_pair(self, path, "train_optbins", "optbins_stat");
    }
    ensure_mono_suggests(self);

    py::dict settings = tvx::flow::optimal_binning_settings(self, trainX_dats, trainy_dats, trainw_dats,
                                                            self.attr("train_data_name"), "optBin_prcs");
    py::object optbins;
    if (single_process(self, re_cols)) {
        optbins = module_global("OptBin")(**settings);
    } else {
        settings["cores"] = self.attr("no_cores");
        optbins = module_global("OptBin_mp")(**settings);
    }
    py::object modify_train_optbins = self.attr("_ext_bins")(optbins);

    compare_and_merge(self, re_cols, modify_train_optbins, self.attr("optbins_stat"), "redo_optbins_Compare.xlsx");
    self.attr("train_optbins").attr("update")(modify_train_optbins);
    join_missing_in_optbins_stat(self);
    save_bins_pair(self, "OPT_BINS_STEP", "train_optbins", "optbins_stat", "_optbins.pkl", "_optbins.xlsx");

    if (!holds_own(self, "woes")) {
        py::object path = result_path(self, "WOE_STEP", "_woe.pkl");
        if (!path_exists(path)) return true;
        self.attr("woes") = read_step_result(self, path);
    }
    refresh_woes(self, re_cols);
    write_result(self, "WOE_STEP", "_woe.pkl", self.attr("woes"));
    return true;
}

}  // namespace tvx::scorecard
