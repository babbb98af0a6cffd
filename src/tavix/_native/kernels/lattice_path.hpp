// Heaviest path in a directed acyclic graph given as an edge list over node ids 0..n-1.
#pragma once

#include <cstddef>
#include <vector>

namespace tvx::kernels {

struct LatticeResult {
    bool done = false;                // a complete path exists
    std::vector<std::size_t> path;    // node ids, source first, sink last
};

// The source is the only node without incoming edges and the sink the only node without outgoing
// edges; anything else (no edge, several sources or sinks, a cycle, no path between them) gives
// done = false. Among equally heavy paths the first one found (in topological order, edges in
// list order) is kept.
LatticeResult heaviest_dag_path(std::size_t n_nodes, const std::vector<std::size_t>& from,
                                const std::vector<std::size_t>& to, const std::vector<double>& weight);

}  // namespace tvx::kernels
