#include "kernels/csv_layout.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx::kernels {

namespace {

// The separators in the `len` bytes at `p`, and whether a quote (`quoted`) or a carriage return
// (`returns`) is among them, 16 bytes a step where the processor has SSE2 (every x86-64 one).
std::size_t separators_in(const unsigned char* p, std::size_t len, unsigned char sep, bool& quoted, bool& returns) {
    std::size_t count = 0;
    unsigned quote_bits = 0, return_bits = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i seps = _mm_set1_epi8(static_cast<char>(sep));
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i crs = _mm_set1_epi8('\r');
    for (; k + 16 <= len; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        count += static_cast<std::size_t>(__builtin_popcount(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, seps)))));
        quote_bits |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quotes)));
        return_bits |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, crs)));
    }
#endif
    for (; k < len; ++k) {
        const unsigned char c = p[k];
        count += c == sep;
        quote_bits |= static_cast<unsigned>(c == '"');
        return_bits |= static_cast<unsigned>(c == '\r');
    }
    quoted = quote_bits != 0;
    returns = return_bits != 0;
    return count;
}

// The fields of a line holding quotes whose every quoted field is plain ("B, C": opened at the
// start of a field, closed at its end, no "" inside), the `seps` separators of the line less those
// inside quotes; -1 for any other line (a quote inside a field, a "" or a quoted field spanning
// lines), which the general path reads.
std::int64_t fields_of_quoted_line(const unsigned char* p, std::size_t len, unsigned char sep, std::size_t seps) {
    std::size_t inside = 0, k = 0;
    while (const void* q = std::memchr(p + k, '"', len - k)) {
        const std::size_t open = static_cast<const unsigned char*>(q) - p;
        if (open > 0 && p[open - 1] != sep) return -1;
        const void* q2 = open + 1 < len ? std::memchr(p + open + 1, '"', len - open - 1) : nullptr;
        if (!q2) return -1;
        const std::size_t close = static_cast<const unsigned char*>(q2) - p;
        if (close + 1 < len && p[close + 1] != sep) return -1;
        bool quoted = false, returns = false;
        inside += separators_in(p + open + 1, close - open - 1, sep, quoted, returns);
        k = close + 1;
        if (k >= len) break;
    }
    return static_cast<std::int64_t>(seps - inside) + 1;
}

}  // namespace

void CsvLayoutScan::start_record() {
    in_record_ = true;
    fields_ = 0;
    field_filled_ = false;
    extra_filled_ = false;
    out_.last_line = line_;
}

void CsvLayoutScan::end_field() {
    if (field_filled_ && out_.header_fields > 0 && fields_ >= out_.header_fields) extra_filled_ = true;
    ++fields_;
    field_filled_ = false;
}

void CsvLayoutScan::end_record() {
    end_field();
    in_record_ = false;
    if (out_.header_fields == 0) {
        out_.header_fields = fields_;
        return;
    }
    ++out_.records;
    if (fields_ == out_.header_fields) return;
    if (fields_ > out_.header_fields && !extra_filled_) {
        if (out_.empty_extra_rows++ == 0) out_.empty_extra_line = out_.last_line;
        if (fields_ > out_.most_fields) out_.most_fields = fields_;
        return;
    }
    if (out_.uneven_rows++ == 0) {
        out_.uneven_line = out_.last_line;
        out_.uneven_fields = fields_;
    }
}

void CsvLayoutScan::feed(const char* bytes, std::size_t n) {
    if (n == 0) return;
    any_byte_ = true;
    last_byte_ = bytes[n - 1];
    for (std::size_t i = 0; i < n; ++i) {
        // A whole line at the start of a record, without carriage returns and holding the header's
        // count, is counted at once; any other goes through the states below.
        while (state_ == State::RecordStart && out_.header_fields > 0 && i < n && bytes[i] != ' ' &&
               bytes[i] != '\t' && bytes[i] != '\n') {
            const void* end = std::memchr(bytes + i, '\n', n - i);
            if (!end) break;
            const std::size_t len = static_cast<const char*>(end) - (bytes + i);
            bool quoted = false, returns = false;
            const auto* line = reinterpret_cast<const unsigned char*>(bytes + i);
            const auto sep = static_cast<unsigned char>(sep_);
            const std::size_t seps = separators_in(line, len, sep, quoted, returns);
            if (returns || static_cast<std::int64_t>(seps) + 1 < out_.header_fields) break;
            if (quoted ? fields_of_quoted_line(line, len, sep, seps) != out_.header_fields
                       : static_cast<std::int64_t>(seps) + 1 != out_.header_fields)
                break;
            out_.last_line = line_++;
            ++out_.records;
            i += len + 1;
        }
        if (i == n) break;
        // The bytes inside a field are passed over in a tight loop: only separators, line ends and
        // quotes change the state.
        if (state_ == State::InField) {
            const std::size_t start = i;
            while (i < n && !ends_field_[static_cast<unsigned char>(bytes[i])]) ++i;
            if (i > start) field_filled_ = true;
            if (i == n) break;
        } else if (state_ == State::InQuotes) {
            while (i < n && !ends_quoted_run_[static_cast<unsigned char>(bytes[i])]) ++i;
            if (i == n) break;
        }
        const char c = bytes[i];
        if (state_ == State::AfterCr) {
            state_ = after_cr_;
            if (c == '\n') continue;  // \r\n: one line end
        }
        switch (state_) {
            case State::RecordStart:
            case State::BlankLine:
                if (c == '\n' || c == '\r') {  // a blank line (or one of blanks alone): skipped
                    ++line_;
                    state_ = State::RecordStart;
                    if (c == '\r') {
                        after_cr_ = State::RecordStart;
                        state_ = State::AfterCr;
                    }
                    continue;
                }
                if ((c == ' ' || c == '\t') && c != sep_) {
                    state_ = State::BlankLine;
                    continue;
                }
                start_record();
                state_ = State::FieldStart;
                [[fallthrough]];
            case State::FieldStart:
                if (c == '"') {
                    field_filled_ = true;
                    state_ = State::InQuotes;
                    continue;
                }
                state_ = State::InField;
                [[fallthrough]];
            case State::InField:
                if (c == sep_) {
                    end_field();
                    state_ = State::FieldStart;
                } else if (c == '\n' || c == '\r') {
                    end_record();
                    ++line_;
                    state_ = State::RecordStart;
                    if (c == '\r') {
                        after_cr_ = State::RecordStart;
                        state_ = State::AfterCr;
                    }
                } else {
                    field_filled_ = true;
                }
                continue;
            case State::InQuotes:
                if (c == '"') {
                    state_ = State::QuoteInQuotes;
                } else if (c == '\n') {
                    ++line_;
                } else if (c == '\r') {
                    ++line_;
                    after_cr_ = State::InQuotes;
                    state_ = State::AfterCr;
                }
                continue;
            case State::QuoteInQuotes:
                if (c == '"') {  // "" inside quotes: a quote character
                    state_ = State::InQuotes;
                    continue;
                }
                state_ = State::InField;  // the quotes closed: the field goes on unquoted
                if (c == sep_ || c == '\n' || c == '\r') {
                    // handled as in an unquoted field
                    if (c == sep_) {
                        end_field();
                        state_ = State::FieldStart;
                    } else {
                        end_record();
                        ++line_;
                        state_ = State::RecordStart;
                        if (c == '\r') {
                            after_cr_ = State::RecordStart;
                            state_ = State::AfterCr;
                        }
                    }
                }
                continue;
            case State::AfterCr:
                continue;  // not reached: resolved above
        }
    }
}

CsvLayout CsvLayoutScan::finish() {
    if (state_ == State::AfterCr) state_ = after_cr_;
    out_.ends_in_quotes = state_ == State::InQuotes;
    out_.ends_without_line_end = any_byte_ && last_byte_ != '\n' && last_byte_ != '\r' && in_record_;
    if (in_record_) end_record();
    return out_;
}

}  // namespace tvx::kernels
