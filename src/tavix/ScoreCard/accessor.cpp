// The data accessor `_get_Xyw`: splits a data set of the nest into variables, target and the
// three weights, for one data set or as mappings over one data use. The work is shared with the
// reject-inference flow; here the target and the weights follow X's rows.
#include "flow.hpp"
#include "flow_settings.hpp"

namespace tvx::scorecard {

py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols,
                  py::object ex_cols, py::object var_type, py::object is_woe) {
    return tvx::flow::get_Xyw(self, data_use, data_name, cols, ex_cols, var_type, is_woe, module_global,
                              /*align_to_X=*/true);
}

}  // namespace tvx::scorecard
