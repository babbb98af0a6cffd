#include "pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "pyhelpers.hpp"

namespace tvx::bins {

namespace {

py::object bins_attr(const char* name) { return tvx::module_attr("tavix.Bins", name); }

// "<count>/<total>..." with plain decimal integers.
std::string fraction(py::ssize_t count, py::ssize_t total) {
    return std::to_string(static_cast<long long>(count)) + "/" + std::to_string(static_cast<long long>(total)) + "...";
}

}  // namespace

bool works_in_process(long cores, py::ssize_t cells) {
    if (cores <= 1) return true;
    return cells < bins_attr("_POOL_MIN_CELLS").cast<py::ssize_t>();
}

py::ssize_t table_cells(py::handle table, std::size_t n_cols) {
    const Py_ssize_t rows = PyObject_Length(table.ptr());
    if (rows < 0) {
        PyErr_Clear();
        return PY_SSIZE_T_MAX;
    }
    if (n_cols != 0 && static_cast<std::size_t>(rows) > static_cast<std::size_t>(PY_SSIZE_T_MAX) / n_cols)
        return PY_SSIZE_T_MAX;
    return rows * static_cast<py::ssize_t>(n_cols);
}

long pool_size(py::handle cores, long fewer) {
    if (!cores.is_none()) return tvx::resolve_cores(cores);
    long processors = py::module_::import("os").attr("cpu_count")().cast<long>();
    long n = processors - fewer;
    return n < 1 ? 1 : n;
}

namespace {
// A column's cost is read from a strided sample of this many rows: its distinct values once the
// precision reduction of the binning has rounded them, since the search for the cuts is what
// grows with them (a column of 600,000 distinct integers costs ten times one of money amounts
// that round to 50,000). Below kCostRowsAtLeast rows the sample would be too large a part of the
// work; beyond kCostColumnsPerProcess columns per process the last task is a small part of it.
constexpr py::ssize_t kCostSample = 4096;
constexpr py::ssize_t kCostRowsAtLeast = 100000;
constexpr std::size_t kCostColumnsPerProcess = 16;
}  // namespace

std::vector<double> binning_costs(py::handle table, const py::list& cols, long cores) {
    std::vector<double> costs;
    const Py_ssize_t rows = PyObject_Length(table.ptr());
    if (rows < 0) {
        PyErr_Clear();
        return costs;
    }
    if (cores <= 1 || rows < kCostRowsAtLeast || cols.size() < 2 ||
        cols.size() > kCostColumnsPerProcess * static_cast<std::size_t>(cores))
        return costs;
    py::object reduce = tvx::module_attr("tavix.Cutter", "auto_round_one");
    py::object is_numeric = py::module_::import("pandas").attr("api").attr("types").attr("is_numeric_dtype");
    py::object series = py::module_::import("pandas").attr("Series");
    const py::ssize_t step = rows / kCostSample;
    const py::slice strided(0, rows, step);
    costs.reserve(cols.size());
    for (py::handle col : cols) {
        // Text and categories cost about as much per row as the costliest numbers: as if every
        // value of the sample were distinct.
        double cost = static_cast<double>((rows + step - 1) / step);
        try {
            py::object column = table[col];
            if (py::isinstance(column, series) && tvx::py_truthy(is_numeric(column))) {
                py::object rounded = reduce(column.attr("iloc")[strided], py::arg("spec_value") = py::list(),
                                            py::arg("trunc_int") = false);
                cost = rounded.attr("nunique")().cast<double>();
            }
        } catch (py::error_already_set& e) {
            // An estimate never fails the call: the task itself reports what is wrong.
            if (!e.matches(PyExc_Exception)) throw;
        }
        costs.push_back(cost);
    }
    return costs;
}

// ---------------------------------------------------------------- progress monitor

struct ProgressMonitor::Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> complete{false};  // the driver has every result: the closing piece gives the total
    std::atomic<bool> finishing{false};  // the driver has its results: the sentinel is on its way
};

namespace {
// Between two polls the monitor naps in short slices, so that it ends as soon as the driver has
// put the sentinel instead of sleeping out the rest of the poll interval: the end of a call never
// waits on a nap (a pool of four finishes twenty columns of a million rows in a fraction of a
// second, so even a quarter-second nap would cost a good part of the call).
constexpr double kNapSeconds = 0.005;
}  // namespace

ProgressMonitor::ProgressMonitor(const char* driver, py::ssize_t total, double poll_seconds, QueueKind kind,
                                 py::object queue)
    : shared_(std::make_shared<Shared>()), kind_(kind) {
    std::shared_ptr<Shared> shared = shared_;
    // A pipe holds only so many names before a worker's put waits for the reader: the monitor of
    // an inherited queue takes them as they come, also between polls. What it writes at a poll
    // depends only on what has arrived by then, so its text is the same.
    const bool take_between_polls = kind == QueueKind::inherited;
    // The monitor body: drain what is waiting, end on the sentinel or a full count, otherwise
    // report and sleep. It never blocks on an empty queue.
    auto body = [shared, total, poll_seconds, take_between_polls](py::object q) {
        py::ssize_t count = 0;
        py::object last = py::str("");
        bool saw_done = false;
        py::str done("done");
        auto drain = [&]() {
            while (!py::bool_(q.attr("empty")())) {
                last = q.attr("get")();
                ++count;
                // A task that was still running when the driver gave up may report after the
                // sentinel: once seen, the sentinel ends the monitor whatever follows it. An
                // inherited pipe is given no sentinel: "done" there is a variable's name.
                saw_done = saw_done || (!take_between_polls && last.equal(done));
            }
        };
        // An inherited pipe needs no sentinel: every name a task put is in it before its result,
        // so once the driver has its results (or gives up) what is waiting is all there is.
        auto ended = [&]() {
            return saw_done || count == total || shared->stop.load() || (take_between_polls && shared->finishing.load());
        };
        tvx::write_stdout(py::str("        ") + py::str(tvx::msg("Completion")) + py::str(":" + fraction(count, total)));
        while (true) {
            drain();
            if (ended()) {
                // The closing piece waits for the driver to tell how the call ended (the monitor
                // may have seen the full count, or a variable named "done", before): the total when
                // it has every result, else the count of tasks that reported done, the sentinel not
                // counted (a failed or interrupted call). Meanwhile the monitor of a pipe reads it
                // for the workers, or their puts could wait forever.
                py::object sleep = bins_attr("time").attr("sleep");
                while (!shared->finishing.load() && !shared->stop.load()) {
                    if (take_between_polls) drain();
                    sleep(kNapSeconds);
                }
                if (take_between_polls) drain();
                const py::ssize_t shown =
                    shared->complete.load() ? total : std::min(total, count - (saw_done ? 1 : 0));
                tvx::print_line(py::str("  " + fraction(shown, total)));
                return;
            }
            if (count != 0) tvx::write_stdout(py::str("  " + fraction(count, total)));
            const long naps = std::max(1L, static_cast<long>(std::ceil(poll_seconds / kNapSeconds)));
            py::object sleep = bins_attr("time").attr("sleep");
            for (long i = 0; i < naps; ++i) {
                if (take_between_polls) {
                    drain();
                    if (ended()) break;
                } else if (shared->stop.load() || (shared->finishing.load() && !py::bool_(q.attr("empty")()))) {
                    break;
                }
                sleep(poll_seconds / static_cast<double>(naps));
            }
        }
    };
    const std::string doc = std::string("Progress monitor of ") + driver + ": counts the finished variables on q.";
    py::cpp_function f1(body, py::name("_f1"), py::arg("q"), py::doc(doc.c_str()));
    if (kind == QueueKind::in_process) {
        queue_ = py::module_::import("queue").attr("Queue")(-1);
    } else if (kind == QueueKind::inherited) {
        queue_ = queue ? queue : tvx::module_attr("tavix._pools", "context_of")(bins_attr("Pool")).attr("SimpleQueue")();
    } else {
        tvx::InterruptsHeld held;  // the manager's process is forked here
        manager_ = tvx::module_attr("tavix._pools", "manager_factory")(bins_attr("Manager"), bins_attr("Pool"))();
        queue_ = manager_.attr("Queue")(-1);
    }
    py::object threading = bins_attr("threading");
    thread_ = threading.attr("Thread")(py::arg("target") = f1, py::arg("args") = py::make_tuple(queue_));
}

void ProgressMonitor::start() {
    if (started_ || !thread_) return;
    started_ = true;
    try {
        thread_.attr("start")();
    } catch (py::error_already_set& e) {
        thread_ = py::object();
        if (manager_) manager_.attr("shutdown")();
        tvx::stop_if_refused_at_exit(e);
        throw;
    }
}

void ProgressMonitor::finish(bool complete) {
    if (finished_) return;
    if (complete) shared_->complete = true;
    if (!started_) {
        try {
            start();
        } catch (py::error_already_set& e) {
            finished_ = true;
            if (!e.matches(PyExc_Exception)) throw;
            return;  // no thread to end; the failure that brought the call here travels on
        }
    }
    finished_ = true;
    if (!thread_) return;
    shared_->finishing = true;
    // A worker killed with the pool in the middle of a put may leave the pipe's lock taken for good.
    if (kind_ == QueueKind::inherited) {
        thread_.attr("join")();
        return;
    }
    try {
        queue_.attr("put")(py::str("done"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            shared_->stop = true;
            throw;
        }
        shared_->stop = true;  // the queue is gone: the flag ends the monitor at its next poll
    }
    thread_.attr("join")();
}

py::object ProgressMonitor::lost_manager() const {
    if (!manager_) return py::none();
    py::object watch = py::module_::import("tavix._pools.watch");
    return watch.attr("lost_manager")(manager_, watch.attr("_LOST_SECONDS"));
}

ProgressMonitor::~ProgressMonitor() {
    tvx::cleanup_noexcept([&]() {
        if (!finished_) {
            shared_->stop = true;
            finish();
        }
    });
    tvx::cleanup_noexcept([&]() {
        if (manager_) manager_.attr("shutdown")();
    });
}

// ---------------------------------------------------------------- pool

bool pool_forks() {
    // multiprocessing.Pool and ctx.Pool are bound methods of their context; a class or any other
    // stand-in has no context to ask. The default fork is served by the package's fork server.
    return tvx::module_attr("tavix._pools", "start_method")(bins_attr("Pool")).equal(py::str("fork"));
}

namespace {

struct TaskList {
    py::object worker;
    std::vector<py::tuple> args;
};

// Heap-held and never destroyed: its objects must not outlive the interpreter's finalization.
std::map<long, TaskList>& inherited_tasks() {
    static auto* tasks = new std::map<long, TaskList>();
    return *tasks;
}
long last_call = 0;

}  // namespace

InheritedTasks::InheritedTasks(py::object worker, std::vector<py::tuple> args) : call_(++last_call) {
    inherited_tasks()[call_] = TaskList{std::move(worker), std::move(args)};
}

InheritedTasks::~InheritedTasks() { inherited_tasks().erase(call_); }

py::tuple InheritedTasks::tasks(std::size_t first, std::size_t stop) const { return py::make_tuple(call_, first, stop); }

namespace {

// A pool's worker hands back the memory its tasks freed before it takes the next ones: the C
// library would otherwise keep each worker's heap at the peak of the largest task it has run, and
// while the other workers go on (a large variable each, as the pool's tasks end) those peaks add up.
// The library fits' cycles that a collection during a task moved to the oldest generation would
// stay until a full collection. A worker forked with its parent's objects frozen makes one after
// a run of tasks heavy enough to have fitted large arrays (kHeavyRunSeconds of processor time): on
// runs of light tasks a full collection would cost a good part of their time and free little.
constexpr double kHeavyRunSeconds = 0.25;

class FreedAfterTask {
public:
    FreedAfterTask() : start_(std::clock()) {}
    FreedAfterTask(const FreedAfterTask&) = delete;
    FreedAfterTask& operator=(const FreedAfterTask&) = delete;
    ~FreedAfterTask() {
        const double used = static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC;
        // Frozen objects here are the parent's, frozen while this worker was forked (see ProcessPool):
        // a full collection then looks at this worker's own objects alone.
        if (used >= kHeavyRunSeconds && tvx::objects_frozen()) tvx::collect_cycles(2);
        tvx::release_free_memory();
    }

private:
    std::clock_t start_;
};

}  // namespace

namespace {

// The tasks one after another: (their results, None), or, when one fails with an Exception, (the
// results of the tasks before it, its exception as the pool sends a failing task's).
py::tuple run_in_turn(py::handle worker, const std::vector<py::tuple>& args) {
    py::list results;
    for (const py::tuple& a : args) {
        try {
            results.append(worker(*a));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object wrapped = py::module_::import("multiprocessing.pool")
                                     .attr("ExceptionWithTraceback")(e.value(), e.value().attr("__traceback__"));
            return py::make_tuple(results, wrapped);
        }
    }
    return py::make_tuple(results, py::none());
}

}  // namespace

py::object run_sent_tasks(py::object worker, py::object sent) {
    FreedAfterTask freed;
    std::vector<py::tuple> args;
    {
        py::object tasks = tvx::module_attr("tavix._pools", "unpack")(sent);
        sent = py::object();
        for (py::handle a : tasks) args.push_back(py::reinterpret_borrow<py::tuple>(a));
    }
    py::tuple done = run_in_turn(worker, args);
    args.clear();
    return tvx::module_attr("tavix._pools", "returned")(done);
}

py::tuple run_inherited_tasks(long call, std::size_t first, std::size_t stop) {
    FreedAfterTask freed;
    auto found = inherited_tasks().find(call);
    if (found == inherited_tasks().end() || first > stop || stop > found->second.args.size())
        tvx::raise(PyExc_IndexError, "no such task in this worker: it was not forked by the call that submitted it");
    // Copies of the handles: a task may replace the list's entries no more than the caller's.
    py::object worker = found->second.worker;
    std::vector<py::tuple> args(found->second.args.begin() + static_cast<std::ptrdiff_t>(first),
                                found->second.args.begin() + static_cast<std::ptrdiff_t>(stop));
    return run_in_turn(worker, args);
}

namespace {

// The numeric-library controller made in the parent just before its pool forks, and how many
// modules were imported when it was made: a new import may have loaded a library it lacks.
struct ForkedLimits {
    py::object controller;
    py::ssize_t modules = -1;
    long owner = 0;  // the process that made it
};
ForkedLimits* forked_limits = nullptr;

long process_id() {
#ifndef _WIN32
    return static_cast<long>(getpid());
#else
    return 0;
#endif
}

py::ssize_t imported_modules() { return py::len(py::module_::import("sys").attr("modules")); }

// Before a forking pool opens: the library list its workers will limit (searching the loaded
// libraries costs each worker more than the rest of its start).
void prepare_forked_limits() {
    if (!forked_limits) forked_limits = new ForkedLimits();
    const py::ssize_t modules = imported_modules();
    if (forked_limits->controller && forked_limits->modules == modules && forked_limits->owner == process_id())
        return;
    forked_limits->controller = py::module_::import("threadpoolctl").attr("ThreadpoolController")();
    forked_limits->modules = modules;
    forked_limits->owner = process_id();
}

}  // namespace

void limit_worker_threads() {
    tvx::settle_worker();
    // A worker of the package's fork server inherits the limits the server set as it loaded.
    if (tvx::py_truthy(tvx::module_attr("tavix._pools.server", "serving"))) return;
    // The returned limiter is not a context here: the limits hold for the worker's life.
    if (forked_limits && forked_limits->controller && forked_limits->owner != process_id()) {
        forked_limits->controller.attr("limit")(py::arg("limits") = 1);
        return;
    }
    py::module_::import("threadpoolctl").attr("threadpool_limits")(1);
}

void start_packed_worker(py::object start, py::object shared, py::object queue) {
    start();
    tvx::module_attr("tavix._pools", "start_worker")(shared, queue);
}

namespace {
void end_idle_kept_pool();
}  // namespace

ProcessPool::ProcessPool(long processes, long tasks, py::object shared, py::object queue) {
    if (pool_forks()) {
        end_idle_kept_pool();
        prepare_forked_limits();
    }
    py::dict options;
    if (shared) {
        options["initializer"] = bins_attr("_x1start_worker");
        options["initargs"] = py::make_tuple(bins_attr("_x1limit_threads"), shared, queue);
    } else {
        options["initializer"] = bins_attr("_x1limit_threads");
    }
    pool_ = watch_.open(bins_attr("Pool"), py::make_tuple(tvx::pool_workers(processes, tasks)), options);
}

ProcessPool::~ProcessPool() {
    tvx::cleanup_noexcept([&]() { close(); });
}

py::object ProcessPool::submit(py::handle worker, const py::tuple& args) {
    return pool_.attr("apply_async")(worker, py::arg("args") = args);
}

py::object ProcessPool::submit(py::handle worker, const py::tuple& args, py::handle done) {
    return pool_.attr("apply_async")(worker, py::arg("args") = args, py::arg("callback") = done,
                                     py::arg("error_callback") = done);
}

void ProcessPool::check() { watch_.check(); }

void ProcessPool::close() {
    if (!pool_) return;
    py::object p = pool_;
    pool_ = py::object();
    watch_.close([&]() { p.attr("terminate")(); });
}

py::object ProcessPool::result(py::handle pending, const char* message, py::handle key) {
    watch_.wait_ready(pending);
    return tvx::with_note([&]() { return pending.attr("get")(); }, [&]() { return tvx::msg1(message, key); });
}

// ---------------------------------------------------------------- kept pool

namespace {

struct KeptState {
    bool active = false;
    long processes = 0;
    long owner = 0;  // the process that keeps the pool; its forked workers see a copy of this state
    // The thread that keeps it: the pool serves that thread's calls alone, as another thread's
    // calls would outlive it when its keeper closes it, or wait behind the keeper's calls.
    std::thread::id keeper;
    std::unique_ptr<ProcessPool> pool;
    py::object queue;  // made before the workers fork, so that they inherit it
};

// Heap-held and never destroyed: its objects must not outlive the interpreter's finalization.
KeptState& kept_state() {
    static auto* state = new KeptState();
    return *state;
}

// Terminates the kept pool's workers, if it has any; the next call that it serves opens a new one.
void end_kept_pool() {
    KeptState& k = kept_state();
    std::unique_ptr<ProcessPool> pool = std::move(k.pool);
    k.queue = py::object();
    if (pool) pool->close();
}

// Before another pool of the keeper's thread forks: the kept pool's workers are ended, so that its
// threads (which hand out its tasks and read its results) are not alive in the fork. The next call
// it serves forks new ones, as after a call that failed. A kept pool of another thread is left as
// it is: its calls may be running.
void end_idle_kept_pool() {
    const KeptState& k = kept_state();
    if (k.pool && k.owner == process_id() && k.keeper == std::this_thread::get_id()) end_kept_pool();
}

// The kept pool, opened at the first call it serves.
ProcessPool& kept_pool() {
    KeptState& k = kept_state();
    if (!k.pool) {
        k.queue = tvx::module_attr("tavix._pools", "context_of")(bins_attr("Pool")).attr("SimpleQueue")();
        k.pool = std::make_unique<ProcessPool>(k.processes);
    }
    return *k.pool;
}

py::object kept_queue() {
    kept_pool();
    return kept_state().queue;
}

}  // namespace

KeptPool::KeptPool(long processes) {
    KeptState& k = kept_state();
    if (k.active && k.owner == process_id()) return;
    end_kept_pool();
    k.active = true;
    k.processes = processes;
    k.owner = process_id();
    k.keeper = std::this_thread::get_id();
    active_ = true;
}

KeptPool::~KeptPool() {
    tvx::cleanup_noexcept([&]() { close(); });
}

void KeptPool::close() {
    if (!active_) return;
    active_ = false;
    kept_state().active = false;
    end_kept_pool();
}

void KeptPool::start(py::ssize_t cells) {
    if (!active_) return;
    const long processes = kept_state().processes;
    if (!kept_pool_serves(processes) || works_in_process(processes, cells)) return;
    try {
        kept_pool();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

bool kept_pool_serves(long processes) {
    const KeptState& k = kept_state();
    return k.active && k.owner == process_id() && k.keeper == std::this_thread::get_id() && k.processes == processes &&
           pool_forks();
}

py::object run_kept_task(py::object worker, py::tuple args, bool with_queue) {
    FreedAfterTask freed;
    if (!with_queue) return worker(*args);
    const KeptState& k = kept_state();
    if (!k.queue) tvx::raise(PyExc_RuntimeError, "no progress queue in this worker: it was not forked by a kept pool");
    py::list all(args);
    all.append(k.queue);
    return worker(*py::tuple(all));
}

// ---------------------------------------------------------------- drivers

namespace {

// The arguments as a worker receives them: serialized copies, so a task that renames or changes
// what it is given (the weight series) leaves the caller's objects alone, as in a pool. The last
// item, the queue, is handed over as it is.
py::tuple worker_copy(const py::tuple& args) {
    py::object pickle = py::module_::import("pickle");
    const std::size_t n = args.size();
    py::tuple head(n == 0 ? 0 : n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) head[i] = args[i];
    py::tuple copied = pickle.attr("loads")(pickle.attr("dumps")(head, pickle.attr("HIGHEST_PROTOCOL")));
    py::list out(copied);
    if (n != 0) out.append(args[n - 1]);
    return py::tuple(out);
}

// The driver pattern with the tasks run one after another in the calling thread.
std::vector<py::object> run_monitored_here(const MonitoredRun& run, const py::list& keys, const MakeArgs& make_args) {
    ProgressMonitor monitor(run.driver, run.total, run.poll_seconds, QueueKind::in_process);
    monitor.start();
    // Every task's arguments first, as the pool has them all before it awaits any result; each is
    // copied only as its task starts, so that at most one task's copy (a column, not the table)
    // is alive at a time. No task can change what a later one is given: each works on a copy.
    std::vector<py::tuple> args;
    args.reserve(keys.size());
    for (py::handle key : keys) args.push_back(make_args(key, monitor.queue()));
    std::vector<py::object> results;
    results.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        try {
            tvx::stop_if_exiting();  // a daemon thread's call stops between two tasks as the interpreter exits
            py::tuple copied = worker_copy(args[i]);
            args[i] = py::tuple();
            results.push_back(tvx::with_note([&]() { return run.worker(*copied); },
                                             [&]() { return tvx::msg1(run.failure_message, keys[i]); }));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) monitor.finish();
            throw;
        }
    }
    monitor.finish(true);
    return results;
}

}  // namespace

namespace {

// The order in which runs of tasks go to the pool: the costliest first (the sum of their tasks'
// costs), ties and the runs of a driver without costs in key order.
std::vector<std::size_t> submission_order(const std::vector<double>& costs, std::size_t count, std::size_t run) {
    const std::size_t runs = (count + run - 1) / run;
    std::vector<std::size_t> order(runs);
    for (std::size_t r = 0; r < runs; ++r) order[r] = r;
    if (costs.size() != count) return order;
    std::vector<double> run_cost(runs, 0.0);
    for (std::size_t i = 0; i < count; ++i) run_cost[i / run] += costs[i];
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return run_cost[a] > run_cost[b]; });
    return order;
}

// A driver's pool with every task submitted before any result is awaited, the costliest first.
// The arguments of every task are built first, in key order. The workers of a forking pool
// inherit them and are sent runs of consecutive positions, so that many small tasks do not each
// pay the pool's round trip; any other pool is sent each task's arguments.
class SubmittedTasks {
public:
    // `queue_last`: the last argument of every task is the progress queue, which a kept pool's
    // workers take from what they inherited instead. `opened` runs once the pool is open, before
    // any task is submitted. `progress`: the progress queue that packed tasks name, handed to each
    // worker as it starts (see tavix._pools.progress_queue), or None.
    SubmittedTasks(long cores, py::handle worker, std::size_t count, bool inherit,
                   const std::function<py::tuple(std::size_t)>& make_args, const std::vector<double>& costs,
                   bool queue_last = false, const std::function<void()>& opened = {},
                   py::object progress = py::none()) {
        const bool kept = !inherit && kept_pool_serves(cores);
        const bool packed =
            !inherit && !kept && tvx::py_truthy(tvx::module_attr("tavix._pools", "packs")(bins_attr("Pool")));
        if (packed) {
            // Workers not forked from this process open first: they start while the tasks'
            // arguments are made here, and read what the tasks share at their first task.
            pool_ = std::make_unique<ProcessPool>(
                cores, static_cast<long>(count), tvx::module_attr("tavix._pools", "shared_once")(py::tuple()), progress);
            if (opened) opened();
        }
        std::vector<py::tuple> args;
        args.reserve(count);
        for (std::size_t i = 0; i < count; ++i) args.push_back(make_args(i));
        if (kept) {
            submit_kept(worker, args, queue_last, costs, opened);
            return;
        }
        // Runs small enough that every worker takes many, so the last ones finish together; runs of
        // tasks sent to the workers also small enough in bytes that a few of them stay in flight.
        if (inherit || packed)
            run_ = std::max<std::size_t>(1, count / (static_cast<std::size_t>(std::max(cores, 1L)) * kRunsPerWorker));
        const auto workers = static_cast<std::size_t>(std::max(cores, 1L));
        std::size_t spare = 1;
        py::object scanned = py::none();  // what each task holds, found once (see tavix._pools.scan)
        if (packed && count != 0) {
            py::list all;
            for (const py::tuple& a : args) all.append(a);
            scanned = tvx::module_attr("tavix._pools", "scan")(all);
            const auto largest = scanned.attr("largest").cast<std::size_t>();
            run_ = std::max<std::size_t>(1, std::min(run_, kRunBytes / std::max<std::size_t>(largest, 1)));
            spare = std::clamp<std::size_t>(kSpareBytes / std::max<std::size_t>(largest * run_, 1), 1, workers);
        }
        const std::vector<std::size_t> order = submission_order(costs, count, run_);
        pending_.resize(order.size());
        if (inherit) {
            inherited_ = std::make_unique<InheritedTasks>(py::reinterpret_borrow<py::object>(worker), std::move(args));
            pool_ = std::make_unique<ProcessPool>(cores, static_cast<long>(count));
            if (opened) opened();
            py::object task = bins_attr("_x1pool_task");
            for (std::size_t r : order)
                pending_[r] = pool_->submit(task, inherited_->tasks(r * run_, std::min(count, (r + 1) * run_)));
        } else if (packed) {
            // What the tasks share goes once to each worker, each run of tasks with the run.
            py::list runs;
            for (std::size_t first = 0; first < count; first += run_) {
                py::list one;
                for (std::size_t i = first; i < std::min(count, first + run_); ++i) one.append(args[i]);
                runs.append(py::tuple(one));
            }
            args.clear();
            // At most one run per worker and the spare runs hold shared memory at a time: each
            // worker's own, and the next ones, ready for the workers that end their runs while the
            // calling process is slow to send another (its threads wait for the interpreter's lock,
            // or for a processor on a busy machine). Runs of small variables go further ahead, up
            // to kSpareBytes; measured on 21,000 x 1,000, FreqBin_mp gains a sixth, and
            // trans_woe_value_mp's three workers, which waited 150-170 ms a call in all for their
            // next runs with one run ahead, wait about 40 ms.
            {
                // The files of shared memory that pack makes are the call's once they are in sent_:
                // a Ctrl-C meanwhile is raised once they are (the call then ends them).
                tvx::InterruptsHeld held;
                py::tuple packed_runs =
                    tvx::module_attr("tavix._pools", "pack")(runs, workers + spare, progress, scanned);
                for (py::handle one : py::list(packed_runs[1]))
                    sent_.push_back(py::reinterpret_borrow<py::object>(one));
            }
            runs = py::list();
            scanned = py::none();
            try {
                py::object task = bins_attr("_x1sent_tasks");
                py::object target = py::reinterpret_borrow<py::object>(worker);
                for (std::size_t r : order) {
                    // The run's shared memory goes as its results or failure arrive.
                    py::object release = sent_[r].attr("release");
                    pending_[r] = pool_->submit(task, py::make_tuple(target, sent_[r]), release);
                }
            } catch (...) {
                // A pool that did not open (or an interruption meanwhile): what was sent goes now, as
                // the destructor of a whole object would end it.
                end_sent(true);
                throw;
            }
        } else {
            pool_ = std::make_unique<ProcessPool>(cores, static_cast<long>(count));
            if (opened) opened();
            for (std::size_t r : order) pending_[r] = pool_->submit(worker, args[r]);
        }
        use_ = pool_.get();
    }

    SubmittedTasks(const SubmittedTasks&) = delete;
    SubmittedTasks& operator=(const SubmittedTasks&) = delete;

    // A call that fails takes the kept pool down with it, as it would its own pool: no task of it
    // goes on running, and no later call waits behind one.
    ~SubmittedTasks() {
        if (kept_ && std::uncaught_exceptions() > uncaught_) tvx::cleanup_noexcept(end_kept_pool);
        end_sent();
    }

    // Once every result is in: a worker that ended meanwhile (idle, or as the results came) fails
    // the call all the same, and the call's own pool is closed; its errors, an interrupt included,
    // travel from here. A kept pool stays open for the next call.
    void close() {
        use_->check();
        if (pool_) pool_->close();
    }

    // Whether the result of task i is in (its run's, for runs of tasks), without waiting; a pending
    // result that cannot tell (a pool of the caller's own making) counts as in.
    bool ready(std::size_t i) {
        const bool runs = inherited_ || !sent_.empty();
        if (runs && i / run_ == fetched_run_) return true;
        py::handle pending = pending_[runs ? i / run_ : i];
        return !py::hasattr(pending, "ready") || tvx::py_truthy(pending.attr("ready")());
    }

    // Raises, after stopping the pool, when a worker has ended (see ProcessPool::check).
    void check() { use_->check(); }

    // Whether the pool's thread is handing a packed task over now (and needs the interpreter's
    // lock for it): see tavix._pools.shared_memory._Call.handing_over.
    bool handing_over() {
        return !sent_.empty() && tvx::py_truthy(sent_.front().attr("call").attr("handing_over")());
    }

    // The result of task i (see ProcessPool::result); asked for in key order.
    py::object result(std::size_t i, const char* failure_message, py::handle key) {
        if (!inherited_ && sent_.empty()) return use_->result(pending_[i], failure_message, key);
        const std::size_t run = i / run_, first = run * run_;
        if (run != fetched_run_) {
            py::object got = use_->result(pending_[run], failure_message, key);
            if (!sent_.empty()) got = tvx::module_attr("tavix._pools", "received")(got);
            fetched_ = py::reinterpret_borrow<py::tuple>(got);
            fetched_run_ = run;
        }
        py::list done = fetched_[0];
        if (i - first < done.size()) return done[i - first];
        // The failing task of the run: raised as the pool raises a task's failure.
        return tvx::with_note(
            [&]() -> py::object {
                py::object failure = fetched_[1];
                if (failure.is_none()) tvx::raise(PyExc_RuntimeError, "a worker returned fewer results than tasks");
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
                throw py::error_already_set();
            },
            [&]() { return tvx::msg1(failure_message, key); });
    }

private:
    // Ends the packed tasks: no task handed over from now on waits for room; then the pool, whose
    // thread may be handing a task over; then what was sent. Never throws.
    void end_sent(bool failing = std::uncaught_exceptions() > 0) noexcept {
        if (sent_.empty()) return;
        tvx::CleanupHeld held(failing);
        tvx::cleanup_noexcept([&]() { sent_.front().attr("call").attr("end")(); });
        tvx::cleanup_noexcept([&]() {
            if (pool_) pool_->close();
        });
        tvx::cleanup_noexcept([&]() {
            py::list all;
            for (const py::object& one : sent_) all.append(one);
            tvx::module_attr("tavix._pools", "end")(all);
        });
        sent_.clear();
    }

    void submit_kept(py::handle worker, const std::vector<py::tuple>& args, bool queue_last,
                     const std::vector<double>& costs, const std::function<void()>& opened) {
        kept_ = true;
        uncaught_ = std::uncaught_exceptions();
        const std::vector<std::size_t> order = submission_order(costs, args.size(), 1);
        pending_.resize(order.size());
        try {
            use_ = &kept_pool();
            if (opened) opened();
            py::object task = bins_attr("_x1kept_task");
            py::object target = py::reinterpret_borrow<py::object>(worker);
            for (std::size_t r : order) {
                py::tuple a = args[r];
                if (queue_last && a.size() != 0) {
                    py::tuple head(a.size() - 1);
                    for (std::size_t j = 0; j + 1 < a.size(); ++j) head[j] = a[j];
                    a = head;
                }
                pending_[r] = use_->submit(task, py::make_tuple(target, a, py::bool_(queue_last)));
            }
        } catch (...) {
            tvx::cleanup_noexcept(end_kept_pool);
            throw;
        }
    }

    static constexpr std::size_t kRunsPerWorker = 16;
    // The most bytes of their own (columns) the tasks of a sent run hold, unless one task holds more.
    static constexpr std::size_t kRunBytes = std::size_t{8} << 20;
    // The most bytes of their own that the runs sent ahead of the workers' own hold, unless one
    // run holds more (then one run is sent ahead); never more runs ahead than workers.
    static constexpr std::size_t kSpareBytes = std::size_t{16} << 20;
    // Declared first, so the pool is terminated before the inherited tasks go.
    std::unique_ptr<InheritedTasks> inherited_;
    std::vector<py::object> sent_;  // the packed tasks, when the workers were sent them
    std::unique_ptr<ProcessPool> pool_;
    ProcessPool* use_ = nullptr;  // pool_, or the kept pool
    bool kept_ = false;
    int uncaught_ = 0;
    std::vector<py::object> pending_;
    std::size_t run_ = 1;
    std::size_t fetched_run_ = static_cast<std::size_t>(-1);
    py::tuple fetched_;
};

}  // namespace

// The pause, in microseconds, between two pieces of a driver's own work done while it waits for
// its workers' results (see MonitoredRun::while_waiting).
constexpr int kOwnWorkPause = 50;
// The pause between two looks while the pool's thread hands a task over, and how long a hand-over
// is looked at before the result is waited for instead.
constexpr int kHandingPause = 200;
constexpr std::chrono::milliseconds kHandingAtMost{20};
// How often the workers are looked at while the driver works on its own (as its waits look at them).
constexpr std::chrono::milliseconds kOwnWorkWatch{500};

std::vector<py::object> run_monitored(const MonitoredRun& run, const py::list& keys, const MakeArgs& make_args) {
    if (works_in_process(run.cores, run.cells)) return run_monitored_here(run, keys, make_args);
    const bool kept = kept_pool_serves(run.cores);
    const bool inherit = !kept && pool_forks();
    // The workers of a multiprocessing pool not forked from here are handed the progress pipe as
    // they start: no manager process per call.
    py::object handed = kept || inherit ? py::object(py::none())
                                        : tvx::module_attr("tavix._pools", "progress_queue")(bins_attr("Pool"));
    ProgressMonitor monitor(run.driver, run.total, run.poll_seconds,
                            inherit || kept || !handed.is_none() ? QueueKind::inherited : QueueKind::manager,
                            kept ? kept_queue() : (handed.is_none() ? py::object() : handed));
    std::vector<py::object> results;
    {
        SubmittedTasks tasks(run.cores, run.worker, keys.size(), inherit,
                             [&](std::size_t i) { return make_args(keys[i], monitor.queue()); }, run.costs, kept,
                             [&]() { monitor.start(); }, handed);
        results.reserve(keys.size());
        bool own_work = static_cast<bool>(run.while_waiting);
        auto watched = std::chrono::steady_clock::now();
        try {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                std::chrono::steady_clock::time_point handing_since{};
                bool handing_before = false;
                while (own_work && !tasks.ready(i)) {
                    tvx::stop_if_exiting();  // a daemon thread's call stops here too as the interpreter exits
                    const auto now = std::chrono::steady_clock::now();
                    if (now - watched >= kOwnWorkWatch) {
                        tasks.check();  // a worker lost meanwhile is told as while waiting
                        watched = now;
                    }
                    // The pool's own threads, which hand the tasks over and take the results in,
                    // need the interpreter's lock too: no piece of work while a task is being
                    // handed over, and a pause after each piece (otherwise they would wait for the
                    // interpreter's switch interval each time). A hand-over that lasts (a task
                    // written whole into a pipe that no worker reads yet) is waited for as the
                    // result is.
                    const bool handing = tasks.handing_over();
                    if (handing && !handing_before) handing_since = now;
                    if (handing && now - handing_since >= kHandingAtMost) break;
                    handing_before = handing;
                    if (!handing) own_work = run.while_waiting();
                    tvx::GilReleased nogil;
                    std::this_thread::sleep_for(std::chrono::microseconds(handing ? kHandingPause : kOwnWorkPause));
                }
                results.push_back(tasks.result(i, run.failure_message, keys[i]));
            }
            tasks.close();
        } catch (py::error_already_set& e) {
            tvx::hold_while_failing();  // the pool's end and its files go whole (see CleanupHeld)
            // The closing piece comes before the failure travels up; the pool goes after.
            if (e.matches(PyExc_Exception)) monitor.finish();
            // A task whose report of progress finds the queue's manager gone fails with the pipe's
            // error: the manager's end is what is told.
            if (e.matches(PyExc_EOFError) || e.matches(PyExc_ConnectionError)) {
                py::object lost = monitor.lost_manager();
                if (!lost.is_none()) {
                    PyException_SetCause(lost.ptr(), e.value().inc_ref().ptr());
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lost.ptr())), lost.ptr());
                    throw py::error_already_set();
                }
            }
            throw;
        }
    }
    monitor.finish(true);
    return results;
}

void run_pooled(long cores, py::ssize_t cells, py::handle worker, const py::list& keys, const char* failure_message,
                const std::function<py::tuple(std::size_t)>& make_args, const OnResult& on_result) {
    if (works_in_process(cores, cells)) {
        std::vector<py::tuple> args;
        args.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) args.push_back(make_args(i));
        for (std::size_t i = 0; i < args.size(); ++i) {
            tvx::stop_if_exiting();  // a daemon thread's call stops between two tasks as the interpreter exits
            on_result(i, tvx::with_note([&]() { return worker(*args[i]); },
                                        [&]() { return tvx::msg1(failure_message, keys[i]); }));
        }
        return;
    }
    SubmittedTasks tasks(cores, worker, keys.size(), false, make_args, {});
    for (std::size_t i = 0; i < keys.size(); ++i) on_result(i, tasks.result(i, failure_message, keys[i]));
    tasks.close();
}

void run_inherited(long cores, py::object worker, std::vector<py::tuple> args, const py::list& keys,
                   const char* failure_message, const OnResult& on_result) {
    SubmittedTasks tasks(cores, worker, keys.size(), true, [&](std::size_t i) { return std::move(args[i]); }, {});
    for (std::size_t i = 0; i < keys.size(); ++i) on_result(i, tasks.result(i, failure_message, keys[i]));
    tasks.close();
}

}  // namespace tvx::bins
