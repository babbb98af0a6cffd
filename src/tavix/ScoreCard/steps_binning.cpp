// Steps 2, 4, 5 and 6 of the modelling flow: equal-frequency bins, monotonicity suggestion,
// optimal bins and the WOE nest, each under the step protocol; and the binder of steps 2 to 7.
#include "flow.hpp"
#include "flow_binning.hpp"
#include "flow_report.hpp"
#include "pyhelpers.hpp"
#include "registry.hpp"
#include "steps_binning.hpp"

#include <utility>

namespace tvx::scorecard {

namespace {

// Widens the trained map, computes its statistics nest and stores both (the shared tail of steps
// 2 and 5).
void widen_and_describe(py::object self, py::object trained, const char* bins_attr, const char* stat_attr) {
    py::object widened = self.attr("_ext_bins")(trained);
    py::setattr(self, bins_attr, widened);
    py::setattr(self, stat_attr, self.attr("gen_bins_stat")(self.attr(bins_attr)));
}

// ---------------------------------------------------------------- step 2

void freq_bins_compute(py::object self, py::object) {
    py::tuple xyw = self.attr("_get_Xyw")(module_global("MODEL_DATA"), self.attr("train_data_name"));
    py::object freqbins = tvx::flow::freq_binning(self, xyw[0], xyw[1], xyw[2], module_global("FreqBin"),
                                                  module_global("FreqBin_mp"));
    say("0181");
    widen_and_describe(self, freqbins, "train_freqbins", "freqbins_stat");
}

// ---------------------------------------------------------------- step 4

// The suggestion workbook: the event-rate tables stacked under a four-level row index (variable,
// suggested shape, user setting, bin) with "Event rate" above the data-set columns.
py::object suggestion_table(py::object self) {
    py::object pd = module_global("pd");
    py::object suggests = self.attr("mono_suggests");
    py::object tables = self.attr("mono_suggests_eventproba");
    py::object vars_label = msg("Vars"), bins_label = msg("Bins");
    py::object sug_label = msg("Suggested monotonicity"), user_label = msg("Monotonicity of user Settings");
    py::object rate_label = msg("Event rate");

    py::list keys(py::object(tables.attr("keys")()));
    py::object table;
    if (py::len(keys) == 0) {
        py::list columns;
        columns.append(vars_label);
        columns.append(bins_label);
        table = pd.attr("DataFrame")(py::arg("columns") = columns);
    } else {
        table = pd.attr("concat")(py::list(py::object(tables.attr("values")())), py::arg("keys") = keys,
                                  py::arg("sort") = false);
        py::list names;
        names.append(vars_label);
        names.append(bins_label);
        table.attr("index").attr("names") = names;
        table = table.attr("reset_index")();
    }
    // One value per variable, spread over its rows by the variable column.
    py::dict first_items, user_settings;
    for (py::handle var : keys) {
        py::object suggestion = suggests[var];
        // A suggestion of none (neither slope nor curvature) shows as an empty cell.
        first_items[var] = suggestion.is_none() ? py::object(py::none()) : py::object(suggestion[py::int_(0)]);
        user_settings[var] = tvx::flow::mono_setting_text(self, var);
    }
    py::object var_col = table[vars_label];
    py::dict added;
    added[sug_label] = var_col.attr("map")(first_items).attr("astype")("object");
    added[user_label] = var_col.attr("map")(user_settings).attr("astype")("object");
    table = table.attr("assign")(**added);
    py::list index_cols;
    index_cols.append(vars_label);
    index_cols.append(sug_label);
    index_cols.append(user_label);
    index_cols.append(bins_label);
    table = table.attr("set_index")(index_cols);
    py::list top;
    top.append(rate_label);
    py::list levels;
    levels.append(top);
    levels.append(py::list(table.attr("columns")));
    table.attr("columns") = pd.attr("MultiIndex").attr("from_product")(levels);
    return table;
}

// The entries of `mapping` (data-set name -> item) under the names of `names`, in their order; none
// stays none.
py::object entries_of(py::handle mapping, py::handle names) {
    if (mapping.is_none()) return py::none();
    py::dict out;
    for (py::handle name : keys_of(mapping))
        if (py_contains(names, name)) out[name] = mapping[name];
    return out;
}

void mono_suggest_compute(py::object self, py::object number) {
    if (!py_equal(self.attr("mono_suggest"), Py_True)) {
        self.attr("mono_suggests") = py::dict();
        self.attr("mono_suggests_eventproba") = py::dict();
        return;
    }
    py::object ex_cols = keys_or_none(self.attr("fore_filtered_cols"));
    py::tuple xyw = self.attr("_get_Xyw")(module_global("MODEL_DATA"), py::arg("ex_cols") = ex_cols);
    py::object X_dats = xyw[0], y_dats = xyw[1], w_dats = xyw[2];
    py::object stats = self.attr("freqbins_stat")[module_global("MODEL_DATA")];
    // A model data set without the target column has no event rate to check a shape against: the
    // suggestion and its event-rate tables read the model data sets that have one.
    py::dict with_target;
    for (auto item : py::reinterpret_borrow<py::dict>(y_dats))
        if (!item.second.is_none()) with_target[item.first] = item.second;
    if (py::len(with_target) != py::len(y_dats)) {
        X_dats = entries_of(X_dats, with_target);
        y_dats = with_target;
        w_dats = entries_of(w_dats, with_target);
        stats = entries_of(stats, with_target);
    }
    self.attr("mono_suggests") =
        tvx::flow::mono_suggestion(self, X_dats, y_dats, w_dats, self.attr("train_data_name"),
                                   module_global("MonoSuggest"), module_global("MonoSuggest_mp"));
    self.attr("mono_suggests_eventproba") =
        module_global("MonoSuggest_EventProba")(self.attr("mono_suggests"), stats);
    py::object path = step_path(self, number, "_mono_suggest.xlsx");
    excel_block_writer()(suggestion_table(self), path, py::arg("row_num") = 2, py::arg("col_num") = 2,
                         py::arg("color_gradient_sep") = false);
}

// ---------------------------------------------------------------- step 5

void optim_bins_compute(py::object self, py::object) {
    py::object ex_cols = keys_or_none(self.attr("fore_filtered_cols"));
    py::tuple xyw = self.attr("_get_Xyw")(module_global("MODEL_DATA"), py::arg("ex_cols") = ex_cols);
    py::object optbins =
        tvx::flow::optimal_binning(self, xyw[0], xyw[1], xyw[2], self.attr("train_data_name"), "optBin_prcs",
                                   module_global("OptBin"), module_global("OptBin_mp"));
    say("0182");
    widen_and_describe(self, optbins, "train_optbins", "optbins_stat");
    join_missing_in_optbins_stat(self);
}

// ---------------------------------------------------------------- step 6

void woe_compute(py::object self, py::object) {
    tvx::flow::woe_of_every_data_set(
        self,
        [&] { return py::object(self.attr("optbins_stat")[module_global("MODEL_DATA")][self.attr("train_data_name")]); },
        module_global("trans_woe_value"), module_global("trans_woe_value_mp"));
}

// Steps 2 and 5 alike: a trained map and its statistics nest (info.attrs, in that order), the
// statistics workbook `workbook_suffix`, and a load branch that sets the pair item by item.
void run_bin_map_step(py::object self, const StepInfo& info, StepHook compute, const char* workbook_suffix) {
    StepHooks hooks;
    hooks.compute = std::move(compute);
    hooks.write_workbook = [&info, workbook_suffix](py::object flow, py::object number) {
        flow.attr("write_bins_stat")(step_path(flow, number, workbook_suffix), flow.attr(info.attrs[1].c_str()));
    };
    hooks.load = [&info](py::object flow, py::object number) {
        load_items(flow, number, info.result_suffix.c_str(), {info.attrs[0].c_str(), info.attrs[1].c_str()});
    };
    run_step(self, info, hooks);
}

}  // namespace

void do_freq_bins(py::object self) {
    static const StepInfo info{"FREQ_BINS_STEP", "0122", "0008", "_freqbins.pkl", {"train_freqbins", "freqbins_stat"}};
    run_bin_map_step(self, info, freq_bins_compute, "_freqbins.xlsx");
}

void do_mono_suggest(py::object self) {
    static const StepInfo info{"MONO_SUGGEST_STEP", "0124", "0011", "_mono_suggest.pkl",
                               {"mono_suggests", "mono_suggests_eventproba"}};
    StepHooks hooks;
    hooks.compute = mono_suggest_compute;
    hooks.load = [](py::object flow, py::object number) {
        // The current setting decides whether the saved pair is read at all.
        if (py_equal(flow.attr("mono_suggest"), Py_True)) {
            load_result(flow, info, number);
        } else {
            flow.attr("mono_suggests") = py::dict();
            flow.attr("mono_suggests_eventproba") = py::dict();
        }
    };
    run_step(self, info, hooks);
}

void do_optim_bins(py::object self) {
    static const StepInfo info{"OPT_BINS_STEP", "0125", "0012", "_optbins.pkl", {"train_optbins", "optbins_stat"}};
    run_bin_map_step(self, info, optim_bins_compute, "_optbins.xlsx");
}

void do_woe(py::object self) {
    static const StepInfo info{"WOE_STEP", "0126", "0019", "_woe.pkl", {"woes"}};
    StepHooks hooks;
    hooks.compute = woe_compute;
    run_step(self, info, hooks);
}

void register_binning_steps(py::object cls) {
    def_method(cls, "_ext_bins", &ext_bins, py::arg("bins"),
               "Widens every numeric variable's bin list over every data set of every data use (outer\n"
               "bounds out to the data, \"{None}\" for unclaimed missing values); returns the same map.");
    def_method(cls, "do_freq_bins", &do_freq_bins,
               "Step 2: equal-frequency bins of the training data set, widened over every data set, with\n"
               "their statistics (2_freqbins.xlsx, 2_freqbins.pkl).");
    def_method(cls, "do_fore_filter", &do_fore_filter,
               "Step 3: the pre-filters named by `fore_filters` on the equal-frequency bins\n"
               "(3_fore_filter.pkl).");
    def_method(cls, "do_mono_suggest", &do_mono_suggest,
               "Step 4: when `mono_suggest` is on, a suggested shape for every variable and the event rates\n"
               "of its equal-frequency bins (4_mono_suggest.xlsx, 4_mono_suggest.pkl).");
    def_method(cls, "do_optim_bins", &do_optim_bins,
               "Step 5: optimal bins trained on the model data sets without the pre-filtered variables,\n"
               "widened over every data set, with their statistics (5_optbins.xlsx, 5_optbins.pkl).");
    def_method(cls, "do_woe", &do_woe,
               "Step 6: the WOE table of every data set with the training set's optimal-bin statistics\n"
               "(6_woe.pkl).");
    def_method(cls, "do_filter", &do_filter,
               "Step 7: the variable filters, merged with the pre-filter results, and the user's own\n"
               "choices (7_filter.pkl).");
}

}  // namespace tvx::scorecard
