// Legacy stepwise regression of module PathfitPool: shared declarations of the method files.
// Every method works on a plain Python object: all state lives in the instance __dict__, so the
// object pickles by value and its bound methods pickle by name (process pools rely on both).
#pragma once

#include <pybind11/pybind11.h>

#include "pool_watch.hpp"
#include "pyhelpers.hpp"
#include "stepwise_rules.hpp"

namespace pool {

namespace py = pybind11;

// ---------------------------------------------------------------- lookups at call time

// An attribute of module tavix.PathfitPool (its imports GLM, VIF, SCORERS, Pool, ... and its
// classes), read at every call so that replacing it takes effect.
py::object pp(const char* name);

// ---------------------------------------------------------------- small Python-semantics helpers

// `o is not None and len(o) >= 1`.
bool has_items(py::handle o);
// Columns of X that are not in `in_vars`, in column order (X.columns[~X.columns.isin(in_vars)]).
py::object outside(py::handle X, py::handle in_vars);
// The fixed exclusive-group reading of a format such as "_g" or "g#": (separator, position 0 or -1).
std::pair<py::object, int> group_format(py::handle exc_group);

// ---------------------------------------------------------------- methods (one file per area)

// construct.cpp
void init_regression(py::object self, py::object X, py::object y, py::object y_label, py::object user_save_cols,
                     py::object user_set_cols, py::object fit_weight, py::object measure, py::object measure_weight,
                     py::object measure_frac, py::object measure_X, py::object measure_y, py::object kw_measure_args,
                     py::object pvalue_max, py::object vif_max, py::object corr_max, py::object coef_sign,
                     py::object default_coef_sign, py::object iter_num, py::object kw_algorithm_class_args,
                     py::object n_core, py::object results_save, py::object exc_group);
// Marks a mapping as a constructor's shared default for `coef_sign`: a construction that leaves the
// parameter out completes a new mapping of its own instead.
void register_default_sign(py::handle mapping);
py::object resolve_n_core(py::object n_core);

// estimators.cpp
py::object logistic_regression(py::object self, py::object in_vars, py::object standardized);
py::object linear_regression(py::object self, py::object in_vars, py::object standardized);
py::list clf_cols(py::object clf);

// checks.cpp
py::tuple check(py::object self, py::object clf, py::object in_vars, py::object current_perf);

// moves.cpp
py::tuple add_var(py::object self, py::object args);
py::tuple rm_var(py::object self, py::object args);
py::tuple del_reason(py::object self, py::object args);

// workers.cpp
// The candidate evaluation of one fit. With n_core > 1 one pool of up to n_core processes (see
// pool_size), opened at the first move, serves every move of the fit; its workers receive the regression object once and
// then only work items. Leaving (close, or destruction on any path) terminates the workers. A
// worker that ends while the pool is open (as it starts, in a task, idle between moves, one the
// pool replaced included) stops the pool and fails the move, or the close (see PoolWatch).
class Workers {
public:
    explicit Workers(py::object self);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers();

    // Runs self.<method> over the candidates, each with the pair (in_vars, current_perf): in the
    // pool when n_core > 1, else in this process. Results in candidate order.
    py::list evaluate(const char* method, py::object candidates, py::object in_vars, py::object current_perf);
    // Ends the pool as leaving `with Pool(...)` does, after raising (see PoolWatch) when a worker
    // has ended; its errors travel, an interrupt included. Safe to call more than once.
    void close();

private:
    // Ends the pool without asking about the workers first (the destructor drops its errors).
    void stop();
    // The number of processes the pool opens with for the model variables in_vars.
    py::object pool_size(py::object n_core, py::object in_vars) const;

    py::object self_;
    py::object once_;     // the regression in shared memory, for workers not forked from here
    py::object pool_;     // as the Pool factory returned it
    py::object entered_;  // what its __enter__ returned
    tvx::PoolWatch watch_;
};
// Pool initializer (module function _start_worker): keeps the regression object for the tasks of
// this worker process and limits its numeric libraries to one thread.
void start_worker(py::object regression);
// Pool task (module function _run_task): (method name, work item) -> that method of the worker's
// regression object applied to the work item.
py::object run_task(py::object task);

// search.cpp
py::tuple fit(py::object self);

// final.cpp
py::tuple final_results(py::object self, py::list in_vars, py::object current_perf, py::list records,
                        Workers& workers);

}  // namespace pool
