// Waiting for the results of a process pool while watching its worker processes.
//
// A multiprocessing Pool replaces a worker that ends (the out-of-memory killer, a signal, an exit
// inside a task or its start) with a new one, and what that worker held is lost: the task it
// worked on, whose result never comes, and the lock of the pipe it was reading or writing, which
// no other worker can then take, nor the pool's own terminate(). A plain get() or terminate() then
// waits for ever. PoolWatch notes every worker the pool has had since it opened (none ends on its
// own while the pool is open), waits in short slices, and after every slice without the result asks
// whether one of them has ended. If one has, it stops the pool (no worker is left behind, no lock is
// waited on) and raises RuntimeError naming the worker's exit code or signal.
//
// A pool opened through open() from the multiprocessing library's own Pool (multiprocessing.Pool or
// the Pool of a context) has each worker noted as it is made, so a worker that ends while the pool
// starts, and the one that replaces it, are both known before anything waits; where it forks, the
// interpreter's objects are frozen while it starts, so that its workers do not copy the pages of
// the objects they inherit (see FrozenWhileForking). The multiprocessing
// pool of any other factory (a wrapper of a test) is watched from the workers it has when the
// factory returns; any other pool (a stand-in, a thread pool) and a pending result without wait()
// are awaited and ended as they are.
//
//     tvx::PoolWatch watch;
//     py::object pool = watch.open(factory, py::make_tuple(n), kwargs);
//     watch.wait_ready(pending);         // then pending.get() returns at once
//     watch.check();                     // the results are in: did any worker end meanwhile?
//     watch.close([&] { pool.attr("terminate")(); });
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>

namespace tvx {

namespace py = pybind11;

// Holds a Ctrl-C back from the calling thread while it lives, and raises it when it goes. Held
// while the main thread forks: the interpreter runs its after-fork hooks in the parent, and a
// KeyboardInterrupt raised inside one is reported as ignored and lost, so the call would run on.
// Meanwhile SIGINT's handler only notes that it came; the handler that was there before then
// receives it. Nothing is held in another thread (it receives no KeyboardInterrupt), nor where
// SIGINT has no handler of the interpreter's (ignored, or the system's default). Holds nest in any
// order: the handler comes back as the last one goes, and only then does a Ctrl-C held go on.
// `keep_pending`: a Ctrl-C that came just before is held too (by default its KeyboardInterrupt is
// raised, and nothing is held).
class InterruptsHeld {
public:
    explicit InterruptsHeld(bool keep_pending = false);
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
    ~InterruptsHeld();

private:
    bool held_ = false;
};

// Holds Ctrl-C back while a pool's clean-up runs (its stop, the files of its tasks), so that the
// clean-up runs whole. In a call that fails already (`failing`: an exception on its way up, or one
// being handled before it travels on) the hold lasts until the outermost pooled call of the thread
// ends, and what came meanwhile is dropped: the failure (an interruption among them) ends the call
// all the same, whereas a KeyboardInterrupt raised in its clean-up would cut it short, or be lost
// in a weak reference's callback ("Exception ignored"). Otherwise it lasts until the clean-up's end,
// and a Ctrl-C that came goes on to SIGINT's handler then. Never throws.
class CleanupHeld {
public:
    explicit CleanupHeld(bool failing = std::uncaught_exceptions() > 0) noexcept;
    CleanupHeld(const CleanupHeld&) = delete;
    CleanupHeld& operator=(const CleanupHeld&) = delete;
    ~CleanupHeld();

private:
    bool held_ = false;
    bool drop_ = false;
};

// A call fails (see CleanupHeld): from here on, Ctrl-Cs are held until the outermost pooled call of
// this thread ends, and dropped then. Does nothing outside a pooled call. Never throws.
void hold_while_failing() noexcept;

// In a pool worker, at its start: a Ctrl-C is left to the calling process, which stops its pools
// (a worker that a KeyboardInterrupt ends as it sends a result leaves half a message behind), and
// the worker ends with the thread that forked it (a SIGKILL of its process, the out-of-memory
// killer) instead of waiting for tasks for ever; one whose parent has already gone ends at once.
// A worker of a fork server ends with the process that asked for it. Does nothing in a process that
// multiprocessing did not start.
void settle_worker();

// At a wait of a pooled call: raises SystemExit in a daemon thread once the interpreter's exit has
// begun (see PooledCall).
void stop_if_exiting();

// Where a pooled call of a daemon thread fails to start a thread or a process of its pool (or its
// progress monitor) with a RuntimeError: from Python 3.12 on the interpreter refuses them from the
// first moment of its exit, a moment before the package notes it. Waits (up to a second, without
// the GIL) for the exit to be noted and then raises SystemExit in its place; returns otherwise, and
// the caller raises `e`.
void stop_if_refused_at_exit(const py::error_already_set& e);

// A pooled call: the outermost one of a thread refuses to start in a re-run of the main script
// inside a worker process (tavix._pools.refuse_rerun), and removes the files of shared memory of its
// own that its clean-up left (an interruption in the middle of it) as it ends.
//
// A pooled call of a daemon thread as the interpreter exits. Once the interpreter's finalization
// has begun, it ends a thread other than the main one as that thread next takes the GIL, with an
// unwind of its stack that native frames can neither catch nor let pass a destructor that calls
// Python: the process would abort. A pooled call waits on its pool again and again, so it would
// meet that end sooner or later. The package therefore learns of the exit before any thread is
// ended (tavix._pools.interpreter_exit notes it as threading's shutdown begins) and waits a while
// for the pooled calls of daemon threads to leave native code: such a call stops at its next wait
// as a Ctrl-C would stop it (pool terminated, workers ended, shared memory freed) and raises
// SystemExit, which ends its thread silently; one that begins after that raises it at once. A
// call of the main thread, or of a thread that the interpreter waits for (no daemon), runs as ever.
//
//     tvx::PooledCall call;              // first thing in a driver that may open a pool
//     ...
//     tvx::PooledCall::in_process();     // the driver does its work in this process after all
//
// The wait at exit is for the whole of a counted call, its work before and after the pool
// included; a driver that does its work in this process stops between two of its tasks instead
// (stop_if_exiting), or, where it has no such point, is not waited for (in_process).
class PooledCall {
public:
    // Counts the call in a daemon thread; raises SystemExit there once the exit has begun.
    PooledCall();
    PooledCall(const PooledCall&) = delete;
    PooledCall& operator=(const PooledCall&) = delete;
    ~PooledCall();

    // The innermost call of this thread does its work in this process: the exit no longer waits
    // for it, or, once the exit has begun, it raises SystemExit instead of starting.
    static void in_process();

private:
    friend void stop_if_exiting();
    friend void stop_if_refused_at_exit(const py::error_already_set& e);
    friend void hold_while_failing() noexcept;
    // The namespace of tavix._pools.interpreter_exit, where the call is counted; none: not counted.
    py::object state_;
    // The files of shared memory that the call makes in this process (the outermost call's: see
    // tavix._pools.shared_memory.call_begun): whatever of them is left as it ends goes then.
    py::object files_;
    bool failing_held_ = false;  // Ctrl-Cs are held until the call ends (see hold_while_failing)
    PooledCall* outer_ = nullptr;
};

class PoolWatch {
public:
    PoolWatch() = default;

    // Opens the pool, factory(*args, **kwargs), and returns it; from then on its workers are watched.
    py::object open(py::handle factory, const py::tuple& args, const py::dict& kwargs);

    // Returns once `pending` (an AsyncResult of the pool) is ready; raises RuntimeError after
    // stopping the pool when a worker ended first.
    void wait_ready(py::handle pending);

    // Raises RuntimeError after stopping the pool when a worker has ended (one the pool replaced
    // included), or a thread of the pool's own; a call whose results are all in asks this before it
    // returns them.
    void check();

    // Ends the pool: its workers are stopped without waiting on any lock an ended worker may hold,
    // then `finish` runs (the pool's terminate() or __exit__, which then has nothing to wait for).
    // A pool without workers to watch, or one already stopped, is left to `finish` alone. An
    // interrupt (KeyboardInterrupt) during the stop does not keep the rest from running, and is
    // raised again at the end.
    void close(const std::function<void()>& finish);

private:
    [[noreturn]] void fail(py::handle ended);
    [[noreturn]] void fail_thread();

    // The failure that names the end of the package's fork server, when this pool's workers are its
    // own and it has ended (waiting up to `seconds` for that end); none otherwise.
    py::object lost_server(double seconds) const;

    py::object pool_;     // none: nothing (more) to watch
    py::object workers_;  // a list of every worker seen, the pool's record of those it made
    bool served_ = false;  // its workers are forked by the package's fork server
};

}  // namespace tvx
