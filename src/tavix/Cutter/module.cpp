// Module Cutter: bin labels, cutting by a bin label list, precision reduction and the
// equal-frequency cut search. This file only registers names.
#include <pybind11/pybind11.h>

#include "cutter.hpp"
#include "docs.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace cutter {
// Looks the name up on the imported tavix.Cutter module at each call, so helpers such as
// sort_labels (which passes attr("sort_label") as the sort key) use whatever object is bound under
// that name when they run, not a fixed C++ function.
py::object attr(const char* name) { return py::module_::import("tavix.Cutter").attr(name); }
}  // namespace cutter

TVX_MODULE(Cutter, m) {
    m.doc() = "Bin labels, cutting values by a bin label list, precision reduction and the equal-frequency cut";
    tvx::match_numpy_sum();
    m.attr("pd") = py::module_::import("pandas");
    m.attr("DAGLP") = tvx::module_attr("tavix.Lattice", "DAGLP");
    m.attr("np") = py::module_::import("numpy");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("wording") = tvx::module_attr("tavix", "wording");
    // These names are bound on this module, which is where attr and the precision search look them
    // up. value_counts_weight, _spec_None and _spec_del are read through attr rather than called
    // from tavix.Tool directly.
    for (const char* name : {"value_counts_weight", "_spec_None", "_spec_del", "is_spec_value", "get_decimals"})
        m.attr(name) = tvx::module_attr("tavix.Tool", name);

    m.attr("sec") = 60;

    // Default objects are made once here and shared by every call that leaves the argument out.
    py::list no_spec;

    m.def("trancate_by_distr", &cutter::trancate_by_distr, py::arg("distr"), py::arg("min_distr"));
    m.def("shrink_distr", &cutter::shrink_distr, py::arg("distr"), py::arg("ascendging") = true,
          py::arg("thv") = 0.001);
    m.def("gen_connect_table", &cutter::gen_connect_table, py::arg("legal_points"), py::arg("distr"),
          py::arg("threshold_distr"), py::arg("min_distr"));
    // When spec_value is left out, every call gets the same no_spec list object rather than a
    // fresh empty list.
    m.def("freq_cut", &cutter::freq_cut, py::arg("data"), py::arg("threshold_distr"), py::arg("min_distr"),
          py::arg("weight") = py::none(), py::arg("spec_value") = no_spec, py::arg("ascending") = true);
    m.def("freq_cut_data", &cutter::freq_cut_data, py::arg("data"), py::arg("threshold_distr"),
          py::arg("min_distr"), py::arg("weight") = py::none(), py::arg("spec_value") = no_spec,
          py::arg("ascending") = true);
    m.def("_freq_cut_array", &cutter::freq_cut_array, py::arg("values"), py::arg("weights"), py::arg("spec_value"),
          py::arg("threshold_distr"), py::arg("min_distr"), py::arg("ascending") = true);
    // With spec_value left out, gen_bins gets the shared no_spec list. gen_bins_of only reads that
    // list: it appends its groups to a new list returned by sort_labels, and on a single-node path
    // it returns a copy made by as_list.
    m.def("gen_bins", &cutter::gen_bins, py::arg("path"), py::arg("distr"), py::arg("spec_value") = no_spec);
    tvx::remember_own(m, {"gen_bins"});
    m.def("_is_ascending", &cutter::is_ascending, py::arg("bins"));
    m.def("_is_spec_bin", &cutter::is_spec_bin, py::arg("one_bin"));
    m.def("sort_label", &cutter::sort_label, py::arg("one_bin"));
    m.def("eq_bin", &cutter::eq_bin, py::arg("one_bin"), py::arg("compare"));
    m.def("_ext_bins", &cutter::ext_bins, py::arg("data"), py::arg("ser_bin"));
    m.def("cut_by_bins", &cutter::cut_by_bins, py::arg("data"), py::arg("bins"));
    m.def("_cut_codes", &cutter::cut_codes_py, py::arg("data"), py::arg("bins"), py::arg("unmatched") = false);
    m.def("cut_array", &cutter::cut_array, py::arg("datas"), py::arg("threshold_distr"), py::arg("min_distr"),
          py::arg("cutby") = 0, py::arg("weight") = py::none(), py::arg("spec_value") = no_spec,
          py::arg("ascending") = true);
    // trunc_int defaults to true, and run_search reads a truthy trunc_int as permission to round
    // below 0 decimals.
    m.def("auto_round_one", &cutter::auto_round_one, py::arg("data"), py::arg("spec_value") = no_spec,
          py::arg("trunc_int") = true);
    tvx::remember_own(m, {"auto_round_one"});
    m.def("_rounding_merges", &cutter::rounding_merges, py::arg("data"), py::arg("spec_value"));
    // With the defaults, ex_cols is empty, so every column is rounded. Each column's spec value
    // and trunc_int come from a .get on the dicts by column name, falling back to the two
    // defaults.
    m.def("auto_round", &cutter::auto_round, py::arg("dats"), py::arg("ex_cols") = py::list(),
          py::arg("default_spec_value") = py::list(), py::arg("spec_values") = py::dict(),
          py::arg("default_trunc_int") = true, py::arg("trunc_ints") = py::dict());

    tvx::document(m, cutter::kDocs);
}
