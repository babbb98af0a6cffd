// The bin-statistics sheets of the reject report: one plain sheet per data set, every variable's
// statistics stacked, with descriptions and the in-model mark.
#include "flow_report.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

namespace {

constexpr int kSheetNameMax = 31;

}  // namespace

void write_bin_sheets(py::object self, py::object writer, py::object stats, py::object prefix, py::object cols) {
    py::object pd = module_global("pd");
    py::object merge_desc = module_attr("tavix.Report", "merge_desc");
    py::object write_sheet = module_attr("tavix.Report", "write_plain_sheet");
    for (py::handle use_entry : py::list(py::object(stats.attr("items")()))) {
        py::object use = use_entry[py::int_(0)];
        for (py::handle set_entry : py::list(py::object(use_entry[py::int_(1)].attr("items")()))) {
            py::object name = set_entry[py::int_(0)];
            py::str full = py::str(prefix) + py::str(" ") + py::str(name) + py::str("(") + py::str(use) + py::str(")");
            py::object sheet = full[py::slice(0, kSheetNameMax, 1)];

            py::object table = flow::bin_sheet_table(self, set_entry[py::int_(1)], cols, pd, module_global("repList"),
                                                     merge_desc);
            write_sheet(table, writer, sheet, py::arg("index") = false);
        }
    }
}

}  // namespace tvx::refusal
