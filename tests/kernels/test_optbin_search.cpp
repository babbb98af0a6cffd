// The optimal-bin path search: the kernel's path against a walk over every path of small tables.
//
// Counts are whole numbers and shares multiples of 1/64, so every bin sum is exact whichever
// order it is added in: the walk and the kernel see the same bins, rates and information values,
// and their sums of information values agree to the last bit.
#include <algorithm>
#include <cmath>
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

using Problem = kt::OptProblem;

// Tables from counts and events per key, shares out of `total` rows (a power of two).
Problem make_problem(std::vector<double> keys, std::vector<double> cnt, std::vector<double> event, double total) {
    Problem p;
    p.keys = std::move(keys);
    p.cnt = std::move(cnt);
    p.event = std::move(event);
    for (std::size_t k = 0; k < p.keys.size(); ++k) {
        p.distr.push_back(p.cnt[k] / total);
        p.all_event += p.event[k];
        p.all_unevent += p.cnt[k] - p.event[k];
    }
    p.start = p.keys.front();
    return p;
}

// The sum of information values of a complete path when every bin of it is admitted by the rules
// (each bin judged against the one before it); false otherwise.
bool admitted_sum(const Problem& p, const std::vector<double>& path, double& sum) {
    const OptBinRules& r = p.rules;
    const std::size_t bins = path.size() - 1;
    if (path.size() < 2 || path.front() != p.start || !(path.back() > p.keys.back())) return false;
    if (r.bin_cnt_max >= 0 && static_cast<std::int64_t>(bins) > std::max<std::int64_t>(r.bin_cnt_max, 1))
        return false;
    sum = 0.0;
    double last_rate = 0.0;
    for (std::size_t i = 0; i < bins; ++i) {
        const double a = path[i], b = path[i + 1];
        if (!(a < b)) return false;
        double cnt = 0.0, ev = 0.0, share = 0.0;
        for (std::size_t k = 0; k < p.keys.size(); ++k)
            if (a <= p.keys[k] && p.keys[k] < b) {
                cnt += p.cnt[k];
                ev += p.event[k];
                share += p.distr[k];
            }
        if (share < r.distr_min || ev == 0.0 || cnt - ev == 0.0) return false;
        const double rate = ev / cnt;
        if (i == 0) {
            if (r.has_rate_gain && rate < r.rate_gain_min) return false;
        } else {
            const double step = rate - last_rate;
            if (r.has_rate_gain && std::fabs(step) < r.rate_gain_min) return false;
            if (r.shape == OptShape::Linear && step * r.gradient < 0.0) return false;
            if (r.shape == OptShape::U && r.has_opt_point && (a - r.opt_point) * (b - r.opt_point) >= 0.0) {
                if (b <= r.opt_point ? step * r.a_derict > 0.0 : step * r.a_derict < 0.0) return false;
            }
        }
        sum += bin_iv(ev, p.all_event, cnt - ev, p.all_unevent);
        last_rate = rate;
    }
    return true;
}

// Every complete path over the distinct inner nodes: the largest admitted sum and how many paths
// reach it. False when no path is admitted.
bool best_by_walk(const Problem& p, double& best, std::size_t& ties) {
    std::vector<double> inner;
    for (std::size_t i = 0; i + 1 < p.nodes.size(); ++i)
        if (p.nodes[i] > p.start && (inner.empty() || inner.back() != p.nodes[i])) inner.push_back(p.nodes[i]);
    bool any = false;
    for (std::uint32_t mask = 0; mask < (1u << inner.size()); ++mask) {
        std::vector<double> path{p.start};
        for (std::size_t i = 0; i < inner.size(); ++i)
            if (mask >> i & 1u) path.push_back(inner[i]);
        path.push_back(p.nodes.back());
        double sum;
        if (!admitted_sum(p, path, sum)) continue;
        if (!any || sum > best) {
            best = sum;
            ties = 1;
            any = true;
        } else if (sum == best) {
            ++ties;
        }
    }
    return any;
}

// The event rates of every bin between two of the start and the nodes that has rows.
std::vector<double> bin_rates(const Problem& p) {
    std::vector<double> ends{p.start};
    ends.insert(ends.end(), p.nodes.begin(), p.nodes.end());
    std::vector<double> rates;
    for (std::size_t i = 0; i < ends.size(); ++i)
        for (std::size_t j = i + 1; j < ends.size(); ++j) {
            double cnt = 0.0, ev = 0.0;
            for (std::size_t k = 0; k < p.keys.size(); ++k)
                if (ends[i] <= p.keys[k] && p.keys[k] < ends[j]) {
                    cnt += p.cnt[k];
                    ev += p.event[k];
                }
            if (cnt > 0.0) rates.push_back(ev / cnt);
        }
    return rates;
}

std::vector<double> search(const Problem& p, OptSearchStatus& status) {
    std::vector<double> path;
    status = best_bin_path(p.tables(), p.nodes, p.start, p.rules, [] { return true; }, path);
    return path;
}

// Two values of event rate 1/8 and two of 7/8, 16 rows each: the split between the rates carries
// every bit of information, and the bins that split a rate class gain no rate, so {1, 3, end} wins.
Problem two_rate_classes() {
    Problem p = make_problem({1, 2, 3, 4}, {16, 16, 16, 16}, {2, 2, 14, 14}, 64);
    p.nodes = {2, 3, 4, 5};
    p.rules.distr_min = 0.1;
    return p;
}

TEST_CASE(optbin_search_splits_where_the_rate_changes) {
    Problem p = two_rate_classes();
    OptSearchStatus status;
    CHECK((search(p, status) == std::vector<double>{1, 3, 5}));
    CHECK(status == OptSearchStatus::Done);

    // Rising rates are what an upward line asks for; a downward line leaves only the one bin.
    p.rules.shape = OptShape::Linear;
    p.rules.gradient = 1.0;
    CHECK((search(p, status) == std::vector<double>{1, 3, 5}));
    p.rules.gradient = -1.0;
    CHECK((search(p, status) == std::vector<double>{1, 5}));

    // One bin at most: the whole range.
    p.rules.shape = OptShape::None;
    p.rules.bin_cnt_max = 1;
    CHECK((search(p, status) == std::vector<double>{1, 5}));
    p.rules.bin_cnt_max = 2;
    CHECK((search(p, status) == std::vector<double>{1, 3, 5}));
}

// Rates 1/4, 1/2, 3/4 and 7/8 under an upward line: with a gain of exactly 1/4 the steps of
// {1, 2, 3, end} (1/4, then 5/16) pass and it carries the most information; the finer path's last
// step of 1/8 does not. A gain just above 1/4 leaves the two-bin paths, of which {1, 3, end} is best.
TEST_CASE(optbin_search_admits_a_step_equal_to_the_gain) {
    Problem p = make_problem({1, 2, 3, 4}, {16, 16, 16, 16}, {4, 8, 12, 14}, 64);
    p.nodes = {2, 3, 4, 5};
    p.rules.distr_min = 0.1;
    p.rules.rate_gain_min = 0.25;
    p.rules.shape = OptShape::Linear;
    p.rules.gradient = 1.0;
    OptSearchStatus status;
    CHECK((search(p, status) == std::vector<double>{1, 2, 3, 5}));
    p.rules.bin_cnt_max = 3;
    CHECK((search(p, status) == std::vector<double>{1, 2, 3, 5}));
    p.rules.bin_cnt_max = -1;
    p.rules.rate_gain_min = 0.26;
    CHECK((search(p, status) == std::vector<double>{1, 3, 5}));
}

TEST_CASE(optbin_search_without_an_admitted_path_keeps_the_start) {
    OptSearchStatus status;
    // No events at all: no bin has events.
    Problem p = make_problem({1, 2, 3}, {8, 8, 16}, {0, 0, 0}, 32);
    p.nodes = {2, 3, 4};
    CHECK((search(p, status) == std::vector<double>{1}));
    CHECK(status == OptSearchStatus::Done);
    // A share minimum above the whole distribution.
    p = two_rate_classes();
    p.rules.distr_min = 1.5;
    CHECK((search(p, status) == std::vector<double>{1}));
}

TEST_CASE(optbin_search_last_node_ends_a_path_by_its_position) {
    // An end node that does not lie above the largest value (an infinite or a huge whole-number
    // maximum) still ends a path, and its bin takes that value in: the same bins as an end node
    // beyond it.
    Problem p = two_rate_classes();
    p.nodes = {2, 3, 4};
    OptSearchStatus status;
    CHECK((search(p, status) == std::vector<double>{1, 3, 4}));
    CHECK(status == OptSearchStatus::Done);
}

TEST_CASE(optbin_separating_key_finds_the_cut_of_a_complete_separation) {
    using tvx::kernels::separating_key;
    // keys 1..5; counts of 4 rows each
    auto at = [](std::vector<double> event, std::vector<double> cnt = {4, 4, 4, 4, 4}) {
        return separating_key(make_problem({1, 2, 3, 4, 5}, cnt, event, 32).tables());
    };
    CHECK(at({0, 0, 4, 4, 4}) == 2);   // events above
    CHECK(at({4, 4, 4, 0, 0}) == 3);   // events below
    CHECK(at({0, 0, 0, 0, 4}) == 4);
    CHECK(at({0, 0, 1, 4, 4}) == 5);   // a key of both classes
    CHECK(at({0, 4, 0, 4, 4}) == 5);   // the classes alternate
    CHECK(at({0, 0, 0, 0, 0}) == 5);   // one class only
    CHECK(at({4, 4, 4, 4, 4}) == 5);
    CHECK(at({0, 0, 0, 4, 4}, {4, 4, 0, 4, 4}) == 3);  // a key without weight holds no class
    CHECK(at({0, 0, 0, 0, 4}, {4, 0, 0, 0, 4}) == 4);
    CHECK(separating_key(make_problem({1}, {4}, {4}, 32).tables()) == 1);
}

// A random table of L values (rows out of 64 or 128) with candidate nodes and random rules.
Problem random_problem(kt::Rng& rng, std::size_t L) {
    const double total = L > 9 ? 128 : 64;
    std::vector<double> keys, cnt(L, 1.0), event(L, 0.0);
    double v = -3.0 + static_cast<double>(rng.below(4));
    for (std::size_t k = 0; k < L; ++k) {
        keys.push_back(v);
        v += 0.5 * static_cast<double>(1 + rng.below(3));
    }
    for (std::size_t r = L; r < static_cast<std::size_t>(total); ++r) cnt[rng.below(L)] += 1.0;
    for (std::size_t k = 0; k < L; ++k) event[k] = static_cast<double>(rng.below(static_cast<std::size_t>(cnt[k]) + 1));
    Problem p = make_problem(keys, cnt, event, total);

    // Candidate nodes: some of the values above the first, some between values, now and then a
    // repeat; then the end node.
    for (std::size_t k = 1; k < L; ++k) {
        if (rng.coin(0.75)) p.nodes.push_back(keys[k]);
        if (rng.coin(0.15)) p.nodes.push_back(keys[k]);
        if (rng.coin(0.1)) p.nodes.push_back(keys[k] + 0.25);
    }
    p.nodes.push_back(keys.back() + 1.0);

    OptBinRules& r = p.rules;
    const double distr_mins[] = {0.0, 1.0 / 64, 0.05, 0.1, 0.25};
    r.distr_min = distr_mins[rng.below(5)];
    r.has_rate_gain = rng.coin(0.8);
    // A gain now and then that some step between two bins, or some first bin's rate, meets exactly.
    const std::vector<double> rates = bin_rates(p);
    const double gains[] = {0.001, 0.02, 0.1};
    r.rate_gain_min = gains[rng.below(3)];
    if (!rates.empty() && rng.coin(0.4)) {
        const double a = rates[rng.below(rates.size())], b = rates[rng.below(rates.size())];
        r.rate_gain_min = rng.coin(0.8) ? std::fabs(a - b) : a;
    }
    const std::int64_t limits[] = {-1, -1, 1, 2, 3, 4};
    r.bin_cnt_max = limits[rng.below(6)];
    switch (rng.below(3)) {
        case 0:
            break;
        case 1:
            r.shape = OptShape::Linear;
            r.gradient = rng.coin() ? 1.5 : -0.5;
            break;
        default:
            r.shape = OptShape::U;
            r.a_derict = rng.coin() ? 1.0 : -2.0;
            r.has_opt_point = rng.coin(0.85);
            // On a value now and then, so that a bin may end or start at the vertex.
            r.opt_point = rng.coin() ? keys[rng.below(L)] : keys[rng.below(L)] + 0.25;
    }
    return p;
}

// The kernel's path must be admitted and reach the walk's largest sum (and so be the walk's path
// where only one path reaches it), or be the start alone where no path is admitted. Counts the
// cases of a single best path and of none.
void check_against_walk(const Problem& p, std::size_t& unique, std::size_t& none) {
    double best = 0.0;
    std::size_t ties = 0;
    const bool any = best_by_walk(p, best, ties);
    OptSearchStatus status;
    const std::vector<double> path = search(p, status);
    CHECK(status == OptSearchStatus::Done);
    if (!any) {
        ++none;
        CHECK_EQ(path.size(), std::size_t{1});
        CHECK_EQ(path.front(), p.start);
        return;
    }
    double sum = 0.0;
    const bool admitted = admitted_sum(p, path, sum);
    CHECK(admitted);
    if (!admitted) return;
    CHECK_EQ(sum, best);
    if (ties == 1) ++unique;
}

TEST_CASE(optbin_search_matches_a_walk_over_every_path) {
    kt::Rng rng(20240611);
    std::size_t unique = 0, none = 0;
    for (int trial = 0; trial < 4000; ++trial) check_against_walk(random_problem(rng, 2 + rng.below(8)), unique, none);
    // Most cases have a single best path, which the kernel must then have found exactly.
    CHECK(unique > 2000);
    CHECK(none > 0);
}

// Longer tables, where each node ends many partial paths for the search to choose among.
TEST_CASE(optbin_search_matches_a_walk_over_every_path_of_longer_tables) {
    kt::Rng rng(77);
    std::size_t unique = 0, none = 0;
    for (int trial = 0; trial < 150; ++trial) check_against_walk(random_problem(rng, 10 + rng.below(3)), unique, none);
    CHECK(unique > 75);
}

}  // namespace
