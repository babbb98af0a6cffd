// Registration of the optimal-bin search, the optimal binning drivers and the suggestion.
#include "optimal.hpp"

#include <array>
#include <cstddef>

#include "optimal_internal.hpp"
#include "pyhelpers.hpp"

namespace tvx::bins {

void register_optimal_search(py::module_& m) {
    // `_x1Bin`: a plain class whose constructor runs the whole search.
    py::list init_spec_value;
    // These empty containers become the constructor's spec_value and spec_comb_policy defaults, so
    // every call that omits those arguments gets the same list and dict objects.
    py::dict init_spec_comb_policy;
    py::object cls = make_class(m, "_x1Bin");
    // The callable takes self and then one object per entry of kSearchFields, in table order, and
    // fills the SearchSettings member of that name. This argument list therefore has to name the
    // same 16 parameters in the same order: x first, optBin_prcs last. If the two drift apart,
    // values land in the wrong members.
    def_method(cls, "__init__", settings_method(kSearchFields, &x1bin_init), py::arg("x"), py::arg("y"),
               py::arg("y_label") = py::none(), py::arg("weight") = py::none(), py::arg("mono") = "N",
               py::arg("sgst_mono") = py::none(), py::arg("distr_min") = 0.02, py::arg("rate_gain_min") = 0.001,
               py::arg("bin_cnt_max") = py::none(), py::arg("spec_value") = init_spec_value,
               py::arg("spec_distr_min") = py::none(), py::arg("default_spec_distr_min") = py::none(),
               py::arg("spec_comb_policy") = init_spec_comb_policy, py::arg("default_spec_comb_policy") = "N",
               py::arg("cust_bin") = py::none(), py::arg("optBin_prcs") = 2);
    // These methods take their arguments directly, not through a settings table.
    def_method(cls, "_calc_data_info", &x1bin_calc_data_info);
    def_method(cls, "shrink", &x1bin_shrink, py::arg("to_shrink_nodes"), py::arg("nodes_cnt"));
    def_method(cls, "get_bins", &x1bin_get_bins);
    def_method(cls, "_spec_combine", &x1bin_spec_combine);
    def_method(cls, "__setattr__", &x1bin_setattr, py::arg("name"), py::arg("value"));
    def_method(cls, "__delattr__", &x1bin_delattr, py::arg("name"));

    py::list x1_spec_value;
    py::dict x1_spec_comb_policy;
    // As with the constructor, kVariableFields fixes the order: these 23 arguments, x_dats through
    // Q_info, fill VariableSettings by position.
    m.def("_x1OptBin", settings_function(kVariableFields, &x1_opt_bin), py::arg("x_dats"), py::arg("y_dats"),
          py::arg("y_label") = py::none(), py::arg("weight_dats") = py::none(), py::arg("train_name") = py::none(),
          py::arg("mono") = "N", py::arg("sgst_mono") = py::none(), py::arg("distr_min") = 0.02,
          py::arg("rate_gain_min") = 0.001, py::arg("bin_cnt_max") = py::none(), py::arg("spec_value") = x1_spec_value,
          py::arg("spec_distr_min") = py::none(), py::arg("default_spec_distr_min") = py::none(),
          py::arg("spec_comb_policy") = x1_spec_comb_policy, py::arg("default_spec_comb_policy") = "N",
          py::arg("is_cate") = false, py::arg("is_order") = false, py::arg("no_wild_treat") = "M",
          py::arg("order_list") = py::none(), py::arg("unorder_combine_thv") = py::none(),
          py::arg("cust_bin") = py::none(), py::arg("optBin_prcs") = 2, py::arg("Q_info") = py::none());

    // The drivers share their parameters but `cores`, the pool twin's, before optBin_prcs.
    auto def_driver = [&](const char* name, auto function, auto... last) {
        // These 25 shared parameters are table positions 0 to 24, X_dats through cust_bins.
        // Whatever `last` adds follows them, so each caller must pass its extra parameters in
        // kDriverFields order. Each dict or list default here is one object, shared by every call
        // of that driver that omits the argument.
        m.def(name, function, py::arg("X_dats"), py::arg("y_dats"), py::arg("y_label") = py::none(),
              py::arg("weight_dats") = py::none(), py::arg("train_name") = py::none(), py::arg("mono") = py::dict(),
              py::arg("default_mono") = "N", py::arg("sgst_monos") = py::dict(), py::arg("distr_min") = py::dict(),
              py::arg("default_distr_min") = 0.02, py::arg("rate_gain_min") = py::dict(),
              py::arg("default_rate_gain_min") = 0.001, py::arg("bin_cnt_max") = py::dict(),
              py::arg("default_bin_cnt_max") = py::none(), py::arg("spec_value") = py::dict(),
              py::arg("default_spec_value") = py::list(), py::arg("spec_distr_min") = py::dict(),
              py::arg("default_spec_distr_min") = py::none(), py::arg("spec_comb_policy") = py::dict(),
              py::arg("default_spec_comb_policy") = "N", py::arg("order_cate_vars") = py::dict(),
              py::arg("unorder_cate_vars") = py::dict(), py::arg("no_wild_treat") = py::dict(),
              py::arg("default_no_wild_treat") = py::none(), py::arg("cust_bins") = py::dict(), last...);
    };
    constexpr std::size_t kCores = 25;  // the place of `cores` in kDriverFields
    // This table maps each of OptBin's 26 parameter positions to its field in kDriverFields.
    // Positions below 25 keep their index, and the rest move up by one to step over cores. For
    // example, i = 25 (optBin_prcs) maps to field 26.
    std::array<std::size_t, 26> without_cores{};
    for (std::size_t i = 0; i < without_cores.size(); ++i) without_cores[i] = i < kCores ? i : i + 1;
    def_driver("OptBin", settings_function(kDriverFields, without_cores, &opt_bin), py::arg("optBin_prcs") = 2);
    // The pool variant takes all 27 fields in table order, so cores must come before optBin_prcs
    // here.
    def_driver("OptBin_mp", settings_function(kDriverFields, &opt_bin_mp), py::arg("cores") = py::none(),
               py::arg("optBin_prcs") = 2);
    // This runs last, once both drivers, _x1OptBin and _x1Bin are on the module.
    remember_optimal_entry_points(m);
}

void register_mono_suggest(py::module_& m) {
    // These two helpers take the same three required arguments and have no defaults.
    m.def("_U_style_map", &u_style_map, py::arg("x_ava"), py::arg("y"), py::arg("w"));
    m.def("_get_gradient", &get_gradient, py::arg("x_ava"), py::arg("y"), py::arg("w"));
    py::list x1_spec_value;
    // The train_name default "train" matches the one MonoSuggest and MonoSuggest_mp use.
    m.def("_x1MonoSuggest", &x1_mono_suggest, py::arg("x_dats"), py::arg("y_dats"), py::arg("w_dats") = py::none(),
          py::arg("train_name") = "train", py::arg("spec_value") = x1_spec_value, py::arg("is_cate") = false,
          py::arg("is_order") = false, py::arg("no_wild_treat") = "M", py::arg("order_list") = py::none(),
          py::arg("y_label") = py::none(), py::arg("Q_info") = py::none());
    m.def("MonoSuggest", &mono_suggest, py::arg("X_dats"), py::arg("y_dats"), py::arg("w_dats") = py::none(),
          py::arg("train_name") = "train", py::arg("spec_value") = py::dict(), py::arg("default_spec_value") = py::list(),
          py::arg("order_cate_vars") = py::dict(), py::arg("unorder_cate_vars") = py::dict(),
          py::arg("no_wild_treat") = py::dict(), py::arg("default_no_wild_treat") = py::none(),
          py::arg("y_label") = py::none());
    // These 12 arguments match the 12 object parameters of mono_suggest_mp one for one, with cores
    // last.
    m.def("MonoSuggest_mp", &mono_suggest_mp, py::arg("X_dats"), py::arg("y_dats"), py::arg("w_dats") = py::none(),
          py::arg("train_name") = "train", py::arg("spec_value") = py::dict(),
          py::arg("default_spec_value") = py::list(), py::arg("order_cate_vars") = py::dict(),
          py::arg("unorder_cate_vars") = py::dict(), py::arg("no_wild_treat") = py::dict(),
          py::arg("default_no_wild_treat") = py::none(), py::arg("y_label") = py::none(),
          py::arg("cores") = py::none());
    // Both arguments are required.
    m.def("MonoSuggest_EventProba", &mono_suggest_event_proba, py::arg("mono_suggests"), py::arg("bins_stats"));
}

}  // namespace tvx::bins
