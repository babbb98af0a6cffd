// The resolution of one variable's optimal-binning settings.
#include "optimal_settings.hpp"

#include "optimal_internal.hpp"

namespace tvx::bins {

VariableSettings variable_settings(const DriverSettings& d, py::handle v, py::handle x) {
    // Looks up variable v's entry in a per-variable mapping, falling back to the given value.
    auto own = [&](const py::object& mapping, py::handle fallback) { return entry_or(mapping, v, fallback); };
    const py::object none = py::none();
    // The variable's kind is resolved once from the special-value and categorical settings;
    // spec_value, the categorical flags, no_wild_treat, order_list and unorder_combine_thv are all
    // read from it below.
    const VariableKind kind = variable_kind(v, d.spec_value, d.default_spec_value, d.order_cate_vars,
                                            d.unorder_cate_vars, d.no_wild_treat, d.default_no_wild_treat);
    VariableSettings s;
    // A column passed by the caller is borrowed as is; otherwise i_dats takes it from X_dats.
    s.x_dats = x ? py::reinterpret_borrow<py::object>(x) : i_dats(d.X_dats, v);
    s.y_dats = d.y_dats;
    s.y_label = d.y_label;
    s.weight_dats = d.weight_dats;
    s.train_name = d.train_name;
    s.mono = own(d.mono, d.default_mono);
    s.sgst_mono = own(d.sgst_monos, none);
    s.distr_min = own(d.distr_min, d.default_distr_min);
    s.rate_gain_min = own(d.rate_gain_min, d.default_rate_gain_min);
    s.bin_cnt_max = own(d.bin_cnt_max, d.default_bin_cnt_max);
    s.spec_value = kind.spec_value;
    // The special-value minimum and policy fall back to None, not to their defaults; the defaults
    // are carried separately so the search can apply them.
    s.spec_distr_min = own(d.spec_distr_min, none);
    s.default_spec_distr_min = d.default_spec_distr_min;
    s.spec_comb_policy = own(d.spec_comb_policy, none);
    s.default_spec_comb_policy = d.default_spec_comb_policy;
    s.is_cate = py::bool_(kind.is_cate);
    s.is_order = py::bool_(kind.is_order);
    s.no_wild_treat = kind.no_wild_treat();
    s.order_list = kind.order_list();
    s.unorder_combine_thv = kind.unorder_combine_thv();
    s.cust_bin = own(d.cust_bins, none);
    s.optBin_prcs = d.optBin_prcs;
    return s;
}

// Copies only the search's fields: the kind fields (is_cate, is_order, no_wild_treat, order_list,
// unorder_combine_thv) are not copied here.
SearchSettings search_settings(const VariableSettings& v, py::object x, py::object y, py::object weight,
                               py::object sgst_mono) {
    SearchSettings s;
    s.x = std::move(x);
    s.y = std::move(y);
    s.y_label = v.y_label;
    s.weight = std::move(weight);
    s.mono = v.mono;
    // The suggestion comes from the caller's argument, not from the variable's own sgst_mono.
    s.sgst_mono = std::move(sgst_mono);
    s.distr_min = v.distr_min;
    s.rate_gain_min = v.rate_gain_min;
    s.bin_cnt_max = v.bin_cnt_max;
    s.spec_value = v.spec_value;
    s.spec_distr_min = v.spec_distr_min;
    s.default_spec_distr_min = v.default_spec_distr_min;
    s.spec_comb_policy = v.spec_comb_policy;
    s.default_spec_comb_policy = v.default_spec_comb_policy;
    s.cust_bin = v.cust_bin;
    s.optBin_prcs = v.optBin_prcs;
    return s;
}

}  // namespace tvx::bins
