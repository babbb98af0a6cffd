// The settings of the optimal binning, carried by name: the drivers' parameters, one variable's
// settings (resolved from them once per variable) and the settings of that variable's search.
// Each struct has a field table in its function's parameter order, from which the registered
// functions fill it and the calls of the next layer take their keywords.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

namespace tvx::bins {

namespace py = pybind11;

// A struct member that the parameter of the same name fills.
template <class S>
struct Field {
    const char* name;
    py::object S::*member;
};

// OptBin's and OptBin_mp's parameters (`cores` only the pool twin's).
struct DriverSettings {
    py::object X_dats, y_dats, y_label, weight_dats, train_name, mono, default_mono, sgst_monos, distr_min,
        default_distr_min, rate_gain_min, default_rate_gain_min, bin_cnt_max, default_bin_cnt_max, spec_value,
        default_spec_value, spec_distr_min, default_spec_distr_min, spec_comb_policy, default_spec_comb_policy,
        order_cate_vars, unorder_cate_vars, no_wild_treat, default_no_wild_treat, cust_bins, cores, optBin_prcs;
};

// One variable's settings: `_x1OptBin`'s parameters.
struct VariableSettings {
    py::object x_dats, y_dats, y_label, weight_dats, train_name, mono, sgst_mono, distr_min, rate_gain_min,
        bin_cnt_max, spec_value, spec_distr_min, default_spec_distr_min, spec_comb_policy, default_spec_comb_policy,
        is_cate, is_order, no_wild_treat, order_list, unorder_combine_thv, cust_bin, optBin_prcs, Q_info;
};

// The search's settings: `_x1Bin`'s constructor parameters.
struct SearchSettings {
    py::object x, y, y_label, weight, mono, sgst_mono, distr_min, rate_gain_min, bin_cnt_max, spec_value,
        spec_distr_min, default_spec_distr_min, spec_comb_policy, default_spec_comb_policy, cust_bin, optBin_prcs;
};

// The field tables, in parameter order (the drivers' in OptBin_mp's order).
extern const std::array<Field<DriverSettings>, 27> kDriverFields;
extern const std::array<Field<VariableSettings>, 23> kVariableFields;
extern const std::array<Field<SearchSettings>, 16> kSearchFields;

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

template <class S, std::size_t N, std::size_t K, class Body, std::size_t... I>
auto filling(const std::array<Field<S>, N>& fields, std::array<std::size_t, K> at, Body body,
             std::index_sequence<I...>) {
    return [&fields, at, body](AnyObject<I>... values) {
        S settings;
        ((settings.*(fields[at[I]].member) = std::move(values)), ...);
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

// A function of K objects, the parameters fields[at[0]], fields[at[1]], ..., that fills the
// settings by name and hands them to body; for registering with the parameters' py::arg list.
template <class S, std::size_t N, std::size_t K, class Body>
auto settings_function(const std::array<Field<S>, N>& fields, std::array<std::size_t, K> at, Body body) {
    return detail::filling(fields, at, body, std::make_index_sequence<K>());
}
template <class S, std::size_t N, class Body>
auto settings_function(const std::array<Field<S>, N>& fields, Body body) {
    std::array<std::size_t, N> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = i;
    return detail::filling(fields, all, body, std::make_index_sequence<N>());
}
// The same as a method: body(self, settings).
template <class S, std::size_t N, class Body>
auto settings_method(const std::array<Field<S>, N>& fields, Body body) {
    return detail::filling_method(fields, body, std::make_index_sequence<N>());
}

}  // namespace tvx::bins
