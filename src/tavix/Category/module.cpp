// Module Category: integer coding of categorical variables and their category bins.
// This file only registers names.
#include <pybind11/pybind11.h>

#include "cate_bins.hpp"
#include "coding.hpp"
#include "docs.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

TVX_MODULE(Category, m) {
    m.doc() = "Categorical variables to integer codes with a wildcard, and their category bins";
    // pandas and numpy are set as attributes so that code looking them up on this module finds
    // them.
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    py::module_ tool = py::module_::import("tavix.Tool");
    // Re-exports these helpers of tavix.Tool under the same names on this module.
    for (const char* name : {"to_series", "value_counts_weight", "value_counts_weight_y", "_spec_del", "_spec_None"})
        m.attr(name) = tool.attr(name);
    m.attr("wording") = tvx::module_attr("tavix", "wording");

    // made once, shared by every call that leaves spec_value out; never changed
    py::list default_spec_value;

    // The Python defaults are fixed here: wildcard "**", no_wild_treat "M", ordered false and
    // ascending orders.
    m.def("cate_to_num", &tvx::category::cate_to_num, py::arg("dat"), py::arg("is_order") = false,
          py::arg("spec_value") = default_spec_value, py::arg("wild") = "**", py::arg("no_wild_treat") = "M",
          py::arg("order_list") = py::none(), py::arg("letter_asc") = true, py::arg("y") = py::none(),
          py::arg("y_label") = py::none(), py::arg("weight") = py::none(),
          py::arg("unorder_combine_thv") = py::none(), py::arg("prob_asc") = true);
    m.def("numInterval_to_cateBin", &tvx::category::num_interval_to_cate_bin, py::arg("encoder"),
          py::arg("numer_interval"));
    m.def("cate_to_cateBin", &tvx::category::cate_to_cate_bin, py::arg("x"), py::arg("cate_bins"),
          py::arg("wild") = "**");
    // The underscore-named helpers take their docstrings inline because kDocs has no entry for
    // them.
    m.def("_cate_to_cateBin_array", &tvx::category::cate_bin_array, py::arg("values"), py::arg("bins"),
          py::arg("wild") = "**", "cate_to_cateBin for a whole column: the bin of every row.");
    m.def("_with_listed_numbers", &tvx::category::with_listed_numbers, py::arg("values"), py::arg("order_list"),
          "The values with each text standing for a listed number (the one text spelling it) replaced by it.");
    // Shares the same default_spec_value list as cate_to_num, so both read one empty list when
    // spec_value is left out.
    m.def("_check_order_list", &tvx::category::check_order_list, py::arg("dat"), py::arg("order_list"),
          py::arg("spec_value") = default_spec_value,
          "Refuses an order list naming none of the values outside the special-value groups.");
    m.def("_cate_to_cateBin_index", &tvx::category::cate_bin_index, py::arg("values"), py::arg("bins"),
          py::arg("wild") = "**", "Position in bins of the bin of every row (-1 for none).");

    // Placed after every m.def call, it attaches the kDocs texts to the functions registered
    // above.
    tvx::document(m, tvx::category::kDocs);
}
