// Optimal-bin path search over the per-value tables of one variable (distinct non-special values
// in ascending order, their weighted counts and shares), and the weighted group sums of the
// special-value merge. Plain arrays in, plain values out: the callers release the GIL.
//
// A path starts at the smallest value and runs over candidate nodes to the end node; the bin
// between two consecutive nodes a and b holds the values v with a <= v < b. Every bin must pass
// the share, event, non-event, event-rate-gain and shape rules, judged against its predecessor
// only; among admitted complete paths the one with the largest sum of bin information values
// wins. Since each rule looks back one bin, the best path is found exactly by dynamic programming
// over (last bin, bin count) instead of walking every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kernels/search_defaults.hpp"

namespace tvx::kernels {

// Shape rule of the search.
enum class OptShape { None, Linear, U };

struct OptBinRules {
    double distr_min = search_default::distr_min;
    bool has_rate_gain = true;
    double rate_gain_min = search_default::rate_gain_min;
    std::int64_t bin_cnt_max = -1;  // < 0: no limit
    OptShape shape = OptShape::None;
    double gradient = 0.0;          // Linear: the sign gives the direction
    double a_derict = 0.0;          // U: the sign gives the curvature
    bool has_opt_point = false;     // U: without a vertex no bin is judged by shape
    double opt_point = 0.0;
};

// The per-value tables: keys ascending; events per key (0 where a value has no event row).
struct OptBinTables {
    const double* keys = nullptr;
    const double* cnt = nullptr;
    const double* event = nullptr;
    const double* distr = nullptr;
    std::size_t n = 0;
    double all_event = 0.0;
    double all_unevent = 0.0;
};

// Information value of one bin: each count equal to 0 counts as 0.001, then
// (be/ae - bu/au) * ln((be/ae) / (bu/au)).
double bin_iv(double bin_event, double all_event, double bin_unevent, double all_unevent);

// Whether, for every pair of the values, their difference taken in long double and rounded to
// double is the difference of the two values rounded to double. Decided by a sufficient rule: every
// value is a double, all are whole multiples of one power of two 2^e and below 2^(e+52) in size, so
// that each difference is a multiple of 2^e below 2^(e+53), exact in both types.
bool differences_exact_in_double(const long double* v, std::size_t n);

// Called now and then during the search; returns false to stop it as a time-out. May throw.
using OptKeepGoing = std::function<bool()>;

enum class OptSearchStatus { Done, TimedOut };

// Best admitted complete path from `start` over `nodes` (ascending, repeats allowed, the last one
// the end node: its bin reaches over every key, also where its value does not lie above the largest
// key, as at an infinite largest value). TimedOut when keep_going says stop, or at once when the
// node count is too large for one attempt. Done: `path` holds the node values, `start` first; when no
// complete path is admitted, `path` is {start}. Of two paths with equal sums the later one found
// (in ascending order of their last inner nodes) wins.
OptSearchStatus best_bin_path(const OptBinTables& tables, const std::vector<double>& nodes, double start,
                              const OptBinRules& rules, const OptKeepGoing& keep_going,
                              std::vector<double>& path);

// Where the keys separate the classes completely: every key with weight holds events only or
// non-events only, those of one class all lie below those of the other, and both occur. Then
// every path of two bins or more holds a bin of one class, which the event rules turn down, and
// the search ends in one bin. Returns the position of the first key of the upper class, the cut
// that separates them; `t.n` where the keys do not separate the classes. A key is told to hold a
// class as the search tells it: a nonzero event sum, a nonzero count minus events.
std::size_t separating_key(const OptBinTables& t);

// Weighted sums per group: for rows with a code in [0, k), a target and a weight that are not
// NaN, quantity[code] += w and event[code] += y * w. `total_weight` is the sum of every non-NaN
// weight (all rows).
void group_weighted_sums(const std::int64_t* codes, const double* y, const double* w, std::size_t n,
                         std::size_t k, std::vector<double>& quantity, std::vector<double>& event,
                         double& total_weight);

}  // namespace tvx::kernels
