// Native kernels exposed to the Python-level siblings of the package (Tool and friends), so that
// they share one implementation with the modules instead of keeping a copy in Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>
#include <cstdint>

#include "bindings.hpp"
#include "kernels/vector_levels.hpp"
#include "kernels/widened_labels.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

TVX_MODULE(_kernels, m) {
    m.doc() = "Shared native kernels of tavix";
    tvx::match_numpy_sum();
    // Thin wrappers over the shared helpers, used by the Python siblings and by the tests.
    m.def("float_text", &tvx::float_text, py::arg("x"));
    m.def("np_around", &tvx::np_around, py::arg("x"), py::arg("decimals"));
    m.def("resolve_cores", [](py::object n) { return tvx::resolve_cores(n); }, py::arg("no_cores"));
    m.def("write_pickle_atomic", [](py::object path, py::object obj) { tvx::write_pickle_atomic(path, obj); },
          py::arg("path"), py::arg("obj"));

    // The hook of tavix._interrupts: a KeyboardInterrupt of the main thread that the interpreter
    // could not raise comes again at the main thread's next check; anything else goes to `previous`.
    // Native, as Python code here would run the handler again at once, inside the hook, and lose it.
    m.def(
        "interrupt_keeping_hook",
        [](py::object previous) {
            return py::cpp_function(
                [previous](py::object unraisable) {
                    py::object threading = py::module_::import("threading");
                    const bool main = threading.attr("current_thread")().is(threading.attr("main_thread")());
                    if (main && PyErr_GivenExceptionMatches(unraisable.attr("exc_value").ptr(),
                                                            PyExc_KeyboardInterrupt)) {
                        PyErr_SetInterruptEx(SIGINT);
                        return;
                    }
                    previous(unraisable);
                },
                py::name("interrupt_keeping_hook"));
        },
        py::arg("previous"));

    // The SIGINT handler of tavix._interrupts: calls `previous`, and notes in the list `came` a
    // KeyboardInterrupt it raises before it travels on. Native, so that the interruption's traceback
    // shows where it came, not this wrapper.
    m.def(
        "interrupt_noting_handler",
        [](py::object previous, py::list came) {
            return py::cpp_function(
                [previous, came](py::object signum, py::object frame) mutable -> py::object {
                    try {
                        return previous(signum, frame);
                    } catch (py::error_already_set& e) {
                        if (e.matches(PyExc_KeyboardInterrupt)) tvx::cleanup_noexcept([&] { came.append(true); });
                        throw;
                    }
                },
                py::name("interrupt_noting_handler"));
        },
        py::arg("previous"), py::arg("came"));
    m.def("check_signals", &tvx::check_signals);
    m.def(
        "vector_level", [] { return tvx::kernels::kVectorLevelNames[tvx::kernels::vector_level()]; },
        "The level the kernels of this process run at, by the name TAVIX_VECTORS gives it.");

    // The native draw of numpy's seeded sample, in numpy's order (None where numpy draws it itself),
    // so that the tests hold it against numpy's own choice.
    m.def(
        "seeded_sample",
        [](std::uint64_t n, std::uint64_t size) -> py::object {
            const tvx::kernels::Pcg64* generator = tvx::seeded_pcg64();
            if (!generator || !tvx::kernels::tail_shuffled(n, size)) return py::none();
            tvx::kernels::TailSample sample(*generator, n, size);
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(size));
            std::int64_t* o = out.mutable_data();
            std::uint64_t position, k = size;
            // Settled from the sample's last place to its first.
            while (sample.next(position)) o[--k] = static_cast<std::int64_t>(position);
            return std::move(out);
        },
        py::arg("n"), py::arg("size"));

    // The rule that matches a widened bin label back to the bin it was (the stability index uses it).
    m.def("earlier_label_of", &tvx::kernels::earlier_label_of, py::arg("own"), py::arg("earlier"),
          "For each label of `own`, the position in `earlier` of the label it stands for: the same text,\n"
          "else the one interval that differs from it only at a widened outer bound; -1 for none.");

    bind_special_values(m);

    bind_categories(m);

    bind_distribution(m);

    bind_csv_layout(m);

    bind_text_objects(m);
}
