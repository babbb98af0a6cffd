// Module Bins: bin statistics, equal-frequency binning, WOE, the optimal-bin search and the
// monotonicity suggestion. This file only registers names, in the module's loading order: the
// imports, the warnings filter, `offset`, the class `_x1Bin`, then the functions.
#include <pybind11/pybind11.h>

#include "binning_parameters.hpp"
#include "bins.hpp"
#include "docs.hpp"
#include "optimal.hpp"
#include "pool.hpp"
#include "pyhelpers.hpp"
#include "shape.hpp"

namespace py = pybind11;
namespace b = tvx::bins;

namespace {

void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) m.attr(name) = source.attr(name);
}

}  // namespace

TVX_MODULE(Bins, m) {
    m.doc() = "Bin statistics, equal-frequency and optimal binning, WOE and shape suggestions";
    // The pools' own module, loaded with this one: its hooks (a fork, the interpreter's exit) hold from
    // here on. It starts no fork server: that starts at the first pool that is the server's own.
    py::module_::import("tavix._pools");

    // ---- loading, in order
    bind_from(m, "tavix.Cutter",
              {"trancate_by_distr", "gen_bins", "sort_label", "cut_by_bins", "freq_cut", "eq_bin", "_is_spec_bin",
               "auto_round_one"});
    bind_from(m, "tavix.Tool", {"_Bin_Path", "trans_y", "value_counts_weight", "_spec_del", "_spec_None"});
    m.attr("np") = py::module_::import("numpy");
    tvx::match_numpy_sum();
    m.attr("pd") = py::module_::import("pandas");
    m.attr("os") = py::module_::import("os");
    bind_from(m, "multiprocessing", {"Pool", "Manager"});
    bind_from(m, "sklearn.tree", {"DecisionTreeClassifier"});
    // Bound for the names the module offers only: the search tells the tree's leaves by their
    // children, so a release that moves this internal module loses nothing but the name.
    try {
        m.attr("_tree") = py::module_::import("sklearn.tree._tree");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("_tree") = py::none();
    }
    m.attr("copy") = py::module_::import("copy");
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    // Process-wide: from here on no warning of any kind is shown in this process.
    warnings.attr("filterwarnings")("ignore");
    bind_from(m, "tavix.Category", {"cate_to_num", "numInterval_to_cateBin", "cate_to_cateBin"});
    m.attr("wording") = tvx::module_attr("tavix", "wording");
    m.attr("offset") = py::float_(0.0001);
    // Below this many cells of data the pool twins work in the calling process (see pool.hpp).
    m.attr("_POOL_MIN_CELLS") = 200000;
    // Below this much work (see woe.cpp) trans_woe_value_mp's own forking pool costs more than it saves.
    m.attr("_WOE_POOL_MIN_CELLS") = 26000000;
    bind_from(m, "tavix.Tool", {"to_series"});
    m.attr("sys") = py::module_::import("sys");
    m.attr("threading") = py::module_::import("threading");
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("time") = py::module_::import("time");
    m.attr("GLM") = py::module_::import("statsmodels.genmod.generalized_linear_model").attr("GLM");
    m.attr("Binomial") = py::module_::import("statsmodels.genmod.families").attr("Binomial");
    m.attr("logit") = py::module_::import("statsmodels.genmod.families.links").attr("Logit");  // bound as `logit`: the lower-case alias is deprecated
    m.attr("sm") = py::module_::import("statsmodels.api");
    m.attr("linear_model") = py::module_::import("sklearn.linear_model");
    bind_from(m, "tavix.Index", {"KS"});

    // ---- _x1Bin, _x1OptBin, OptBin, OptBin_mp
    b::register_optimal_search(m);

    // ---- equal-frequency binning; each default mapping or list is its function's own object
    m.def("_x1FreqBin", &b::x1_freq_bin TVX_PARAMS_x1FreqBin(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _),
          "Equal-frequency bin label list of one variable.");
    tvx::remember_own(m, {"_x1FreqBin", "freq_cut"});
    // FreqBin pairs the weights with the rows once per table only while Tool's own pairing is in place.
    tvx::remember_own(py::module_::import("tavix.Tool"), {"_aligned_weights"});
    m.def("FreqBin", &b::freq_bin TVX_PARAMS_FreqBin(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));
    m.def("FreqBin_mp", &b::freq_bin_mp TVX_PARAMS_FreqBin_mp(TVX_ARG, TVX_ARG_D, TVX_ARG_D, _));

    // ---- bin statistics
    m.def("get_bins_stats", &b::get_bins_stats, py::arg("X"), py::arg("y") = py::none(), py::arg("bins") = py::dict(),
          py::arg("weight") = py::none(), py::arg("sync_bins") = true, py::arg("y_label") = py::none());
    m.def("_calc_iv", &b::calc_iv, py::arg("bin_event"), py::arg("all_event"), py::arg("bin_unevent"),
          py::arg("all_unevent"), "Information-value part of one bin.");
    m.def("_calc_woe", &b::calc_woe, py::arg("bin_event"), py::arg("all_event"), py::arg("bin_unevent"),
          py::arg("all_unevent"), "WOE of one bin.");

    // ---- the initializer of every pool worker, and the task of a worker that inherited its tasks
    m.def("_x1limit_threads", &b::limit_worker_threads,
          "Pool worker set-up: one thread per numeric library (the workers share the processors).");
    m.def("_x1settle", &tvx::settle_worker,
          "Set-up of a helper process of a pool (its manager): leaves a Ctrl-C to the caller, ends with it.");
    m.def("_x1start_worker", &b::start_packed_worker, py::arg("start"), py::arg("shared"), py::arg("queue") = py::none(),
          "Pool worker set-up of packed tasks: start() (_x1limit_threads), the objects the tasks share and the "
          "progress queue.");
    m.def("_x1sent_tasks", &b::run_sent_tasks, py::arg("worker"), py::arg("sent"),
          "Task of a pool worker sent packed tasks: a run of worker(*args), unpacked from sent.");
    m.def("_x1pool_task", &b::run_inherited_tasks, py::arg("call"), py::arg("first"), py::arg("stop"),
          "Task of a forked pool worker: the tasks first..stop-1 of the call, with the arguments it inherited.");
    m.def("_x1kept_task", &b::run_kept_task, py::arg("worker"), py::arg("args"), py::arg("with_queue"),
          "Task of a kept pool's worker: worker(*args), the progress queue it inherited appended when with_queue.");
    py::class_<b::KeptPool>(m, "_KeptPool",
                            "One pool of worker processes for the _mp drivers called until close(): forked once.")
        .def(py::init<long>(), py::arg("processes"))
        .def("close", &b::KeptPool::close, "Terminates the workers now; safe to call more than once.")
        .def("start", &b::KeptPool::start, py::arg("cells"),
             "Forks the workers now, when the drivers would send data of this many cells to a pool.");

    // ---- WOE transformation
    m.def("_x1trans_woe_value", &b::x1_trans_woe_value, py::arg("x"), py::arg("bins_stat"),
          "(WOE series, updated bin-statistics table) of one variable.");
    tvx::remember_own(m, {"_x1trans_woe_value"});
    m.def("_x1woe_codes", &b::x1_woe_codes, py::arg("column"), py::arg("table"), py::arg("sync"), py::arg("path"),
          py::arg("i"), py::arg("n_rows"),
          "Task of trans_woe_value_mp's served workers: a variable's row codes into the shared block at place i "
          "(or back, beyond 256 codes), with its WOE per code and, when synced, its updated table.");
    m.def("trans_woe_value", &b::trans_woe_value, py::arg("X"), py::arg("bins_stats"), py::arg("sync_bins") = true);
    m.def("trans_woe_value_mp", &b::trans_woe_value_mp, py::arg("X"), py::arg("bins_stats"),
          py::arg("sync_bins") = true, py::arg("cores") = py::none());

    // ---- utilities
    m.def("is_cate_bins", &b::is_cate_bins, py::arg("bins"));
    m.def("bins_stats_to_IV", &b::bins_stats_to_IV, py::arg("bins_stats"), py::arg("asc") = false);
    m.def("repList", &b::repList, py::arg("x"));
    m.def("__i_dats", &b::i_dats, py::arg("dats"), py::arg("i"), "Column i of every data set.");

    // ---- _U_style_map, _get_gradient, _x1MonoSuggest, MonoSuggest, MonoSuggest_mp, MonoSuggest_EventProba
    b::register_mono_suggest(m);
    tvx::remember_own(m, {"_get_gradient", "_U_style_map"});
    tvx::remember_own(py::module_::import("tavix.Index"), {"_ks_of_class_weights"});

    tvx::document(m, b::kDocs);
}
