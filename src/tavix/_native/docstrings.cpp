#include "docstrings.hpp"

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

// The binding's record of a function bound with py::cpp_function (methods are found through their
// instance-method wrapper); null for anything else.
py::detail::function_record* record_of(py::handle function) {
    py::handle f = py::detail::get_function(function);
    if (!f || !PyCFunction_Check(f.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(f.ptr());
    return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// A heap type's doc slot is freed by Python with the allocator of its own version (PyMem from 3.13
// on, PyObject before); a debug allocator aborts on a mismatch, and release builds only hide it.
void* doc_slot_alloc(std::size_t size) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyMem_Malloc(size);
#else
    return PyObject_Malloc(size);
#endif
}

void doc_slot_free(void* slot) {
#if PY_VERSION_HEX >= 0x030D0000
    PyMem_Free(slot);
#else
    PyObject_Free(slot);
#endif
}

bool is_literal(const char* text) {
    py::object literal_eval = py::module_::import("ast").attr("literal_eval");
    try {
        literal_eval(py::str(text));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// "(a, b=None, *args, **kwargs)" from the record; `skip_self` leaves out the first parameter (a
// class's signature). `literal` turns false when a default does not read back as a literal, which
// the text-signature parser needs.
std::string parameters(const py::detail::function_record& rec, bool skip_self, bool& literal) {
    std::string out;
    auto add = [&out](const std::string& item) { out += (out.empty() ? "" : ", ") + item; };
    // The records name the parameters that py::arg names (a method of self alone has none).
    const std::size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
    for (std::size_t i = 0; i < named; ++i) {
        if (i == rec.nargs_pos) add(rec.has_args ? "*args" : "*");
        if (i == 0 && skip_self) continue;
        const py::detail::argument_record* a = i < rec.args.size() ? &rec.args[i] : nullptr;
        std::string item = a && a->name ? a->name
                           : i == 0 && rec.is_method ? "self"
                                                     : "arg" + std::to_string(i - rec.is_method);
        if (a && a->descr) {
            item += std::string("=") + a->descr;
            if (!is_literal(a->descr)) literal = false;
        }
        add(item);
        if (rec.nargs_pos_only > 0 && i + 1 == rec.nargs_pos_only) add("/");
    }
    if (rec.has_args && named <= rec.nargs_pos) add("*args");
    if (rec.has_kwargs) add("**kwargs");
    return "(" + out + ")";
}

// Heads `text` with "name(parameters)": as the text signature ("\n--\n\n" after it) where it parses,
// else as the docstring's first line.
std::string headed(const std::string& name, const std::string& params, bool literal, const char* text) {
    return name + params + (literal ? "\n--\n\n" : "\n\n") + text;
}

[[noreturn]] void refuse(py::module_& module, const char* name, const char* why) {
    throw std::runtime_error(std::string("docstring of ") + py::str(module.attr("__name__")).cast<std::string>() +
                             "." + name + ": " + why);
}

void document_function(py::module_& module, const char* name, py::handle function, const char* text) {
    py::detail::function_record* rec = record_of(function);
    if (!rec || !rec->def) refuse(module, name, "not a function of the binding");
    bool literal = true;
    const std::string params = parameters(*rec, false, literal);
    // The text signature must begin with the function's own name (an initializer's internal one).
    const std::string doc = headed(rec->name, params, literal, text);
    std::free(const_cast<char*>(rec->def->ml_doc));
    rec->def->ml_doc = strdup(doc.c_str());
}

void document_class(py::module_& module, const char* name, py::handle cls, const char* text) {
    py::detail::function_record* rec = record_of(py::getattr(cls, "__init__", py::none()));
    if (!rec) refuse(module, name, "a class without an initializer of the binding");
    bool literal = true;
    const std::string params = parameters(*rec, true, literal);
    // A class's text signature is read from its type's own doc slot; __doc__ keeps the plain text.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) refuse(module, name, "not a plain class");
    const std::string doc = headed(name, params, literal, text);
    char* slot = static_cast<char*>(doc_slot_alloc(doc.size() + 1));
    if (!slot) throw std::bad_alloc();
    std::memcpy(slot, doc.c_str(), doc.size() + 1);
    doc_slot_free(const_cast<char*>(type->tp_doc));
    type->tp_doc = slot;
    py::setattr(cls, "__doc__", py::str(literal ? std::string(text) : doc));
}

bool defined_in(py::handle obj, py::module_& module) {
    py::object owner = py::getattr(obj, "__module__", py::none());
    return !owner.is_none() && owner.equal(module.attr("__name__"));
}

// Every other public function of the module and public method of its classes: its text as the
// registration gave it, headed by the signature.
void head_the_others(py::module_& module, const std::set<std::string>& done) {
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        const std::string name = py::str(item.first);
        if (name.empty() || name[0] == '_' || !defined_in(item.second, module)) continue;
        if (PyType_Check(item.second.ptr())) {
            // The class's own methods (a class's __dict__ is a read-only view, not a dict).
            for (py::handle method : item.second.attr("__dict__").attr("items")()) {
                const std::string method_name = py::str(method[py::int_(0)]);
                py::object function = method[py::int_(1)];
                py::detail::function_record* rec = record_of(function);
                if ((method_name[0] == '_' && method_name != "__init__") || !rec) continue;
                if (done.count(name + "." + method_name)) continue;
                document_function(module, method_name.c_str(), function, rec->doc ? rec->doc : "");
            }
        } else if (py::detail::function_record* rec = record_of(item.second); rec && !done.count(name)) {
            document_function(module, name.c_str(), item.second, rec->doc ? rec->doc : "");
        }
    }
}

}  // namespace

void document(py::module_& module, const Doc* docs, std::size_t count) {
    std::set<std::string> done;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = docs[i].name;
        const std::size_t dot = path.find('.');
        py::object owner = module;
        std::string name = path;
        if (dot != std::string::npos) {
            owner = py::getattr(module, path.substr(0, dot).c_str(), py::none());
            name = path.substr(dot + 1);
        }
        py::object target = owner.is_none() ? py::none() : py::getattr(owner, name.c_str(), py::none());
        if (target.is_none()) refuse(module, docs[i].name, "no such name");
        if (PyType_Check(target.ptr())) document_class(module, docs[i].name, target, docs[i].text);
        else document_function(module, docs[i].name, target, docs[i].text);
        done.insert(path);
    }
    head_the_others(module, done);
}

}  // namespace tvx
