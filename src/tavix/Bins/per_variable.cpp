// The resolution of a variable's entries of the per-variable settings, shared by the equal-frequency
// binning, the shape suggestion and the optimal binning.
#include "bins.hpp"

namespace tvx::bins {

bool has_key(py::handle mapping, py::handle v) {
    const int r = PySequence_Contains(mapping.ptr(), v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object entry_or(py::handle mapping, py::handle v, py::handle fallback) {
    py::object m = py::reinterpret_borrow<py::object>(mapping);
    if (has_key(m, v)) return m[py::reinterpret_borrow<py::object>(v)];
    return py::reinterpret_borrow<py::object>(fallback);
}

VariableKind variable_kind(py::handle v, py::handle spec_value, py::handle default_spec_value,
                           py::handle order_cate_vars, py::handle unorder_cate_vars, py::handle no_wild_treat,
                           py::handle default_no_wild_treat) {
    VariableKind k;
    k.spec_value = entry_or(spec_value, v, default_spec_value);
    k.is_order = has_key(order_cate_vars, v);
    k.is_cate = k.is_order || has_key(unorder_cate_vars, v);
    k.variable = v;
    k.order_cate_vars = order_cate_vars;
    k.unorder_cate_vars = unorder_cate_vars;
    k.no_wild_treat_of = no_wild_treat;
    k.default_no_wild_treat = default_no_wild_treat;
    return k;
}

}  // namespace tvx::bins
