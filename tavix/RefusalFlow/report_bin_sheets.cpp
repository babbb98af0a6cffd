// The bin-statistics sheets of the reject report: one plain sheet per data set, every variable's
// statistics stacked, with descriptions and the in-model mark.
#include "flow_shared.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

constexpr int kSheetNameMax = 31;

py::object with_column(py::handle table, py::handle name, py::handle values) {
    py::dict column;
    column[name] = values;
    return table.attr("assign")(**column);
}

}  // namespace

void write_bin_sheets(py::object self, py::object writer, py::object stats, py::object prefix, py::object cols) {
    py::object pd = py::module_::import("pandas");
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
            py::object table = pd.attr("concat")(selected);
            table.attr("index").attr("names") = py::make_tuple(vars_label, msg("SN"));
            table = table.attr("reset_index")();
            table = with_column(table, bins_label,
                                table[bins_label].attr("map")(module_global("repList")).attr("astype")("object"));
            table = flow::first_of_pair(merge_desc(table, self.attr("var_describe_file_path"),
                                                   py::arg("col") = vars_label));
            py::object in_vars = self.attr("clf").attr("in_vars");
            py::list marks;
            for (py::handle var : table[vars_label]) marks.append(py::str(contains(in_vars, var) ? "Y" : ""));
            table = with_column(table, msg("In model or not"), marks);
            write_sheet(table, writer, sheet, py::arg("index") = false);
        }
    }
}

}  // namespace tvx::refusal
