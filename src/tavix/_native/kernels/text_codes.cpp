#include "kernels/text_codes.hpp"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx::kernels {

namespace {

// Runs body(lo, hi) over [0, n) in blocks of `block`, handed out to up to `threads` threads as they
// ask (the blocks' costs differ: texts differ in length).
template <class Body>
void in_blocks(std::int64_t n, std::int64_t block, int threads, Body body) {
    if (threads <= 1 || n <= block) {
        body(std::int64_t{0}, n);
        return;
    }
    std::atomic<std::int64_t> next{0};
    const auto work = [&] {
        for (std::int64_t lo; (lo = next.fetch_add(block)) < n;) body(lo, std::min(n, lo + block));
    };
    std::vector<std::thread> helpers;
    const std::int64_t useful = (n + block - 1) / block;
    for (int t = 1; t < threads && t < useful; ++t) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
}

inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint64_t load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A hash of the bytes, 16 a step (the table compares the bytes themselves on a match).
std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    std::uint64_t h = mix(n ^ k0, k1);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) h = mix(load64(p + k) ^ k1, load64(p + k + 8) ^ h);
    const std::size_t left = n - k;
    std::uint64_t a = 0, b = 0;
    if (left >= 8) {
        a = load64(p + k);
        b = load64(p + n - 8);
    } else if (left >= 4) {
        a = load32(p + k);
        b = load32(p + n - 4);
    } else if (left > 0) {
        a = (std::uint64_t{p[k]} << 16) | (std::uint64_t{p[k + left / 2]} << 8) | p[n - 1];
    }
    return mix(a ^ k2 ^ h, b ^ k1);
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Where the texts of a column without a byte of text (empty texts alone) point: a row's bytes are
// null for a missing value only.
const unsigned char kNoBytes[1] = {0};

// A row's bytes (null for a missing value) and their count.
struct RowBytes {
    const unsigned char* at;
    std::size_t size;
};

RowBytes row_bytes(const TextChunk& chunk, std::int64_t i) {
    i += chunk.first;
    if (chunk.valid && !((chunk.valid[i >> 3] >> (i & 7)) & 1)) return {nullptr, 0};
    const auto offset = [&chunk](std::int64_t k) -> std::int64_t {
        return chunk.wide_offsets ? static_cast<const std::int64_t*>(chunk.offsets)[k]
                                  : static_cast<const std::int32_t*>(chunk.offsets)[k];
    };
    const std::int64_t from = offset(i);
    // a column without a byte of text (empty texts alone) has no buffer for them
    return {(chunk.bytes ? chunk.bytes : kNoBytes) + from, static_cast<std::size_t>(offset(i + 1) - from)};
}

// Calls body(row, bytes) for the rows [lo, hi) of the column, in order; `starts` holds the first row
// of each chunk, and the row count last.
template <class Body>
void rows_in(const std::vector<TextChunk>& chunks, const std::vector<std::int64_t>& starts, std::int64_t lo,
             std::int64_t hi, Body body) {
    std::size_t c = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
    for (std::int64_t row = lo; row < hi; ++c) {
        const std::int64_t end = std::min(hi, starts[c + 1]);
        for (; row < end; ++row) body(row, row_bytes(chunks[c], row - starts[c]));
    }
}

}  // namespace

TextCodes text_codes(const std::vector<TextChunk>& chunks, int threads) {
    std::vector<std::int64_t> starts{0};
    for (const auto& chunk : chunks) starts.push_back(starts.back() + chunk.length);
    const std::int64_t rows = starts.back();
    // Each row's hash, on several threads (the bytes are looked up again as the texts are numbered:
    // arrays of them would take twice the memory of the codes, for a moment, on long columns).
    std::vector<std::uint64_t> hash(static_cast<std::size_t>(rows));
    in_blocks(rows, 1 << 14, threads, [&](std::int64_t lo, std::int64_t hi) {
        rows_in(chunks, starts, lo, hi, [&](std::int64_t row, RowBytes text) {
            if (text.at) hash[row] = hash_bytes(text.at, text.size);
        });
    });
    // The distinct texts in order of first appearance: open addressing, the table grown at half full.
    TextCodes out;
    out.codes.resize(static_cast<std::size_t>(rows));
    std::vector<std::int64_t> slots(64, -1);
    std::vector<std::uint64_t> text_hash;
    std::size_t mask = slots.size() - 1;
    rows_in(chunks, starts, 0, rows, [&](std::int64_t i, RowBytes text) {
        if (!text.at) {
            out.codes[i] = -1;
            return;
        }
        const std::uint64_t h = hash[i];
        std::size_t s = h & mask;
        for (;; s = (s + 1) & mask) {
            const std::int64_t k = slots[s];
            if (k < 0) break;
            if (text_hash[k] == h && out.text_bytes[k] == text.size && std::memcmp(out.text[k], text.at, text.size) == 0)
                break;
        }
        if (slots[s] >= 0) {
            out.codes[i] = slots[s];
            return;
        }
        const auto k = static_cast<std::int64_t>(out.text.size());
        slots[s] = k;
        out.codes[i] = k;
        out.text.push_back(text.at);
        out.text_bytes.push_back(text.size);
        text_hash.push_back(h);
        if (2 * out.text.size() > slots.size()) {
            slots.assign(slots.size() * 2, -1);
            mask = slots.size() - 1;
            for (std::size_t t = 0; t < text_hash.size(); ++t) {
                std::size_t r = text_hash[t] & mask;
                while (slots[r] >= 0) r = (r + 1) & mask;
                slots[r] = static_cast<std::int64_t>(t);
            }
        }
    });
    return out;
}

Utf8Shape utf8_shape(const unsigned char* p, std::size_t n, int level) {
    // In well-formed UTF-8 the code points are the bytes that do not continue one (10xxxxxx), and the
    // largest lead byte tells the range of the largest code point: below 0x80 ASCII, up to 0xc3
    // Latin-1, below 0xf0 the basic plane, else above it. Whether the bytes are well-formed is
    // looked at as they are decoded.
    std::int64_t continuing = 0;
    unsigned top = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(static_cast<char>(0xc0));
    __m128i highest = _mm_setzero_si128();
    while (level >= kSse2 && k + 16 <= n) {
        // byte counters of 255 steps at most, summed before they could wrap
        __m128i counts = _mm_setzero_si128();
        for (int step = 0; step < 255 && k + 16 <= n; ++step, k += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, below));  // 0x80-0xbf: signed below 0xc0
            highest = _mm_max_epu8(highest, v);
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        continuing += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    alignas(16) unsigned char lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), highest);
    for (unsigned char lane : lanes) top = lane > top ? lane : top;
#endif
    for (; k < n; ++k) {
        continuing += (p[k] & 0xc0) == 0x80;
        if (p[k] > top) top = p[k];
    }
    Utf8Shape shape;
    shape.chars = static_cast<std::int64_t>(n) - continuing;
    shape.max_char = top < 0x80 ? 0x7f : top <= 0xc3 ? 0xff : top < 0xf0 ? 0xffff : 0x10ffff;
    return shape;
}

namespace {

// Writes the code points of `p` to `out`, at most `room`; whether the bytes were well-formed UTF-8
// (sequences as the Unicode standard lists them: no overlong forms, no surrogates, nothing above
// U+10FFFF) of exactly `room` code points.
template <class Unit>
bool decode_as(const unsigned char* p, std::size_t n, Unit* out, std::int64_t room) {
    Unit* const end = out + room;
    std::size_t k = 0;
    while (k < n) {
        if (k + 8 <= n && end - out >= 8 && !(load64(p + k) & kHighBits)) {  // a run of plain ASCII
            if constexpr (sizeof(Unit) == 1) {
                std::memcpy(out, p + k, 8);
                out += 8;
            } else {
                for (int j = 0; j < 8; ++j) *out++ = p[k + j];
            }
            k += 8;
            continue;
        }
        if (out == end) return false;
        const unsigned c = p[k];
        if (c < 0x80) {
            *out++ = static_cast<Unit>(c);
            ++k;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xbf;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3, cp = c & 0x0f;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4, cp = c & 0x07;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (k + len > n || p[k + 1] < lo || p[k + 1] > hi) return false;
        cp = (cp << 6) | (p[k + 1] & 0x3f);
        for (std::size_t j = 2; j < len; ++j) {
            if ((p[k + j] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[k + j] & 0x3f);
        }
        if constexpr (sizeof(Unit) < 4)
            if (cp >= (std::uint32_t{1} << (8 * sizeof(Unit)))) return false;
        *out++ = static_cast<Unit>(cp);
        k += len;
    }
    return out == end;
}

}  // namespace

std::vector<Utf8Shape> utf8_shapes(const TextCodes& codes, int threads, int level) {
    std::vector<Utf8Shape> shapes(codes.text.size());
    in_blocks(static_cast<std::int64_t>(shapes.size()), 256, threads, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t k = lo; k < hi; ++k) shapes[k] = utf8_shape(codes.text[k], codes.text_bytes[k], level);
    });
    return shapes;
}

std::vector<std::int64_t> utf8_decode_all(const TextCodes& codes, const std::vector<Utf8Shape>& shapes,
                                          const std::vector<void*>& out, const std::vector<int>& width, int threads) {
    std::vector<char> ill(out.size(), 0);
    in_blocks(static_cast<std::int64_t>(out.size()), 256, threads, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t k = lo; k < hi; ++k) {
            if (!out[k]) continue;
            const unsigned char* p = codes.text[k];
            const std::size_t n = codes.text_bytes[k];
            const std::int64_t room = shapes[k].chars;
            bool ok;
            if (width[k] == 1) ok = decode_as(p, n, static_cast<std::uint8_t*>(out[k]), room);
            else if (width[k] == 2) ok = decode_as(p, n, static_cast<std::uint16_t*>(out[k]), room);
            else ok = decode_as(p, n, static_cast<std::uint32_t*>(out[k]), room);
            ill[k] = !ok;
        }
    });
    std::vector<std::int64_t> ill_formed;
    for (std::size_t k = 0; k < ill.size(); ++k)
        if (ill[k]) ill_formed.push_back(static_cast<std::int64_t>(k));
    return ill_formed;
}

}  // namespace tvx::kernels
