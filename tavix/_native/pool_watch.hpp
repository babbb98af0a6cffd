// Waiting for the results of a process pool while watching its worker processes.
//
// A multiprocessing Pool replaces a worker that ends while it works (the out-of-memory killer, a
// signal, an exit inside a task) with a new one, and the task that worker held is lost: its result
// never comes, and a plain get() waits for ever. PoolWatch waits in short slices instead and, after
// every slice without the result, asks whether a worker the pool has had since it opened has ended
// (none ends on its own while the pool is open). If one has, it stops the pool (no worker is left
// behind) and raises RuntimeError naming the worker's exit code or signal.
//
// Only a pool of the multiprocessing library has workers to watch (its process list); any other
// pool (a stand-in of a test, a wrapper) and a pending result without wait() are awaited as they are.
//
//     tvx::PoolWatch watch(pool);        // right after the pool opens
//     watch.wait_ready(pending);         // then pending.get() returns at once
#pragma once

#include <pybind11/pybind11.h>

namespace tvx {

namespace py = pybind11;

class PoolWatch {
public:
    PoolWatch() = default;
    // Notes the workers that the pool has now, so that one ending before the first wait is seen.
    explicit PoolWatch(py::handle pool);

    // Returns once `pending` (an AsyncResult of the pool) is ready; raises RuntimeError after
    // stopping the pool when a worker ended first.
    void wait_ready(py::handle pending);

private:
    void check_workers();

    py::object pool_;     // none: nothing to watch
    py::object workers_;  // a list of every worker process seen
};

}  // namespace tvx
