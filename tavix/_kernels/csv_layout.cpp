#include <pybind11/pybind11.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "kernels/csv_layout.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// The field counts of a CSV file, read in pieces without the interpreter (Ctrl-C is looked at
// between pieces): one pass over the bytes, a fraction of what reading the table costs.
py::dict csv_layout(const py::bytes& path) {
    const std::string name = path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!file) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    tvx::kernels::CsvLayoutScan scan;
    std::vector<char> piece(std::size_t{1} << 22);
    for (;;) {
        std::size_t got;
        {
            tvx::GilReleased unlocked;
            got = std::fread(piece.data(), 1, piece.size(), file.get());
            scan.feed(piece.data(), got);
        }
        tvx::check_signals();
        if (got < piece.size()) break;
    }
    if (std::ferror(file.get())) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    const tvx::kernels::CsvLayout out = scan.finish();
    py::dict d;
    d["header_fields"] = out.header_fields;
    d["records"] = out.records;
    d["uneven_rows"] = out.uneven_rows;
    d["uneven_line"] = out.uneven_line;
    d["uneven_fields"] = out.uneven_fields;
    d["empty_extra_rows"] = out.empty_extra_rows;
    d["empty_extra_line"] = out.empty_extra_line;
    d["most_fields"] = out.most_fields;
    d["last_line"] = out.last_line;
    d["ends_without_line_end"] = out.ends_without_line_end;
    d["ends_in_quotes"] = out.ends_in_quotes;
    return d;
}

}  // namespace

void bind_csv_layout(py::module_& m) {
    m.def("csv_layout", &csv_layout, py::arg("path"),
          "The layout of the comma-separated file at `path` (bytes): the fields of its header, the data\n"
          "records holding another count (the first one's line and count), those whose extra fields\n"
          "are all empty, and whether the file ends without a line end or inside quotes.");
}
