// The checks of a target handed to the binning functions directly: the flows check their data sets
// when they load them, a caller of FreqBin, OptBin, MonoSuggest or get_bins_stats is checked here.
#include "bins.hpp"
#include "pyhelpers.hpp"
#include "target_values.hpp"

namespace tvx::bins {

py::str target_named(py::handle y, py::handle given) {
    py::object name = py::getattr(y, "name", py::none());
    return name.is_none() ? py::str(given) : py::str("{} ({})").format(name, given);
}

namespace {

void check_one_target(py::handle y, py::handle y_label, py::handle given) {
    if (y.is_none()) return;
    py::object pd = loaded_module("pandas");
    py::object target = py::reinterpret_borrow<py::object>(y);
    if (!py::isinstance(target, pd.attr("Series"))) target = pd.attr("Series")(target);
    auto [unevent, event] = class_values(y_label);
    const OtherTargetRows other = other_target_rows(target, unevent, event);
    if (other.rows == 0) return;
    raise(PyExc_ValueError, msgn(counted("bins_target_classes", other.rows).c_str(),
                                 py::make_tuple(target_named(y, given), other.rows, shown(unevent), shown(event),
                                                listed(other.examples))));
}

}  // namespace

void check_two_classes(py::handle y_dats, py::handle y_label, const char* parameter) {
    if (PyDict_Check(y_dats.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(y_dats))
            check_one_target(item.second, y_label, py::str("{}[{}]").format(parameter, py::repr(item.first)));
        return;
    }
    check_one_target(y_dats, y_label, py::str(parameter));
}

}  // namespace tvx::bins
