// Equal-frequency cut search over a value distribution: the shares of distinct values, in the
// order of the cut (ascending or descending). Positions 0..L-1 are the values; position L is the
// end node that closes the last bin (share 0).
//
// Bin shares come from long-double prefix sums, so the share of [a, b) is P[b] - P[a] and the
// edges and runs read the same numbers. The legal points come from the double walk of
// legal_points; where a share meets the minimum exactly in one sum and falls short of it in the
// other, a legal point may lack an edge, and the search simply does not use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tvx::kernels {

// Prefix sums P[0] = 0, P[k+1] = P[k] + share[k].
std::vector<long double> share_prefix(const double* shares, std::size_t n);

// Share of the bin [a, b) between two positions (b may be the end node L); a bin whose start
// lies after its end covers nothing but loses b's own share, as a label slice would.
long double bin_share(const std::vector<long double>& prefix, const double* shares, std::size_t a, std::size_t b);

// Positions at which a bin other than the first may start: drops the leading values until their
// running share reaches min_share (that value included) and the trailing values while their
// running share stays below it. In distribution order. The running shares are double sums, in the
// order of the walk.
std::vector<std::size_t> legal_points(const double* shares, std::size_t n, double min_share);

// Merges runs of neighbouring values until each run's share reaches thv; a run also closes at
// the position whose key equals end_key. Output: per run, the position of its last value and its
// share (summed in order).
void shrink_runs(const double* keys, const double* shares, std::size_t n, double end_key, double thv,
                 std::vector<std::size_t>& run_last, std::vector<double>& run_share);

// Edges of the search graph: from the first value and every legal point to every later legal
// point and the end node, when the bin share reaches min_share. Weight -(share - target)^2.
struct Edge {
    std::size_t from, to;  // positions; `to` may be the end node
    double weight;
};

// Outcome of building the graph (and, for the path search, walking it).
enum class SearchStatus { Done, NoPath, TimedOut };

// Called between chunks of work (and before the first one); returns false to stop as a
// time-out. May throw (Ctrl-C).
using KeepGoing = std::function<bool()>;

struct SearchLimits {
    std::size_t check_every = 1 << 16;  // units of work (edges, or candidate evaluations) between two KeepGoing calls
};

// Builds the edge list (for callers that need the table itself). `nodes` are the legal points
// (positions, any order as given); the end node is appended. TimedOut leaves `edges` partial.
SearchStatus build_edges(const double* shares, std::size_t n, const std::vector<std::size_t>& nodes,
                         double target, double min_share, const SearchLimits& limits,
                         const KeepGoing& keep_going, std::vector<Edge>& edges);

// Heaviest complete path from position 0 to the end node over the same graph, without storing
// it. `nodes` must be increasing positions > 0. Done: `path` holds positions (0 first, n last).
// NoPath: the graph holds no complete path. The result is the one of the plain dynamic programme
// in distribution order: a node's weight is the largest (long double) sum base + edge weight over
// its predecessors, and among equal sums the earliest predecessor wins.
SearchStatus heaviest_path(const double* shares, std::size_t n, const std::vector<std::size_t>& nodes,
                           double target, double min_share, const SearchLimits& limits,
                           const KeepGoing& keep_going, std::vector<std::size_t>& path);

}  // namespace tvx::kernels
