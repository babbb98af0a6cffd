// The fits of one move's candidates. On large data the next ones run ahead on worker threads while
// this thread checks the current one: a fit spends its time in numpy and the numeric library,
// which release the interpreter lock, so the fits share the processors. The library keeps one
// thread in each, and every fit computes exactly what it computes alone, so the results are the
// same to the last bit; the checks, the measure and every output stay in this thread, in
// candidate order.
#include "ahead.hpp"

#include <algorithm>
#include <cmath>

namespace pathfit {

namespace {

// The memory that the fits in flight hold (each its candidate's design and a temporary of the same
// size) stays below this multiple of the search's own design.
constexpr double kMemoryShare = 4.0;

}  // namespace

size_t Design::fit_workers(size_t candidates, size_t params) const {
    // Below kLargeRows rows a fit takes milliseconds, much of them in its Python parts, which hold
    // the interpreter lock: worker threads would gain little and contend for the lock.
    if (rows_ < kLargeRows || candidates < 2 || cores_ < 2 || params == 0) return 1;
    const double design = double(py::len(columns_) + 1);
    const size_t by_memory = static_cast<size_t>(std::floor(kMemoryShare * design / (2.0 * double(params))));
    return std::max<size_t>(1, std::min({cores_, candidates, by_memory}));
}

Design::Ahead::Ahead(Design& d, std::vector<Cols> cols, StartOf start_of)
    : d_(d), cols_(std::move(cols)), start_of_(std::move(start_of)), futures_(cols_.size()) {
    size_t params = 0;
    for (const Cols& c : cols_) params = std::max(params, c.size() + 1);
    workers_ = d_.fit_workers(cols_.size(), params);
    d_.fit_threads(workers_);
}

void Design::fit_threads(size_t threads) {
    // Each fit thread's temporaries come from that thread's own heap in the C library, which keeps
    // what they freed for its next fits. Moves of more candidates than later ones run on more
    // threads: when a move needs fewer threads than those of the moves before it, the memory the
    // idle heaps keep is handed back. That happens a few times in a search, so the fits seldom
    // take their memory from the system again.
    if (threads < fit_threads_) tvx::release_free_memory();
    fit_threads_ = threads;
}

Design::Ahead::~Ahead() {
    // A move that ends early (a failure, an interrupt) drops the fits it no longer needs.
    if (pool_) {
        tvx::cleanup_noexcept([&] {
            for (py::object& f : futures_)
                if (f) f.attr("cancel")();
            pool_.attr("shutdown")(py::arg("wait") = true);
        });
    }
    d_.release_blocks();
}

py::object Design::Ahead::fitted(size_t i) {
    // Ahead only once the target is made: its recoding fails, if at all, in the first fit, which
    // runs here with that candidate's notes.
    if (workers_ > 1 && d_.target_) {
        if (!pool_)
            pool_ = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(
                py::arg("max_workers") = workers_);
        next_ = std::max(next_, i + 1);
        for (; next_ < std::min(cols_.size(), i + workers_ + 1); ++next_) {
            Design* d = &d_;
            Cols cols = cols_[next_];
            py::object start = start_of_(next_);
            futures_[next_] = pool_.attr("submit")(
                py::cpp_function([d, cols, start]() { return d->fit_candidate(cols, start); }, py::name("fit")));
        }
    }
    if (futures_[i]) {
        py::object f = std::move(futures_[i]);
        futures_[i] = py::object();
        return f.attr("result")();
    }
    return d_.fit_candidate(cols_[i], start_of_(i));
}

}  // namespace pathfit
