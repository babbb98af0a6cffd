#include "kernels/value_runs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "kernels/radix_order.hpp"
#include "kernels/round_precision.hpp"

#include "kernels/vector_levels.hpp"

namespace tvx::kernels {

namespace {

// Slot of a value in a table of 2**bits slots: the high bits of a multiplicative hash, since the
// low mantissa bits of rounded values are mostly zero. 0.0 and -0.0 are one value.
inline std::size_t slot_of(double v, unsigned bits) {
    std::uint64_t b = 0;
    if (v != 0.0) std::memcpy(&b, &v, sizeof b);
    return static_cast<std::size_t>(((b ^ (b >> 29)) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

}  // namespace

std::size_t count_present(const double* v, std::size_t n) {
    std::size_t i = 0, present = 0;
#ifdef TVX_X86_VECTORS
    // Eight values a step, in four counters of two lanes: a compare gives -1 per value present.
    // The columns are read here for the first time, so the loop should wait on nothing but memory.
    __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
    for (; i + 8 <= n; i += 8) {
        const __m128d x0 = _mm_loadu_pd(v + i), x1 = _mm_loadu_pd(v + i + 2), x2 = _mm_loadu_pd(v + i + 4),
                      x3 = _mm_loadu_pd(v + i + 6);
        c0 = _mm_sub_epi64(c0, _mm_castpd_si128(_mm_cmpord_pd(x0, x0)));
        c1 = _mm_sub_epi64(c1, _mm_castpd_si128(_mm_cmpord_pd(x1, x1)));
        c2 = _mm_sub_epi64(c2, _mm_castpd_si128(_mm_cmpord_pd(x2, x2)));
        c3 = _mm_sub_epi64(c3, _mm_castpd_si128(_mm_cmpord_pd(x3, x3)));
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(_mm_add_epi64(c0, c1), _mm_add_epi64(c2, c3)));
    present = static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < n; ++i) present += v[i] == v[i] ? 1 : 0;
    return present;
}

std::size_t count_by_radix(const double* values, std::size_t n, std::vector<double>& keys,
                           std::vector<std::int64_t>& counts) {
    std::vector<std::uint64_t> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(values[i])) sorted.push_back(ordered_key(values[i]));
    const std::size_t missing = n - sorted.size();
    sort_keys(sorted);
    keys.clear();
    counts.clear();
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        keys.push_back(double_of_key(sorted[i]));
        counts.push_back(static_cast<std::int64_t>(j - i));
        i = j;
    }
    return missing;
}

std::size_t count_sorted_runs(const double* sorted, std::size_t n, std::vector<double>& keys,
                              std::vector<std::int64_t>& counts) {
    std::size_t m = n;
    while (m > 0 && std::isnan(sorted[m - 1])) --m;
    keys.clear();
    counts.clear();
    if (m == 0) return n;
    // The runs are counted first (one comparison per value, no branch), so that they are written
    // straight into vectors of their own size: no buffer sized for the rows, no copy of the runs.
    std::size_t runs = 1, i = 1;
#ifdef TVX_X86_VECTORS
    // Four neighbours a step, in two counters of two lanes: a compare gives -1 per change.
    __m128i c0 = _mm_setzero_si128(), c1 = c0;
    for (; i + 4 <= m; i += 4) {
        c0 = _mm_sub_epi64(c0, _mm_castpd_si128(_mm_cmpneq_pd(_mm_loadu_pd(sorted + i), _mm_loadu_pd(sorted + i - 1))));
        c1 = _mm_sub_epi64(c1, _mm_castpd_si128(_mm_cmpneq_pd(_mm_loadu_pd(sorted + i + 2), _mm_loadu_pd(sorted + i + 1))));
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(c0, c1));
    runs += static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < m; ++i) runs += sorted[i] != sorted[i - 1] ? 1 : 0;
    keys.resize(runs + 1);
    counts.resize(runs + 1);
    // Sorted here because many values differ: where one run ends is as good as a coin toss for a
    // branch predictor. So every step writes its place and value as the start of the next run,
    // which a new value opens; `counts` holds the starts until the runs' sizes are read off them.
    std::int64_t* start = counts.data();
    double* key = keys.data();
    start[0] = 0;
    key[0] = sorted[0];
    std::size_t next = 1;
    for (std::size_t i = 1; i < m; ++i) {
        start[next] = static_cast<std::int64_t>(i);
        key[next] = sorted[i];
        next += sorted[i] != sorted[i - 1] ? 1 : 0;
    }
    start[runs] = static_cast<std::int64_t>(m);
    for (std::size_t r = 0; r < runs; ++r) start[r] = start[r + 1] - start[r];
    keys.resize(runs);
    counts.resize(runs);
    // The two zeros are one value, shown as 0.0.
    auto zero = std::lower_bound(keys.begin(), keys.end(), 0.0);
    if (zero != keys.end() && *zero == 0.0) *zero = 0.0;
    return n - m;
}

bool many_distinct(const double* values, std::size_t n, std::size_t cap) {
    // The first rows stand for the column: when most of them differ, the column's distinct values
    // grow with its rows, and the hash table would fill before the end.
    const std::size_t look = std::min<std::size_t>(n, 4096);
    if (look < 1024 || n / look * look / 2 <= cap) return false;
    constexpr unsigned bits = 13;
    std::vector<double> table_key(std::size_t{1} << bits);
    std::vector<char> used(std::size_t{1} << bits, 0);
    std::size_t distinct = 0, present = 0;
    auto many = [&](std::size_t d, std::size_t p) {
        return p > 0 && static_cast<double>(d) / static_cast<double>(p) * static_cast<double>(n) >
                            2.0 * static_cast<double>(cap);
    };
    // The answer grows with the distinct values and falls with the values present, each step by
    // step (rounded division and product are monotone): once it holds with every row still to come
    // counted present and none of them new, the rest cannot undo it.
    constexpr std::size_t kAskEvery = 256;
    for (std::size_t i = 0; i < look; ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        ++present;
        std::size_t h = slot_of(v, bits);
        while (used[h] && table_key[h] != v) h = (h + 1) & ((std::size_t{1} << bits) - 1);
        if (!used[h]) {
            used[h] = 1;
            table_key[h] = v;
            ++distinct;
        }
        if (present % kAskEvery == 0 && many(distinct, present + (look - 1 - i))) return true;
    }
    return many(distinct, present);
}

bool count_few(const double* values, std::size_t n, std::size_t cap, std::vector<double>& keys,
               std::vector<std::int64_t>& counts, std::size_t& missing) {
    // A column holds at most n distinct values: a short one needs no table sized for the cap.
    unsigned bits_of_slots = 4;
    while ((std::size_t{1} << bits_of_slots) < 2 * std::min(cap, n)) ++bits_of_slots;
    const std::size_t slots = std::size_t{1} << bits_of_slots;
    const std::size_t mask = slots - 1;
    std::vector<double> table_key(slots);
    std::vector<std::int64_t> table_count(slots, 0);
    std::size_t distinct = 0;
    missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            ++missing;
            continue;
        }
        std::size_t h = slot_of(v, bits_of_slots);
        while (table_count[h] != 0 && table_key[h] != v) h = (h + 1) & mask;
        if (table_count[h] == 0) {
            if (++distinct > cap) return false;
            table_key[h] = v;
        }
        ++table_count[h];
    }
    // The pairs themselves are sorted (the keys are distinct): no reads through slot numbers.
    std::vector<std::pair<double, std::int64_t>> used;
    used.reserve(distinct);
    for (std::size_t h = 0; h < slots; ++h)
        if (table_count[h] != 0) used.emplace_back(table_key[h], table_count[h]);
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keys.clear();
    counts.clear();
    keys.reserve(used.size());
    counts.reserve(used.size());
    for (const auto& kc : used) {
        keys.push_back(kc.first);
        counts.push_back(kc.second);
    }
    return true;
}

std::vector<double> first_sight_codes(const double* values, std::size_t n, std::vector<std::int64_t>& codes,
                                      std::size_t expected) {
    // The table starts at twice the expected values (small without a guess) and doubles whenever
    // it is half full: a column of few distinct values never touches a table sized for its rows.
    // The codes are the order of first sight either way.
    unsigned bits_of_slots = 10;
    while ((std::size_t{1} << bits_of_slots) < 2 * std::min(expected, n)) ++bits_of_slots;
    std::vector<std::int64_t> slot_code(std::size_t{1} << bits_of_slots, -1);
    std::vector<double> keys;
    std::int64_t nan_code = -1;
    std::size_t in_table = 0;
    codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            if (nan_code < 0) {
                nan_code = static_cast<std::int64_t>(keys.size());
                keys.push_back(v);
            }
            codes[i] = nan_code;
            continue;
        }
        std::size_t mask = slot_code.size() - 1;
        std::size_t h = slot_of(v, bits_of_slots);
        while (slot_code[h] >= 0 && keys[static_cast<std::size_t>(slot_code[h])] != v) h = (h + 1) & mask;
        if (slot_code[h] < 0) {
            if (2 * (in_table + 1) > slot_code.size()) {
                ++bits_of_slots;
                std::vector<std::int64_t> grown(std::size_t{1} << bits_of_slots, -1);
                mask = grown.size() - 1;
                for (std::int64_t c : slot_code) {
                    if (c < 0) continue;
                    std::size_t g = slot_of(keys[static_cast<std::size_t>(c)], bits_of_slots);
                    while (grown[g] >= 0) g = (g + 1) & mask;
                    grown[g] = c;
                }
                slot_code.swap(grown);
                h = slot_of(v, bits_of_slots);
                while (slot_code[h] >= 0) h = (h + 1) & mask;
            }
            slot_code[h] = static_cast<std::int64_t>(keys.size());
            keys.push_back(v);
            ++in_table;
        }
        codes[i] = slot_code[h];
    }
    return keys;
}

void round_runs(std::vector<double>& keys, std::vector<std::int64_t>& counts, int p) {
    const std::size_t n = keys.size();
    if (n == 0) return;
    // Every key rounded first, each on its own (a loop the compiler can widen); then one pass
    // merges the runs of equal rounded keys. A key opens a run when it differs from the key
    // before it, which is read, not carried from step to step, so the steps wait on nothing but
    // the open run's key, count and place, kept in registers. A merge is about as likely as not,
    // so the open run is chosen by masks, not by a branch on the keys. Every step writes the open
    // run at `last`, which never passes the key being read; a run shows its first key.
    const RoundAt round(p);
    double* k = keys.data();
    std::int64_t* c = counts.data();
    round.all(k, n);
    double prev = k[0];
    std::uint64_t run_bits;
    std::memcpy(&run_bits, &k[0], sizeof run_bits);
    std::int64_t run_count = c[0];
    std::size_t last = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double rounded = k[i];
        std::uint64_t bits;
        std::memcpy(&bits, &rounded, sizeof bits);
        const std::int64_t count = c[i];
        const bool fresh = rounded != prev;
        const std::uint64_t open = 0 - static_cast<std::uint64_t>(fresh);  // all ones for a new run
        prev = rounded;
        std::memcpy(&k[last], &run_bits, sizeof run_bits);
        c[last] = run_count;
        last += fresh ? 1 : 0;
        run_bits = (bits & open) | (run_bits & ~open);
        run_count = static_cast<std::int64_t>(static_cast<std::uint64_t>(run_count) & ~open) + count;
    }
    std::memcpy(&k[last], &run_bits, sizeof run_bits);
    c[last] = run_count;
    keys.resize(last + 1);
    counts.resize(last + 1);
}

namespace {

constexpr double k2_52 = 4503599627370496.0;  // from here on every double is whole

inline bool whole_weight(double v) {
    return std::isfinite(v) && (!(std::fabs(v) < k2_52) || static_cast<double>(static_cast<std::int64_t>(v)) == v);
}

#ifdef TVX_X86_VECTORS
// whole_weights_below_2_53's pass four rows a step, from row 0 while four rows remain: false at
// the first four holding a weight that is not whole; else `lane` holds the four lanes' sums of
// the absolute values and `i` the first row left. Below 2**52 a value is whole where adding
// 2**52 and taking it away again leaves it as it was.
__attribute__((target("avx2"))) bool whole_weight_lanes_avx2(const double* ws, std::size_t n, std::size_t& i,
                                                             double lane[4]) {
    const __m256d sign = _mm256_set1_pd(-0.0), two52 = _mm256_set1_pd(k2_52),
                  most = _mm256_set1_pd(std::numeric_limits<double>::max());
    __m256d sum = _mm256_setzero_pd();
    for (i = 0; i + 4 <= n; i += 4) {
        const __m256d a = _mm256_andnot_pd(sign, _mm256_loadu_pd(ws + i));
        const __m256d finite = _mm256_cmp_pd(a, most, _CMP_LE_OQ);
        const __m256d large = _mm256_cmp_pd(a, two52, _CMP_GE_OQ);
        const __m256d whole = _mm256_cmp_pd(_mm256_sub_pd(_mm256_add_pd(a, two52), two52), a, _CMP_EQ_OQ);
        if (_mm256_movemask_pd(_mm256_and_pd(finite, _mm256_or_pd(large, whole))) != 0xF) return false;
        sum = _mm256_add_pd(sum, a);
    }
    _mm256_storeu_pd(lane, sum);
    return true;
}
#endif

}  // namespace

bool whole_weights_below_2_53(const double* ws, std::size_t n) {
    return whole_weights_below_2_53_at(vector_level(), ws, n);
}

bool whole_weights_below_2_53_at(int level, const double* ws, std::size_t n) {
    // The sum runs in four lanes: nonnegative whole numbers add exactly while every partial sum
    // stays below 2**53, and no partial sum exceeds the total, so a total below 2**53 in one order
    // is the same exact total in any other, and one at or above it in one order is so in every order.
    bool whole = true;
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#ifdef TVX_X86_VECTORS
    if (level >= kAvx2) {
        if (!whole_weight_lanes_avx2(ws, n, i, lane)) return false;
    } else
#endif
    {
        for (; i + 4 <= n; i += 4) {
            for (std::size_t j = 0; j < 4; ++j) {
                whole = whole & whole_weight(ws[i + j]);
                lane[j] += std::fabs(ws[i + j]);
            }
            if (!whole) return false;
        }
    }
    for (std::size_t j = 0; i < n; ++i, ++j) {
        whole = whole & whole_weight(ws[i]);
        lane[j] += std::fabs(ws[i]);
    }
    return whole && (lane[0] + lane[1]) + (lane[2] + lane[3]) < 2.0 * k2_52;
}

void compensated_group_sums(const std::int64_t* codes, const double* weights, std::size_t n, std::size_t groups,
                            double* sums) {
    std::vector<double> comp(groups, 0.0);
    for (std::size_t g = 0; g < groups; ++g) sums[g] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (c < 0) continue;
        add_compensated(weights[i], sums[static_cast<std::size_t>(c)], comp[static_cast<std::size_t>(c)]);
    }
}

bool narrow_whole_weight_sums(const double* values, const double* weights, std::size_t n, std::size_t span,
                              std::vector<double>& keys, std::vector<double>& sums) {
    constexpr double two52 = 4503599627370496.0;
    const double inf = std::numeric_limits<double>::infinity();
    // The range of the finite values, and whether each is whole (below 2**52 in magnitude, so
    // that a value less the least is exact).
    double lo = inf, hi = -inf;
    bool whole = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        const bool finite = std::fabs(v) < inf;  // false for NaN too
        whole &= !finite || (std::fabs(v) < two52 && RoundAt::half_even(v) == v);
        lo = finite && v < lo ? v : lo;
        hi = finite && v > hi ? v : hi;
    }
    if (!whole) return false;
    const double width = lo <= hi ? hi - lo + 1.0 : 0.0;
    if (width > static_cast<double>(span)) return false;
    // Slots: -inf, lo .. hi, +inf, NaN; each slot's sum, compensation and first value side by side.
    const std::size_t finite_slots = static_cast<std::size_t>(width);
    const double plus_inf_slot = static_cast<double>(finite_slots + 1);
    const double nan_slot = static_cast<double>(finite_slots + 2);
    struct Slot {
        double sum, comp, first;
        std::int64_t seen;
    };
    std::vector<Slot> table(finite_slots + 3, Slot{0.0, 0.0, 0.0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        double at = v - lo + 1.0;
        at = v == -inf ? 0.0 : at;
        at = v == inf ? plus_inf_slot : at;
        at = std::isnan(v) ? nan_slot : at;
        Slot& g = table[static_cast<std::size_t>(at)];
        if (!g.seen) {
            // The first one met shows (a zero's sign, a NaN's bits), as a factorization keeps it.
            g.seen = 1;
            g.first = v;
        }
        add_compensated(weights[i], g.sum, g.comp);
    }
    keys.clear();
    sums.clear();
    for (const Slot& g : table) {
        if (!g.seen) continue;
        keys.push_back(g.first);
        sums.push_back(g.sum);
    }
    return true;
}

namespace {

// Where the rows of narrow_rounded_weight_sums go: slot 0 for -inf, 1 .. width for the steps lo
// .. lo + width - 1 of 10**-p, then +inf and NaN.
struct StepTable {
    double scale, lo, width;
    std::int32_t plus_inf_slot, nan_slot;
};

// The slots of rows [from, m) of a block; true when a row strays (a number in a group, or a step
// off the table), its slot then kept in bounds.
bool step_slots(const double* v, const std::int32_t* group, std::size_t from, std::size_t m, const StepTable& t,
                std::int32_t* slot_of_row) {
    const double inf = std::numeric_limits<double>::infinity();
    bool strays = false;
    for (std::size_t j = from; j < m; ++j) {
        const double k = RoundAt::half_even(v[j] * t.scale);
        const double at = k - t.lo + 1.0;
        std::int32_t g;
        if ((at >= 1.0) & (at <= t.width)) {
            // A step on the table, most rows: its value is a number.
            g = static_cast<std::int32_t>(at);
            if (group && group[j] >= 0) strays = true;
        } else {
            // Off the table: the infinities and NaN have slots of their own, another step strays.
            const bool finite = std::fabs(k) < inf;
            strays |= finite | (group && (group[j] >= 0) & (v[j] == v[j]));
            g = k == -inf ? 0 : (k == inf ? t.plus_inf_slot : t.nan_slot);  // kept in bounds when it strays
        }
        slot_of_row[j] = g;
    }
    return strays;
}

#ifdef TVX_X86_VECTORS

// step_slots four rows at a time, every branch a blend: the same products, sums and truncations
// lane by lane (no fused multiply-add: the target has none), so the same slots and strays.
__attribute__((target("avx2"))) bool step_slots_avx2(const double* v, const std::int32_t* group, std::size_t m,
                                                     const StepTable& t, std::int32_t* slot_of_row) {
    const double inf = std::numeric_limits<double>::infinity();
    const __m256d sign = _mm256_set1_pd(-0.0), scale = _mm256_set1_pd(t.scale), lo = _mm256_set1_pd(t.lo), one = _mm256_set1_pd(1.0),
                  width = _mm256_set1_pd(t.width), plus_inf = _mm256_set1_pd(inf), minus_inf = _mm256_set1_pd(-inf),
                  zero = _mm256_setzero_pd(), plus_slot = _mm256_set1_pd(t.plus_inf_slot),
                  nan_slot = _mm256_set1_pd(t.nan_slot);
    __m256d strays = _mm256_setzero_pd();
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const __m256d x = _mm256_loadu_pd(v + j);
        const __m256d k = half_even_avx2(_mm256_mul_pd(x, scale));
        const __m256d at = _mm256_add_pd(_mm256_sub_pd(k, lo), one);
        const __m256d on =
            _mm256_and_pd(_mm256_cmp_pd(at, one, _CMP_GE_OQ), _mm256_cmp_pd(at, width, _CMP_LE_OQ));
        const __m256d off_slot = _mm256_blendv_pd(_mm256_blendv_pd(nan_slot, plus_slot, _mm256_cmp_pd(k, plus_inf, _CMP_EQ_OQ)),
                                                  zero, _mm256_cmp_pd(k, minus_inf, _CMP_EQ_OQ));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(slot_of_row + j),
                         _mm256_cvttpd_epi32(_mm256_blendv_pd(off_slot, at, on)));
        const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(sign, k), plus_inf, _CMP_LT_OQ);
        __m256d grouped = zero;  // a row of a group
        if (group) {
            const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + j));
            const __m128i in_group = _mm_xor_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), g), _mm_set1_epi32(-1));
            grouped = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(in_group));
        }
        const __m256d off_strays =
            _mm256_or_pd(finite, _mm256_and_pd(grouped, _mm256_cmp_pd(x, x, _CMP_ORD_Q)));
        strays = _mm256_or_pd(strays, _mm256_blendv_pd(off_strays, grouped, on));
    }
    const bool any = _mm256_movemask_pd(strays) != 0;
    return step_slots(v, group, j, m, t, slot_of_row) || any;
}

bool step_slots_wide(const double* v, const std::int32_t* group, std::size_t m, const StepTable& t,
                     std::int32_t* slot_of_row) {
    return step_slots_avx2(v, group, m, t, slot_of_row);
}

#else

bool step_slots_wide(const double* v, const std::int32_t* group, std::size_t m, const StepTable& t,
                     std::int32_t* slot_of_row) {
    return step_slots(v, group, 0, m, t, slot_of_row);
}

#endif

}  // namespace

bool narrow_rounded_weight_sums(const double* values, const std::int32_t* special, const double* weights,
                                std::size_t n, int p, double least, double greatest, std::size_t span,
                                std::vector<double>& keys, std::vector<double>& sums) {
    return narrow_rounded_weight_sums_at(vector_level(), values, special, weights, n, p, least, greatest,
                                         span, keys, sums);
}

bool narrow_rounded_weight_sums_at(int level, const double* values, const std::int32_t* special,
                                   const double* weights, std::size_t n, int p, double least, double greatest,
                                   std::size_t span, std::vector<double>& keys, std::vector<double>& sums) {
    if (p < 0 || !has_vector_level(level)) return false;
    constexpr double two52 = 4503599627370496.0;
    const double inf = std::numeric_limits<double>::infinity();
    // RoundAt(p) is half_even(v * 10**p) / 10**p: the whole number of steps is its first half, and
    // it orders the rounded values as the values order them, so the least and greatest values
    // give the least and greatest steps.
    const double scale = std::pow(10.0, p);
    double lo = 0.0, width = 0.0;
    if (!std::isnan(least)) {
        lo = RoundAt::half_even(least * scale);
        const double hi = RoundAt::half_even(greatest * scale);
        if (!(std::fabs(lo) < two52 && std::fabs(hi) < two52 && lo <= hi)) return false;
        width = hi - lo + 1.0;
    }
    if (width > static_cast<double>(span)) return false;
    // Slots: -inf, lo .. hi, +inf, NaN; each slot's sum and compensation side by side, and apart
    // whether a row was met. A slot's rows round to one value, bit for bit, but for the zeros
    // (either sign) and the NaNs: of those the first row met is kept.
    const std::size_t finite_slots = static_cast<std::size_t>(width);
    const std::int32_t plus_inf_slot = static_cast<std::int32_t>(finite_slots + 1);
    const std::int32_t nan_slot = static_cast<std::int32_t>(finite_slots + 2);
    const std::size_t slots = finite_slots + 3;
    std::vector<double> sum_comp(2 * slots, 0.0);
    std::vector<std::uint8_t> met(slots, 0);
    double* table = sum_comp.data();
    // Rows go in blocks: first every row's slot, a loop with no exit and no dependence from row to
    // row that runs as wide as the machine allows; then the block's sums in row order.
    const StepTable steps{scale, lo, width, plus_inf_slot, nan_slot};
    const bool vectors = level >= kAvx2;
    constexpr std::size_t kBlock = 1024;
    std::int32_t slot_of_row[kBlock];
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t m = std::min(kBlock, n - b);
        const double* v = values + b;
        const std::int32_t* group = special ? special + b : nullptr;
        const bool strays = vectors ? step_slots_wide(v, group, m, steps, slot_of_row)
                                    : step_slots(v, group, 0, m, steps, slot_of_row);
        if (strays) return false;
        const double* wb = weights + b;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t g = static_cast<std::size_t>(slot_of_row[j]);
            met[g] = 1;
            add_compensated(wb[j], table[2 * g], table[2 * g + 1]);
        }
    }
    // The first row met shows: a row of a group as it is, another rounded. Only the zeros and the
    // NaNs need it: the first zero is the first row whose step is 0, the first NaN the first
    // missing row (a number in a group is a stray).
    auto first_row = [&](auto in_slot) {
        std::size_t i = 0;
        while (i < n && !in_slot(values[i])) ++i;
        return i;
    };
    auto shown = [&](std::size_t i) {
        const bool grouped = special ? special[i] >= 0 : std::isnan(values[i]);
        return grouped ? values[i] : RoundAt::half_even(values[i] * scale) / scale;
    };
    keys.clear();
    sums.clear();
    for (std::size_t g = 0; g < slots; ++g) {
        if (!met[g]) continue;
        const double step = static_cast<double>(g) - 1.0 + lo;
        double key;
        if (g == 0) key = -inf;
        else if (g == finite_slots + 1) key = inf;
        else if (g == finite_slots + 2) key = shown(first_row([](double v) { return v != v; }));
        else if (step == 0.0) key = shown(first_row([&](double v) { return RoundAt::half_even(v * scale) == 0.0; }));
        else key = step / scale;
        // Steps this far out may round to one value: those rows would be one group.
        if (!keys.empty() && key == keys.back()) return false;
        keys.push_back(key);
        sums.push_back(table[2 * g]);
    }
    return true;
}

}  // namespace tvx::kernels
