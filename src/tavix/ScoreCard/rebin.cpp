// CardFlow.redo_bins: the shared preparation, the equal-frequency branch and the compare loop that
// both branches use. The optimal branch and the WOE refresh live in rebin_opt.cpp.
#include "rebin.hpp"

#include "flow.hpp"
#include "flow_binning.hpp"
#include "pyhelpers.hpp"
#include "registry.hpp"
#include "steps_binning.hpp"

#include <functional>

namespace tvx::scorecard {

bool holds_own(py::handle self, const char* name) {
    return py_contains(self.attr("__dict__"), py::str(name));
}

py::object result_path(py::object self, const char* step_constant, const char* suffix) {
    return step_path(self, module_global(step_constant), suffix);
}

void write_result(py::object self, const char* step_constant, const char* suffix, py::handle content) {
    py::object number = module_global(step_constant);
    py::module_::import("tavix._records").attr("rewrite")(self, number, step_path(self, number, suffix), content);
}

bool path_exists(py::handle path) {
    return py::bool_(module_global("os").attr("path").attr("exists")(path));
}

void load_bins_pair(py::object self, py::handle path, const char* bins_attr, const char* stat_attr) {
    py::object saved = read_step_result(self, path);
    py::setattr(self, bins_attr, saved[py::int_(0)]);
    py::setattr(self, stat_attr, saved[py::int_(1)]);
}

void save_bins_pair(py::object self, const char* step_constant, const char* bins_attr, const char* stat_attr,
                    const char* pickle_suffix, const char* workbook_suffix) {
    self.attr("write_bins_stat")(result_path(self, step_constant, workbook_suffix), self.attr(stat_attr));
    write_result(self, step_constant, pickle_suffix, py::make_tuple(self.attr(bins_attr), self.attr(stat_attr)));
}

namespace {

// The entries of a statistics map whose variable is one of `re_cols`, in the map's order.
py::dict rebinned_entries(py::handle stat_map, py::handle re_cols) {
    py::dict kept;
    for (py::handle item : py::list(py::object(stat_map.attr("items")()))) {
        py::object var = item[py::int_(0)];
        if (py_contains(re_cols, var)) kept[var] = item[py::int_(1)];
    }
    return kept;
}

// A statistics map as one block: the tables stacked with the variable as the outer row label,
// sorted by (variable, bin number).
py::object stacked_block(py::handle stat_map) {
    py::list keys(py::object(stat_map.attr("keys")()));
    py::list tables(py::object(stat_map.attr("values")()));
    return module_global("pd").attr("concat")(tables, py::arg("keys") = keys).attr("sort_index")();
}

py::object compare_writer() {
    py::object module = py::module_::import("tavix.ScoreCard");
    if (py::hasattr(module, "write_compare_workbook")) return module.attr("write_compare_workbook");
    return module_attr("tavix.Report", "write_compare_workbook");
}

// Every re-binned variable must be a variable of every model data set, the training set checked
// first: a misspelt name is refused with the closest variable before anything is binned or written.
void check_rebinned_names(py::object self, py::handle re_cols) {
    if (py::len(re_cols) == 0) return;
    py::object use = module_global("MODEL_DATA");
    py::object sets = self.attr("datas")[use];
    py::list names;
    py::object train = self.attr("train_data_name");
    if (py_contains(sets, train)) names.append(train);
    for (py::handle name : sets)
        if (!py_contains(names, name)) names.append(name);
    py::object not_X_cols = label_lookup(self.attr("not_X_cols"));
    for (py::handle name : names) {
        py::list variables;
        for (py::handle col : sets[name].attr("columns"))
            if (!py_contains(not_X_cols, col)) variables.append(py::str(col));
        for (py::handle var : re_cols) {
            if (py_contains(sets[name].attr("columns"), var) && !py_contains(not_X_cols, var)) continue;
            py::object closest = module_attr("tavix.Config", "_closest")(py::str(var), variables);
            py::str where = py::str(name) + py::str("(") + py::str(use) + py::str(")");
            raise(PyExc_ValueError, msgn("1492", py::make_tuple(var, where, closest)));
        }
    }
}

}  // namespace

void compare_and_merge(py::object self, py::object re_cols, py::object new_bins, py::object stat_nest,
                       const char* workbook_name) {
    py::object datas = self.attr("datas");
    py::object y_label = self.attr("y_label");
    py::list sheets;
    for (py::handle use : py::list(py::object(self.attr("use_data_file_path").attr("keys")()))) {
        for (py::handle name : py::list(py::object(datas[use].attr("keys")()))) {
            py::tuple xyw = self.attr("_get_Xyw")(use, name, re_cols);
            // Lists that this data set still widens are written back into new_bins.
            py::object stat1 = module_global("get_bins_stats")(xyw[0], xyw[1], new_bins, xyw[2],
                                                               py::arg("y_label") = y_label);
            py::object old_map = stat_nest[use][name];
            py::dict stat0 = rebinned_entries(old_map, re_cols);
            py::object sheet = py::str(name) + py::str("(") + py::str(use) + py::str(")");
            py::list blocks;
            // Both blocks start on row 2 under their titles, so the rows of one bin can be read across.
            if (py::len(stat1) > 0) blocks.append(py::make_tuple(stacked_block(stat1), 2, 2, msg("New statistics")));
            if (py::len(stat0) > 0)
                blocks.append(py::make_tuple(stacked_block(stat0), 2, 16, msg("Previous statistics")));
            sheets.append(py::make_tuple(sheet, blocks));
            old_map.attr("update")(stat1);
        }
    }
    py::list percent_cols, gradient_cols;
    for (const char* key : {"Distribution", "Event rate"}) {
        percent_cols.append(msg(key));
        gradient_cols.append(msg(key));
    }
    gradient_cols.append(py::str("woe"));
    gradient_cols.append(py::str("IV"));
    py::object path = py::str(self.attr("work_space")) + py::str("/") + py::str(workbook_name);
    compare_writer()(path, sheets, py::arg("percent_cols") = percent_cols,
                     py::arg("color_gradient_cols") = gradient_cols);
}

namespace {

// The equal-frequency branch: new bins of the re-binned variables on the training data set,
// widened, compared and merged into train_freqbins / freqbins_stat. False when it stopped for
// want of saved results.
bool redo_freq_bins(py::object self, py::object re_cols, py::object trainX_dats, py::object trainy_dats,
                    py::object trainw_dats) {
    if (!holds_own(self, "train_freqbins")) {
        py::object path = result_path(self, "FREQ_BINS_STEP", "_freqbins.pkl");
        if (!path_exists(path)) {
            say("0033");
            return false;
        }
        load_bins_pair(self, path, "train_freqbins", "freqbins_stat");
    }
    py::object train_name = self.attr("train_data_name");
    py::object weight = py::none();
    if (!trainw_dats.is_none() && py_contains(trainw_dats, train_name)) weight = trainw_dats[train_name];

    py::object freqbins = tvx::flow::freq_binning(self, trainX_dats[train_name], trainy_dats[train_name], weight,
                                                  module_global("FreqBin"), module_global("FreqBin_mp"));
    py::object modify_train_freqbins = self.attr("_ext_bins")(freqbins);

    compare_and_merge(self, re_cols, modify_train_freqbins, self.attr("freqbins_stat"), "redo_freqbins_Compare.xlsx");
    self.attr("train_freqbins").attr("update")(modify_train_freqbins);
    save_bins_pair(self, "FREQ_BINS_STEP", "train_freqbins", "freqbins_stat", "_freqbins.pkl", "_freqbins.xlsx");
    return true;
}

}  // namespace

void redo_bins(py::object self) {
    py::object re_cols = self.attr("redo_bins_cols");
    // Nothing is loaded again: every setting step 1 read must still hold, and the names the
    // settings give must be in the data (a weight column the data lack is never read as no weight).
    if (!read_back_datas(self, py::list(), true)) {
        say("0034");
        return;
    }
    check_rebinned_names(self, re_cols);
    py::tuple xyw = self.attr("_get_Xyw")(module_global("MODEL_DATA"), py::arg("cols") = re_cols);
    py::object trainX_dats = xyw[0], trainy_dats = xyw[1], trainw_dats = xyw[2];

    py::object redo_type = self.attr("redo_type");
    // The pre-filter and the suggestion read the equal-frequency bins; the filter reads the optimal ones.
    int first_stale = 0;
    if (py_contains(redo_type, py::str("freq"))) {
        if (!redo_freq_bins(self, re_cols, trainX_dats, trainy_dats, trainw_dats)) return;
        first_stale = 3;
    }
    if (py_contains(redo_type, py::str("opt")) &&
        redo_opt_bins(self, re_cols, trainX_dats, trainy_dats, trainw_dats) && first_stale == 0)
        first_stale = 7;
    if (first_stale != 0) say_out_of_date(self, first_stale);
}

namespace {

// Re-binning and data update hold the work space's lock and note the results they rewrite, so that
// the records of the steps they keep stay as they were (src/tavix/_records.py).
void run_rewriting(py::object self, const char* call, bool keep_settings, const std::function<void()>& body) {
    check_call(self);
    py::object fn = py::cpp_function([&]() { body(); }, py::name("rewrite_results"));
    py::module_::import("tavix._records").attr("rewriting")(self, call, keep_settings, fn);
}

void redo_bins_locked(py::object self) {
    run_rewriting(self, "redo_bins()", false, [&] { redo_bins(self); });
}

void dat_update_locked(py::object self, py::object dat_uses, py::object only_dat) {
    run_rewriting(self, "dat_update()", true, [&] { dat_update(self, dat_uses, only_dat); });
}

}  // namespace

void register_rebinning(py::object cls) {
    def_method(cls, "redo_bins", &redo_bins_locked,
               "Bins the variables of `redo_bins_cols` again (all variables when it is empty): the\n"
               "equal-frequency bins when `redo_type` holds \"freq\", the optimal bins and their WOE columns\n"
               "when it holds \"opt\". Earlier results missing from memory are read from the work space;\n"
               "the merged results are written back, with redo_freqbins_Compare.xlsx /\n"
               "redo_optbins_Compare.xlsx showing the new statistics beside the previous ones. Ends by\n"
               "printing the later steps now out of date and the start call that refreshes them. Holds the\n"
               "work space's lock while it runs.");
    def_method(cls, "dat_update", &dat_update_locked, py::arg("dat_uses"), py::arg("only_dat") = false);
}

}  // namespace tvx::scorecard
