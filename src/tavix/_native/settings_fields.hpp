// Settings carried by name: a struct whose members a parameter list (generated from the settings
// table) declares, with a field table in the parameter order, from which a registered function
// fills the struct and the calls of the next layer take their keywords.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tvx {

namespace py = pybind11;

// A default of a parameter list (a C++ literal or a Python object) as a Python object.
template <class T>
py::object as_object(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return std::forward<T>(value);
    else
        return py::cast(std::forward<T>(value));
}

// A struct member that the parameter of the same name fills.
template <class S>
struct Field {
    const char* name;
    py::object S::*member;
};

// A struct takes its members, and its field tables their order, from a function's parameter
// list: struct S { TVX_PARAMS_x(TVX_MEMBER, TVX_MEMBER_D, TVX_MEMBER_D, _) }; and
// std::array fields{TVX_PARAMS_x(TVX_FIELD, TVX_FIELD_D, TVX_FIELD_D, S)};
#define TVX_MEMBER(C, name) py::object name;
#define TVX_MEMBER_D(C, name, value) py::object name;
#define TVX_FIELD(S, name) ::tvx::Field<S>{#name, &S::name},
#define TVX_FIELD_D(S, name, value) ::tvx::Field<S>{#name, &S::name},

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

}  // namespace tvx
