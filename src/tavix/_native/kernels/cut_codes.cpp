#include "kernels/cut_codes.hpp"

#include <algorithm>
#include <cmath>

namespace tvx::kernels {

namespace {
// In a descending list every comparison is mirrored: negating values and bounds turns it into an
// ascending test, so one code path serves both directions.
IntervalBin mirror(const IntervalBin& b, bool ascending) {
    if (ascending) return b;
    IntervalBin m = b;
    m.first = -b.first;
    m.second = -b.second;
    return m;
}
bool holds_ascending(const IntervalBin& b, double x) {
    bool lo = b.first_closed ? x >= b.first : x > b.first;
    bool hi = b.second_closed ? x <= b.second : x < b.second;
    return lo && hi;
}
// std::upper_bound without data-dependent branches (the compiler emits conditional moves): on
// values in random order the branches of the plain search mispredict half the time, which costs
// more than the whole comparison work.
std::size_t upper_bound_branchless(const double* first, std::size_t len, double y) {
    if (len == 0) return 0;
    const double* base = first;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half] <= y ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - first) + (*base <= y ? 1 : 0);
}
}  // namespace

bool interval_holds(const IntervalBin& b, bool ascending, double x) {
    return ascending ? holds_ascending(b, x) : holds_ascending(mirror(b, false), -x);
}

IntervalIndex::IntervalIndex(std::vector<IntervalBin> bins, bool ascending)
    : bins_(std::move(bins)), ascending_(ascending) {
    mirrored_.reserve(bins_.size());
    for (const IntervalBin& b : bins_) mirrored_.push_back(mirror(b, ascending_));
    // Binary search is exact only when the list order is the order of the first bounds and no
    // value can be held by two intervals.
    bool ok = true;
    for (std::size_t k = 0; k < mirrored_.size() && ok; ++k) {
        const IntervalBin& b = mirrored_[k];
        if (std::isnan(b.first) || std::isnan(b.second) || b.first > b.second) ok = false;
        if (ok && k > 0) {
            const IntervalBin& a = mirrored_[k - 1];
            if (a.second > b.first) ok = false;
            else if (a.second == b.first && a.second_closed && b.first_closed) ok = false;
        }
    }
    sorted_ = ok && mirrored_.size() > 4;
    if (sorted_) {
        lows_.reserve(mirrored_.size());
        for (const IntervalBin& b : mirrored_) lows_.push_back(b.first);
    }
}

std::int32_t IntervalIndex::code_of(double x) const {
    if (std::isnan(x)) return -1;
    double y = ascending_ ? x : -x;
    if (!sorted_) {
        for (const IntervalBin& b : mirrored_)
            if (holds_ascending(b, y)) return b.code;
        return -1;
    }
    // Last interval whose first bound is <= y; the one holding y is it or an earlier one that
    // ends exactly at y (end points are shared by at most one side).
    std::size_t k = upper_bound_branchless(lows_.data(), lows_.size(), y);
    while (k > 0) {
        const IntervalBin& b = mirrored_[k - 1];
        if (holds_ascending(b, y)) return b.code;
        if (b.second < y) break;
        --k;
    }
    return -1;
}

void interval_codes(const double* values, std::size_t n, const IntervalIndex& index, std::int32_t* codes) {
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] == -1) codes[i] = index.code_of(values[i]);
}

void bin_codes(const double* values, std::size_t n, const SpecMatcher& groups,
               const std::vector<std::int32_t>& group_codes, const IntervalIndex& intervals,
               std::int32_t* codes) {
    std::fill(codes, codes + n, -1);
    spec_group_codes(values, n, groups, codes);
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] >= 0) codes[i] = group_codes[static_cast<std::size_t>(codes[i])];
        else codes[i] = intervals.code_of(values[i]);
    }
}

void unclaimed_extremes(const double* values, std::size_t n, const std::int32_t* codes,
                        std::ptrdiff_t& pos_min, std::ptrdiff_t& pos_max) {
    pos_min = pos_max = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] != -1) continue;
        double v = values[i];
        if (std::isnan(v)) continue;
        if (pos_min < 0 || v < values[pos_min]) pos_min = static_cast<std::ptrdiff_t>(i);
        if (pos_max < 0 || v > values[pos_max]) pos_max = static_cast<std::ptrdiff_t>(i);
    }
}

}  // namespace tvx::kernels
