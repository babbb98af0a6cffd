// The shape of a variable's event rate over its bins, one value for every reader of it: the
// monotonicity setting ("N", "A", "L", "L+", "L-", "U"), a suggestion (("L+", 1), ("Uu", 1,
// vertex), ...), the shape a search resolved, and the rules of the path search.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "kernels/optbin_search.hpp"

namespace tvx {

namespace py = pybind11;

struct MonoShape {
    enum class Kind {
        Free,       // "N", or a text that names no shape: no constraint
        Suggested,  // "A": the shape the suggestion gives
        Linear,     // "L", "L+", "L-", a suggestion "L..."
        U,          // "U", a suggestion "U..."
    };
    Kind kind = Kind::Free;
    py::object code;       // the text that named it, as given
    py::object direction;  // Linear: the gradient, whose sign is the direction; unset: still to be found
    py::object curvature;  // U: the curvature (a_derict), whose sign opens the U; unset: still to be found
    py::object vertex;     // U: the turning point (opt_point), which may be None

    // One of the six codes of the monotonicity setting, compared as text; nullopt for anything else.
    // "L+" and "L-" come with their direction (+1, -1).
    static std::optional<MonoShape> from_code(py::handle code);
    // The shape a text names by its first letter, as the search and the report read a suggestion
    // or a resolved shape: "L..." linear, "U..." U, anything else (a non-text included) free.
    static MonoShape from_text(py::handle text);
    // A suggestion read by the first letter of its first item: a linear one takes its direction
    // from the second item, a U its curvature and vertex from the second and third.
    static MonoShape from_suggestion(py::handle suggestion);

    // The suggestion of a fitted shape: ("L+", 1) or ("L-", -1) by the sign of the slope, ("Uu", 1,
    // vertex) or ("Un", -1, vertex) by the sign of the curvature.
    static py::tuple linear_suggestion(int sign);
    static py::tuple u_suggestion(int sign, py::handle vertex);

    // "L": a linear shape whose direction the suggestion or a fit gives.
    bool direction_to_find() const { return kind == Kind::Linear && !direction; }
    // The path search's shape rule (direction, curvature and vertex read as floats).
    void apply(kernels::OptBinRules& rules) const;
};

// The codes as a refusal lists them: 'N', 'A', 'L', 'L+', 'L-', 'U'.
py::str shape_codes_text();

// A flow's `default_mono` and every entry of its `mono` mapping hold a code of the monotonicity
// setting; otherwise a ValueError names the setting (and the variable) and the valid codes.
void check_shape_settings(py::handle flow);

}  // namespace tvx
