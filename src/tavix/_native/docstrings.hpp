// Docstrings of the modules' functions, classes and methods, each headed by the signature that
// `inspect.signature` and `help` read: the parameters' names and defaults as the binding declares
// them, so the text never repeats (and never contradicts) what the registration says.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tvx {

namespace py = pybind11;

// The docstring of a module function ("freq_cut"), a plain class ("CardFlow") or a method of one
// ("CardFlow.start"): what it is for, its parameters and what it returns. A class's signature is its
// `__init__`'s without self.
struct Doc {
    const char* name;
    const char* text;
};

// Gives each named object of `module` its docstring, headed by "name(parameters)" and, where every
// default is a literal, the marker that makes the line its text signature; every other public
// function and method of the module keeps the text its registration gave, under the same heading.
// Raises RuntimeError for a name the module lacks or an object that is no function of the binding,
// so a stale entry fails the import instead of leaving a name undocumented. Called at the end of a
// module's registration.
void document(py::module_& module, const Doc* docs, std::size_t count);

template <std::size_t N>
void document(py::module_& module, const Doc (&docs)[N]) {
    document(module, docs, N);
}

}  // namespace tvx
