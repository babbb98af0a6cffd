// Process pools and the progress monitor of the Bins drivers (FreqBin_mp, OptBin_mp,
// MonoSuggest_mp, trans_woe_value_mp).
//
// The multiprocessing names (Pool, Manager), threading and time are read from the module tavix.Bins
// at call time, so a test may swap Pool/Manager for those of another start method ("spawn") or an
// in-process double, or time for a faster clock. Progress text goes through sys.stdout and print,
// looked up at every write.
//
// Typical use, the whole driver pattern in one call (run.cells: see works_in_process):
//
//     tvx::bins::MonitoredRun run;
//     run.driver = "OptBin_mp";            // named in the doc of the monitor function _f1
//     run.total = n_cols;                  // what the monitor counts up to
//     run.poll_seconds = 10.0;
//     run.cores = cores;                   // already resolved, see pool_size()
//     run.worker = bins_attr("_x1OptBin");  // module-level, reachable by name from a worker
//     run.failure_message = "1043";        // note key, formatted with the variable's name
//     std::vector<py::object> results = tvx::bins::run_monitored(run, cols,
//         [&](py::handle key, py::handle queue) { return py::make_tuple(..., queue); });
//
// When the pool forks (pool_forks), every task's arguments are built before the pool opens and
// the workers inherit them (InheritedTasks) with the progress queue, a pipe; otherwise each task
// carries its own arguments, and the progress queue is a pipe that each worker of a
// multiprocessing pool is handed as it starts (tavix._pools.progress_queue), or, for any other
// pool, the proxy of a manager's queue.
//
// results[i] is the task result of cols[i]. A failing task's exception is raised again with the
// note wording[failure_message] % key of the first failing key in key order, after the monitor
// has printed its closing piece. A worker process that ends while the call uses the pool (a
// signal, the out-of-memory killer; as the pool starts, in a task, or idle, until the results are
// in; one the pool replaced included) fails the call within a second or so with a RuntimeError
// naming its exit code or signal, without the note (see PoolWatch). On every path (task failure, a
// worker that ended, failure while the arguments are built, pool refusing its size,
// KeyboardInterrupt) the pool is terminated and the monitor has ended before the call returns or
// raises; an interrupt while the pool closes travels up like any other.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <vector>

#include "pool_watch.hpp"

namespace tvx::bins {

namespace py = pybind11;

// Whether a driver runs its tasks in the calling process instead: with one process there is
// nothing to share the work with, and below Bins._POOL_MIN_CELLS cells of data (read at call
// time) starting the processes costs more than the work. The tasks, their order, the progress
// text and the failure notes are those of the pool.
bool works_in_process(long cores, py::ssize_t cells);

// Cells of a data table given its column count: rows x columns, or the most there can be when
// the table has no length (the pool then decides as it always did).
py::ssize_t table_cells(py::handle table, std::size_t n_cols);

// Pool size from a `cores` argument: none gives the processors minus `fewer` (0 for FreqBin_mp,
// 1 for the other drivers); a number follows the core rule of the settings (a negative n means
// the processors minus |n|). Never below 1.
long pool_size(py::handle cores, long fewer);

// Where the progress queue lives: in a manager process (Manager().Queue(-1), whose proxy goes to
// every task), in the calling process when the tasks run there (queue.Queue), or in a pipe that
// the workers of a forking pool inherit, or that the workers of another multiprocessing pool are
// handed as they start (the SimpleQueue of the pool's context): no manager process to start and
// stop, and a put is a write to the pipe instead of a call to the manager.
enum class QueueKind { manager, in_process, inherited };

// The progress monitor: a thread of the calling process (threading.Thread(target=_f1, args=(q,)))
// that counts the items of the progress queue and writes the progress pieces.
class ProgressMonitor {
public:
    // Makes the queue (with its manager) and the thread, which start() starts; the thread writes
    // the opening piece first. The thread's target is a function named `_f1` whose doc names
    // `driver`. An inherited queue may be given (`queue`): the one the workers of a kept pool
    // inherited (see KeptPool).
    ProgressMonitor(const char* driver, py::ssize_t total, double poll_seconds, QueueKind kind,
                    py::object queue = py::object());
    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;
    // Ends the monitor if finish() was not called; never throws.
    ~ProgressMonitor();

    // The queue (or its proxy) handed to the tasks.
    py::object queue() const { return queue_; }

    // Starts the thread. A pool forks its workers before it: a child forked while the monitor holds
    // a lock (of the output, of the queue) would find it held for good. A monitor that finishes
    // without having started starts then, so its pieces are written on every path.
    void start();

    // Puts the sentinel "done" and waits for the thread, which prints the closing piece: the total
    // when `complete` (the driver has every result), else the count of tasks that reported done
    // by then (a failed or interrupted call). Safe to call more than once. Should the queue be unusable, the monitor is stopped by a flag it reads
    // at every poll instead, so the wait lasts at most one poll interval. An inherited queue gets
    // no sentinel: the flag ends its monitor at the next nap, after it has read what is waiting.
    void finish(bool complete = false);

    // When the queue's manager process has ended (waiting up to a few seconds for its end): the
    // failure that names it; none otherwise.
    py::object lost_manager() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    QueueKind kind_;
    py::object manager_;
    py::object queue_;
    py::object thread_;
    bool started_ = false;
    bool finished_ = false;
};

// Whether Bins.Pool forks its workers from this process, so that they inherit what the process
// holds: the Pool of a multiprocessing context whose start method is "fork", chosen by the caller.
// multiprocessing's default Pool, where its default is fork, has its workers forked by the
// package's fork server (src/tavix/_pools/context.py). Any other pool (spawn, forkserver, the package's
// server, a stand-in) is handed its tasks' arguments.
bool pool_forks();

// The tasks of one call, kept where the workers of a forking pool find them: each worker inherits
// them all when it starts, and a pool task sends nothing but the call number and a run of
// positions (`_x1pool_task`), so no argument is serialized on the way in. Object i of the list
// holds the arguments of task i; the worker function is called with them in the worker.
class InheritedTasks {
public:
    InheritedTasks(py::object worker, std::vector<py::tuple> args);
    InheritedTasks(const InheritedTasks&) = delete;
    InheritedTasks& operator=(const InheritedTasks&) = delete;
    ~InheritedTasks();

    // The arguments of `_x1pool_task` for the tasks first..stop-1.
    py::tuple tasks(std::size_t first, std::size_t stop) const;

private:
    long call_;
};

// `_x1pool_task`: runs the tasks first..stop-1 of call `call` one after another in a forked
// worker, with the arguments it inherited. Returns (their results, None), or, when one fails with
// an Exception, (the results of the tasks before it, its exception as the pool sends a failing
// task's: with the worker's traceback as its cause); the tasks after it do not run.
py::tuple run_inherited_tasks(long call, std::size_t first, std::size_t stop);

// `_x1limit_threads`, the set-up of every pool worker: the worker leaves a Ctrl-C to the calling
// process and ends with it (see settle_worker), and uses one thread per numeric library, since the
// workers already share the processors. A forked worker limits them through the library list that
// its parent found just before forking, instead of searching its loaded libraries again.
void limit_worker_threads();

// `_x1start_worker`, the set-up of a worker whose tasks are sent packed (tavix._pools.pack):
// `start` (Bins._x1limit_threads), then the objects handed to every worker as it starts (none: the
// pool opens before its tasks are made, and a worker reads what the call's tasks share at its first
// task), and the call's progress queue (or None), which the tasks' arguments name.
void start_packed_worker(py::object start, py::object shared, py::object queue);

// `_x1sent_tasks`: a run of tasks sent packed (tavix._pools.pack), run one after another as
// run_inherited_tasks runs them, with the arguments unpacked from what the pool sent; its result
// goes back through tavix._pools.returned.
py::object run_sent_tasks(py::object worker, py::object sent);

// A pool of worker processes (multiprocessing Pool), open for the life of the object and
// terminated when it goes (whether or not tasks are still running), like `with Pool(n) as p`.
// Each worker starts with Bins._x1limit_threads, or, given the objects the call's packed tasks
// share (and the call's progress queue), with Bins._x1start_worker. Its size is
// tvx::pool_workers(processes, tasks).
class ProcessPool {
public:
    explicit ProcessPool(long processes, long tasks = -1, py::object shared = py::object(),
                         py::object queue = py::none());
    ProcessPool(const ProcessPool&) = delete;
    ProcessPool& operator=(const ProcessPool&) = delete;
    ~ProcessPool();

    // pool.apply_async(worker, args=args): the pending result.
    py::object submit(py::handle worker, const py::tuple& args);
    // The same, with done(result or exception) called by the pool's thread as the task ends.
    py::object submit(py::handle worker, const py::tuple& args, py::handle done);
    // Waits for a pending result (its get()). An Exception raised by the task gets the note
    // wording[message] % key and is raised again as the same object. A worker that ends before
    // the result comes stops the pool and raises RuntimeError, without the note (see PoolWatch).
    py::object result(py::handle pending, const char* message, py::handle key);
    // Stops the pool and raises RuntimeError, without a note, when a worker has ended (see PoolWatch).
    void check();
    // Terminates the workers now, without waiting on what an ended worker held; safe to call more
    // than once. Its errors travel (an interrupt included); the destructor drops them.
    void close();

private:
    py::object pool_;
    tvx::PoolWatch watch_;
};

// One pool of worker processes kept open for the drivers called while the object lives (a run
// of steps that calls them one after another): every driver call that would open a
// forking Bins.Pool of `processes` workers is served by this pool instead, so the workers are
// forked once, at the first such call, instead of once per call; a forked worker costs about as
// much as the memory of the process it is forked from. The workers were forked before the data of
// a later call existed, so each task carries its arguments (the way a spawning pool is sent its
// tasks), and the progress queue is a pipe that the workers inherited when they started.
// Results, progress text and failure notes are those of a pool of the call's own. A call that
// fails (a task, a worker that ended, an interrupt) terminates the kept pool before its failure
// travels on, as its own pool would have been; the next call then opens a new one. While one
// object lives a second is inert. It serves the calls of the thread that made it: calls of other
// threads, with another pool size, with a pool that does not fork, or that run in the calling
// process are not affected, except that a call of its thread that forks a pool of its own ends the
// kept workers first (their pool's threads are not to be alive in the fork); the next call served
// forks new ones.
class KeptPool {
public:
    explicit KeptPool(long processes);
    KeptPool(const KeptPool&) = delete;
    KeptPool& operator=(const KeptPool&) = delete;
    // Terminates the workers; never throws.
    ~KeptPool();
    // Terminates the workers now; safe to call more than once.
    void close();
    // Forks the workers now instead of at the first call served, when this object is the kept pool
    // and data of `cells` cells go to a pool (see works_in_process): a worker keeps the pages of
    // the moment it is forked, so the caller picks a moment when the process holds nothing it is
    // about to drop. Should the workers not start, the first call served starts them, and fails,
    // as it otherwise would.
    void start(py::ssize_t cells);

private:
    bool active_ = false;
};

// Whether a kept pool serves this thread's calls asking for a forking pool of `processes` workers.
bool kept_pool_serves(long processes);

// `_x1kept_task`: a task of a kept pool's worker: worker(*args), with the inherited progress queue
// appended when `with_queue`.
py::object run_kept_task(py::object worker, py::tuple args, bool with_queue);

// The settings of one monitored driver run.
struct MonitoredRun {
    const char* driver = "";            // FreqBin_mp, OptBin_mp, MonoSuggest_mp
    py::ssize_t total = 0;              // the monitor's total
    double poll_seconds = 5.0;          // the monitor's poll interval
    long cores = 1;                     // pool size (see pool_size)
    py::ssize_t cells = 0;              // size of the data (see works_in_process)
    py::object worker;                  // the task function, pickled by name
    const char* failure_message = "";   // wording key of the note on a failing task
    std::vector<double> costs;          // estimated cost per key (see binning_costs); empty: key order
    // Work of the caller's own, a small piece per call, done while it waits for the workers'
    // results instead of after them; false once none is left. Unset: none.
    std::function<bool()> while_waiting;
};

// Estimated relative costs of binning each column of a table, so that a pool can start the
// costliest first: one task started last that outlasts the rest of the work sets the time of the
// whole call. Empty (no preference) where estimating would cost more than it can save: short
// columns, or so many columns per process that the last task is a small part of the work. The
// estimate never fails and prints nothing.
std::vector<double> binning_costs(py::handle table, const py::list& cols, long cores);

// Builds the arguments of task i (its last item must be the queue it is given).
using MakeArgs = std::function<py::tuple(py::handle key, py::handle queue)>;

// The driver pattern: make the monitor's queue, open the pool, start the monitor, submit every
// task (the costliest first when run.costs says so, else in key order) before waiting for any,
// collect the results in key order, end the monitor ("done" + join), close the pool. Returns the
// results in key order. The arguments of every task are built in key order before any is submitted.
std::vector<py::object> run_monitored(const MonitoredRun& run, const py::list& keys, const MakeArgs& make_args);

// The same without monitor or queue (trans_woe_value_mp): opens the pool, builds and submits the
// task of every key in key order (`make_args(i)`, not guarded by the note), then collects the
// results in key order; `on_result(i, result)` runs in the calling thread as each result arrives.
// In the calling process (works_in_process) every task's arguments are built first too.
using OnResult = std::function<void(std::size_t, py::object)>;
void run_pooled(long cores, py::ssize_t cells, py::handle worker, const py::list& keys, const char* failure_message,
                const std::function<py::tuple(std::size_t)>& make_args, const OnResult& on_result);

// run_pooled with a forking pool whose workers inherit the tasks (see InheritedTasks): worker is
// called with args[i] in a worker; any callable will do, as nothing is sent by name but the task.
void run_inherited(long cores, py::object worker, std::vector<py::tuple> args, const py::list& keys,
                   const char* failure_message, const OnResult& on_result);

}  // namespace tvx::bins
