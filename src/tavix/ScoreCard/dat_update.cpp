// CardFlow.dat_update: reloads chosen data uses and brings everything saved that depends on the
// data but not on learning up to date: the nest, both statistics nests with their workbooks, and
// the WOE tables. No bins are learned; the statistics may only widen the trained lists.
#include "data_uses.hpp"
#include "flow.hpp"
#include "flow_binning.hpp"
#include "flow_data_checks.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"
#include "rebin.hpp"
#include "steps_binning.hpp"

namespace tvx::scorecard {

namespace {

// Statistics of the reloaded uses under one trained bin map (read from its result file when not
// in memory); a map found nowhere is left alone.
void update_bins_stats(py::object self, py::object dat_uses, const char* step_constant, const char* bins_attr,
                       const char* stat_attr, const char* pickle_suffix, const char* workbook_suffix,
                       bool optimal) {
    if (!holds_own(self, bins_attr)) {
        py::object path = result_path(self, step_constant, pickle_suffix);
        if (path_exists(path)) load_bins_pair(self, path, bins_attr, stat_attr);
    }
    if (!holds_own(self, bins_attr)) return;
    py::object stats = self.attr(stat_attr);
    py::object bins = self.attr(bins_attr);
    py::object before = tvx::flow::bins_snapshot(bins);
    // Lists that the reloaded data widen are written back into the flow's own bin map, and the
    // statistics kept of the other uses take the widened labels.
    py::object fresh = self.attr("gen_bins_stat")(bins, dat_uses);
    stats.attr("update")(fresh);
    tvx::flow::relabel_widened(stats, bins, before);
    if (optimal) join_missing_in_optbins_stat(self);
    save_bins_pair(self, step_constant, bins_attr, stat_attr, pickle_suffix, workbook_suffix);
}

// The WOE tables of the reloaded uses, with the training set's optimal statistics.
void update_woes(py::object self, py::object dat_uses) {
    if (!holds_own(self, "woes")) {
        py::object path = result_path(self, "WOE_STEP", "_woe.pkl");
        if (path_exists(path)) self.attr("woes") = read_step_result(self, path);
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
            per_use[name] = tvx::flow::single_process(self)
                                ? module_global("trans_woe_value")(X, stats, false)
                                : module_global("trans_woe_value_mp")(X, stats, false, self.attr("no_cores"));
        }
        woes[use] = per_use;
    }
    write_result(self, "WOE_STEP", "_woe.pkl", woes);
}

// The folder of every listed use, looked up before anything is loaded: a use without a folder
// setting is named together with the setting that would give it one.
py::list folders_of(py::object self, py::object dat_uses) {
    py::object folders = self.attr("use_data_file_path");
    py::list out;
    for (py::handle use : py::iter(dat_uses)) {
        if (py_contains(folders, use)) {
            out.append(folders[use]);
            continue;
        }
        for (const auto& known : flow::kDataUses)
            if (module_global(known.card_flow_name).equal(use))
                raise(PyExc_ValueError, msgn("1461", py::make_tuple(use, known.folder_setting)));
        raise(PyExc_ValueError, msg1("1462", use));
    }
    // A folder that is not there is named with its use and setting before any use is loaded.
    std::size_t k = 0;
    for (py::handle use : py::iter(dat_uses)) {
        py::object folder = out[k++];
        if (folder.is_none() || path_exists(folder)) continue;
        for (const auto& known : flow::kDataUses) {
            if (!module_global(known.card_flow_name).equal(use)) continue;
            py::str setting(known.folder_setting);
            raise(PyExc_FileNotFoundError, msgn("data_folder_missing", py::make_tuple(folder, use, setting, setting)));
        }
    }
    return out;
}

// The variables every data set must hold once the flow has WOE tables: those of the training set's
// optimal statistics, which the WOE transformation, the model and the scoring read. None when the
// flow has no WOE tables yet (its later steps will bin whatever the data hold).
py::object needed_variables(py::object self) {
    if (!holds_own(self, "woes") && !path_exists(result_path(self, "WOE_STEP", "_woe.pkl"))) return py::none();
    if (!holds_own(self, "train_optbins")) {
        py::object path = result_path(self, "OPT_BINS_STEP", "_optbins.pkl");
        if (path_exists(path)) load_bins_pair(self, path, "train_optbins", "optbins_stat");
    }
    if (!holds_own(self, "optbins_stat")) return py::none();
    py::object by_use = self.attr("optbins_stat");
    py::object model = module_global("MODEL_DATA");
    py::object train = self.attr("train_data_name");
    if (!py_contains(by_use, model) || !py_contains(by_use[model], train)) return py::none();
    return py::list(by_use[model][train]);
}

void check_variables(py::handle loaded, py::handle use, py::handle needed) {
    for (py::handle item : py::list(py::object(loaded.attr("items")()))) {
        py::object columns = item[py::int_(1)].attr("columns");
        py::list lacking;
        for (py::handle var : needed)
            if (!py_contains(columns, var)) lacking.append(py::str(var));
        if (py::len(lacking) == 0) continue;
        py::str where = py::str(item[py::int_(0)]) + py::str("(") + py::str(use) + py::str(")");
        raise(PyExc_ValueError, msgn("1463", py::make_tuple(where, py::str(", ").attr("join")(lacking))));
    }
}

}  // namespace

void dat_update(py::object self, py::object dat_uses, py::object only_dat) {
    say("0035");
    // The uses to load again, and their folders, are looked up before anything is read; the data kept
    // meet start's checks of step 1 read back (the names the settings give are checked on the nest
    // with the reloaded data sets, below).
    py::list folders = folders_of(self, dat_uses);
    if (!read_back_datas(self, py::list(dat_uses), false)) self.attr("datas") = py::dict();
    const bool stop_after_data = py_equal(only_dat, Py_True);

    // Everything is loaded and checked before the nest or any file changes: a data set the trained
    // results cannot use must not replace the one they were made with.
    py::object needed = stop_after_data ? py::object(py::none()) : needed_variables(self);
    py::list uses, loaded;
    std::size_t k = 0;
    for (py::handle use : py::iter(dat_uses)) {
        py::object sets = tvx::flow::load_data_folder(self, module_global("load_all_files"), folders[k++]);
        if (!needed.is_none()) check_variables(sets, use, needed);
        uses.append(use);
        loaded.append(sets);
    }
    // The reloaded data sets meet the same rules as step 1's (weights, targets, column kinds), checked
    // on a copy of the nest so that a refusal leaves the flow and its files as they were.
    py::object datas = self.attr("datas");
    py::dict trial = datas.attr("copy")();
    for (std::size_t i = 0; i < py::len(uses); ++i) trial[uses[i]] = loaded[i];
    tvx::flow::check_loaded_datas(self, trial, module_global("MODEL_DATA"), module_global("REJECT_MODEL_DATA"));
    for (std::size_t i = 0; i < py::len(uses); ++i) datas[uses[i]] = loaded[i];
    // Step 1's record takes the folders of the reloaded uses as now set: their data come from there.
    py::module_::import("tavix._records").attr("note_reloaded")(self, uses);
    write_result(self, "LOAD_DATAS_STEP", "_datas.pkl", datas);

    if (stop_after_data) {
        say_out_of_date(self, 2);
        return;
    }

    update_bins_stats(self, dat_uses, "FREQ_BINS_STEP", "train_freqbins", "freqbins_stat", "_freqbins.pkl",
                      "_freqbins.xlsx", false);
    update_bins_stats(self, dat_uses, "OPT_BINS_STEP", "train_optbins", "optbins_stat", "_optbins.pkl",
                      "_optbins.xlsx", true);
    update_woes(self, dat_uses);
    // The pre-filter and the suggestion are kept: they count as built on the updated results.
    py::module_::import("tavix._records").attr("settle")(self, module_global("WOE_STEP"));
    say("0037");
    say_out_of_date(self, 7);
}

void say_out_of_date(py::object self, int first_step) {
    py::module_ records = py::module_::import("tavix._records");
    py::object n = records.attr("first_to_compute")(self, first_step);
    // Results computed from what the call left (the same data reloaded, the same bins made again)
    // need no run: advising one would only compute them again.
    if (py::bool_(records.attr("holds_current_results")(self, n))) {
        print_line(msg1("results_current", n));
        return;
    }
    print_line(msgn("0466", py::make_tuple(n, n)));
}

}  // namespace tvx::scorecard
