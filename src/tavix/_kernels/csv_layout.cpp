#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "kernels/csv_layout.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;

namespace {

// The pieces of a file read one after another on a thread of their own into a ring of buffers,
// so that the copy out of the system's cache runs beside the scan instead of before it. A piece is
// small enough to stay in the processor's cache between the read and the scan (reading pieces of
// some MiB, the copy alone cost three times the scan). (Two reading threads taking every other
// piece measured no faster on a machine shared with other work, and slower where it was busy.)
class PieceReader {
  public:
    static constexpr std::size_t kPiece = std::size_t{1} << 17;
    static constexpr std::int64_t kRing = 4;

    explicit PieceReader(std::FILE* file) : file_(file) {
        for (auto& piece : ring_) piece.resize(kPiece);
        thread_ = std::thread([this] { read_all(); });
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    ~PieceReader() {
        stop_.store(true, std::memory_order_release);
        wake();
        thread_.join();
    }

    // The next piece, waited for: its bytes, fewer than kPiece at the end of the file (or at an
    // error). Hand it back with done() before asking for the next.
    std::pair<const char*, std::size_t> next() {
        wait_for([this] { return filled_.load(std::memory_order_acquire) > taken_; });
        const std::int64_t at = taken_ % kRing;
        return {ring_[at].data(), got_[at]};
    }
    void done() {
        scanned_.store(++taken_, std::memory_order_release);
        wake();
    }
    int error() const { return error_; }  // errno of a failed read (0: none); after the last piece

  private:
    void read_all() {
        for (std::int64_t i = 0;; ++i) {
            wait_for([&] {
                return i - scanned_.load(std::memory_order_acquire) < kRing || stop_.load(std::memory_order_acquire);
            });
            if (stop_.load(std::memory_order_acquire)) return;
            const std::int64_t at = i % kRing;
            errno = 0;
            got_[at] = std::fread(ring_[at].data(), 1, kPiece, file_);
            if (got_[at] < kPiece && std::ferror(file_)) error_ = errno ? errno : EIO;
            filled_.store(i + 1, std::memory_order_release);
            wake();
            if (got_[at] < kPiece) return;
        }
    }
    // Waits until `done()` holds: a short while spinning (a piece takes some microseconds), then
    // asleep until the other side wakes it. Yielding all along instead cost several times the pass
    // on a machine whose processors were all busy (each hand-over waited for a time slice): 0.14 s
    // against 0.065 s for 103 MB of quoted text, 0.29 s against 0.06 s for 75 MB of numbers.
    template <class Done>
    void wait_for(Done done) {
        for (int k = 0; k < 2000; ++k) {
            if (done()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        changed_.wait(lock, done);
        --sleepers_;
    }
    // Wakes the side asleep after a change of the counts (under the lock, so that a side about to
    // sleep either sees the change or is woken).
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sleepers_) changed_.notify_all();
    }
    std::FILE* file_;
    std::vector<char> ring_[kRing];
    std::size_t got_[kRing] = {};
    std::atomic<std::int64_t> filled_{0}, scanned_{0};
    std::int64_t taken_ = 0;
    std::atomic<bool> stop_{false};
    int error_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleepers_ = 0;  // under mutex_
    std::thread thread_;
};

// The field counts of a CSV file, read without the interpreter (Ctrl-C is looked at every few
// MiB): one pass over the bytes, a fraction of what reading the table costs. With `header_within`
// (>= 0) the pass stops once the header has ended or that many bytes past its start have been
// read without its end, with the counts of the records ended so far. A `stop` given (an event set
// by another thread: the pass runs beside the table's read) is looked at as often as Ctrl-C is,
// and ends the pass early with None.
py::object csv_layout(const py::bytes& path, bool record_fields, std::int64_t header_within, const py::object& stop) {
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
    bool cut_short = false;  // stopped after the header, before the end of the file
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
                    if (more && header_within >= 0 && (!scan.header_open() || scan.header_span() > header_within))
                        more = false, cut_short = true;
                }
            }
            tvx::check_signals();  // an interrupt leaves the reader stopped and joined
            if (!stop.is_none() && stop.attr("is_set")().cast<bool>()) return py::none();
        }
        error = reader.error();
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    const tvx::kernels::CsvLayout out = cut_short ? scan.so_far() : scan.finish();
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
    d["blank_quotes"] = out.blank_quotes;
    d["blank_quote_line"] = out.blank_quote_line;
    d["header_bytes"] = out.header_bytes;
    d["stopped_after_header"] = cut_short;
    if (record_fields) d["record_fields"] = py::cast(fields);
    return d;
}

}  // namespace

void bind_csv_layout(py::module_& m) {
    m.def("csv_layout", &csv_layout, py::arg("path"), py::kw_only(), py::arg("record_fields") = false,
          py::arg("header_within") = -1, py::arg("stop") = py::none(),
          "The layout of the comma-separated file at `path` (bytes): the fields of its header, the data\n"
          "records holding another count (the first one's line and count), those whose extra fields\n"
          "are all empty, the separators the reader drops (one after a skipped line ended by a lone \\r),\n"
          "the records starting with blanks after a lone \\r (which pandas before 3 misreads), those\n"
          "starting with blanks and then a quote (read by where they fall), the header's bytes,\n"
          "and whether the file ends without a line end or inside quotes; with `record_fields`, also the\n"
          "field count of every record, the header first. With `header_within` (>= 0), the pass stops\n"
          "once the header has ended or that many bytes past its start were read without its end: the\n"
          "counts are then those of the records ended so far, `header_bytes` those read of a header not\n"
          "ended (`header_fields` 0), and `stopped_after_header` is true. With `stop` (an event another\n"
          "thread may set), the pass ends early with None once it is set.");
}
