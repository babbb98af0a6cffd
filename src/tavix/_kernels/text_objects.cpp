#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sched.h>

#include <algorithm>
#include <vector>

#include "bindings.hpp"
#include "kernels/text_codes.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// The processors this process may run on, at most four: the hashing and the decoding are bound by
// the memory's speed, and a few threads reach it.
int text_threads(std::int64_t bytes) {
    if (bytes < (std::int64_t{1} << 22)) return 1;
    cpu_set_t set;
    const int usable = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(usable, 1, 4);
}

// A column of texts in Arrow's layout as an array of text objects, one object per distinct text
// (the rows of a text share it) and `missing` for each missing value: what converting every row on
// its own gives, without an object of each row and without the interpreter for the bulk of it.
py::array text_objects(const py::list& chunks, const py::object& missing) {
    std::vector<py::buffer_info> held;  // the buffers stay exported while they are read
    std::vector<tvx::kernels::TextChunk> parts;
    std::int64_t bytes = 0;
    for (py::handle item : chunks) {
        const auto chunk = py::reinterpret_borrow<py::tuple>(item);
        tvx::kernels::TextChunk part;
        const auto pointer = [&held](py::handle buffer) -> const void* {
            if (buffer.is_none()) return nullptr;
            held.push_back(py::reinterpret_borrow<py::buffer>(buffer).request());
            return held.back().size ? held.back().ptr : nullptr;
        };
        held.reserve(held.size() + 3);
        part.valid = static_cast<const std::uint8_t*>(pointer(chunk[0]));
        part.offsets = pointer(chunk[1]);
        part.bytes = static_cast<const unsigned char*>(pointer(chunk[2]));
        part.first = chunk[3].cast<std::int64_t>();
        part.length = chunk[4].cast<std::int64_t>();
        part.wide_offsets = chunk[5].cast<bool>();
        if (!chunk[2].is_none()) bytes += static_cast<std::int64_t>(held.back().size);
        if (part.length > 0 && !part.offsets) throw py::value_error("a text chunk without offsets");
        parts.push_back(part);
    }
    const int threads = text_threads(bytes);
    tvx::kernels::TextCodes codes;
    std::vector<tvx::kernels::Utf8Shape> shapes;
    {
        tvx::GilReleased unlocked;
        codes = tvx::kernels::text_codes(parts, threads);
        shapes = tvx::kernels::utf8_shapes(codes, threads);
    }
    // The objects are made here and filled outside the interpreter: no other thread sees them yet.
    const std::size_t distinct = codes.text.size();
    std::vector<py::object> texts(distinct);
    std::vector<void*> out(distinct, nullptr);
    std::vector<int> width(distinct, 1);
    for (std::size_t k = 0; k < distinct; ++k) {
        const auto& shape = shapes[k];
        const char* at = reinterpret_cast<const char*>(codes.text[k]);
        // A text of one character or none is the interpreter's shared object for it, as its decoder
        // gives.
        if (shape.chars <= 1) {
            PyObject* text = PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(codes.text_bytes[k]), "strict");
            if (!text) throw py::error_already_set();
            texts[k] = py::reinterpret_steal<py::object>(text);
            continue;
        }
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(shape.chars), static_cast<Py_UCS4>(shape.max_char));
        if (!text) throw py::error_already_set();
        texts[k] = py::reinterpret_steal<py::object>(text);
        out[k] = PyUnicode_DATA(text);
        width[k] = static_cast<int>(PyUnicode_KIND(text));
    }
    std::vector<std::int64_t> ill_formed;
    {
        tvx::GilReleased unlocked;
        ill_formed = tvx::kernels::utf8_decode_all(codes, shapes, out, width, threads);
    }
    for (const std::int64_t k : ill_formed) {  // the decoder's own words for bytes that are not UTF-8
        texts[k] = py::object();
        const char* at = reinterpret_cast<const char*>(codes.text[k]);
        PyObject* text = PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(codes.text_bytes[k]), "strict");
        if (!text) throw py::error_already_set();
        texts[k] = py::reinterpret_steal<py::object>(text);
    }
    const auto rows = static_cast<py::ssize_t>(codes.codes.size());
    py::array values(py::dtype("O"), std::vector<py::ssize_t>{rows});
    auto** slot = static_cast<PyObject**>(values.mutable_data());
    for (py::ssize_t i = 0; i < rows; ++i) {
        const std::int64_t k = codes.codes[i];
        PyObject* value = k < 0 ? missing.ptr() : texts[k].ptr();
        Py_INCREF(value);
        Py_XSETREF(slot[i], value);
    }
    return values;
}

}  // namespace

void bind_text_objects(py::module_& m) {
    m.def("text_objects", &text_objects, py::arg("chunks"), py::arg("missing"),
          "The texts of a column in Arrow's layout, given as its chunks (validity buffer or None, offsets\n"
          "buffer, data buffer, offset, length, whether the offsets are 64-bit), as an object array: one\n"
          "text object per distinct text, shared by its rows, and `missing` for each missing value.");
}
