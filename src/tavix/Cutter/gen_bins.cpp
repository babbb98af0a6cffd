// Interval labels from a cut path: "[" node "," next node ")" per bin, the last bin closed at the
// distribution's extreme ("]"), then the special-value groups.
#include "cutter.hpp"
#include "pyhelpers.hpp"

namespace cutter {

py::list gen_bins_of(py::handle path, bool ascending, py::handle vmin, py::handle vmax, bool no_key,
                     py::handle spec_value) {
    const std::size_t n = py::len(path);
    py::list labels;
    auto text = [](py::handle v) { return tvx::str_of(v); };
    if (n <= 1) {
        if (no_key) return as_list(spec_value);  // always a new list, never the caller's own
        labels.append(py::str("[" + text(ascending ? vmin : vmax) + "," + text(ascending ? vmax : vmin) + "]"));
    } else {
        py::list nodes = as_list(path);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (i + 2 < n)
                labels.append(py::str("[" + text(nodes[i]) + "," + text(nodes[i + 1]) + ")"));
            else
                labels.append(py::str("[" + text(nodes[i]) + "," + text(ascending ? vmax : vmin) + "]"));
        }
    }
    py::list out = sort_labels(labels, !ascending);
    for (py::handle group : spec_value) out.append(group);
    return out;
}

py::list gen_bins(py::handle path, py::handle distr, py::handle spec_value) {
    py::object pd = py::module_::import("pandas");
    py::object index = distr.attr("index");
    const bool ascending = py::bool_(index.attr("is_monotonic_increasing"));
    py::object vmin = index.attr("min")();
    py::object vmax = index.attr("max")();
    const bool no_key = py::bool_(pd.attr("isna")(vmin)) && py::bool_(pd.attr("isna")(vmax));
    return gen_bins_of(path, ascending, vmin, vmax, no_key, spec_value);
}

}  // namespace cutter
