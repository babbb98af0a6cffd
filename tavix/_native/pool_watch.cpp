#include "pool_watch.hpp"

#include "pyhelpers.hpp"

namespace tvx {

namespace {

// How long a wait lasts before the workers are looked at: a lost task is reported within about
// this time, and a call whose results come sooner never looks at all.
constexpr double kWatchSeconds = 0.5;

bool is_process_pool(py::handle pool) {
    py::module_ mp = py::module_::import("multiprocessing.pool");
    // A ThreadPool's workers are threads of this process: nothing of theirs can be killed alone.
    return py::isinstance(pool, mp.attr("Pool")) && !py::isinstance(pool, mp.attr("ThreadPool"));
}

// A copy of the pool's list of its workers, which the pool's own thread changes.
py::list current_workers(py::handle pool) {
    PyObject* copy = PySequence_List(pool.attr("_pool").ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// Frees a lock of the pool's pipes that an ended worker may have held: a worker waiting for its
// next task holds the task pipe's reading lock, one sending a result the result pipe's writing
// lock, and the pool's terminate() takes both. Called once no worker is left to hold them.
void free_lock(py::handle lock) {
    if (lock.is_none()) return;
    lock.attr("acquire")(false);
    lock.attr("release")();
}

// Stops a pool one of whose workers has ended. terminate() alone could wait for ever on what that
// worker held, so first no worker may be started in its place, every worker still running is
// ended, and the locks they may have held are freed; terminate() then closes the pool's threads
// and pipes. Any part the pool does not have (another version of the library) is left to
// terminate().
void stop_pool(py::handle pool) {
    try {
        py::object maintainer = pool.attr("_worker_handler");
        maintainer.attr("_state") = module_attr("multiprocessing.pool", "TERMINATE");
        pool.attr("_change_notifier").attr("put")(py::none());
        maintainer.attr("join")();
        py::list workers = current_workers(pool);
        for (py::handle p : workers)
            if (p.attr("exitcode").is_none()) p.attr("terminate")();
        for (py::handle p : workers) p.attr("join")();
        free_lock(pool.attr("_inqueue").attr("_rlock"));
        free_lock(pool.attr("_outqueue").attr("_wlock"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    pool.attr("terminate")();
}

// The failure of a worker that ended with `code` (a process's exitcode: minus the signal number
// when a signal ended it).
py::object ended_worker_message(long code) {
    if (code >= 0) return msg1("1086", py::int_(code));
    const long number = -code;
    py::object name = py::str(py::int_(number));
    try {
        name = module_attr("signal", "Signals")(number).attr("name");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // a number without a name: the number it is
    }
    const bool killed = number == module_attr("signal", "SIGKILL").cast<long>();
    return msgn(killed ? "1088" : "1087", py::make_tuple(name, number));
}

}  // namespace

PoolWatch::PoolWatch(py::handle pool) {
    if (!is_process_pool(pool)) return;
    pool_ = py::reinterpret_borrow<py::object>(pool);
    workers_ = current_workers(pool);
}

void PoolWatch::wait_ready(py::handle pending) {
    if (!pool_ || !py::hasattr(pending, "wait") || !py::hasattr(pending, "ready")) return;
    for (;;) {
        pending.attr("wait")(kWatchSeconds);
        if (py_truthy(pending.attr("ready")())) return;
        check_workers();
    }
}

void PoolWatch::check_workers() {
    // The pool replaces an ended worker within a fraction of a second: every worker it has had is
    // kept, so one that ended between two looks is still found.
    py::list seen = workers_.cast<py::list>();
    for (py::handle p : current_workers(pool_))
        if (!seen.contains(p)) seen.append(p);
    for (py::handle p : seen) {
        py::object code = p.attr("exitcode");
        if (code.is_none()) continue;
        py::object pool = pool_;
        pool_ = py::object();
        stop_pool(pool);
        raise(PyExc_RuntimeError, ended_worker_message(code.cast<long>()));
    }
}

}  // namespace tvx
