#include "kernels/csv_layout.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tvx::kernels {

namespace {

// The bits set in a 16-bit mask (a table: the processors without a popcount instruction, which the
// build targets, would call a library function for each).
constexpr struct BitCounts {
    unsigned char of[256] = {};
    constexpr BitCounts() {
        for (int i = 1; i < 256; ++i) of[i] = static_cast<unsigned char>((i & 1) + of[i / 2]);
    }
} kBitCounts;

inline unsigned bits16(unsigned mask) { return kBitCounts.of[mask & 0xFFu] + kBitCounts.of[(mask >> 8) & 0xFFu]; }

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
        count += bits16(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, seps))));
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

// Whether the reader starts a record at a line starting with `c` without looking further: not at a
// blank (a line of blanks alone is skipped, and blanks before a quote make it a character) nor at
// a line end (a skipped line, or a \r whose next byte matters).
inline bool plain_start(unsigned char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; }

// The bytes of the line at `p` with its \n, where it holds `fields` fields by the reader's rules and
// no carriage return; 0 for any other line, or one not ended within the `n` bytes.
std::size_t one_line(const unsigned char* p, std::size_t n, unsigned char sep, std::int64_t fields) {
    const void* end = std::memchr(p, '\n', n);
    if (!end) return 0;
    const std::size_t len = static_cast<const unsigned char*>(end) - p;
    bool quoted = false, returns = false;
    const std::size_t seps = separators_in(p, len, sep, quoted, returns);
    if (returns || static_cast<std::int64_t>(seps) + 1 < fields) return 0;
    const std::int64_t got = quoted ? fields_of_quoted_line(p, len, sep, seps) : static_cast<std::int64_t>(seps) + 1;
    return got == fields ? len + 1 : 0;
}

// The bytes of one step that matter to a line's count, a bit each: line ends, separators, quotes,
// carriage returns.
struct StepBits {
    std::uint32_t ends, seps, quotes, returns;
};

// The line-by-line count of whole_lines below over steps of W bytes (16 or 32), the bits of each
// step given by `bits_of`; inlined into each step's own function, so that it is built for the
// instructions that step uses. `quiet_steps(at, left)` gives the bytes from `at` (whole steps, fewer
// than `left`) that hold no quote and no line end: inside a quoted field they change nothing, and
// long quoted texts are passed over at that speed instead of through the counting of every step.
// Whether it stopped at `start`, leaving the lines from there to the states (else the bytes past the
// last step remain).
template <int W, class BitsOf, class QuietSteps>
__attribute__((always_inline)) inline bool whole_lines_by(const unsigned char* p, std::size_t n,
                                                                  std::int64_t fields, std::int64_t& count,
                                                                  std::size_t& start, BitsOf bits_of,
                                                                  QuietSteps quiet_steps) {
    constexpr std::uint32_t kAll = W == 32 ? 0xFFFFFFFFu : 0xFFFFu;
    const auto set_in = [](std::uint32_t x) -> std::int64_t {
        if constexpr (W == 32) return __builtin_popcount(x);
        else return bits16(x);
    };
    // for each bit, whether an odd count of bits is set up to it (itself included)
    const auto odd_up_to = [](std::uint32_t x) {
        x ^= x << 1;
        x ^= x << 2;
        x ^= x << 4;
        x ^= x << 8;
        if constexpr (W == 32) x ^= x << 16;
        return x & kAll;
    };
    std::int64_t line_seps = 0;  // separators of the line being looked at, before k
    // The byte before k: inside quotes, a separator or a line end outside them, a closing quote.
    std::uint32_t in_quotes = 0, after_sep = 0, after_end = 1, after_close = 0;
    std::size_t k = 0;
    for (; k + W <= n; k += W) {
        const StepBits b = bits_of(p + k);
        std::uint32_t nl = b.ends, sp = b.seps, odd = b.returns, close = 0;
        if (b.quotes | in_quotes) {
            const std::uint32_t inside = odd_up_to(b.quotes) ^ (in_quotes ? kAll : 0u);  // opening quotes included
            const std::uint32_t open = b.quotes & inside;
            close = b.quotes & ~inside;
            const std::uint32_t allowed = (((sp & ~inside) << 1 | (nl & ~inside) << 1 | close << 1) & kAll) |
                                          after_sep | after_end | after_close;
            odd |= (open & ~allowed) | (nl & inside);
            nl &= ~inside;
            sp &= ~inside;
            in_quotes = inside >> (W - 1);
        }
        after_sep = sp >> (W - 1);
        after_end = nl >> (W - 1);
        after_close = close >> (W - 1);
        std::uint32_t done = 0;  // the bits of lines ended in this step
        for (; nl; nl &= nl - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(nl));
            const std::uint32_t line_bits = ((std::uint32_t{1} << at) - 1) & ~done;
            if ((odd & line_bits) || line_seps + set_in(sp & line_bits) + 1 != fields) return true;
            ++count;
            start = k + at + 1;
            line_seps = 0;
            if (start < n && !plain_start(p[start])) return true;
            done = static_cast<std::uint32_t>((std::uint64_t{2} << at) - 1);
        }
        const std::uint32_t rest = kAll & ~done;
        line_seps += set_in(sp & rest);
        if ((odd & rest) || line_seps + 1 > fields) return true;
        if (in_quotes && k + 2 * W <= n) {
            const std::size_t quiet = quiet_steps(p + k + W, n - k - W);
            if (quiet) {
                k += quiet;
                after_sep = after_end = after_close = 0;
            }
        }
    }
    return start < k;  // a line going on past the last step: the states read it
}

#if defined(__SSE2__)
bool whole_lines_sse2(const unsigned char* p, std::size_t n, unsigned char sep, std::int64_t fields,
                             std::int64_t& count, std::size_t& start) {
    const __m128i ends = _mm_set1_epi8('\n'), seps = _mm_set1_epi8(static_cast<char>(sep));
    const __m128i quotes = _mm_set1_epi8('"'), returns = _mm_set1_epi8('\r');
    return whole_lines_by<16>(
        p, n, fields, count, start,
        [&](const unsigned char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const auto bits = [&](__m128i c) { return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))); };
            return StepBits{bits(ends), bits(seps), bits(quotes), bits(returns)};
        },
        [&](const unsigned char* at, std::size_t left) {
            std::size_t k = 0;
            for (; k + 16 <= left; k += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
                const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, ends), _mm_cmpeq_epi8(v, quotes)),
                                                 _mm_cmpeq_epi8(v, returns));
                if (_mm_movemask_epi8(hit)) break;
            }
            return k;
        });
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,popcnt"))) bool whole_lines_avx2(const unsigned char* p, std::size_t n,
                                                                    unsigned char sep, std::int64_t fields,
                                                                    std::int64_t& count, std::size_t& start) {
    const __m256i ends = _mm256_set1_epi8('\n'), seps = _mm256_set1_epi8(static_cast<char>(sep));
    const __m256i quotes = _mm256_set1_epi8('"'), returns = _mm256_set1_epi8('\r');
    const auto hits = [&](const unsigned char* at) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, ends), _mm256_cmpeq_epi8(v, quotes)),
                               _mm256_cmpeq_epi8(v, returns));
    };
    return whole_lines_by<32>(
        p, n, fields, count, start,
        [&](const unsigned char* at) __attribute__((target("avx2"))) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            return StepBits{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ends))),
                            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, seps))),
                            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quotes))),
                            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, returns)))};
        },
        [&](const unsigned char* at, std::size_t left) __attribute__((target("avx2"))) {
            std::size_t k = 0;
            for (; k + 64 <= left; k += 64)  // two steps a test
                if (!_mm256_testz_si256(_mm256_or_si256(hits(at + k), hits(at + k + 32)), _mm256_set1_epi8(-1))) break;
            for (; k + 32 <= left; k += 32)
                if (!_mm256_testz_si256(hits(at + k), _mm256_set1_epi8(-1))) break;
            return k;
        });
}
#endif

// The whole lines from `p` on that start a record plainly and hold `fields` fields, each ended by a
// \n, without a carriage return (the bulk of any file): their bytes, and in `count` how many. The
// bytes are looked at a step of 16 or 32 at a time (by `level`): line ends, separators and quotes
// at once, each quote taken to open or close a quoted field in turn. That is the reader's rule as
// long as every quote taken to open one stands at the start of a field (after a separator or a line
// end) or right after a closing quote (a "" inside quotes); a line where one does not, or holding a
// line end inside quotes, is left to the states.
std::size_t whole_lines(int level, const unsigned char* p, std::size_t n, unsigned char sep, std::int64_t fields,
                        std::int64_t& count) {
    count = 0;
    std::size_t start = 0;  // where the line being looked at starts
    if (n == 0 || !plain_start(p[0])) return 0;
    bool stopped = false;
#if defined(__GNUC__) && defined(__x86_64__)
    if (level >= kAvx2) stopped = whole_lines_avx2(p, n, sep, fields, count, start);
#endif
#if defined(__SSE2__)
    if (level == kSse2) stopped = whole_lines_sse2(p, n, sep, fields, count, start);
#endif
    if (stopped) return start;
    // the last bytes, fewer than a step (all of them, one line at a time, at the first level)
    while (start < n) {
        const std::size_t used = one_line(p + start, n - start, sep, fields);
        if (!used) break;
        ++count;
        start += used;
        if (start < n && !plain_start(p[start])) break;
    }
    return start;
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
    if (record_fields_) record_fields_->push_back(fields_);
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

void CsvLayoutScan::drop_separator() {
    if (out_.dropped_separators++ == 0) out_.dropped_separator_line = line_;
}

void CsvLayoutScan::unquoted(char c) {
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
        state_ = State::InField;
        field_filled_ = true;
    }
}

namespace {
const char kMark[3] = {'\xef', '\xbb', '\xbf'};  // the UTF-8 byte-order mark
}  // namespace

void CsvLayoutScan::feed(const char* bytes, std::size_t n) {
    if (n == 0) return;
    any_byte_ = true;
    last_byte_ = bytes[n - 1];
    if (mark_bytes_ >= 0) {
        // The reader takes a byte-order mark at the very start for no character, a part of one for
        // text; the mark may come in pieces.
        std::size_t k = 0;
        while (k < n && mark_bytes_ < 3 && bytes[k] == kMark[mark_bytes_]) ++k, ++mark_bytes_;
        if (mark_bytes_ < 3 && k == n) return;  // the next piece tells
        const int matched = mark_bytes_;
        mark_bytes_ = -1;
        if (matched < 3) scan(kMark, static_cast<std::size_t>(matched));  // bytes[0, k) among them
        scan(bytes + k, n - k);
        return;
    }
    scan(bytes, n);
}

void CsvLayoutScan::scan(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (header_open_) [[unlikely]]
            note_header(scanned_ + static_cast<std::int64_t>(i));
        // Whole lines at the start of a record, each plainly holding the header's count, are
        // counted at once; any other goes through the states below.
        if (state_ == State::RecordStart && out_.header_fields > 0) {
            std::int64_t count = 0;
            i += whole_lines(level_, reinterpret_cast<const unsigned char*>(bytes + i), n - i, static_cast<unsigned char>(sep_),
                             out_.header_fields, count);
            if (count) {
                out_.records += count;
                line_ += count;
                out_.last_line = line_ - 1;
                if (record_fields_) record_fields_->insert(record_fields_->end(), count, out_.header_fields);
            }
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
            if (c != '\n' && after_cr_ != State::InQuotes) lone_return_line_ = line_;
            state_ = after_cr_;
            if (c == '\n') {  // \r\n: one line end
                if (state_ == State::SkippedLineEnd) state_ = State::RecordStart;
                continue;
            }
        }
        switch (state_) {
            case State::SkippedLineEnd:
                state_ = State::RecordStart;
                if (c == sep_) {  // set aside by the reader: dropped, unless blanks and more follow
                    state_ = State::SetAside;
                    continue;
                }
                [[fallthrough]];
            case State::RecordStart:
            case State::BlankLine:
            case State::SetAside:
            case State::BlanksAfterSetAside: {
                const bool set_aside = state_ == State::SetAside || state_ == State::BlanksAfterSetAside;
                if (c == '\n' || c == '\r') {  // a blank line (or one of blanks alone): skipped
                    if (set_aside) drop_separator();
                    ++line_;
                    state_ = State::RecordStart;
                    if (c == '\r') {
                        after_cr_ = State::SkippedLineEnd;
                        state_ = State::AfterCr;
                    }
                    continue;
                }
                if ((c == ' ' || c == '\t') && c != sep_) {
                    state_ = set_aside ? State::BlanksAfterSetAside : State::BlankLine;
                    continue;
                }
                if (state_ == State::BlankLine || state_ == State::BlanksAfterSetAside) {
                    // The reader goes back to the line's start: the blanks are the first field's
                    // characters (the second's, after a separator set aside), so a quote is one too.
                    if (lone_return_line_ == line_ && out_.blank_starts_after_return++ == 0)
                        out_.blank_start_after_return_line = line_;
                    if (c == '"' && out_.blank_quotes++ == 0) out_.blank_quote_line = line_;
                    start_record();
                    if (state_ == State::BlanksAfterSetAside) end_field();
                    field_filled_ = true;
                    unquoted(c);
                    continue;
                }
                if (state_ == State::SetAside) drop_separator();
                start_record();
            }
                [[fallthrough]];
            case State::FieldStart:
                if (c == '"') {
                    field_filled_ = true;
                    state_ = State::InQuotes;
                    continue;
                }
                [[fallthrough]];
            case State::InField:
                unquoted(c);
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
                unquoted(c);  // the quotes closed: the field goes on unquoted
                continue;
            case State::AfterCr:
                continue;  // not reached: resolved above
        }
    }
    scanned_ += static_cast<std::int64_t>(n);
    if (header_open_) note_header(scanned_);
}

void CsvLayoutScan::note_header(std::int64_t at) {
    if (out_.header_fields > 0) {
        out_.header_bytes = at - header_start_;
        header_open_ = false;
    } else if (!in_record_) {
        header_start_ = at;
    }
}

CsvLayout CsvLayoutScan::finish() {
    if (mark_bytes_ > 0) scan(kMark, static_cast<std::size_t>(mark_bytes_));  // a part of a mark: text
    mark_bytes_ = -1;
    if (state_ == State::SetAside || state_ == State::BlanksAfterSetAside) drop_separator();
    if (state_ == State::AfterCr) state_ = after_cr_;
    out_.ends_in_quotes = state_ == State::InQuotes;
    out_.ends_without_line_end = any_byte_ && last_byte_ != '\n' && last_byte_ != '\r' && in_record_;
    if (in_record_) end_record();
    if (header_open_) note_header(scanned_);
    return out_;
}

}  // namespace tvx::kernels
