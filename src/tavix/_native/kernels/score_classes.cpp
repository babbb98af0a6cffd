#include "score_classes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "radix_order.hpp"

namespace tvx::kernels {

namespace {

// NaN scores form one score after every other.
constexpr std::uint64_t kNanKey = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t score_key(double score) { return std::isnan(score) ? kNanKey : ordered_key(score); }

// The rows of each class (1: the events, truth 1) in row order: `sized(c, rows)` once per class,
// then `row(c, at, i)` for row i, the at-th of its class.
template <class Sized, class Row>
void split_classes(const double* truths, std::size_t n, Sized sized, Row row) {
    std::size_t events = 0;
    for (std::size_t i = 0; i < n; ++i) events += truths[i] == 1.0;
    sized(0, n - events);
    sized(1, events);
    std::size_t at[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const int c = truths[i] == 1.0 ? 1 : 0;
        row(c, at[c]++, i);
    }
}

// One merge of the two classes' sorted keys (the non-events' first): per distinct key ascending,
// `total0` and `total1` of the rows [from, to) of that key in each class.
template <class Total0, class Total1>
void merge_classes(const std::vector<std::uint64_t>& keys0, const std::vector<std::uint64_t>& keys1, Total0 total0,
                   Total1 total1, std::vector<double>& pos, std::vector<double>& neg) {
    const std::uint64_t* a = keys0.data();
    const std::uint64_t* b = keys1.data();
    const std::size_t na = keys0.size(), nb = keys1.size();
    pos.reserve(na + nb);
    neg.reserve(na + nb);
    std::size_t i = 0, j = 0;
    while (i < na || j < nb) {
        const std::uint64_t key = j == nb || (i < na && a[i] < b[j]) ? a[i] : b[j];
        const std::size_t i0 = i, j0 = j;
        while (i < na && a[i] == key) ++i;
        while (j < nb && b[j] == key) ++j;
        neg.push_back(total0(i0, i));
        pos.push_back(total1(j0, j));
    }
}

// Without weights every row counts 1: a count is exact in any order, so the keys alone are sorted,
// half the bytes of a sort carrying weights, and the sums are the counts (adding 1.0 row by row
// gives the same doubles below 2**53 rows).
void count_by_score(const double* scores, const double* truths, std::size_t n, std::vector<double>& pos,
                    std::vector<double>& neg) {
    std::vector<std::uint64_t> keys[2];
    split_classes(
        truths, n, [&](int c, std::size_t rows) { keys[c].resize(rows); },
        [&](int c, std::size_t at, std::size_t i) { keys[c][at] = score_key(scores[i]); });
    for (int c = 0; c < 2; ++c) sort_keys(keys[c]);
    auto count = [](std::size_t from, std::size_t to) { return static_cast<double>(to - from); };
    merge_classes(keys[0], keys[1], count, count, pos, neg);
}

}  // namespace

bool score_class_items(const double* scores, const double* truths, std::size_t n, std::uint64_t* items) {
    if (n == 0) return true;
    // Scores of a probability model are non-negative and never NaN: below +inf's bits (and above
    // with NaN or the sign bit), a double's bits order the scores as their keys do, less one
    // constant, so one pass makes the items straight from the bits.
    constexpr std::uint64_t kInfBits = 0x7FF0000000000000ull;
    std::uint64_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, scores + i, sizeof bits);
        top = std::max(top, bits);
        items[i] = (bits << 1) | static_cast<std::uint64_t>(truths[i] == 1.0);
    }
    if (top <= kInfBits) return true;
    // Otherwise the keys first, then each less the smallest, with the class.
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = score_key(scores[i]);
        items[i] = key;
        lo = std::min(lo, key);
        hi = std::max(hi, key);
    }
    if (hi - lo >= (std::uint64_t{1} << 63)) return false;
    for (std::size_t i = 0; i < n; ++i)
        items[i] = ((items[i] - lo) << 1) | static_cast<std::uint64_t>(truths[i] == 1.0);
    return true;
}

void counts_of_sorted_items(const std::uint64_t* items, std::size_t n, std::vector<double>& pos,
                            std::vector<double>& neg) {
    // The scores counted first, so that each list is made once at its size.
    std::size_t scores = n > 0;
    for (std::size_t i = 1; i < n; ++i) scores += (items[i] >> 1) != (items[i - 1] >> 1);
    pos.resize(scores);
    neg.resize(scores);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++at) {
        const std::uint64_t score = items[i] >> 1;
        std::size_t events = 0, j = i;
        for (; j < n && (items[j] >> 1) == score; ++j) events += items[j] & 1u;
        pos[at] = static_cast<double>(events);
        neg[at] = static_cast<double>(j - i - events);
        i = j;
    }
}

void class_weights_by_score(const double* scores, const double* truths, const double* weights, std::size_t n,
                            std::vector<double>& pos, std::vector<double>& neg) {
    pos.clear();
    neg.clear();
    // The event rows and the other rows apart, each in row order and sorted by score with a stable
    // sort: a sum over the rows of one score and class then adds them in row order, as a per-row
    // accumulation would, and no row is looked up out of order afterwards.
    if (!weights) {
        count_by_score(scores, truths, n, pos, neg);
        return;
    }
    std::vector<std::uint64_t> keys[2];
    std::vector<double> w[2];
    split_classes(
        truths, n,
        [&](int c, std::size_t rows) {
            keys[c].resize(rows);
            w[c].resize(rows);
        },
        [&](int c, std::size_t at, std::size_t i) {
            keys[c][at] = score_key(scores[i]);
            w[c][at] = weights[i];
        });
    for (int c = 0; c < 2; ++c) sort_by_key(keys[c].data(), w[c].data(), keys[c].size());
    // Each run's weights added in row order, from 0.
    auto summed = [&w](int c) {
        return [&w, c](std::size_t from, std::size_t to) {
            double sum = 0.0;
            for (std::size_t k = from; k < to; ++k) sum += w[c][k];
            return sum;
        };
    };
    merge_classes(keys[0], keys[1], summed(0), summed(1), pos, neg);
}

}  // namespace tvx::kernels
