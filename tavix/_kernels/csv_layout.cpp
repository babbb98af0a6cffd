#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "kernels/csv_layout.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// The pieces of a file read on threads of their own into a ring of buffers, so that the copy out of
// the system's cache runs beside the scan instead of before it. A piece is small enough to stay in
// the processor's cache between the read and the scan (reading pieces of some MiB, the copy alone
// cost three times the scan). One thread's copy is slower than the scan of long quoted texts: a
// regular file is read by two threads taking every other piece where the process may run on three
// processors or more (0.013-0.018 s instead of 0.016-0.027 s for 103 MB of them); anything else (a
// pipe) by one, in order.
class PieceReader {
  public:
    static constexpr std::size_t kPiece = std::size_t{1} << 17;
    static constexpr std::int64_t kRing = 6;

    explicit PieceReader(std::FILE* file) : file_(file) {
        for (auto& piece : ring_) piece.resize(kPiece);
        struct stat st;
        const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
        cpu_set_t set;
        const int usable = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
        const int readers = regular && usable >= 3 ? 2 : 1;
        for (int t = 0; t < readers; ++t)
            threads_.emplace_back([this, t, readers, regular] { read_all(t, readers, regular); });
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    ~PieceReader() {
        stop_.store(true, std::memory_order_release);
        for (auto& thread : threads_) thread.join();
    }

    // The next piece, waited for: its bytes, fewer than kPiece at the end of the file (or at an
    // error). Hand it back with done() before asking for the next.
    std::pair<const char*, std::size_t> next() {
        const std::int64_t at = taken_ % kRing;
        while (ready_[at].load(std::memory_order_acquire) != taken_ + 1) std::this_thread::yield();
        if (got_[at] < kPiece) error_ = errors_[at];
        return {ring_[at].data(), got_[at]};
    }
    void done() { scanned_.store(++taken_, std::memory_order_release); }
    int error() const { return error_; }  // errno of a failed read (0: none); after the last piece

  private:
    // Pieces first, first + step, ... until a short one (the end of the file, or an error).
    void read_all(std::int64_t first, std::int64_t step, bool positioned) {
        const int fd = fileno(file_);
        for (std::int64_t i = first;; i += step) {
            while (i - scanned_.load(std::memory_order_acquire) >= kRing) {
                if (stop_.load(std::memory_order_acquire)) return;
                std::this_thread::yield();
            }
            const std::int64_t at = i % kRing;
            errno = 0;
            std::size_t got = 0;
            int error = 0;
            if (positioned) {
                while (got < kPiece) {
                    const ssize_t n = pread(fd, ring_[at].data() + got, kPiece - got,
                                            static_cast<off_t>(i) * static_cast<off_t>(kPiece) + static_cast<off_t>(got));
                    if (n > 0) {
                        got += static_cast<std::size_t>(n);
                    } else if (n == 0) {
                        break;
                    } else if (errno != EINTR) {
                        error = errno ? errno : EIO;
                        break;
                    }
                }
            } else {
                got = std::fread(ring_[at].data(), 1, kPiece, file_);
                if (got < kPiece && std::ferror(file_)) error = errno ? errno : EIO;
            }
            got_[at] = got;
            errors_[at] = error;
            ready_[at].store(i + 1, std::memory_order_release);
            if (got < kPiece) return;
        }
    }
    std::FILE* file_;
    std::vector<char> ring_[kRing];
    std::size_t got_[kRing] = {};
    int errors_[kRing] = {};
    std::atomic<std::int64_t> ready_[kRing] = {};  // the piece a buffer holds, plus one (0: none yet)
    std::atomic<std::int64_t> scanned_{0};
    std::int64_t taken_ = 0;
    std::atomic<bool> stop_{false};
    int error_ = 0;
    std::vector<std::thread> threads_;
};

// The field counts of a CSV file, read without the interpreter (Ctrl-C is looked at every few
// MiB): one pass over the bytes, a fraction of what reading the table costs.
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
    constexpr int kPiecesBetweenSignals = 32;
    int error = 0;
    {
        PieceReader reader(file.get());
        for (bool more = true; more;) {
            {
                tvx::GilReleased unlocked;
                for (int k = 0; k < kPiecesBetweenSignals && more; ++k) {
                    const auto [bytes, got] = reader.next();
                    scan.feed(bytes, got);
                    reader.done();
                    more = got == PieceReader::kPiece;
                }
            }
            tvx::check_signals();  // an interrupt leaves the reader stopped and joined
        }
        error = reader.error();
    }
    if (error) {
        errno = error;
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
