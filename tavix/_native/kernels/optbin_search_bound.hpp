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
#include <limits>

namespace tvx::kernels {

// An upper bound of bin_iv(ev, all_event, cnt - ev, all_unevent) without a logarithm, given the
// reciprocals of the totals as bin_iv takes them (0 counted as 0.001): with pe and pu the two
// shares, ln x <= (x - 1) / sqrt(x) for x >= 1 gives (pe - pu) ln(pe / pu) <= (pe - pu)^2 /
// sqrt(pe pu), close to it for shares of similar size. The shares may differ from bin_iv's in the
// last place; infinite where a share lies so far out of the usual range that rounding could undo it.
inline double bin_iv_bound(double ev, double cnt, double per_event, double per_unevent) {
    const double be = ev == 0.0 ? 0.001 : ev, bu = cnt - ev == 0.0 ? 0.001 : cnt - ev;
    const double pe = be * per_event, pu = bu * per_unevent;
    if (!(pe >= 1e-100 && pe <= 1e100 && pu >= 1e-100 && pu <= 1e100)) return std::numeric_limits<double>::infinity();
    const double d = pe - pu;
    return d * d / std::sqrt(pe * pu);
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

// bound_terms on one instruction set (0: plain x86-64, 1: AVX2), so that tests can
// compare each with the formulas above; false, writing nothing, when the processor lacks it.
bool bound_terms_on(int level, const double* cnt, const double* ev, double base_cnt, double base_ev, std::size_t n,
                    const BoundScale& s, double* key, std::int32_t* bucket, double* iv_bound);

}  // namespace tvx::kernels
