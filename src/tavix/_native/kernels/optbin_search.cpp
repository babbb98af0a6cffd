#include "kernels/optbin_search.hpp"
#include "kernels/optbin_search_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tvx::kernels {

double bin_iv(double bin_event, double all_event, double bin_unevent, double all_unevent) {
    auto nz = [](double v) { return v == 0.0 ? 0.001 : v; };
    const double be = nz(bin_event), ae = nz(all_event), bu = nz(bin_unevent), au = nz(all_unevent);
    const double pe = be / ae, pu = bu / au;
    return (pe - pu) * std::log(pe / pu);
}

bool differences_exact_in_double(const long double* v, std::size_t n) {
    int low = std::numeric_limits<int>::max(), high = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(v[i]);
        if (!std::isfinite(d) || static_cast<long double>(d) != v[i]) return false;
        if (d == 0.0) continue;
        int ex;
        const double m = std::frexp(std::fabs(d), &ex);  // |d| = m 2^ex, 0.5 <= m < 1
        const auto whole = static_cast<std::uint64_t>(std::ldexp(m, 53));  // exactly, d's 53 bits
        low = std::min(low, ex - 53 + __builtin_ctzll(whole));
        high = std::max(high, ex);
    }
    return low == std::numeric_limits<int>::max() || high - low <= 52;
}

namespace {

// Range sums over the per-value tables, kept at the nodes only: entry i sums the keys below node
// i, accumulated key by key as a table over every key would be. Zero tests use counts of keys with
// a nonzero entry, so a bin without events is recognised exactly, whatever the rounding of the
// weighted sums.
struct RangeSums {
    std::vector<long double> cnt, event, distr;
    std::vector<double> rough_distr;  // distr rounded to double, for a quick first look at a share
    std::vector<std::size_t> with_event, with_unevent;
    // Every count finite with 0 <= events <= count, and a positive count not so small that a sum
    // of them could round to 0: then every bin that has events and non-events has a finite rate.
    bool plain = true;
    // The share sums finite and never falling from node to node (no negative or missing share):
    // then whether a bin reaches a share can only turn from no to yes as its end moves up.
    bool shares_ascend = true;

    // The count and event sums rounded to double, where every difference of two of them is the
    // same taken either way (see differences_exact_in_double), as with whole weights: then a bin's
    // counts are differences of doubles, which the vector units take several at a time.
    bool exact = false;
    std::vector<double> cnt_d, event_d;

    // `pos`: the first key at or above each node, ascending, the last one past every key.
    RangeSums(const OptBinTables& t, const std::vector<std::size_t>& pos)
        : cnt(pos.size()), event(pos.size()), distr(pos.size()), rough_distr(pos.size()),
          with_event(pos.size()), with_unevent(pos.size()) {
        long double c = 0.0L, e = 0.0L, d = 0.0L;
        std::size_t we = 0, wu = 0, k = 0;
        for (std::size_t i = 0; i < pos.size(); ++i) {
            for (; k < pos[i]; ++k) {
                const double ev = std::isnan(t.event[k]) ? 0.0 : t.event[k];
                c += t.cnt[k];
                e += ev;
                d += t.distr[k];
                we += ev != 0.0 ? 1 : 0;
                wu += t.cnt[k] - ev != 0.0 ? 1 : 0;
                plain = plain && std::isfinite(t.cnt[k]) && std::isfinite(ev) && ev >= 0.0 && ev <= t.cnt[k] &&
                        (t.cnt[k] == 0.0 || t.cnt[k] >= 1e-300);
            }
            cnt[i] = c;
            event[i] = e;
            distr[i] = d;
            rough_distr[i] = static_cast<double>(d);
            with_event[i] = we;
            with_unevent[i] = wu;
            shares_ascend = shares_ascend && std::isfinite(d) && (i == 0 || d >= distr[i - 1]);
        }
        exact = differences_exact_in_double(cnt.data(), cnt.size()) &&
                differences_exact_in_double(event.data(), event.size());
        if (exact) {
            cnt_d.assign(cnt.begin(), cnt.end());
            event_d.assign(event.begin(), event.end());
        }
    }

    // The weighted count and events of the keys between nodes a and b, rounded to double.
    double bin_cnt(std::size_t a, std::size_t b) const {
        return exact ? cnt_d[b] - cnt_d[a] : static_cast<double>(cnt[b] - cnt[a]);
    }
    double bin_event(std::size_t a, std::size_t b) const {
        return exact ? event_d[b] - event_d[a] : static_cast<double>(event[b] - event[a]);
    }

    // Both of bin_cnt(b, c) and bin_event(b, c) for every c in [from, from + n), into cnt and ev.
    void bin_rows(std::size_t b, std::size_t from, std::size_t n, double* __restrict row_cnt,
                  double* __restrict row_ev) const {
        if (exact) {
            const double cnt_b = cnt_d[b], event_b = event_d[b];
            const double *c = cnt_d.data() + from, *e = event_d.data() + from;
            for (std::size_t i = 0; i < n; ++i) row_cnt[i] = c[i] - cnt_b;
            for (std::size_t i = 0; i < n; ++i) row_ev[i] = e[i] - event_b;
            return;
        }
        const long double cnt_b = cnt[b], event_b = event[b];
        for (std::size_t i = 0; i < n; ++i) {
            row_cnt[i] = static_cast<double>(cnt[from + i] - cnt_b);
            row_ev[i] = static_cast<double>(event[from + i] - event_b);
        }
    }

    // Whether the share of the keys between nodes a and b reaches `minimum`, decided on the long-double sums.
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

// How many bins ahead the search asks for the place a settled bin will be written to.
constexpr std::size_t kSettleAhead = 16;

// How many of the partial paths with the largest sums are put in order before a walk over them.
constexpr std::size_t kWalkHead = 8;

// The largest sum of a set of partial paths, the largest j among the ones that have it, and the
// largest sum below it: a later bin's sum can tie with the best one only if it ties with that.
// Sums are finite here, so kNone marks an empty set.
struct Leader {
    double best = kNone;
    double second = kNone;
    std::uint32_t j = 0;

    void add(double value, std::uint32_t pj) {
        const bool above = value > best, equal = value == best;
        second = above ? best : equal ? second : std::max(second, value);
        j = above ? pj : equal ? std::max(j, pj) : j;
        best = above ? value : best;
    }

    // The leader of the union with a set that shares no member with this one.
    void merge(const Leader& other) {
        add(other.best, other.j);
        second = std::max(second, other.second);
    }
};

// The bins [b, c) of one node b that pass the share, event and non-event rules, on their way
// through the search, one array per field so that each pass over them reads only what it needs.
struct PendingBins {
    std::vector<std::uint32_t> c;
    std::vector<double> cnt, ev, rate, iv;
    std::vector<double> dir;   // the direction of the partial paths the bin admits (0: both)
    std::vector<Leader> lead;  // of the partial paths ending at b that admit the bin
    // Under the completion bound: the bin's key, its bucket and the bound of its information value.
    std::vector<double> key, iv_bound;
    std::vector<std::int32_t> bucket;

    explicit PendingBins(std::size_t room)
        : c(room), cnt(room), ev(room), rate(room), iv(room), dir(room), lead(room), key(room), iv_bound(room),
          bucket(room) {}
};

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
        const bool keys = pos[b] > pos[a];
        if (keys ? !s.share_reaches(a, b, rules.distr_min) : 0.0L < static_cast<long double>(rules.distr_min))
            return false;
        const std::size_t ne = keys ? s.with_event[b] - s.with_event[a] : 0;
        const std::size_t nu = keys ? s.with_unevent[b] - s.with_unevent[a] : 0;
        if (ne == 0 || nu == 0) return false;
        cnt = s.bin_cnt(a, b);
        ev = s.bin_event(a, b);
        return true;
    }

    // Where the shares ascend: the first c > b at which bin_passes admits [b, c) (every later one
    // passes too, see passing_bins), or the node count when none does. Kept once found: the bound
    // and every attempt of the search ask for the same nodes.
    std::size_t first_passing_end(std::size_t b) const {
        if (first_end.empty()) first_end.assign(nv.size(), kUnknown);
        if (first_end[b] != kUnknown) return first_end[b];
        std::size_t lo = b + 1, hi = nv.size();
        double cnt, ev;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (bin_passes(b, mid, cnt, ev)) hi = mid;
            else lo = mid + 1;
        }
        first_end[b] = lo;
        return lo;
    }
    static constexpr std::size_t kUnknown = ~std::size_t{0};
    mutable std::vector<std::size_t> first_end{};  // first_passing_end by node, once found

    // Every bin [b, c) that bin_passes admits, in ascending c, with its counts, written to `out`
    // (room for one per node); returns their number. Where the shares ascend, each rule of
    // bin_passes can only turn from failing to passing as c grows (more keys, a share that does
    // not fall, more keys with events and with non-events), so the admitted ends are every c from
    // the first admitted one on, found by bisection.
    std::size_t passing_bins(std::size_t b, PendingBins& out) const {
        const std::size_t M = nv.size();
        std::size_t k = 0;
        double cnt, ev;
        if (s.shares_ascend) {
            const std::size_t lo = first_passing_end(b);
            for (std::size_t c = lo; c < M; ++c, ++k) out.c[k] = static_cast<std::uint32_t>(c);
            s.bin_rows(b, lo, k, out.cnt.data(), out.ev.data());
            return k;
        }
        for (std::size_t c = b + 1; c < M; ++c) {
            if (!bin_passes(b, c, cnt, ev)) continue;
            out.c[k] = static_cast<std::uint32_t>(c);
            out.cnt[k] = cnt;
            out.ev[k] = ev;
            ++k;
        }
        return k;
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
        const int side = vertex_side(last, next);
        if (side < 0) return step * rules.a_derict > 0.0;
        if (side > 0) return step * rules.a_derict < 0.0;
        return false;
    }

    // Under the U shape with a vertex, the side of it the bin [node last, node next) lies on: -1
    // below, 1 above, 0 across it (or no vertex, or another shape), where no shape rule applies.
    int vertex_side(std::size_t last, std::size_t next) const {
        if (rules.shape != OptShape::U || !rules.has_opt_point) return 0;
        const double op = rules.opt_point, lo = nv[last], hi = nv[next];
        if (!((lo - op) * (hi - op) >= 0.0)) return 0;
        return hi <= op ? -1 : 1;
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

// The partial paths ending at one node, grouped so that the ones a next bin admits come first.
// Under a linear shape with a rate-gain minimum (the `one_sided` case) a next bin of rate r admits
// exactly the partial paths whose rate p gives r - p >= gain upwards (r - p <= -gain downwards):
// with key = p upwards and -p downwards, and q = r or -r alike, those whose key gives q - key >=
// gain, the smallest keys. The keys go into about as many buckets as there are partial paths (a
// key's bucket never falls as the key grows), each bucket with its largest key and the leader of
// all buckets before it. A query finds the first bucket not wholly admitted, next to the bucket of
// q - gain, and adds the admitted members of that bucket to its leader: no sort, no walk over the
// partial paths. Holds only where every rate and sum is finite; elsewhere the caller takes the
// general walk.
class AdmittedRuns {
public:
    explicit AdmittedRuns(double direction) : dir_(direction) {}

    // Groups the partial paths; false when a rate or a sum is not finite.
    bool build(const Partial* partials, std::size_t n) {
        keys_.resize(n);
        double lo = 0.0, hi = 0.0;
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
            const Partial& p = partials[i];
            finite = finite && std::isfinite(p.value) && std::isfinite(p.rate);
            keys_[i] = dir_ * p.rate;
            lo = i == 0 ? keys_[i] : std::min(lo, keys_[i]);
            hi = i == 0 ? keys_[i] : std::max(hi, keys_[i]);
        }
        if (!finite) return false;
        // One bucket when the keys are all equal or too close for a finite scale.
        const double scale = hi > lo ? static_cast<double>(n) / (hi - lo) : 0.0;
        const std::size_t buckets = std::isfinite(scale) && scale > 0.0 ? n : 1;
        const double s = buckets > 1 ? scale : 0.0;
        lo_ = lo;
        scale_ = s;
        bucket_.resize(n);
        start_.assign(buckets + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const double at = (keys_[i] - lo) * s;
            const std::size_t k = at < static_cast<double>(buckets - 1) ? static_cast<std::size_t>(at) : buckets - 1;
            bucket_[i] = static_cast<std::uint32_t>(k);
            ++start_[k + 1];
        }
        for (std::size_t k = 0; k < buckets; ++k) start_[k + 1] += start_[k];
        fill_.assign(start_.begin(), start_.end() - 1);
        members_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            members_[fill_[bucket_[i]]++] = {keys_[i], partials[i].value, partials[i].j};
        top_key_.resize(buckets);
        leaders_.resize(buckets + 1);
        Leader lead;
        double top = kNone;  // an empty bucket keeps the largest key before it, so the tops never fall
        for (std::size_t k = 0; k < buckets; ++k) {
            leaders_[k] = lead;
            for (std::uint32_t i = start_[k]; i < start_[k + 1]; ++i) {
                lead.add(members_[i].value, members_[i].j);
                top = std::max(top, members_[i].key);
            }
            top_key_[k] = top;
        }
        leaders_[buckets] = lead;
        filled_.resize(buckets + 1);
        filled_[buckets] = static_cast<std::uint32_t>(buckets);
        for (std::size_t k = buckets; k-- > 0;)
            filled_[k] = start_[k + 1] > start_[k] ? static_cast<std::uint32_t>(k) : filled_[k + 1];
        return true;
    }

    // The smallest key: a next bin of key q admits some partial path exactly when q - lowest() >= gain.
    double lowest() const { return lo_; }

    // The leader of the partial paths a next bin of (finite) rate `rate` admits, for gain `gain`.
    Leader admitted(double rate, double gain) const {
        const double q = dir_ * rate;
        const std::size_t n = top_key_.size();
        const double* t = top_key_.data();
        auto whole = [&](std::size_t k) { return q - t[k] >= gain; };
        // The first bucket not wholly admitted: near the bucket of the key q - gain, which the
        // rounding of that difference may shift by a bucket or so; the steps make it exact.
        const double at = (q - gain - lo_) * scale_;
        std::size_t k = at <= 0.0 ? 0 : at < static_cast<double>(n) ? static_cast<std::size_t>(at) : n;
        // An empty bucket is as whole as the one before it, so the first one not wholly admitted
        // holds members: nearly always the first filled bucket from there or the one after it.
        k = filled_[k];
        if (k < n) k = whole(k) ? filled_[k + 1] : k;
        while (k > 0 && !whole(k - 1)) --k;
        while (k < n && whole(k)) ++k;
        Leader lead = leaders_[k];
        if (k < n)
            for (std::uint32_t i = start_[k]; i < start_[k + 1]; ++i)
                if (q - members_[i].key >= gain) lead.add(members_[i].value, members_[i].j);
        return lead;
    }

private:
    struct Member {
        double key;
        double value;
        std::uint32_t j;
    };
    double dir_;
    std::vector<double> keys_, top_key_;
    std::vector<std::uint32_t> bucket_, start_, fill_, filled_;  // filled_: first bucket from k on with members
    std::vector<Member> members_;
    std::vector<Leader> leaders_;
    double lo_ = 0.0, scale_ = 0.0;
};

// Of the partial paths that admit the bin [b, c), the largest sum with the bin's information value
// and the largest j among the ones reaching it, in one walk over them in any order. false when
// none admits the bin or its information value is not a number.
bool best_admitted_walk(const Search& g, const Partial* partials, std::size_t n, std::size_t b, std::size_t c,
                        double rate, double cnt, double ev, double& top, std::size_t& top_j) {
    double best = kNone;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i)
        if (!g.shape_rejects(b, c, rate, partials[i].rate) && (!any || partials[i].value > best)) {
            best = partials[i].value;
            any = true;
        }
    if (!any) return false;
    const double iv = bin_iv(ev, g.t.all_event, cnt - ev, g.t.all_unevent);
    if (std::isnan(iv)) return false;
    top = best + iv;
    top_j = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (partials[i].value + iv == top && !g.shape_rejects(b, c, rate, partials[i].rate))
            top_j = std::max<std::size_t>(top_j, partials[i].j);
    return true;
}

// Per node c, the largest key (rate upwards, -rate downwards) of the last bins [d, E) with d at
// or after c that pass the share and event rules (kNone where none does); empty where no node is
// left out. Under the one-sided rule the rates of a path climb (fall) by at least the gain from
// bin to bin, so a partial path ending at c of key k can be completed only if reach - k >= gain.
// One that cannot is left out: a bin that admits it has a key above k, so the partial path built
// on it cannot be completed either, and the partial paths that can be completed, the complete
// paths and their ties are those of the whole search. That needs every bin rate finite, which
// per-value tables of finite counts with 0 <= events <= count guarantee (a positive count not
// so small that a sum of them rounds to 0), and one complete node.
std::vector<double> last_bin_reach(const Search& g, double dir) {
    if (!g.s.plain) return {};
    const std::size_t M = g.nv.size(), E = M - 1;
    if (E < 2 || g.complete[E - 1]) return {};
    std::vector<double> reach(M, kNone);
    double top = kNone;
    for (std::size_t d = E - 1; d >= 1; --d) {
        double cnt, ev;
        if (g.bin_passes(d, E, cnt, ev)) top = std::max(top, dir * (ev / cnt));
        reach[d] = top;
    }
    return reach;
}

// Under the one-sided rule, the most information value a partial path ending at node c can still
// gain, by the key (rate upwards, -rate downwards) of its last bin. The keys of a path's bins
// climb by at least the gain, so their buckets (a key's bucket never falls as the key grows)
// never fall: the best walk from c over bins whose buckets do not fall, each bin counted at
// bin_iv_bound, bounds every admitted completion. A partial path whose sum with that bound stays
// below the sum of some admitted complete path (`floor`, with room for the rounding of both
// sums) can neither end in the best complete path nor tie with it, and one without any such walk
// cannot be completed: both are left out. A partial path that a left-out one would have led to
// could only lead to paths below `floor` as well, so the best complete path, its sum and the
// choice among equal sums are those of the whole search. A path from the start built bin by bin
// under the rules (see build) gives the first floor. The same holds for any aim above the floor
// that the search then reaches: first attempts aim just below the bound of the whole search.
class CompletionBound {
public:
    // Holds only where every bin rate is finite, the shares ascend and both totals are positive
    // (so that no information value is negative); inactive elsewhere. false when the ticker says
    // stop.
    bool build(const Search& g, double dir, PendingBins& pend, Ticker& tick);

    bool active() const { return active_; }

    // Whether a partial path ending at node c, of sum `value` and last key `key`, is kept.
    bool keeps(std::size_t c, double key, double value) const {
        return !active_ || keeps_in(c, bucket(key), value);
    }

    // keeps for an active bound, the key given by its bucket.
    bool keeps_in(std::size_t c, std::int32_t bucket, double value) const {
        const double rest = left_[static_cast<std::size_t>(bucket) * nodes_ + c];
        return rest != kNone && (value + rest) * (1.0 + 1e-9) >= aim_;
    }

    // For an active bound, the terms of the bins of counts cnt[i] and events ev[i] (i < n) that
    // hopeful takes: key[i], its bucket and bin_iv_bound, several bins at a time (bound_terms).
    void terms(const double* cnt, const double* ev, std::size_t n, double* key, std::int32_t* bucket,
               double* iv_bound) const {
        bound_terms(cnt, ev, 0.0, 0.0, n, terms_, key, bucket, iv_bound);
    }

    // Attempt `attempt` of the search aims at a sum below the bound of the whole search by a
    // share that starts at 1/2048 and doubles from one attempt to the next (an attempt whose aim
    // lies above the best sum keeps few partial paths, so it costs little; on wide tables of ratios
    // the bound lies within a few hundredths of a percent of the best sum for half the columns and
    // within a tenth of a percent for three in four, and an aim 0.4% below it kept ten times the
    // partial paths), or at the floor (the last one, and any whose aim would not lie above it): it
    // keeps only the partial paths that may still reach its aim.
    void aim(std::size_t attempt) {
        constexpr std::size_t kAimed = 10;
        const double whole = active_ ? left_[0] : kNone;
        aim_ = floor_;
        kept_ = 0;
        if (attempt >= kAimed || !aiming_ || !std::isfinite(whole)) return;
        const double below = std::ldexp(1.0, static_cast<int>(attempt) - 11);
        if (whole * (1.0 - below) > floor_) aim_ = whole * (1.0 - below);
    }

    // A complete path the search has found: its sum is a floor too, and an aim may rise to it.
    void raise_floor(double sum) {
        floor_ = std::max(floor_, sum);
        aim_ = std::max(aim_, floor_);
    }

    // Whether the attempt that found the best complete sum `best` (if `found`) has the search's
    // path: it aimed at the floor, or it reached its aim, so that every partial path it left out
    // leads only to sums below the best one.
    // An attempt that missed its aim after keeping partial paths at more than a few per node
    // aims at the floor next: below its aim the kept ones only grow in number.
    bool settled(bool found, double best) {
        if (aim_ <= floor_) return true;
        if (found && best >= aim_) return true;
        if (found) raise_floor(best);
        aiming_ = aiming_ && kept_ <= 4 * nodes_;
        return false;
    }

    // Counts partial paths the attempt keeps at a node.
    void count_kept(std::size_t n) { kept_ += n; }

    // Whether a bin [b, c) of key `key` and counts cnt, ev after a partial path of sum at most
    // `value` can lead to a kept partial path.
    bool hopeful(std::size_t c, double key, double cnt, double ev, double value) const {
        return !active_ || keeps(c, key, value + bin_iv_bound(ev, cnt, per_event_, per_unevent_));
    }

private:
    static constexpr std::size_t kBuckets = kBoundBuckets;
    std::size_t bucket(double key) const { return static_cast<std::size_t>(key_bucket(key, terms_)); }
    bool active_ = false;
    double floor_ = kNone, aim_ = kNone;
    bool aiming_ = true;
    std::size_t kept_ = 0;
    BoundScale terms_;  // the buckets of the keys and the reciprocals of the totals
    double all_event_ = 0.0, all_unevent_ = 0.0, per_event_ = 0.0, per_unevent_ = 0.0;
    std::size_t nodes_ = 0;
    // [k * nodes + c]: the bound after a last bin of bucket k ending at node c; by bucket, so that
    // the bins from one node, whose keys change little from one end to the next, read along a row.
    std::vector<double> left_;
};

bool CompletionBound::build(const Search& g, double dir, PendingBins& pend, Ticker& tick) {
    const std::size_t M = g.nv.size(), E = M - 1;
    if (!g.s.plain || !g.s.shares_ascend || M < 3) return true;
    if (!(g.t.all_event > 0.0 && g.t.all_unevent > 0.0 && std::isfinite(g.t.all_event + g.t.all_unevent))) return true;
    all_event_ = g.t.all_event;
    all_unevent_ = g.t.all_unevent;
    per_event_ = 1.0 / (all_event_ == 0.0 ? 0.001 : all_event_);
    per_unevent_ = 1.0 / (all_unevent_ == 0.0 ? 0.001 : all_unevent_);
    terms_.per_event = per_event_;
    terms_.per_unevent = per_unevent_;
    // The bucket scale from the keys of the narrowest bins, the ones of most extreme rates; keys
    // beyond them fall into the end buckets.
    std::vector<std::size_t> first(M, M);
    double lo = kNone, hi = kNone;
    for (std::size_t c = 0; c < E; ++c) {
        if (g.complete[c]) continue;
        first[c] = g.first_passing_end(c);
        if (first[c] == M) continue;
        const std::size_t d = first[c];
        const double key = dir * g.s.bin_event(c, d) / g.s.bin_cnt(c, d);
        lo = lo == kNone ? key : std::min(lo, key);
        hi = hi == kNone ? key : std::max(hi, key);
    }
    if (lo == kNone || !std::isfinite(lo) || !std::isfinite(hi)) return true;
    terms_.dir = dir;
    terms_.lo = lo;
    terms_.scale = hi > lo && std::isfinite(kBuckets / (hi - lo)) ? kBuckets / (hi - lo) : 0.0;
    terms_.top = static_cast<double>(kBuckets - 1);

    nodes_ = M;
    const OptBinRules& rules = g.rules;
    const double gain = rules.rate_gain_min;
    // Per node, the largest key of a first bin of an admitted walk from it to a complete node
    // (kNone: none; infinite at a complete node), so that the walk for `floor` below never runs
    // into a node it cannot leave. The rows of the table take the bins passing_bins gives, with
    // the same counts; from the start only the first bins the rules admit.
    BoundTableInput in;
    in.nodes = M;
    in.complete = &g.complete;
    in.first = first.data();
    if (g.s.exact) {
        in.cnt = g.s.cnt_d.data();
        in.ev = g.s.event_d.data();
    } else {
        in.rows = [&g](std::size_t c, std::size_t from, std::size_t n, double* cnt, double* ev) {
            g.s.bin_rows(c, from, n, cnt, ev);
        };
    }
    in.gain = gain;
    in.gain_at_start = rules.has_rate_gain;
    std::vector<double> reach;
    if (!bound_table(in, terms_, [&tick](std::size_t amount) { return tick(amount); }, left_, reach)) return false;
    active_ = true;

    // `floor`: a path built bin by bin, each time taking, of the bins the rules admit after the
    // last one and that some admitted walk continues to a complete node, the one of largest
    // information value plus bound after it. Its sum is added as the search adds it.
    std::size_t c = 0;
    double sum = 0.0, prev_rate = 0.0;
    while (!g.complete[c]) {
        const std::size_t passing = g.passing_bins(c, pend);
        double top = kNone, top_iv = 0.0, top_rate = 0.0;
        std::size_t top_end = 0;
        for (std::size_t i = 0; i < passing; ++i) {
            const std::size_t d = pend.c[i];
            const double rate = pend.ev[i] / pend.cnt[i];
            if (c == 0 ? rules.has_rate_gain && rate < rules.rate_gain_min : g.shape_rejects(c, d, rate, prev_rate))
                continue;
            if (!(reach[d] - dir * rate >= gain)) continue;
            const double rest = left_[bucket(dir * rate) * M + d];
            if (rest == kNone) continue;
            const double iv = bin_iv(pend.ev[i], all_event_, pend.cnt[i] - pend.ev[i], all_unevent_);
            if (!(iv + rest > top)) continue;
            top = iv + rest;
            top_iv = iv;
            top_rate = rate;
            top_end = d;
        }
        if (top == kNone) return true;
        sum = c == 0 ? top_iv : sum + top_iv;
        prev_rate = top_rate;
        c = top_end;
    }
    floor_ = sum;
    return true;
}

// Search without a bin-count limit: each bin [b, c) takes, of the partial paths ending in a bin
// [j, b) that admit it, the one with the largest sum, and of equal sums the one with the largest
// j (the last one a walk in ascending j would keep). Walking the partial paths in descending
// order of their sums finds it after the first admitted one and its equals, instead of trying
// every j for every c; under a linear shape with a rate-gain minimum the admitted ones form a run
// in the order of their rates instead, whose leader is kept. The partial paths ending at each node
// are collected as the nodes before it are expanded, so no table over all pairs of nodes is kept;
// a bin's information value is computed only once some partial path admits it. Under the linear
// shape, partial paths that a bound on their remaining information value shows cannot reach the
// best sum are left out (CompletionBound).
OptSearchStatus unlimited_search(const Search& g, Ticker& tick, std::vector<double>& path) {
    const OptBinRules& rules = g.rules;
    const std::vector<double>& nv = g.nv;
    const std::size_t M = nv.size(), E = M - 1;
    // The partial paths ending at node c, at most one per node before it, from offset c(c-1)/2 of
    // one buffer left uninitialised: it is written once per admitted bin.
    std::unique_ptr<Partial[]> buffer(new Partial[M * (M - 1) / 2]);
    std::vector<std::uint32_t> count(M, 0);
    auto ending = [&](std::size_t c) { return buffer.get() + c * (c - 1) / 2; };
    double best = kNone;
    std::size_t best_j = 0, best_b = 0, best_end = 0;
    bool best_one_bin = false, found = false;

    // Under a linear shape with a rate-gain minimum a next bin admits exactly the partial paths
    // whose last rate lies on one side of a bound (step >= gain upwards, <= -gain downwards; the
    // product with the gradient cannot underflow past that gain).
    const bool one_sided = rules.shape == OptShape::Linear && rules.has_rate_gain && rules.rate_gain_min > 0.0 &&
                           rules.rate_gain_min * std::fabs(rules.gradient) >= std::numeric_limits<double>::min();
    // Under the U shape with a vertex and a rate-gain minimum, a next bin admits the partial paths
    // whose rate lies at least the gain below its own (upwards) or above it (downwards), by the
    // side of the vertex it lies on and the sign of the curvature (whose product with a step
    // cannot underflow past the gain), or either (a bin across the vertex; the two sets are
    // disjoint): the partial paths are grouped both ways. Without a shape rule the best partial
    // path nearly always admits the bin, so the walk in order of the sums is quicker there.
    const double curve = rules.a_derict > 0.0 ? 1.0 : rules.a_derict < 0.0 ? -1.0 : 0.0;
    const bool two_sided = rules.shape == OptShape::U && rules.has_opt_point && curve != 0.0 &&
                           rules.has_rate_gain && rules.rate_gain_min > 0.0 &&
                           rules.rate_gain_min * std::fabs(rules.a_derict) >= std::numeric_limits<double>::min();
    const double dir = one_sided ? (rules.gradient > 0.0 ? 1.0 : -1.0) : 1.0;
    const std::vector<double> reach = one_sided ? last_bin_reach(g, dir) : std::vector<double>();
    // Whether a partial path ending at c of rate `rate` can still be completed (see last_bin_reach).
    auto completable = [&](std::size_t c, double rate) {
        return reach.empty() || g.complete[c] || reach[c] - dir * rate >= rules.rate_gain_min;
    };
    PendingBins pend(M);
    CompletionBound bound;
    if (one_sided && !bound.build(g, dir, pend, tick)) return OptSearchStatus::TimedOut;

    AdmittedRuns runs(dir), opposite(-dir);
    // Under the U shape, the direction a next bin [b, c) admits partial paths in: dir or -dir, or
    // 0 for both.
    auto direction = [&](std::size_t b, std::size_t c) { return curve * g.vertex_side(b, c); };
    // Per node, the bound a next bin's key must stay gain below for its partial path to be
    // completed: a complete node takes any finite key (rates are finite wherever there is a reach).
    std::vector<double> key_limit;
    if (!reach.empty()) {
        key_limit.resize(M);
        for (std::size_t c = 0; c < M; ++c)
            key_limit[c] = g.complete[c] ? std::numeric_limits<double>::infinity() : reach[c];
    }
    std::vector<std::size_t> record_at;
    std::vector<double> record_rate;
    // Under the bound, first attempts aim above the floor, just below the bound of the whole
    // search (see CompletionBound::aim): they leave out far more partial paths and nearly always
    // reach their aim, which proves their path the best; the last one aims at the floor.
    // The first bins, the same in every attempt.
    std::vector<BinInfo> first_bins(M);
    for (std::size_t b = 1; b < M; ++b) first_bins[b] = g.bin(0, b);
    for (std::size_t attempt = 0;; ++attempt) {
        bound.aim(attempt);
        std::fill(count.begin(), count.end(), 0);
        best = kNone;
        best_j = best_b = best_end = 0;
        best_one_bin = found = false;
        for (std::size_t b = 1; b < M; ++b) {
            const BinInfo& first = first_bins[b];
            if (!first.ok) continue;
            if (rules.has_rate_gain && first.rate < rules.rate_gain_min) continue;
            if (g.complete[b]) {
                if (first.iv >= best) { best = first.iv; best_one_bin = true; best_end = b; found = true; }
            } else if (!std::isnan(first.iv) && completable(b, first.rate) && bound.keeps(b, dir * first.rate, first.iv)) {
                // a sum that is not a number never wins, so it extends nothing
                ending(b)[count[b]++] = {first.iv, first.rate, 0, -1};
            }
        }
        for (std::size_t b = 1; b < E; ++b) {
            if (g.complete[b]) continue;
            if (!tick(b * (M - b))) return OptSearchStatus::TimedOut;
            Partial* const partials = ending(b);
            std::size_t n = count[b];
            if (n == 0) continue;
            double most = kNone;  // the largest sum of the partial paths kept
            if (bound.active()) {
                std::size_t kept = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const Partial p = partials[i];
                    if (!bound.keeps(b, dir * p.rate, p.value)) continue;
                    partials[kept++] = p;
                    most = std::max(most, p.value);
                }
                n = count[b] = static_cast<std::uint32_t>(kept);
                bound.count_kept(n);
                if (n == 0) continue;
            }
            const std::size_t passing = g.passing_bins(b, pend);
            if (passing == 0) continue;  // no bin follows from b
            // Grouped only the ways the bins from b take them: beyond the vertex one way only.
            bool need = one_sided, need_opposite = false;
            if (two_sided)
                for (std::size_t i = 0; i < passing; ++i) {
                    const double d = pend.dir[i] = direction(b, pend.c[i]);
                    need = need || d != -dir;
                    need_opposite = need_opposite || d != dir;
                }
            const bool by_runs = (one_sided || two_sided) && (!need || runs.build(partials, n)) &&
                                 (!need_opposite || opposite.build(partials, n));
            // A rate that is not a number passes every rule, on whichever side it lies.
            bool bisect = false;
            // The partial paths in descending order of their sums up to `sorted`, for the walk: it
            // nearly always stops within the first few, so the rest is ordered only when a walk
            // reaches it. The order among equal sums does not matter: a walk takes all of them.
            const auto descending = [](const Partial& x, const Partial& y) { return x.value > y.value; };
            std::size_t sorted = n;
            const auto sort_from = [&](std::size_t i) {
                if (i < sorted) return;
                std::sort(partials + sorted, partials + n, descending);
                sorted = n;
            };
            if (!by_runs && !one_sided && n > kWalkHead + 1) {
                std::nth_element(partials, partials + kWalkHead, partials + n, descending);
                std::sort(partials, partials + kWalkHead, descending);
                sorted = kWalkHead + 1;
            } else if (!by_runs) {
                std::sort(partials, partials + n, descending);
                // Under the one-sided rule the first admitted partial path in descending order of
                // their sums is found by bisection over the running extreme of the rates: upwards the
                // smallest rate so far, downwards the largest, the most admissible one. Only the
                // places where it changes (few) can be the first admitted partial path.
                bisect = one_sided;
                for (std::size_t i = 0; i < n; ++i) bisect = bisect && !std::isnan(partials[i].rate);
                if (bisect) {
                    record_at.clear();
                    record_rate.clear();
                    double ext = partials[0].rate;
                    for (std::size_t i = 0; i < n; ++i) {
                        const double r = partials[i].rate;
                        const double next_ext = rules.gradient > 0.0 ? std::min(ext, r) : std::max(ext, r);
                        if (i == 0 || next_ext != ext) {
                            record_at.push_back(i);
                            record_rate.push_back(next_ext);
                        }
                        ext = next_ext;
                    }
                }
            }
            double end_sum = kNone;
            std::size_t end_j = 0, end_c = 0;
            bool end_found = false;
            // The bin [b, c) after the best partial path that admits it, of sum `top`.
            auto settle = [&](std::size_t c, double rate, double top, std::size_t top_j) {
                if (g.complete[c]) {
                    // Among the paths ending here the last one of a walk in (j, c) order wins a tie.
                    if (!end_found || top > end_sum || (top == end_sum && top_j >= end_j)) {
                        end_sum = top;
                        end_j = top_j;
                        end_c = c;
                        end_found = true;
                    }
                    return;
                }
                if (std::isnan(top)) return;
                ending(c)[count[c]++] = {top, rate, static_cast<std::uint32_t>(b), static_cast<std::int32_t>(top_j)};
            };
            if (by_runs) {
                // First the admitted bins and their leaders, then their information values in one
                // tight loop (independent divisions and logarithms overlap), then the sums in order
                // of c as one loop would take them.
                // Kept: the bins whose partial path can be completed and that admit some partial path
                // (a key at least the gain above the smallest one), decided without branches.
                const double lowest = runs.lowest(), lowest_opposite = opposite.lowest();  // of the built ones
                const double gain = rules.rate_gain_min;
                std::size_t kept = 0;
                if (bound.active()) {
                    // The bound holds only under the one-sided rule, with finite rates: each bin's
                    // key and the terms of `hopeful` for the whole row at once (the key is
                    // dir * rate, and dir * key the rate, exactly).
                    bound.terms(pend.cnt.data(), pend.ev.data(), passing, pend.key.data(), pend.bucket.data(),
                                pend.iv_bound.data());
                    for (std::size_t i = 0; i < passing; ++i) {
                        const double key = pend.key[i];
                        const bool can_end = key_limit.empty() || key_limit[pend.c[i]] - key >= gain;
                        const bool admits = !std::isfinite(key) || key - lowest >= gain;
                        const bool hopeful = bound.keeps_in(pend.c[i], pend.bucket[i], most + pend.iv_bound[i]);
                        pend.c[kept] = pend.c[i];
                        pend.cnt[kept] = pend.cnt[i];
                        pend.ev[kept] = pend.ev[i];
                        pend.rate[kept] = dir * key;
                        pend.dir[kept] = dir;
                        kept += can_end && admits && hopeful ? 1 : 0;
                    }
                } else
                for (std::size_t i = 0; i < passing; ++i) {
                    const double rate = pend.ev[i] / pend.cnt[i], key = dir * rate;
                    const bool can_end = key_limit.empty() || key_limit[pend.c[i]] - key >= gain;
                    const double d = two_sided ? pend.dir[i] : dir;
                    const bool admits = !std::isfinite(rate) || (d != -dir && key - lowest >= gain) ||
                                        (d != dir && -key - lowest_opposite >= gain);
                    pend.c[kept] = pend.c[i];
                    pend.cnt[kept] = pend.cnt[i];
                    pend.ev[kept] = pend.ev[i];
                    pend.rate[kept] = rate;
                    pend.dir[kept] = d;
                    const bool hopeful = bound.hopeful(pend.c[i], key, pend.cnt[i], pend.ev[i], most);
                    kept += can_end && admits && hopeful ? 1 : 0;
                }
                std::size_t led = 0;
                for (std::size_t i = 0; i < kept; ++i) {
                    Leader lead;
                    if (std::isfinite(pend.rate[i])) {
                        const double d = pend.dir[i];
                        if (d != -dir) lead = runs.admitted(pend.rate[i], gain);
                        if (d != dir) lead.merge(opposite.admitted(pend.rate[i], gain));
                        if (lead.best == kNone) continue;  // none admitted
                    }
                    pend.c[led] = pend.c[i];
                    pend.cnt[led] = pend.cnt[i];
                    pend.ev[led] = pend.ev[i];
                    pend.rate[led] = pend.rate[i];
                    pend.lead[led] = lead;
                    ++led;
                }
                for (std::size_t i = 0; i < led; ++i)
                    pend.iv[i] = bin_iv(pend.ev[i], g.t.all_event, pend.cnt[i] - pend.ev[i], g.t.all_unevent);
                for (std::size_t i = 0; i < led; ++i) {
                    // Each settled bin writes into the list of another node, a line rarely still in
                    // the nearest cache: ask for it a few bins ahead so the writes do not wait in turn.
                    if (i + kSettleAhead < led) {
                        const std::size_t ahead = pend.c[i + kSettleAhead];
                        __builtin_prefetch(ending(ahead) + count[ahead], 1);
                    }
                    const Leader& lead = pend.lead[i];
                    const double rate = pend.rate[i], iv = pend.iv[i];
                    double top;
                    std::size_t top_j;
                    // A rate that is not finite, or another sum that ties through rounding (or an
                    // infinite value): rare, so walked.
                    if (!std::isfinite(rate) || !std::isfinite(iv) || lead.second + iv == lead.best + iv) {
                        if (!best_admitted_walk(g, partials, n, b, pend.c[i], rate, pend.cnt[i], pend.ev[i], top, top_j))
                            continue;
                    } else {
                        top = lead.best + iv;
                        top_j = lead.j;
                    }
                    settle(pend.c[i], rate, top, top_j);
                }
            } else {
                for (std::size_t i = 0; i < passing; ++i) {
                    const std::size_t c = pend.c[i];
                    const double cnt = pend.cnt[i], ev = pend.ev[i];
                    const double rate = ev / cnt;
                    if (!completable(c, rate)) continue;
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
                        for (; from < n; ++from) {
                            sort_from(from);
                            if (!g.shape_rejects(b, c, rate, partials[from].rate)) break;
                        }
                        if (from == n) continue;
                    }
                    const double iv = bin_iv(ev, g.t.all_event, cnt - ev, g.t.all_unevent);
                    if (std::isnan(iv)) continue;
                    const double top = partials[from].value + iv;
                    std::size_t top_j = partials[from].j;
                    for (std::size_t i = from + 1; i < n; ++i) {
                        sort_from(i);
                        const Partial& q = partials[i];
                        if (q.value + iv != top) break;  // sums only fall from here on, admitted or not
                        if (!g.shape_rejects(b, c, rate, q.rate)) top_j = std::max<std::size_t>(top_j, q.j);
                    }
                    settle(c, rate, top, top_j);
                }
            }
            if (end_found && end_sum >= best) {
                best = end_sum;
                best_one_bin = false;
                best_j = end_j;
                best_b = b;
                best_end = end_c;
                found = true;
                bound.raise_floor(best);
            }
        }
        if (bound.settled(found, best)) break;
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
            for (std::size_t i = 0; i < count[b]; ++i)
                if (ending(b)[i].j == j) before = ending(b)[i].back;
            b = j;
            j = static_cast<std::size_t>(before);
        }
    }
    path.assign(rev.rbegin(), rev.rend());
    return OptSearchStatus::Done;
}

// Search under a bin-count limit: the sums are kept per (last bin, bin count) over all pairs of
// nodes, K counts of bins at most.
OptSearchStatus limited_search(const Search& g, Ticker& tick, std::size_t K, std::vector<double>& path) {
    const OptBinRules& rules = g.rules;
    const std::vector<double>& nv = g.nv;
    const std::vector<bool>& complete = g.complete;
    const std::size_t M = nv.size(), E = M - 1;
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

}  // namespace

OptSearchStatus best_bin_path(const OptBinTables& t, const std::vector<double>& nodes, double start,
                              const OptBinRules& rules, const OptKeepGoing& keep_going,
                              std::vector<double>& path) {
    path.assign(1, start);
    if (t.n == 0) return OptSearchStatus::Done;
    const double max_key = t.keys[t.n - 1];

    // Node 0 is the start; then the distinct nodes above it (a repeated node only repeats paths),
    // the end node last. The end node is told by its place: where the largest value is infinite,
    // or so large that the end node's offset vanishes in rounding, it lies at that value and still
    // closes the last bin over every key, that value's own included.
    if (nodes.empty()) return OptSearchStatus::Done;
    const double end = nodes.back();
    const bool end_above = end > max_key;
    std::vector<double> nv{start};
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
        const double v = nodes[i];
        if (v > start && (!end_above || v < end)) nv.push_back(v);
    }
    if (!std::is_sorted(nv.begin() + 1, nv.end())) std::sort(nv.begin() + 1, nv.end());  // candidates come sorted
    nv.erase(std::unique(nv.begin() + 1, nv.end()), nv.end());
    nv.push_back(end);
    const std::size_t M = nv.size();
    const std::size_t K = rules.bin_cnt_max < 0
                              ? 1
                              : static_cast<std::size_t>(std::min<std::int64_t>(rules.bin_cnt_max, M) + 1);
    const bool count_bins = rules.bin_cnt_max >= 0;
    // The tables grow with the square of the node count. A search whose tables pass this bound
    // (about 1500 nodes, fewer under a bin-count limit) could not walk its paths within one
    // attempt's time either, so it ends at once as a time-out and the caller reduces the nodes.
    if (static_cast<double>(M) * M * (K + 2) > 7.0e6) return OptSearchStatus::TimedOut;

    // Every node above the largest value ends a path (in practice only the end node is).
    std::vector<bool> complete(M, false);
    for (std::size_t i = 1; i < M; ++i) complete[i] = nv[i] > max_key;
    complete[M - 1] = true;
    std::vector<std::size_t> pos(M);
    for (std::size_t i = 0; i + 1 < M; ++i)
        pos[i] = static_cast<std::size_t>(std::lower_bound(t.keys, t.keys + t.n, nv[i]) - t.keys);
    pos[M - 1] = t.n;

    RangeSums s(t, pos);
    const Search g{t, rules, nv, complete, pos, s};
    Ticker tick{keep_going};
    if (!count_bins) return unlimited_search(g, tick, path);

    return limited_search(g, tick, K, path);
}

std::size_t separating_key(const OptBinTables& t) {
    int lower = -1;          // the class of the keys below the cut: 1 events, 0 non-events
    std::size_t cut = t.n;   // the first key of the other class
    for (std::size_t k = 0; k < t.n; ++k) {
        const double ev = std::isnan(t.event[k]) ? 0.0 : t.event[k];
        const double cnt = std::isnan(t.cnt[k]) ? 0.0 : t.cnt[k];
        const bool events = ev != 0.0, unevents = cnt - ev != 0.0;
        if (events && unevents) return t.n;
        if (!events && !unevents) continue;  // a key without weight holds neither class
        const int cls = events ? 1 : 0;
        if (lower < 0) lower = cls;
        else if (cls != lower && cut == t.n) cut = k;
        else if (cls == lower && cut != t.n) return t.n;  // the lower class again above the cut
    }
    return cut;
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
