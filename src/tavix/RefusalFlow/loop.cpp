// The reject-inference loop: synthesis and step variants per iteration, the model difference
// against the best iteration so far, the best-iteration snapshot, the stall and limit rules, and
// the closing steps on the restored best state.
#include "driver.hpp"
#include "flow_settings.hpp"
#include "pyhelpers.hpp"
#include "variants_internal.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace tvx::refusal {

namespace {

// The steps of an iteration: those up to the WOE step spread their work over no_cores processes,
// the filter and the model work in this process. The synthesis comes first, with workers of its
// own: the kept workers of the steps after it are forked once it has replaced the previous
// synthesized data set, before the first step reads its copy of the new one, so that they keep
// neither table's pages through all those steps.
const char* const kSynthesis = "_syn_reject_train";
const char* const kPooledSteps[] = {"do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe"};
const char* const kLocalSteps[] = {"do_filter", "do_model"};

// The worker processes of a run of pooled steps: one kept pool of the Bins drivers, so they are
// forked once for the run instead of once per driver call (each fork of this process, which holds
// every data set, costs about as much as the memory it holds). They end with the run, so that
// neither they nor the pages of this process they still hold (a worker keeps the pages of the
// moment it was forked) add to the memory of the model fit and of the best-state copy.
class PooledRun {
public:
    explicit PooledRun(py::handle self) {
        if (!single_process(self)) kept_ = module_attr("tavix.Bins", "_KeptPool")(self.attr("no_cores"));
    }
    PooledRun(const PooledRun&) = delete;
    PooledRun& operator=(const PooledRun&) = delete;
    // Forks the workers now, when the drivers would send data of this many cells to them: the
    // moment the process holds nothing that it is about to drop (what the workers would keep).
    void start(py::ssize_t cells) {
        if (kept_) kept_.attr("start")(cells);
    }
    // Ends the workers once the run's steps are done; an interrupt meanwhile travels up.
    void close() {
        if (!kept_) return;
        py::object kept = kept_;
        kept_ = py::object();
        kept.attr("close")();
    }
    // A failure that travels through here stays the one reported, whatever ending the workers says.
    ~PooledRun() {
        tvx::cleanup_noexcept([&]() { close(); });
    }

private:
    py::object kept_;
};

py::object woe_table(py::object self, py::handle X, py::handle stat_map) {
    py::dict entries = entries_for_columns(stat_map, X);
    if (single_process(self)) return module_global("trans_woe_value")(X, entries, false);
    return module_global("trans_woe_value_mp")(X, entries, false, self.attr("no_cores"));
}

// Runs one step of an iteration and hands back the memory it freed (the model's fits run on worker
// threads, whose arenas the C library otherwise keeps at their peak for the rest of the run).
void run_step(py::object self, const char* step) {
    tvx::check_signals();  // a Ctrl-C that a library dropped: no further step starts
    self.attr(step)();
    tvx::release_free_memory();
}

// The objects the best-state copy may hold as they are: a memo that maps each to itself, handed to
// the deep copy.
void keep_as_they_are(py::dict& memo, py::handle obj) {
    if (!obj.is_none()) memo[py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr()))] = obj;
}

// The tables the loop only reads: the data sets and WOE tables it starts with. Every iteration
// assigns new tables (the synthesized data set and its WOE table) and changes none in place, so
// the best-state copy can hold these very objects instead of copies of every data set. (The
// synthesized tables themselves are copied: under pandas 2 a table hands out the same column
// object each time it is asked, and a step renames the weight column it is handed, so the table a
// step has read is not the table as it was made.)
py::dict read_only_tables(py::object self) {
    py::dict memo;
    py::object frame = module_global("pd").attr("DataFrame");
    for (const char* nest : {"datas", "woes"}) {
        py::object uses = py::getattr(self, nest, py::none());
        if (!py::isinstance<py::dict>(uses)) continue;
        for (py::handle per_use : py::reinterpret_borrow<py::dict>(uses).attr("values")()) {
            if (!py::isinstance<py::dict>(per_use)) continue;
            for (py::handle table : py::reinterpret_borrow<py::dict>(per_use).attr("values")())
                if (py::isinstance(table, frame)) keep_as_they_are(memo, table);
        }
    }
    return memo;
}

// The memo of a best-state copy: the starting tables and the fitted models of this moment. Each
// iteration fits a new model, and nothing changes a fitted model afterwards: the best state holds
// the fitted model the flow holds (rej_clf) instead of a second copy of it and its design.
py::dict best_state_memo(py::object self, const py::dict& tables) {
    py::dict memo = tables.attr("copy")();
    for (const char* model : {"clf", "rej_clf", "last_clf"}) keep_as_they_are(memo, py::getattr(self, model, py::none()));
    return memo;
}

// The training rows and then the reject rows, in the base features: every row keeps its label,
// also when a label occurs in both parts.
py::object stacked_rows(py::object self) {
    py::object base_feas = self.attr("base_feas");
    py::object train_X = self.attr("_get_Xyw")(module_global("MODEL_DATA"), self.attr("train_data_name"),
                                               py::arg("cols") = base_feas)[py::int_(0)];
    py::object reject_X = self.attr("_get_Xyw")(module_global("REJ_DATA"), self.attr("reject_train_data_name"),
                                                py::arg("cols") = base_feas)[py::int_(0)];
    return module_global("pd").attr("concat")(py::make_tuple(train_X, reject_X), py::arg("sort") = false);
}

// Rows times columns of the synthesized data set, or 0 where there is none to measure (the
// drivers then decide at their first call whether to use the workers).
py::ssize_t synthesized_cells(py::object self) {
    try {
        py::object table = self.attr("datas")[module_global("REJ_DATA")][module_global("SYN_DATA_NAME")];
        return static_cast<py::ssize_t>(py::len(table) * py::len(table.attr("columns")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return 0;
    }
}

// The synthesized data set's optimal-bin statistics map of the current iteration.
py::object current_syn_stat(py::object self) {
    return self.attr("optbins_stat")[module_global("REJ_DATA")][module_global("SYN_DATA_NAME")];
}

// A model difference as str() shows it once rounded to `digits` significant digits.
py::str difference_text(double value, int digits) {
    if (!std::isfinite(value)) return py::str(py::float_(value));
    char* text = PyOS_double_to_string(value, 'g', digits, 0, nullptr);
    if (!text) throw py::error_already_set();
    const double rounded = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    return py::str(py::float_(rounded));
}

// The texts of two model differences with the fewest significant digits, six at least, that show
// two different values differently: a double's 17 always do.
std::pair<py::str, py::str> difference_texts(double value, double other) {
    for (int digits = 6;; ++digits) {
        py::str a = difference_text(value, digits), b = difference_text(other, digits);
        if (digits >= 17 || value == other || !a.equal(b)) return {a, b};
    }
}

}  // namespace

py::dict entries_for_columns(py::handle stat_map, py::handle X) {
    py::dict out;
    py::object columns = X.attr("columns");
    for (py::handle item : py::list(py::object(stat_map.attr("items")()))) {
        py::object var = item[py::int_(0)];
        if (tvx::py_contains(columns, var)) out[var] = item[py::int_(1)];
    }
    return out;
}

namespace {

void rej_loop(py::object self) {
    tvx::flow::check_reject_data(self, module_global("REJ_DATA"));
    double best = std::numeric_limits<double>::infinity();  // rounded to 4 decimals, as compared
    double best_measured = best;
    long best_ite = 0;
    int stall = 1;

    // The training and reject rows of the model difference are read where each iteration needs
    // them, so that they are not held through the steps and the fit; read once here too, so that
    // data the loop cannot read stops it before its first iteration.
    stacked_rows(self);

    py::object snapshot;  // the deep copy of the flow's state at the best iteration so far
    const py::dict tables = read_only_tables(self);
    long ite = 0;
    while (true) {
        ++ite;
        py::int_ number(ite);
        say1("0184", number);
        // the cycles the previous iteration's fits left go before this one makes its own, and what
        // its model difference and best-state copy freed goes back to the system before the
        // synthesis forks its workers on these pages
        tvx::collect_cycles();
        tvx::release_free_memory();
        run_step(self, kSynthesis);
        {
            PooledRun pooled(self);
            pooled.start(synthesized_cells(self));
            for (const char* step : kPooledSteps) run_step(self, step);
            pooled.close();
        }
        for (const char* step : kLocalSteps) {
            run_step(self, step);
            tvx::collect_cycles();
        }

        py::object Xl, Xr;
        {
            // Read and stacked for the difference only, so that the model's fit does not run beside them.
            py::object X = stacked_rows(self);
            PooledRun pooled(self);
            Xl = woe_table(self, X, self.attr("last_optbins_stat_train"));
            Xr = woe_table(self, X, self.attr("rej_optbins_stat_train"));
            pooled.close();
        }
        py::object raw = module_global("diff")(self.attr("rej_clf"), self.attr("clf"), Xr, Xl);
        Xl = Xr = py::object();
        const double measured = py::float_(raw).cast<double>();
        const double d = np_around(measured, 4);
        // What was measured and what it was compared with: the differences as measured, with the
        // digits that tell them apart, while the rule compares them rounded to 4 decimals (where
        // that makes them equal, the line says so rather than "not less").
        const bool improves = d < best;
        const auto [shown, shown_best] = difference_texts(measured, best_measured);
        if (improves && best_ite == 0)
            print_line(msgn("0167_first", py::make_tuple(number, difference_text(measured, 6))));
        else if (improves)
            print_line(msgn("0167", py::make_tuple(number, shown, shown_best, py::int_(best_ite))));
        else if (!std::isfinite(d))
            print_line(msgn("0169", py::make_tuple(number, difference_text(measured, 6), py::int_(stall))));
        else
            print_line(msgn(d == best ? "0168_same" : "0168",
                            py::make_tuple(number, shown, shown_best, py::int_(best_ite), py::int_(stall))));

        if (improves) {
            best = d;
            best_measured = measured;
            best_ite = ite;
            self.attr("rej_clf") = self.attr("clf");
            self.attr("rej_optbins_stat_train") = current_syn_stat(self);
            snapshot = py::object();  // the earlier best state goes before the copy is made
            tvx::collect_cycles();
            tvx::release_free_memory();
            snapshot = module_global("copy").attr("deepcopy")(self.attr("__dict__"), best_state_memo(self, tables));
            stall = 1;
        } else if (++stall > 2) {
            say("0185");
            break;
        }

        self.attr("last_clf") = self.attr("clf");
        self.attr("last_optbins_stat_train") = current_syn_stat(self);

        py::object limit = self.attr("rej_iter_num");
        if (!limit.is_none() && limit.equal(number)) {
            say("0186");
            break;
        }
    }

    // No iteration gave a finite model difference: there is no best state to finish on.
    if (!snapshot) raise(PyExc_ValueError, msg1(tvx::counted("1301", ite).c_str(), py::int_(ite)));

    py::setattr(self, "__dict__", snapshot);
    self.attr("do_card")();
    self.attr("do_report")();
    self.attr("do_dump")();
}

}  // namespace

// The loop and its closing steps, the numeric libraries held to one thread: the steps spread their
// own work over no_cores processes. The run holds its work space's lock, which the modelling flow
// running it as step 11 on the same folder already holds.
void rej_start(py::object self) {
    // A flow that a worker's re-run of the main script reaches goes no further.
    tvx::module_attr("tavix._pools", "refuse_rerun")();
    py::object run = py::cpp_function([&]() { tvx::with_one_library_thread([&] { rej_loop(self); }); },
                                      py::name("run_reject_flow"));
    py::module_::import("tavix._worklock").attr("run")(self.attr("work_space"), "CardRej.start()", run);
}

}  // namespace tvx::refusal
