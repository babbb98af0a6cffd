#include "kernels/csv_layout.hpp"

namespace tvx::kernels {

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
    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        any_byte_ = true;
        last_byte_ = c;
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
