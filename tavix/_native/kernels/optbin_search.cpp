#include "kernels/optbin_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx::kernels {

double bin_iv(double bin_event, double all_event, double bin_unevent, double all_unevent) {
    auto nz = [](double v) { return v == 0.0 ? 0.001 : v; };
    const double be = nz(bin_event), ae = nz(all_event), bu = nz(bin_unevent), au = nz(all_unevent);
    const double pe = be / ae, pu = bu / au;
    return (pe - pu) * std::log(pe / pu);
}

namespace {

// Range sums over the per-value tables. Zero tests use counts of keys with a nonzero entry, so a
// bin without events is recognised exactly, whatever the rounding of the weighted sums.
struct RangeSums {
    std::vector<long double> cnt, event, distr;
    std::vector<double> rough_distr;  // distr rounded to double, for a quick first look at a share
    std::vector<std::size_t> with_event, with_unevent;

    explicit RangeSums(const OptBinTables& t)
        : cnt(t.n + 1, 0.0L), event(t.n + 1, 0.0L), distr(t.n + 1, 0.0L), rough_distr(t.n + 1, 0.0),
          with_event(t.n + 1, 0), with_unevent(t.n + 1, 0) {
        for (std::size_t k = 0; k < t.n; ++k) {
            const double ev = std::isnan(t.event[k]) ? 0.0 : t.event[k];
            cnt[k + 1] = cnt[k] + t.cnt[k];
            event[k + 1] = event[k] + ev;
            distr[k + 1] = distr[k] + t.distr[k];
            rough_distr[k + 1] = static_cast<double>(distr[k + 1]);
            with_event[k + 1] = with_event[k] + (ev != 0.0 ? 1 : 0);
            with_unevent[k + 1] = with_unevent[k] + (t.cnt[k] - ev != 0.0 ? 1 : 0);
        }
    }

    // Whether the share of the keys [a, b) reaches `minimum`, decided on the long-double sums.
    // The rounded sums decide at once when they stand clear of the minimum by far more than
    // their rounding errors (a few units in the last place of the operands), which is nearly
    // always; only a share within that margin is compared in long double.
    bool share_reaches(std::size_t a, std::size_t b, double minimum) const {
        const double hi = rough_distr[b], lo = rough_distr[a];
        const double margin = 1e-12 * (std::fabs(hi) + std::fabs(lo) + std::fabs(minimum));
        const double rough = hi - lo;
        if (rough - minimum > margin) return true;
        if (minimum - rough > margin) return false;
        return !(distr[b] - distr[a] < static_cast<long double>(minimum));
    }
};

struct BinInfo {
    bool ok = false;  // passes the share, event and non-event rules and the first-bin gain rule
    double rate = 0.0;
    double iv = 0.0;
};

constexpr double kNone = -std::numeric_limits<double>::infinity();

// The nodes of one attempt over the tables, and the rules judged on their bins.
struct Search {
    const OptBinTables& t;
    const OptBinRules& rules;
    const std::vector<double>& nv;      // node 0 the start, then ascending
    const std::vector<bool>& complete;  // nodes above the largest value
    const std::vector<std::size_t>& pos;  // first key at or above each node
    const RangeSums& s;

    // The share, event and non-event rules of the bin [node a, node b); its rate when it passes
    // them. The information value is left to the caller, which needs it only for admitted bins.
    bool bin_passes(std::size_t a, std::size_t b, double& cnt, double& ev) const {
        const std::size_t pa = pos[a], pb = pos[b];
        if (pb > pa ? !s.share_reaches(pa, pb, rules.distr_min) : 0.0L < static_cast<long double>(rules.distr_min))
            return false;
        const std::size_t ne = pb > pa ? s.with_event[pb] - s.with_event[pa] : 0;
        const std::size_t nu = pb > pa ? s.with_unevent[pb] - s.with_unevent[pa] : 0;
        if (ne == 0 || nu == 0) return false;
        cnt = static_cast<double>(s.cnt[pb] - s.cnt[pa]);
        ev = static_cast<double>(s.event[pb] - s.event[pa]);
        return true;
    }

    BinInfo bin(std::size_t a, std::size_t b) const {
        BinInfo info;
        double cnt, ev;
        if (!bin_passes(a, b, cnt, ev)) return info;
        info.rate = ev / cnt;
        info.iv = bin_iv(ev, t.all_event, cnt - ev, t.all_unevent);
        info.ok = true;
        return info;
    }

    // The gain and shape rules of the bin [node last, node next) after a bin of rate prev_rate.
    bool shape_rejects(std::size_t last, std::size_t next, double rate, double prev_rate) const {
        const double step = rate - prev_rate;
        if (rules.has_rate_gain && std::fabs(step) < rules.rate_gain_min) return true;
        if (rules.shape == OptShape::Linear) return step * rules.gradient < 0.0;
        if (rules.shape == OptShape::U && rules.has_opt_point) {
            const double op = rules.opt_point, lo = nv[last], hi = nv[next];
            if ((lo - op) * (hi - op) >= 0.0) {
                if (hi <= op) return step * rules.a_derict > 0.0;
                return step * rules.a_derict < 0.0;
            }
        }
        return false;
    }
};

// Work counter that asks keep_going about once per million steps.
struct Ticker {
    const OptKeepGoing& keep_going;
    std::size_t work = 0;
    bool operator()(std::size_t amount) {
        work += amount;
        if (work >= (1u << 20)) {
            work = 0;
            return keep_going();
        }
        return true;
    }
};

// A partial path ending in the bin [node j, node b): its sum, the bin's rate and the node before j.
struct Partial {
    double value;
    double rate;
    std::uint32_t j;
    std::int32_t back;  // -1: the bin [j, b) is the path's first bin (j is the start)
};

// Search without a bin-count limit: each bin [b, c) takes, of the partial paths ending in a bin
// [j, b) that admit it, the one with the largest sum, and of equal sums the one with the largest
// j (the last one a walk in ascending j would keep). Walking the partial paths in descending
// order of their sums finds it after the first admitted one and its equals, instead of trying
// every j for every c. The partial paths ending at each node are collected as the nodes before
// it are expanded, so no table over all pairs of nodes is kept; a bin's information value is
// computed only once some partial path admits it.
OptSearchStatus unlimited_search(const Search& g, Ticker& tick, std::vector<double>& path) {
    const OptBinRules& rules = g.rules;
    const std::vector<double>& nv = g.nv;
    const std::size_t M = nv.size(), E = M - 1;
    std::vector<std::vector<Partial>> ending(M);
    double best = kNone;
    std::size_t best_j = 0, best_b = 0, best_end = 0;
    bool best_one_bin = false, found = false;

    for (std::size_t b = 1; b < M; ++b) {
        const BinInfo first = g.bin(0, b);
        if (!first.ok) continue;
        if (rules.has_rate_gain && first.rate < rules.rate_gain_min) continue;
        if (g.complete[b]) {
            if (first.iv >= best) { best = first.iv; best_one_bin = true; best_end = b; found = true; }
        } else if (!std::isnan(first.iv)) {  // a sum that is not a number never wins, so it extends nothing
            ending[b].reserve(b);
            ending[b].push_back({first.iv, first.rate, 0, -1});
        }
    }
    // Under a linear shape with a rate-gain minimum a next bin admits exactly the partial paths
    // whose last rate lies on one side of a bound (step >= gain upwards, <= -gain downwards; the
    // product with the gradient cannot underflow past that gain), so the first admitted one in
    // the walk is found by bisection over the running extreme of the rates.
    const bool one_sided = rules.shape == OptShape::Linear && rules.has_rate_gain && rules.rate_gain_min > 0.0 &&
                           rules.rate_gain_min * std::fabs(rules.gradient) >= std::numeric_limits<double>::min();
    std::vector<std::size_t> record_at;
    std::vector<double> record_rate;
    for (std::size_t b = 1; b < E; ++b) {
        if (g.complete[b]) continue;
        if (!tick(b * (M - b))) return OptSearchStatus::TimedOut;
        std::vector<Partial>& partials = ending[b];
        if (partials.empty()) continue;
        std::sort(partials.begin(), partials.end(),
                  [](const Partial& x, const Partial& y) { return x.value > y.value; });
        // A rate that is not a number passes every rule, on whichever side it lies.
        bool bisect = one_sided;
        for (const Partial& q : partials) bisect = bisect && !std::isnan(q.rate);
        if (bisect) {
            // Upwards the smallest rate so far, downwards the largest: the most admissible one.
            // Only the places where it changes (few) can be the first admitted partial path.
            record_at.clear();
            record_rate.clear();
            double ext = partials[0].rate;
            for (std::size_t i = 0; i < partials.size(); ++i) {
                const double r = partials[i].rate;
                const double next_ext = rules.gradient > 0.0 ? std::min(ext, r) : std::max(ext, r);
                if (i == 0 || next_ext != ext) {
                    record_at.push_back(i);
                    record_rate.push_back(next_ext);
                }
                ext = next_ext;
            }
        }
        double end_sum = kNone;
        std::size_t end_j = 0, end_c = 0;
        bool end_found = false;
        for (std::size_t c = b + 1; c < M; ++c) {
            double cnt, ev;
            if (!g.bin_passes(b, c, cnt, ev)) continue;
            const double rate = ev / cnt;
            std::size_t from = 0;
            if (bisect && !std::isnan(rate)) {
                const auto admits = [&](double r) { return !g.shape_rejects(b, c, rate, r); };
                if (!admits(record_rate.back())) continue;
                std::size_t lo = 0, hi = record_rate.size() - 1;  // admits(record_rate[hi]) holds
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (admits(record_rate[mid])) hi = mid;
                    else lo = mid + 1;
                }
                from = record_at[lo];
            } else {
                while (from < partials.size() && g.shape_rejects(b, c, rate, partials[from].rate)) ++from;
                if (from == partials.size()) continue;
            }
            const double iv = bin_iv(ev, g.t.all_event, cnt - ev, g.t.all_unevent);
            if (std::isnan(iv)) continue;
            const double top = partials[from].value + iv;
            std::size_t top_j = partials[from].j;
            for (std::size_t i = from + 1; i < partials.size(); ++i) {
                const Partial& q = partials[i];
                if (q.value + iv != top) break;  // sums only fall from here on, admitted or not
                if (!g.shape_rejects(b, c, rate, q.rate)) top_j = std::max<std::size_t>(top_j, q.j);
            }
            if (g.complete[c]) {
                // Among the paths ending here the last one of a walk in (j, c) order wins a tie.
                if (!end_found || top > end_sum || (top == end_sum && top_j >= end_j)) {
                    end_sum = top;
                    end_j = top_j;
                    end_c = c;
                    end_found = true;
                }
                continue;
            }
            if (std::isnan(top)) continue;
            if (ending[c].empty()) ending[c].reserve(c);  // at most one partial path per node before c
            ending[c].push_back({top, rate, static_cast<std::uint32_t>(b), static_cast<std::int32_t>(top_j)});
        }
        if (end_found && end_sum >= best) {
            best = end_sum;
            best_one_bin = false;
            best_j = end_j;
            best_b = b;
            best_end = end_c;
            found = true;
        }
    }
    if (!found) return OptSearchStatus::Done;

    // Walk back from the best complete path: the partial path ending in [j, b) names the node
    // before j.
    std::vector<double> rev{nv[best_end]};
    if (best_one_bin) {
        rev.push_back(nv[0]);
    } else {
        std::size_t j = best_j, b = best_b;
        rev.push_back(nv[b]);
        while (true) {
            rev.push_back(nv[j]);
            if (j == 0) break;
            std::int32_t before = -1;
            for (const Partial& q : ending[b])
                if (q.j == j) before = q.back;
            b = j;
            j = static_cast<std::size_t>(before);
        }
    }
    path.assign(rev.rbegin(), rev.rend());
    return OptSearchStatus::Done;
}

}  // namespace

OptSearchStatus best_bin_path(const OptBinTables& t, const std::vector<double>& nodes, double start,
                              const OptBinRules& rules, const OptKeepGoing& keep_going,
                              std::vector<double>& path) {
    path.assign(1, start);
    if (t.n == 0) return OptSearchStatus::Done;
    const double max_key = t.keys[t.n - 1];

    // Node 0 is the start; then the distinct nodes above it (a repeated node only repeats paths).
    std::vector<double> nv{start};
    for (double v : nodes)
        if (v > start) nv.push_back(v);
    std::sort(nv.begin() + 1, nv.end());
    nv.erase(std::unique(nv.begin() + 1, nv.end()), nv.end());
    const std::size_t M = nv.size();
    if (M < 2 || !(nv.back() > max_key)) return OptSearchStatus::Done;  // no complete path
    const std::size_t E = M - 1;
    // Every node above the largest value ends a path (in practice only the end node is).
    std::vector<bool> complete(M, false);
    for (std::size_t i = 1; i < M; ++i) complete[i] = nv[i] > max_key;

    std::vector<std::size_t> pos(M);
    for (std::size_t i = 0; i < M; ++i)
        pos[i] = static_cast<std::size_t>(std::lower_bound(t.keys, t.keys + t.n, nv[i]) - t.keys);

    const std::size_t K = rules.bin_cnt_max < 0
                              ? 1
                              : static_cast<std::size_t>(std::min<std::int64_t>(rules.bin_cnt_max, M) + 1);
    const bool count_bins = rules.bin_cnt_max >= 0;
    // The tables grow with the square of the node count. A search whose tables pass this bound
    // (about 1500 nodes, fewer under a bin-count limit) could not walk its paths within one
    // attempt's time either, so it ends at once as a time-out and the caller reduces the nodes.
    if (static_cast<double>(M) * M * (K + 2) > 7.0e6) return OptSearchStatus::TimedOut;

    RangeSums s(t);
    const Search g{t, rules, nv, complete, pos, s};
    Ticker tick{keep_going};
    if (!count_bins) return unlimited_search(g, tick, path);

    // Under a bin-count limit the sums are kept per (last bin, bin count) over all pairs of nodes.
    std::vector<BinInfo> bin(M * M);
    for (std::size_t a = 0; a < M; ++a) {
        if (!tick(M)) return OptSearchStatus::TimedOut;
        for (std::size_t b = a + 1; b < M; ++b) bin[a * M + b] = g.bin(a, b);
    }

    // value[(j*M + b)*K + k]: best sum of a partial path whose last bin is [node j, node b) and
    // that holds k+1 bins; back: node before j.
    std::vector<double> value(M * M * K, kNone);
    std::vector<std::int32_t> back(M * M * K, -1);
    double best = kNone;
    std::int64_t best_state = -1;  // partial path before the last bin; -1: a one-bin path
    std::size_t best_end = 0;
    bool found = false;
    auto state = [&](std::size_t j, std::size_t b, std::size_t k) { return (j * M + b) * K + k; };
    auto partial_allowed = [&](std::size_t bins) {
        // a partial path of `bins` bins holds bins+1 nodes
        return static_cast<std::int64_t>(bins + 1) <= rules.bin_cnt_max;
    };

    for (std::size_t b = 1; b < M; ++b) {
        const BinInfo& first = bin[b];
        if (!first.ok) continue;
        if (rules.has_rate_gain && first.rate < rules.rate_gain_min) continue;
        if (complete[b]) {
            if (first.iv >= best) { best = first.iv; best_state = -1; best_end = b; found = true; }
        } else if (partial_allowed(1)) {
            value[state(0, b, 0)] = first.iv;
        }
    }
    for (std::size_t b = 1; b < E; ++b) {
        if (complete[b]) continue;
        if (!tick(b * (M - b) * K)) return OptSearchStatus::TimedOut;
        for (std::size_t j = 0; j < b; ++j) {
            const BinInfo& last = bin[j * M + b];
            if (!last.ok) continue;
            for (std::size_t k = 0; k < K; ++k) {
                const std::size_t here = state(j, b, k);
                const double v = value[here];
                if (v == kNone) continue;
                const std::size_t kk = k + 1;
                const bool may_extend = partial_allowed(k + 2);
                for (std::size_t c = b + 1; c < M; ++c) {
                    const BinInfo& next = bin[b * M + c];
                    if (!next.ok || g.shape_rejects(b, c, next.rate, last.rate)) continue;
                    const double sum = v + next.iv;
                    if (complete[c]) {
                        if (sum >= best) {
                            best = sum;
                            best_state = static_cast<std::int64_t>(here);
                            best_end = c;
                            found = true;
                        }
                        continue;
                    }
                    if (!may_extend) continue;
                    const std::size_t sidx = state(b, c, kk);
                    if (sum >= value[sidx]) { value[sidx] = sum; back[sidx] = static_cast<std::int32_t>(j); }
                }
            }
        }
    }
    if (!found) return OptSearchStatus::Done;

    // Walk back from the best complete path.
    std::vector<double> rev{nv[best_end]};
    if (best_state < 0) {
        rev.push_back(nv[0]);
    } else {
        std::size_t idx = static_cast<std::size_t>(best_state);
        std::size_t k = idx % K, j = (idx / K) / M, b = (idx / K) % M;
        rev.push_back(nv[b]);
        while (true) {
            rev.push_back(nv[j]);
            if (j == 0) break;
            const std::size_t i = static_cast<std::size_t>(back[state(j, b, k)]);
            b = j;
            j = i;
            k = k - 1;
        }
    }
    path.assign(rev.rbegin(), rev.rend());
    return OptSearchStatus::Done;
}

void group_weighted_sums(const std::int64_t* codes, const double* y, const double* w, std::size_t n,
                         std::size_t k, std::vector<double>& quantity, std::vector<double>& event,
                         double& total_weight) {
    quantity.assign(k, 0.0);
    event.assign(k, 0.0);
    long double total = 0.0L;
    std::vector<long double> q(k, 0.0L), e(k, 0.0L);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(w[i])) continue;
        total += w[i];
        const std::int64_t c = codes[i];
        if (c < 0 || static_cast<std::size_t>(c) >= k || std::isnan(y[i])) continue;
        q[c] += w[i];
        e[c] += y[i] * w[i];
    }
    for (std::size_t c = 0; c < k; ++c) {
        quantity[c] = static_cast<double>(q[c]);
        event[c] = static_cast<double>(e[c]);
    }
    total_weight = static_cast<double>(total);
}

}  // namespace tvx::kernels
