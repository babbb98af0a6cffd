// The worker processes of one fit. Starting workers and shipping the regression object with its
// data cost far more than a move's fits on small data, so one pool serves every move of a fit: the
// object travels once, as the pool initializer's argument, and each task carries only its work
// item (a candidate, the model variables and the current measure).
#include <utility>

#include "pool.hpp"

namespace pool {

namespace {

// The regression object of this worker process, set by its initializer. It lives as long as the
// process, like the pool's own copy of the initializer arguments.
PyObject* worker_regression = nullptr;

}  // namespace

void start_worker(py::object regression) {
    tvx::settle_worker();
    PyObject* previous = worker_regression;
    worker_regression = regression.release().ptr();
    Py_XDECREF(previous);
    // The fit spreads its candidates over processes; a numeric-library thread per processor in each
    // of them only makes the workers fight over the same cores. A library that refuses the limit
    // leaves the worker slower but sound: an initializer that raises kills its worker, and the pool
    // would start replacements for ever while the fit waits.
    try {
        py::module_::import("threadpoolctl").attr("threadpool_limits")(py::arg("limits") = 1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object run_task(py::object task) {
    if (worker_regression == nullptr)
        tvx::raise(PyExc_RuntimeError, "the task runs in a process whose pool gave it no regression");
    std::vector<py::object> parts = tvx::unpack_exact(task, 2);
    py::object method = py::reinterpret_borrow<py::object>(worker_regression).attr(parts[0]);
    return method(parts[1]);
}

// The processes of the pool: n_core, but no more than the processors nor the candidates of the
// largest batch any move can have, which are at most the table's variables and the model's (a
// worker without a task only costs its start). A count that is no plain int is handed on as given.
py::object Workers::pool_size(py::object n_core, py::object in_vars) const {
    if (!PyLong_CheckExact(n_core.ptr())) return n_core;
    int overflow = 0;
    long asked = PyLong_AsLongAndOverflow(n_core.ptr(), &overflow);
    if (overflow != 0) return n_core;
    long candidates = static_cast<long>(py::len(self_.attr("X").attr("columns")) + py::len(in_vars));
    return py::int_(tvx::pool_workers(asked, candidates));
}

Workers::Workers(py::object self) : self_(std::move(self)) {}

Workers::~Workers() {
    tvx::cleanup_noexcept([&]() { stop(); });
}

void Workers::close() {
    if (!pool_) return;
    watch_.check();
    stop();
}

void Workers::stop() {
    if (!pool_) return;
    py::object p = pool_;
    pool_ = py::object();
    entered_ = py::object();
    struct Released {
        py::object& once;
        ~Released() {
            if (!once) return;
            py::object o = std::move(once);
            tvx::cleanup_noexcept([&]() { o.attr("release")(); });
        }
    } released{once_};
    watch_.close([&]() { p.attr("__exit__")(py::none(), py::none(), py::none()); });  // terminates the workers
}

py::list Workers::evaluate(const char* method, py::object candidates, py::object in_vars, py::object current_perf) {
    py::tuple shared = py::make_tuple(in_vars, current_perf);
    py::object n_core = self_.attr("n_core");
    if (tvx::py_compare(n_core, py::int_(1), Py_GT)) {
        if (!pool_) {
            py::dict options;
            if (tvx::py_truthy(tvx::module_attr("tavix._pools", "packs")(pp("Pool")))) {
                // Workers not forked from this process: the regression and its data are written to
                // shared memory once, and every worker reads them in place.
                tvx::InterruptsHeld held;  // its file is the call's (see tvx::PooledCall) before a Ctrl-C is raised
                once_ = tvx::module_attr("tavix._pools", "shared_once")(self_);
                options["initializer"] = tvx::module_attr("tavix._pools", "start_with");
                options["initargs"] = py::make_tuple(pp("_start_worker"), once_);
            } else {
                options["initializer"] = pp("_start_worker");
                options["initargs"] = py::make_tuple(self_);
            }
            try {
                pool_ = watch_.open(pp("Pool"), py::make_tuple(pool_size(n_core, in_vars)), options);
            } catch (...) {
                tvx::CleanupHeld held(true);
                if (once_) {
                    py::object o = std::move(once_);
                    tvx::cleanup_noexcept([&]() { o.attr("release")(); });
                }
                throw;
            }
            entered_ = pool_.attr("__enter__")();
        }
        py::str name(method);
        py::list items;
        for (auto candidate : py::iter(candidates))
            items.append(py::make_tuple(name, py::make_tuple(candidate, shared)));
        // A task is a whole model fit, so its message costs little; tasks handed out one at a time
        // keep the workers evenly busy to the end of the move.
        py::object pending = entered_.attr("map_async")(pp("_run_task"), items, py::arg("chunksize") = 1);
        watch_.wait_ready(pending);
        py::list results(pending.attr("get")());
        watch_.check();  // a worker that ended idle fails the move as one that ended in its task
        return results;
    }
    // One process (n_core 1, or a value that asks for no pool): the same operations in order.
    py::object op = self_.attr(method);
    py::list results;
    for (auto candidate : py::iter(candidates)) {
        tvx::stop_if_exiting();  // a daemon thread's fit stops between two fits as the interpreter exits
        py::list item;
        item.append(candidate);
        item.append(shared);
        results.append(op(item));
    }
    return results;
}

}  // namespace pool
