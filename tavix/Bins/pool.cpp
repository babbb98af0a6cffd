#include "pool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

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

// ---------------------------------------------------------------- progress monitor

struct ProgressMonitor::Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> finishing{false};  // the driver has its results: the sentinel is on its way
};

namespace {
// Between two polls the monitor naps in short slices, so that it ends as soon as the driver has
// put the sentinel instead of sleeping out the rest of the poll interval. Work done in the calling
// process is small by design (that is why it runs there), so its monitor naps shorter still: the
// end of the call never waits on a nap.
constexpr double kNapSeconds = 0.25;
constexpr double kInProcessNapSeconds = 0.005;
}  // namespace

ProgressMonitor::ProgressMonitor(const char* driver, py::ssize_t total, double poll_seconds, bool in_process)
    : shared_(std::make_shared<Shared>()) {
    std::shared_ptr<Shared> shared = shared_;
    // The monitor body: drain what is waiting, end on the sentinel or a full count, otherwise
    // report and sleep. It never blocks on an empty queue.
    const double nap_seconds = in_process ? kInProcessNapSeconds : kNapSeconds;
    auto body = [shared, total, poll_seconds, nap_seconds](py::object q) {
        py::ssize_t count = 0;
        py::object last = py::str("");
        bool saw_done = false;
        py::str done("done");
        tvx::write_stdout(py::str("        ") + py::str(tvx::msg("Completion")) + py::str(":" + fraction(count, total)));
        while (true) {
            while (!py::bool_(q.attr("empty")())) {
                last = q.attr("get")();
                ++count;
                // A task that was still running when the driver gave up may report after the
                // sentinel: once seen, the sentinel ends the monitor whatever follows it.
                saw_done = saw_done || last.equal(done);
            }
            if (saw_done || count == total || shared->stop.load()) {
                tvx::print_line(py::str("  " + fraction(total, total)));
                return;
            }
            if (count != 0) tvx::write_stdout(py::str("  " + fraction(count, total)));
            const long naps = std::max(1L, static_cast<long>(std::ceil(poll_seconds / nap_seconds)));
            py::object sleep = bins_attr("time").attr("sleep");
            for (long i = 0; i < naps; ++i) {
                if (shared->finishing.load() && !py::bool_(q.attr("empty")())) break;
                sleep(poll_seconds / static_cast<double>(naps));
            }
        }
    };
    const std::string doc = std::string("Progress monitor of ") + driver + ": counts the finished variables on q.";
    py::cpp_function f1(body, py::name("_f1"), py::arg("q"), py::doc(doc.c_str()));
    if (in_process) {
        queue_ = py::module_::import("queue").attr("Queue")(-1);
    } else {
        manager_ = bins_attr("Manager")();
        queue_ = manager_.attr("Queue")(-1);
    }
    py::object threading = bins_attr("threading");
    thread_ = threading.attr("Thread")(py::arg("target") = f1, py::arg("args") = py::make_tuple(queue_));
    try {
        thread_.attr("start")();
    } catch (py::error_already_set&) {
        thread_ = py::object();
        if (manager_) manager_.attr("shutdown")();
        throw;
    }
}

void ProgressMonitor::finish() {
    if (finished_) return;
    finished_ = true;
    if (!thread_) return;
    shared_->finishing = true;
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

ProgressMonitor::~ProgressMonitor() {
    try {
        if (!finished_) {
            shared_->stop = true;
            finish();
        }
    } catch (py::error_already_set&) {
    } catch (...) {
    }
    try {
        if (manager_) manager_.attr("shutdown")();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

// ---------------------------------------------------------------- pool

ProcessPool::ProcessPool(long processes) {
    pool_ = bins_attr("Pool")(processes, py::arg("initializer") = bins_attr("_x1limit_threads"));
}

ProcessPool::ProcessPool(long processes, py::handle initializer, const py::tuple& initargs) {
    pool_ = bins_attr("Pool")(processes, py::arg("initializer") = initializer, py::arg("initargs") = initargs);
}

ProcessPool::~ProcessPool() {
    try {
        close();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

py::object ProcessPool::submit(py::handle worker, const py::tuple& args) {
    return pool_.attr("apply_async")(worker, py::arg("args") = args);
}

void ProcessPool::close() {
    if (!pool_) return;
    py::object p = pool_;
    pool_ = py::object();
    p.attr("terminate")();
}

py::object wait_result(py::handle pending, const char* message, py::handle key) {
    return tvx::with_note([&]() { return pending.attr("get")(); }, [&]() { return tvx::msg1(message, key); });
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
    ProgressMonitor monitor(run.driver, run.total, run.poll_seconds, true);
    // Every task's arguments first, as the pool has them all before it awaits any result.
    std::vector<py::tuple> args;
    args.reserve(keys.size());
    for (py::handle key : keys) args.push_back(worker_copy(make_args(key, monitor.queue())));
    std::vector<py::object> results;
    results.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        try {
            results.push_back(tvx::with_note([&]() { return run.worker(*args[i]); },
                                             [&]() { return tvx::msg1(run.failure_message, keys[i]); }));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) monitor.finish();
            throw;
        }
    }
    monitor.finish();
    return results;
}

}  // namespace

std::vector<py::object> run_monitored(const MonitoredRun& run, const py::list& keys, const MakeArgs& make_args) {
    if (works_in_process(run.cores, run.cells)) return run_monitored_here(run, keys, make_args);
    ProgressMonitor monitor(run.driver, run.total, run.poll_seconds);
    std::vector<py::object> results;
    {
        ProcessPool pool(run.cores);
        std::vector<py::object> pending;
        pending.reserve(keys.size());
        for (py::handle key : keys) pending.push_back(pool.submit(run.worker, make_args(key, monitor.queue())));
        results.reserve(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            try {
                results.push_back(wait_result(pending[i], run.failure_message, keys[i]));
            } catch (py::error_already_set& e) {
                // The closing piece comes before the failure travels up; the pool goes after.
                if (e.matches(PyExc_Exception)) monitor.finish();
                throw;
            }
        }
    }
    monitor.finish();
    return results;
}

void run_pooled(long cores, py::ssize_t cells, py::handle worker, const py::list& keys, const char* failure_message,
                const std::function<py::tuple(std::size_t)>& make_args,
                const std::function<void(std::size_t, py::object)>& on_result) {
    if (works_in_process(cores, cells)) {
        std::vector<py::tuple> args;
        args.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) args.push_back(make_args(i));
        for (std::size_t i = 0; i < args.size(); ++i)
            on_result(i, tvx::with_note([&]() { return worker(*args[i]); },
                                        [&]() { return tvx::msg1(failure_message, keys[i]); }));
        return;
    }
    ProcessPool pool(cores);
    std::vector<py::object> pending;
    pending.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) pending.push_back(pool.submit(worker, make_args(i)));
    for (std::size_t i = 0; i < pending.size(); ++i) on_result(i, wait_result(pending[i], failure_message, keys[i]));
}

}  // namespace tvx::bins
