// The settings of the optimal binning, carried by name: the drivers' parameters, one variable's
// settings (resolved from them once per variable) and the settings of that variable's search.
// Each struct has a field table in its function's parameter order, from which the registered
// functions fill it and the calls of the next layer take their keywords.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

#include "binning_parameters.hpp"

namespace tvx::bins {

namespace py = pybind11;

// A struct member that the parameter of the same name fills.
template <class S>
struct Field {
    const char* name;
    py::object S::*member;
};

// The structs take their members, and the field tables their order, from the functions'
// parameter lists (generated from the settings table).
#define TVX_MEMBER(C, name) py::object name;
#define TVX_MEMBER_D(C, name, value) py::object name;
#define TVX_FIELD(S, name) Field<S>{#name, &S::name},
#define TVX_FIELD_D(S, name, value) Field<S>{#name, &S::name},

// OptBin's and OptBin_mp's parameters (`cores` only the pool twin's).
struct DriverSettings {
    TVX_PARAMS_OptBin_mp(TVX_MEMBER, TVX_MEMBER_D, TVX_MEMBER_D, _)
};

// One variable's settings: `_x1OptBin`'s parameters.
struct VariableSettings {
    TVX_PARAMS_x1OptBin(TVX_MEMBER, TVX_MEMBER_D, TVX_MEMBER_D, _)
};

// The search's settings: `_x1Bin`'s constructor parameters.
struct SearchSettings {
    TVX_PARAMS_x1Bin(TVX_MEMBER, TVX_MEMBER_D, TVX_MEMBER_D, _)
};

// The field tables, in parameter order: OptBin_mp's, OptBin's (the same without `cores`), and
// those of one variable and of its search.
inline const std::array kDriverFields{TVX_PARAMS_OptBin_mp(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, DriverSettings)};
inline const std::array kOptBinFields{TVX_PARAMS_OptBin(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, DriverSettings)};
inline const std::array kVariableFields{TVX_PARAMS_x1OptBin(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, VariableSettings)};
inline const std::array kSearchFields{TVX_PARAMS_x1Bin(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, SearchSettings)};

#undef TVX_MEMBER
#undef TVX_MEMBER_D
#undef TVX_FIELD
#undef TVX_FIELD_D

// The settings as keyword arguments; members left unset (null) are left out.
template <class S, std::size_t N>
py::dict by_name(const S& settings, const std::array<Field<S>, N>& fields) {
    py::dict out;
    for (const Field<S>& f : fields)
        if (settings.*(f.member)) out[f.name] = settings.*(f.member);
    return out;
}

// The settings as positional arguments in parameter order (unset members as None), for a task
// protocol that passes its arguments by position.
template <class S, std::size_t N>
py::tuple in_order(const S& settings, const std::array<Field<S>, N>& fields) {
    py::tuple out(N);
    for (std::size_t i = 0; i < N; ++i) {
        const py::object& v = settings.*(fields[i].member);
        out[i] = v ? v : py::none();
    }
    return out;
}

// Variable v's settings: entry v of a per-variable mapping, used even when it is None, else its
// fallback (the `default_` companion, or None where the setting has none). `x`, where given, is
// the variable's column as `__i_dats` takes it from the data sets, already taken.
VariableSettings variable_settings(const DriverSettings& driver, py::handle v, py::handle x = py::handle());

// The search's settings of a variable: its training values, target and weights, and the
// suggestion it goes with.
SearchSettings search_settings(const VariableSettings& variable, py::object x, py::object y, py::object weight,
                               py::object sgst_mono);

namespace detail {
template <std::size_t>
using AnyObject = py::object;

template <class S, std::size_t N, class Body, std::size_t... I>
auto filling(const std::array<Field<S>, N>& fields, Body body, std::index_sequence<I...>) {
    return [&fields, body](AnyObject<I>... values) {
        S settings;
        ((settings.*(fields[I].member) = std::move(values)), ...);
        return body(settings);
    };
}

template <class S, std::size_t N, class Body, std::size_t... I>
auto filling_method(const std::array<Field<S>, N>& fields, Body body, std::index_sequence<I...>) {
    return [&fields, body](py::object self, AnyObject<I>... values) {
        S settings;
        ((settings.*(fields[I].member) = std::move(values)), ...);
        return body(self, settings);
    };
}
}  // namespace detail

// A function of the parameters `fields` names, in order, that fills the settings by name and hands
// them to body; for registering with the parameters' py::arg list.
template <class S, std::size_t N, class Body>
auto settings_function(const std::array<Field<S>, N>& fields, Body body) {
    return detail::filling(fields, body, std::make_index_sequence<N>());
}
// The same as a method: body(self, settings).
template <class S, std::size_t N, class Body>
auto settings_method(const std::array<Field<S>, N>& fields, Body body) {
    return detail::filling_method(fields, body, std::make_index_sequence<N>());
}

}  // namespace tvx::bins
