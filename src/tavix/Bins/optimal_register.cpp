// Registration of the optimal-bin search, the optimal binning drivers and the suggestion.
#include "optimal.hpp"

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

// The search class's methods are bound here; `_spec_combine` runs the special-value merge that
// closes the search and rewrites `bins`.
void register_optimal_search(py::module_& m) {
    // `_x1Bin`: a plain class whose constructor runs the whole search.
    py::object cls = make_class(m, "_x1Bin");
    // The same TVX_PARAMS_x1Bin list expands both these argument declarations and kSearchFields,
    // so the constructor's keywords and SearchSettings' field order change together when a
    // parameter is added.
    def_method(cls, "__init__", settings_method(kSearchFields, &x1bin_init)
               TVX_PARAMS_x1Bin(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    def_method(cls, "_calc_data_info", &x1bin_calc_data_info);
    def_method(cls, "shrink", &x1bin_shrink, py::arg("to_shrink_nodes"), py::arg("nodes_cnt"));
    def_method(cls, "get_bins", &x1bin_get_bins);
    def_method(cls, "_spec_combine", &x1bin_spec_combine);
    // Each assignment or deletion first calls SearchState::assigned, which drops counts made from
    // x, y, weight or spec_value; a construction keeps its state only while the class still holds
    // these two hooks.
    def_method(cls, "__setattr__", &x1bin_setattr, py::arg("name"), py::arg("value"));
    def_method(cls, "__delattr__", &x1bin_delattr, py::arg("name"));

    m.def("_x1OptBin", settings_function(kVariableFields, &x1_opt_bin)
          TVX_PARAMS_x1OptBin(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    // OptBin fills the same DriverSettings as OptBin_mp, but through kOptBinFields, which has no
    // `cores` field.
    m.def("OptBin", settings_function(kOptBinFields, &opt_bin) TVX_PARAMS_OptBin(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    m.def("OptBin_mp", settings_function(kDriverFields, &opt_bin_mp)
          TVX_PARAMS_OptBin_mp(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    remember_optimal_entry_points(m);
}

void register_mono_suggest(py::module_& m) {
    // The three suggestion helpers take the available values, target and weights positionally or
    // by these names.
    m.def("_U_style_map", &u_style_map, py::arg("x_ava"), py::arg("y"), py::arg("w"));
    m.def("_get_gradient", &get_gradient, py::arg("x_ava"), py::arg("y"), py::arg("w"));
    m.def("_x1MonoSuggest", &x1_mono_suggest TVX_PARAMS_x1MonoSuggest(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    m.def("MonoSuggest", &mono_suggest TVX_PARAMS_MonoSuggest(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    m.def("MonoSuggest_mp", &mono_suggest_mp TVX_PARAMS_MonoSuggest_mp(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    m.def("MonoSuggest_EventProba", &mono_suggest_event_proba, py::arg("mono_suggests"), py::arg("bins_stats"));
}

}  // namespace tvx::bins
