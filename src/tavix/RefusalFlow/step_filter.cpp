// The filter variants of the reject-inference flow: the pre-filter and the variable filter of the
// outside Filter module, every filter pointed at the synthesized data set.
#include <string>

#include "flow_filter.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

// A new one-item list holding the synthesized data set's name.
py::list synthesized_only() {
    py::list names;
    names.append(module_global("SYN_DATA_NAME"));
    return names;
}

}  // namespace

void do_fore_filter(py::object self) {
    say1("0183", msg("rej_do_fore_filter"));
    if (flow::clear_without_fore_filters(self)) return;
    with_note(
        [&] {
            // Name by name: those before an unknown one are already pointed at the synthesized set.
            for (py::handle name : py::list(py::object(self.attr("fore_filters").attr("keys")()))) {
                if (!flow::is_fore_filter_name(name)) raise(PyExc_ValueError, msg1("1009", name));
                self.attr("filter_data_names")[name] = synthesized_only();
            }
            py::object result = module_global("Filters")(self, true, true);
            self.attr("fore_col_indices") = result.attr("col_indices");
            self.attr("fore_filtered_cols") = result.attr("filtered_cols");
        },
        [] { return msg("1010"); });
}

void do_filter(py::object self) {
    say1("0183", msg("rej_do_filter"));
    // Stability across data sets means nothing on the synthesized set alone.
    for (const char* dropped : {"big_ivCoV", "big_psi"}) {
        py::str name(dropped);
        py::object filters = self.attr("filters");
        if (tvx::py_contains(filters, name)) filters.attr("__delitem__")(name);
        py::object data_names = self.attr("filter_data_names");
        if (tvx::py_contains(data_names, name)) data_names.attr("__delitem__")(name);
    }
    for (py::handle name : py::list(py::object(self.attr("filters").attr("keys")())))
        self.attr("filter_data_names")[name] = synthesized_only();

    py::object result = module_global("Filters")(self, false, true);
    self.attr("col_indices") = result.attr("col_indices");
    py::object fore_filters = self.attr("fore_filters");
    if (!fore_filters.is_none() && py::len(fore_filters) >= 1)
        flow::merge_fore_indicators(self.attr("col_indices"), self.attr("fore_col_indices"));
    self.attr("filtered_cols") = result.attr("filtered_cols");
    fore_filters = self.attr("fore_filters");
    if (!fore_filters.is_none() && py::len(fore_filters) >= 1)
        flow::merge_fore_reasons(self.attr("filtered_cols"), self.attr("fore_filtered_cols"));
    self.attr("filters_middle_data") = result.attr("filters_middle_data");
    module_global("user_del")(self);
    self.attr("used_cols") = py::dict();
    module_global("user_save")(self);
    for (const char* op : {"user_set", "user_del_groups", "user_save_groups"})
        module_global(op)(self, py::arg("is_rej") = true);
    flow::leave_out_single_woe(self, module_global("REJ_DATA"), module_global("SYN_DATA_NAME"));
}

}  // namespace tvx::refusal
