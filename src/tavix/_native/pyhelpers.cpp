#include "pyhelpers.hpp"

#include <pybind11/numpy.h>

#include "kernels/numpy_round.hpp"
#include "kernels/numpy_sum.hpp"
#include "kernels/vector_levels.hpp"
#include "pool_watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <thread>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tvx {

py::object loaded_module(const char* name) {
    py::str key(name);
    PyObject* found = PyImport_GetModule(key.ptr());  // a new reference, or null
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object m = py::reinterpret_steal<py::object>(found);
    // not loaded, or blocked (None): the import loads it or raises as it would
    if (!m || m.is_none()) return py::module_::import(name);
    return m;
}

py::object module_attr(const char* module, const char* name) { return loaded_module(module).attr(name); }

py::object wording() { return module_attr("tavix", "wording"); }

namespace {

// The names a module binds from a sibling at load and may have replaced since, with the sibling
// whose function of that name is the package's own.
struct BorrowedName {
    const char* name;
    const char* home;
};
constexpr BorrowedName kBorrowedNames[] = {
    {"_spec_del", "tavix.Tool"},      {"value_counts_weight", "tavix.Tool"}, {"to_series", "tavix.Tool"},
    {"KS", "tavix.Index"},            {"cut_by_bins", "tavix.Cutter"},       {"eq_bin", "tavix.Cutter"},
    {"VIF", "tavix.Index"},           {"_spec_None", "tavix.Tool"},
    {"load_all_files", "tavix._tool.data_files"},
};

// A module's own functions as remember_own kept them (references held for the life of the process).
struct RememberedName {
    std::string module;
    std::string name;
    PyObject* own;
};
std::vector<RememberedName>& remembered() {
    static auto* names = new std::vector<RememberedName>();  // never destroyed: it outlives the interpreter
    return *names;
}

// The interned string of a name the checks below look up: made once, with its hash, so that a
// lookup of the attribute costs one probe of the module's dictionary (the checks run for every
// variable of a binning).
PyObject* interned_name(const char* name) {
    static auto* strings = new std::unordered_map<std::string, PyObject*>();  // never destroyed, as above
    auto found = strings->find(name);
    if (found != strings->end()) return found->second;
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    strings->emplace(name, s);
    return s;
}

// The package's own function of `name` on the module called `module`.
py::object own_function(const char* module, const char* name) {
    for (const RememberedName& r : remembered())
        if (r.name == name && r.module == module) return py::reinterpret_borrow<py::object>(r.own);
    for (const BorrowedName& b : kBorrowedNames)
        if (std::strcmp(b.name, name) == 0) return module_attr(b.home, name);
    throw std::logic_error(std::string("no own function is known for ") + module + "." + name);
}

bool none_replaced_on(py::handle module, const char* module_name, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        PyObject* found = PyObject_GetAttr(module.ptr(), interned_name(name));
        if (!found) throw py::error_already_set();
        const bool own = found == own_function(module_name, name).ptr();
        Py_DECREF(found);
        if (!own) return false;
    }
    return true;
}

}  // namespace

bool none_replaced(py::handle module, std::initializer_list<const char*> names) {
    const std::string module_name = py::str(module.attr("__name__"));
    return none_replaced_on(module, module_name.c_str(), names);
}

bool none_replaced(const char* module, std::initializer_list<const char*> names) {
    return none_replaced_on(loaded_module(module), module, names);
}

bool is_own(py::handle function, const char* module, const char* name) {
    return function.is(own_function(module, name));
}

void remember_own(py::handle module, std::initializer_list<const char*> names) {
    const std::string module_name = py::str(module.attr("__name__"));
    for (const char* name : names)
        remembered().push_back({module_name, name, py::object(module.attr(name)).release().ptr()});
}

void print_line(py::handle obj) {
    py::module_::import("builtins").attr("print")(obj);
}

void print_empty() { py::module_::import("builtins").attr("print")(); }

void write_stdout(py::handle text) {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(text);
    out.attr("flush")();
}

py::object msg(const char* key) { return wording()[py::str(key)]; }

py::object msg1(const char* key, py::handle arg) {
    return msgn(key, py::make_tuple(py::reinterpret_borrow<py::object>(arg)));
}

std::string counted(const char* key, long long n) { return n == 1 ? std::string(key) + "_one" : std::string(key); }

py::object msgn(const char* key, const py::tuple& args) {
    py::object text = msg(key);
    PyObject* r = PyNumber_Remainder(text.ptr(), args.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void raise(PyObject* type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& text) { raise(type, py::str(text)); }

void add_note(py::error_already_set& e, py::handle note) {
    if (!e.matches(PyExc_Exception)) return;
    e.value().attr("add_note")(note);
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // A Ctrl-C that a library dropped while a flow computes comes again here (src/tavix/_interrupts.py).
    PyObject* interrupts = PyImport_GetModule(py::str("tavix._interrupts").ptr());
    if (interrupts == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::reinterpret_steal<py::object>(interrupts).attr("check")();
}

WarningsWindow::WarningsWindow(bool record, const char* action) {
    // the process's one lock (a Python RLock: it waits without the GIL, and a fork gets a new one)
    lock_ = py::module_::import("tavix._threads").attr("_warnings_lock");
    lock_.attr("acquire")();
    try {
        py::module_ warnings = py::module_::import("warnings");
        context_ = warnings.attr("catch_warnings")(py::arg("record") = record);
        log_ = context_.attr("__enter__")();
        try {
            warnings.attr("simplefilter")(action);
        } catch (...) {
            cleanup_noexcept([&] { context_.attr("__exit__")(py::none(), py::none(), py::none()); });
            throw;
        }
    } catch (...) {
        cleanup_noexcept([&] { lock_.attr("release")(); });
        throw;
    }
}

WarningsWindow::~WarningsWindow() {
    // a pending exception (a Ctrl-C among them) stays the one that travels on
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    cleanup_noexcept([&] { context_.attr("__exit__")(py::none(), py::none(), py::none()); });
    cleanup_noexcept([&] { lock_.attr("release")(); });
    PyErr_Restore(type, value, trace);
}

py::list WarningsWindow::caught() const { return log_.is_none() ? py::list() : py::list(log_); }

namespace {
std::atomic<unsigned long> main_thread_ident{0};  // the interpreter's main thread, noted as a module loads
}  // namespace

bool interpreter_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void park_ending_thread() noexcept {
    const unsigned long main = main_thread_ident.load();
    if (main == 0 || PyThread_get_thread_ident() == main) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void cleanup_noexcept(const std::function<void()>& body) noexcept {
    if (interpreter_ending()) park_ending_thread();
    // The clean-up of a pooled call that fails: no later Ctrl-C cuts it short (see CleanupHeld).
    if (std::uncaught_exceptions() > 0) hold_while_failing();
    try {
        body();
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread as it exits: the unwind may not pass here.
        park_ending_thread();
        std::terminate();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) return;
        // Only the main thread receives Ctrl-C; an interrupt raised in another thread has nowhere to go.
        try {
            py::object threading = py::module_::import("threading");
            if (threading.attr("current_thread")().is(threading.attr("main_thread")())) PyErr_SetInterruptEx(SIGINT);
        } catch (abi::__forced_unwind&) {
            park_ending_thread();
            std::terminate();
        } catch (...) {
        }
    } catch (...) {
    }
}

void leave_context(py::handle manager) noexcept {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const bool interrupted = type && PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt);
    bool came = false;
    auto note = [&] {
        came = came || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
    };
    // Only the main thread runs handlers: elsewhere this does nothing.
    if (PyErr_CheckSignals() != 0) note();
    std::optional<InterruptsHeld> held;
    try {
        held.emplace();
    } catch (py::error_already_set& e) {
        // A Ctrl-C that came just now: signal.signal runs its handler before it installs one.
        e.restore();
        note();
    } catch (abi::__forced_unwind&) {
        park_ending_thread();  // the interpreter ends this thread as it exits (see cleanup_noexcept)
        std::terminate();
    } catch (...) {
    }
    if (interrupted) {
        PyObject* r = PyObject_CallMethod(manager.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    } else {
        cleanup_noexcept([&] { manager.attr("__exit__")(py::none(), py::none(), py::none()); });
    }
    held.reset();  // a Ctrl-C held back meanwhile goes on to the handler before
    if (came && !interrupted) PyErr_SetInterruptEx(SIGINT);
    PyErr_Restore(type, value, trace);
}

namespace {

// Runs a module's registration under tavix._interrupts.kept(): the libraries it loads (statsmodels'
// compiled modules among them) may drop a Ctrl-C that comes meanwhile, and the load then fails with
// the KeyboardInterrupt instead of completing as if none had come. The module that holds the
// helpers of kept() is registered without it.
void init_kept(py::module_& m, void (*init)(py::module_&)) {
    if (py::str(m.attr("__spec__").attr("name")).equal(py::str("tavix._kernels"))) {
        init(m);
        return;
    }
    py::object block = py::module_::import("tavix._interrupts").attr("kept")();
    py::object leave = block.attr("__exit__");
    block.attr("__enter__")();
    try {
        init(m);
    } catch (py::error_already_set& e) {
        // The block may end as interrupted instead (then that error travels); otherwise `e` does.
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        leave(e.type(), e.value(), trace);
        throw;
    } catch (...) {
        cleanup_noexcept([&] { leave(py::none(), py::none(), py::none()); });
        throw;
    }
    leave(py::none(), py::none(), py::none());
}

// Names a value of TAVIX_VECTORS that asks for no level, or for one this processor lacks, once a
// process: every module carries its own copy of this code (and of the kernels' choice), so the mark
// is kept on the message table's module, which all of them share.
void tell_vector_setting() {
    const char* asked = std::getenv("TAVIX_VECTORS");
    const int level = kernels::asked_vector_level(asked);
    if (level == kernels::kVectorsUnset || (level >= 0 && kernels::has_vector_level(level))) return;
    py::object messages = loaded_module("tavix._messages");
    if (py::hasattr(messages, "_vectors_told")) return;
    messages.attr("_vectors_told") = true;
    std::string names;
    for (int l = 0; l < kernels::kVectorLevels; ++l)
        names += std::string(l == 0 ? "" : l + 1 == kernels::kVectorLevels ? " or " : ", ") + kernels::kVectorLevelNames[l];
    const char* runs = kernels::kVectorLevelNames[kernels::vector_level()];
    PyObject* text = PyUnicode_DecodeFSDefault(asked);  // the environment's bytes, as os.environ shows them
    if (!text) throw py::error_already_set();
    const py::object shown = py::repr(py::reinterpret_steal<py::object>(text));
    if (level == kernels::kVectorsUnknown)
        print_line(msgn("vectors_unknown", py::make_tuple(shown, names, runs)));
    else
        print_line(msgn("vectors_lacking", py::make_tuple(shown, runs)));
}

}  // namespace

int exec_module(PyObject* module, void (*init)(py::module_&)) noexcept {
    try {
        if (main_thread_ident.load() == 0)
            main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init_kept(m, init);
            py::detail::cache_completed_module(m);
        }
        tell_vector_setting();
        return 0;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError)) {
            py::raise_from(e, PyExc_ImportError, "initialization failed");
        } else {
            e.restore();
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    } catch (...) {
        py::set_error(PyExc_ImportError, "initialization failed");
    }
    return -1;
}

py::object load_stopper_in(const py::error_already_set& e) {
    py::list seen;
    py::object at = e.value();
    // A chain may loop (an exception its own context): each is looked at once.
    while (at && !at.is_none() && !seen.contains(at)) {
        if (!PyObject_IsInstance(at.ptr(), PyExc_Exception) || PyObject_IsInstance(at.ptr(), PyExc_MemoryError))
            return at;
        seen.append(at);
        py::object cause = at.attr("__cause__");
        at = cause.is_none() ? at.attr("__context__") : cause;
    }
    return py::none();
}

py::object import_from(const char* module, const char* name) {
    py::module_ source = py::module_::import(module);
    PyObject* found = PyObject_GetAttrString(source.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

py::object make_class(py::module_& module, const char* name, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    py::object type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
    py::object cls = type(py::str(name), bases, ns);
    module.attr(name) = cls;
    return cls;
}

bool tables_copy_on_write() {
    py::object pandas = py::module_::import("pandas");
    std::string version = py::str(pandas.attr("__version__"));
    if (version.size() > 1 && (version[1] != '.' || version[0] > '2')) return true;
    return pandas.attr("get_option")("mode.copy_on_write").is(py::bool_(true));
}

py::object columns_view(py::handle table, py::handle names) {
    py::object pandas = py::module_::import("pandas");
    py::object columns = table.attr("columns");
    py::object rows = table.attr("index");
    py::object positions = columns.attr("get_indexer_for")(names);
    const bool plain = py::isinstance(table, pandas.attr("DataFrame")) &&
                       !py::isinstance(columns, pandas.attr("MultiIndex")) &&
                       columns.attr("is_unique").cast<bool>() && rows.attr("is_unique").cast<bool>() &&
                       py::len(positions) > 0 &&
                       !py::bool_(positions.attr("__lt__")(0).attr("any")());
    if (!plain) return table.attr("__getitem__")(names);
    // One column a block, each the table's own column (a view of it): the constructor copies
    // nothing when told not to, and the labels are those that table[names] takes.
    py::dict parts;
    py::object iloc = table.attr("iloc");
    py::ssize_t k = 0;
    for (py::handle at : positions) parts[py::int_(k++)] = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), at)];
    py::object out = pandas.attr("DataFrame")(parts, py::arg("copy") = false);
    out.attr("columns") = columns.attr("take")(positions);
    return out;
}

void write_pickle_atomic(py::handle path, py::handle obj) {
    // One atomic writer for every result file, in src/tavix/_files.py (umask, clean-up, fsync).
    py::module_::import("tavix._files").attr("write_pickle_atomic")(path, obj);
}

std::string float_text(double x) {
    char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

double np_around(double x, int decimals) { return kernels::np_around(x, decimals); }

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

long processor_count() { return py::module_::import("os").attr("cpu_count")().cast<long>(); }

long resolve_cores(py::handle no_cores) {
    const long processors = processor_count();
    if (no_cores.is_none()) return pool_workers(processors, -1);
    // Compared as Python numbers: a count beyond a machine integer asks for every processor too.
    py::object n = py::int_(py::reinterpret_borrow<py::object>(no_cores));
    if (py_compare(n, py::int_(processors), Py_GE)) return processors < 1 ? 1 : processors;
    if (py_compare(n, py::int_(-processors), Py_LE)) return 1;
    long count = n.cast<long>();
    if (count < 0) count = processors + count;
    return pool_workers(count, -1);
}

long pool_workers(long asked, long tasks) {
    // More workers than processors only take turns on them, and a worker without a task only costs
    // its start: a count of thousands would fork until the machine gives out.
    long n = std::min(asked, processor_count());
    if (tasks >= 0) n = std::min(n, tasks);
    return n < 1 ? 1 : n;
}

py::object seeded_generator() {
    constexpr long kShuffleSeed = 0;
    return py::module_::import("numpy").attr("random").attr("default_rng")(kShuffleSeed);
}

py::object seeded_order(py::ssize_t n) { return seeded_generator().attr("permutation")(n); }

const kernels::Pcg64* seeded_pcg64() {
    // The seed is fixed, so the starting state is too: read once, under the GIL. Another thread may
    // read it too while this one runs numpy's code: the first to finish keeps it, and the vector
    // never grows again under a pointer handed out.
    static bool read = false;
    static std::vector<kernels::Pcg64> generator;  // empty: not a PCG64
    if (read) return generator.empty() ? nullptr : &generator.front();
    std::vector<kernels::Pcg64> found;
    try {
        py::object state = seeded_generator().attr("bit_generator").attr("state");
        if (py::str(state["bit_generator"]).cast<std::string>() == "PCG64") {
            py::object inner = state["state"];
            auto halves = [](py::handle value, std::uint64_t& high, std::uint64_t& low) {
                py::int_ whole = py::reinterpret_borrow<py::int_>(value);
                low = PyLong_AsUnsignedLongLongMask(whole.ptr());
                py::object shifted = whole.attr("__rshift__")(64);
                high = PyLong_AsUnsignedLongLongMask(shifted.ptr());
                if (PyErr_Occurred()) throw py::error_already_set();
            };
            std::uint64_t state_high, state_low, inc_high, inc_low;
            halves(inner["state"], state_high, state_low);
            halves(inner["inc"], inc_high, inc_low);
            found.emplace_back(state_high, state_low, inc_high, inc_low, py_truthy(state["has_uint32"]),
                               static_cast<std::uint32_t>(py::int_(state["uinteger"]).cast<std::uint64_t>()));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!read) generator.swap(found);
    read = true;
    return generator.empty() ? nullptr : &generator.front();
}

void match_numpy_sum() {
    py::object np = py::module_::import("numpy");
    const std::size_t buffer = np.attr("getbufsize")().cast<std::size_t>();
    const std::size_t n = 3 * buffer + 5;
    py::array_t<double> probe(static_cast<py::ssize_t>(n));
    double* a = probe.mutable_data();
    // Values of many magnitudes, so that adding them in another grouping rounds differently; a
    // probe on which both groupings agree tells nothing, and the next one is tried.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 8; ++attempt) {
        for (std::size_t i = 0; i < n; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
            a[i] = unit * std::ldexp(1.0, static_cast<int>((state >> 3) % 40) - 20);
        }
        const double by_numpy = np.attr("sum")(probe).cast<double>();
        const double whole = kernels::chunked_pairwise_sum(a, n, 0);
        const double chunked = kernels::chunked_pairwise_sum(a, n, buffer);
        if (whole == chunked) continue;
        kernels::set_numpy_sum_chunk(by_numpy == chunked ? buffer : 0);
        return;
    }
}

std::vector<py::object> unpack_exact(py::handle seq, std::size_t n) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(seq)) {
        if (items.size() == n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() != n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

py::object owned_array(std::vector<double>&& values) {
    if (values.empty()) return py::array_t<double>(0);
    auto* kept = new std::vector<double>(std::move(values));
    py::capsule owner(kept, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(static_cast<py::ssize_t>(kept->size()), kept->data(), owner);
}

namespace {

// pandas reads text into Arrow buffers, and Arrow's own allocator keeps the memory they free (the
// text of the files once the flow holds its texts as objects) for its next buffers: hand it back
// too, where Arrow is loaded at all (it is not imported here for that).
void release_arrow_unused() {
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    PyObject* type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject* arrow = PyImport_GetModule(py::str("pyarrow").ptr())) {
        PyObject* pool = PyObject_CallMethod(arrow, "default_memory_pool", nullptr);
        if (pool) {
            PyObject* done = PyObject_CallMethod(pool, "release_unused", nullptr);
            Py_XDECREF(done);
            Py_DECREF(pool);
        }
        Py_DECREF(arrow);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace

void release_free_memory() {
    release_arrow_unused();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void collect_cycles(int generation) {
    if (!PyGILState_Check()) return;
    PyObject* type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject* gc = PyImport_ImportModule("gc")) {
        PyObject* done = PyObject_CallMethod(gc, "collect", "i", generation);
        Py_XDECREF(done);
        Py_DECREF(gc);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

bool objects_frozen() {
    PyObject* type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    bool frozen = false;
    if (PyObject* gc = PyImport_ImportModule("gc")) {
        if (PyObject* count = PyObject_CallMethod(gc, "get_freeze_count", nullptr)) {
            frozen = PyLong_AsLong(count) > 0;
            Py_DECREF(count);
        }
        Py_DECREF(gc);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return frozen;
}

}  // namespace tvx
