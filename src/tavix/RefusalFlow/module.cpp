// Module RefusalFlow: the reject-inference flow CardRej. This file only registers names: the
// imports the methods use, the module constants, the class and its twenty methods in their order.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "data_uses.hpp"
#include "docs.hpp"
#include "driver.hpp"
#include "pyhelpers.hpp"
#include "variants.hpp"

namespace py = pybind11;
namespace rf = tvx::refusal;

namespace {

// Built once and used for both the module globals and the class attributes, so the two always
// carry the same values. Each data use contributes its card_rej_name and text, and each synthesis
// name does the same. "step" = "rej" is the prefix rej_path puts on every file of the flow: for
// example, rej_path(self, "_datas.pkl") gives "<work_space>/rej_datas.pkl".
std::vector<std::pair<const char*, py::object>> flow_constants() {
    std::vector<std::pair<const char*, py::object>> constants;
    for (const auto& use : tvx::flow::kDataUses) constants.emplace_back(use.card_rej_name, py::str(use.text));
    for (const auto& syn : tvx::flow::kSynthesisNames) constants.emplace_back(syn.name, py::str(syn.text));
    constants.emplace_back("step", py::str("rej"));
    return constants;
}

// Copies each listed name from the imported module onto this one. The driver code reaches them
// only through module_global at call time, so these bindings are what rej_init, the loop and the
// loaders actually call (diff, load_all_files, trans_woe_value_mp and others). A name absent from
// its source raises AttributeError and the import of RefusalFlow fails.
void bind_names(py::module_& m, const char* source, std::initializer_list<const char*> names) {
    py::module_ mod = py::module_::import(source);
    for (const char* name : names) m.attr(name) = mod.attr(name);
}

}  // namespace

// set_module runs before anything else so that module_global has the module object; it takes a
// reference that is never released, so the pointer outlives every later call.
TVX_MODULE(RefusalFlow, m) {
    m.doc() = "The reject-inference flow CardRej";
    rf::set_module(m);

    // ---- imports, in their fixed order; a missing module or name stops the loading here
    m.attr("pd") = py::module_::import("pandas");
    m.attr("Config") = py::module_::import("tavix.Config");
    bind_names(m, "configparser", {"ConfigParser", "ExtendedInterpolation"});
    m.attr("pickle") = py::module_::import("pickle");
    bind_names(m, "tavix.Bins",
               {"OptBin", "OptBin_mp", "FreqBin", "FreqBin_mp", "get_bins_stats", "trans_woe_value",
                "trans_woe_value_mp", "repList", "MonoSuggest", "MonoSuggest_mp", "MonoSuggest_EventProba"});
    m.attr("os") = py::module_::import("os");
    bind_names(m, "tavix.Cutter", {"cut_by_bins"});
    m.attr("np") = py::module_::import("numpy");
    bind_names(m, "tavix.Filter", {"Filters", "user_save", "user_set", "user_del", "user_save_groups", "user_del_groups"});
    m.attr("wording") = tvx::module_attr("tavix", "wording");
    m.attr("Pathfit") = py::module_::import("tavix.Pathfit");
    // diff computes the model difference that rej_loop rounds to 4 decimals and compares against
    // the best iteration.
    bind_names(m, "tavix.Backfill", {"diff"});
    bind_names(m, "tavix.Tool", {"load_all_files", "predict_proba"});
    // copy serves two deep copies: the keyword settings in rej_init and the best-state snapshot of
    // the loop.
    m.attr("copy") = py::module_::import("copy");

    // ---- constants
    const auto constants = flow_constants();
    // As globals these are what module_global("REJ_DATA"), module_global("SYN_DATA_NAME") and
    // module_global("step") return.
    for (const auto& [name, value] : constants) m.attr(name) = value;

    // ---- the flow class: constants first, then the methods in their order
    py::object cls = tvx::make_class(m, "CardRej");
    // Repeated on the class so that code holding only the flow object can read them as attributes.
    for (const auto& [name, value] : constants) tvx::def_attr(cls, name, value);

    // Keywords beyond these named arguments reach rej_init as cover_inst and become settings on
    // the instance.
    tvx::def_method(cls, "__init__", &rf::rej_init, py::arg("init_clf"), py::arg("init_optbins_stat_train"),
                    py::arg("datas") = py::none(), py::arg("inst_file") = py::none(), py::arg("encoding") = "utf-8",
                    "Builds the reject-inference flow from the base model, the training data set's optimal-bin\n"
                    "statistics and the data-set nest (held, not copied; loaded from the data folders when None),\n"
                    "an optional instruction file and keyword settings (copied; they win over the file).");
    tvx::def_method(cls, "do_load_datas", &rf::do_load_datas,
                    "Loads the flow's own data-set nest (model and reject data first) and saves it as rej_datas.pkl.");
    tvx::def_method(cls, "start", &rf::rej_start,
                    "Runs the reject-inference loop until two iterations in a row do not improve the model\n"
                    "difference or rej_iter_num is reached, restores the best iteration, then writes its\n"
                    "scorecard, report and result files.");
    // The leading underscore keeps it out of the public steps; rej_loop calls it by name through
    // self, so a subclass override takes effect.
    tvx::def_method(cls, "_syn_reject_train", &rf::syn_reject_train,
                    "Rebuilds datas['rejData']['__synData']: the training rows and every reject row as a non-event\n"
                    "and an event copy weighted by 1 - p and p under the previous iteration's model, shuffled.");
    // On the Python side the keyword is spelled varType, while the C++ parameter is var_type;
    // callers must use varType.
    tvx::def_method(cls, "_get_Xyw", &rf::get_Xyw, py::arg("data_use"), py::arg("data_name") = py::none(),
                    py::arg("cols") = py::none(), py::arg("ex_cols") = py::none(), py::arg("varType") = py::none(),
                    py::arg("is_woe") = false,
                    "(X, y, sample weight, fit weight, measure weight) of one data set, or mappings over every\n"
                    "data set of the use when data_name is None; y and the weights keep the table's own rows.");
    // rej_loop looks up do_freq_bins through do_model, and do_card and do_report, by name on self;
    // none of these is registered directly in this function.
    rf::register_step_variants(cls);
    tvx::def_method(cls, "do_dump", &rf::do_dump,
                    "Writes rej_freqbins.xlsx, rej_optbins.xlsx and the eight result files that `load` reads back.");
    tvx::def_method(cls, "load", &rf::rej_load,
                    "Reads back the eight result files of `do_dump` and puts the saved synthesized data set into\n"
                    "the flow's data-set nest.");
    rf::register_bins_stat_variant(cls);
    tvx::def_method(cls, "write_bins_stat", &rf::write_bins_stat, py::arg("path"), py::arg("bins_stat"));

    // Runs after every method exists, so each kDocs key can find its target.
    tvx::document(m, rf::kDocs);
}
