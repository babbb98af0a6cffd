#include "pool_watch.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <utility>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include "pyhelpers.hpp"

namespace tvx {

namespace {

// How long a wait lasts before the workers are looked at: a lost task is reported within about
// this time, and a call whose results come sooner never looks at all.
constexpr double kWatchSeconds = 0.5;
// How long a worker asked to end (SIGTERM) when its pool stops may take before it is killed.
constexpr double kEndSeconds = 5.0;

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

py::list copy_of(py::handle list) {
    PyObject* copy = PySequence_List(list.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// The context whose pool `factory` makes when it is the multiprocessing library's own Pool (that of
// a context, multiprocessing.Pool included), with the package's fork server in place of a default
// fork; none for any other factory (see src/tavix/_pools/context.py).
py::object own_pool_context(py::handle factory) { return module_attr("tavix._pools", "pool_context")(factory); }

void stop_unstarted_pool(py::handle pool, py::handle noted);

// The pool that context.Pool(*args, **kwargs) makes, with every worker process it makes (at its
// start, and each one that replaces an ended worker later) appended to `noted` before it starts:
// the pool makes its processes through its attribute Process, which its threads take at its start.
py::object pool_noting_workers(py::handle context, const py::tuple& args, const py::dict& kwargs, py::list noted) {
    py::object cls = module_attr("multiprocessing.pool", "Pool");
    py::object pool = cls.attr("__new__")(cls);
    pool.attr("Process") = py::cpp_function(
        [noted](py::object ctx, py::args a, py::kwargs k) mutable {
            py::object process = ctx.attr("Process")(*a, **k);
            noted.append(process);
            return process;
        },
        py::name("Process"), py::scope(py::module_::import("multiprocessing.pool")));
    py::dict options;
    for (auto item : kwargs) options[item.first] = item.second;
    options["context"] = context;
    try {
        cls.attr("__init__")(pool, *args, **options);
    } catch (py::error_already_set&) {
        // A pool that fails part way through its start (no memory for a thread of its own) has
        // workers, and may have its maintainer, which would go on replacing every worker that ends:
        // none of them may outlive the failure.
        stop_unstarted_pool(pool, noted);
        throw;
    }
    return pool;
}

// Every worker of the pool: those noted and those it has now.
py::list all_workers(py::handle pool, py::handle noted) {
    py::list workers = noted.is_none() ? py::list() : copy_of(noted);
    for (py::handle p : current_workers(pool))
        if (!workers.contains(p)) workers.append(p);
    return workers;
}

bool started(py::handle process) { return !process.attr("pid").is_none(); }

// Frees a lock of the pool's pipes that an ended worker may have held: a worker waiting for its
// next task holds the task pipe's reading lock, one sending a result the result pipe's writing
// lock, and the pool's terminate() takes both. Called once no worker is left to hold them. A
// thread of this process may hold one for the moment of a write (the pool's task handler tells the
// reader of results to end as the pool stops): that one is waited for, never released under it.
void free_lock(py::handle lock) {
    if (lock.is_none()) return;
    py::object semaphore = py::getattr(lock, "_semlock", py::none());
    // The semaphore counts the holds taken in this process alone.
    if (!semaphore.is_none() && semaphore.attr("_count")().cast<long>() > 0) {
        if (py_truthy(lock.attr("acquire")(true, kWatchSeconds))) lock.attr("release")();
        return;
    }
    lock.attr("acquire")(false);
    lock.attr("release")();
}

// Once the workers were asked to end: those of the package's fork server that still run once it has
// ended are killed (their process objects read an exit code, 255, for them at once, so that
// end_workers neither asks them to end nor waits for them, and one waiting for a task keeps the lock
// of the tasks' pipe), and the shared memory of results they sent that nobody received is removed.
void end_orphans(const py::list& workers) { module_attr("tavix._pools", "workers_ended")(workers, kEndSeconds); }

// The parts of stopping a pool, run one after another. An Exception of a part is the pool's own
// affair (another version of the library lacks something): the pool's terminate() does that part
// then. An interrupt does not keep the later parts from running: the first is raised again at the
// end, as is an Exception of the last part, the pool's own terminate.
class Parts {
public:
    void run(const std::function<void()>& part, bool own_errors_travel = false) {
        try {
            part();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception) && !own_errors_travel) return;
            if (!first_) first_.emplace(std::move(e));
        }
    }
    void raise_first() {
        if (!first_) return;
        py::error_already_set e = std::move(*first_);
        first_.reset();
        throw e;
    }

private:
    std::optional<py::error_already_set> first_;
};

// Ends every started worker of `workers`: asked first (SIGTERM), killed when it does not end.
void end_workers(Parts& parts, const py::list& workers) {
    for (py::handle p : workers)
        parts.run([&] {
            if (started(p) && p.attr("exitcode").is_none()) p.attr("terminate")();
        });
    for (py::handle p : workers)
        parts.run([&] {
            if (!started(p)) return;
            p.attr("join")(kEndSeconds);
            if (!p.attr("exitcode").is_none()) return;
            p.attr("kill")();  // a worker that does not end when asked
            p.attr("join")();
        });
}

// The pool's reader of results (its result handler thread) may wait for good in the middle of a
// message that a worker, ended as it sent it, never completed; the pool's terminate() waits for that
// reader. Once no worker is left, this process holds the only writing end of the results pipe:
// moved onto a pipe of its own, the reader meets the end of the file and ends. Whatever results
// were not taken yet go with the pool.
class ResultsPipeEnded {
public:
    explicit ResultsPipeEnded(py::handle pool) : os_(py::module_::import("os")) {
        if (!py_truthy(pool.attr("_result_handler").attr("is_alive")())) return;
        py::object writer = pool.attr("_outqueue").attr("_writer");
        if (py_truthy(writer.attr("closed"))) return;
        py::tuple ends = os_.attr("pipe")();
        spare_ = ends[0];
        os_.attr("dup2")(ends[1], writer.attr("fileno")(), py::arg("inheritable") = false);
        os_.attr("close")(ends[1]);
    }
    ResultsPipeEnded(const ResultsPipeEnded&) = delete;
    ResultsPipeEnded& operator=(const ResultsPipeEnded&) = delete;
    ~ResultsPipeEnded() {
        if (spare_) cleanup_noexcept([&] { os_.attr("close")(spare_); });
    }

private:
    py::object os_;
    py::object spare_;  // the reading end of the pipe that the pool's sentinel then goes to
};

// Whether the interpreter's exit has begun while a worker of `workers` was still to be forked by the
// package's fork server (see _pid_sent in src/tavix/_pools/context.py): the server, still loading its
// libraries, holds a copy of the results pipe's writing end, sent with the request for the worker,
// and the reader of results would meet no end of the file before the server ends. The pool's own
// word to its reader to end is left to reach it instead.
bool unforked_at_exit(const py::list& workers) {
    PyObject* state = PyImport_GetModule(py::str("tavix._pools.interpreter_exit").ptr());
    if (!state) {
        PyErr_Clear();
        return false;
    }
    if (!py_truthy(py::reinterpret_steal<py::object>(state).attr("_exiting"))) return false;
    for (py::handle p : workers)
        if (!py::getattr(p, "_popen", py::none()).is_none() && !started(p)) return true;
    return false;
}

// The pool's sender of tasks (its task handler thread) may be in the middle of a task larger than
// the pipe holds, and a worker ended as it read a task leaves the rest of that message in the pipe.
// terminate() reads the pipe message by message until the sender has ended, and takes such a rest
// for a whole message: it then waits for bytes that never come. Once no worker is left, the sender
// is told to stop and the pipe is emptied byte by byte until it has ended (within kEndSeconds),
// so that terminate() finds nothing to read.
void end_task_sender(py::handle pool) {
    py::object sender = pool.attr("_task_handler");
    sender.attr("_state") = module_attr("multiprocessing.pool", "TERMINATE");
    // A sender waiting for its next tasks ends on None, which the pool's maintainer puts as it ends;
    // a maintainer that failed (it could not have a worker started: the fork server was gone) never
    // put it.
    pool.attr("_taskqueue").attr("put")(py::none());
#ifdef __linux__
    py::object reader = pool.attr("_inqueue").attr("_reader");
    if (py_truthy(reader.attr("closed"))) return;
    const int fd = reader.attr("fileno")().cast<int>();
    py::object monotonic = module_attr("time", "monotonic");
    const double deadline = monotonic().cast<double>() + kEndSeconds;
    while (true) {
        {
            tvx::GilReleased nogil;
            char buffer[1 << 16];
            pollfd ready{fd, POLLIN, 0};
            while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) && ::read(fd, buffer, sizeof buffer) > 0) {
            }
        }
        if (!py_truthy(sender.attr("is_alive")()) || monotonic().cast<double>() > deadline) return;
        sender.attr("join")(0.005);
    }
#endif
}

// Stops a pool whose workers may have ended: terminate() alone could wait for ever on what an ended
// worker held. So no worker may be started in place of one that ends from now on, every worker
// still running is ended, the locks they may have held are freed, the reader of results is freed
// from a message left half sent, the sender of tasks from a task half taken, and `finish`
// (terminate()) then closes the pool's threads and pipes.
void stop_pool(py::handle pool, py::handle noted, const std::function<void()>& finish) {
    Parts parts;
    parts.run([&] {
        py::object maintainer = pool.attr("_worker_handler");
        maintainer.attr("_state") = module_attr("multiprocessing.pool", "TERMINATE");
        pool.attr("_change_notifier").attr("put")(py::none());
        maintainer.attr("join")();
    });
    py::list workers;
    parts.run([&] { workers = all_workers(pool, noted); });
    end_workers(parts, workers);
    parts.run([&] { end_orphans(workers); });
    parts.run([&] { free_lock(pool.attr("_inqueue").attr("_rlock")); });
    parts.run([&] { free_lock(pool.attr("_outqueue").attr("_wlock")); });
    std::optional<ResultsPipeEnded> ended;
    parts.run([&] {
        if (!unforked_at_exit(workers)) ended.emplace(pool);
    });
    parts.run([&] { end_task_sender(pool); });
    // terminate() refuses a pool whose reader has ended while results are pending; none of them
    // will come now.
    parts.run([&] { pool.attr("_cache").attr("clear")(); });
    parts.run(finish, true);
    parts.raise_first();
}

// A pool whose start failed: its maintainer (if it runs) replaces no more workers, and every worker
// it made is ended. Its threads end on their own once the maintainer has.
void stop_unstarted_pool(py::handle pool, py::handle noted) {
    Parts parts;
    parts.run([&] {
        if (!py::hasattr(pool, "_worker_handler")) return;
        py::object maintainer = pool.attr("_worker_handler");
        if (!py_truthy(maintainer.attr("is_alive")())) return;
        maintainer.attr("_state") = module_attr("multiprocessing.pool", "TERMINATE");
        pool.attr("_change_notifier").attr("put")(py::none());
        maintainer.attr("join")();
    });
    py::list workers = copy_of(noted);
    parts.run([&] { workers = all_workers(pool, noted); });
    end_workers(parts, workers);
    parts.run([&] { end_orphans(workers); });
    parts.raise_first();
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

// The interpreter's objects frozen while a pool of the library's own forks its workers (gc.freeze),
// and thawed in this process once they are forked: a worker's collections then pass over every
// object it inherited, instead of writing to each one's page and so copying every page of objects
// into each worker.
// Nothing else changes: the frozen objects are collected as before once thawed here. Objects the
// caller froze itself stay as they are: then nothing is frozen or thawed here.
class FrozenWhileForking {
public:
    FrozenWhileForking() : gc_(py::module_::import("gc")) {
        if (objects_frozen()) return;
        gc_.attr("freeze")();
        frozen_ = true;
    }
    FrozenWhileForking(const FrozenWhileForking&) = delete;
    FrozenWhileForking& operator=(const FrozenWhileForking&) = delete;
    ~FrozenWhileForking() {
        if (frozen_) cleanup_noexcept([&]() { gc_.attr("unfreeze")(); });
    }

private:
    py::object gc_;
    bool frozen_ = false;
};

#ifdef __linux__
// Kills this process (as the parent-death signal would) once `fd`, the reading end of a pipe whose
// writing end the pool's process holds, reaches its end: the pool's process is gone. A thread of
// its own, outside the interpreter, waits for it; the pipe carries nothing more once the worker runs.
void end_with_pipe(int fd) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the interpreter may close its descriptor
    if (own < 0) return;
    std::thread([own] {
        char buffer[256];
        for (;;) {
            const ssize_t n = read(own, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0 && errno != EINTR) return;
        }
        kill(getpid(), SIGKILL);
    }).detach();
}
#endif

}  // namespace

namespace {

// The holds of Ctrl-C (InterruptsHeld, CleanupHeld, a failing call's), all of the main thread: how
// many are on, the handler they replaced, whether a Ctrl-C came meanwhile, and whether it is to be
// dropped as the last one goes. Heap-held and never destroyed: the handler is a Python object.
struct Holds {
    int depth = 0;
    unsigned long thread = 0;  // the main thread, which put the first hold on
    PyObject* previous = nullptr;
    bool came = false;
    bool drop = false;
};

Holds& holds() {
    static auto* h = new Holds();
    return *h;
}

// SIGINT's handler while held: it notes the Ctrl-C.
py::object held_handler() {
    static PyObject* handler =
        py::cpp_function([](py::args) { holds().came = true; }, py::name("held_interrupt")).release().ptr();
    return py::reinterpret_borrow<py::object>(handler);
}

// Puts a hold on: whether it holds (see InterruptsHeld). A Ctrl-C that came just before either
// raises (signal.signal runs the handler before it installs another) or, with `keep_pending`, is
// held.
bool hold_on(bool keep_pending) {
    Holds& h = holds();
    if (h.depth > 0) {
        if (PyThread_get_thread_ident() != h.thread) return false;
        ++h.depth;
        return true;
    }
    py::object signal = py::module_::import("signal");
    py::object sigint = signal.attr("SIGINT");
    py::object before = signal.attr("getsignal")(sigint);
    if (before.is_none() || !PyCallable_Check(before.ptr())) return false;
    bool came = false;
    for (int tries = 0;; ++tries) {
        try {
            signal.attr("signal")(sigint, held_handler());
            break;
        } catch (py::error_already_set& e) {
            // Another thread than the main one may set no handler (and receives no KeyboardInterrupt).
            if (e.matches(PyExc_ValueError)) return false;
            if (!keep_pending || !e.matches(PyExc_KeyboardInterrupt) || tries >= 3) throw;
            came = true;
        }
    }
    h.depth = 1;
    h.thread = PyThread_get_thread_ident();
    h.previous = before.release().ptr();
    h.came = came;
    h.drop = false;
    return true;
}

// Takes a hold off; as the last one goes, the handler comes back, and a Ctrl-C held goes on to it
// at the interpreter's next check unless one of the holds dropped it.
void hold_off(bool drop) noexcept {
    Holds& h = holds();
    if (h.depth <= 0) return;
    h.drop = h.drop || drop;
    if (--h.depth > 0) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* previous = h.previous;
    h.previous = nullptr;
    // signal.signal runs a handler still pending first: the one that notes it.
    PyObject* signal = PyImport_ImportModule("signal");
    PyObject* done = nullptr;
    if (signal && previous) done = PyObject_CallMethod(signal, "signal", "iO", SIGINT, previous);
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(signal);
    Py_XDECREF(previous);
    const bool pass_on = h.came && !h.drop;
    h.came = h.drop = false;
    PyErr_Restore(type, value, trace);
    if (pass_on) PyErr_SetInterruptEx(SIGINT);
}

}  // namespace

InterruptsHeld::InterruptsHeld(bool keep_pending) : held_(hold_on(keep_pending)) {}

InterruptsHeld::~InterruptsHeld() {
    if (held_) hold_off(false);
}

CleanupHeld::CleanupHeld(bool failing) noexcept {
    if (interpreter_ending()) park_ending_thread();
    if (failing) {
        hold_while_failing();
        drop_ = true;
    }
    try {
        held_ = hold_on(true);
    } catch (abi::__forced_unwind&) {
        park_ending_thread();  // the interpreter ends this thread as it exits (see cleanup_noexcept)
        std::terminate();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

CleanupHeld::~CleanupHeld() {
    if (held_) hold_off(drop_);
}

void settle_worker() {
    py::object parent = module_attr("multiprocessing.process", "parent_process")();
    if (parent.is_none() || parent.attr("pid").is_none()) return;
    py::object signal = py::module_::import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
#ifdef __linux__
    py::object method = py::getattr(module_attr("multiprocessing", "current_process")(), "_start_method", py::none());
    if (method.equal(py::str("forkserver"))) {
        // The fork server forked this worker, and it ends only once the workers it forked have
        // closed its pipe: the signal would follow a process that outlives the pool's. The pipe
        // from the pool's process does end with it.
        end_with_pipe(parent.attr("sentinel").cast<int>());
        return;
    }
    // The signal comes when the thread that forked this worker ends: the thread that opened the
    // pool, or the pool's maintainer for a worker it started in place of an ended one; both last
    // as long as the pool is open.
    const long parent_pid = parent.attr("pid").cast<long>();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
    if (parent_pid != static_cast<long>(getppid())) _exit(1);  // gone before the signal was set
#endif
}

// ---------------------------------------------------------------- pooled calls at exit

namespace {

// The innermost PooledCall of this thread.
thread_local PooledCall* current_call = nullptr;

// The names in tavix._pools.interpreter_exit that tell the exit (_exiting) and count the pooled calls of daemon
// threads (_pooled_calls). They are read and written here with the interpreter's dictionary
// functions alone: no Python code runs meanwhile, so no other thread (the exit's) runs between the
// look at the flag and the count.
constexpr const char* kExiting = "_exiting";
constexpr const char* kCount = "_pooled_calls";

py::object exit_state() { return loaded_module("tavix._pools.interpreter_exit").attr("__dict__"); }

bool exit_begun(py::handle state) {
    PyObject* flag = PyDict_GetItemString(state.ptr(), kExiting);  // borrowed
    return flag == Py_True;
}

void add_to_count(py::handle state, long change) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* count = PyDict_GetItemString(state.ptr(), kCount);  // borrowed
    long n = count && PyLong_Check(count) ? PyLong_AsLong(count) : 0;
    if (n < 0) n = 0;
    if (PyObject* next = PyLong_FromLong(n + change < 0 ? 0 : n + change)) {
        PyDict_SetItemString(state.ptr(), kCount, next);
        Py_DECREF(next);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

bool in_daemon_thread() { return py_truthy(module_attr("threading", "current_thread")().attr("daemon")); }

[[noreturn]] void raise_exit() {
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

}  // namespace

PooledCall::PooledCall() : outer_(current_call) {
    if (!outer_) {
        // A flow or pooled call that a worker's re-run of the main script reaches goes no further.
        module_attr("tavix._pools", "refuse_rerun")();
        if (in_daemon_thread()) {
            py::object state = exit_state();
            if (exit_begun(state)) raise_exit();
            add_to_count(state, 1);
            state_ = std::move(state);
        }
        try {
            files_ = module_attr("tavix._pools.shared_memory", "call_begun")();
        } catch (...) {
            if (state_) add_to_count(state_, -1);
            throw;
        }
    }
    current_call = this;
}

PooledCall::~PooledCall() {
    if (files_) {
        // The exit gave up waiting for this call: this thread holds no GIL and may take it no more.
        if (state_ && interpreter_ending()) park_ending_thread();
        CleanupHeld held;
        py::object files = std::move(files_);
        cleanup_noexcept([&] { files.attr("end")(); });
    }
    current_call = outer_;
    if (failing_held_) {
        failing_held_ = false;
        hold_off(true);
    }
    if (!state_) return;
    // The exit gave up waiting for this call: this thread holds no GIL and may take it no more.
    if (interpreter_ending()) park_ending_thread();
    add_to_count(state_, -1);
}

void hold_while_failing() noexcept {
    PooledCall* call = current_call;
    if (!call) return;
    while (call->outer_) call = call->outer_;
    if (call->failing_held_) return;
    try {
        call->failing_held_ = hold_on(true);
    } catch (abi::__forced_unwind&) {
        park_ending_thread();
        std::terminate();
    } catch (...) {
        PyErr_Clear();
    }
    if (call->failing_held_) holds().drop = true;
}

void PooledCall::in_process() {
    // Only the outermost call of a thread is counted: one inside another leaves the count to it.
    PooledCall* call = current_call;
    if (!call || !call->state_) return;
    if (exit_begun(call->state_)) raise_exit();
    add_to_count(call->state_, -1);
    call->state_ = py::object();
}

namespace {
// How long a pooled call whose start the interpreter refused waits for the exit to be noted.
constexpr double kRefusedSeconds = 1.0;
}  // namespace

void stop_if_refused_at_exit(const py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) return;
    PooledCall* call = current_call;
    if (!call) return;
    while (call->outer_) call = call->outer_;
    if (!call->state_) return;
    const py::object state = call->state_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRefusedSeconds);
    while (!exit_begun(state) && std::chrono::steady_clock::now() < until) {
        GilReleased nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (exit_begun(state)) raise_exit();
}

void stop_if_exiting() {
    if (PooledCall* call = current_call) {
        // The outermost call of the thread is the one counted, when any is: the thread of a call
        // not counted is one that the exit does not end.
        while (call->outer_) call = call->outer_;
        if (call->state_ && exit_begun(call->state_)) raise_exit();
        return;
    }
    // A pool outside a driver's call stops all the same in a daemon thread: the exit does not wait
    // for it, but it leaves native code sooner.
    PyObject* pools = PyImport_GetModule(py::str("tavix._pools.interpreter_exit").ptr());
    if (!pools) {
        PyErr_Clear();
        return;
    }
    const bool begun = exit_begun(py::reinterpret_steal<py::object>(pools).attr("__dict__"));
    if (begun && in_daemon_thread()) raise_exit();
}

py::object PoolWatch::open(py::handle factory, const py::tuple& args, const py::dict& kwargs) {
    pool_ = py::object();
    workers_ = py::object();
    served_ = false;
    stop_if_exiting();
    try {
        InterruptsHeld held;
        py::object context = own_pool_context(factory);
        // A pool that cannot work here (no room under the limit of processes, no shared locks) is
        // refused before any of it starts.
        if (!context.is_none() && args.size() != 0 && PyLong_Check(args[0].ptr()))
            module_attr("tavix._pools", "check_environment")(args[0]);
        if (!context.is_none()) {
            std::optional<FrozenWhileForking> frozen;
            if (context.attr("get_start_method")().equal(py::str("fork"))) frozen.emplace();
            py::list noted;
            served_ = context.is(module_attr("tavix._pools", "served_context")());
            py::object pool = pool_noting_workers(context, args, kwargs, noted);
            pool_ = pool;
            workers_ = noted;
            return pool;
        }
        py::object pool = factory(*args, **kwargs);
        if (is_process_pool(pool)) {
            pool_ = pool;
            workers_ = current_workers(pool);
        }
        return pool;
    } catch (py::error_already_set& e) {
        stop_if_refused_at_exit(e);
        throw;
    }
}

void PoolWatch::wait_ready(py::handle pending) {
    stop_if_exiting();
    if (!pool_ || !py::hasattr(pending, "wait") || !py::hasattr(pending, "ready")) return;
    for (;;) {
        pending.attr("wait")(kWatchSeconds);
        stop_if_exiting();
        if (py_truthy(pending.attr("ready")())) return;
        check_signals();  // a Ctrl-C that a library dropped (wait itself raises the others)
        check();
    }
}

void PoolWatch::check() {
    if (!pool_) return;
    // Every worker the pool has had is kept: one that ended and was replaced between two looks is
    // still found.
    py::list seen = workers_.cast<py::list>();
    for (py::handle p : current_workers(pool_))
        if (!seen.contains(p)) seen.append(p);
    py::list ended;
    for (py::handle p : copy_of(seen))
        if (!p.attr("exitcode").is_none()) ended.append(p);
    if (ended.size() > 0) {
        // A worker that its fork server never forked, as the server ended first (killed as an
        // earlier call ended, or between two calls), took no task: the pool asks a fresh server for
        // another in its place (see tavix._pools.unforked).
        py::object passed = served_ ? module_attr("tavix._pools", "unforked")(seen) : py::list();
        for (py::handle p : ended)
            if (!passed.contains(p)) fail(p.attr("exitcode"));
    }
    // A thread of the pool's own that ended (it had no memory for what it had to do) leaves tasks
    // never handed out, results never read, or ended workers never replaced: nothing would come.
    for (const char* name : {"_worker_handler", "_task_handler", "_result_handler"}) {
        py::object thread = py::getattr(pool_, name, py::none());
        if (!thread.is_none() && !py_truthy(thread.attr("is_alive")())) fail_thread();
    }
}

py::object PoolWatch::lost_server(double seconds) const {
    if (!served_) return py::none();
    py::list workers;
    try {
        workers = all_workers(pool_, workers_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return module_attr("tavix._pools", "lost_server")(workers, seconds);
}

namespace {
[[noreturn]] void raise_object(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// How long a worker's end that may be its fork server's (exit code 255, the code its process
// object reads when the server is gone; a thread of the pool that could not start a worker) waits
// to learn whether the server has ended.
constexpr double kServerSeconds = 5.0;
}  // namespace

void PoolWatch::fail_thread() {
    // The pool's maintainer ends when it cannot have a worker started: the server may be gone.
    py::object lost = lost_server(kServerSeconds);
    py::object pool = pool_;
    pool_ = py::object();
    stop_pool(pool, workers_, [&] { pool.attr("terminate")(); });
    if (!lost.is_none()) raise_object(lost);
    raise(PyExc_RuntimeError, msg("1089"));
}

void PoolWatch::fail(py::handle code) {
    const long value = code.cast<long>();
    py::object message = ended_worker_message(value);
    // A worker that refused to run the caller's main script again left its message.
    py::object refused = module_attr("tavix._pools", "refusal")();
    if (!refused.is_none()) message = msgn("1103", py::make_tuple(code, refused));
    // A worker of a fork server that has ended is told as the server's end.
    py::object lost = lost_server(value == 255 ? kServerSeconds : 0.0);
    py::object pool = pool_;
    pool_ = py::object();
    stop_pool(pool, workers_, [&] { pool.attr("terminate")(); });
    if (!refused.is_none()) module_attr("tavix._pools", "refusal")();  // those its other workers left
    if (!lost.is_none()) raise_object(lost);
    raise(PyExc_RuntimeError, message);
}

void PoolWatch::close(const std::function<void()>& finish) {
    if (!pool_) {
        finish();
        return;
    }
    py::object pool = pool_;
    pool_ = py::object();
    stop_pool(pool, workers_, finish);
}

}  // namespace tvx
