/*
 * Turns monotonicity codes, suggestion tuples and resolved shape texts into MonoShape values, and
 * passes their shape, direction and U parameters into the path search's rules. from_code accepts
 * only the six exact codes, while from_text and from_suggestion go by the first letter alone.
 * check_shape_settings tests a flow's settings with from_code and lists the valid codes when it
 * refuses one.
 */
#include "mono_shape.hpp"

#include <string>

#include "pyhelpers.hpp"

namespace tvx {

namespace {

// The order here is the order in which shape_codes_text lists the codes.
constexpr const char* kCodes[] = {"N", "A", "L", "L+", "L-", "U"};

bool text_starts_with(py::handle text, const char* prefix) {
    if (!py::isinstance<py::str>(text)) return false;
    // A non-text gives false instead of an error, so from_text reads it as Free.
    return py::reinterpret_borrow<py::str>(text).attr("startswith")(prefix).cast<bool>();
}

py::object item(py::handle seq, int i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }

}  // namespace

std::optional<MonoShape> MonoShape::from_code(py::handle code) {
    if (!py::isinstance<py::str>(code)) return std::nullopt;
    const std::string text = code.cast<std::string>();
    MonoShape shape;
    shape.code = py::reinterpret_borrow<py::object>(code);
    if (text == "N") shape.kind = Kind::Free;
    else if (text == "A") shape.kind = Kind::Suggested;
    else if (text == "U") shape.kind = Kind::U;
    else if (text == "L") shape.kind = Kind::Linear;
    else if (text == "L+" || text == "L-") {
        shape.kind = Kind::Linear;
        // Only "L+" and "L-" set a direction, so plain "L" leaves it unset and direction_to_find
        // is true.
        shape.direction = py::int_(text == "L-" ? -1 : 1);
    } else {
        // Any other text, for example "U+" or "l", gives nullopt and the caller refuses it.
        return std::nullopt;
    }
    return shape;
}

MonoShape MonoShape::from_text(py::handle text) {
    MonoShape shape;
    shape.code = py::reinterpret_borrow<py::object>(text);
    // "Uu" and "Un" both give U and "L+" gives Linear; direction, curvature and vertex stay unset
    // here.
    if (text_starts_with(text, "U")) shape.kind = Kind::U;
    else if (text_starts_with(text, "L")) shape.kind = Kind::Linear;
    return shape;
}

MonoShape MonoShape::from_suggestion(py::handle suggestion) {
    MonoShape shape = from_text(item(suggestion, 0));
    // Later items are read only for the kind that needs them, so ("Un", -1, None) yields curvature
    // -1 and vertex None.
    if (shape.kind == Kind::U) {
        shape.curvature = item(suggestion, 1);
        shape.vertex = item(suggestion, 2);
    } else if (shape.kind == Kind::Linear) {
        shape.direction = item(suggestion, 1);
    }
    return shape;
}

py::tuple MonoShape::linear_suggestion(int sign) {
    // A sign of zero counts as negative: 0 gives ("L-", -1).
    return sign > 0 ? py::make_tuple("L+", 1) : py::make_tuple("L-", -1);
}

py::tuple MonoShape::u_suggestion(int sign, py::handle vertex) {
    return sign > 0 ? py::make_tuple("Uu", 1, vertex) : py::make_tuple("Un", -1, vertex);
}

void MonoShape::apply(kernels::OptBinRules& rules) const {
    if (kind == Kind::Linear) {
        rules.shape = kernels::OptShape::Linear;
        // Free and Suggested shapes leave the rules untouched.
        rules.gradient = py::float_(direction).cast<double>();
    } else if (kind == Kind::U) {
        rules.shape = kernels::OptShape::U;
        rules.a_derict = py::float_(curvature).cast<double>();
        // With a None vertex, has_opt_point is false and opt_point keeps the value it had.
        rules.has_opt_point = !vertex.is_none();
        if (rules.has_opt_point) rules.opt_point = py::float_(vertex).cast<double>();
    }
}

py::str shape_codes_text() {
    std::string text;
    // Only the first code has no leading comma, which gives 'N', 'A', 'L', 'L+', 'L-', 'U'.
    for (const char* code : kCodes) text += std::string(text.empty() ? "'" : ", '") + code + "'";
    return py::str(text);
}

void check_shape_settings(py::handle flow) {
    // A setting the flow lacks is left to the step that reads it.
    if (py::hasattr(flow, "default_mono")) {
        py::object fallback = flow.attr("default_mono");
        // A non-text default such as None is refused here too, because from_code rejects anything
        // that is not a string.
        if (!MonoShape::from_code(fallback))
            raise(PyExc_ValueError,
                  msgn("flow_default_mono_unknown", py::make_tuple(py::repr(fallback), shape_codes_text())));
    }
    if (!py::hasattr(flow, "mono")) return;
    py::object per_variable = flow.attr("mono");
    if (!py::hasattr(per_variable, "items")) return;  // not a mapping: the binning says what is wrong with it
    // Only each entry's value is checked; its key, the variable, appears only in the message.
    for (py::handle entry : per_variable.attr("items")()) {
        py::object code = item(entry, 1);
        if (!MonoShape::from_code(code))
            raise(PyExc_ValueError, msgn("flow_mono_unknown",
                                         py::make_tuple(py::repr(item(entry, 0)), py::repr(code), shape_codes_text())));
    }
}

}  // namespace tvx
