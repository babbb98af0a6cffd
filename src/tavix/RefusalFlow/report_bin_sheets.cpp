// The bin-statistics sheets of the reject report: one plain sheet per data set, every variable's
// statistics stacked, with descriptions and the in-model mark.
#include "flow_report.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

namespace tvx::refusal {

void write_bin_sheets(py::object self, py::object writer, py::object stats, py::object prefix, py::object cols) {
    py::object write_sheet = module_attr("tavix.Report", "write_plain_sheet");
    flow::write_bin_sheets(self, stats, prefix, cols, module_global("pd"), module_global("repList"),
                           module_attr("tavix.Report", "merge_desc"), [&](py::object table, py::object sheet) {
                               write_sheet(table, writer, sheet, py::arg("index") = false, py::arg("above") = sheet);
                           });
}

}  // namespace tvx::refusal
