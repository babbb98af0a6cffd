// The target as two classes, one check shared by the flows' data check and the binning functions
// that take a target directly: a value that is neither class would be counted as part of an event
// (an event rate above 1) or split the rows into bins by noise.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace tvx {

namespace py = pybind11;

// The (non-event, event) target values: those of `y_label`, else 0 and 1.
std::pair<py::object, py::object> class_values(py::handle y_label);

// A value as a message shows it: texts quoted, so that blanks and empty texts show; anything else
// by its str() (numpy 2's repr would say "np.int64(2)").
py::str shown(py::handle value);

// The values shown and joined by ", ".
py::str listed(const std::vector<py::object>& values);

// How many values a message names at most, as examples of a fault.
constexpr std::size_t kShownValues = 3;

// Up to kShownValues distinct values of the series `column` where `mask` holds, in order of
// appearance.
std::vector<py::object> examples(py::handle column, py::handle mask);

// The rows of the target series `target` whose value is neither `unevent` nor `event` (missing
// values set aside): how many, and examples of those values in order of appearance.
struct OtherTargetRows {
    long long rows = 0;
    std::vector<py::object> examples;
};
OtherTargetRows other_target_rows(py::handle target, py::handle unevent, py::handle event);

}  // namespace tvx
