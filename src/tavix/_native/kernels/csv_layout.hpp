// The layout of a comma-separated file as the data-file reader (pandas' C reader, with the options
// the loader gives it) tokenizes it: how many fields each record holds, looked at in one pass over
// the bytes, so that a row the reader would shift, pad or cut is found before it is read. The
// reader's rules: a UTF-8 byte-order mark at the very start is no character; a line ends at \n,
// \r\n or \r; lines empty or of blanks (spaces, tabs) alone are skipped; a double quote opens a
// quoted field only at the start of a field, and "" inside one is a quote. Two of its rules are
// not what a writer means: blanks starting a line are characters of the line's first field, so a
// quote after them is a plain character ('  "Smith, J"' is two fields); and after a skipped line
// ended by a lone \r, a separator that follows is dropped (the next row's fields move one place
// left, or the row is skipped as blank), which is counted here as such, unless blanks follow it and
// then more than a line end (the reader goes back to the line's start and reads it as written).
// pandas before 3 goes back past a lone \r there, and misreads: such lines are counted too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kernels/vector_levels.hpp"

namespace tvx::kernels {

// What one pass found. Lines are counted from 1 as a text editor shows them; a record's line is
// the line it starts on.
struct CsvLayout {
    std::int64_t header_fields = 0;  // fields of the first record, the header (0: no record)
    std::int64_t records = 0;        // data records after the header
    // Data records holding other than header_fields fields (ones whose extra fields are all empty
    // aside): how many, and the first of them.
    std::int64_t uneven_rows = 0, uneven_line = 0, uneven_fields = 0;
    // Data records holding more fields than the header, every extra field empty (a separator ending
    // the row): how many, the first of them, and the most fields of any.
    std::int64_t empty_extra_rows = 0, empty_extra_line = 0, most_fields = 0;
    // Separators the reader drops (one starting the line after a skipped line ended by a lone \r):
    // how many, and the line of the first.
    std::int64_t dropped_separators = 0, dropped_separator_line = 0;
    // Records starting with blanks (or a separator set aside and blanks) on a line after a lone \r,
    // which pandas before 3 misreads (it goes back past that \r for the line's start): how many,
    // and the line of the first.
    std::int64_t blank_starts_after_return = 0, blank_start_after_return_line = 0;
    // Records whose line starts with blanks and then a quote (after a separator set aside, too): the
    // reader goes back to the line's start only within the piece it holds (256 KiB), so such a line
    // reads as written, or with a quoted field opened after the blanks it dropped, by where it falls.
    // How many, and the line of the first.
    std::int64_t blank_quotes = 0, blank_quote_line = 0;
    // The bytes from the start of the first record, the header, to its line end (to the end of the
    // file where it has none); after a byte-order mark.
    std::int64_t header_bytes = 0;
    std::int64_t last_line = 0;         // the line the last record starts on
    bool ends_without_line_end = false;  // the last record is not followed by a line end
    bool ends_in_quotes = false;         // the file ends inside a quoted field (opened on last_line)
};

// Feeds the bytes of one file, in pieces of any size, in order; finish() after the last piece.
// With `record_fields` given, the field count of every record (the header first) is appended to it.
// `level` (a VectorLevel) is how many bytes a step the bulk of the lines is looked at: every level
// gives the same counts.
class CsvLayoutScan {
  public:
    explicit CsvLayoutScan(char separator = ',', std::vector<std::int64_t>* record_fields = nullptr,
                           int level = vector_level())
        : sep_(separator), level_(level), record_fields_(record_fields) {
        for (unsigned char c : {static_cast<unsigned char>(separator), static_cast<unsigned char>('\n'),
                                static_cast<unsigned char>('\r')})
            ends_field_[c] = true;
        for (unsigned char c : {'"', '\n', '\r'}) ends_quoted_run_[c] = true;
    }
    void feed(const char* bytes, std::size_t n);
    CsvLayout finish();
    // For a pass that only wants the header: whether the header has not ended yet, the bytes fed
    // since its start (or the start of the line before it), and the counts of the records ended so
    // far (the one under way left out), with the bytes of a header not ended yet as its bytes.
    bool header_open() const { return header_open_; }
    std::int64_t header_span() const { return scanned_ - header_start_; }
    CsvLayout so_far() const {
        CsvLayout out = out_;
        if (header_open_) out.header_bytes = header_span();
        return out;
    }

  private:
    // SkippedLineEnd: after the \r ending a skipped line, where a \n completes the line end and a
    // separator is set aside; SetAside: after such a separator, dropped unless blanks follow it and
    // then more than a line end (the reader then goes back to the line's start);
    // BlanksAfterSetAside: after those blanks.
    enum class State {
        RecordStart, BlankLine, FieldStart, InField, InQuotes, QuoteInQuotes, AfterCr, SkippedLineEnd, SetAside,
        BlanksAfterSetAside
    };
    void scan(const char* bytes, std::size_t n);
    void end_field();
    void end_record();
    void start_record();
    void unquoted(char c);  // a character of an unquoted field (or what ends it)
    void drop_separator();  // counts a separator the reader drops
    void note_header(std::int64_t at);  // at the byte `at` of the scan: the header's start, or its end
    char sep_;
    int level_;
    std::vector<std::int64_t>* record_fields_;
    bool ends_field_[256] = {};       // the bytes an unquoted field stops at
    bool ends_quoted_run_[256] = {};  // the bytes a run inside quotes stops at
    State state_ = State::RecordStart;
    State after_cr_ = State::RecordStart;  // where a \r leads unless a \n follows
    int mark_bytes_ = 0;              // bytes of a byte-order mark matched at the start (-1: past it)
    std::int64_t line_ = 1;
    std::int64_t lone_return_line_ = 0;  // the last line begun right after a lone \r outside quotes
    std::int64_t fields_ = 0;         // fields ended so far in the current record
    bool field_filled_ = false;       // the current field holds a character
    bool extra_filled_ = false;       // a field past the header's count holds a character
    bool in_record_ = false;
    bool any_byte_ = false;
    char last_byte_ = 0;
    bool header_open_ = true;        // the header has not ended yet (its bytes are counted)
    std::int64_t scanned_ = 0;       // bytes passed to scan() before the current call
    std::int64_t header_start_ = 0;  // where the header (or the line before it) starts
    CsvLayout out_;
};

}  // namespace tvx::kernels
