// CardFlow construction: instruction file, keyword settings, core count, work space, settings
// snapshot, the non-variable column list, the data folder mapping and the banner.
#include "data_uses.hpp"
#include "flow.hpp"
#include "flow_settings.hpp"
#include "mono_shape.hpp"
#include "pyhelpers.hpp"

namespace tvx::scorecard {

namespace {

PyObject* g_module = nullptr;  // owned for the life of the process; never released

// Data use -> folder: model data always (its folder may be none), the other uses when set.
py::dict data_folders(py::object self) {
    py::dict folders;
    bool model = true;
    for (const auto& use : flow::kDataUses) {
        py::object path = self.attr(use.folder_setting);
        if (model || !path.is_none()) folders[module_global(use.card_flow_name)] = path;
        model = false;
    }
    return folders;
}

void print_banner() {
    print_empty();
    say("0130");
    say("0131");
    say1("0136", module_global("__version__"));
    say("0141");
    say("0142");
    say("0137");
    print_empty();
}

}  // namespace

void set_module(py::module_& m) {
    Py_XINCREF(m.ptr());
    g_module = m.ptr();
}

py::object module_global(const char* name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

void flow_init(py::object self, py::object inst_file, py::object encoding, py::kwargs cover_inst) {
    // A misspelt keyword would be kept as an attribute nobody reads: refuse it before anything.
    module_global("Config").attr("check_keywords")(cover_inst);
    if (!inst_file.is_none()) {
        tvx::flow::apply_instruction_file(self, inst_file, encoding, module_global);
        say1("0001", inst_file);
    } else {
        say("0002");
    }

    // Keyword settings are bound as given (no copy) and win over the instruction file; one of another
    // kind than its setting takes is made over as the file reads it, or refused, by Config.check_settings.
    self.attr("__dict__").attr("update")(cover_inst);
    // Every path is made absolute now (a relative keyword path from the current folder), so a later
    // change of the current folder moves neither the work space nor a data folder.
    module_global("Config").attr("settle_paths")(self);
    // A shape code the search does not know would stop the flow at its optimal binning, after
    // the steps before it ran: it is refused now.
    tvx::check_shape_settings(self);
    // So is a value of another kind than its setting takes (a function, no work space), a number
    // outside its range (one bin for every variable, a division by zero in the report), a measure or
    // filter no module knows, or a model name that is a path: refused before the work space or the
    // snapshot is written.
    module_global("Config").attr("check_settings")(self);

    self.attr("no_cores") = py::int_(resolve_cores(self.attr("no_cores")));

    py::object work_space = self.attr("work_space");
    py::module_::import("os").attr("makedirs")(work_space, py::arg("exist_ok") = true);

    // The snapshot holds the settings only: it is taken before any derived attribute is set. Its file
    // 0_insts.pkl is written with the first result of a call, under the work space's lock
    // (src/tavix/_records.py): a flow refused there, or one that only reads results back (a read-only
    // work space included), leaves the snapshot of the run whose results the work space holds.
    self.attr("insts") = module_global("copy").attr("deepcopy")(self.attr("__dict__"));

    refresh_derived(self);

    print_banner();
}

void check_call(py::object self) {
    // A flow that a worker's re-run of the main script reaches goes no further.
    tvx::module_attr("tavix._pools", "refuse_rerun")();
    // An edit of the data folder mapping is taken into the folder settings first, then every path
    // setting is settled as the constructor settles it (an assigned work space holding a line break
    // is refused here, not met as a lock file that cannot be made).
    tvx::module_attr("tavix._data_folders", "take_edits")(self, data_folders(self));
    module_global("Config").attr("settle_paths")(self);
    // The constructor's checks, as it makes them (see flow_init), before the derived attributes: a
    // value made over as the instruction file reads it (a text for a list of names) is what they are
    // made from.
    tvx::check_shape_settings(self);
    module_global("Config").attr("check_settings")(self);
    // The core count is settled as the constructor settles it (an assigned None is every processor),
    // so each step, and the reject flow, read one count.
    py::object cores = py::int_(resolve_cores(self.attr("no_cores")));
    if (!cores.equal(self.attr("no_cores"))) self.attr("no_cores") = cores;
    refresh_derived(self);
    // Worker processes that cannot work here (no locks shared between processes) refuse the run
    // before any step saves, naming the cause and no_cores = 1; where the run has pools of several
    // workers, the package's fork server starts now, while step 1 reads the data.
    if (!py_equal(self.attr("no_cores"), py::int_(1))) {
        const long workers = tvx::resolve_cores(self.attr("no_cores"));
        py::module_::import("tavix._pools").attr("check_flow_environment")(workers);
    }
}

void refresh_derived(py::object self) {
    // An unchanged attribute stays the very object it was (callers may hold it).
    py::object columns = tvx::flow::non_variable_columns(self, module_global);
    if (!py::hasattr(self, "not_X_cols") || !columns.equal(self.attr("not_X_cols"))) self.attr("not_X_cols") = columns;
    py::object folders = tvx::module_attr("tavix._data_folders", "refreshed")(self, data_folders(self));
    if (!py::hasattr(self, "use_data_file_path") || !folders.is(self.attr("use_data_file_path")))
        self.attr("use_data_file_path") = folders;
}

}  // namespace tvx::scorecard
