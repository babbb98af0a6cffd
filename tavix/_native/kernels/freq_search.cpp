/*
 * Chooses cut points that split a sequence of shares into contiguous bins, each holding at least
 * min_share, with the bins' shares as close to a target as possible. Prefix sums in long double
 * give any bin's share with one subtraction, and position n is added as the last node of every
 * path. heaviest_path runs a forward dynamic program over the nodes in the order given, while
 * build_edges lists the same admitted edges explicitly. Both stop early when keep_going answers
 * false or the edge count passes max_edges.
 */
#include "kernels/freq_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx::kernels {

// p[i] holds the share of positions [0, i).
std::vector<long double> share_prefix(const double* shares, std::size_t n) {
    std::vector<long double> p(n + 2, 0.0L);
    for (std::size_t i = 0; i < n; ++i) p[i + 1] = p[i] + shares[i];
    p[n + 1] = p[n];  // the end node holds nothing
    return p;
}

// The share of the bin [a, b) comes from two prefix entries. For a > b, n is recovered from the
// prefix length, and the result is minus shares[b], or zero once b reaches n.
long double bin_share(const std::vector<long double>& prefix, const double* shares, std::size_t a, std::size_t b) {
    if (a <= b) return prefix[b] - prefix[a];
    std::size_t n = prefix.size() - 2;
    return b < n ? -static_cast<long double>(shares[b]) : 0.0L;
}

// A cut at i is kept only if both [0, i) and [i, n) reach min_share. For shares {0.1, 0.2, 0.3,
// 0.4} at 0.25, the first pass drops 0 and 1 and the second drops none, which gives {2, 3}.
std::vector<std::size_t> legal_points(const double* shares, std::size_t n, double min_share) {
    std::vector<char> dropped(n, 0);
    long double run = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
        run += shares[i];
        dropped[i] = 1;
        if (run >= min_share) break;
    }
    run = 0.0L;
    for (std::size_t i = n; i-- > 0;) {
        run += shares[i];
        if (run >= min_share) break;
        dropped[i] = 1;
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (!dropped[i]) out.push_back(i);
    return out;
}

// A run closes when its sum reaches thv or its key equals end_key. A trailing run that meets
// neither condition is not recorded.
void shrink_runs(const double* keys, const double* shares, std::size_t n, double end_key, double thv,
                 std::vector<std::size_t>& run_last, std::vector<double>& run_share) {
    run_last.clear();
    run_share.clear();
    long double sum = 0.0L;
    bool open = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!open) {
            open = true;
            sum = 0.0L;
        }
        sum += shares[i];
        if (sum >= thv || keys[i] == end_key) {
            run_last.push_back(i);
            run_share.push_back(static_cast<double>(sum));
            open = false;
        }
    }
}

namespace {

// A bin's weight is the negative squared distance from the target, so the heaviest path minimises
// the sum of squares. For example, share 0.3 at target 0.25 weighs -0.0025.
inline double edge_weight(long double share, double target) {
    double d = static_cast<double>(share) - target;
    return -1.0 * (d * d);
}

bool all_non_negative(const double* shares, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(shares[i] >= 0.0)) return false;
    return true;
}

// Index of the first target (from `lo` on) whose bin from `start` reaches min_share, when shares
// are non-negative and targets increase: bin shares then grow with the target.
std::size_t first_reaching(const std::vector<long double>& prefix, const std::vector<std::size_t>& targets,
                           std::size_t lo, std::size_t start, double min_share) {
    std::size_t hi = targets.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (prefix[targets[mid]] - prefix[start] >= min_share) hi = mid;
        else lo = mid + 1;
    }
    // Returns targets.size() when no target reaches min_share.
    return lo;
}

}  // namespace

// Start 0 links to every target, then each row from targets[i-1] links to targets[i..]. keep_going
// is asked before the first row and then at any row start once check_every lookups have passed,
// never inside a row.
SearchStatus build_edges(const double* shares, std::size_t n, const std::vector<std::size_t>& nodes,
                         double target, double min_share, const SearchLimits& limits,
                         const KeepGoing& keep_going, std::vector<Edge>& edges) {
    edges.clear();
    std::vector<long double> prefix = share_prefix(shares, n);
    std::vector<std::size_t> targets(nodes);
    targets.push_back(n);
    std::size_t start = 0, work = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i == 0 || work >= limits.check_every) {
            work = 0;
            if (!keep_going()) return SearchStatus::TimedOut;
        }
        for (std::size_t j = i; j < targets.size(); ++j) {
            ++work;
            long double s = bin_share(prefix, shares, start, targets[j]);
            if (s >= min_share) {
                if (edges.size() >= limits.max_edges) return SearchStatus::OverBudget;
                edges.push_back({start, targets[j], edge_weight(s, target)});
            }
        }
        // The next row starts at this target and only looks at targets after it.
        start = targets[i];
    }
    return SearchStatus::Done;
}

SearchStatus heaviest_path(const double* shares, std::size_t n, const std::vector<std::size_t>& nodes,
                           double target, double min_share, const SearchLimits& limits,
                           const KeepGoing& keep_going, std::vector<std::size_t>& path) {
    path.clear();
    std::vector<long double> prefix = share_prefix(shares, n);
    std::vector<std::size_t> targets(nodes);
    targets.push_back(n);
    const std::size_t m = targets.size();
    const long double none = -std::numeric_limits<long double>::infinity();
    // best[j]: heaviest path weight from position 0 to targets[j]; from[j]: its previous node
    // (an index into targets, or -1 for position 0).
    std::vector<long double> best(m, none);
    std::vector<std::ptrdiff_t> from(m, -2);
    // When no share is negative or NaN, a bin's share grows with its end, so the bins below
    // min_share form a prefix of each row that bisection skips.
    const bool monotone = all_non_negative(shares, n);
    std::size_t edges = 0, work = 0;
    for (std::size_t i = 0; i < m; ++i) {
        // Start node of this round: position 0, then targets[i-1]; its edges go to targets[i..].
        std::size_t start = i == 0 ? 0 : targets[i - 1];
        long double base = i == 0 ? 0.0L : best[i - 1];
        std::ptrdiff_t start_id = static_cast<std::ptrdiff_t>(i) - 1;
        if (i == 0 || work >= limits.check_every) {
            work = 0;
            if (!keep_going()) return SearchStatus::TimedOut;
        }
        std::size_t j0 = i;
        if (monotone) {
            j0 = first_reaching(prefix, targets, i, start, min_share);
            // Every edge from j0 on counts toward max_edges in one step, even from a start that no
            // path reaches.
            edges += m - j0;
            if (edges > limits.max_edges) return SearchStatus::OverBudget;
        }
        for (std::size_t j = j0; j < m; ++j) {
            ++work;
            long double s = bin_share(prefix, shares, start, targets[j]);
            if (!monotone) {
                if (!(s >= min_share)) continue;
                if (++edges > limits.max_edges) return SearchStatus::OverBudget;
            }
            // A start that no path reaches still counts its edges but extends nothing.
            if (base == none) continue;
            long double cand = base + edge_weight(s, target);
            // Strict > keeps the earliest start among those giving an equal best weight.
            if (cand > best[j]) {
                best[j] = cand;
                from[j] = start_id;
            }
        }
    }
    // The path stays empty when no chain of admitted bins reaches n.
    if (best[m - 1] == none) return SearchStatus::NoPath;
    std::vector<std::size_t> rev;
    // from is -1 only after a bin out of position 0, so the walk ends there. Position 0 is then
    // appended, and the reversed list runs 0, the cuts, n.
    for (std::ptrdiff_t j = static_cast<std::ptrdiff_t>(m) - 1; j >= 0; j = from[static_cast<std::size_t>(j)])
        rev.push_back(targets[static_cast<std::size_t>(j)]);
    rev.push_back(0);
    path.assign(rev.rbegin(), rev.rend());
    return SearchStatus::Done;
}

}  // namespace tvx::kernels
