// Whether the precision reduction leaves a variable a single value: values such as amounts in units
// of a billion (all below 5e-5) round to 0.0 at 4 decimals and the variable gets one bin. The
// binning drivers tell the user, who can rescale the variable.
#include <cmath>

#include "cutter.hpp"
#include "kernels/numpy_round.hpp"
#include "special_values_py.hpp"

namespace cutter {

namespace {

// Smallest and largest value of a numeric column outside the special-value groups; false when the
// column is not numeric or holds no such value.
bool test_value_range(py::handle series, py::handle spec_value, double& lo, double& hi) {
    tvx::ColumnCells col = tvx::read_column(series);
    if (!col.numeric) return false;
    const std::vector<std::int32_t> group = tvx::spec_codes(col, tvx::spec_matcher(spec_value));
    const double* v = col.values.data();
    bool any = false;
    for (std::size_t i = 0; i < col.size(); ++i) {
        if (group[i] >= 0 || std::isnan(v[i])) continue;
        if (!any || v[i] < lo) lo = v[i];
        if (!any || v[i] > hi) hi = v[i];
        any = true;
    }
    return any;
}

}  // namespace

bool rounding_merges(py::object data, py::object spec_value) {
    data = tvx::decimal_values(data);
    py::object pd = py::module_::import("pandas");
    if (!py::isinstance(data, pd.attr("Series"))) return false;
    double lo = 0.0, hi = 0.0;
    if (!test_value_range(data, spec_value, lo, hi) || !(lo < hi)) return false;
    // Rounding is monotone: all values meet in one only if the extremes do. Outside the rare
    // columns whose extremes meet at 4 decimals no rounding is repeated here.
    if (tvx::kernels::np_around(lo, 4) != tvx::kernels::np_around(hi, 4)) return false;
    py::object rounded = attr("auto_round_one")(data, spec_value, false);
    double rlo = 0.0, rhi = 0.0;
    return test_value_range(rounded, spec_value, rlo, rhi) && rlo == rhi;
}

}  // namespace cutter
