/*
 * Finds the heaviest path in a graph given as an edge list: degree counts pick the single source
 * and sink, Kahn's algorithm orders the nodes from that source, edges are relaxed in that order
 * with long-double sums and predecessor links, and the path is read back from the sink. Any failed
 * check returns the default result, with done false and an empty path.
 */
#include "kernels/lattice_path.hpp"

#include <limits>

namespace tvx::kernels {

LatticeResult heaviest_dag_path(std::size_t n, const std::vector<std::size_t>& from,
                                const std::vector<std::size_t>& to, const std::vector<double>& weight) {
    LatticeResult res;
    const std::size_t m = from.size();
    if (m == 0 || n == 0) return res;
    // Every from[e] and to[e] must lie below n, since they index these vectors directly.
    std::vector<std::size_t> indeg(n, 0), outdeg(n, 0);
    std::vector<std::vector<std::size_t>> out(n);  // edge indices per node, in list order
    for (std::size_t e = 0; e < m; ++e) {
        ++outdeg[from[e]];
        ++indeg[to[e]];
        out[from[e]].push_back(e);
    }
    std::ptrdiff_t source = -1, sink = -1;
    for (std::size_t v = 0; v < n; ++v) {
        if (indeg[v] == 0) {
            // A second node without incoming edges means there is no single source, so the search
            // stops.
            if (source >= 0) return res;
            source = static_cast<std::ptrdiff_t>(v);
        }
        if (outdeg[v] == 0) {
            if (sink >= 0) return res;
            sink = static_cast<std::ptrdiff_t>(v);
        }
    }
    if (source < 0 || sink < 0) return res;
    // Kahn's order; a cycle leaves nodes unvisited.
    std::vector<std::size_t> order, left(indeg);
    order.reserve(n);
    order.push_back(static_cast<std::size_t>(source));
    for (std::size_t k = 0; k < order.size(); ++k)
        for (std::size_t e : out[order[k]])
            if (--left[to[e]] == 0) order.push_back(to[e]);
    if (order.size() != n) return res;
    const long double none = -std::numeric_limits<long double>::infinity();
    std::vector<long double> best(n, none);
    std::vector<std::ptrdiff_t> prev(n, -1);
    best[static_cast<std::size_t>(source)] = 0.0L;
    for (std::size_t v : order) {
        // A node the source cannot reach has no sum to extend.
        if (best[v] == none) continue;
        for (std::size_t e : out[v]) {
            long double cand = best[v] + weight[e];
            // The strict comparison keeps the first predecessor among equal sums. For example, two
            // edges into one node that both give 1.5 leave the one relaxed first.
            if (cand > best[to[e]]) {
                best[to[e]] = cand;
                prev[to[e]] = static_cast<std::ptrdiff_t>(v);
            }
        }
    }
    if (best[static_cast<std::size_t>(sink)] == none) return res;
    std::vector<std::size_t> rev;
    // The source's prev stays -1, which ends the walk.
    for (std::ptrdiff_t v = sink; v >= 0; v = prev[static_cast<std::size_t>(v)]) rev.push_back(static_cast<std::size_t>(v));
    res.path.assign(rev.rbegin(), rev.rend());
    res.done = true;
    return res;
}

}  // namespace tvx::kernels
