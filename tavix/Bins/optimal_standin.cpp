// Stand-ins until the module's shared helpers arrive with the bin-statistics area.
#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {
py::object bins_attr(const char* name) { return module_attr("tavix.Bins", name); }
py::object label(const char* key) { return msg(key); }
}  // namespace tvx::bins

namespace tvx::bins {
py::object opt_bin_mp(const py::dict& params) { (void)params; raise(PyExc_NotImplementedError, std::string("pool")); }
py::object mono_suggest_mp(py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                           py::object, py::object, py::object, py::object, py::object) {
    raise(PyExc_NotImplementedError, std::string("pool"));
}
}  // namespace tvx::bins
