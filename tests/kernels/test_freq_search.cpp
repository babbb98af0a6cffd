// The equal-frequency cut search: prefix shares, legal points, runs, the edge list, and the
// heaviest path against the plain dynamic programme and a walk over every path.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/freq_search.hpp"

namespace {

namespace K = tvx::kernels;
using Positions = std::vector<std::size_t>;

const K::KeepGoing always = [] { return true; };

// Shares of whole sixteenths.
std::vector<double> sixteenths(const std::vector<int>& parts) {
    std::vector<double> out;
    for (int p : parts) out.push_back(p / 16.0);
    return out;
}

TEST_CASE(freq_prefix_and_bin_shares) {
    const std::vector<double> s = sixteenths({4, 8, 4});
    const std::vector<long double> p = K::share_prefix(s.data(), s.size());
    CHECK((p == std::vector<long double>{0.0L, 0.25L, 0.75L, 1.0L, 1.0L}));
    CHECK_EQ(K::bin_share(p, s.data(), 0, 3), 1.0L);
    CHECK_EQ(K::bin_share(p, s.data(), 1, 2), 0.5L);
    CHECK_EQ(K::bin_share(p, s.data(), 2, 2), 0.0L);
    // A start after the end covers nothing and loses the end's own share (none at the end node).
    CHECK_EQ(K::bin_share(p, s.data(), 2, 1), -0.5L);
    CHECK_EQ(K::bin_share(p, s.data(), 3, 1), -0.5L);
}

TEST_CASE(freq_legal_points_by_hand) {
    const std::vector<double> s = sixteenths({1, 1, 4, 3, 3, 2, 1, 1});
    // Leading 1/16 + 1/16 reach 2/16 with value 1 (dropped too); trailing 1/16 stays below, then 2/16.
    CHECK((K::legal_points(s.data(), s.size(), 2 / 16.0) == Positions{2, 3, 4, 5, 6}));
    // A minimum of nothing still drops the first value, which every bin after it follows.
    CHECK((K::legal_points(s.data(), s.size(), 0.0) == Positions{1, 2, 3, 4, 5, 6, 7}));
    // A minimum above half the distribution leaves no place for two bins.
    CHECK(K::legal_points(s.data(), s.size(), 9 / 16.0).empty());
}

// For shares of no sign: a position other than the first is legal when the values before it and
// the values from it on both reach the minimum.
TEST_CASE(freq_legal_points_match_their_definition) {
    kt::Rng rng(7);
    for (int trial = 0; trial < 500; ++trial) {
        const std::size_t n = 1 + rng.below(20);
        std::vector<double> s(n);
        for (double& v : s) v = static_cast<double>(rng.below(6)) / 32.0;
        const double min_share = static_cast<double>(rng.below(10)) / 32.0;
        Positions expected;
        long double before = 0.0L, all = 0.0L;
        for (double v : s) all += v;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0 && before >= min_share && all - before >= min_share) expected.push_back(i);
            before += s[i];
        }
        CHECK(K::legal_points(s.data(), n, min_share) == expected);
    }
}

TEST_CASE(freq_shrink_runs_by_hand) {
    const std::vector<double> keys{1, 2, 3, 4, 5, 6};
    const std::vector<double> s = sixteenths({1, 1, 2, 1, 3, 1});
    Positions last;
    std::vector<double> share;
    K::shrink_runs(keys.data(), s.data(), keys.size(), 6.0, 2 / 16.0, last, share);
    CHECK((last == Positions{1, 2, 4, 5}));
    CHECK((share == sixteenths({2, 2, 4, 1})));
    // The end key closes the run it falls in, whatever its share.
    K::shrink_runs(keys.data(), s.data(), keys.size(), 4.0, 4 / 16.0, last, share);
    CHECK((last == Positions{2, 3, 5}));
    CHECK((share == sixteenths({4, 1, 4})));
}

// Random distributions: some in whole 64ths (exact sums, many ties), some of random doubles, a
// few with a negative share.
std::vector<double> random_shares(kt::Rng& rng, std::size_t n) {
    std::vector<double> s(n);
    const std::size_t kind = rng.below(4);
    double total = 0.0;
    for (double& v : s) {
        v = kind == 0 ? static_cast<double>(1 + rng.below(4)) : rng.unit() + 0.01;
        total += v;
    }
    for (double& v : s) v = kind == 0 ? v / 64.0 : v / total;
    if (kind == 3 && n > 2) s[rng.below(n)] = -0.5 * s[rng.below(n)];
    return s;
}

struct Search {
    std::vector<double> shares;
    Positions nodes;
    double target, min_share;
};

Search random_search(kt::Rng& rng, std::size_t n) {
    Search q;
    q.shares = random_shares(rng, n);
    const std::size_t bins = 2 + rng.below(20);
    q.target = 1.0 / static_cast<double>(bins);
    const double mins[] = {0.0, 0.01, q.target / 2, q.target};
    q.min_share = mins[rng.below(4)];
    if (rng.coin()) {
        q.nodes = K::legal_points(q.shares.data(), n, q.min_share);
    } else {
        for (std::size_t i = 1; i < n; ++i)
            if (rng.coin(0.6)) q.nodes.push_back(i);
    }
    return q;
}

// The edge weight as the search defines it: minus the square of the miss from the target.
double weight_of(long double share, double target) {
    const double d = static_cast<double>(share) - target;
    return -(d * d);
}

TEST_CASE(freq_edges_join_every_node_to_every_later_one_that_holds_enough) {
    kt::Rng rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const Search q = random_search(rng, 1 + rng.below(40));
        const std::size_t n = q.shares.size();
        const std::vector<long double> p = K::share_prefix(q.shares.data(), n);
        Positions from{0}, to(q.nodes);
        from.insert(from.end(), q.nodes.begin(), q.nodes.end());
        to.push_back(n);
        std::vector<K::Edge> expected;
        for (std::size_t i = 0; i < from.size(); ++i)
            for (std::size_t j = i; j < to.size(); ++j) {
                const long double share = p[to[j]] - p[from[i]];
                if (share >= q.min_share) expected.push_back({from[i], to[j], weight_of(share, q.target)});
            }
        std::vector<K::Edge> edges;
        const K::SearchStatus status =
            K::build_edges(q.shares.data(), n, q.nodes, q.target, q.min_share, K::SearchLimits{}, always, edges);
        CHECK(status == K::SearchStatus::Done);
        CHECK_EQ(edges.size(), expected.size());
        if (edges.size() != expected.size()) continue;
        for (std::size_t e = 0; e < edges.size(); ++e) {
            CHECK_EQ(edges[e].from, expected[e].from);
            CHECK_EQ(edges[e].to, expected[e].to);
            CHECK_EQ(edges[e].weight, expected[e].weight);
        }
    }
}

// The plain dynamic programme over the nodes in distribution order: a node's weight is the
// largest long-double sum over its predecessors, the earliest predecessor winning a tie.
bool plain_programme(const Search& q, Positions& path, long double& weight) {
    const std::size_t n = q.shares.size();
    const std::vector<long double> p = K::share_prefix(q.shares.data(), n);
    Positions pos{0};
    pos.insert(pos.end(), q.nodes.begin(), q.nodes.end());
    pos.push_back(n);
    const long double none = -std::numeric_limits<long double>::infinity();
    std::vector<long double> best(pos.size(), none);
    std::vector<std::ptrdiff_t> from(pos.size(), -1);
    best[0] = 0.0L;
    for (std::size_t v = 1; v < pos.size(); ++v)
        for (std::size_t u = 0; u < v; ++u) {
            if (best[u] == none) continue;
            const long double share = p[pos[v]] - p[pos[u]];
            if (!(share >= q.min_share)) continue;
            const long double cand = best[u] + weight_of(share, q.target);
            if (cand > best[v]) {
                best[v] = cand;
                from[v] = static_cast<std::ptrdiff_t>(u);
            }
        }
    if (best.back() == none) return false;
    path.clear();
    for (std::ptrdiff_t u = static_cast<std::ptrdiff_t>(pos.size()) - 1; u >= 0; u = from[static_cast<std::size_t>(u)])
        path.insert(path.begin(), pos[static_cast<std::size_t>(u)]);
    weight = best.back();
    return true;
}

K::SearchStatus heaviest(const Search& q, Positions& path) {
    return K::heaviest_path(q.shares.data(), q.shares.size(), q.nodes, q.target, q.min_share, K::SearchLimits{},
                            always, path);
}

// Sizes from a few values to a few thousand, so that the search's blocks of nodes of every size
// take part.
TEST_CASE(freq_heaviest_path_is_the_plain_programmes) {
    kt::Rng rng(2024);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = trial < 360 ? 1 + rng.below(300) : 1000 + rng.below(2000);
        const Search q = random_search(rng, n);
        Positions expected, path;
        long double weight = 0.0L;
        const bool any = plain_programme(q, expected, weight);
        const K::SearchStatus status = heaviest(q, path);
        // A bin from the first value to the end holds every share: a path exists unless a share is
        // negative.
        if (!any) {
            CHECK(status == K::SearchStatus::NoPath);
            continue;
        }
        CHECK(status == K::SearchStatus::Done);
        CHECK(path == expected);
    }
}

// Many nodes of small shares, as long columns give: equal shares (ties everywhere), whole
// 1024ths, small random shares with a few heavy values, and runs of zero shares.
std::vector<double> fine_shares(kt::Rng& rng, std::size_t n) {
    std::vector<double> s(n);
    const std::size_t kind = rng.below(4);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double v = 1.0;
        if (kind == 1) v = static_cast<double>(1 + rng.below(3));
        if (kind == 2) v = rng.coin(0.01) ? 50.0 * rng.unit() * static_cast<double>(n) / 100.0 : rng.unit();
        if (kind == 3) v = rng.coin(0.3) ? 0.0 : 1.0 + rng.unit();
        s[i] = v;
        total += v;
    }
    const double whole = kind == 1 ? 1024.0 : total;
    for (double& v : s) v /= whole;
    return s;
}

TEST_CASE(freq_heaviest_path_over_many_small_shares_is_the_plain_programmes) {
    kt::Rng rng(31);
    for (int trial = 0; trial < 60; ++trial) {
        Search q;
        q.shares = fine_shares(rng, 256 + rng.below(2300));
        const std::size_t bins = 2 + rng.below(30);
        q.target = 1.0 / static_cast<double>(bins);
        const double mins[] = {0.0, q.target / 2, 0.7 * q.target, q.target};
        q.min_share = mins[rng.below(4)];
        if (rng.coin(0.8)) {
            q.nodes = K::legal_points(q.shares.data(), q.shares.size(), q.min_share);
        } else {
            for (std::size_t i = 1; i < q.shares.size(); ++i)
                if (rng.coin(0.7)) q.nodes.push_back(i);
        }
        Positions expected, path;
        long double weight = 0.0L;
        const bool any = plain_programme(q, expected, weight);
        const K::SearchStatus status = heaviest(q, path);
        CHECK(status == (any ? K::SearchStatus::Done : K::SearchStatus::NoPath));
        if (any) CHECK(path == expected);
    }
}

// On few nodes, every path: the plain programme's weight is the largest of them, so the kernel
// finds the heaviest path and not merely the programme's.
TEST_CASE(freq_heaviest_path_is_the_heaviest_of_every_path) {
    kt::Rng rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        const Search q = random_search(rng, 1 + rng.below(12));
        const std::size_t n = q.shares.size();
        const std::vector<long double> p = K::share_prefix(q.shares.data(), n);
        const long double none = -std::numeric_limits<long double>::infinity();
        long double best = none;
        for (std::uint32_t mask = 0; mask < (1u << q.nodes.size()); ++mask) {
            Positions pos{0};
            for (std::size_t i = 0; i < q.nodes.size(); ++i)
                if (mask >> i & 1u) pos.push_back(q.nodes[i]);
            pos.push_back(n);
            long double sum = 0.0L;
            for (std::size_t i = 0; i + 1 < pos.size() && sum != none; ++i) {
                const long double share = p[pos[i + 1]] - p[pos[i]];
                sum = share >= q.min_share ? sum + weight_of(share, q.target) : none;
            }
            best = std::max(best, sum);
        }
        Positions path;
        const K::SearchStatus status = heaviest(q, path);
        if (best == none) {
            CHECK(status == K::SearchStatus::NoPath);
            continue;
        }
        CHECK(status == K::SearchStatus::Done);
        if (status != K::SearchStatus::Done) continue;
        long double sum = 0.0L;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) sum += weight_of(p[path[i + 1]] - p[path[i]], q.target);
        CHECK_EQ(sum, best);
    }
}

TEST_CASE(freq_heaviest_path_by_hand_and_its_stops) {
    // Four values of a quarter each: single values meet a target of a quarter exactly, pairs a half.
    const std::vector<double> s = sixteenths({4, 4, 4, 4});
    Search q{s, {1, 2, 3}, 1.0 / 4, 0.0};
    Positions path;
    CHECK(heaviest(q, path) == K::SearchStatus::Done);
    CHECK((path == Positions{0, 1, 2, 3, 4}));
    q.target = 0.5;
    CHECK(heaviest(q, path) == K::SearchStatus::Done);
    CHECK((path == Positions{0, 2, 4}));
    // Shares 1/4, 1/2, 1/4 for a target of a half: {0, 1, 3}, {0, 2, 3} and {0, 1, 2, 3} all miss
    // by 1/8. Node 2 is reached from 0 and from 1 alike and keeps 0; the end is then reached from 1
    // and from 2 alike and keeps 1.
    const std::vector<double> mid = sixteenths({4, 8, 4});
    Search tie{mid, {1, 2}, 0.5, 0.0};
    CHECK(heaviest(tie, path) == K::SearchStatus::Done);
    CHECK((path == Positions{0, 1, 3}));
    // No bin reaches the minimum.
    q.min_share = 1.5;
    CHECK(heaviest(q, path) == K::SearchStatus::NoPath);
    // Asked to stop before the first piece of work.
    q.min_share = 0.0;
    const K::SearchStatus stopped = K::heaviest_path(q.shares.data(), q.shares.size(), q.nodes, q.target,
                                                     q.min_share, K::SearchLimits{}, [] { return false; }, path);
    CHECK(stopped == K::SearchStatus::TimedOut);
}

}  // namespace
