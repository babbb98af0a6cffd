// CardRej construction: instruction file, keyword settings (copied), the models and statistics
// maps of the previous and the best iteration, core count, work space, the non-variable column
// list, the base features and the data-set nest.
#include "driver.hpp"
#include "flow_data_checks.hpp"
#include "flow_settings.hpp"
#include "mono_shape.hpp"
#include "pyhelpers.hpp"

namespace tvx::refusal {

namespace {

PyObject* g_module = nullptr;  // owned for the life of the process; never released

// The base model's variables in coefficient order, without the constant.
py::list base_features(py::object clf) {
    py::list names;
    py::object constant = py::str("const");
    for (py::handle name : py::iter(clf.attr("coef_").attr("index")))
        if (!name.equal(constant)) names.append(name);
    return names;
}

}  // namespace

void set_module(py::module_& m) {
    Py_XINCREF(m.ptr());
    g_module = m.ptr();
}

py::object module_global(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

py::object rej_path(py::object self, const char* suffix) {
    return py::str("{}/{}{}").format(py::str(self.attr("work_space")), py::str(module_global("step")), py::str(suffix));
}

void rej_init(py::object self, py::object init_clf, py::object init_optbins_stat_train, py::object datas,
              py::object inst_file, py::object encoding, py::kwargs cover_inst) {
    if (!inst_file.is_none()) tvx::flow::apply_instruction_file(self, inst_file, encoding, module_global);

    // The flow owns its settings: later edits inside a setting value (filter lists, sign and group
    // mappings) stay here and never reach the caller's objects, nor the other way round.
    py::object settings = module_global("copy").attr("deepcopy")(cover_inst);
    self.attr("__dict__").attr("update")(settings);
    // paths absolute now: a later change of the current folder moves no folder of the flow
    py::module_::import("tavix.Config").attr("settle_paths")(self);
    tvx::check_shape_settings(self);  // an unknown shape code would stop the flow at its optimal binning
    // and so would a number out of range, an unknown measure or filter; a model name that is a path
    // would write the reject report outside the work space
    py::module_::import("tavix.Config").attr("check_settings")(self);

    self.attr("last_clf") = init_clf;
    self.attr("rej_clf") = init_clf;
    self.attr("last_optbins_stat_train") = init_optbins_stat_train;
    self.attr("rej_optbins_stat_train") = init_optbins_stat_train;

    self.attr("no_cores") = py::int_(resolve_cores(self.attr("no_cores")));

    module_global("os").attr("makedirs")(self.attr("work_space"), py::arg("exist_ok") = true);

    self.attr("not_X_cols") = tvx::flow::non_variable_columns(self, module_global);

    self.attr("base_feas") = py_equal(self.attr("only_base_feas"), Py_True) ? py::object(base_features(self.attr("last_clf")))
                                                                       : py::object(py::none());

    if (datas.is_none())
        self.attr("do_load_datas")();
    else
        self.attr("datas") = datas;
}

void do_load_datas(py::object self) {
    py::dict datas;
    self.attr("datas") = datas;
    // Model and reject folders always, even unset; the loader decides what an unset folder means.
    py::dict folders;
    folders[module_global("MODEL_DATA")] = self.attr("model_data_file_path");
    folders[module_global("REJ_DATA")] = self.attr("reject_data_file_path");
    const std::pair<const char*, const char*> optional[] = {
        {"PERF_DATA", "performance_data_file_path"},
        {"PSI_DATA", "psi_data_file_path"},
        {"OOT_DATA", "oot_data_file_path"},
    };
    for (const auto& [use, setting] : optional) {
        py::object path = self.attr(setting);
        if (!path.is_none()) folders[module_global(use)] = path;
    }
    self.attr("use_data_file_path") = folders;

    for (py::handle entry : py::list(py::object(folders.attr("items")()))) {
        py::object use = entry[py::int_(0)];
        py::object path = entry[py::int_(1)];
        with_note([&] { datas[use] = tvx::flow::load_data_folder(self, module_global("load_all_files"), path); },
                  [&] { return msgn("1004", py::make_tuple(use, path)); });
    }
    tvx::flow::check_loaded_datas(self, datas, module_global("MODEL_DATA"), module_global("REJ_DATA"));
    write_pickle_atomic(rej_path(self, "_datas.pkl"), datas);
}

py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols,
                  py::object ex_cols, py::object var_type, py::object is_woe) {
    return tvx::flow::get_Xyw(self, data_use, data_name, cols, ex_cols, var_type, is_woe, module_global,
                              /*align_to_X=*/false);
}

}  // namespace tvx::refusal
