// Where a bin stands among the intervals of its list. The sort key of a label (Cutter.sort_label)
// reads the first bound of "[a,b)" labels only and sends "(a,b)" labels after every interval, with
// the special-value groups; ordered so, "(-inf,12)" would follow "[24,inf]", the widening would take
// "[12,24)" for the first interval and the cut would give it the values below 12. Every ordering
// that decides which interval is outermost or which ones are neighbours uses this key instead.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tvx {

namespace py = pybind11;

// `sort_key` (the key sort_label gave `one_bin`) for a bin placed by its "[" bound or not an
// interval; for an interval label opening with "(", its first bound; for a combine bin, the
// smallest first bound of its members when a "(" member's is below sort_key. `opened` (optional)
// tells whether a "(" bound gave the key. Unchanged whenever `sort_key` is not a number.
py::object interval_order_key(py::handle one_bin, py::handle sort_key, bool* opened = nullptr);

// Positions 0..n-1 of `bins` in the stable order of interval_order_key(bin, sort_label(bin)),
// reversed comparison for `descending` (equal keys keep their order either way, except that a
// bin placed by a closed bound comes before one placed by an open bound on the same number).
// Keys that do not compare fail as Python's sort does.
std::vector<std::size_t> interval_order(const std::vector<py::object>& bins, py::handle sort_label, bool descending);

}  // namespace tvx
