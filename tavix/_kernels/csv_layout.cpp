#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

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
// every few MiB): one pass over the bytes, a fraction of what reading the table costs. The pieces
// are small enough to stay in the processor's cache between the read and the scan (larger ones
// make the copy out of the system's cache cost twice the scan).
py::dict csv_layout(const py::bytes& path, bool record_fields) {
    const std::string name = path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!file) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::vector<std::int64_t> fields;
    tvx::kernels::CsvLayoutScan scan(',', record_fields ? &fields : nullptr);
    constexpr std::size_t kPiece = std::size_t{1} << 16, kPiecesBetweenSignals = 64;
    std::vector<char> piece(kPiece);
    for (bool more = true; more;) {
        {
            tvx::GilReleased unlocked;
            for (std::size_t k = 0; k < kPiecesBetweenSignals && more; ++k) {
                const std::size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
                scan.feed(piece.data(), got);
                more = got == piece.size();
            }
        }
        tvx::check_signals();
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
    d["dropped_separators"] = out.dropped_separators;
    d["dropped_separator_line"] = out.dropped_separator_line;
    d["blank_starts_after_return"] = out.blank_starts_after_return;
    d["blank_start_after_return_line"] = out.blank_start_after_return_line;
    if (record_fields) d["record_fields"] = py::cast(fields);
    return d;
}

}  // namespace

void bind_csv_layout(py::module_& m) {
    m.def("csv_layout", &csv_layout, py::arg("path"), py::kw_only(), py::arg("record_fields") = false,
          "The layout of the comma-separated file at `path` (bytes): the fields of its header, the data\n"
          "records holding another count (the first one's line and count), those whose extra fields\n"
          "are all empty, the separators the reader drops (one after a skipped line ended by a lone \\r),\n"
          "the records starting with blanks after a lone \\r (which pandas before 3 misreads),\n"
          "and whether the file ends without a line end or inside quotes; with `record_fields`, also the\n"
          "field count of every record, the header first.");
}
