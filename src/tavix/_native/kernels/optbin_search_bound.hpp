// The per-bin terms of the completion bound of the optimal-bin path search: for the bins from one
// node to each of its ends, the bin's key (its event rate, negated downwards), the bucket of that key
// and an upper bound of the bin's information value without a logarithm. The bound table is built
// from these for about every pair of nodes, so they are computed for a whole row of ends at a time,
// several ends per instruction where the processor has the vector units; every lane divides, takes
// square roots and rounds exactly as the one-at-a-time formulas below, so the terms are the same
// bit for bit on every processor.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace tvx::kernels {

// A third, rounded down (1/3 lies above the nearest double): the mean it scales below comes out no
// larger for it, and the bound no smaller.
constexpr double kThird = 1.0 / 3.0;

// The mean's next term, (a - g)^2 times kNextTerm (3/64, exact, below the 1/15 at which the s^4
// coefficients of the two sides below would agree): (sinh s / s)^2 - (1 + 2 cosh s) / 3 -
// 3/64 (cosh s - 1)^2 stays positive up to cosh s = 8 (a = 8 g, shares some 250 times the other)
// and turns negative only past cosh s = 14. Beyond a = 8 g the term is left out.
constexpr double kNextTerm = 3.0 / 64.0;
constexpr double kNextUpTo = 16.0;  // pe + pu = 2a at most this times g

// An upper bound of bin_iv(ev, all_event, cnt - ev, all_unevent) without a logarithm, given the
// reciprocals of the totals as bin_iv takes them (0 counted as 0.001). With pe and pu the two
// shares, g = sqrt(pe pu) and a = (pe + pu) / 2, (pe - pu) ln(pe / pu) = (pe - pu)^2 / l for their
// logarithmic mean l = (pe - pu) / ln(pe / pu), and l^2 >= g (g + 2a) / 3: with pe / pu = e^(2s),
// the two sides over g^2 are (sinh s / s)^2 and (1 + 2 cosh s) / 3, two series in s^2 whose
// coefficients agree up to s^2 and are larger on the left from there on. So the information value
// is at most (pe - pu)^2 / sqrt(g (g + pe + pu) / 3): within a few tenths of a percent of it up to
// shares five times the other, where the bound (pe - pu)^2 / g of the geometric mean lies 11% above
// (the table of walks over such bounds then lies a few percent above the best path at times, and
// the search keeps many more partial paths). The shares may differ from bin_iv's in the last place;
// infinite where a share lies so far out of the usual range that rounding could undo it.
inline double bin_iv_bound(double ev, double cnt, double per_event, double per_unevent) {
    const double be = ev == 0.0 ? 0.001 : ev, bu = cnt - ev == 0.0 ? 0.001 : cnt - ev;
    const double pe = be * per_event, pu = bu * per_unevent;
    if (!(pe >= 1e-100 && pe <= 1e100 && pu >= 1e-100 && pu <= 1e100)) return std::numeric_limits<double>::infinity();
    const double d = pe - pu;
    const double g = std::sqrt(pe * pu), sum = pe + pu, h = sum * 0.5 - g;
    const double next = sum <= kNextUpTo * g ? h * h * kNextTerm : 0.0;
    return d * d / std::sqrt(g * (g + sum) * kThird + next);
}

// How keys fall into buckets and the reciprocals of the totals, for bin_iv_bound.
struct BoundScale {
    double dir = 1.0;          // 1 upwards, -1 downwards: key = dir * rate
    double lo = 0.0;           // the key at the bottom of bucket 0
    double scale = 0.0;        // buckets per unit of key
    double top = 0.0;          // the last bucket (the bucket count less one)
    double per_event = 0.0, per_unevent = 0.0;
};

// The bucket of a key: (key - lo) * scale cut to whole buckets in [0, top].
inline std::int32_t key_bucket(double key, const BoundScale& s) {
    const double at = (key - s.lo) * s.scale;
    return at <= 0.0 ? 0 : at < s.top ? static_cast<std::int32_t>(at) : static_cast<std::int32_t>(s.top);
}

// For each i < n, the bin of counts c = cnt[i] - base_cnt and events e = ev[i] - base_ev (running
// sums less those before the bin; a base of 0 takes cnt and ev as they are): key[i] = dir * (e / c),
// bucket[i] = key_bucket(key[i]), iv_bound[i] = bin_iv_bound(e, c, ...), four at a time where the
// processor has AVX2.
void bound_terms(const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                 const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound);

// bound_terms on one instruction set (a VectorLevel, vector_levels.hpp), so that tests can
// compare each with the formulas above; false, writing nothing, when the processor lacks it.
bool bound_terms_on(int level, const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                    const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound);

// The number of buckets of the keys in the completion bound's table.
constexpr std::size_t kBoundBuckets = 64;

// What the completion bound's table is built from: per node its first admitted end (`nodes` where
// none; every later end is admitted too) and whether it ends a path; the counts and events of a
// bin either as differences of the running sums at the nodes (cnt, ev) or, where those are null,
// as `rows` gives them for the ends [from, from + n) of node c.
struct BoundTableInput {
    std::size_t nodes = 0;
    const std::vector<bool>* complete = nullptr;
    const std::size_t* first = nullptr;
    const double* cnt = nullptr;
    const double* ev = nullptr;
    std::function<void(std::size_t c, std::size_t from, std::size_t n, double* cnt, double* ev)> rows;
    double gain = 0.0;           // a next bin's key must lie this far below the reach of its end
    bool gain_at_start = false;  // the first bins from node 0 need a rate (dir * key) of at least `gain`
};

// The completion bound's table, row by row from the last node down: left[k * nodes + c] is the
// largest sum of bin_iv_bound over a walk from node c to a complete node whose keys' buckets
// start at k or above and never fall (0 at a complete node, -inf where no walk exists); reach[c]
// is the largest key of a first bin of such a walk whose end can be left under the gain (+inf at
// a complete node, -inf where none). false, leaving the table unfinished, when `keep_going` (told
// the row's length before each row) says stop.
bool bound_table(const BoundTableInput& in, const BoundScale& s, const std::function<bool(std::size_t)>& keep_going,
                 std::vector<double>& left, std::vector<double>& reach);

// bound_table on one instruction set (a VectorLevel, vector_levels.hpp) for the walk over each row, so that
// tests can compare the two; false, writing nothing, when the processor lacks it.
bool bound_table_on(int level, const BoundTableInput& in, const BoundScale& s,
                    const std::function<bool(std::size_t)>& keep_going, std::vector<double>& left,
                    std::vector<double>& reach, bool& finished);

}  // namespace tvx::kernels
