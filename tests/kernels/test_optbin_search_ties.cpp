// The optimal-bin path search against a plain dynamic programme over every pair of bins, path for
// path: tables full of ties (repeated counts, equal rates and information values, zero counts,
// keys without events), so that which of two equal sums wins is checked as well as the sum.
//
// The programme keeps, per last bin [j, b), the best sum of a partial path ending in it: of the
// partial paths ending at b whose last bin admits [b, c), the largest sum plus the information
// value of [b, c), and of equal sums the one with the largest j. Complete paths are compared in
// ascending b, the one-bin paths first, a later equal sum winning.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/optbin_search.hpp"
#include "optbin_problem.hpp"

namespace {

using tvx::kernels::best_bin_path;
using tvx::kernels::bin_iv;
using tvx::kernels::OptBinRules;
using tvx::kernels::OptSearchStatus;
using tvx::kernels::OptShape;

using Table = kt::OptProblem;

struct Bin {
    bool ok = false;
    double rate = 0.0, iv = 0.0;
};

constexpr double kNone = -std::numeric_limits<double>::infinity();

std::vector<double> plain_search(const Table& t) {
    std::vector<double> path{t.start};
    const std::size_t n = t.keys.size();
    if (n == 0 || t.nodes.empty()) return path;
    // Nodes: the start, the distinct ones above it, the end node last (told by its place).
    const double end = t.nodes.back();
    const bool end_above = end > t.keys.back();
    std::vector<double> nv{t.start};
    for (std::size_t i = 0; i + 1 < t.nodes.size(); ++i)
        if (t.nodes[i] > t.start && (!end_above || t.nodes[i] < end)) nv.push_back(t.nodes[i]);
    std::sort(nv.begin() + 1, nv.end());
    nv.erase(std::unique(nv.begin() + 1, nv.end()), nv.end());
    nv.push_back(end);
    const std::size_t M = nv.size();
    std::vector<bool> complete(M);
    std::vector<std::size_t> pos(M);
    for (std::size_t i = 0; i < M; ++i) {
        complete[i] = i == M - 1 || nv[i] > t.keys.back();
        pos[i] = i == M - 1 ? n : static_cast<std::size_t>(std::lower_bound(t.keys.begin(), t.keys.end(), nv[i]) - t.keys.begin());
    }
    // Sums up to each node, key by key in long double; keys with events and with non-events counted.
    std::vector<long double> cnt(M), ev(M), share(M);
    std::vector<std::size_t> with_ev(M), with_un(M);
    {
        long double c = 0, e = 0, d = 0;
        std::size_t we = 0, wu = 0, k = 0;
        for (std::size_t i = 0; i < M; ++i) {
            for (; k < pos[i]; ++k) {
                const double x = std::isnan(t.event[k]) ? 0.0 : t.event[k];
                c += t.cnt[k];
                e += x;
                d += t.distr[k];
                we += x != 0.0;
                wu += t.cnt[k] - x != 0.0;
            }
            cnt[i] = c, ev[i] = e, share[i] = d, with_ev[i] = we, with_un[i] = wu;
        }
    }
    const OptBinRules& r = t.rules;
    auto bin = [&](std::size_t a, std::size_t b) {
        Bin out;
        if (pos[b] <= pos[a]) return out;
        if (share[b] - share[a] < static_cast<long double>(r.distr_min)) return out;
        if (with_ev[b] == with_ev[a] || with_un[b] == with_un[a]) return out;
        const double c = static_cast<double>(cnt[b] - cnt[a]), e = static_cast<double>(ev[b] - ev[a]);
        out.ok = true;
        out.rate = e / c;
        out.iv = bin_iv(e, t.all_event, c - e, t.all_unevent);
        return out;
    };
    auto rejects = [&](std::size_t last, std::size_t next, double rate, double prev) {
        const double step = rate - prev;
        if (r.has_rate_gain && std::fabs(step) < r.rate_gain_min) return true;
        if (r.shape == OptShape::Linear) return step * r.gradient < 0.0;
        if (r.shape != OptShape::U || !r.has_opt_point) return false;
        if (!((nv[last] - r.opt_point) * (nv[next] - r.opt_point) >= 0.0)) return false;
        return nv[next] <= r.opt_point ? step * r.a_derict > 0.0 : step * r.a_derict < 0.0;
    };

    std::vector<double> value(M * M, kNone), rate(M * M, 0.0);
    std::vector<std::size_t> back(M * M, 0);
    double best = kNone;
    std::size_t best_j = 0, best_b = 0, best_end = 0;
    bool one_bin = false, found = false;
    for (std::size_t b = 1; b < M; ++b) {
        const Bin first = bin(0, b);
        if (!first.ok || (r.has_rate_gain && first.rate < r.rate_gain_min)) continue;
        if (complete[b]) {
            if (first.iv >= best) best = first.iv, one_bin = true, best_end = b, found = true;
        } else if (!std::isnan(first.iv)) {
            value[b] = first.iv;
            rate[b] = first.rate;
        }
    }
    for (std::size_t b = 1; b + 1 < M; ++b) {
        if (complete[b]) continue;
        double end_sum = kNone;
        std::size_t end_j = 0, end_c = 0;
        bool end_found = false;
        for (std::size_t c = b + 1; c < M; ++c) {
            const Bin next = bin(b, c);
            if (!next.ok || std::isnan(next.iv)) continue;
            double top = kNone;
            std::size_t top_j = 0;
            bool any = false;
            for (std::size_t j = 0; j < b; ++j) {
                const double v = value[j * M + b];
                if (v == kNone || rejects(b, c, next.rate, rate[j * M + b])) continue;
                const double sum = v + next.iv;
                if (!any || sum > top || (sum == top && j > top_j)) top = sum, top_j = j;
                any = true;
            }
            if (!any) continue;
            if (complete[c]) {
                if (!end_found || top > end_sum || (top == end_sum && top_j >= end_j))
                    end_sum = top, end_j = top_j, end_c = c, end_found = true;
            } else if (!std::isnan(top)) {
                value[b * M + c] = top;
                rate[b * M + c] = next.rate;
                back[b * M + c] = top_j;
            }
        }
        if (end_found && end_sum >= best) best = end_sum, one_bin = false, best_j = end_j, best_b = b, best_end = end_c, found = true;
    }
    if (!found) return path;
    std::vector<double> rev{nv[best_end]};
    if (one_bin) {
        rev.push_back(nv[0]);
    } else {
        std::size_t j = best_j, b = best_b;
        rev.push_back(nv[b]);
        while (true) {
            rev.push_back(nv[j]);
            if (j == 0) break;
            const std::size_t before = back[j * M + b];
            b = j;
            j = before;
        }
    }
    return {rev.rbegin(), rev.rend()};
}

// A table of L keys with whole counts drawn from a few levels (so that rates, bins and sums repeat),
// some keys without rows or without events, candidate nodes on and between keys with repeats, and
// rules of every shape; the end node lies above the largest key or, now and then, on an infinite
// largest key.
// `unit`: the weight of one row, so that the counts are whole (1), fractions whose sums round (0.1),
// or so large that sums pass 2^53.
Table tie_table(kt::Rng& rng, std::size_t L, double unit = 1.0) {
    Table t;
    const double levels[] = {0.0, 1.0, 2.0, 4.0, 4.0, 8.0};
    double key = static_cast<double>(rng.below(5));
    for (std::size_t k = 0; k < L; ++k) {
        t.keys.push_back(key);
        key += rng.coin(0.8) ? 1.0 : 0.5;
        const double c = levels[rng.below(6)] * (1 + rng.below(2));
        const double e = rng.coin(0.3) ? 0.0 : std::floor(c * static_cast<double>(rng.below(5)) / 4.0);
        t.cnt.push_back(c * unit);
        t.event.push_back(e * unit);
    }
    if (rng.coin(0.1)) t.keys.back() = std::numeric_limits<double>::infinity();
    double total = 0.0;
    for (double c : t.cnt) total += c;
    if (total == 0.0) total = 1.0;
    // Special values outside the tables: their rows count in the totals and shares.
    const double special = rng.coin(0.3) ? static_cast<double>(rng.below(8)) * unit : 0.0;
    for (std::size_t k = 0; k < L; ++k) {
        t.distr.push_back(t.cnt[k] / (total + special));
        t.all_event += t.event[k];
        t.all_unevent += t.cnt[k] - t.event[k];
    }
    t.all_event += std::floor(special / unit / 2) * unit;
    t.all_unevent += special - std::floor(special / unit / 2) * unit;
    t.start = t.keys.front();
    for (std::size_t k = 1; k < L; ++k) {
        if (!std::isfinite(t.keys[k])) break;
        if (rng.coin(0.8)) t.nodes.push_back(t.keys[k]);
        if (rng.coin(0.1)) t.nodes.push_back(t.keys[k]);
        if (rng.coin(0.1)) t.nodes.push_back(t.keys[k] + 0.25);
    }
    t.nodes.push_back(std::isfinite(t.keys.back()) ? t.keys.back() + 1e-4 : t.keys.back());

    OptBinRules& r = t.rules;
    const double distr_mins[] = {0.0, 0.01, 0.02, 0.05, 0.1};
    r.distr_min = distr_mins[rng.below(5)];
    r.has_rate_gain = rng.coin(0.9);
    const double gains[] = {0.001, 0.01, 0.05, 0.125, 0.25};
    r.rate_gain_min = gains[rng.below(5)];
    switch (rng.below(4)) {
        case 0:
            break;
        case 1:
        case 2:
            // Mostly the linear shape: the one-sided rule is where the search leaves partial paths out.
            r.shape = OptShape::Linear;
            r.gradient = rng.coin() ? 1.0 : -0.25;
            break;
        default:
            r.shape = OptShape::U;
            r.a_derict = rng.coin() ? 1.0 : -1.0;
            r.has_opt_point = rng.coin(0.9);
            r.opt_point = t.keys[rng.below(L)];
    }
    return t;
}

void compare(const Table& t, std::size_t& bins) {
    std::vector<double> path;
    const OptSearchStatus status = best_bin_path(t.tables(), t.nodes, t.start, t.rules, [] { return true; }, path);
    CHECK(status == OptSearchStatus::Done);
    const std::vector<double> expected = plain_search(t);
    CHECK_EQ(path.size(), expected.size());
    CHECK(path == expected);
    bins += path.size() > 2 ? 1 : 0;
}

TEST_CASE(optbin_search_takes_the_plain_programmes_path_among_ties) {
    kt::Rng rng(5150);
    std::size_t several = 0;
    for (int trial = 0; trial < 3000; ++trial) compare(tie_table(rng, 3 + rng.below(14)), several);
    CHECK(several > 800);
}

// Mid-size tables, where the partial paths at a node are many and most of them are left out.
TEST_CASE(optbin_search_takes_the_plain_programmes_path_on_mid_size_tables) {
    kt::Rng rng(8128);
    std::size_t several = 0;
    for (int trial = 0; trial < 120; ++trial) compare(tie_table(rng, 40 + rng.below(120)), several);
    CHECK(several > 40);
}

// Weights other than whole ones: bin counts are then taken from the long-double sums (fractions that
// round, sums past 2^53), or from doubles again (fractions of a power of two).
TEST_CASE(optbin_search_takes_the_plain_programmes_path_at_every_weight_unit) {
    const double units[] = {0.1, 0x1p-20, 3.0e15, 1.0 / 3.0, 1e-3};
    for (std::size_t u = 0; u < sizeof units / sizeof units[0]; ++u) {
        kt::Rng rng(777 + u);
        std::size_t several = 0;
        for (int trial = 0; trial < 600; ++trial) compare(tie_table(rng, 3 + rng.below(14), units[u]), several);
        for (int trial = 0; trial < 20; ++trial) compare(tie_table(rng, 40 + rng.below(120), units[u]), several);
        CHECK(several > 150);
    }
}

}  // namespace
