#include "kernels/radix_order.hpp"
#include "kernels/round_precision.hpp"
#include "kernels/value_runs.hpp"
#include "kernels/vector_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace tvx::kernels {

float float_of_key(std::uint32_t key) {
    const std::uint32_t b = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

namespace {

constexpr int kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// Stable LSD radix sort of items[0..n) by the key bits `varying` (the bits that differ between
// items; the others are equal in every key), with spare[0..n) as the second buffer; returns the
// buffer that holds the sorted items. The digits start at the lowest varying bit and a digit that
// every key shares moves nothing and is skipped, so narrow keys (a float's 32 bits, whole numbers
// held as doubles, a column of few magnitudes) take few passes. One reading of the items counts
// every digit.
template <class Item, class KeyOf>
Item* radix_sort(Item* items, Item* spare, std::size_t n, KeyOf key_of, std::uint64_t varying) {
    std::vector<int> shifts;
    for (int shift = varying ? __builtin_ctzll(varying) : 64; shift < 64; shift += kDigitBits)
        if ((varying >> shift) & (kBuckets - 1)) shifts.push_back(shift);
    const std::size_t digits = shifts.size();
    if (digits == 0) return items;
    std::vector<std::size_t> counts(digits * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key_of(items[i]);
        for (std::size_t d = 0; d < digits; ++d) ++counts[d * kBuckets + ((k >> shifts[d]) & (kBuckets - 1))];
    }
    Item* from = items;
    Item* to = spare;
    for (std::size_t d = 0; d < digits; ++d) {
        std::size_t* count = counts.data() + d * kBuckets;
        std::size_t start = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t here = count[b];
            count[b] = start;
            start += here;
        }
        const int shift = shifts[d];
        for (std::size_t i = 0; i < n; ++i) to[count[(key_of(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

template <class Item, class KeyOf>
Item* radix_sort(Item* items, Item* spare, std::size_t n, KeyOf key_of) {
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key_of(items[i]);
        all_or |= k;
        all_and &= k;
    }
    return radix_sort(items, spare, n, key_of, all_or ^ all_and);
}

// The small hash tables of columns of few distinct keys (a code, a count of months): one pass
// over the rows in cache instead of the radix passes.
constexpr int kSlotBits = 12;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits, kMostKeys = kSlots / 2;

// The first slot to probe for a key: the 64-bit finaliser of MurmurHash3, so every key bit moves it.
inline std::size_t first_slot(std::uint64_t key) {
    std::uint64_t h = key;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h >> (64 - kSlotBits));
}

// Counts by a small hash table. False, with `out` untouched, as soon as the keys outnumber the
// table's share.
template <class KeyAt>
bool count_few_keys(std::size_t n, const std::uint8_t* flags, KeyAt key_at, KeyCounts& out) {
    if (n >= (std::size_t{1} << 32)) return false;  // the slots count rows in 32 bits
    struct Slot {
        std::uint64_t key;
        std::uint32_t rows, flagged;  // rows == 0: free
    };
    std::vector<Slot> slots(kSlots, Slot{0, 0, 0});
    std::size_t distinct = 0;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!key_at(i, key)) continue;
        std::size_t at = first_slot(key);
        while (slots[at].rows != 0 && slots[at].key != key) at = (at + 1) & (kSlots - 1);
        Slot& slot = slots[at];
        if (slot.rows == 0) {
            if (++distinct > kMostKeys) return false;
            slot.key = key;
        }
        ++slot.rows;
        slot.flagged += flags[i] != 0;
    }
    std::vector<Slot> used;
    used.reserve(distinct);
    for (const Slot& slot : slots)
        if (slot.rows != 0) used.push_back(slot);
    std::sort(used.begin(), used.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });
    for (const Slot& slot : used) {
        out.keys.push_back(slot.key);
        out.rows.push_back(static_cast<double>(slot.rows));
        out.flagged.push_back(static_cast<double>(slot.flagged));
    }
    return true;
}

// Whole numbers standing for a column of decimals. With `scale` 10^d, every non-NaN value v is
// the double nearest to i / scale for the whole number i nearest to v * scale (|i| < 2**53): v
// comes back from i, so i orders the values as they order and one i is one value (0.0 and -0.0
// one value, as with the keys). The i span a far narrower range than the keys (whose low mantissa
// bits differ in every decimal that no double holds exactly): fewer radix passes, or a table
// indexed by i.
struct DecimalScale {
    double scale = 1.0;
    std::int64_t lo = 0, hi = 0;
    bool any = false;  // some value not NaN
};

constexpr int kMostDecimals = 9;

inline bool scaled_whole(double v, double scale, std::int64_t& i) {
    const double t = v * scale;
    if (!(std::fabs(t) < 9007199254740992.0)) return false;  // 2**53; NaN and infinities too
    i = static_cast<std::int64_t>(RoundAt::half_even(t));  // nearbyint, without the library call
    return static_cast<double>(i) / scale == v;
}

// scaled_whole at a scale of 1, without its division and rounding: the same answer and, where it
// holds, the same i (a whole v below 2**53 is its own nearest whole number, and truncation gives it).
inline bool whole_number(double v, std::int64_t& i) {
    if (!(std::fabs(v) < 9007199254740992.0)) return false;  // 2**53; NaN and infinities too
    i = static_cast<std::int64_t>(v);
    return static_cast<double>(i) == v;
}

#ifdef TVX_X86_VECTORS

// decimal_scale's pass over the rows from `from`, four a step: each lane tests its value as
// scaled_whole does, by the same product, half_even and quotient (each rounded alone, as the
// one-at-a-time code rounds them; this target has no fused multiply-add), a NaN lane passing and
// leaving the range alone. The range is kept in doubles, exact for whole numbers below 2**53, and
// each whole number below 2**51 in size is read off the bits of its sum with 1.5 * 2**52. At the
// first four values holding a larger one (or one that fails) it stops: the one-at-a-time loop
// takes over from the row returned, with `ok`, `lo` and `hi` as it keeps them.
__attribute__((target("avx2"))) std::size_t decimal_scan_avx2(const double* values, std::size_t n, double scale,
                                                              std::int64_t* wholes, bool& ok, std::int64_t& lo,
                                                              std::int64_t& hi) {
    const __m256d by = _mm256_set1_pd(scale), sign = _mm256_set1_pd(-0.0),
                  two51 = _mm256_set1_pd(2251799813685248.0), magic = _mm256_set1_pd(6755399441055744.0),
                  up = _mm256_set1_pd(std::numeric_limits<double>::infinity()), down = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    const __m256i magic_bits = _mm256_castpd_si256(magic);
    __m256d least = up, most = down;
    __m256d passed = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
        const __m256d r = half_even_avx2(_mm256_mul_pd(v, by));
        // below 2**51 (false for NaN): the bits give the whole number, and it lies within 2**53
        const __m256d small = _mm256_cmp_pd(_mm256_andnot_pd(sign, r), two51, _CMP_LT_OQ);
        if (_mm256_movemask_pd(_mm256_or_pd(small, nan)) != 0xF) break;
        const __m256d back = _mm256_cmp_pd(_mm256_div_pd(r, by), v, _CMP_EQ_OQ);
        passed = _mm256_and_pd(passed, _mm256_or_pd(nan, back));
        least = _mm256_min_pd(least, _mm256_blendv_pd(r, up, nan));
        most = _mm256_max_pd(most, _mm256_blendv_pd(r, down, nan));
        if (wholes)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(wholes + i),
                                _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(r, magic)), magic_bits));
    }
    ok = ok && _mm256_movemask_pd(passed) == 0xF;
    double l[4], h[4];
    _mm256_storeu_pd(l, least);
    _mm256_storeu_pd(h, most);
    for (int k = 0; k < 4; ++k) {
        if (l[k] <= h[k]) {  // a lane that saw a number
            lo = std::min(lo, static_cast<std::int64_t>(l[k]));
            hi = std::max(hi, static_cast<std::int64_t>(h[k]));
        }
    }
    return i;
}

#endif

// The scale of the fewest decimals that hold the first values, where it holds every value.
// `wholes` (n entries, or null) receives each non-NaN value's whole number (NaN rows: unspecified).
// `level`: the instruction set of the pass over the rows (vector_levels.hpp).
bool decimal_scale(const double* values, std::size_t n, DecimalScale& out, std::int64_t* wholes = nullptr,
                   int level = vector_level()) {
    constexpr std::size_t kProbe = 32;
    double probe[kProbe];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n && m < kProbe; ++i)
        if (!std::isnan(values[i])) probe[m++] = values[i];
    if (m == 0) return false;
    double scale = 1.0;
    std::int64_t whole = 0;
    int d = 0;
    for (; d <= kMostDecimals; ++d, scale *= 10.0) {
        bool all = true;
        for (std::size_t j = 0; j < m && all; ++j) all = scaled_whole(probe[j], scale, whole);
        if (all) break;
    }
    if (d > kMostDecimals) return false;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    bool ok = true;
    std::size_t from = 0;
#ifdef TVX_X86_VECTORS
    if (level >= kAvx2) from = decimal_scan_avx2(values, n, scale, wholes, ok, lo, hi);
#endif
    auto scan = [&](auto whole_of) {
        for (std::size_t i = from; i < n; ++i) {
            if (std::isnan(values[i])) continue;
            ok &= whole_of(values[i], whole);
            lo = std::min(lo, whole);
            hi = std::max(hi, whole);
            if (wholes) wholes[i] = whole;
        }
    };
    if (d == 0) scan(whole_number);
    else scan([scale](double v, std::int64_t& i) { return scaled_whole(v, scale, i); });
    if (!ok) return false;
    out.scale = scale;
    out.lo = lo;
    out.hi = hi;
    out.any = true;
    return true;
}

// The value's whole number less the smallest (the value held by scaled_whole).
inline std::uint64_t decimal_offset(double v, const DecimalScale& s) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(RoundAt::half_even(v * s.scale)) - s.lo);
}

// The key of the value whose whole number lies `offset` above the smallest.
inline std::uint64_t decimal_key(std::uint64_t offset, const DecimalScale& s) {
    return ordered_key(static_cast<double>(s.lo + static_cast<std::int64_t>(offset)) / s.scale);
}

// The m offsets that `fill(put)` hands to `put(offset, flag)`, counted in runs of equal offsets
// ascending, each run handed to `add_run(offset, rows, flagged rows)`. The flag rides as the lowest
// bit of the offset: items of half the size, so each radix pass moves half the memory.
template <class Fill, class AddRun>
void flagged_offset_runs(std::size_t m, Fill fill, AddRun add_run) {
    std::unique_ptr<std::uint64_t[]> items(new std::uint64_t[m]), spare(new std::uint64_t[m]);
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    std::size_t j = 0;
    fill([&](std::uint64_t offset, std::uint8_t flag) {
        const std::uint64_t item = (offset << 1) | (flag != 0);
        items[j++] = item;
        all_or |= item;
        all_and &= item;
    });
    const std::uint64_t* sorted =
        // equal offsets need not be ordered by their flag: the flag bit is no digit of the sort
        radix_sort(items.get(), spare.get(), m, [](std::uint64_t k) { return k; }, (all_or ^ all_and) & ~std::uint64_t{1});
    for (std::size_t i = 0; i < m;) {
        const std::uint64_t offset = sorted[i] >> 1;
        std::size_t flagged = 0, r = i;
        for (; r < m && (sorted[r] >> 1) == offset; ++r) flagged += sorted[r] & 1u;
        add_run(offset, r - i, flagged);
        i = r;
    }
}

// Whether count_decimals counts the column in a table indexed by its whole numbers.
bool decimals_in_table(const DecimalScale& s, std::size_t n) {
    return static_cast<std::uint64_t>(s.hi - s.lo) < static_cast<std::uint64_t>(n) && n < (std::size_t{1} << 32);
}

// count_keys of a column of decimals (see DecimalScale), NaN rows left out.
void count_decimals(const double* values, const std::uint8_t* flags, std::size_t n, const DecimalScale& s,
                    KeyCounts& out) {
    const std::uint64_t range = static_cast<std::uint64_t>(s.hi - s.lo) + 1;
    auto add_run = [&](std::uint64_t offset, std::size_t rows, std::size_t flagged) {
        out.keys.push_back(decimal_key(offset, s));
        out.rows.push_back(static_cast<double>(rows));
        out.flagged.push_back(static_cast<double>(flagged));
    };
    if (decimals_in_table(s, n)) {
        // a range no wider than the rows: one pass into a table indexed by the whole number
        struct Slot {
            std::uint32_t rows, flagged;
        };
        std::vector<Slot> slots(range, Slot{0, 0});
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(values[i])) continue;
            Slot& slot = slots[decimal_offset(values[i], s)];
            ++slot.rows;
            slot.flagged += flags[i] != 0;
        }
        for (std::uint64_t o = 0; o < range; ++o)
            if (slots[o].rows != 0) add_run(o, slots[o].rows, slots[o].flagged);
        return;
    }
    // as count_keys sorts the keys' offsets, the flag riding as the lowest bit
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += !std::isnan(values[i]);
    flagged_offset_runs(
        m,
        [&](auto put) {
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isnan(values[i])) put(decimal_offset(values[i], s), flags[i]);
        },
        add_run);
}

// Counts of the rows whose key `key_at(i, key)` gives (rows it refuses are left out): the smallest and largest key first, then the items are made once.
// `decimals`: the column's values where they are doubles (tried as decimals), else null.
template <class KeyAt>
KeyCounts count_keys(std::size_t n, const std::uint8_t* flags, KeyAt key_at, const double* decimals = nullptr) {
    KeyCounts out;
    // Decimals of a range no wider than the rows go to count_decimals' table at once: no hash
    // probe per row, and no pass of the small hash table that a few thousand values would give up.
    DecimalScale scale;
    const bool decimal = decimals && decimal_scale(decimals, n, scale);
    if (!(decimal && decimals_in_table(scale, n)) && count_few_keys(n, flags, key_at, out)) return out;
    if (decimal) {
        count_decimals(decimals, flags, n, scale, out);
        return out;
    }
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0, key = 0;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!key_at(i, key)) continue;
        lo = std::min(lo, key);
        hi = std::max(hi, key);
        ++m;
    }
    if (m == 0) return out;
    auto add_run = [&](std::uint64_t k, std::size_t rows, std::size_t flagged) {
        out.keys.push_back(k);
        out.rows.push_back(static_cast<double>(rows));
        out.flagged.push_back(static_cast<double>(flagged));
    };
    if (hi - lo < (std::uint64_t{1} << 63)) {
        flagged_offset_runs(
            m,
            [&](auto put) {
                for (std::size_t i = 0; i < n; ++i)
                    if (key_at(i, key)) put(key - lo, flags[i]);
            },
            [&](std::uint64_t offset, std::size_t rows, std::size_t flagged) { add_run(offset + lo, rows, flagged); });
        return out;
    }
    // Keys spread over more than half the key space (values of both signs near the ends of the
    // range): the flag travels beside the key.
    struct Item {
        std::uint64_t key;
        std::uint64_t flag;
    };
    std::unique_ptr<Item[]> items(new Item[m]), spare(new Item[m]);
    for (std::size_t i = 0, j = 0; i < n; ++i)
        if (key_at(i, key)) items[j++] = Item{key, flags[i] != 0u};
    const Item* sorted = radix_sort(items.get(), spare.get(), m, [](const Item& it) { return it.key; });
    for (std::size_t i = 0; i < m;) {
        const std::uint64_t k = sorted[i].key;
        std::size_t flagged = 0, j = i;
        for (; j < m && sorted[j].key == k; ++j) flagged += sorted[j].flag;
        add_run(k, j - i, flagged);
        i = j;
    }
    return out;
}

}  // namespace

void sort_keys(std::vector<std::uint64_t>& keys) { sort_keys(keys.data(), keys.size()); }

void sort_keys(std::uint64_t* keys, std::size_t n) {
    std::unique_ptr<std::uint64_t[]> spare(new std::uint64_t[n]);
    const std::uint64_t* sorted = radix_sort(keys, spare.get(), n, [](std::uint64_t k) { return k; });
    if (sorted != keys) std::copy(sorted, sorted + n, keys);
}

void rows_by_key(std::uint64_t* keys, std::size_t n, std::int64_t* rows) {
    struct Item {
        std::uint64_t key;
        std::int64_t row;
    };
    // Left uninitialised: every item is written before it is read.
    std::unique_ptr<Item[]> items(new Item[n]), spare(new Item[n]);
    for (std::size_t i = 0; i < n; ++i) items[i] = Item{keys[i], static_cast<std::int64_t>(i)};
    const Item* sorted = radix_sort(items.get(), spare.get(), n, [](const Item& it) { return it.key; });
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = sorted[i].key;
        rows[i] = sorted[i].row;
    }
}

bool decimal_scale_on(int level, const double* values, std::size_t n, bool& decimal, double& scale,
                      std::int64_t& lo, std::int64_t& hi, std::int64_t* wholes) {
    if (!has_vector_level(level)) return false;
    DecimalScale s;
    decimal = decimal_scale(values, n, s, wholes, level);
    scale = s.scale;
    lo = s.lo;
    hi = s.hi;
    return true;
}

void sort_by_key(std::uint64_t* keys, double* values, std::size_t n) {
    struct Item {
        std::uint64_t key;
        double value;
    };
    std::unique_ptr<Item[]> items(new Item[n]), spare(new Item[n]);
    for (std::size_t i = 0; i < n; ++i) items[i] = Item{keys[i], values[i]};
    const Item* sorted = radix_sort(items.get(), spare.get(), n, [](const Item& it) { return it.key; });
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = sorted[i].key;
        values[i] = sorted[i].value;
    }
}

namespace {

// Sign of the first zero among all rows and among the flagged rows (-1: none, 1: -0.0).
void zero_signs(const double* values, const std::uint8_t* flags, std::size_t n, int& all, int& flagged) {
    constexpr std::size_t kBlock = 8;
    for (std::size_t i = 0; i < n && (all < 0 || flagged < 0);) {
        // a block of rows without a zero is passed over at once (most columns hold few zeros or none)
        if (i + kBlock <= n) {
            bool zero = false;
            for (std::size_t j = 0; j < kBlock; ++j) zero |= values[i + j] == 0.0;
            if (!zero) {
                i += kBlock;
                continue;
            }
        }
        if (values[i] == 0.0) {
            if (all < 0) all = std::signbit(values[i]);
            if (flags[i] && flagged < 0) flagged = std::signbit(values[i]);
        }
        ++i;
    }
}

// The weighted counts of a column of few distinct keys in one pass over the rows: each row's
// group by a small hash table, numbered in order of first sight, with the sums of its group
// added as the row is seen; then the groups are renumbered by ascending key. A group's sums see
// its rows in row order whatever its number, so they are compensated_group_sums' exactly. False,
// with `out` untouched, as soon as the keys outnumber the table's share. `codes` (n entries)
// receives each row's group; the caller's buffer, so a column that has too many keys for the
// table hands it on to the sort (its entries then undefined).
template <class KeyAt>
bool few_key_weighted_counts(std::size_t n, const double* weights, const std::uint8_t* flags, KeyAt key_at,
                             std::vector<std::int64_t>& codes, WeightedColumnCounts& out) {
    std::vector<std::uint64_t> slot_keys(kSlots);
    std::vector<std::int32_t> slot_ids(kSlots, -1);  // the order of first sight, -1: free
    // Per group seen, 0 the NaN rows and d + 1 the d-th key seen: the sums with their
    // compensations and the flagged rows, each in an array of its own (a sum and its compensation
    // side by side would be stored as one pair, which the next row of the group cannot read back
    // at once).
    struct Sums {
        std::vector<double> all, all_comp, flagged, flagged_comp;
        std::vector<std::size_t> rows, flagged_rows;
        void emplace_back() {
            all.push_back(0.0);
            all_comp.push_back(0.0);
            flagged.push_back(0.0);
            flagged_comp.push_back(0.0);
            rows.push_back(0);
            flagged_rows.push_back(0);
        }
    } sums;
    sums.emplace_back();
    std::vector<std::uint64_t> distinct;  // codes[i]: the row's group as numbered in `sums`
    bool missing = false;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t id = 0;
        if (key_at(i, key)) {
            std::size_t at = first_slot(key);
            while (slot_ids[at] >= 0 && slot_keys[at] != key) at = (at + 1) & (kSlots - 1);
            if (slot_ids[at] < 0) {
                if (distinct.size() >= kMostKeys) return false;
                slot_keys[at] = key;
                slot_ids[at] = static_cast<std::int32_t>(distinct.size());
                distinct.push_back(key);
                sums.emplace_back();
            }
            id = static_cast<std::size_t>(slot_ids[at]) + 1;
        } else {
            missing = true;
        }
        codes[i] = static_cast<std::int64_t>(id);
        ++sums.rows[id];
        add_compensated(weights[i], sums.all[id], sums.all_comp[id]);
        if (flags[i]) {
            add_compensated(weights[i], sums.flagged[id], sums.flagged_comp[id]);
            ++sums.flagged_rows[id];
        }
    }
    const std::size_t k = distinct.size(), groups = k + (missing ? 1 : 0);
    std::vector<std::int32_t> by_key(k);
    for (std::size_t d = 0; d < k; ++d) by_key[d] = static_cast<std::int32_t>(d);
    std::sort(by_key.begin(), by_key.end(), [&](std::int32_t a, std::int32_t b) { return distinct[a] < distinct[b]; });
    std::vector<std::int64_t> group_of(k + 1);  // by the number in `sums`
    group_of[0] = static_cast<std::int64_t>(k);  // the NaN group, after the keys
    out.keys.resize(k);
    out.sums.resize(groups);
    out.flagged_sums.resize(groups);
    out.rows.resize(groups);
    out.flagged_rows.resize(groups);
    auto place = [&](std::size_t g, std::size_t id) {
        out.sums[g] = sums.all[id];
        out.flagged_sums[g] = sums.flagged[id];
        out.rows[g] = sums.rows[id];
        out.flagged_rows[g] = sums.flagged_rows[id];
    };
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t d = static_cast<std::size_t>(by_key[r]);
        group_of[d + 1] = static_cast<std::int64_t>(r);
        out.keys[r] = distinct[d];
        place(r, d + 1);
    }
    if (missing) place(k, 0);
    for (std::size_t i = 0; i < n; ++i) codes[i] = group_of[static_cast<std::size_t>(codes[i])];
    out.has_missing = missing;
    out.row_groups = std::move(codes);
    return true;
}

// Each row's rank among the distinct sort keys that `sort_key(i, k)` gives (ascending; a row it
// refuses is left at -1) by a radix sort of the rows, the distinct keys appended to `keys` as
// `key_of` maps them. True where some row was refused.
template <class SortKey, class KeyOf>
bool sorted_codes(std::size_t n, SortKey sort_key, KeyOf key_of, std::vector<std::uint64_t>& keys,
                  std::vector<std::int64_t>& codes) {
    std::vector<std::uint64_t> sorting;
    std::vector<std::int64_t> row_of;
    sorting.reserve(n);
    row_of.reserve(n);
    bool refused = false;
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (sort_key(i, k)) {
            sorting.push_back(k);
            row_of.push_back(static_cast<std::int64_t>(i));
        } else {
            refused = true;
        }
    }
    const std::size_t m = sorting.size();
    std::vector<std::int64_t> order(m);
    rows_by_key(sorting.data(), m, order.data());
    for (std::size_t j = 0; j < m; ++j) {
        if (j == 0 || sorting[j] != sorting[j - 1]) keys.push_back(key_of(sorting[j]));
        codes[static_cast<std::size_t>(row_of[static_cast<std::size_t>(order[j])])] =
            static_cast<std::int64_t>(keys.size() - 1);
    }
    return refused;
}

// Working words that a thread keeps from one column to the next. Buffers the size of a column,
// made and freed for every column, come back as fresh pages each time (allocations this large are
// mapped on their own), and faulting those in costs more than a pass over the rows. While held, the
// buffer is this object's alone; it goes back to the thread when this ends, unless larger than
// kMostKept words: a column of up to 2**18 rows, whose pages are the ones faulted in again and again
// on wide tables. A longer column's buffers are made for it and freed after it, so that a thread
// (a pool's worker among them) holds at most 4 MiB beyond the column it works on.
class ScratchWords {
public:
    explicit ScratchWords(std::size_t words) {
        if (kept().size >= words) {
            buffer_ = std::move(kept().buffer);
            size_ = kept().size;
            kept().size = 0;
        } else {
            buffer_.reset(new std::uint64_t[words]);
            size_ = words;
        }
    }
    ScratchWords(const ScratchWords&) = delete;
    ScratchWords& operator=(const ScratchWords&) = delete;
    ~ScratchWords() {
        if (size_ <= kMostKept && size_ > kept().size) {
            kept().buffer = std::move(buffer_);
            kept().size = size_;
        }
    }
    std::uint64_t* data() { return buffer_.get(); }

private:
    static constexpr std::size_t kMostKept = std::size_t{1} << 19;  // 4 MiB
    struct Kept {
        std::unique_ptr<std::uint64_t[]> buffer;
        std::size_t size = 0;
    };
    static Kept& kept() {
        thread_local Kept words;
        return words;
    }
    std::unique_ptr<std::uint64_t[]> buffer_;
    std::size_t size_ = 0;
};

// The table of decimal_codes where the whole numbers span at most twice the rows: rank[o] the group
// of the rows whose whole number lies o above the smallest (-1 where none does), `keys` the
// values' keys ascending. True where some row is NaN. `wholes` as with decimal_codes.
template <class OffsetAt>
bool decimal_ranks(const double* values, std::size_t n, const DecimalScale& s, OffsetAt offset_at,
                   std::vector<std::uint64_t>& keys, std::int64_t* rank) {
    const std::uint64_t range = static_cast<std::uint64_t>(s.hi - s.lo) + 1;
    bool missing = false;
    std::fill(rank, rank + range, std::int64_t{-1});
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) {
            missing = true;
            continue;
        }
        rank[offset_at(i)] = 0;
    }
    for (std::uint64_t o = 0; o < range; ++o) {
        if (rank[o] < 0) continue;
        rank[o] = static_cast<std::int64_t>(keys.size());
        keys.push_back(decimal_key(o, s));
    }
    return missing;
}

// Whether decimal_codes reads the rows' whole numbers from `wholes` where it is given: where they
// span at most twice the rows (a table of ranks) or 2**32 (a sort of them packed with the rows).
bool decimal_wholes_kept(const DecimalScale& s, std::size_t n) {
    const std::uint64_t range = static_cast<std::uint64_t>(s.hi - s.lo) + 1;
    return range <= 2 * static_cast<std::uint64_t>(n) ||
           (range <= (std::uint64_t{1} << 32) && n <= (std::size_t{1} << 32));
}

// Each row's group among a column of decimals' distinct values (see DecimalScale), NaN rows at -1
// (left so: `codes` comes filled with -1); `keys` the values' keys ascending. True where some row
// is NaN. Where decimal_wholes_kept holds, `wholes` may hold each row's whole number as
// decimal_scale gave them (it may be codes' own buffer: each row's entry is read before it is
// written), and every NaN row's code is written.
bool decimal_codes(const double* values, std::size_t n, const DecimalScale& s, const std::int64_t* wholes,
                   std::vector<std::uint64_t>& keys, std::vector<std::int64_t>& codes) {
    const std::uint64_t range = static_cast<std::uint64_t>(s.hi - s.lo) + 1;
    bool missing = false;
    if (range <= 2 * static_cast<std::uint64_t>(n)) {
        auto offset_at = [&](std::size_t i) {
            return wholes ? static_cast<std::uint64_t>(wholes[i] - s.lo) : decimal_offset(values[i], s);
        };
        // a table indexed by the whole number: which occur, then their ranks
        ScratchWords table(range);
        std::int64_t* rank = reinterpret_cast<std::int64_t*>(table.data());
        missing = decimal_ranks(values, n, s, offset_at, keys, rank);
        for (std::size_t i = 0; i < n; ++i) codes[i] = std::isnan(values[i]) ? -1 : rank[offset_at(i)];
        return missing;
    }
    if (range <= (std::uint64_t{1} << 32) && n <= (std::size_t{1} << 32)) {
        // Each row's offset and position packed in one word, the offset above: a sort of half the
        // memory of keys with rows beside them, in two buffers only (each row appears once, so
        // whether the sort is stable does not matter).
        ScratchWords buffers(2 * n);
        std::uint64_t* const items = buffers.data();
        std::uint64_t* const spare = items + n;
        std::size_t m = 0;
        std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(values[i])) {
                missing = true;
                codes[i] = -1;
                continue;
            }
            const std::uint64_t offset =
                wholes ? static_cast<std::uint64_t>(wholes[i] - s.lo) : decimal_offset(values[i], s);
            const std::uint64_t item = (offset << 32) | static_cast<std::uint64_t>(i);
            items[m++] = item;
            all_or |= item;
            all_and &= item;
        }
        constexpr std::uint64_t kRowBits = (std::uint64_t{1} << 32) - 1;
        const std::uint64_t* sorted = radix_sort(
            items, spare, m, [](std::uint64_t k) { return k; }, (all_or ^ all_and) & ~kRowBits);
        std::uint64_t previous = 0;
        std::int64_t rank = -1;
        keys.reserve(keys.size() + m);  // most values of a column this wide are distinct
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint64_t offset = sorted[j] >> 32;
            if (rank < 0 || offset != previous) {
                keys.push_back(decimal_key(offset, s));
                previous = offset;
                ++rank;
            }
            codes[static_cast<std::size_t>(sorted[j] & kRowBits)] = rank;
        }
        return missing;
    }
    // the rows sorted by their whole numbers' offsets
    return sorted_codes(
        n,
        [&](std::size_t i, std::uint64_t& offset) {
            if (std::isnan(values[i])) return false;
            offset = decimal_offset(values[i], s);
            return true;
        },
        [&](std::uint64_t offset) { return decimal_key(offset, s); }, keys, codes);
}

// Whether rows spread evenly over the column show so many distinct keys that the column almost
// surely holds more than the small table's share (thousands of amounts): then its pass would stop
// part way and be wasted. Either way the counts come out the same; only their speed depends on it.
template <class KeyAt>
bool sample_shows_many_keys(std::size_t n, KeyAt key_at) {
    constexpr std::size_t kSample = 512, kMostSeen = 480;
    if (n < 8 * kSample) return false;
    constexpr std::size_t kSampleSlots = 2 * kSample;
    std::uint64_t slot_keys[kSampleSlots];
    bool used[kSampleSlots] = {};
    const std::size_t step = n / kSample;
    std::size_t seen = 0;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < n; i += step) {
        if (!key_at(i, key)) continue;
        std::size_t at = first_slot(key) & (kSampleSlots - 1);
        while (used[at] && slot_keys[at] != key) at = (at + 1) & (kSampleSlots - 1);
        if (used[at]) continue;
        used[at] = 1;
        slot_keys[at] = key;
        ++seen;
    }
    return seen > kMostSeen;
}

// Rows grouped by their keys (`key_at` false: the NaN group), then the compensated sums;
// `decimals` as with count_keys.
template <class KeyAt>
WeightedColumnCounts weighted_counts(std::size_t n, const double* weights, const std::uint8_t* flags, KeyAt key_at,
                                     const double* decimals = nullptr) {
    WeightedColumnCounts out;
    out.whole_weights = whole_weights_below_2_53(weights, n);
    std::vector<std::int64_t> codes(n);
    // Decimals whose whole numbers span at most twice the rows (counts, months, amounts rounded to
    // whole units) are ranked through a table indexed by those numbers (decimal_codes): no hash
    // probe per row, and no pass of the small hash table that a column of a few thousand values
    // would give up part way.
    // The whole numbers of decimal_scale are kept in `codes` for that table.
    DecimalScale scale;
    const bool decimal = decimals && decimal_scale(decimals, n, scale, codes.data());
    const bool narrow = decimal && static_cast<std::uint64_t>(scale.hi - scale.lo) < 2 * static_cast<std::uint64_t>(n);
    // narrow: each whole number's group, read by the pass of the sums below (which writes the rows'
    // groups over their whole numbers in `codes`) rather than by a pass of its own
    std::optional<ScratchWords> table;
    std::int64_t* rank = nullptr;
    if (narrow) {
        table.emplace(static_cast<std::size_t>(scale.hi - scale.lo) + 1);
        rank = reinterpret_cast<std::int64_t*>(table->data());
        const std::int64_t* wholes = codes.data();
        out.has_missing = decimal_ranks(
            decimals, n, scale, [&](std::size_t i) { return static_cast<std::uint64_t>(wholes[i] - scale.lo); },
            out.keys, rank);
    } else if (const bool small_table = !sample_shows_many_keys(n, key_at);
               small_table && few_key_weighted_counts(n, weights, flags, key_at, codes, out)) {
        return out;
    } else if (decimal) {
        // decimal_scale's whole numbers are still in `codes` unless the small table wrote over them
        const bool wholes_kept = !small_table && decimal_wholes_kept(scale, n);
        if (!wholes_kept) std::fill(codes.begin(), codes.end(), std::int64_t{-1});
        out.has_missing = decimal_codes(decimals, n, scale, wholes_kept ? codes.data() : nullptr, out.keys, codes);
    } else {
        std::fill(codes.begin(), codes.end(), std::int64_t{-1});
        out.has_missing = sorted_codes(n, key_at, [](std::uint64_t key) { return key; }, out.keys, codes);
    }
    const std::size_t groups = out.keys.size() + (out.has_missing ? 1 : 0);
    const std::int64_t missing_group = static_cast<std::int64_t>(out.keys.size());
    // Each row's group, as the sums pass below writes it over `codes`.
    auto group_rows = [&](auto sum_row) {
        if (narrow) {
            const std::int64_t* ranks = rank;
            for (std::size_t i = 0; i < n; ++i) {
                const std::int64_t group = std::isnan(decimals[i]) ? missing_group : ranks[codes[i] - scale.lo];
                codes[i] = group;
                sum_row(i, static_cast<std::size_t>(group));
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const std::int64_t group = codes[i] < 0 ? missing_group : codes[i];  // -1: the NaN group
                codes[i] = group;
                sum_row(i, static_cast<std::size_t>(group));
            }
        }
    };
    out.rows.assign(groups, 0);
    out.flagged_rows.assign(groups, 0);
    out.sums.assign(groups, 0.0);
    out.flagged_sums.assign(groups, 0.0);
    double* sums = out.sums.data();
    double* flagged_sums = out.flagged_sums.data();
    std::size_t* rows = out.rows.data();
    std::size_t* flagged_rows = out.flagged_rows.data();
    if (out.whole_weights) {
        // Every sum exact: plain adds give compensated_group_sums' bits.
        group_rows([&](std::size_t i, std::size_t g) {
            sums[g] += weights[i];
            ++rows[g];
            if (flags[i]) {
                flagged_sums[g] += weights[i];
                ++flagged_rows[g];
            }
        });
    } else {
        // compensated_group_sums of all rows and of the flagged ones, in one pass: each sum still
        // takes its group's rows in row order. The two compensations share one allocation (two
        // vectors here made gcc 12 at -O2 warn of a free of a non-heap pointer that is none).
        std::vector<double> compensations(2 * groups, 0.0);
        double* comp = compensations.data();
        double* flagged_comp = comp + groups;
        group_rows([&](std::size_t i, std::size_t g) {
            ++rows[g];
            add_compensated(weights[i], sums[g], comp[g]);
            if (flags[i]) {
                add_compensated(weights[i], flagged_sums[g], flagged_comp[g]);
                ++flagged_rows[g];
            }
        });
    }
    out.row_groups = std::move(codes);
    return out;
}

}  // namespace

WeightedColumnCounts weighted_counts_of_values(const double* values, const double* weights,
                                               const std::uint8_t* flags, std::size_t n) {
    WeightedColumnCounts out = weighted_counts(
        n, weights, flags,
        [values](std::size_t i, std::uint64_t& key) {
            if (std::isnan(values[i])) return false;
            key = ordered_key(values[i]);
            return true;
        },
        values);
    zero_signs(values, flags, n, out.zero_sign, out.flagged_zero_sign);
    return out;
}

WeightedColumnCounts weighted_counts_of_values(const std::int64_t* values, const double* weights,
                                               const std::uint8_t* flags, std::size_t n) {
    return weighted_counts(n, weights, flags, [values](std::size_t i, std::uint64_t& key) {
        key = ordered_int_key(values[i]);
        return true;
    });
}

ColumnCounts counts_of_values(const double* values, const std::uint8_t* flags, std::size_t n) {
    ColumnCounts out;
    zero_signs(values, flags, n, out.zero_sign, out.flagged_zero_sign);
    // Counted in locals: the flags are bytes, which may alias anything, so counts kept in `out`
    // would be stored and read back at every row.
    std::size_t missing = 0, missing_flagged = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool nan = std::isnan(values[i]);
        missing += nan ? 1 : 0;
        missing_flagged += nan && flags[i] != 0 ? 1 : 0;
    }
    out.missing = missing;
    out.missing_flagged = missing_flagged;
    out.counts = count_keys(
        n, flags,
        [values](std::size_t i, std::uint64_t& key) {
            if (std::isnan(values[i])) return false;
            key = ordered_key(values[i]);
            return true;
        },
        values);
    return out;
}

ColumnCounts counts_of_values(const std::int64_t* values, const std::uint8_t* flags, std::size_t n) {
    ColumnCounts out;
    out.counts = count_keys(n, flags, [values](std::size_t i, std::uint64_t& key) {
        key = ordered_int_key(values[i]);
        return true;
    });
    return out;
}

}  // namespace tvx::kernels
