// Module ScoreCard: the modelling flow CardFlow. This file only registers names: the imports the
// steps use, the module constants, the class and its methods.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "data_uses.hpp"
#include "docs.hpp"
#include "flow.hpp"
#include "pyhelpers.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace sc = tvx::scorecard;

namespace {

// The flow's constants, bound at module level and again, in the same order, on the class: the data
// uses, the steps numbered from 1, the synthesized data set's texts.
std::vector<std::pair<const char*, py::object>> flow_constants() {
    static const char* const steps[] = {"LOAD_DATAS_STEP", "FREQ_BINS_STEP", "FORE_FILTER_STEP", "MONO_SUGGEST_STEP",
                                        "OPT_BINS_STEP",   "WOE_STEP",       "FILTER_STEP",      "MODEL_STEP",
                                        "CARD_STEP",       "REPORT_STEP",    "REJECT_STEP"};
    std::vector<std::pair<const char*, py::object>> constants;
    for (const auto& use : tvx::flow::kDataUses) constants.emplace_back(use.card_flow_name, py::str(use.text));
    int number = 0;
    for (const char* step : steps) constants.emplace_back(step, py::int_(++number));
    for (const auto& syn : tvx::flow::kSynthesisNames) constants.emplace_back(syn.name, py::str(syn.text));
    return constants;
}

// The twelve names of Bins that the steps and the scoring use. A name Bins does not define, or all
// of them where Bins does not import, is left unbound: a step that needs one fails when it runs.
void bind_bins_names(py::module_& m) {
    static const char* const names[] = {"OptBin",         "OptBin_mp",          "FreqBin",     "FreqBin_mp",
                                        "get_bins_stats", "trans_woe_value",    "trans_woe_value_mp",
                                        "is_cate_bins",   "repList",            "MonoSuggest", "MonoSuggest_mp",
                                        "MonoSuggest_EventProba"};
    py::object bins;
    try {
        bins = py::module_::import("tavix.Bins");
    } catch (py::error_already_set& e) {
        // An import that a Ctrl-C or a lack of memory stopped is no missing module: the load stops
        // with it, so that no flow runs without its binning.
        if (!e.matches(PyExc_ImportError)) throw;
        py::object stopper = tvx::load_stopper_in(e);
        if (stopper.is_none()) return;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stopper.ptr())), stopper.ptr());
        throw py::error_already_set();
    }
    for (const char* name : names) {
        PyObject* found = PyObject_GetAttrString(bins.ptr(), name);
        if (found) {
            m.attr(name) = py::reinterpret_steal<py::object>(found);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
}

// The workbook writers of the report step and of the bin-statistics workbooks.
void bind_report_names(py::module_& m) {
    static const char* const names[] = {"write_y_stat", "write_feature_select", "write_performance", "write_reg",
                                        "write_card",   "merge_desc",           "bfy_df_like_excel_one"};
    py::module_ report = py::module_::import("tavix.Report");
    for (const char* name : names) m.attr(name) = report.attr(name);
}

}  // namespace

TVX_MODULE(ScoreCard, m) {
    m.doc() = "The modelling flow CardFlow and the scorecard: make_card, get_X_score, get_row_score";
    sc::set_module(m);

    // ---- imports, in the order the steps were written against
    m.attr("pd") = py::module_::import("pandas");
    m.attr("Config") = py::module_::import("tavix.Config");
    py::module_ configparser = py::module_::import("configparser");
    m.attr("ConfigParser") = configparser.attr("ConfigParser");
    m.attr("ExtendedInterpolation") = configparser.attr("ExtendedInterpolation");
    m.attr("pickle") = py::module_::import("pickle");
    bind_bins_names(m);
    m.attr("cate_to_cateBin") = py::module_::import("tavix.Category").attr("cate_to_cateBin");
    m.attr("os") = py::module_::import("os");
    m.attr("cut_by_bins") = py::module_::import("tavix.Cutter").attr("cut_by_bins");
    m.attr("np") = py::module_::import("numpy");
    py::module_ tool = py::module_::import("tavix.Tool");
    m.attr("load_all_files") = tool.attr("load_all_files");
    m.attr("get_decimals") = tool.attr("get_decimals");
    py::module_ filter = py::module_::import("tavix.Filter");
    for (const char* name : {"Filters", "user_save", "user_set", "user_del", "user_save_groups", "user_del_groups"})
        m.attr(name) = filter.attr(name);
    m.attr("copy") = py::module_::import("copy");
    m.attr("__version__") = tvx::module_attr("tavix", "__version__");
    m.attr("wording") = tvx::module_attr("tavix", "wording");
    bind_report_names(m);

    // ---- constants
    const auto constants = flow_constants();
    for (const auto& [name, value] : constants) m.attr(name) = value;

    // ---- the flow class: constants first, then the methods in their order
    py::object cls = tvx::make_class(m, "CardFlow");
    for (const auto& [name, value] : constants) tvx::def_attr(cls, name, value);

    tvx::def_method(cls, "__init__", &sc::flow_init, py::arg("inst_file") = py::none(),
                    py::arg("encoding") = "utf-8",
                    "Builds the flow from an instruction file (read by the tavix.Config readers) and keyword\n"
                    "settings, which win; creates the work space and keeps the settings in `insts`, saved in\n"
                    "0_insts.pkl with the first result of a call (under the work space's lock).");
    tvx::def_method(cls, "do_load_datas", &sc::do_load_datas,
                    "Step 1: loads the data sets of every data folder into `datas` (saved as 1_datas.pkl).");
    tvx::def_method(cls, "_get_Xyw", &sc::get_Xyw, py::arg("data_use"), py::arg("data_name") = py::none(),
                    py::arg("cols") = py::none(), py::arg("ex_cols") = py::none(), py::arg("varType") = py::none(),
                    py::arg("is_woe") = false,
                    "(X, y, sample weight, fit weight, measure weight) of one data set, or mappings over every\n"
                    "data set of the use when data_name is None.");
    sc::register_binning_steps(cls);
    sc::register_model_steps(cls);
    tvx::def_method(cls, "start", &sc::flow_start, py::arg("start_step") = 1, py::arg("end_step") = 10,
                    py::arg("load_step") = py::none());
    sc::register_rebinning(cls);
    sc::register_bins_stat_methods(cls);

    // ---- module functions
    sc::register_scoring(m);

    // ---- the step protocol, for steps written in Python
    sc::bind_step_protocol(m);

    tvx::document(m, sc::kDocs);
}
