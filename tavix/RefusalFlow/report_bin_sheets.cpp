// The bin-statistics sheets of the reject report: one plain sheet per data set, every variable's
// statistics stacked, with descriptions and the in-model mark.
#include "flow_common.hpp"
#include "flow_shared.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

constexpr int kSheetNameMax = 31;

}  // namespace

void write_bin_sheets(py::object self, py::object writer, py::object stats, py::object prefix, py::object cols) {
    py::object pd = module_global("pd");
    py::object vars_label = msg("Vars");
    py::object bins_label = msg("Bins");
    py::object merge_desc = module_attr("tavix.Report", "merge_desc");
    py::object write_sheet = module_attr("tavix.Report", "write_plain_sheet");
    for (py::handle use_entry : py::list(py::object(stats.attr("items")()))) {
        py::object use = use_entry[py::int_(0)];
        for (py::handle set_entry : py::list(py::object(use_entry[py::int_(1)].attr("items")()))) {
            py::object name = set_entry[py::int_(0)];
            py::object bins_map = set_entry[py::int_(1)];
            py::str full = py::str(prefix) + py::str(" ") + py::str(name) + py::str("(") + py::str(use) + py::str(")");
            py::object sheet = full[py::slice(0, kSheetNameMax, 1)];

            py::object selected = bins_map;
            if (!cols.is_none()) {
                py::dict subset;
                for (py::handle var : py::list(py::object(bins_map.attr("keys")())))
                    if (contains(cols, var)) subset[var] = bins_map[var];
                selected = subset;
            }
            py::object table = flow::stacked_bins_table(pd, module_global("repList"), selected, vars_label, msg("SN"),
                                                        bins_label);
            table = flow::first_of_pair(merge_desc(table, self.attr("var_describe_file_path"),
                                                   py::arg("col") = vars_label));
            py::object in_vars = self.attr("clf").attr("in_vars");
            py::list marks;
            for (py::handle var : table[vars_label]) marks.append(py::str(contains(in_vars, var) ? "Y" : ""));
            py::dict mark_column;
            mark_column[msg("In model or not")] = marks;
            table = table.attr("assign")(**mark_column);
            write_sheet(table, writer, sheet, py::arg("index") = false);
        }
    }
}

}  // namespace tvx::refusal
