#include "kernels/round_precision.hpp"
#include "kernels/numpy_round.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "kernels/vector_levels.hpp"

namespace tvx::kernels {

bool all_no_decimals(const double* v, std::size_t n) { return all_no_decimals_at(vector_level(), v, n); }

bool all_no_decimals_at(int level, const double* v, std::size_t n) {
    std::size_t i = 0;
    bool whole = true;
#ifdef TVX_X86_VECTORS
    if (level >= kSse2) {
        // Two values a lane pair, two pairs a step. A value has no decimals when its magnitude a is not
        // below 2**52 (that takes NaN in) or when (a + 2**52) - 2**52 gives a back: half_even with the
        // sign, which both sides share, left out.
        const __m128d sign = _mm_set1_pd(-0.0), two52 = _mm_set1_pd(4503599627370496.0);
        __m128d all = _mm_castsi128_pd(_mm_set1_epi32(-1));
        for (; i + 4 <= n; i += 4) {
            const __m128d a0 = _mm_andnot_pd(sign, _mm_loadu_pd(v + i)), a1 = _mm_andnot_pd(sign, _mm_loadu_pd(v + i + 2));
            const __m128d w0 = _mm_or_pd(_mm_cmpnlt_pd(a0, two52), _mm_cmpeq_pd(_mm_sub_pd(_mm_add_pd(a0, two52), two52), a0));
            const __m128d w1 = _mm_or_pd(_mm_cmpnlt_pd(a1, two52), _mm_cmpeq_pd(_mm_sub_pd(_mm_add_pd(a1, two52), two52), a1));
            all = _mm_and_pd(all, _mm_and_pd(w0, w1));
        }
        whole = _mm_movemask_pd(all) == 3;
    }
#endif
    for (; i < n; ++i) whole &= no_decimals(v[i]);
    return whole;
}

int decimals_of(double x) {
    if (!std::isfinite(x)) return 0;
    if (x == std::trunc(x)) return 0;  // a whole number is written without decimals
    // Below 1e9, x is written with at most d decimals exactly when rounding it at d decimals
    // gives x back: the d-decimal number then reads back as x (the division is correctly
    // rounded), and a shorter text would have no more decimals; the other way, x * 10**d lies
    // within 0.2 of the whole number of that text. Most values have few decimals, so the
    // digits are written out only for the rest.
    if (std::fabs(x) < 1e9) {
        double scale = 1.0;
        for (int d = 1; d <= 6; ++d) {
            scale *= 10.0;
            if (std::nearbyint(x * scale) / scale == x) return d;
        }
    }
    // Shortest round-trip digits, as repr() writes them: "d.ddde[+-]xx" form from to_chars.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
    std::size_t point = mant.find('.');
    int frac = 0;
    if (point != std::string_view::npos) {
        std::string_view f = mant.substr(point + 1);
        while (!f.empty() && f.back() == '0') f.remove_suffix(1);
        frac = static_cast<int>(f.size());
    }
    int d = frac - exponent;
    return d > 0 ? d : 0;
}

bool at_most_decimals(double x, int d) {
    static constexpr double kPowers[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    if (!std::isfinite(x)) return true;
    // Below 1e9, x has at most d decimals exactly when rounding it at d gives it back (see
    // decimals_of): one rounding instead of one per place up to d.
    if (d >= 1 && d <= 6 && std::fabs(x) < 1e9) return std::nearbyint(x * kPowers[d]) / kPowers[d] == x;
    if (d == 0 && x == std::trunc(x)) return true;
    return decimals_of(x) <= d;
}

int max_decimals(const double* values, std::size_t n) {
    int best = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!at_most_decimals(values[i], best)) best = std::max(best, decimals_of(values[i]));
    return best;
}

namespace {

// One block of all_at_most_decimals: `held` is cleared when a value below 1e9 does not come back
// from its rounding at `scale`, `others` set when a finite value is not below 1e9 (infinities and
// NaN have no decimals to ask about).
void decimals_block(const double* v, std::size_t from, std::size_t end, double scale, bool& held, bool& others) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (std::size_t j = from; j < end; ++j) {
        const double x = v[j];
        const double a = std::fabs(x);
        const bool small = a < 1e9;
        held &= !small | (RoundAt::half_even(x * scale) / scale == x);
        others |= (a >= 1e9) & (a < inf);
    }
}

#ifdef TVX_X86_VECTORS

// decimals_block four values at a time: the same product, half_even (every branch a blend) and
// quotient lane by lane, so the same outcome.
__attribute__((target("avx2"))) void decimals_block_avx2(const double* v, std::size_t from, std::size_t end,
                                                         double scale, bool& held, bool& others) {
    const __m256d sign = _mm256_set1_pd(-0.0), limit = _mm256_set1_pd(1e9), s = _mm256_set1_pd(scale),
                  inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d fails = _mm256_setzero_pd(), large = _mm256_setzero_pd();
    std::size_t j = from;
    for (; j + 4 <= end; j += 4) {
        const __m256d x = _mm256_loadu_pd(v + j);
        const __m256d a = _mm256_andnot_pd(sign, x);
        const __m256d small = _mm256_cmp_pd(a, limit, _CMP_LT_OQ);
        const __m256d r = half_even_avx2(_mm256_mul_pd(x, s));
        const __m256d back = _mm256_cmp_pd(_mm256_div_pd(r, s), x, _CMP_EQ_OQ);
        fails = _mm256_or_pd(fails, _mm256_andnot_pd(back, small));
        large = _mm256_or_pd(large, _mm256_and_pd(_mm256_cmp_pd(a, limit, _CMP_GE_OQ), _mm256_cmp_pd(a, inf, _CMP_LT_OQ)));
    }
    held &= _mm256_movemask_pd(fails) == 0;
    others |= _mm256_movemask_pd(large) != 0;
    decimals_block(v, j, end, scale, held, others);
}

#endif

}  // namespace

bool all_at_most_decimals(const double* values, std::size_t n, int d) {
    return all_at_most_decimals_at(vector_level(), values, n, d);
}

bool all_at_most_decimals_at(int level, const double* values, std::size_t n, int d) {
    static constexpr double kPowers[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    if (d < 1 || d > 6) {
        for (std::size_t i = 0; i < n; ++i)
            if (!at_most_decimals(values[i], d)) return false;
        return true;
    }
    // at_most_decimals' own test below 1e9, in blocks with no exit and no library call, so that a
    // block runs as wide as the machine allows; a value of 1e9 or more (or infinite, or NaN) is
    // asked one by one.
    const double scale = kPowers[d];
    constexpr std::size_t kBlock = 256;
    for (std::size_t i = 0; i < n; i += kBlock) {
        const std::size_t end = std::min(n, i + kBlock);
        bool held = true, others = false;
#ifdef TVX_X86_VECTORS
        if (level >= kAvx2) decimals_block_avx2(values, i, end, scale, held, others);
        else
#endif
            decimals_block(values, i, end, scale, held, others);
        if (!held) return false;
        if (others)
            for (std::size_t j = i; j < end; ++j)
                if (!(std::fabs(values[j]) < 1e9) && !at_most_decimals(values[j], d)) return false;  // NaN, inf hold
    }
    return true;
}

double round_at(double v, int p) {
    if (p >= 0) return np_around(v, p);
    double down = std::pow(10.0, p);   // Python's 10 ** p for p < 0: a float
    double up = std::pow(10.0, -p);    // 10 ** -p: a whole number
    return std::nearbyint(v * down) * up;
}

RoundAt::RoundAt(int p) : p_(p), scale_(std::pow(10.0, p < 0 ? -p : p)), down_(std::pow(10.0, p)), up_(scale_) {}

namespace {

#ifdef TVX_X86_VECTORS

// RoundAt::all four values at a time: half_even(v * by), then divided by `scale` (divide) or
// multiplied by `up`, with every branch of half_even a blend, so each lane gets the same number;
// with keep_nan (RoundAt::present) a NaN lane is left as it was read, by a blend on the ordered
// lanes. The values are read from `from` and written to `to` (which may be `from`). Returns the
// values done (a multiple of four).
template <bool divide, bool keep_nan>
__attribute__((target("avx2"))) std::size_t round_fours_avx2(const double* from, double* to, std::size_t n, double by,
                                                             double after) {
    const __m256d b = _mm256_set1_pd(by), f = _mm256_set1_pd(after);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(from + i);
        const __m256d r = half_even_avx2(_mm256_mul_pd(x, b));
        const __m256d rounded = divide ? _mm256_div_pd(r, f) : _mm256_mul_pd(r, f);
        _mm256_storeu_pd(to + i, keep_nan ? _mm256_blendv_pd(x, rounded, _mm256_cmp_pd(x, x, _CMP_ORD_Q)) : rounded);
    }
    return i;
}

#endif

}  // namespace

void RoundAt::present(double* v, std::size_t n) const { present_at(vector_level(), v, v, n); }

void RoundAt::present(const double* from, double* to, std::size_t n) const { present_at(vector_level(), from, to, n); }

void RoundAt::all(double* v, std::size_t n) const { all_at(vector_level(), v, n); }

void RoundAt::present_at(int level, const double* from, double* to, std::size_t n) const {
    std::size_t i = 0;
#ifdef TVX_X86_VECTORS
    if (level >= kAvx2)
        i = p_ >= 0 ? round_fours_avx2<true, true>(from, to, n, scale_, scale_)
                    : round_fours_avx2<false, true>(from, to, n, down_, up_);
#endif
    for (; i < n; ++i) to[i] = std::isnan(from[i]) ? from[i] : (*this)(from[i]);
}

void RoundAt::all_at(int level, double* v, std::size_t n) const {
    // The precision's test taken out of the loop, so that each loop runs as wide as the machine allows.
    std::size_t i = 0;
    if (p_ >= 0) {
        const double scale = scale_;
#ifdef TVX_X86_VECTORS
        if (level >= kAvx2) i = round_fours_avx2<true, false>(v, v, n, scale, scale);
#endif
        for (; i < n; ++i) v[i] = half_even(v[i] * scale) / scale;
    } else {
        const double down = down_, up = up_;
#ifdef TVX_X86_VECTORS
        if (level >= kAvx2) i = round_fours_avx2<false, false>(v, v, n, down, up);
#endif
        for (; i < n; ++i) v[i] = half_even(v[i] * down) * up;
    }
}

void round_all(double* values, std::size_t n, int p) { RoundAt(p).all(values, n); }

long double top_sum(const double* shares, std::size_t n, std::size_t k) {
    std::vector<double> v(shares, shares + n);
    k = std::min(k, v.size());
    std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), std::greater<>());
    long double s = 0.0L;
    for (std::size_t i = 0; i < k; ++i) s += v[i];
    return s;
}

}  // namespace tvx::kernels
