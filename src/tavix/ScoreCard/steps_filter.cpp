// Steps 3 and 7 of the modelling flow: the pre-filter on the equal-frequency bins and the variable
// filter, both run by the outside module Filter; step 7 merges the pre-filter results into its own
// and lets the user's choices act last.
#include "flow.hpp"
#include "flow_filter.hpp"
#include "pyhelpers.hpp"
#include "steps_binning.hpp"

namespace tvx::scorecard {

namespace {

// ---------------------------------------------------------------- step 3

void fore_filter_compute(py::object self, py::object) {
    if (tvx::flow::clear_without_fore_filters(self)) return;
    with_note(
        [&] {
            // Every name is checked before the filter runs.
            for (py::handle name : py::list(py::object(self.attr("fore_filters").attr("keys")()))) {
                if (!tvx::flow::is_fore_filter_name(name)) raise(PyExc_ValueError, msg1("1009", name));
            }
            py::object result = module_global("Filters")(self, true);
            self.attr("fore_col_indices") = result.attr("col_indices");
            self.attr("fore_filtered_cols") = result.attr("filtered_cols");
        },
        [] { return msg("1010"); });
}

// ---------------------------------------------------------------- step 7

void filter_compute(py::object self, py::object) {
    py::object result = module_global("Filters")(self);
    self.attr("col_indices") = result.attr("col_indices");
    bool fore = has_entries(self.attr("fore_filters"));
    if (fore) tvx::flow::merge_fore_indicators(self.attr("col_indices"), self.attr("fore_col_indices"));
    self.attr("filtered_cols") = result.attr("filtered_cols");
    if (fore) tvx::flow::merge_fore_reasons(self.attr("filtered_cols"), self.attr("fore_filtered_cols"));
    self.attr("filters_middle_data") = result.attr("filters_middle_data");
    module_global("user_del")(self);
    self.attr("used_cols") = py::dict();
    for (const char* op : {"user_save", "user_set", "user_del_groups", "user_save_groups"}) module_global(op)(self);
    py::object model_data = module_global("MODEL_DATA"), train = self.attr("train_data_name");
    tvx::flow::leave_out_single_woe(self, model_data, train);
    // The line asks the user to check each; the variable stays a candidate, as the filters decide.
    for (py::handle var : tvx::flow::separating_variables(self, model_data, train))
        print_line(msgn("1663", py::make_tuple(var, train)));
}

}  // namespace

void do_fore_filter(py::object self) {
    static const StepInfo info{"FORE_FILTER_STEP", "0123", "0036", "_fore_filter.pkl",
                               {"fore_col_indices", "fore_filtered_cols"}};
    StepHooks hooks;
    hooks.compute = fore_filter_compute;
    hooks.load = [](py::object flow, py::object number) {
        // The current setting decides whether the saved pair is read at all.
        if (has_entries(flow.attr("fore_filters"))) {
            load_items(flow, number, "_fore_filter.pkl", {"fore_col_indices", "fore_filtered_cols"});
        } else {
            flow.attr("fore_col_indices") = py::none();
            flow.attr("fore_filtered_cols") = py::none();
        }
    };
    run_step(self, info, hooks);
}

void do_filter(py::object self) {
    static const StepInfo info{"FILTER_STEP", "0127", "0021", "_filter.pkl",
                               {"col_indices", "filtered_cols", "filters_middle_data", "used_cols"}};
    StepHooks hooks;
    hooks.compute = filter_compute;
    hooks.load = [](py::object flow, py::object number) {
        load_items(flow, number, "_filter.pkl", {"col_indices", "filtered_cols", "filters_middle_data", "used_cols"});
    };
    run_step(self, info, hooks);
}

}  // namespace tvx::scorecard
