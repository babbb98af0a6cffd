// Precision reduction: values are rounded from their own precision (at most 4 decimals) down,
// one place at a time, until at most 500 distinct test values remain or the ten most frequent
// hold more than 5% of them. The test values are sorted once; every step then rounds and merges
// their distinct values, never the rows again.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cutter.hpp"
#include "kernels/numpy_sum.hpp"
#include "kernels/radix_order.hpp"
#include "kernels/round_precision.hpp"
#include "kernels/value_runs.hpp"
#include "special_values_py.hpp"
#include "pyhelpers.hpp"

namespace cutter {

namespace {

namespace K = tvx::kernels;

constexpr int kMaxPrecision = 4;
constexpr py::ssize_t kSampleAbove = 20000;
constexpr double kSampleFraction = 0.1;
constexpr py::ssize_t kFewDistinct = 500;
constexpr std::size_t kTop = 10;
constexpr double kTopShare = 0.05;
// Up to this many distinct values (and at most one per eight rows, at least 2048) a hash count
// over the rows beats numpy's sort of them; a column with more gives up after about that many
// rows and is sorted.
constexpr std::size_t kDecimalsReadAtMost = 4096;
constexpr std::size_t kHashedAtMost = std::size_t{1} << 17;
constexpr std::size_t kHashedAtLeast = 2048;


// pandas' Series class, looked up once.
py::handle series_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("pandas").attr("Series"); }).get_stored();
}

// Working vectors of the searches that keep their memory from one column to the next, so that a
// column's counting writes into pages already mapped (fresh pages cost more than the writing).
// One set a thread; a search that finds it taken works with vectors of its own.
constexpr std::size_t kScratchKeptAtMost = std::size_t{1} << 18;  // elements a vector keeps
struct Scratch {
    bool busy = false;
    std::vector<double> sorted, keys;
    std::vector<std::int64_t> counts;
};

// The thread's working vectors, lent for one search and given back when the loan ends (their
// memory kept up to kScratchKeptAtMost elements): `keys` and `counts` empty, `sorted` of any size.
class ScratchLoan {
public:
    ScratchLoan() : pool_(pool()) {
        if (pool_.busy) return;
        pool_.busy = owner_ = true;
        sorted.swap(pool_.sorted);
        keys.swap(pool_.keys);
        counts.swap(pool_.counts);
    }
    ~ScratchLoan() {
        if (!owner_) return;
        give_back(sorted, pool_.sorted, false);
        give_back(keys, pool_.keys, true);
        give_back(counts, pool_.counts, true);
        pool_.busy = false;
    }
    ScratchLoan(const ScratchLoan&) = delete;
    ScratchLoan& operator=(const ScratchLoan&) = delete;

    std::vector<double> sorted, keys;
    std::vector<std::int64_t> counts;

private:
    static Scratch& pool() {
        thread_local Scratch scratch;
        return scratch;
    }
    // `empty`: the vector is lent out empty, as a new one; otherwise its values are left to be
    // written over (no zeros written again where it is lent at the same size).
    template <class T>
    static void give_back(std::vector<T>& lent, std::vector<T>& kept, bool empty) {
        if (lent.capacity() > kScratchKeptAtMost) return;
        if (empty) lent.clear();
        kept.swap(lent);
    }
    Scratch& pool_;
    bool owner_ = false;
};

// The values sorted as numpy.sort sorts them (ndarray.sort on a copy, which is what numpy.sort
// runs): in `buffer` (its first values.size() elements) where the thread keeps that vector from
// one column to the next, else in numpy's own sorted copy, held by `fresh` (a vector that is not
// kept would cost a pass of zeros over its memory before the copy).
const double* numpy_sorted(const Buffer& values, std::vector<double>& buffer, Buffer& fresh) {
    const std::size_t n = static_cast<std::size_t>(values.size());
    if (n > kScratchKeptAtMost) {
        fresh = Buffer::ensure(py::module_::import("numpy").attr("sort")(values));
        if (!fresh) throw py::error_already_set();
        return fresh.data();
    }
    if (buffer.size() < n) buffer.resize(n);
    if (n) std::memcpy(buffer.data(), values.data(), n * sizeof(double));
    // A numpy view of the buffer (the capsule stands for its owner, which outlives the call).
    py::array_t<double> view(static_cast<py::ssize_t>(n), buffer.data(), py::capsule(buffer.data(), [](void*) {}));
    view.attr("sort")();
    return buffer.data();
}

// A private float64 copy of a column's values.
Buffer float_copy(py::handle series) {
    py::object np = py::module_::import("numpy");
    py::object arr = series.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("copy") = true,
                                             py::arg("na_value") = np.attr("nan"));
    return Buffer::ensure(arr);
}


// The stopping test over the distinct test values and their row counts (every row counting 1).
// The shares are the counts over one total, so the ten largest shares are those of the ten largest
// counts: only those are turned into shares and summed, as top_sum sums them. `rows` is the total
// (the counts and the missing ones), found on the first call that needs it when negative: merging
// the counts of values that round alike keeps it.
bool few_or_concentrated(const std::vector<std::int64_t>& counts, std::size_t missing, std::int64_t& rows) {
    const std::size_t distinct = counts.size() + (missing > 0 ? 1 : 0);
    if (distinct <= static_cast<std::size_t>(kFewDistinct)) return true;
    // Whole numbers below 2**53: their sum in integers is the double sum, to the bit.
    if (rows < 0) {
        rows = static_cast<std::int64_t>(missing);
        for (std::int64_t c : counts) rows += c;
    }
    const double total = static_cast<double>(rows);
    // The largest counts, descending; a count enters only when it beats the smallest kept.
    std::int64_t top[kTop];
    std::size_t kept = 0;
    auto offer = [&](std::int64_t c) {
        if (kept == kTop && c <= top[kTop - 1]) return;
        std::size_t at = kept < kTop ? kept++ : kTop - 1;
        while (at > 0 && top[at - 1] < c) {
            top[at] = top[at - 1];
            --at;
        }
        top[at] = c;
    };
    for (std::int64_t c : counts) offer(c);
    if (missing > 0) offer(static_cast<std::int64_t>(missing));
    double shares[kTop];
    for (std::size_t i = 0; i < kept; ++i) shares[i] = static_cast<double>(top[i]) / total;
    return K::top_sum(shares, kept, kTop) > kTopShare;
}

// `best` raised to the decimals of v where v has more (beyond 4 counting as one value, 5: the
// caller caps the precision at 4).
void raise_to_decimals(int& best, double v) {
    if (!K::at_most_decimals(v, best)) best = std::min(K::decimals_of(v), kMaxPrecision + 1);
}

// The starting precision from numpy's own draw of the sample: where the sample is not drawn here.
int numpy_sample_precision(const Buffer& test) {
    const std::size_t n = static_cast<std::size_t>(test.size());
    py::object builtins = py::module_::import("builtins");
    py::object size = builtins.attr("round")(py::float_(kSampleFraction * static_cast<double>(n)));
    py::object drawn = tvx::seeded_generator().attr("choice")(n, py::arg("size") = size, py::arg("replace") = false);
    auto pos = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(drawn);
    const std::int64_t* at = pos.data();
    const double* v = test.data();
    int best = 0;
    // Beyond 4 decimals only "more than 4" matters: the caller caps the precision there.
    for (py::ssize_t i = 0; i < pos.size() && best <= kMaxPrecision; ++i) raise_to_decimals(best, v[at[i]]);
    return best;
}

// The starting precision when no sample can change it, from the distinct test values and their
// row counts: a sample of m values must hold one with the largest decimals (beyond 4 counting as
// one value, 5) when fewer than m values have fewer decimals. -1 when a sample could decide it,
// or when the distinct values are too many to be worth reading one by one.
int certain_precision(const std::vector<double>& keys, const std::vector<std::int64_t>& counts, std::size_t n) {
    const double m = std::nearbyint(kSampleFraction * static_cast<double>(n));  // as Python's round()
    bool whole = true;
    for (double k : keys)
        if (std::isfinite(k) && k != std::trunc(k)) {
            whole = false;
            break;
        }
    if (whole) return 0;
    if (keys.size() > kDecimalsReadAtMost) return -1;
    std::vector<int> places(keys.size());
    int top = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        places[i] = std::min(K::decimals_of(keys[i]), kMaxPrecision + 1);
        top = std::max(top, places[i]);
    }
    double below = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (places[i] < top) below += static_cast<double>(counts[i]);
    return below < m ? top : -1;
}

// One column's precision search, run up to the point where its result is made: `finish` makes
// the result at the final precision, inside the same failure handler as the stopping tests.
// `raw_keys`/`raw_counts` keep the distinct test values before any rounding when the distribution
// is counted here (Tool's own value_counts_weight); otherwise they stay empty.
struct Search {
    py::object name, spec, x;
    Buffer test;
    int p = 0;
    bool counted = false;
    // Set where the caller reads nothing of the search but its final precision (and the column as
    // read): no distinct values, bounds or raw counts.
    bool precision_only = false;
    std::vector<double> raw_keys;
    std::vector<std::int64_t> raw_counts;
    std::size_t missing = 0;
    // The column as read for the test values and its rows' groups, kept for the result when
    // nothing but this search ran in between.
    bool read = false;
    tvx::ColumnCells col;
    // The rows' groups; empty where only the missing group can claim a row (then the rows in a
    // group are the missing ones).
    std::vector<std::int32_t> special;
    // Set when the rows set aside are the missing ones alone and the distribution is counted here:
    // the test values are then the column's rows less its NaNs, read in place (`rows`), and
    // `test` is made only where a step needs them one after another.
    bool nan_aside = false;
    Buffer rows;
    std::size_t nt = 0;
    // Distinct test values at the final precision, or one precision above it (a bound) when the
    // search stops at 0 decimals; when counted here.
    std::size_t distinct = 0;
    bool whole = false;        // every test value found whole (then the precision is 0)
    // Set where the reading found a test value with decimals: then the search need not look again.
    bool decimals_seen = false;
    // Whether the series' dtype is int64 (else float64), where the reading found it out.
    std::optional<bool> integer;
    // The least and greatest finite test values (NaN when there are none), when counted here and
    // not all whole.
    bool bounded = false;
    double least = std::numeric_limits<double>::quiet_NaN();
    double greatest = std::numeric_limits<double>::quiet_NaN();
};

// The values as read: the test values, or the rows with their NaNs where those are set aside.
const Buffer& values_read(const Search& s) { return s.nan_aside ? s.rows : s.test; }

// The test values in row order, made from the rows on first use when they were read in place.
Buffer& test_values(Search& s) {
    if (s.nan_aside && static_cast<std::size_t>(s.test.size()) != s.nt) {
        s.test = Buffer(static_cast<py::ssize_t>(s.nt));
        double* out = s.test.mutable_data();
        const double* v = s.rows.data();
        for (py::ssize_t i = 0; i < s.rows.size(); ++i)
            if (!std::isnan(v[i])) *out++ = v[i];
    }
    return s.test;
}

// Rows are passed in blocks of this many where only a count or an all-of test is wanted: the
// block's loop has no exit, so it runs as wide as the machine allows.
constexpr std::size_t kWalkBlock = 512;

// Whether every value of t[0..n) is whole, infinite or NaN (no_decimals), up to the first block
// that holds one that is not.
bool all_without_decimals(const double* t, std::size_t n) {
    for (std::size_t i = 0; i < n; i += kWalkBlock) {
        const std::size_t end = std::min(n, i + kWalkBlock);
        if (!K::all_no_decimals(t + i, end - i)) return false;
    }
    return true;
}

// Whether no value of values[0..n) has more decimals than `best` (beyond 4 counting as one value,
// 5): then no further value raises it.
bool none_beyond(const double* values, std::size_t n, int best) {
    return best > kMaxPrecision || K::all_at_most_decimals(values, n, best);
}

// The starting precision: the most decimals of the test values, or of a random tenth of them when
// there are more than 20000, drawn as numpy's choice(n, size, replace=False) draws it from a
// generator with a fixed seed, so that the same column gives the same result. Beyond 4 decimals
// only "more than 4" matters (the caller caps the precision there). When the distribution is
// counted here the draw is native and stops once a value has as many decimals as any test value
// has, which no further draw can change: `settled(best)` tells whether none has more than `best`
// (none_beyond over the test values).
template <class Settled>
int starting_precision(Search& s, Settled&& settled_at) {
    const std::size_t n = s.nt;
    if (n <= static_cast<std::size_t>(kSampleAbove)) {
        // A missing value has no decimals: the values read serve, NaNs set aside among them.
        const Buffer& b = values_read(s);
        return K::max_decimals(b.data(), static_cast<std::size_t>(b.size()));
    }
    const auto size = static_cast<std::uint64_t>(std::nearbyint(kSampleFraction * static_cast<double>(n)));
    const K::Pcg64* generator = s.counted ? tvx::seeded_pcg64() : nullptr;
    if (!generator || !K::tail_shuffled(n, size)) return numpy_sample_precision(test_values(s));
    // The draw stops once no test value has more decimals than those drawn; that is asked again
    // only when a draw raises them.
    int best = 0;
    bool settled = settled_at(best);
    auto take = [&](double v) {
        const int before = best;
        raise_to_decimals(best, v);
        if (best != before) settled = settled_at(best);
    };
    K::TailSample sample(*generator, n, size);
    std::uint64_t position;
    if (s.nan_aside && static_cast<std::size_t>(s.test.size()) != n) {
        // The test values are the rows less their NaNs, not yet copied out: the first draws are
        // found in one walk over the rows, and the copy is made only if they do not settle it.
        constexpr std::size_t kFirstDraws = 16;
        std::vector<std::uint64_t> first;
        while (!settled && first.size() < kFirstDraws && sample.next(position)) first.push_back(position);
        std::sort(first.begin(), first.end());
        const double* r = s.rows.data();
        const std::size_t rows = static_cast<std::size_t>(s.rows.size());
        std::size_t next = 0;
        std::uint64_t k = 0;  // test values passed so far
        for (std::size_t i = 0; i < rows && next < first.size();) {
            // A block holding no drawn test value is passed by its count of values present.
            const std::size_t end = std::min(rows, i + kWalkBlock);
            const std::size_t present = K::count_present(r + i, end - i);
            if (k + present <= first[next]) {
                k += present;
                i = end;
                continue;
            }
            for (; i < end && next < first.size(); ++i) {
                if (std::isnan(r[i])) continue;
                if (k == first[next]) {
                    take(r[i]);
                    ++next;
                }
                ++k;
            }
        }
        if (settled || first.size() < kFirstDraws) return best;
    }
    const double* v = test_values(s).data();
    while (!settled && sample.next(position)) take(v[position]);
    return best;
}

// Widest range of steps a level's table of counts spans: up to twice the rows, the table costs
// less than a sort of them.
constexpr std::size_t kStepsAtMost = std::size_t{1} << 16;
std::size_t steps_at_most(std::size_t rows) { return std::min(kStepsAtMost, std::max<std::size_t>(1024, 2 * rows)); }

// The distinct values of v[0..n) and their counts, ascending, NaNs counted apart in `nans`, where
// every value but NaN is k / scale for its step k = half_even(v * scale), a whole number in
// [lo, hi] below 2**52 in size (scale 1: the values are whole already, their own steps): counted
// in a table indexed by the step, its last slot the NaNs'.
void step_counts(const double* v, std::size_t n, double scale, double lo, double hi, std::vector<double>& keys,
                 std::vector<std::int64_t>& counts, std::size_t& nans) {
    const std::size_t width = static_cast<std::size_t>(hi - lo) + 1;
    std::vector<std::int64_t> table(width + 1, 0);
    const double nan_slot = static_cast<double>(width);
    std::int64_t* t = table.data();
    if (scale == 1.0) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = v[i];
            ++t[static_cast<std::int64_t>(x == x ? x - lo : nan_slot)];
        }
    } else {
        // half_even below 2**52, with no test of the size: a NaN stays NaN and goes to its slot.
        constexpr double two52 = 4503599627370496.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double y = v[i] * scale;
            const double k = std::copysign((std::fabs(y) + two52) - two52, y);
            ++t[static_cast<std::int64_t>(y == y ? k - lo : nan_slot)];
        }
    }
    nans = static_cast<std::size_t>(table[width]);
    std::size_t used = 0;
    for (std::size_t j = 0; j < width; ++j) used += table[j] != 0;
    keys.resize(used);
    counts.resize(used);
    std::size_t at = 0;
    for (std::size_t j = 0; j < width; ++j) {
        if (table[j] == 0) continue;
        keys[at] = lo + static_cast<double>(j);
        counts[at++] = table[j];
    }
    if (scale != 1.0)
        for (double& k : keys) k /= scale;
}

// The least and greatest of v[0..n), NaNs left out (inf and -inf where all are NaN): eight of each
// kept apart, so that no step waits on the one before.
void value_range(const double* v, std::size_t n, double& least, double& greatest) {
    constexpr std::size_t kLanes = 8;
    double lo[kLanes], hi[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) {
        lo[j] = std::numeric_limits<double>::infinity();
        hi[j] = -lo[j];
    }
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            lo[j] = v[i + j] < lo[j] ? v[i + j] : lo[j];
            hi[j] = v[i + j] > hi[j] ? v[i + j] : hi[j];
        }
    for (; i < n; ++i) {
        lo[0] = v[i] < lo[0] ? v[i] : lo[0];
        hi[0] = v[i] > hi[0] ? v[i] : hi[0];
    }
    least = lo[0];
    greatest = hi[0];
    for (std::size_t j = 1; j < kLanes; ++j) {
        least = lo[j] < least ? lo[j] : least;
        greatest = hi[j] > greatest ? hi[j] : greatest;
    }
}

// The counts of a search whose caller reads only its final precision and which may not go below
// 0 decimals, made without the sort of the test values that nearly all differ: either the counts
// at the starting precision, from a table of the values' steps of 10**-p where every value is such
// a step (the same distinct values and counts as the sort finds), or the search's outcome at once
// where the lowest level's test fails. A level's values are each test value rounded down the
// levels one at a time, as the search rounds its distinct values, so each level merges the values
// of the level above it: the distinct values shrink and the ten largest counts grow from level to
// level, and where the test fails at the lowest level it fails at every level above, so the
// search ends at 0 decimals. Sets s.p (the starting precision, or 0 where the search ends there)
// and s.missing, and `keys`/`counts` for s.p (none at 0 decimals); false where neither serves
// (keys/counts then unspecified).
bool step_counted(Search& s, std::vector<double>& level, std::vector<double>& keys, std::vector<std::int64_t>& counts) {
    const Buffer& read = values_read(s);
    const double* x = read.data();
    const std::size_t n = static_cast<std::size_t>(read.size());
    // The least and greatest values (NaNs left out); infinite ones leave the search to the sort.
    double lo, hi;
    {
        tvx::GilReleased nogil;
        value_range(x, n, lo, hi);
    }
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi) || !(std::fabs(lo) < 1e9) || !(std::fabs(hi) < 1e9))
        return false;
    // The most decimals of a value (beyond 4 counting as one value, 5): the first count that no
    // value passes, as a value with at most d decimals has at most d + 1.
    int most = 0;
    {
        tvx::GilReleased nogil;
        while (!none_beyond(x, n, most)) ++most;
    }
    const int start = starting_precision(s, [&](int best) { return best >= most; });
    const int top = std::min(start, kMaxPrecision);
    keys.clear();
    counts.clear();
    auto missing_of = [&](std::size_t nans) { return s.nan_aside ? std::size_t{0} : nans; };  // set aside
    if (top == 0) {
        s.p = 0;  // the search ends where it starts
        s.missing = 0;
        return true;
    }
    const K::RoundAt at_top(top);
    const double scale = std::pow(10.0, top);
    const double lo_step = K::RoundAt::half_even(lo * scale), hi_step = K::RoundAt::half_even(hi * scale);
    std::size_t nans = 0;
    // Below 1e9 a value with at most `top` decimals is k / 10**top for its step k, so steps and
    // values are one to one; beyond 4 decimals the values are rounded at 4 first.
    if (hi_step - lo_step < static_cast<double>(steps_at_most(n)) && (start > kMaxPrecision || most <= start)) {
        tvx::GilReleased nogil;
        step_counts(x, n, scale, lo_step, hi_step, keys, counts, nans);
        s.p = top;
        s.missing = missing_of(nans);
        return true;
    }
    // Each level's values from the one above, the start's being the values themselves (rounded at
    // 4 beyond 4 decimals); the least and greatest go down alike, as rounding keeps the order.
    tvx::GilReleased nogil;
    level.assign(x, x + n);
    double least = lo, greatest = hi;
    if (start > kMaxPrecision) {
        at_top.all(level.data(), n);
        least = at_top(least);
        greatest = at_top(greatest);
    }
    for (int l = top - 1; l >= 0; --l) {
        const K::RoundAt at(l);
        at.all(level.data(), n);
        least = at(least);
        greatest = at(greatest);
    }
    if (!(greatest - least < static_cast<double>(steps_at_most(n)))) return false;
    step_counts(level.data(), n, 1.0, least, greatest, keys, counts, nans);
    std::int64_t rows = -1;
    if (few_or_concentrated(counts, missing_of(nans), rows)) return false;  // the levels above decide
    keys.clear();
    counts.clear();
    s.p = 0;
    s.missing = 0;
    return true;
}

// The groups of the rows read into s.col and the test values outside them. `matcher` is that of
// s.spec; `present` the values of s.col that are not NaN, where already counted; `own_counting`
// whether the distribution is Tool's own value_counts_weight, where already known.
void select_test_values(Search& s, const K::SpecMatcher& matcher, std::optional<std::size_t> present = std::nullopt,
                        std::optional<bool> own_counting = std::nullopt) {
    const double* v = s.col.values.data();
    const std::size_t n = s.col.size();
    std::size_t kept = 0;
    bool missing_only = true;  // every row set aside is missing
    if (!matcher.has_numbers()) {
        // Only the missing group can claim a row: the count alone, the rows' groups left unmade
        // (the missing rows are those in a group).
        if (present) {
            kept = *present;
        } else {
            tvx::GilReleased nogil;
            kept = K::count_present(v, n);
        }
    } else {
        s.special = tvx::spec_codes(s.col, matcher);
        const std::vector<std::int32_t>& group = s.special;
        for (std::size_t i = 0; i < n; ++i) {
            kept += group[i] < 0;
            missing_only = missing_only && (group[i] < 0 || std::isnan(v[i]));
        }
    }
    s.read = true;
    const std::vector<std::int32_t>& group = s.special;
    s.nt = kept;
    if (missing_only && (own_counting ? *own_counting : tvx::none_replaced("tavix.Cutter", {"value_counts_weight"}))) {
        // The distribution is counted here, which only reads the test values and counts NaNs
        // apart: the column's own buffer serves, with no copy.
        if (kept == n) {
            s.test = s.col.values;
        } else {
            s.nan_aside = true;
            s.rows = s.col.values;
        }
        return;
    }
    s.test = Buffer(static_cast<py::ssize_t>(kept));
    double* out = s.test.mutable_data();
    if (group.size() != n) {
        // No groups made: the test values are the values present.
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(v[i])) *out++ = v[i];
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (group[i] < 0) *out++ = v[i];
}

// Whether a series' dtype is numpy's int64 (`integer`) or float64 as str() names it ("int64",
// "float64"): a numpy dtype of that type number in the machine's byte order. (Read off the dtype
// without its text; another type number that str() also names so leaves the column to the search.)
bool plain_dtype(py::handle dtype, bool& integer) {
    if (!py::isinstance<py::dtype>(dtype)) return false;
    py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
    if (d.byteorder() == '>') return false;
    integer = d.num() == py::dtype::of<std::int64_t>().num();
    return integer || d.num() == py::dtype::of<double>().num();
}

// The test values of a float64 or int64 series read straight from its buffer, when Tool's own
// _spec_del would select them: no intermediate series. False leaves it to _spec_del.
bool take_test_values(py::handle data, Search& s) {
    if (!tvx::none_replaced("tavix.Cutter", {"_spec_del"})) return false;
    if (!py::isinstance(data, tvx::loaded_module("pandas").attr("Series"))) return false;
    // Read off the dtype's type number where it can be (its text costs a call into Python).
    bool integer = false;
    if (!plain_dtype(data.attr("dtype"), integer)) {
        const std::string dtype = py::str(data.attr("dtype"));
        if (dtype != "float64" && dtype != "int64") return false;
    }
    s.col = tvx::read_column(data);
    select_test_values(s, tvx::spec_matcher(s.spec));
    return true;
}

// The test values of a float64 column given as an array (Tool's own _spec_None and _spec_del in
// place): the groups read from the values as take_test_values reads a series of them.
void take_array_values(const Buffer& values, Search& s) {
    s.col.numeric = true;
    s.col.values = values;
    select_test_values(s, tvx::spec_matcher(s.spec));
}

// The extended special-value list as Tool's _spec_None makes it: a new list of the groups, with
// "{None}" appended when a value is missing (`missing()`, asked only when no group claims missing
// values) and no group claims it. `matcher` gets the matcher of the list made.
template <class Missing>
py::list extended_spec(py::handle spec_value, Missing&& missing, K::SpecMatcher& matcher) {
    py::list spec = as_list(spec_value);
    matcher = tvx::spec_matcher(spec);
    if (matcher.missing_group() < 0 && missing()) {
        spec.append(py::str("{None}"));
        matcher = tvx::spec_matcher(spec);
    }
    return spec;
}

// The extended special-value list of a float64 column (see extended_spec).
py::list spec_with_missing(const Buffer& values, py::handle spec_value) {
    K::SpecMatcher matcher;
    return extended_spec(
        spec_value,
        [&]() {
            const double* v = values.data();
            bool missing = false;
            for (py::ssize_t i = 0; i < values.size() && !missing; ++i) missing = std::isnan(v[i]);
            return missing;
        },
        matcher);
}

// The note added to an error of the search on `data`. It must never replace the real error: a
// distribution that cannot be made is shown as the column itself.
py::object search_failure_note(py::handle data, py::handle name) {
    py::object text;
    try {
        text = py::str(py::tuple(attr("value_counts_weight")(data))[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        text = py::str(data);
    }
    return tvx::msgn("1155", py::make_tuple(name, text));
}

// The search over `data`. `prepared`: the column read already, its test values selected (at least
// one) with Tool's own operations, the distribution to be counted here; then it is searched as is.
py::object run_search(py::object data, py::object spec_value, py::object trunc_int, bool keep_raw,
                      const std::function<py::object(Search&)>& finish, const Buffer* values = nullptr,
                      Search* prepared = nullptr) {
    Search own;
    Search& s = prepared ? *prepared : own;
    if (prepared) {
        // The caller has read the column and selected its test values.
    } else if (values) {
        // A float64 column given as an array, no series (data is None): Tool's own operations.
        s.name = py::none();
        s.spec = spec_with_missing(*values, spec_value);
        take_array_values(*values, s);
        if (s.nt == 0) return data;
    } else {
        s.name = data.attr("name");
        s.spec = attr("_spec_None")(data, spec_value);
        if (!take_test_values(data, s)) {
            s.x = attr("_spec_del")(data, s.spec);
            if (py::len(s.x) == 0) return data;
            s.test = float_copy(s.x);
            s.nt = static_cast<std::size_t>(s.test.size());
        } else if (s.nt == 0) {
            return data;
        }
    }
    int& p = s.p;
    const std::size_t nt = s.nt;
    const bool may_go_below_zero = tvx::py_truthy(trunc_int);
    // A replaced distribution (a test double) is asked at every step, as documented; Tool's own
    // is computed here from one sort of the test values.
    py::object pd, counter;
    if (prepared) {
        s.counted = true;
    } else {
        pd = py::module_::import("pandas");
        counter = attr("value_counts_weight");
        s.counted = tvx::none_replaced("tavix.Cutter", {"value_counts_weight"});
    }
    ScratchLoan scratch;
    std::vector<double>& keys = scratch.keys;
    std::vector<std::int64_t>& counts = scratch.counts;
    // Test values that are all whole start at 0 decimals, however they are counted or sampled,
    // and a reduction that may not go below 0 decimals stops there at once: then nothing needs
    // counting (unless the caller keeps the counts).
    bool whole = !may_go_below_zero && !keep_raw && !s.decimals_seen;
    if (whole) {
        // The test values: the values read (a NaN set aside has no decimals either).
        const Buffer& b = values_read(s);
        const double* t = b.data();
        const std::size_t nb = static_cast<std::size_t>(b.size());
        tvx::GilReleased nogil;
        whole = all_without_decimals(t, nb);
    }
    s.whole = whole;
    bool coarse = false;  // counted without the sort (see step_counted), s.p set
    if (s.counted && !whole) {
        // Distinct values up to kHashedAtMost are counted in a hash table; a column with more is
        // radix-sorted (a sort of the values' bit patterns: linear, and no sorted copy for Python).
        bool few = false, many = false;
        // The values counted: those read (NaNs set aside are counted apart).
        const Buffer& counted = values_read(s);
        const std::size_t nc = static_cast<std::size_t>(counted.size());
        {
            tvx::GilReleased nogil;
            // Hashing pays where values repeat; nearly distinct values are sorted outright.
            const std::size_t cap = std::min(kHashedAtMost, std::max(kHashedAtLeast, nt / 8));
            many = K::many_distinct(counted.data(), nc, cap);
            if (!many) few = K::count_few(counted.data(), nc, cap, keys, counts, s.missing);
        }
        // Nearly distinct values are counted from their steps where that decides the search; not
        // in a column of more rows than the thread keeps between columns, where the passes over
        // its rows that may leave it undecided cost more than the sort they may spare.
        coarse = many && s.precision_only && !may_go_below_zero && !keep_raw && nc <= kScratchKeptAtMost &&
                 step_counted(s, scratch.sorted, keys, counts);
        if (!coarse && !few) {  // (a coarse count has set s.p and s.missing itself)
            // numpy's sort of a copy (the test values keep their order for the sample), then the runs.
            Buffer fresh;
            const double* sorted = numpy_sorted(counted, scratch.sorted, fresh);
            tvx::GilReleased nogil;
            s.missing = K::count_sorted_runs(sorted, nc, keys, counts);
        }
        if (s.nan_aside) s.missing = 0;  // the NaNs counted were set aside: no test value is missing
        // The counted values ascend, infinities at the ends.
        auto finite = [](double v) { return std::isfinite(v); };
        auto first = std::find_if(keys.begin(), keys.end(), finite);
        if (!coarse && first != keys.end()) {
            s.least = *first;
            s.greatest = *std::find_if(keys.rbegin(), keys.rend(), finite);
        }
        s.bounded = !coarse;
    }
    // The raw counts are copied only before a step rounds them: a search that ends where it
    // starts hands them over as they are.
    bool raw_kept = !(keep_raw && s.counted && !whole);
    auto keep_raw_counts = [&]() {
        if (raw_kept) return;
        s.raw_keys = keys;
        s.raw_counts = counts;
        raw_kept = true;
    };
    // The sample is drawn only where it may decide the starting precision.
    if (!coarse) p = whole ? 0 : -1;
    if (!coarse && !whole && s.counted && nt > static_cast<std::size_t>(kSampleAbove))
        p = certain_precision(keys, counts, nt);
    if (p < 0) p = starting_precision(s, [&](int best) { return none_beyond(keys.data(), keys.size(), best); });
    if (p > kMaxPrecision) {
        p = kMaxPrecision;
        keep_raw_counts();
        tvx::GilReleased nogil;
        if (s.counted) K::round_runs(keys, counts, p);
        else K::round_all(test_values(s).mutable_data(), nt, p);
    }

    std::int64_t counted_rows = -1;  // the rows counted, once known (every step keeps their number)
    return tvx::with_note(
        [&]() -> py::object {
            while (true) {
                tvx::check_signals();
                bool holds = !may_go_below_zero && p == 0;
                if (!holds && s.counted) {
                    holds = few_or_concentrated(counts, s.missing, counted_rows);
                } else if (!holds) {
                    py::object distr = py::tuple(counter(pd.attr("Series")(s.test)))[1];
                    if (py::len(distr) <= static_cast<std::size_t>(kFewDistinct)) {
                        holds = true;
                    } else {
                        Buffer shares = Buffer::ensure(distr.attr("to_numpy")(py::arg("dtype") = "float64"));
                        holds = K::top_sum(shares.data(), static_cast<std::size_t>(shares.size()), kTop) > kTopShare;
                    }
                }
                if (holds) break;
                --p;
                keep_raw_counts();
                // At 0 decimals a reduction that may not go below stops with no test: the counts
                // are not rounded there, since all that is read of them then is their number, a
                // bound on the distinct values that sizes the grouping's first table.
                if (s.counted && !may_go_below_zero && p == 0) continue;
                tvx::GilReleased nogil;
                if (s.counted) K::round_runs(keys, counts, p);
                else K::round_all(s.test.mutable_data(), nt, p);
            }
            s.distinct = s.counted ? counts.size() : 0;
            if (!raw_kept) {
                s.raw_keys = std::move(keys);
                s.raw_counts = std::move(counts);
                raw_kept = true;
            }
            return finish(s);
        },
        [&]() { return search_failure_note(data, s.name); });
}

// Every value outside the groups rounded once, at the final precision.
py::object rounded_series(py::object data, Search& s) {
    const int p = s.p;
    // Tool's own distribution calls no Python between the reading and here: the column is as read.
    if (!s.read || !s.counted) {
        s.col = tvx::read_column(data);
        s.special = tvx::spec_codes(s.col, tvx::spec_matcher(s.spec));
    }
    const tvx::ColumnCells& col = s.col;
    const std::vector<std::int32_t>& special = s.special;
    bool integer = false;
    if (s.integer) {
        integer = *s.integer;
    } else {
        std::string kind = py::str(data.attr("dtype").attr("kind"));
        integer = kind == "i" || kind == "u";
    }
    if (col.numeric && integer && p >= 0) return data.attr("copy")();
    if (col.numeric) {
        // The column's values as read are its float64 copy with NaN for missing values, bit for
        // bit (pandas keeps a float column's NaNs as they are): they are copied, not read again.
        const std::size_t n = col.size();
        Buffer out(static_cast<py::ssize_t>(n));
        double* o = out.mutable_data();
        const double* v = col.values.data();
        const K::RoundAt round(p);
        // Test values read from this column and found whole are their own rounding at 0
        // decimals: the copy is the result.
        if (s.read && s.whole && p == 0) {
            if (n) std::memcpy(o, v, n * sizeof(double));
        } else if (special.size() == n) {
            if (n) std::memcpy(o, v, n * sizeof(double));
            for (std::size_t i = 0; i < n; ++i)
                if (special[i] < 0) o[i] = round(o[i]);
        } else {
            // No groups made: the rows outside them are those not missing, rounded as copied.
            tvx::GilReleased nogil;
            round.present(v, o, n);
        }
        // `out` is our own fresh copy: the series takes it over
        return series_class()(out, py::arg("index") = data.attr("index"), py::arg("name") = s.name,
                              py::arg("copy") = false);
    }
    py::object pd = py::module_::import("pandas");
    py::object objs = data.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"),
                                            py::arg("copy") = true);
    for (std::size_t i = 0; i < special.size(); ++i) {
        if (special[i] >= 0) continue;
        py::object v = objs[py::int_(i)];
        objs[py::int_(i)] = py::float_(K::round_at(py::float_(v).cast<double>(), p));
    }
    py::object res = pd.attr("Series")(objs, py::arg("index") = data.attr("index"), py::arg("name") = s.name);
    return res.attr("infer_objects")();
}

}  // namespace

namespace {

// Whether every value of v[0..n) is whole, infinite or NaN (K::no_decimals of each), with the
// number of values that are not NaN in `present` (set only when all are): block by block, both
// read while the block is in cache, a column with decimals given up at the end of the block that
// shows one.
bool whole_or_missing(const double* v, std::size_t n, std::size_t& present) {
    constexpr std::size_t block = 4096;
    std::size_t count = 0;
    for (std::size_t from = 0; from < n; from += block) {
        const std::size_t m = std::min(block, n - from);
        if (!K::all_no_decimals(v + from, m)) return false;
        count += K::count_present(v + from, m);
    }
    present = count;
    return true;
}

// How auto_round_one goes on after own_reading.
enum class Reading {
    Elsewhere,  // nothing read: the general search runs
    Done,       // the result is made
    Search,     // the column is read and its test values selected: the search runs on them
};

// auto_round_one's reading of a float64 or int64 series where Tool's own _spec_None, _spec_del and
// value_counts_weight are in place: the values are read once, and _spec_None's list and the test
// values that _spec_del would leave are made from them. Where the search would end at once (every
// test value whole, no special value a number, no going below 0 decimals) the result is made as
// the search makes it (the column itself when no test value is left).
Reading own_reading(py::object data, py::handle spec_value, py::handle trunc_int, Search& s, py::object& result) {
    if (!tvx::none_replaced("tavix.Cutter", {"_spec_None", "_spec_del", "value_counts_weight"}))
        return Reading::Elsewhere;
    if (!py::isinstance(data, series_class())) return Reading::Elsewhere;
    bool integer = false;
    if (!plain_dtype(data.attr("dtype"), integer)) return Reading::Elsewhere;
    s.name = data.attr("name");
    s.integer = integer;
    K::SpecMatcher matcher;
    bool whole = true;
    std::size_t present = 0;
    if (integer) {
        // No value of an int64 column is missing or has decimals: only a group that lists a
        // number needs the values read.
        s.spec = extended_spec(spec_value, [] { return false; }, matcher);
        present = py::len(data);
        if (matcher.has_numbers() || (present > 0 && tvx::py_truthy(trunc_int))) s.col = tvx::read_column(data);
    } else {
        // Plain float64 as read_column reads it: its own values, NaN for missing ones.
        s.col.numeric = true;
        s.col.values = decltype(s.col.values)::ensure(data.attr("to_numpy")());
        if (!s.col.values) throw py::error_already_set();
        const double* v = s.col.values.data();
        const std::size_t n = s.col.size();
        {
            tvx::GilReleased nogil;
            whole = whole_or_missing(v, n, present);
            if (!whole) present = K::count_present(v, n);
        }
        s.spec = extended_spec(spec_value, [&] { return present < n; }, matcher);
    }
    if (!whole || matcher.has_numbers()) {
        // With no number among the groups the test values are the values present, one of which
        // has decimals.
        s.decimals_seen = !whole && !matcher.has_numbers();
        select_test_values(s, matcher, present, true);
        if (s.nt > 0) return Reading::Search;
        result = data;
        return Reading::Done;
    }
    if (present == 0) {
        result = data;
        return Reading::Done;
    }
    if (tvx::py_truthy(trunc_int)) {
        select_test_values(s, matcher, present, true);
        return Reading::Search;
    }
    // Only the missing values are set aside and every test value is whole: the search would end
    // at once at 0 decimals.
    s.read = s.counted = s.whole = true;
    s.p = 0;
    s.nt = present;
    result = tvx::with_note(
        [&]() -> py::object {
            tvx::check_signals();
            // Whole values at 0 decimals are their own rounding: the result holds a copy of the
            // values read (pandas' float64 copy with NaN for missing values keeps them bit for bit).
            return integer ? data.attr("copy")() : rounded_series(data, s);
        },
        [&]() { return search_failure_note(data, s.name); });
    return Reading::Done;
}

}  // namespace

py::object auto_round_one(py::object data, py::object spec_value, py::object trunc_int) {
    data = tvx::decimal_values(data);
    auto finish = [&](Search& s) { return rounded_series(data, s); };
    Search s;
    s.precision_only = true;  // rounded_series reads nothing else of the search
    py::object result;
    switch (own_reading(data, spec_value, trunc_int, s, result)) {
        case Reading::Done: return result;
        case Reading::Search: return run_search(data, spec_value, trunc_int, false, finish, nullptr, &s);
        case Reading::Elsewhere: break;
    }
    return run_search(data, spec_value, trunc_int, false, finish);
}

namespace {

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

// The counted distribution at the end of a search that kept the raw counts: the distinct test
// values rounded at the final precision (whole numbers keep theirs) and their shares of `total`
// rows, ascending.
void counted_keys(Search& s, bool integer, double total, std::vector<double>& keys, std::vector<double>& shares) {
    keys = std::move(s.raw_keys);
    std::vector<std::int64_t> counts = std::move(s.raw_counts);
    // Whole numbers keep their values (the reduction stops at 0 decimals); other values are
    // rounded once, from their own value, at the final precision.
    if (!integer) K::round_runs(keys, counts, s.p);
    shares.resize(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) shares[i] = static_cast<double>(counts[i]) / total;
    if (integer) return;
    // 0.0 and -0.0 are one value, shown as the column shows it first.
    auto zero = std::lower_bound(keys.begin(), keys.end(), 0.0);
    if (zero != keys.end() && *zero == 0.0) {
        // The first zero of the test values in row order (a NaN set aside never rounds to zero).
        const Buffer& values = values_read(s);
        const double* t = values.data();
        const K::RoundAt round(s.p);
        // A value of at least twice 10**-p in size rounds to no zero: only the others are rounded.
        const double near_zero = 2.0 * std::pow(10.0, -s.p);
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            if (!(std::fabs(t[i]) < near_zero)) continue;
            const double r = round(t[i]);
            if (r == 0.0) {
                *zero = r;
                break;
            }
        }
    }
}

// The weighted groups of a column whose precision search ended at `p`: rows outside the groups
// rounded at p, special values and missing ones as they are, each distinct value a group of its
// own as pandas factorizes them; the keys ascending (NaN last) and each group's weight sum.
// `unrounded`: the test values keep theirs (integers, or whole numbers at 0 decimals, which
// rounding gives back unchanged). `special` empty: the rows in a group are the missing ones.
void weighted_groups(const double* x, const std::vector<std::int32_t>& special, const double* w, std::size_t n,
                     bool unrounded, int p, std::size_t expected, const Search* bounds, std::vector<double>& sorted,
                     std::vector<double>& sums) {
    tvx::GilReleased nogil;
    // Whole numbers of a narrow range are counted in a table indexed by the value: ascending
    // already, and no hashing. Up to a quarter of the rows, its pages cost less than a hash of them.
    constexpr std::size_t kNarrowAtMost = std::size_t{1} << 16;
    if (unrounded && K::narrow_whole_weight_sums(x, w, n, std::min(kNarrowAtMost, std::max<std::size_t>(1024, n / 4)),
                                                 sorted, sums))
        return;
    // Values rounded at p >= 0 within bounds known from the precision search are counted in a
    // table indexed by their steps of 10**-p likewise, up to twice the rows.
    const std::size_t rounded_span = std::min(kNarrowAtMost, std::max<std::size_t>(1024, 2 * n));
    if (!unrounded && bounds && bounds->bounded &&
        K::narrow_rounded_weight_sums(x, special.size() == n ? special.data() : nullptr, w, n, p, bounds->least,
                                      bounds->greatest, rounded_span, sorted, sums))
        return;
    std::vector<double> v(x, x + n);
    std::vector<std::int64_t> codes;
    if (!unrounded) {
        const K::RoundAt round(p);
        const bool groups = special.size() == n;
        for (std::size_t i = 0; i < n; ++i)
            if (groups ? special[i] < 0 : !std::isnan(v[i])) v[i] = round(v[i]);
    }
    // The groups: the distinct test values, the special values and the missing ones.
    std::vector<double> keys = K::first_sight_codes(v.data(), n, codes, expected + 64);
    std::vector<double> by_code(keys.size());
    K::compensated_group_sums(codes.data(), w, n, keys.size(), by_code.data());
    // Ascending, NaN last, as the sorted factorization lists them. The keys are distinct (one zero,
    // one NaN), so ordering their bit patterns orders them.
    std::vector<std::uint64_t> bits;
    std::vector<std::size_t> group;
    bits.reserve(keys.size());
    group.reserve(keys.size());
    std::size_t nan_group = keys.size();
    for (std::size_t g = 0; g < keys.size(); ++g) {
        if (std::isnan(keys[g])) {
            nan_group = g;
        } else {
            bits.push_back(K::ordered_key(keys[g]));
            group.push_back(g);
        }
    }
    std::vector<std::int64_t> from(bits.size());
    K::rows_by_key(bits.data(), bits.size(), from.data());
    if (nan_group < keys.size()) {
        from.push_back(static_cast<std::int64_t>(group.size()));
        group.push_back(nan_group);
    }
    sorted.resize(keys.size());
    sums.resize(keys.size());
    for (std::size_t r = 0; r < from.size(); ++r) {
        const std::size_t g = group[static_cast<std::size_t>(from[r])];
        sorted[r] = keys[g];
        sums[r] = by_code[g];
    }
}

// Each group's share of the total weight, the total as pandas sums a series (missing sums left
// out, numpy's own summation, here natively; a total that is not finite is left to numpy, which
// may warn of it); a total of zero makes every share NaN.
std::vector<double> weight_shares(const std::vector<double>& sums) {
    std::vector<double> present(sums);
    for (double& c : present)
        if (std::isnan(c)) c = 0.0;
    double total = K::numpy_sum(present.data(), present.size());
    bool divide = total != 0.0;
    if (!std::isfinite(total)) {
        py::object total_obj = to_array(present).attr("sum")();
        total = as_double(total_obj);
        divide = tvx::py_truthy(total_obj);
    }
    std::vector<double> shares(sums.size());
    for (std::size_t g = 0; g < sums.size(); ++g)
        shares[g] = divide ? sums[g] / total : sums[g] * std::numeric_limits<double>::quiet_NaN();
    return shares;
}

}  // namespace

py::object rounded_distribution(py::object data, py::object spec_value, py::object& spec) {
    py::object result = run_search(data, spec_value, py::bool_(false), true, [&](Search& s) -> py::object {
        spec = s.spec;
        py::object pd = py::module_::import("pandas");
        const bool integer = py::str(data.attr("dtype").attr("kind")).cast<std::string>() != "f";
        std::vector<double> keys, share_values;
        counted_keys(s, integer, static_cast<double>(py::len(data)), keys, share_values);
        // The arrays made here belong to nothing else: pandas may keep them without a copy.
        py::array_t<double> shares = to_array(share_values);
        py::object index;
        if (integer) {
            py::array_t<std::int64_t> ints(static_cast<py::ssize_t>(keys.size()));
            std::int64_t* out = ints.mutable_data();
            for (std::size_t i = 0; i < keys.size(); ++i) out[i] = static_cast<std::int64_t>(keys[i]);
            index = pd.attr("Index")(ints, py::arg("copy") = false);
        } else {
            index = pd.attr("Index")(to_array(keys), py::arg("copy") = false);
        }
        return pd.attr("Series")(shares, py::arg("index") = index, py::arg("copy") = false);
    });
    if (result.is(data)) return py::none();
    return result;
}

py::object weighted_rounded_distribution(py::object data, py::object weight, py::object spec_value) {
    int p = 0;
    py::object spec;
    // The column as the search read it, with its rows' groups: Tool's own counting runs no Python
    // between that reading and the end of the search.
    bool read = false;
    tvx::ColumnCells col;
    std::vector<std::int32_t> special;
    std::size_t expected = 0;
    bool whole = false;
    Search bounds;  // the test values' bounds, where the search read the column itself
    run_search(data, spec_value, py::bool_(false), false, [&](Search& s) -> py::object {
        p = s.p;
        whole = s.whole && s.p == 0;
        spec = s.spec;
        expected = s.distinct;
        if (s.read && s.counted) {
            read = true;
            col = std::move(s.col);
            special = std::move(s.special);
            bounds.bounded = s.bounded;
            bounds.least = s.least;
            bounds.greatest = s.greatest;
        }
        return py::none();
    });
    if (!spec) return py::none();  // every value lies in a group: nothing is rounded
    py::object pd = py::module_::import("pandas");
    // The weights as value_counts_weight pairs them with the rows (by label or by position).
    py::object w = tvx::module_attr("tavix.Tool", "_aligned_weights")(weight, data.attr("index"));
    Buffer wv = Buffer::ensure(w.attr("to_numpy")(py::arg("dtype") = "float64"));
    const std::size_t n = static_cast<std::size_t>(py::len(data));
    if (static_cast<std::size_t>(wv.size()) != n) return py::none();
    const bool integer = py::str(data.attr("dtype").attr("kind")).cast<std::string>() != "f";
    if (!read) {
        col = tvx::read_column(data);  // int64 values below 2**53 read exactly
        if (!integer) special = tvx::spec_codes(col, tvx::spec_matcher(spec));
    }
    std::vector<double> keys, sums;
    weighted_groups(col.values.data(), special, wv.data(), n, integer || whole, p, expected, &bounds, keys, sums);
    py::object index;
    if (integer) {
        std::vector<std::int64_t> ints(keys.size());
        for (std::size_t g = 0; g < keys.size(); ++g) ints[g] = static_cast<std::int64_t>(keys[g]);
        index = pd.attr("Index")(to_array(ints), py::arg("name") = data.attr("name"));
    } else {
        index = pd.attr("Index")(to_array(keys), py::arg("name") = data.attr("name"));
    }
    return pd.attr("Series")(to_array(weight_shares(sums)), py::arg("index") = index,
                             py::arg("name") = w.attr("name"));
}

bool array_distribution(const Buffer& values, const Buffer* weights, py::handle spec_value, ArrayDistribution& out) {
    const std::size_t n = static_cast<std::size_t>(values.size());
    bool found = false;
    run_search(py::none(), py::reinterpret_borrow<py::object>(spec_value), py::bool_(false), weights == nullptr,
               [&](Search& s) -> py::object {
                   found = true;
                   out.spec = s.spec;
                   if (!weights) {
                       counted_keys(s, false, static_cast<double>(n), out.keys, out.shares);
                       return py::none();
                   }
                   std::vector<double> sums;
                   weighted_groups(s.col.values.data(), s.special, weights->data(), n, s.whole && s.p == 0, s.p,
                                   s.distinct, &s, out.keys, sums);
                   out.shares = weight_shares(sums);
                   return py::none();
               },
               &values);
    return found;
}

py::object auto_round(py::object dats, py::object ex_cols, py::object default_spec_value, py::object spec_values,
                      py::object default_trunc_int, py::object trunc_ints) {
    py::object columns = dats.attr("columns");
    py::object keep = columns.attr("isin")(ex_cols).attr("__invert__")();
    py::object selected = dats.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
    py::object round_one = attr("auto_round_one");
    py::list rounded;
    py::object sel_columns = selected.attr("columns");
    py::object iloc = selected.attr("iloc");
    for (std::size_t j = 0; j < py::len(sel_columns); ++j) {
        py::object name = sel_columns[py::int_(j)];
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
        rounded.append(round_one(column, spec_values.attr("get")(name, default_spec_value),
                                 trunc_ints.attr("get")(name, default_trunc_int)));
    }
    // Written back only once every column is done, so a failure leaves the table unchanged.
    py::object positions = py::module_::import("numpy").attr("flatnonzero")(keep);
    for (std::size_t j = 0; j < rounded.size(); ++j) dats.attr("isetitem")(positions[py::int_(j)], rounded[j]);
    return dats;
}

}  // namespace cutter
