#include "kernels/optbin_search_bound.hpp"

#include "kernels/vector_levels.hpp"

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

// The bucket: min and max take their second operand on a NaN or equal zeros, so a key past the top
// (or not a number) lands in the top bucket and one at or below lo (-0 included) in bucket 0, as
// key_bucket; in between the truncation is key_bucket's.
__attribute__((target("avx2"))) void terms_avx2(const double* cnt, const double* ev, double base_cnt,
                                                double base_ev, std::size_t n, const BoundScale& s, double* key,
                                                std::int32_t* bucket, double* iv_bound) {
    const __m256d dir = _mm256_set1_pd(s.dir), lo = _mm256_set1_pd(s.lo), scale = _mm256_set1_pd(s.scale),
                  top = _mm256_set1_pd(s.top), zero = _mm256_setzero_pd(), floor = _mm256_set1_pd(0.001),
                  per_e = _mm256_set1_pd(s.per_event), per_u = _mm256_set1_pd(s.per_unevent),
                  small = _mm256_set1_pd(1e-100), large = _mm256_set1_pd(1e100),
                  inf = _mm256_set1_pd(std::numeric_limits<double>::infinity()),
                  cnt_0 = _mm256_set1_pd(base_cnt), ev_0 = _mm256_set1_pd(base_ev);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d c = _mm256_sub_pd(_mm256_loadu_pd(cnt + i), cnt_0),
                      e = _mm256_sub_pd(_mm256_loadu_pd(ev + i), ev_0);
        const __m256d k = _mm256_mul_pd(dir, _mm256_div_pd(e, c));
        _mm256_storeu_pd(key + i, k);
        __m256d at = _mm256_mul_pd(_mm256_sub_pd(k, lo), scale);
        at = _mm256_max_pd(_mm256_min_pd(at, top), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + i), _mm256_cvttpd_epi32(at));
        const __m256d be = _mm256_blendv_pd(e, floor, _mm256_cmp_pd(e, zero, _CMP_EQ_OQ));
        const __m256d u = _mm256_sub_pd(c, e);
        const __m256d bu = _mm256_blendv_pd(u, floor, _mm256_cmp_pd(u, zero, _CMP_EQ_OQ));
        const __m256d pe = _mm256_mul_pd(be, per_e), pu = _mm256_mul_pd(bu, per_u);
        const __m256d ok = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(pe, small, _CMP_GE_OQ), _mm256_cmp_pd(pe, large, _CMP_LE_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(pu, small, _CMP_GE_OQ), _mm256_cmp_pd(pu, large, _CMP_LE_OQ)));
        const __m256d d = _mm256_sub_pd(pe, pu);
        const __m256d b = _mm256_div_pd(_mm256_mul_pd(d, d), _mm256_sqrt_pd(_mm256_mul_pd(pe, pu)));
        _mm256_storeu_pd(iv_bound + i, _mm256_blendv_pd(inf, b, ok));
    }
    terms_plain(cnt, ev, base_cnt, base_ev, i, n, s, key, bucket, iv_bound);
}

#endif

bool has_level(int level) { return level == 0 || (level == 1 && cpu_has_avx2()); }

}  // namespace

bool bound_terms_on(int level, const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                    const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound) {
    if (!has_level(level)) return false;
#ifdef TVX_X86_VECTORS
    if (level == 1) terms_avx2(cnt, ev, base_cnt, base_ev, n, s, key, bucket, iv_bound);
    else
#endif
        terms_plain(cnt, ev, base_cnt, base_ev, 0, n, s, key, bucket, iv_bound);
    return true;
}

void bound_terms(const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                 const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound) {
    static const int level = has_level(1) ? 1 : 0;
    bound_terms_on(level, cnt, ev, base_cnt, base_ev, n, s, key, bucket, iv_bound);
}

}  // namespace tvx::kernels
