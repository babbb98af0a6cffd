// Helpers shared by every tavix module: Python-level output, messages, exception notes,
// plain Python classes with C++ methods, atomic pickles, and Python/numpy-compatible numbers.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/seeded_sample.hpp"

namespace tvx {

namespace py = pybind11;

// ---------------------------------------------------------------- lookups at call time

// The module of that name: the one sys.modules holds, without a call of the import machinery
// (a few microseconds a call, which hot paths pay for every variable), else imported.
py::object loaded_module(const char* name);

// `module.name`, importing the module if needed.
py::object module_attr(const char* module, const char* name);

// The package's message table, looked up on every call so that replacing it takes effect.
py::object wording();

// ---------------------------------------------------------------- stand-ins

// A module calls the package's functions through its own attributes, read at call time
// (`Bins._spec_del`, `Cutter.cut_by_bins`, `ScoreCard._get_col_score`, ...), so that a stand-in put
// there (a test double, a patched or wrapped function) is the one called. Where a native fast path
// answers such a call without making it, the call through the attribute stays beside it as its slow
// twin: it exists for a stand-in alone, and for the package's own function gives what the fast path
// gives. A fast path is taken only while every name it answers for still holds the package's own
// function, which none_replaced tells in one call.
//
// True when each of `names` on `module` is the package's own function: for a name bound from a
// sibling module at load (table in pyhelpers.cpp), the sibling's function of that name now; for a
// module's own function, the one remember_own kept when it loaded.
bool none_replaced(const char* module, std::initializer_list<const char*> names);
bool none_replaced(py::handle module, std::initializer_list<const char*> names);
// True when `function`, read from `module`'s attribute `name` and handed on, is the package's own
// function of that name, as none_replaced tells it for the attribute itself.
bool is_own(py::handle function, const char* module, const char* name);
// Keeps `module`'s functions of `names` as they are when it loads, so that none_replaced can tell a
// stand-in put in their place later. Called by the module's registration.
void remember_own(py::handle module, std::initializer_list<const char*> names);

// ---------------------------------------------------------------- output

// print(obj) through the interpreter's current `print`, so redirect_stdout and capsys see it.
void print_line(py::handle obj);
// print() with no argument: an empty line.
void print_empty();
// sys.stdout.write(text) + flush, for progress text without a line end.
void write_stdout(py::handle text);

// ---------------------------------------------------------------- messages

// wording[key], unformatted.
py::object msg(const char* key);
// wording[key] % (arg,): one argument, passed as a 1-tuple so a tuple value is never unpacked.
py::object msg1(const char* key, py::handle arg);
// wording[key] % args, for messages of several arguments.
py::object msgn(const char* key, const py::tuple& args);
// The key of the text `key` for a count of n things: its "_one" twin when n is 1 (tavix._messages).
std::string counted(const char* key, long long n);
// wording[key] as a table's column, row or sheet label.
inline py::object label(const char* key) { return msg(key); }
// Prints the message as one line.
inline void say(const char* key) { print_line(msg(key)); }
inline void say1(const char* key, py::handle arg) { print_line(msg1(key, arg)); }

// ---------------------------------------------------------------- exceptions

// Raises a Python exception of the given built-in type (PyExc_ValueError, ...) with the text.
[[noreturn]] void raise(PyObject* type, py::handle text);
[[noreturn]] void raise(PyObject* type, const std::string& text);

// Adds `note` to the exception being handled, but only when it is an Exception (never on
// KeyboardInterrupt or SystemExit). The caller re-raises with `throw;`.
void add_note(py::error_already_set& e, py::handle note);

// Runs body(); a Python exception escaping it gets make_note() as a note and is re-raised as the
// same object. make_note runs only on failure, so building the text costs nothing otherwise.
template <class Body, class MakeNote>
decltype(auto) with_note(Body&& body, MakeNote&& make_note) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            py::object note = make_note();
            add_note(e, note);
        }
        throw;
    }
}

// Raises KeyboardInterrupt (or whatever a signal handler raised) in long native loops.
// Needs the GIL.
void check_signals();

// Runs `body` where no error may leave (a destructor, mostly while a failure is already on its way
// up): an Exception it raises is dropped, so that the failure on its way stays the one reported; a
// KeyboardInterrupt is handed to the main thread again, so that a Ctrl-C is never lost. A thread
// other than the main one that the interpreter ends as it exits waits there for the process's end
// (see park_ending_thread).
void cleanup_noexcept(const std::function<void()>& body) noexcept;

// Whether the interpreter is ending (its exit has begun: no other thread runs Python again). Safe
// without the GIL.
bool interpreter_ending() noexcept;

// A thread other than the main one that would take the GIL while the interpreter ends is stopped by
// the interpreter (3.11-3.13) with an unwind of its stack that native code can neither catch nor let
// pass a destructor: the process would abort. Such a thread waits here instead, for the process's
// end, as later interpreters keep it; the main thread returns at once.
void park_ending_thread() noexcept;

// The GIL released for native work (as tvx::GilReleased), taken back at the end of the scope,
// unless the interpreter has begun to end meanwhile: the thread then waits for the process's end.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased() {
        if (interpreter_ending()) park_ending_thread();
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            // The interpreter began to end while this thread waited for the GIL.
            // Only the main thread comes back from there, and the interpreter never ends that one.
            park_ending_thread();
            std::terminate();
        }
    }

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------- module loading

// Runs a module's registration `init` for the interpreter's exec slot (see TVX_MODULE): 0 when it
// completes, -1 with the error set when it fails. An Exception fails the load as pybind11 fails it
// (ImportError "initialization failed", the error as its cause); an interruption (KeyboardInterrupt,
// SystemExit) and memory that ran out (MemoryError, std::bad_alloc) travel as MemoryError or as they
// are: an import they stop must stop the caller, not look to it like a missing module.
int exec_module(PyObject* module, void (*init)(py::module_&)) noexcept;

// What stopped an import that is no missing module: an interruption (an exception that is no
// Exception) or a MemoryError, `e` itself or one that its chain of causes and contexts holds (an
// import that converted it into ImportError); none when there is none.
py::object load_stopper_in(const py::error_already_set& e);

// `from module import name`: the attribute, or ImportError where the module lacks it. Only an
// AttributeError means that: any other failure (an interruption) travels as it is.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------- Python semantics

// The UTF-8 text of an object that is exactly a str (no subclass, which may change how it reads):
// false, with no error left set, for any other object and for a text without UTF-8 (lone
// surrogates). The view lives as long as the object.
inline bool exact_str_text(PyObject* o, std::string_view& text) {
    if (!PyUnicode_CheckExact(o)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    text = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

// bool(value), raising the interpreter's exception when the value refuses.
inline bool py_truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a <op> b` (op one of Py_EQ, Py_LT, ...) as the interpreter answers it, identity first for
// == and != (so NaN equals itself as the same object), raising the interpreter's exception.
inline bool py_compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a == b` as py_compare answers it: `mono_suggest == True` holds for 1 and 1.0, not for "True".
inline bool py_equal(py::handle a, py::handle b) { return py_compare(a, b, Py_EQ); }

// `o == text` for a str only (exact, case-sensitive): a setting that is not text never matches.
inline bool is_text(py::handle o, const char* text) { return py::isinstance<py::str>(o) && py_equal(o, py::str(text)); }

// `x * -1` of the interpreter: the value negated in its own type (numpy scalars stay numpy scalars).
inline py::object negated(py::handle x) {
    PyObject* r = PyNumber_Multiply(x.ptr(), py::int_(-1).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `key in container`, raising the interpreter's exception when the test fails.
inline bool py_contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `labels` made ready for many `key in labels` tests: a set of them, where a list would be searched
// from its start at each test (columns times labels over a wide table); the labels as they are where
// one of them cannot be hashed. A set finds what the list finds: a label the same object or equal.
inline py::object label_lookup(py::handle labels) {
    PyObject* found = PySet_New(labels.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(labels);
    }
    return py::reinterpret_steal<py::object>(found);
}

// True when two pandas objects label their rows alike: the same index object or equal indexes.
inline bool same_labels(py::handle a, py::handle b) {
    py::object ia = a.attr("index"), ib = b.attr("index");
    return ia.is(ib) || ia.attr("equals")(ib).cast<bool>();
}

// Unpacks `seq` like `a, b, ... = seq` into exactly n items; a mismatch raises the interpreter's
// ValueError before anything is returned.
std::vector<py::object> unpack_exact(py::handle seq, std::size_t n);

// The keys of a mapping, taken as a list before the caller's loop changes anything.
inline py::list keys_of(py::handle mapping) { return py::list(py::object(mapping.attr("keys")())); }

// float(value) as Python computes it, raising the interpreter's exception when it refuses.
inline double py_float(py::handle value) {
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw py::error_already_set();
    const double d = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return d;
}

// ---------------------------------------------------------------- plain classes

// Creates `class <name>(bases)` as an ordinary Python class in `module` with __module__ set to the
// module's name and __qualname__ to the class name, binds it as a module attribute and returns it.
py::object make_class(py::module_& module, const char* name, py::tuple bases = py::tuple());

// Binds a C++ callable as an instance method of a plain class. The callable's first parameter
// receives self (no py::arg for it). Initializers must be bound with name "__init__" here: the
// helper gives the pybind11 function an internal name so pybind11 does not treat it as a
// constructor of a bound type.
template <class Func, class... Extra>
void def_method(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
    std::string internal = name;
    if (internal == "__init__" || internal == "__setstate__") internal = "_tvx_" + internal.substr(2, internal.size() - 4);
    py::cpp_function cf(std::forward<Func>(f), py::name(internal.c_str()), py::is_method(cls), extra...);
    // pybind11 already wraps a method in an instancemethod (so it binds self); make sure of it.
    py::object method = cf;
    if (!PyInstanceMethod_Check(method.ptr())) {
        PyObject* wrapped = PyInstanceMethod_New(cf.ptr());
        if (!wrapped) throw py::error_already_set();
        method = py::reinterpret_steal<py::object>(wrapped);
    }
    py::setattr(cls, name, method);
}

// Sets a class attribute.
inline void def_attr(py::handle cls, const char* name, py::handle value) { py::setattr(cls, name, value); }

// ---------------------------------------------------------------- library threads

// Leaves an entered context manager (calls its __exit__ with no exception), on every path; an
// exception on its way out stays intact meanwhile. The context is left whole also when a Ctrl-C
// comes: a handler still pending runs before __exit__ instead of at its first line, and one that
// comes meanwhile waits until it has returned; a half-left context (the caller's thread settings
// or a library's configuration never given back) would outlast the run, in every later run of the
// process. Such a Ctrl-C, or one whose handler ran inside __exit__ all the same, is handed on to
// the main thread, unless one is already on its way out: dropped, the run would go on as if no
// Ctrl-C had come.
void leave_context(py::handle manager) noexcept;

// Leaves an entered context manager when it goes out of scope (see leave_context). (Hidden, as
// the pybind11 object it holds.)
struct __attribute__((visibility("hidden"))) LeaveContext {
    py::object& manager;
    ~LeaveContext() { leave_context(manager); }
};

// The values as a float64 numpy array that takes the vector over: no copy of a result as long as
// the rows it counts.
py::object owned_array(std::vector<double>&& values);

// Hands the memory freed so far back to the system (glibc keeps freed blocks, in every thread's
// arena, for reuse, and Arrow's allocator, where pyarrow is loaded, the blocks of the buffers it
// freed): without it a process keeps the peak of each earlier step, and the worker processes it
// forks later start from that size. Only Arrow's part on other C libraries.
void release_free_memory();

// A garbage collection of the given generations (2: all), now: the fits of the statistics
// libraries leave reference cycles (a fit's intermediate results that refer to themselves, with
// the arrays of the fit) that only a collection frees, and the interpreter collects seldom while a
// fit allocates large arrays and few other objects. The young generations hold just what was made
// since the last collection: collecting them alone leaves the pages of the older objects alone,
// which a forked worker shares with its parent. A pending exception is kept as it is.
void collect_cycles(int generation = 2);

// Whether the interpreter holds objects frozen out of its collections (gc.freeze); false where that
// cannot be told. An error already set stays intact.
bool objects_frozen();

// Runs body with the numeric libraries (BLAS, OpenMP) limited to one thread in this process
// (tavix._threads.one_thread); the caller's thread settings are restored on every path.
template <class Body>
decltype(auto) with_one_library_thread(Body&& body) {
    py::object limits = py::module_::import("tavix._threads").attr("one_thread")();
    limits.attr("__enter__")();
    LeaveContext restore{limits};
    return body();
}

// A window of warnings.catch_warnings held by one thread of the process at a time. The warnings
// module keeps its filters and its output hook in module globals, which a window saves as it opens
// and puts back as it closes: two windows of two threads that overlapped would leave the first one's
// filters, or its record, in force after both. The lock is tavix._threads' (one for the process, made
// anew in a forked child); a thread waits for it without the GIL, and may open a window again inside.
// `record`: warnings go to `caught()` instead of the output.
class WarningsWindow {
public:
    WarningsWindow(bool record, const char* action);
    ~WarningsWindow();
    WarningsWindow(const WarningsWindow&) = delete;
    WarningsWindow& operator=(const WarningsWindow&) = delete;
    // The warnings recorded so far (with `record`).
    py::list caught() const;

private:
    py::object lock_, context_, log_;
};

// Runs body with every warning ignored, and the warning filters put back on every path. For the
// library fits whose warnings the caller handles (a design of two distinct values is of rank 2 for
// the quadratic shape model, which the library then fits by its pseudo-inverse): the process filter
// that loading Bins installs does not hold them, since the statistics library puts filters of its
// own that show some of its warnings always, and such a line would break into the progress text.
template <class Body>
decltype(auto) with_warnings_ignored(Body&& body) {
    WarningsWindow window(false, "ignore");
    return body();
}

// Runs body with scikit-learn's parameter validation skipped, for estimators made with the
// package's own fixed settings, and, where `finite` (the caller has checked every array it hands
// over finite), the library's finiteness checks too; otherwise those run, and raise, as in any
// other call. What the library computes stays the same. The configuration is the calling thread's
// own (sklearn.config_context) and is put back on every path.
template <class Body>
decltype(auto) with_sklearn_checks_skipped(bool finite, Body&& body) {
    // Only ever turned on: a caller's own assume_finite=True stays in force either way.
    py::dict settings;
    settings["skip_parameter_validation"] = true;
    if (finite) settings["assume_finite"] = true;
    py::object context = py::module_::import("sklearn").attr("config_context")(**settings);
    context.attr("__enter__")();
    LeaveContext restore{context};
    return body();
}

// Runs body with numpy's floating-point overflow not reported (numpy.errstate(over="ignore")), for
// the logistic fits of the statistics libraries: on classes that a variable separates, the linear
// predictor runs off and exp of it overflows, while the probability it gives (0 or 1) is the limit
// it should be. The warning told a modeller nothing to act on, and a caller's numpy.seterr(over=
// "raise") would fail a fit that is sound. The setting is the calling thread's own and is put back
// on every path.
template <class Body>
decltype(auto) with_overflow_ignored(Body&& body) {
    py::object state = py::module_::import("numpy").attr("errstate")(py::arg("over") = "ignore");
    state.attr("__enter__")();
    LeaveContext restore{state};
    return body();
}

// ---------------------------------------------------------------- tables

// Whether pandas tables copy their columns when written (always from pandas 3 on, by choice
// before): a table that shares another's columns then never changes the other.
bool tables_copy_on_write();

// The columns `names` of `table` as `table[names]` gives them (same labels, order, index and
// types), but on the memory of the table's own columns instead of a copy: for a table that nobody
// writes into, or where tables copy on write. Where the two could differ (repeated or multi-level
// column labels, repeated row labels, no name at all) it is `table[names]` itself.
py::object columns_view(py::handle table, py::handle names);

// ---------------------------------------------------------------- files

// Pickles obj (default protocol) into path atomically: a temporary file in the same folder with the
// permissions the umask gives a new file, then os.replace. On any failure the temporary file is
// removed and the old file is untouched.
void write_pickle_atomic(py::handle path, py::handle obj);

// ---------------------------------------------------------------- numbers and text

// Python's str() of a float: shortest round-trip text, ".0" on whole numbers, "1e-05", "inf".
std::string float_text(double x);
// numpy.around(x, decimals): scale by 10^d, round half to even, unscale.
double np_around(double x, int decimals);
// Python's str() of any object.
std::string str_of(py::handle obj);
// The machine's processors (os.cpu_count(), read at each call).
long processor_count();
// Core count rule: none -> processors; negative n -> processors - |n|; below 1 -> 1; above the
// processors -> the processors.
long resolve_cores(py::handle no_cores);
// The size of a pool asked for `asked` workers that has `tasks` tasks (negative: not known yet):
// never more than the processors nor the tasks, never below 1. Every pool is sized by it.
long pool_workers(long asked, long tasks);

// ---------------------------------------------------------------- random orders

// A numpy Generator with the fixed seed of every shuffle and sample, new at each call, so that the
// same data and settings give the same order run after run.
py::object seeded_generator();
// A uniformly random order of n rows (a permutation of 0..n-1) from seeded_generator().
py::object seeded_order(py::ssize_t n);
// seeded_generator()'s bit generator as a native one, read from its state once: null when numpy's
// default generator is not PCG64 (then draws go through numpy).
const kernels::Pcg64* seeded_pcg64();

// Makes kernels::numpy_sum follow the installed numpy: whether it sums a long array in chunks of
// its buffer size is read off numpy's own sum of a probe array. Called when a module that uses
// numpy_sum loads.
void match_numpy_sum();

}  // namespace tvx

// A module's entry point, as PYBIND11_MODULE(name, variable) but loading through tvx::exec_module,
// so that an interruption during the load reaches the importer as it is.
#define TVX_MODULE(name, variable)                                                               \
    PYBIND11_MODULE_PYINIT(name)                                                                 \
    static void PYBIND11_CONCAT(tvx_init_, name)(::pybind11::module_&);                          \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                   \
        return ::tvx::exec_module(pm, &PYBIND11_CONCAT(tvx_init_, name));                        \
    }                                                                                            \
    void PYBIND11_CONCAT(tvx_init_, name)(::pybind11::module_ & variable)
