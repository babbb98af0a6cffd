// Value -> bin code over float64 buffers: the one place where rows meet bins.
//
// A bin list is read as (1) special-value groups, tried first, in list order (a SpecMatcher),
// then (2) intervals, tried in list order, the first that holds a value claiming it. Codes are
// indices chosen by the caller; -1 means "no bin". Missing values (NaN) are claimed only by a
// group that claims missing values; no interval ever holds NaN.
//
// Intervals are tested as in the bin label grammar: ascending lists hold lo <= x (or lo < x for an
// open first bound) and x <= hi (x < hi); descending lists, whose first bound is the larger one,
// mirror every comparison. When the intervals are ordered by their first bound and do not
// overlap (shared end points belong to at most one side), each value is found by binary search;
// otherwise the intervals are tried one by one, so the first in list order still wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/special_values.hpp"

namespace tvx::kernels {

struct IntervalBin {
    double first = 0.0;        // first bound as written (the larger one in a descending list)
    double second = 0.0;       // second bound as written
    bool first_closed = true;  // "[" (true) or "(" (false)
    bool second_closed = false;  // "]" (true) or ")" (false)
    std::int32_t code = -1;    // code written for a value this interval claims
};

// Does the interval hold x, in the given direction?
bool interval_holds(const IntervalBin& b, bool ascending, double x);

// Intervals prepared for repeated lookups.
class IntervalIndex {
public:
    IntervalIndex(std::vector<IntervalBin> bins, bool ascending);
    // Code of the first interval (in list order) holding x, or -1.
    std::int32_t code_of(double x) const;
    bool uses_binary_search() const { return sorted_; }

private:
    std::vector<IntervalBin> bins_;  // list order
    bool ascending_;
    bool sorted_ = false;
    std::vector<double> lows_;       // mirrored first bounds, for the binary search
    std::vector<IntervalBin> mirrored_;
};

// For every row whose code is -1 (other negative codes are the caller's own marks and stay),
// writes the code of the interval that claims it, or leaves -1.
void interval_codes(const double* values, std::size_t n, const IntervalIndex& index, std::int32_t* codes);

// Codes per row for one bin list: codes[i] = group_codes[g] for the first group g claiming the
// value, else the code of the first interval holding it, else -1. `group_codes` maps group
// indices of the matcher to codes.
void bin_codes(const double* values, std::size_t n, const SpecMatcher& groups,
               const std::vector<std::int32_t>& group_codes, const IntervalIndex& intervals,
               std::int32_t* codes);

// Positions of the smallest and largest non-NaN value among the rows whose code is exactly -1
// (first occurrence), or -1 when there is none.
void unclaimed_extremes(const double* values, std::size_t n, const std::int32_t* codes,
                        std::ptrdiff_t& pos_min, std::ptrdiff_t& pos_max);

}  // namespace tvx::kernels
