// The modelling flow CardFlow: construction, the step driver, the step protocol shared by every
// step, step 1 and the data accessor. Everything works on the flow object's __dict__ through
// attribute lookup, so subclasses and test doubles take effect.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tvx::scorecard {

namespace py = pybind11;

// ---------------------------------------------------------------- the module itself

// Remembers the ScoreCard module object (called once, at load).
void set_module(py::module_& m);
// A global of the ScoreCard module, read at call time (constants and bound names can be replaced).
py::object module_global(const char* name);

// ---------------------------------------------------------------- construction and driver

// CardFlow.__init__(inst_file=None, encoding="utf-8", **cover_inst).
void flow_init(py::object self, py::object inst_file, py::object encoding, py::kwargs cover_inst);

// The attributes made from settings (the non-variable columns, the data folder of each use), made
// again from the settings as they are now: called when the flow is built and whenever a call reads
// or writes results, so a setting assigned on a built flow takes effect there as it would have
// when given to the constructor, and the step records, which hold the settings, hold what was used.
void refresh_derived(py::object self);

// The checks every call that reads or computes results (start, redo_bins, dat_update) makes before
// it reads or writes anything: an edit of the data folder mapping taken into the folder settings,
// the paths settled, the derived attributes made again, the constructor's checks of the settings
// (shape codes, ranges, fixed names, the model name, ...), and the worker environment when
// no_cores is not 1. A setting assigned on a built flow is so refused as the constructor would
// refuse it, before any result is replaced.
void check_call(py::object self);

// Step 1's data for a call that works on them outside start (re-binning, the data update): the nest
// in memory, else the one saved by step 1, read back and checked as start's step 1 reads it back:
// the settings step 1 read that changed since and that the call does not apply again (`reloaded`:
// the data uses it loads again from their folders) are refused as start refuses them; with
// `check_names`, the names the settings give are checked against the nest (Config.check_names);
// a nest read back names the data files changed since step 1 read them. False, with nothing read,
// when there is no nest in memory nor saved.
bool read_back_datas(py::object self, py::object reloaded, bool check_names);

// CardFlow.start(start_step=1, end_step=10, load_step=None).
void flow_start(py::object self, py::object start_step, py::object end_step, py::object load_step);

// ---------------------------------------------------------------- step protocol

// What distinguishes one step: its number (the name of a module constant, read when the step
// starts), its load and run messages, its result file and the attributes saved in it.
struct StepInfo {
    std::string number_constant;     // e.g. "LOAD_DATAS_STEP"
    std::string load_key;            // message printed by the load branch
    std::string run_key;             // message printed by the run branch
    std::string result_suffix;       // e.g. "_datas.pkl"; empty: the step has no result file
    std::vector<std::string> attrs;  // one name: saved bare; several: saved as a tuple in this order
};

// The work of one step. `compute` sets the step's attributes; `write_workbook`, when given, runs
// after it and before the result file; `load`, when given, replaces reading the result file in
// the load branch (after the load message); a step with neither a result file nor a load hook
// loads nothing. Each receives the flow object and the step number.
using StepHook = std::function<void(py::object self, py::object number)>;
struct StepHooks {
    StepHook compute;
    StepHook write_workbook;
    StepHook load;
};

// Runs one step under the protocol: nothing when end_step < n; load when start_step > n;
// otherwise compute, write the workbook, then write the result file atomically.
void run_step(py::object self, const StepInfo& info, const StepHooks& hooks);

// work_space + "/" + str(int(n)) + suffix.
py::object step_path(py::object self, py::handle number, const std::string& suffix);

// Unpickles a saved step result of the work space; a damaged file is refused naming it and the
// start call that computes it again (src/tavix/_records.py).
py::object read_step_result(py::object self, py::handle path);

// The default load branch: reads the step's result file and sets its attributes (a tuple file is
// unpacked into exactly as many attributes; on a mismatch nothing is set).
void load_result(py::object self, const StepInfo& info, py::handle number);

// Sets the named attributes from items 0, 1, ... of the object saved in the result file `suffix`,
// item by item: a short tuple sets the attributes before the missing item, then fails.
void load_items(py::object self, py::handle number, const char* suffix, std::initializer_list<const char*> names);

// Step 1: fills `datas` from the data folders.
void do_load_datas(py::object self);

// Binds the protocol as the private module function `_step_protocol`, for steps written in Python.
void bind_step_protocol(py::module_& m);

// ---------------------------------------------------------------- data accessor

// CardFlow._get_Xyw(data_use, data_name=None, cols=None, ex_cols=None, varType=None, is_woe=False).
py::tuple get_Xyw(py::object self, py::object data_use, py::object data_name, py::object cols,
                  py::object ex_cols, py::object var_type, py::object is_woe);

}  // namespace tvx::scorecard
