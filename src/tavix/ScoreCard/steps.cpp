// The step driver `start`, the step protocol every step runs under, and step 1 (loading the data
// sets into the data-set nest).
#include <cmath>

#include "flow.hpp"
#include "flow_data_checks.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"

namespace tvx::scorecard {

namespace {

// The eleven steps in the order the driver calls them.
const char* const kStepMethods[] = {
    "do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe",
    "do_filter",     "do_model",     "do_card",        "do_report",       "do_reject",
};

py::object add_half(py::handle value) {
    py::float_ half(0.5);
    PyObject* r = PyNumber_Add(value.ptr(), half.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

StepInfo info_from_python(py::object constant, py::object load_key, py::object run_key, py::object suffix,
                          py::object attrs) {
    StepInfo info;
    info.number_constant = constant.cast<std::string>();
    info.load_key = load_key.cast<std::string>();
    info.run_key = run_key.cast<std::string>();
    info.result_suffix = suffix.is_none() ? std::string() : suffix.cast<std::string>();
    if (py::isinstance<py::str>(attrs)) {
        info.attrs.push_back(attrs.cast<std::string>());
    } else {
        for (py::handle a : py::iter(attrs)) info.attrs.push_back(a.cast<std::string>());
    }
    return info;
}

StepHook hook_from_python(py::object f) {
    if (f.is_none()) return StepHook();
    return [f](py::object self, py::object number) { f(self, number); };
}

// What a step leaves behind goes before the next one: the cycles of its library fits (a full
// collection: no worker runs between steps, and the step's objects may have grown old during it)
// and the memory freed, handed back to the system.
void step_done() {
    tvx::collect_cycles();
    release_free_memory();
}

}  // namespace

py::object step_path(py::object self, py::handle number, const std::string& suffix) {
    py::str text = py::str(self.attr("work_space"));
    py::str step = py::str(py::int_(py::reinterpret_borrow<py::object>(number)));
    return py::str("{}/{}{}").format(text, step, py::str(suffix));
}

py::object read_step_result(py::object self, py::handle path) {
    return py::module_::import("tavix._records").attr("read_result")(self, path);
}

void load_result(py::object self, const StepInfo& info, py::handle number) {
    py::object saved = read_step_result(self, step_path(self, number, info.result_suffix));
    if (info.attrs.size() == 1) {
        py::setattr(self, info.attrs[0].c_str(), saved);
        return;
    }
    // Unpack like `a, b = saved`: all items first, so a mismatch sets nothing.
    std::vector<py::object> items = tvx::flow::unpack_exact(saved, info.attrs.size());
    for (size_t i = 0; i < items.size(); ++i) py::setattr(self, info.attrs[i].c_str(), items[i]);
}

void load_items(py::object self, py::handle number, const char* suffix, std::initializer_list<const char*> names) {
    py::object saved = read_step_result(self, step_path(self, number, suffix));
    int i = 0;
    for (const char* name : names) py::setattr(self, name, saved[py::int_(i++)]);
}

void run_step(py::object self, const StepInfo& info, const StepHooks& hooks) {
    py::object number = module_global(info.number_constant.c_str());
    if (py_compare(self.attr("end_step"), number, Py_LT)) return;

    // Every saved result has a record of what it was computed from (src/tavix/_records.py): loading
    // checks it, computing writes it.
    py::module_ records = py::module_::import("tavix._records");
    py::list attrs;
    for (const std::string& a : info.attrs) attrs.append(py::str(a));

    if (py_compare(self.attr("start_step"), number, Py_GT)) {
        say1(info.load_key.c_str(), number);
        py::object load = py::cpp_function(
            [&]() {
                if (hooks.load)
                    hooks.load(self, number);
                else if (!info.result_suffix.empty())
                    load_result(self, info, number);
            },
            py::name("load_step"));
        records.attr("load")(self, number, attrs, load);
        step_done();
        return;
    }

    say1(info.run_key.c_str(), number);
    py::object work = py::cpp_function(
        [&]() {
            if (hooks.compute) hooks.compute(self, number);
            if (hooks.write_workbook) hooks.write_workbook(self, number);
        },
        py::name("compute_step"));
    if (info.result_suffix.empty()) {
        records.attr("compute")(self, number, attrs, work);
        step_done();
        return;
    }
    py::object content = py::cpp_function(
        [&]() -> py::object {
            if (info.attrs.size() == 1) return self.attr(info.attrs[0].c_str());
            py::tuple values(info.attrs.size());
            for (size_t i = 0; i < info.attrs.size(); ++i) values[i] = self.attr(info.attrs[i].c_str());
            return std::move(values);
        },
        py::name("step_result"));
    records.attr("compute")(self, number, attrs, work, step_path(self, number, info.result_suffix), content);
    step_done();
}

namespace {

// The last step a call can compute or read back: the reject inference.
constexpr int kLastStep = 11;

bool is_nan(py::handle value) { return !py_compare(value, value, Py_EQ); }

// A bound given to start is a number (no text, no bool, no NaN) from `low` to the last step: a step
// above 11 names no step, and a start below 1 no first step to compute. A start after the end is a
// call of its own (the steps up to the end are read back and none computed), and so is an end of 0
// (no step runs). A value that is no number is a TypeError, one out of range a ValueError, both
// naming the argument and its range (`range` formatted with `low`).
void check_bound(const char* name, py::handle value, py::handle low, const char* range_key) {
    py::object range = msg1(range_key, low);
    py::object real = py::module_::import("numbers").attr("Real");
    if (PyBool_Check(value.ptr()) || !py::isinstance(value, real))
        raise(PyExc_TypeError, msgn("start_argument_kind", py::make_tuple(name, py::repr(value), range)));
    if (is_nan(value) || !py_compare(value, low, Py_GE) || !py_compare(value, py::int_(kLastStep), Py_LE))
        raise(PyExc_ValueError, msgn("start_argument_range", py::make_tuple(name, py::repr(value), range)));
}

void check_start_arguments(py::handle start_step, py::handle end_step, py::handle load_step) {
    if (!load_step.is_none()) {
        // load_step k reads steps 1 to k back: a k between two steps would make both bounds k + 0.5
        // past the step above it, so that step computed.
        check_bound("load_step", load_step, py::int_(0), "load_step_range");
        py::object whole = py::module_::import("math").attr("floor")(load_step);
        if (!py_compare(whole, load_step, Py_EQ)) {
            py::object range = msg1("load_step_range", py::int_(0));
            raise(PyExc_ValueError,
                  msgn("start_argument_range", py::make_tuple("load_step", py::repr(load_step), range)));
        }
        return;  // the bounds are then not used
    }
    check_bound("start_step", start_step, py::int_(1), "start_step_range");
    check_bound("end_step", end_step, py::int_(0), "end_step_range");
}

// A call whose bounds compute no step (a start after the end, an end of 0, load_step 0) says so in
// one line after the steps, naming the call as it was asked (`asked`: "load_step=0", "6, 3", not the
// bounds made of it) and the steps it read back; load_step k from 1 on asks for just that and prints
// only the steps' own lines.
void say_when_nothing_computed(py::object self, py::str asked) {
    const double start = self.attr("start_step").cast<double>();
    const double end = self.attr("end_step").cast<double>();
    if (std::floor(end) >= std::ceil(start)) return;
    const long read_back = static_cast<long>(std::floor(end));
    py::object what = read_back < 1   ? msg("start_reads_no_step")
                      : read_back == 1 ? msg("start_reads_step_1")
                                       : msg1("start_reads_steps", py::int_(read_back));
    print_line(msgn("start_runs_no_step", py::make_tuple(asked, what)));
}

}  // namespace

void flow_start(py::object self, py::object start_step, py::object end_step, py::object load_step) {
    if (!load_step.is_none() && py_compare(load_step, py::int_(-1), Py_EQ)) load_step = py::none();
    check_start_arguments(start_step, end_step, load_step);
    // The arguments that decide the steps, as given (numbers as str() writes them).
    const py::str asked = load_step.is_none() ? py::str(py::str(start_step) + py::str(", ") + py::str(end_step))
                                              : py::str(py::str("load_step=") + py::str(load_step));
    py::object start_bound = start_step;
    py::object end_bound = end_step;
    if (!load_step.is_none()) {
        // Both sums are made before either bound is set, so a bad load_step changes nothing.
        start_bound = add_half(load_step);
        end_bound = add_half(load_step);
    }
    self.attr("start_step") = start_bound;
    self.attr("end_step") = end_bound;
    check_call(self);
    // Every step decides from the bounds whether it computes, loads or does nothing. The numeric
    // libraries run one thread: the steps spread their own work over no_cores processes. A run that
    // computes holds the work space's lock, so a second flow there refuses instead of mixing results.
    py::object steps = py::cpp_function(
        [&]() {
            tvx::with_one_library_thread([&] {
                for (const char* name : kStepMethods) {
                    check_signals();  // a Ctrl-C that a library dropped: no further step starts
                    self.attr(name)();
                }
            });
        },
        py::name("run_steps"));
    py::module_::import("tavix._records").attr("run_steps")(self, steps);
    if (load_step.is_none() || !py_compare(load_step, py::int_(0), Py_GT)) say_when_nothing_computed(self, asked);
}

namespace {

// The names the settings give (columns, variables, data sets) against step 1's data read back.
void check_datas_names(py::object self, py::handle datas) {
    module_global("Config").attr("check_names")(self, datas, module_global("MODEL_DATA"),
                                                module_global("REJECT_MODEL_DATA"));
}

}  // namespace

bool read_back_datas(py::object self, py::object reloaded, bool check_names) {
    py::module_ records = py::module_::import("tavix._records");
    records.attr("check_read_back")(self, reloaded);
    const bool in_memory = py_contains(self.attr("__dict__"), py::str("datas"));
    if (!in_memory) {
        py::object path = step_path(self, module_global("LOAD_DATAS_STEP"), "_datas.pkl");
        if (!py::bool_(module_global("os").attr("path").attr("exists")(path))) return false;
        self.attr("datas") = read_step_result(self, path);
    }
    try {
        if (check_names) check_datas_names(self, self.attr("datas"));
    } catch (py::error_already_set&) {
        if (!in_memory) py::delattr(self, "datas");  // refused: the flow is left as it was
        throw;
    }
    if (!in_memory) records.attr("tell_changed_files")(self, reloaded);
    return true;
}

void do_load_datas(py::object self) {
    static const StepInfo info{"LOAD_DATAS_STEP", "0121", "0003", "_datas.pkl", {"datas"}};
    StepHooks hooks;
    hooks.compute = [](py::object flow, py::object) {
        // A folder that fails to load, or data the later steps would misread, leaves the nest of the
        // last good run in place: the result file is not written and the earlier nest comes back.
        const bool had_datas = py::hasattr(flow, "datas");
        py::object earlier = had_datas ? py::object(flow.attr("datas")) : py::object(py::none());
        try {
            py::dict datas;
            flow.attr("datas") = datas;
            py::object folders = flow.attr("use_data_file_path");
            for (py::handle entry : py::iter(folders.attr("items")())) {
                py::object use = entry[py::int_(0)];
                py::object path = entry[py::int_(1)];
                with_note([&] { datas[use] = tvx::flow::load_data_folder(flow, module_global("load_all_files"), path); },
                          [&] { return msgn("1004", py::make_tuple(use, path)); });
            }
            tvx::flow::check_loaded_datas(flow, datas, module_global("MODEL_DATA"),
                                          module_global("REJECT_MODEL_DATA"));
            tvx::flow::warn_small_classes(flow, datas, module_global("MODEL_DATA"));
        } catch (py::error_already_set&) {
            if (had_datas)
                flow.attr("datas") = earlier;
            else if (py::hasattr(flow, "datas"))
                py::delattr(flow, "datas");
            throw;
        }
    };
    // A run that resumes from the saved data sets checks the names its settings give against them
    // too: settings changed since step 1 ran would otherwise meet a missing column or data set in a
    // later step, or be passed over. A refusal leaves the flow without the loaded nest.
    hooks.load = [](py::object flow, py::object number) {
        const bool had_datas = py::hasattr(flow, "datas");
        py::object earlier = had_datas ? py::object(flow.attr("datas")) : py::object(py::none());
        load_result(flow, info, number);
        try {
            check_datas_names(flow, flow.attr("datas"));
        } catch (py::error_already_set&) {
            if (had_datas)
                flow.attr("datas") = earlier;
            else
                py::delattr(flow, "datas");
            throw;
        }
    };
    run_step(self, info, hooks);
}

void bind_step_protocol(py::module_& m) {
    m.def(
        "_step_protocol",
        [](py::object flow, py::object step, py::object load_key, py::object run_key, py::object suffix,
           py::object attrs, py::object compute, py::object workbook, py::object load) {
            StepInfo info = info_from_python(step, load_key, run_key, suffix, attrs);
            StepHooks hooks{hook_from_python(compute), hook_from_python(workbook), hook_from_python(load)};
            run_step(flow, info, hooks);
        },
        py::arg("flow"), py::arg("step"), py::arg("load_key"), py::arg("run_key"), py::arg("suffix"),
        py::arg("attrs"), py::arg("compute"), py::arg("workbook") = py::none(), py::arg("load") = py::none(),
        "Runs one step of a flow under the step protocol: `step` names the module constant holding the\n"
        "step number; `attrs` is one attribute name (saved bare) or several (saved as a tuple);\n"
        "`compute(flow, n)`, `workbook(flow, n)` and `load(flow, n)` do the step's own work.");
}

}  // namespace tvx::scorecard
