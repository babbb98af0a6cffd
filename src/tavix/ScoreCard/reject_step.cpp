// Step 11 of the modelling flow: hands the fitted model, the training data set's optimal-bin
// statistics, the data-set nest (shared, not copied) and the settings as they stand to a new
// RefusalFlow.CardRej, keeps it as `backfill`, and runs it or has it read back its saved results.
#include "reject_step.hpp"

#include "flow.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"

#include <functional>
#include <string>

namespace tvx::scorecard {

namespace {

// The settings as they stand at the call, in the snapshot's order: an assigned setting reaches the
// reject flow as it reaches every other step (given to the constructor, it would be there too), and
// reading each from the flow names it in step 11's record. A setting the flow no longer holds keeps
// the snapshot's value; one of the table held but not in the snapshot (a flow built from keyword
// settings alone) is added.
py::dict current_settings(py::object self, py::object insts) {
    py::dict kwargs;
    for (py::handle key : py::iter(insts))
        kwargs[key] = py::hasattr(self, key) ? py::object(self.attr(key)) : py::object(insts[key]);
    for (py::handle key : module_global("Config").attr("setting_names")())
        if (!py_contains(kwargs, key) && py::hasattr(self, key)) kwargs[key] = self.attr(key);
    return kwargs;
}

// CardRej(clf, training optimal-bin statistics, datas, **settings), kept as `backfill` before it runs.
py::object build_reject_flow(py::object self, py::object card_rej) {
    py::object stat = self.attr("optbins_stat")[module_global("MODEL_DATA")][self.attr("train_data_name")];
    py::object insts = self.attr("insts");
    if (insts.is_none() || !PyMapping_Check(insts.ptr()))
        raise(PyExc_TypeError, std::string("CardRej() argument after ** must be a mapping, not ") +
                                   Py_TYPE(insts.ptr())->tp_name);
    py::dict kwargs = current_settings(self, insts);
    py::tuple args = py::make_tuple(self.attr("clf"), stat, self.attr("datas"));
    PyObject* made = PyObject_Call(card_rej.ptr(), args.ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    py::object flow = py::reinterpret_steal<py::object>(made);
    self.attr("backfill") = flow;
    return flow;
}

// Runs the reject flow on the shared nest and then gives every data use back the data sets it
// held before (the synthesized set of the last iteration among others leaves again), whether the
// run ended normally or not: the modelling flow's later steps never see reject-inference data.
void run_on_shared_data(py::object self, const std::function<void()>& run) {
    py::object datas = self.attr("datas");
    py::list uses, mappings, contents;
    for (py::handle use : py::list(py::object(datas.attr("keys")()))) {
        uses.append(use);
        mappings.append(datas[use]);
        contents.append(datas[use].attr("copy")());
    }
    auto restore = [&] {
        for (py::handle use : py::list(py::object(datas.attr("keys")())))
            if (!py_contains(uses, use)) datas.attr("pop")(use);
        for (std::size_t i = 0; i < py::len(uses); ++i) {
            py::object per_use = mappings[i];
            per_use.attr("clear")();
            per_use.attr("update")(contents[i]);
            datas[uses[i]] = per_use;
        }
    };
    try {
        run();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// Builds the reject flow and calls its `method` ("start" or "load"). A reject flow still holding
// the shared nest afterwards gets a nest of its own, so that its synthesized set stays with it
// when the shared one is given back. The reject flow's results are step 11's result: the record of
// their set, which their save writes last, is checked against step 11's record before they are read
// back, and named in it once they are saved (src/tavix/_records.py).
void run_reject_flow(py::object self, py::object card_rej, const char* method) {
    py::object rej = build_reject_flow(self, card_rej);
    py::module_ records = py::module_::import("tavix._records");
    py::object number = module_global("REJECT_STEP");
    auto set_record = [&] {
        return py::str("{}/{}").format(py::str(rej.attr("work_space")), records.attr("REJECT_SET_RECORD"));
    };
    const bool loads = std::string(method) == "load";
    if (!py::hasattr(rej, "work_space")) {  // a reject flow without a work space saves nothing
        rej.attr(method)();
    } else if (loads) {
        records.attr("check_set")(set_record());  // a save cut short is told as such
        records.attr("check_result")(self, number, set_record());
        rej.attr(method)();
    } else {
        // Marked before the reject flow runs, which saves its set at its end: a run cut short once the
        // set's first file is written is told as such; a failure before puts the record back.
        records.attr("begin_save")(self, number, set_record());
        rej.attr(method)();
        records.attr("note_result")(self, number, set_record());
    }
    py::object shared = self.attr("datas");
    if (!py::hasattr(rej, "datas") || !py::object(rej.attr("datas")).is(shared)) return;
    py::dict own;
    for (py::handle use : py::list(py::object(shared.attr("keys")()))) own[use] = shared[use].attr("copy")();
    rej.attr("datas") = own;
}

void do_reject(py::object self) {
    // Imported on every run, whatever the bounds: a broken reject module ends the run here.
    py::object card_rej = py::module_::import("tavix.RefusalFlow").attr("CardRej");
    static const StepInfo info{"REJECT_STEP", "0164", "0165", "", {}};
    StepHooks hooks;
    hooks.compute = [card_rej](py::object flow, py::object) {
        tvx::flow::check_reject_data(flow, module_global("REJECT_MODEL_DATA"));
        run_on_shared_data(flow, [&] { run_reject_flow(flow, card_rej, "start"); });
    };
    hooks.load = [card_rej](py::object flow, py::object) {
        run_on_shared_data(flow, [&] { run_reject_flow(flow, card_rej, "load"); });
    };
    run_step(self, info, hooks);
}

}  // namespace

void define_do_reject(py::object cls) {
    def_method(cls, "do_reject", &do_reject,
               "Step 11: builds RefusalFlow.CardRej from the model, the training optimal-bin statistics, the\n"
               "shared data sets and the settings as they stand, assigned ones included (kept as `backfill`),\n"
               "and runs it, or, when the step is loaded, has it read back its saved results.");
}

}  // namespace tvx::scorecard
