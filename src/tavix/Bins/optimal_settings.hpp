// The settings of the optimal binning, carried by name: the drivers' parameters, one variable's
// settings (resolved from them once per variable) and the settings of that variable's search.
// Each struct has a field table in its function's parameter order, from which the registered
// functions fill it and the calls of the next layer take their keywords.
#pragma once

#include <pybind11/pybind11.h>

#include "binning_parameters.hpp"
#include "settings_fields.hpp"

namespace tvx::bins {

namespace py = pybind11;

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

// Variable v's settings: entry v of a per-variable mapping, used even when it is None, else its
// fallback (the `default_` companion, or None where the setting has none). `x`, where given, is
// the variable's column as `__i_dats` takes it from the data sets, already taken.
VariableSettings variable_settings(const DriverSettings& driver, py::handle v, py::handle x = py::handle());

// The search's settings of a variable: its training values, target and weights, and the
// suggestion it goes with.
SearchSettings search_settings(const VariableSettings& variable, py::object x, py::object y, py::object weight,
                               py::object sgst_mono);

}  // namespace tvx::bins
