// Module Tree: gradient-boosting tuning (auto_xgb) and parameter plots (param_plot). This file only
// registers the module's imports, the search context class and the functions; flaml, xgboost,
// seaborn and matplotlib are imported inside the calls that use them.
#include <pybind11/pybind11.h>

#include "docs.hpp"
#include "pyhelpers.hpp"
#include "tree.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

TVX_MODULE(Tree, m) {
    m.doc() = "Gradient-boosting search (auto_xgb) and parameter plots (param_plot); needs the tree extra";
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("AUC") = tvx::import_from("tavix.Index", "AUC");
    m.attr("KS") = tvx::import_from("tavix.Index", "KS");
    m.attr("trans_y") = tvx::import_from("tavix.Tool", "trans_y");
    m.attr("parse_dict_col") = tvx::import_from("tavix.Tool", "parse_dict_col");
    m.attr("wording") = tvx::module_attr("tavix", "wording");

    // One object per search: the callbacks are its bound methods, so they share its state and
    // pickle by name.
    py::object context = tvx::make_class(m, "_SearchContext");
    tvx::def_method(context, "__init__", &tree::context_init, "train_X"_a, "cands_num"_a, "variance_level"_a);
    tvx::def_method(context, "_metric_auc", &tree::metric_auc, "X_val"_a, "y_val"_a, "estimator"_a, "labels"_a,
                    "X_train"_a, "y_train"_a, "weight_val"_a, "weight_train"_a);
    tvx::def_method(context, "_metric_ks", &tree::metric_ks, "X_val"_a, "y_val"_a, "estimator"_a, "labels"_a,
                    "X_train"_a, "y_train"_a, "weight_val"_a, "weight_train"_a);
    tvx::def_method(context, "_r", &tree::file_candidate, "m"_a, "perf_train"_a, "perf_val"_a, "params"_a,
                    "model"_a = py::none());

    m.def("auto_xgb", &tree::auto_xgb, "train_X"_a, "train_y"_a, "val_X"_a, "val_y"_a, "train_w"_a = py::none(),
          "val_w"_a = py::none(), "metric"_a = "auc", "cost_time"_a = 300, "cands_num"_a = 5, "variance_level"_a = 1,
          "y_label"_a = py::none());
    // The default figure size is one tuple, made here and shared by every call.
    m.def("param_plot", &tree::param_plot, "cv_results_"_a, "figsize"_a = py::make_tuple(10, 10),
          "stats"_a = "pi");

    tvx::document(m, tree::kDocs);
}
