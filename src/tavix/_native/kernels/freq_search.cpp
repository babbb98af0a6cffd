#include "kernels/freq_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tvx::kernels {

std::vector<long double> share_prefix(const double* shares, std::size_t n) {
    // Written once each, with no zeroing pass before: the tables run to a million values.
    std::vector<long double> p;
    p.reserve(n + 2);
    long double sum = 0.0L;
    p.push_back(sum);
    for (std::size_t i = 0; i < n; ++i) p.push_back(sum += shares[i]);
    p.push_back(sum);  // the end node holds nothing
    return p;
}

long double bin_share(const std::vector<long double>& prefix, const double* shares, std::size_t a, std::size_t b) {
    if (a <= b) return prefix[b] - prefix[a];
    std::size_t n = prefix.size() - 2;
    return b < n ? -static_cast<long double>(shares[b]) : 0.0L;
}

std::vector<std::size_t> legal_points(const double* shares, std::size_t n, double min_share) {
    // Running shares in double, added one value at a time: a share that meets the minimum exactly in
    // that arithmetic meets it here, whatever the platform's wider types would make of it.
    // The values dropped from the front run up to the one that brings the share to the minimum;
    // those from the back, up to (not including) the one that does: what is left is one range.
    std::size_t from = n;  // the first value kept
    double run = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        run += shares[i];
        if (run >= min_share) {
            from = i + 1;
            break;
        }
    }
    std::size_t to = 0;  // one past the last value kept
    run = 0.0;
    for (std::size_t i = n; i-- > 0;) {
        run += shares[i];
        if (run >= min_share) {
            to = i + 1;
            break;
        }
    }
    std::vector<std::size_t> out;
    if (from < to) {
        out.resize(to - from);
        for (std::size_t i = from; i < to; ++i) out[i - from] = i;
    }
    return out;
}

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

inline double edge_weight(long double share, double target) {
    double d = static_cast<double>(share) - target;
    return -1.0 * (d * d);
}

bool all_non_negative(const double* shares, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(shares[i] >= 0.0)) return false;
    return true;
}

constexpr long double kNone = -std::numeric_limits<long double>::infinity();

// Search nodes: node 0 is position 0, node u > 0 the (u-1)-th target. best[u] is the heaviest
// path weight into node u (kNone: no path), from[u] its predecessor node (-1 for none).
struct Programme {
    std::vector<long double> P;  // prefix share at each node
    std::vector<long double> best;
    std::vector<std::ptrdiff_t> from;
    double target;

    // The weight of the path into u extended by the edge u -> v, as the plain programme adds it.
    long double extend(std::size_t u, std::size_t v) const { return best[u] + edge_weight(P[v] - P[u], target); }
};

// Every predecessor of every node: for distributions with negative or missing shares, where a
// bin's share need not grow with the bin.
SearchStatus scan_all(Programme& g, const std::vector<std::size_t>& pos, const std::vector<long double>& prefix,
                      const double* shares, double min_share, const SearchLimits& limits,
                      const KeepGoing& keep_going) {
    const std::size_t nodes = g.P.size();
    std::size_t work = 0;
    for (std::size_t v = 1; v < nodes; ++v) {
        for (std::size_t u = 0; u < v; ++u) {
            if (++work >= limits.check_every) {
                work = 0;
                if (!keep_going()) return SearchStatus::TimedOut;
            }
            if (g.best[u] == kNone) continue;
            if (!(bin_share(prefix, shares, pos[u], pos[v]) >= min_share)) continue;
            long double cand = g.extend(u, v);
            if (cand > g.best[v]) {
                g.best[v] = cand;
                g.from[v] = static_cast<std::ptrdiff_t>(u);
            }
        }
    }
    return SearchStatus::Done;
}

// The same programme in about n log n for non-negative shares. Then the predecessors of node v
// are a prefix of the nodes (a bin's share grows as its start moves back), and each one u offers
// best[u] - (x - P[u])^2 at x = P[v] - target: a line in x, slope 2 P[u] and intercept
// best[u] - P[u]^2, less the x^2 common to all. Upper hulls of these lines over aligned blocks of
// nodes (16, 32, 64, ... nodes) give the heaviest offer of a block; queries come in increasing x, so
// each hull keeps a pointer that only moves forward.
//
// The hulls only find where the heaviest offers lie. The winner is chosen among every node whose
// line comes within a margin of the best line, by the sums of the plain programme itself and its
// tie rule (the earliest node), so ties and near-ties resolve exactly as there. The margin (2^-38
// of the values' scale) lies far above the rounding of the line values and of those sums.
//
// Most blocks lie far below the best line, and stay there from one node to the next: each block
// keeps the top its hull gave at the last x it was read, and its hull is walked again only when
// that top, raised by the block's steepest slope times the way x has gone since, may reach the
// threshold. The winner is the heaviest sum among all near lines whichever blocks were read, so
// reading fewer blocks changes no path.
class EnvelopeSearch {
public:
    explicit EnvelopeSearch(Programme& g)
        : g_(g),
          present_(g.P.size(), 0),
          slope_(g.P.size(), 0.0L),
          intercept_(g.P.size(), 0.0L),
          slope_d_(g.P.size(), 0.0),
          intercept_d_(g.P.size(), 0.0) {
        const std::size_t lines = g.P.size() - 1;  // the end node starts no bin
        for (unsigned bits = kLeafBits; (std::size_t{1} << bits) <= lines; ++bits) {
            Level L;
            L.bits = bits;
            std::size_t blocks = lines >> bits;
            // Room for every line of every block, of which a hull uses a few: left unwritten, the
            // pages never read stay unmapped.
            L.hull.reset(new std::uint32_t[blocks << bits]);
            L.len.assign(blocks, 0);
            L.ptr.assign(blocks, 0);
            L.seen.assign(blocks, Seen{});
            levels_.push_back(std::move(L));
        }
    }

    // Makes node u (whose best is final) a predecessor of the nodes still to come.
    void insert(std::size_t u) {
        present_[u] = g_.best[u] != kNone;
        // Kept once per line: every hull test and every query reads them many times over.
        slope_[u] = 2.0L * g_.P[u];
        intercept_[u] = g_.best[u] - g_.P[u] * g_.P[u];
        slope_d_[u] = static_cast<double>(slope_[u]);
        intercept_d_[u] = static_cast<double>(intercept_[u]);
        const std::size_t count = u + 1;
        for (std::size_t li = 0; li < levels_.size(); ++li) {
            const std::size_t size = std::size_t{1} << levels_[li].bits;
            if (count % size != 0) break;
            build(li, count / size - 1);
        }
    }

    // Sets best[v] and from[v] from the predecessors [0, k). Returns the number of lines evaluated.
    std::size_t settle(std::size_t v, std::size_t k) {
        const long double x = g_.P[v] - g_.target;
        const double xd = static_cast<double>(x);
        std::size_t evaluated = 0;
        struct Block {
            std::size_t level, index;
            long double top;
            std::uint32_t line;  // the hull line that gives `top`
            double bound;        // no line of the block lies above it at x
        };
        Block blocks[64];
        std::size_t n_blocks = 0;
        long double top = kNone;
        const std::size_t whole = k & ~((std::size_t{1} << kLeafBits) - 1);
        std::size_t done = 0;
        for (std::size_t li = levels_.size(); li-- > 0;) {
            const std::size_t size = std::size_t{1} << levels_[li].bits;
            if (whole - done < size) continue;
            const std::size_t q = done / size;
            blocks[n_blocks++] = {li, q, kNone, 0, bound(li, q, xd)};
            done += size;
        }
        // The block that may hold the best line first, then every block whose bound reaches the
        // threshold that the best line so far sets.
        std::size_t first = 0;
        for (std::size_t b = 1; b < n_blocks; ++b)
            if (blocks[b].bound > blocks[first].bound) first = b;
        double cut = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n_blocks; ++i) {
            Block& b = blocks[i == 0 ? first : (i <= first ? i - 1 : i)];
            if (b.bound < cut) continue;
            long double t = block_top(b.level, b.index, x, xd, evaluated, b.line);
            b.top = t;
            if (t > top) {
                top = t;
                cut = passing_cut(top, x, v);
            }
        }
        // The lines after the last whole leaf: in long double only where their double value may
        // reach the cut (kNone marks the others, which can be no candidates).
        long double tail[std::size_t{1} << kLeafBits];
        for (std::size_t u = whole; u < k; ++u) {
            tail[u - whole] = kNone;
            if (!present_[u]) continue;
            ++evaluated;
            if (reaches_at_most(u, xd) < cut) continue;
            const long double t = line_at(u, x);
            tail[u - whole] = t;
            if (t > top) {
                top = t;
                cut = passing_cut(top, x, v);
            }
        }
        if (!(top > kNone)) return evaluated;  // no predecessor with a path: v has none either

        threshold_ = threshold_at(top, x, v);
        cut_ = cut;
        winner_ = kNone;
        winner_node_ = -1;
        for (std::size_t b = 0; b < n_blocks; ++b)
            if (blocks[b].top >= threshold_) descend(blocks[b].level, v, x, evaluated, blocks[b].line);
        for (std::size_t u = whole; u < k; ++u)
            if (present_[u] && tail[u - whole] >= threshold_) consider(u, v);
        if (winner_node_ < 0) {
            // The hulls missed every near line (rounding beyond the margin): fall back to all of them.
            for (std::size_t u = 0; u < k; ++u)
                if (present_[u]) consider(u, v);
            evaluated += k;
        }
        g_.best[v] = winner_;
        g_.from[v] = winner_node_;
        return evaluated;
    }

private:
    static constexpr unsigned kLeafBits = 4;
    static constexpr double kUnseen = std::numeric_limits<double>::infinity();

    // Lines within the margin of the best one are candidates.
    long double threshold_at(long double top, long double x, std::size_t v) const {
        const long double scale = std::fabs(top) + x * x + g_.P[v] * g_.P[v];
        return top - scale * 0x1p-38L - std::numeric_limits<long double>::min();  // exact, as ldexp
    }
    // A block is passed over only when its bound lies below the threshold by a further 2^-42 of
    // the scale, far beyond the rounding of the bound (in double) and of the hull walk.
    double passing_cut(long double top, long double x, std::size_t v) const {
        const long double scale = std::fabs(top) + x * x + g_.P[v] * g_.P[v];
        return static_cast<double>(threshold_at(top, x, v) - scale * 0x1p-42L);
    }

    // What a block's hull gave at the last x it was read. No line of the block lies above that
    // top plus its steepest slope times the way x has gone since (x only grows), so the hull
    // need not be walked while this bound stays below the threshold.
    struct Seen {
        double x = 0.0, top = kUnseen, steepest = 0.0;
    };
    // A line's value at x from its double copy, raised beyond what the double rounding can take
    // away (5 units of the last place of |s x| + |c| at most).
    double reaches_at_most(std::size_t u, double xd) const {
        constexpr double eps = std::numeric_limits<double>::epsilon() / 2;
        const double sx = slope_d_[u] * xd, c = intercept_d_[u];
        return sx + c + 16 * eps * (std::fabs(sx) + std::fabs(c));
    }
    double bound(std::size_t li, std::size_t q, double x) const {
        const Seen& s = levels_[li].seen[q];
        return s.top + s.steepest * (x - s.x);
    }

    struct Level {
        unsigned bits = 0;
        std::unique_ptr<std::uint32_t[]> hull;  // block q's hull lines from q << bits on, len[q] of them
        std::vector<std::uint32_t> len, ptr;
        std::vector<Seen> seen;
    };

    long double slope(std::size_t u) const { return slope_[u]; }
    long double intercept(std::size_t u) const { return intercept_[u]; }
    long double line_at(std::size_t u, long double x) const { return slope(u) * x + intercept(u); }

    // Line b (between a and c in slope) is nowhere above both neighbours.
    bool hidden(std::size_t a, std::size_t b, std::size_t c) const {
        return (intercept(c) - intercept(a)) * (slope(b) - slope(a)) >=
               (intercept(b) - intercept(a)) * (slope(c) - slope(a));
    }

    void build(std::size_t li, std::size_t q) {
        Level& L = levels_[li];
        std::uint32_t* out = L.hull.get() + (q << L.bits);
        std::size_t h = 0;
        auto push = [&](std::uint32_t u) {
            if (h > 0 && slope(out[h - 1]) == slope(u)) {
                if (!(intercept(u) > intercept(out[h - 1]))) return;
                --h;
            }
            while (h >= 2 && hidden(out[h - 2], out[h - 1], u)) --h;
            out[h++] = u;
        };
        if (li == 0) {
            const std::size_t first = q << L.bits, end = first + (std::size_t{1} << L.bits);
            for (std::size_t u = first; u < end; ++u)
                if (present_[u]) push(static_cast<std::uint32_t>(u));
        } else {
            // Pushing a hull's own lines again keeps every one of them, so the left child's hull is
            // taken as it stands, and so is the rest of the right child's once two of its lines lie
            // on top: only the lines around the bridge between the two are tested.
            const Level& C = levels_[li - 1];
            const std::uint32_t* left = C.hull.get() + ((2 * q) << C.bits);
            std::copy(left, left + C.len[2 * q], out);
            h = C.len[2 * q];
            const std::uint32_t* right = C.hull.get() + ((2 * q + 1) << C.bits);
            const std::uint32_t right_len = C.len[2 * q + 1];
            const std::size_t right_first = (2 * q + 1) << C.bits;
            std::uint32_t i = 0;
            for (; i < right_len && !(h >= 2 && out[h - 2] >= right_first); ++i) push(right[i]);
            std::copy(right + i, right + right_len, out + h);
            h += right_len - i;
        }
        L.len[q] = static_cast<std::uint32_t>(h);
        L.ptr[q] = 0;
        L.seen[q] = Seen{0.0, kUnseen, h > 0 ? slope_d_[out[h - 1]] : 0.0};
    }

    // Heaviest line of a block at x (kNone for a block without lines).
    long double block_top(std::size_t li, std::size_t q, long double x, double xd, std::size_t& evaluated,
                          std::uint32_t& line) {
        Level& L = levels_[li];
        const std::uint32_t len = L.len[q];
        L.seen[q].x = xd;
        if (len == 0) {
            L.seen[q].top = -kUnseen;
            return kNone;
        }
        const std::uint32_t* hl = L.hull.get() + (q << L.bits);
        std::uint32_t& p = L.ptr[q];
        long double cur = line_at(hl[p], x);
        ++evaluated;
        while (p + 1 < len) {
            long double next = line_at(hl[p + 1], x);
            ++evaluated;
            if (next < cur) break;
            cur = next;
            ++p;
        }
        line = hl[p];
        L.seen[q].top = static_cast<double>(cur);
        return cur;
    }

    // Scans the leaves, of the block at level li that holds line `known`, whose tops reach the
    // threshold. `known` reaches it: the path down to its leaf is taken without working out the
    // tops on the way, which could only confirm that they reach the threshold too; the block
    // beside the path at each level is read only when its bound reaches the cut. No recursion
    // along the path itself: the candidates are the same in any order, and so is the winner.
    void descend(std::size_t li, std::size_t v, long double x, std::size_t& evaluated, std::uint32_t known) {
        const double xd = static_cast<double>(x);
        for (std::size_t l = li; l > 0; --l) {
            const std::size_t beside = (static_cast<std::size_t>(known) >> levels_[l - 1].bits) ^ 1;
            if (bound(l - 1, beside, xd) < cut_) continue;
            std::uint32_t line = 0;
            if (block_top(l - 1, beside, x, xd, evaluated, line) >= threshold_) descend(l - 1, v, x, evaluated, line);
        }
        scan_leaf(static_cast<std::size_t>(known) >> levels_[0].bits, v, x, evaluated);
    }

    // A leaf's lines are read in double first: a line whose double value falls short of the
    // threshold by more than the double rounding can hold (far beyond 5 units of the last place
    // of |s x| + |c|, and 2 of the threshold's) is below it in long double too. The lines left
    // are decided in long double, so the lines taken are those a long double test of every line takes.
    void scan_leaf(std::size_t q, std::size_t v, long double x, std::size_t& evaluated) {
        constexpr double eps = std::numeric_limits<double>::epsilon() / 2;
        const double xd = static_cast<double>(x), td = static_cast<double>(threshold_);
        const double threshold_slack = 4 * eps * std::fabs(td) + std::numeric_limits<double>::min();
        const std::size_t first = q << levels_[0].bits, end = first + (std::size_t{1} << levels_[0].bits);
        for (std::size_t u = first; u < end; ++u) {
            if (!present_[u]) continue;
            ++evaluated;
            if (reaches_at_most(u, xd) + threshold_slack < td) continue;
            if (line_at(u, x) >= threshold_) consider(u, v);
        }
    }

    void consider(std::size_t u, std::size_t v) {
        long double cand = g_.extend(u, v);
        std::ptrdiff_t node = static_cast<std::ptrdiff_t>(u);
        if (cand > winner_ || (cand == winner_ && winner_node_ >= 0 && node < winner_node_)) {
            winner_ = cand;
            winner_node_ = node;
        }
    }

    Programme& g_;
    std::vector<char> present_;
    std::vector<long double> slope_, intercept_;  // of each inserted node's line
    std::vector<double> slope_d_, intercept_d_;   // the same in double, for the leaf scan's first look
    std::vector<Level> levels_;
    long double threshold_ = kNone, winner_ = kNone;
    double cut_ = 0.0;  // bounds below it: the block holds no candidate
    std::ptrdiff_t winner_node_ = -1;
};

SearchStatus envelope_all(Programme& g, double min_share, const SearchLimits& limits, const KeepGoing& keep_going) {
    EnvelopeSearch search(g);
    const std::size_t nodes = g.P.size();
    std::size_t k = 0, work = 0;
    for (std::size_t v = 1; v < nodes; ++v) {
        while (k < v && g.P[v] - g.P[k] >= min_share) search.insert(k++);
        work += search.settle(v, k) + 1;
        if (work >= limits.check_every) {
            work = 0;
            if (!keep_going()) return SearchStatus::TimedOut;
        }
    }
    return SearchStatus::Done;
}

// Nodes that no heaviest path can pass through, dropped before the search when the shares are
// non-negative and the nodes many. A path into a node at prefix share p has k >= 1 bins whose
// misses from the target add up to p - k*target, so its weight is at most -(p - k*target)^2 / k;
// so is the weight of a path from the node to the end for the share left. A node whose two bounds
// together fall below the weight of a path already known (one that splits the distribution into
// equal parts as closely as the nodes allow) by more than a margin is on no heaviest path, and
// without it the programme finds the same best weights, predecessors and ties on the heaviest
// path: every node of that path stays, and a node's best weight can only fall when others go.
// The margin lies far above the rounding of the bounds (in double) and of the programme's sums.
class PathBounds {
public:
    PathBounds(const std::vector<long double>& P, double target, double min_share)
        : P_(P), target_(target), min_share_(min_share) {}

    // Keeps the positions `pos` (start and end node included) that may lie on a heaviest path.
    // Leaves `pos` as it is when no path is known to measure against.
    void prune(std::vector<std::size_t>& pos) const {
        const std::size_t m = pos.size();
        auto at = [&](std::size_t i) { return P_[pos[i]]; };
        const long double total = at(m - 1) - at(0);
        if (!(target_ > 0.0) || !std::isfinite(target_) || !(total > 0.0L) || !std::isfinite(min_share_)) return;
        const long double parts = total / target_;
        if (!(parts < static_cast<long double>(m))) return;
        long double known = -std::numeric_limits<long double>::infinity();
        const std::size_t low = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(parts)));
        for (std::size_t k = low; k <= low + 1; ++k) known = std::max(known, equal_split(pos, k));
        if (known == -std::numeric_limits<long double>::infinity()) return;

        const double kmax = min_share_ > 0.0 ? std::min<double>(static_cast<double>(m), static_cast<double>(total) / min_share_ + 1.0)
                                             : static_cast<double>(m);
        const double t = target_, tot = static_cast<double>(total);
        const double scale = (tot + t) * (tot + t * kmax + t);
        const double floor_weight = static_cast<double>(known) - std::ldexp(scale, -36) -
                                    std::ldexp(std::fabs(static_cast<double>(known)), -20);
        // A node can reach the floor only where its share before lies within sqrt(k |floor|) of
        // some k * target: those windows (a little wider than that) are the nodes to weigh.
        std::vector<std::pair<std::size_t, std::size_t>> windows;
        const double reach = std::fabs(floor_weight);
        for (double k = 1.0; k <= static_cast<double>(m); k += 1.0) {
            const double w = std::sqrt(k * reach) * (1.0 + 0x1p-20) + std::ldexp(scale, -60);
            const double centre = k * t;
            // Past the total, and growing from there on (k t - sqrt(k r) grows once k >= r / 4t^2).
            if (centre - w > tot * (1.0 + 0x1p-40) && 4.0 * k * t * t >= reach) break;
            windows.emplace_back(first_at_least(pos, centre - w), first_above(pos, centre + w));
            if (windows.size() > m / 8) {  // windows as many as the nodes: weigh every node
                windows.assign(1, {0, m});
                break;
            }
        }
        std::sort(windows.begin(), windows.end());
        std::size_t kept = 1, next = 1;  // the start node stays
        for (const auto& win : windows) {
            for (std::size_t i = std::max(win.first, next); i < std::min(win.second, m - 1); ++i) {
                const double before = static_cast<double>(at(i) - at(0));
                const double after = static_cast<double>(at(m - 1) - at(i));
                if (most(before) + most(after) >= floor_weight) pos[kept++] = pos[i];
            }
            next = std::max(next, win.second);
        }
        pos[kept++] = pos[m - 1];  // and so does the end node
        pos.resize(kept);
    }

private:
    // The largest -(p - k t)^2 / k over whole k >= 1: k = p / t is best, so one of its neighbours.
    double most(double p) const {
        const double t = target_;
        const double k0 = std::max(1.0, std::floor(p / t));
        const double a = p - k0 * t, b = p - (k0 + 1.0) * t;
        return -std::min(a * a / k0, b * b / (k0 + 1.0));
    }

    // The first interior node (after the start node) for which `past(prefix share)` holds, the
    // prefix shares rising along the nodes; the end node when there is none.
    template <class Past>
    std::size_t first_interior(const std::vector<std::size_t>& pos, Past past) const {
        return static_cast<std::size_t>(
            std::partition_point(pos.begin() + 1, pos.end() - 1, [&](std::size_t p) { return !past(P_[p]); }) -
            pos.begin());
    }
    // The first node whose share before reaches `share`, and the first whose share before exceeds it.
    std::size_t first_at_least(const std::vector<std::size_t>& pos, double share) const {
        return first_interior(pos, [&](long double prefix) { return prefix - P_[pos[0]] >= share; });
    }
    std::size_t first_above(const std::vector<std::size_t>& pos, double share) const {
        return first_interior(pos, [&](long double prefix) { return prefix - P_[pos[0]] > share; });
    }

    // The weight of the path of k bins that end at the nodes nearest to equal shares of the total,
    // summed as the programme sums it; minus infinity when that path has a bin below the minimum.
    long double equal_split(const std::vector<std::size_t>& pos, std::size_t k) const {
        const long double none = -std::numeric_limits<long double>::infinity();
        const std::size_t m = pos.size();
        auto at = [&](std::size_t i) { return P_[pos[i]]; };
        const long double total = at(m - 1) - at(0);
        long double sum = 0.0L;
        std::size_t prev = 0;
        for (std::size_t j = 1; j <= k; ++j) {
            std::size_t next = m - 1;
            if (j < k) {
                const long double aim = at(0) + total * static_cast<long double>(j) / static_cast<long double>(k);
                // the first interior node at or after the aim
                const std::size_t lo = first_interior(pos, [&](long double prefix) { return prefix >= aim; });
                next = lo;
                if (lo > prev + 1 && (lo == m - 1 || aim - at(lo - 1) < at(lo) - aim)) next = lo - 1;
                if (next <= prev || next >= m - 1) return none;
            }
            const long double share = at(next) - at(prev);
            if (!(share >= min_share_)) return none;
            sum += edge_weight(share, target_);
            prev = next;
        }
        return sum;
    }

    const std::vector<long double>& P_;
    double target_, min_share_;
};

// Below this many nodes the search is cheap enough as it is.
constexpr std::size_t kBoundedFrom = 256;
// Below this many, every predecessor of every node is read: fewer steps than the hulls take to
// build and walk, with the same result (the plain programme's).
constexpr std::size_t kEnvelopeFrom = 48;

}  // namespace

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
            if (s >= min_share) edges.push_back({start, targets[j], edge_weight(s, target)});
        }
        start = targets[i];
    }
    return SearchStatus::Done;
}

SearchStatus heaviest_path(const double* shares, std::size_t n, const std::vector<std::size_t>& nodes,
                           double target, double min_share, const SearchLimits& limits,
                           const KeepGoing& keep_going, std::vector<std::size_t>& path) {
    path.clear();
    if (!keep_going()) return SearchStatus::TimedOut;
    std::vector<long double> prefix = share_prefix(shares, n);
    std::vector<std::size_t> pos;
    pos.reserve(nodes.size() + 2);
    pos.push_back(0);
    pos.insert(pos.end(), nodes.begin(), nodes.end());
    pos.push_back(n);
    const bool non_negative = all_non_negative(shares, n);
    if (non_negative && pos.size() >= kBoundedFrom) PathBounds(prefix, target, min_share).prune(pos);
    Programme g;
    g.target = target;
    g.P.resize(pos.size());
    for (std::size_t u = 0; u < pos.size(); ++u) g.P[u] = prefix[pos[u]];
    g.best.assign(pos.size(), kNone);
    g.from.assign(pos.size(), -1);
    g.best[0] = 0.0L;
    SearchStatus status = non_negative && pos.size() >= kEnvelopeFrom
                              ? envelope_all(g, min_share, limits, keep_going)
                              : scan_all(g, pos, prefix, shares, min_share, limits, keep_going);
    if (status != SearchStatus::Done) return status;
    if (g.best.back() == kNone) return SearchStatus::NoPath;
    std::vector<std::size_t> rev;
    for (std::ptrdiff_t u = static_cast<std::ptrdiff_t>(pos.size()) - 1; u >= 0; u = g.from[static_cast<std::size_t>(u)])
        rev.push_back(pos[static_cast<std::size_t>(u)]);
    path.assign(rev.rbegin(), rev.rend());
    return SearchStatus::Done;
}

}  // namespace tvx::kernels
