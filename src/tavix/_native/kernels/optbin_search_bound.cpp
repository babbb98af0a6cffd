#include "kernels/optbin_search_bound.hpp"

#include "kernels/vector_levels.hpp"

#include <algorithm>

// AVX2 and not AVX-512: the divider does not take more lanes per cycle in the wider registers,
// and the AVX-512 version measured slower on the whole.
//
// Built with -ffp-contract=off (see CMakeLists.txt): a product followed by a difference stays two
// rounded operations in every lane, as in the one-at-a-time formulas, also where the vector units
// could fuse them.

namespace tvx::kernels {

namespace {

void terms_plain(const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t from,
                 std::size_t n, const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound) {
    for (std::size_t i = from; i < n; ++i) {
        const double c = cnt[i] - base_cnt, e = ev[i] - base_ev;
        key[i] = s.dir * (e / c);
        bucket[i] = key_bucket(key[i], s);
        iv_bound[i] = bin_iv_bound(e, c, s.per_event, s.per_unevent);
    }
}

#ifdef TVX_X86_VECTORS

// The terms of four bins at a time, lane by lane the one-at-a-time formulas.
struct TermsAvx2 {
    __m256d dir, lo, scale, top, zero, floor, per_e, per_u, small, large, inf, cnt_0, ev_0, third, half, up_to, next_term;

    __attribute__((target("avx2"))) TermsAvx2(const BoundScale& s, double base_cnt, double base_ev)
        : dir(_mm256_set1_pd(s.dir)), lo(_mm256_set1_pd(s.lo)), scale(_mm256_set1_pd(s.scale)),
          top(_mm256_set1_pd(s.top)), zero(_mm256_setzero_pd()), floor(_mm256_set1_pd(0.001)),
          per_e(_mm256_set1_pd(s.per_event)), per_u(_mm256_set1_pd(s.per_unevent)), small(_mm256_set1_pd(1e-100)),
          large(_mm256_set1_pd(1e100)), inf(_mm256_set1_pd(std::numeric_limits<double>::infinity())),
          cnt_0(_mm256_set1_pd(base_cnt)), ev_0(_mm256_set1_pd(base_ev)), third(_mm256_set1_pd(kThird)),
          half(_mm256_set1_pd(0.5)), up_to(_mm256_set1_pd(kNextUpTo)), next_term(_mm256_set1_pd(kNextTerm)) {}

    // The bins of cnt[0..4) and ev[0..4) less the bases: their counts c, events e, keys and
    // buckets. The bucket: min and max take their second operand on a NaN or equal zeros, so a key
    // past the top (or not a number) lands in the top bucket and one at or below lo (-0 included)
    // in bucket 0, as key_bucket; in between the truncation is key_bucket's.
    __attribute__((target("avx2"), always_inline)) inline void keys(const double* cnt, const double* ev, __m256d& c,
                                                                    __m256d& e, __m256d& key,
                                                                    __m128i& bucket) const {
        c = _mm256_sub_pd(_mm256_loadu_pd(cnt), cnt_0);
        e = _mm256_sub_pd(_mm256_loadu_pd(ev), ev_0);
        key = _mm256_mul_pd(dir, _mm256_div_pd(e, c));
        const __m256d at = _mm256_max_pd(_mm256_min_pd(_mm256_mul_pd(_mm256_sub_pd(key, lo), scale), top), zero);
        bucket = _mm256_cvttpd_epi32(at);
    }

    // bin_iv_bound's last lines, of shares pe and pu in range (in the other lanes some number,
    // which the callers do not take).
    __attribute__((target("avx2"), always_inline)) inline __m256d iv_bound_of(__m256d pe, __m256d pu) const {
        const __m256d d = _mm256_sub_pd(pe, pu);
        const __m256d g = _mm256_sqrt_pd(_mm256_mul_pd(pe, pu));
        const __m256d sum = _mm256_add_pd(pe, pu);
        const __m256d h = _mm256_sub_pd(_mm256_mul_pd(sum, half), g);
        const __m256d next = _mm256_and_pd(_mm256_cmp_pd(sum, _mm256_mul_pd(up_to, g), _CMP_LE_OQ),
                                           _mm256_mul_pd(_mm256_mul_pd(h, h), next_term));
        const __m256d mean = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(g, _mm256_add_pd(g, sum)), third), next);
        return _mm256_div_pd(_mm256_mul_pd(d, d), _mm256_sqrt_pd(mean));
    }

    // bin_iv_bound of the bins of counts c and events e.
    __attribute__((target("avx2"), always_inline)) inline __m256d bound(__m256d c, __m256d e) const {
        const __m256d be = _mm256_blendv_pd(e, floor, _mm256_cmp_pd(e, zero, _CMP_EQ_OQ));
        const __m256d u = _mm256_sub_pd(c, e);
        const __m256d bu = _mm256_blendv_pd(u, floor, _mm256_cmp_pd(u, zero, _CMP_EQ_OQ));
        const __m256d pe = _mm256_mul_pd(be, per_e), pu = _mm256_mul_pd(bu, per_u);
        const __m256d ok = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(pe, small, _CMP_GE_OQ), _mm256_cmp_pd(pe, large, _CMP_LE_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(pu, small, _CMP_GE_OQ), _mm256_cmp_pd(pu, large, _CMP_LE_OQ)));
        return _mm256_blendv_pd(inf, iv_bound_of(pe, pu), ok);
    }

    // bound, where the shares of every lane taken as they are (no 0 replaced by 0.001) lie in
    // range: a share in range is not 0, so bound replaces no 0 and finds every share in range, and
    // the two agree bit for bit; false, with `b` not set, where some lane's do not (a bin without
    // events or non-events, shares far out). min and max take their second operand on a NaN: the
    // lower end is NaN with pe, the upper with pu, and either fails. Four fewer compares and three
    // fewer blends a group than bound, which took about a fifteenth of the time of a row of the table.
    __attribute__((target("avx2"), always_inline)) inline bool bound_in_range(__m256d c, __m256d e,
                                                                              __m256d& b) const {
        const __m256d pe = _mm256_mul_pd(e, per_e), pu = _mm256_mul_pd(_mm256_sub_pd(c, e), per_u);
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(_mm256_min_pd(pu, pe), small, _CMP_GE_OQ),
                                               _mm256_cmp_pd(_mm256_max_pd(pe, pu), large, _CMP_LE_OQ));
        if (_mm256_movemask_pd(in_range) != 0xF) return false;
        b = iv_bound_of(pe, pu);
        return true;
    }

    // The terms of the bins of cnt[0..4) and ev[0..4) less the bases.
    __attribute__((target("avx2"), always_inline)) inline void at(const double* cnt, const double* ev, __m256d& key,
                                                                  __m128i& bucket, __m256d& iv_bound) const {
        __m256d c, e;
        keys(cnt, ev, c, e, key, bucket);
        if (!bound_in_range(c, e, iv_bound)) iv_bound = bound(c, e);
    }
};

__attribute__((target("avx2"))) void terms_avx2(const double* cnt, const double* ev, double base_cnt,
                                                double base_ev, std::size_t n, const BoundScale& s, double* key,
                                                std::int32_t* bucket, double* iv_bound) {
    const TermsAvx2 terms(s, base_cnt, base_ev);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d k, iv;
        __m128i b;
        terms.at(cnt + i, ev + i, k, b, iv);
        _mm256_storeu_pd(key + i, k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + i), b);
        _mm256_storeu_pd(iv_bound + i, iv);
    }
    terms_plain(cnt, ev, base_cnt, base_ev, i, n, s, key, bucket, iv_bound);
}

#endif

constexpr double kNone = -std::numeric_limits<double>::infinity();

// The tables of bucket maxima of a row, one a lane in every other group of four ends (row_avx2).
constexpr std::size_t kLaneTables = 8;

// One row of the bound's table: the ends d = from + i (i < n) of one node, their counts and events
// as bound_terms takes them; left and reach start at `from` (left's rows `stride` apart).
struct BoundRow {
    const double* cnt;
    const double* ev;
    double base_cnt, base_ev;
    std::size_t n;
    const double* left;
    std::size_t stride;
    const double* reach;
    double gain;
    bool from_start;  // an end whose rate (dir * key) lies below the gain is skipped
};

// One end d of the walk, of terms key, bucket and iv_bound, into `maxima` and `top_key`.
inline void take_end(const BoundRow& r, const BoundScale& s, std::size_t d, double key, std::int32_t bucket,
                     double iv_bound, double* maxima, double& top_key) {
    if (r.from_start && s.dir * key < r.gain) return;
    if (r.reach[d] - key >= r.gain) top_key = std::max(top_key, key);
    const std::size_t k = static_cast<std::size_t>(bucket);
    maxima[k] = std::max(maxima[k], iv_bound + r.left[k * r.stride + d]);
}

// The walk over one row: maxima[k] gets the largest bin_iv_bound + left over the ends of bucket k
// (-inf where none; a sum that is not a number, -inf plus +inf, counts as none), and the result is
// the largest key of the ends whose reach lies at least the gain above it. Every sum is +0 or more
// or -inf (bounds and the table's entries never are -0), and the zero keys of one table share
// their sign (events and counts are differences of running sums, never -0), so each maximum is
// one number whatever the order its candidates are taken in.
double row_plain(const BoundRow& r, const BoundScale& s, double* maxima) {
    constexpr std::size_t kChunk = 256;
    double key[kChunk], iv[kChunk];
    std::int32_t bucket[kChunk];
    std::fill(maxima, maxima + kBoundBuckets, kNone);
    double top_key = kNone;
    for (std::size_t at = 0; at < r.n; at += kChunk) {
        const std::size_t m = std::min(kChunk, r.n - at);
        terms_plain(r.cnt + at, r.ev + at, r.base_cnt, r.base_ev, 0, m, s, key, bucket, iv);
        for (std::size_t i = 0; i < m; ++i) take_end(r, s, at + i, key[i], bucket[i], iv[i], maxima, top_key);
    }
    return top_key;
}

#ifdef TVX_X86_VECTORS

// Four ends from i on, their terms as terms_avx2 and each end into the table of bucket maxima of
// its lane, lane_table[t], as take_end. max(x, m) takes x only where x > m, as std::max(m, x), a NaN
// x left out; an end not taken counts with a bound of -inf, whose sum is -inf or NaN, never taken.
template <bool kFromStart>
__attribute__((target("avx2"), always_inline)) inline void row_group(const BoundRow& r, const TermsAvx2& terms,
                                                                     std::size_t i,
                                                                     double (*lane_table)[kBoundBuckets],
                                                                     __m256d& top_key, __m128i& low, __m128i& high) {
    const __m256d none = _mm256_set1_pd(kNone), gain = _mm256_set1_pd(r.gain);
    __m256d k, iv_bound;
    __m128i lanes_bucket;
    terms.at(r.cnt + i, r.ev + i, k, lanes_bucket, iv_bound);
    alignas(16) std::int32_t bucket[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(bucket), lanes_bucket);
    low = _mm_min_epi32(low, lanes_bucket);
    high = _mm_max_epi32(high, lanes_bucket);
    __m256d reached = _mm256_cmp_pd(_mm256_sub_pd(_mm256_loadu_pd(r.reach + i), k), gain, _CMP_GE_OQ);
    if (kFromStart) {
        const __m256d taken = _mm256_cmp_pd(_mm256_mul_pd(terms.dir, k), gain, _CMP_NLT_UQ);
        reached = _mm256_and_pd(taken, reached);
        iv_bound = _mm256_blendv_pd(none, iv_bound, taken);
    }
    top_key = _mm256_max_pd(_mm256_blendv_pd(none, k, reached), top_key);
    alignas(32) double iv[4];
    _mm256_store_pd(iv, iv_bound);
    for (std::size_t t = 0; t < 4; ++t) {
        const std::size_t kk = static_cast<std::size_t>(bucket[t]);
        lane_table[t][kk] = std::max(lane_table[t][kk], iv[t] + r.left[kk * r.stride + i + t]);
    }
}

// row_plain four ends at a time, the terms and the walk in one pass with no branch but the rarely
// taken one of bound_in_range, so that the walk overlaps the divisions of the next ends (in two
// passes the walk took about as long as the terms). Each of the eight tables of bucket maxima takes
// the ends of one lane in every other group of four: neighbouring ends, mostly in one bucket, then
// do not wait for each other's stores (with four tables, each read back right after its own store,
// the row took a tenth longer). Runs of four ends in one bucket, read from the table with one load,
// were too rare to pay for their branch: the running rates of neighbouring ends often step across a
// bucket's edge and back. Made once for the rows without the test at the start (all but one) and
// once for the row with it. The tables come in all -inf and are left so: only the buckets from the
// least to the greatest one the row's ends fall into are merged into `maxima` and cleared again
// (the rest of `maxima` is -inf): the ends of a row of a few hundred mostly fall into 10 to 25 of
// the 64 buckets, and clearing and merging all eight tables for every row took a few percent of the
// table's time.
template <bool kFromStart>
__attribute__((target("avx2"))) double row_avx2(const BoundRow& row, const BoundScale& s,
                                                double (*table)[kBoundBuckets], double* maxima) {
    const BoundRow r = row;  // a copy of its own, which the stores into the tables cannot change
    const TermsAvx2 terms(s, r.base_cnt, r.base_ev);
    __m256d top_key = _mm256_set1_pd(kNone);
    __m128i low = _mm_set1_epi32(static_cast<std::int32_t>(kBoundBuckets - 1)), high = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= r.n; i += 8) {
        row_group<kFromStart>(r, terms, i, table, top_key, low, high);
        row_group<kFromStart>(r, terms, i + 4, table + 4, top_key, low, high);
    }
    if (i + 4 <= r.n) {
        row_group<kFromStart>(r, terms, i, table, top_key, low, high);
        i += 4;
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, top_key);
    double top_one = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    double key[4], iv[4];
    std::int32_t bucket[4];
    const std::size_t rest = r.n - i;
    terms_plain(r.cnt + i, r.ev + i, r.base_cnt, r.base_ev, 0, rest, s, key, bucket, iv);
    alignas(16) std::int32_t lows[4], highs[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
    std::int32_t least = std::min(std::min(lows[0], lows[1]), std::min(lows[2], lows[3]));
    std::int32_t greatest = std::max(std::max(highs[0], highs[1]), std::max(highs[2], highs[3]));
    for (std::size_t t = 0; t < rest; ++t) {
        take_end(r, s, i + t, key[t], bucket[t], iv[t], table[0], top_one);
        least = std::min(least, bucket[t]);
        greatest = std::max(greatest, bucket[t]);
    }
    // Whole groups of four buckets, one load each; the buckets around the range are -inf in every table.
    const std::size_t from = static_cast<std::size_t>(least) & ~std::size_t{3};
    const std::size_t to = (static_cast<std::size_t>(greatest) + 4) & ~std::size_t{3};
    const __m256d none = _mm256_set1_pd(kNone);
    for (std::size_t k = 0; k < from; k += 4) _mm256_storeu_pd(maxima + k, none);
    for (std::size_t k = from; k < to; k += 4) {
        __m256d m = _mm256_load_pd(table[0] + k);
        _mm256_store_pd(table[0] + k, none);
        for (std::size_t t = 1; t < kLaneTables; ++t) {
            m = _mm256_max_pd(_mm256_load_pd(table[t] + k), m);
            _mm256_store_pd(table[t] + k, none);
        }
        _mm256_storeu_pd(maxima + k, m);
    }
    for (std::size_t k = to; k < kBoundBuckets; k += 4) _mm256_storeu_pd(maxima + k, none);
    return top_one;
}

#endif


}  // namespace

bool bound_terms_on(int level, const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                    const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound) {
    if (!has_vector_level(level)) return false;
#ifdef TVX_X86_VECTORS
    if (level >= kAvx2) terms_avx2(cnt, ev, base_cnt, base_ev, n, s, key, bucket, iv_bound);
    else
#endif
        terms_plain(cnt, ev, base_cnt, base_ev, 0, n, s, key, bucket, iv_bound);
    return true;
}

bool bound_table_on(int level, const BoundTableInput& in, const BoundScale& s,
                    const std::function<bool(std::size_t)>& keep_going, std::vector<double>& left,
                    std::vector<double>& reach, bool& finished) {
    if (!has_vector_level(level)) return false;
    finished = false;
    const std::size_t M = in.nodes;
    const std::vector<bool>& complete = *in.complete;
    left.assign(M * kBoundBuckets, kNone);
    reach.assign(M, kNone);
    for (std::size_t c = 0; c < M; ++c)
        if (complete[c]) {
            for (std::size_t k = 0; k < kBoundBuckets; ++k) left[k * M + c] = 0.0;
            reach[c] = std::numeric_limits<double>::infinity();
        }
    std::vector<double> row_cnt, row_ev;
    if (!in.cnt) {
        row_cnt.resize(M);
        row_ev.resize(M);
    }
    double maxima[kBoundBuckets];
#ifdef TVX_X86_VECTORS
    alignas(32) double lane_tables[kLaneTables][kBoundBuckets];
    std::fill(&lane_tables[0][0], &lane_tables[0][0] + kLaneTables * kBoundBuckets, kNone);
#endif
    for (std::size_t c = M - 1; c-- > 0;) {
        if (complete[c]) continue;
        if (!keep_going(M - c)) return true;
        const std::size_t from = in.first[c], n = M - from;
        BoundRow r{in.cnt ? in.cnt + from : row_cnt.data(),
                   in.cnt ? in.ev + from : row_ev.data(),
                   in.cnt ? in.cnt[c] : 0.0,
                   in.cnt ? in.ev[c] : 0.0,
                   n,
                   left.data() + from,
                   M,
                   reach.data() + from,
                   in.gain,
                   c == 0 && in.gain_at_start};
        if (!in.cnt) in.rows(c, from, n, row_cnt.data(), row_ev.data());
#ifdef TVX_X86_VECTORS
        if (level >= kAvx2)
            reach[c] = r.from_start ? row_avx2<true>(r, s, lane_tables, maxima)
                                    : row_avx2<false>(r, s, lane_tables, maxima);
        else
#endif
            reach[c] = row_plain(r, s, maxima);
        // The running maxima down the buckets: a walk on from bucket k may take a bin of any bucket above.
        double rest = kNone;
        for (std::size_t k = kBoundBuckets; k-- > 0;) {
            rest = std::max(rest, maxima[k]);
            left[k * M + c] = rest;
        }
    }
    finished = true;
    return true;
}

bool bound_table(const BoundTableInput& in, const BoundScale& s, const std::function<bool(std::size_t)>& keep_going,
                 std::vector<double>& left, std::vector<double>& reach) {
    bool finished = false;
    bound_table_on(vector_level(), in, s, keep_going, left, reach, finished);
    return finished;
}

void bound_terms(const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                 const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound) {
    bound_terms_on(vector_level(), cnt, ev, base_cnt, base_ev, n, s, key, bucket, iv_bound);
}

}  // namespace tvx::kernels
