// The terms of the completion bound computed a row at a time on each instruction set the processor
// has, against the one-at-a-time formulas the search uses elsewhere (keeps, hopeful): keys, buckets
// and bounds must agree bit for bit, or pruning would differ from processor to processor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/optbin_search.hpp"
#include "kernels/optbin_search_bound.hpp"

namespace {

using tvx::kernels::bin_iv;
using tvx::kernels::bin_iv_bound;
using tvx::kernels::bound_terms;
using tvx::kernels::bound_terms_on;
using tvx::kernels::BoundScale;
using tvx::kernels::has_vector_level;
using tvx::kernels::key_bucket;
using tvx::kernels::kOneAtATime;
using tvx::kernels::kVectorLevels;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// One bin's counts of a kind that tends to break a lane: ties, no events or no non-events,
// shares far out of range, -0, subnormal, zero and infinite counts.
void add_bin(kt::Rng& rng, std::vector<double>& cnt, std::vector<double>& ev) {
    double c = 0.0, e = 0.0;
    switch (rng.below(10)) {
        case 0: c = static_cast<double>(1 + rng.below(5)); e = static_cast<double>(rng.below(6)); if (e > c) e = c; break;
        case 1: c = 3.0; e = rng.coin() ? 0.0 : 3.0; break;                      // one of the shares 0
        case 2: c = 1e-300 * (1 + rng.below(4)); e = c * rng.unit(); break;      // shares far below range
        case 3: c = 1e250 * (1 + rng.unit()); e = c * rng.unit(); break;         // shares far above range
        case 4: c = 1.0 + rng.unit(); e = -0.0; break;
        case 5: c = 4.9e-324 * static_cast<double>(1 + rng.below(9)); e = 4.9e-324; break;
        case 6: c = 0.0; e = 0.0; break;                                          // no rate
        case 7: c = rng.coin() ? kInf : 5.0; e = rng.coin() ? 1.0 : kInf; break;
        default: c = 1.0 + 200.0 * rng.unit(); e = c * rng.unit(); break;
    }
    cnt.push_back(c);
    ev.push_back(e);
}

struct Totals {
    double per_event, per_unevent;
};

// The bins of counts cnt[i] - base_cnt and events ev[i] - base_ev from `offset` on.
void compare_row(const std::vector<double>& cnt, const std::vector<double>& ev, std::size_t offset, double base_cnt,
                 double base_ev, const BoundScale& s, int level, bool& compared) {
    const std::size_t n = cnt.size() - offset;
    std::vector<double> key(n + 1, 7.0), iv(n + 1, 7.0);
    std::vector<std::int32_t> bucket(n + 1, -7);
    if (!bound_terms_on(level, cnt.data() + offset, ev.data() + offset, base_cnt, base_ev, n, s, key.data(),
                        bucket.data(), iv.data()))
        return;
    compared = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = cnt[offset + i] - base_cnt, e = ev[offset + i] - base_ev;
        const double want_key = s.dir * (e / c);
        CHECK_EQ(bits(key[i]), bits(want_key));
        CHECK_EQ(bucket[i], key_bucket(want_key, s));
        CHECK_EQ(bits(iv[i]), bits(bin_iv_bound(e, c, s.per_event, s.per_unevent)));
    }
    // nothing written past the row
    CHECK_EQ(key[n], 7.0);
    CHECK_EQ(iv[n], 7.0);
    CHECK_EQ(bucket[n], -7);
}

// The bound must never lie below the information value it stands for (the search would drop the
// best path), and it lies close above it: for bins of shares at most five times one another (the
// bulk of a table) within 0.15%, where rounding does not rule. Shares from equal (where bound and
// value touch, up to rounding) to a million times apart, and about 254 times apart, where the
// mean's next term is left out; a count of 0 taken as 0.001.
TEST_CASE(bin_iv_bound_lies_just_above_the_information_value) {
    kt::Rng rng(511);
    struct AllSums {
        double event, unevent;
    };
    const AllSums totals[] = {{1.0, 1.0}, {300.0, 7000.0}, {21084.5, 0.75}, {1e-3, 1e6}};
    // the event share over the non-event share, then a bin's size as a share of the totals
    const double ratios[] = {1.0, 1.0 + 1e-12, 1.0 + 1e-6, 1.001, 1.1, 1.5, 2.0, 3.0, 5.0, 0.2, 0.7, 40.0, 1e6, 1e-6,
                             250.0, 254.0, 258.0, 1.0 / 254.0};
    bool touched = false;
    for (const AllSums& t : totals) {
        const double per_event = 1.0 / t.event, per_unevent = 1.0 / t.unevent;
        for (const double ratio : ratios) {
            for (int draw = 0; draw < 50; ++draw) {
                // events e and non-events u with (e / event) / (u / unevent) = ratio, about
                const double size = std::pow(10.0, -6.0 * rng.unit());
                const double e = ratio * size * t.event, c = e + size * t.unevent;
                const double iv = bin_iv(e, t.event, c - e, t.unevent);  // as the search takes a bin
                const double bound = bin_iv_bound(e, c, per_event, per_unevent);
                // bin_iv divides by the totals where the bound multiplies by their reciprocals:
                // shares a unit in the last place apart move a value of near-equal shares by a few
                // units of 1e-16 of their difference (of equal ones, by about 1e-32 of the shares),
                // far below the search's margin
                const double pe = e * per_event, pu = (c - e) * per_unevent;
                CHECK(bound >= iv * (1.0 - 1e-12) - 1e-14 * std::fabs(pe - pu) - 1e-30 * (pe + pu));
                if (ratio >= 0.2 && ratio <= 5.0 && std::fabs(ratio - 1.0) >= 1e-3) CHECK(bound <= iv * 1.0015);
                touched = touched || (iv > 0.0 && bound <= iv * (1.0 + 1e-9));
            }
        }
        // a bin without events or without non-events: its count of 0 taken as 0.001
        for (const double c : {1.0, 250.0, 1e-3}) {
            CHECK(bin_iv_bound(0.0, c, per_event, per_unevent) >= bin_iv(0.0, t.event, c, t.unevent) * (1.0 - 1e-12));
            CHECK(bin_iv_bound(c, c, per_event, per_unevent) >= bin_iv(c, t.event, 0.0, t.unevent) * (1.0 - 1e-12));
        }
    }
    CHECK(touched);  // the ratios near 1 reach the place where bound and value meet
}

TEST_CASE(bound_terms_match_the_formulas_on_every_instruction_set) {
    kt::Rng rng(20261213);
    const Totals totals[] = {{1.0 / 377.5, 1.0 / 1212.25}, {1.0 / 0.001, 1.0 / 3.0}, {1e-200, 1e200}, {1e-3, 1e-3}};
    // lo and scale: ordinary, every key in one bucket (scale 0), a scale that overflows the position
    const double scales[][2] = {{0.0, 64.0 / 1.0}, {-0.5, 0.0}, {0.25, 1e308}, {-1.0, 31.5}};
    bool compared[kVectorLevels] = {};
    for (const std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 200}) {
        for (const double dir : {1.0, -1.0}) {
            for (const Totals& t : totals) {
                for (const auto& sc : scales) {
                    std::vector<double> cnt, ev;
                    for (std::size_t i = 0; i < n + 1; ++i) add_bin(rng, cnt, ev);
                    BoundScale s;
                    s.dir = dir;
                    s.lo = dir * sc[0];
                    s.scale = sc[1];
                    s.top = 63.0;
                    s.per_event = t.per_event;
                    s.per_unevent = t.per_unevent;
                    // no base, the sums before the row (as the search takes them), one of any sign
                    const double bases[][2] = {{0.0, 0.0}, {cnt[0], ev[0]}, {-2.5, 0.75}};
                    for (int level = 0; level < kVectorLevels; ++level)
                        for (std::size_t offset = 0; offset < 2; ++offset)
                            for (const auto& base : bases)
                                compare_row(cnt, ev, offset, base[0], base[1], s, level, compared[level]);
                }
            }
        }
    }
    for (int level = 0; level < kVectorLevels; ++level) CHECK_EQ(compared[level], has_vector_level(level));
}

TEST_CASE(bound_terms_take_the_plain_results_on_this_processor) {
    kt::Rng rng(7);
    std::vector<double> cnt, ev;
    for (std::size_t i = 0; i < 1000; ++i) add_bin(rng, cnt, ev);
    BoundScale s;
    s.dir = -1.0;
    s.lo = -0.75;
    s.scale = 64.0 / 0.7;
    s.top = 63.0;
    s.per_event = 1.0 / 52.5;
    s.per_unevent = 1.0 / 947.5;
    const std::size_t n = cnt.size();
    std::vector<double> key(n), iv(n), key0(n), iv0(n);
    std::vector<std::int32_t> bucket(n), bucket0(n);
    bound_terms(cnt.data(), ev.data(), 1.0, 0.5, n, s, key.data(), bucket.data(), iv.data());
    CHECK(bound_terms_on(0, cnt.data(), ev.data(), 1.0, 0.5, n, s, key0.data(), bucket0.data(), iv0.data()));
    for (std::size_t i = 0; i < n; ++i) {
        CHECK_EQ(bits(key[i]), bits(key0[i]));
        CHECK_EQ(bucket[i], bucket0[i]);
        CHECK_EQ(bits(iv[i]), bits(iv0[i]));
    }
}

// Four bins at a time take a shorter bound where the shares of all four lie in range, and the
// formulas' own where one does not: one odd bin at every place of two groups of four among
// ordinary ones, or odd bins only, each kind on either side of the range's ends (with both totals
// 1 a share is the count itself; with a third, the product rounds). Every lane must match the
// formulas either way.
TEST_CASE(bound_terms_match_the_formulas_with_one_odd_bin_in_a_group) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double below_small = std::nextafter(1e-100, 0.0), above_large = std::nextafter(1e100, kInf);
    struct Odd {
        double c, e;
    };
    // counts and events of the odd bin, given as events and non-events where that reads better
    const Odd odd[] = {
        {2.0, 0.0},                          // no events
        {2.0, -0.0},                         // no events, -0
        {2.0, 2.0},                          // no non-events
        {1.0 + 1e-100, 1e-100},              // events at the lower end of the range
        {1.0 + below_small, below_small},    // events just below it
        {3e-100 + 1.0, 3e-100},              // with a third: the product near the lower end
        {1e100 + 1.0, 1.0},                  // non-events at the upper end (the count rounds to them)
        {above_large, 1.0},                  // non-events just above it
        {1e100, 1e100 - 1e84},               // events just inside the upper end
        {2.0, nan},
        {nan, 1.0},
        {kInf, 1.0},
        {1.0, 2.0},                          // more events than count: negative non-events
    };
    // an infinite reciprocal (a total that is subnormal): a share of 0 is then not a number
    const Totals totals[] = {{1.0, 1.0}, {1.0 / 3.0, 1.0 / 3.0}, {1.0 / 3.0, 1.0}, {kInf, 1.0}, {1.0, kInf}};
    bool compared[kVectorLevels] = {};
    for (const Odd& o : odd) {
        for (const Totals& t : totals) {
            for (std::size_t at = 0; at < 9; ++at) {  // 8: every bin odd
                std::vector<double> cnt, ev;
                for (std::size_t i = 0; i < 9; ++i) {
                    const bool is_odd = i == at || at == 8;
                    cnt.push_back(is_odd ? o.c : 10.0 + static_cast<double>(i));
                    ev.push_back(is_odd ? o.e : 1.0 + 0.5 * static_cast<double>(i));
                }
                BoundScale s;
                s.dir = 1.0;
                s.lo = 0.0;
                s.scale = 64.0;
                s.top = 63.0;
                s.per_event = t.per_event;
                s.per_unevent = t.per_unevent;
                for (int level = 0; level < kVectorLevels; ++level) compare_row(cnt, ev, 0, 0.0, 0.0, s, level, compared[level]);
            }
        }
    }
    for (int level = 0; level < kVectorLevels; ++level) CHECK_EQ(compared[level], has_vector_level(level));
}

// The completion bound's table of a random search problem, built with the walk over each row on
// every instruction set the processor has: entries and reaches must be the same bit for bit, or
// the search would keep other partial paths (and could find another of equal sums) from processor
// to processor. The tables mix runs of ends in one bucket (the vector walk's contiguous loads) with
// ends across buckets, ends whose first bins the gain at the start skips and rows cut short.
namespace table {

using tvx::kernels::bound_table;
using tvx::kernels::bound_table_on;
using tvx::kernels::BoundTableInput;
using tvx::kernels::kBoundBuckets;

// How the per-node counts and events are drawn.
enum class Kind { Whole, Fractional, Tied, Extreme, Large, Steps, EventsLate, UneventsLate, Bands };

struct Problem {
    std::vector<double> cnt, ev;  // running sums at the nodes, 0 at node 0
    std::vector<std::size_t> first;
    std::vector<bool> complete;
    BoundScale scale;
    double gain = 0.0;
    bool gain_at_start = false;
};

Problem make(kt::Rng& rng, std::size_t M, Kind kind, double dir) {
    Problem p;
    p.cnt.assign(1, 0.0);
    p.ev.assign(1, 0.0);
    const double tied_rate = 0.25 * static_cast<double>(rng.below(4));
    double c = 0.0, e = 0.0;
    for (std::size_t i = 1; i < M; ++i) {
        double dc = 0.0, de = 0.0;
        switch (kind) {
            case Kind::Whole: dc = static_cast<double>(1 + rng.below(40)); de = static_cast<double>(rng.below(static_cast<std::size_t>(dc) + 1)); break;
            case Kind::Fractional: dc = 0.1 + 3.0 * rng.unit(); de = dc * rng.unit(); break;
            case Kind::Tied: dc = 4.0; de = rng.coin(0.9) ? 4.0 * tied_rate : static_cast<double>(rng.below(5)); break;
            case Kind::Extreme:  // rates 0 and 1 only, and nodes without rows (a bin of no count has no rate)
                dc = rng.coin(0.1) ? 0.0 : 1.0 + rng.below(3);
                de = rng.coin() ? 0.0 : dc;
                break;
            case Kind::Steps: dc = 4.0; de = static_cast<double>(i % 5); break;  // rates climbing by 0.25
            case Kind::Large: dc = 1e6 * (1.0 + rng.unit()); de = rng.coin(0.5) ? dc * 1e-9 : dc * rng.unit(); break;
            // a stretch of bins without events (or without non-events) that ends at a different
            // place of a group of four in each row
            case Kind::EventsLate: dc = 1.0 + rng.below(3); de = i < M / 3 ? 0.0 : dc * rng.unit(); break;
            case Kind::UneventsLate: dc = 1.0 + rng.below(3); de = i < M / 3 ? dc : dc * rng.unit(); break;
            // rates that keep to a narrow band for a stretch of nodes and then jump to another one:
            // the ends of one row fall into a few buckets, and which ones changes from row to row,
            // so a bucket maximum that one row leaves behind would show in a later row
            case Kind::Bands:
                dc = 1.0 + rng.below(4);
                de = dc * (0.05 + 0.3 * static_cast<double>((i / 7) % 3) + 0.02 * rng.unit());
                break;
        }
        c += dc;
        e += de;
        p.cnt.push_back(c);
        p.ev.push_back(e);
    }
    p.complete.assign(M, false);
    p.complete[M - 1] = true;
    if (M > 4 && rng.coin(0.2)) p.complete[M - 2] = true;  // another node above the largest value
    p.first.assign(M, M);
    for (std::size_t i = 0; i + 1 < M; ++i)
        if (!rng.coin(0.05)) p.first[i] = i + 1 + rng.below(std::min<std::size_t>(M - i - 1, 1 + rng.below(8)) + (rng.coin(0.1) ? 1 : 0));
    // the scale from the narrowest bins' keys, as the search makes it, at times squeezed or stretched
    double lo = kInf, hi = -kInf;
    for (std::size_t i = 0; i + 1 < M; ++i) {
        if (p.first[i] >= M) continue;
        const double key = dir * ((p.ev[p.first[i]] - p.ev[i]) / (p.cnt[p.first[i]] - p.cnt[i]));
        lo = std::min(lo, key);
        hi = std::max(hi, key);
    }
    if (!(lo <= hi)) lo = hi = 0.0;
    const double stretch[] = {1.0, 1.0, 0.0, 40.0, 1e300};
    const double scale = hi > lo ? 64.0 / (hi - lo) * stretch[rng.below(5)] : 0.0;
    p.scale.dir = dir;
    p.scale.lo = lo;
    p.scale.scale = std::isfinite(scale) ? scale : 0.0;
    p.scale.top = 63.0;
    const double all_event = e > 0.0 ? e : 1.0, all_unevent = c - e > 0.0 ? c - e : 1.0;
    p.scale.per_event = 1.0 / all_event;
    p.scale.per_unevent = 1.0 / all_unevent;
    const double gains[] = {0.0, 0.001, 0.02, 0.25};  // 0.25: steps between tied rates reach it exactly
    p.gain = gains[rng.below(4)];
    p.gain_at_start = rng.coin();
    return p;
}

// The table on `level`, with the counts as differences of the sums or from a row function.
bool build(const Problem& p, int level, bool by_rows, std::size_t stop_after, std::vector<double>& left,
           std::vector<double>& reach, bool& finished) {
    BoundTableInput in;
    in.nodes = p.cnt.size();
    in.complete = &p.complete;
    in.first = p.first.data();
    if (by_rows) {
        in.rows = [&p](std::size_t c, std::size_t from, std::size_t n, double* cnt, double* ev) {
            for (std::size_t i = 0; i < n; ++i) {
                cnt[i] = p.cnt[from + i] - p.cnt[c];
                ev[i] = p.ev[from + i] - p.ev[c];
            }
        };
    } else {
        in.cnt = p.cnt.data();
        in.ev = p.ev.data();
    }
    in.gain = p.gain;
    in.gain_at_start = p.gain_at_start;
    std::size_t rows = 0;
    return bound_table_on(level, in, p.scale, [&](std::size_t) { return rows++ < stop_after; }, left, reach,
                          finished);
}

std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return a.size() + b.size() + 1;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += bits(a[i]) != bits(b[i]) ? 1 : 0;
    return n;
}

TEST_CASE(bound_table_is_the_same_on_every_instruction_set) {
    kt::Rng rng(1214);
    const Kind kinds[] = {Kind::Whole, Kind::Fractional, Kind::Tied,      Kind::Extreme,
                          Kind::Large, Kind::Steps,      Kind::EventsLate, Kind::UneventsLate,
                          Kind::Bands};
    bool compared[kVectorLevels] = {}, some_reached = false, some_bounded = false;
    for (const std::size_t M : {3, 4, 5, 6, 9, 17, 64, 203, 1000}) {
        for (const Kind kind : kinds) {
            for (const double dir : {1.0, -1.0}) {
                const Problem p = make(rng, M, kind, dir);
                for (const bool by_rows : {false, true}) {
                    std::vector<double> left0, reach0;
                    bool done0 = false;
                    const std::size_t stop = rng.coin(0.1) ? M / 2 : M;
                    CHECK(build(p, kOneAtATime, by_rows, stop, left0, reach0, done0));
                    // whether the tables hold walks is read off the one-at-a-time table, which every
                    // processor builds, before any level it lacks is passed over
                    for (std::size_t c = 0; c + 1 < M; ++c) {
                        some_reached = some_reached || (!p.complete[c] && std::isfinite(reach0[c]));
                        some_bounded = some_bounded || (!p.complete[c] && std::isfinite(left0[c]) && left0[c] > 0.0);
                    }
                    for (int level = 0; level < kVectorLevels; ++level) {
                        std::vector<double> left, reach;
                        bool done = false;
                        if (!build(p, level, by_rows, stop, left, reach, done)) continue;
                        compared[level] = true;
                        CHECK_EQ(done, done0);
                        CHECK_EQ(differing(left, left0), 0u);
                        CHECK_EQ(differing(reach, reach0), 0u);
                    }
                }
            }
        }
    }
    // the tables must hold walks, or the comparison proves nothing
    CHECK(some_reached);
    CHECK(some_bounded);
    for (int level = 0; level < kVectorLevels; ++level) CHECK_EQ(compared[level], has_vector_level(level));
    (void)kBoundBuckets;
}

// The default build is the one of the best instruction set, and a stop leaves it unfinished.
TEST_CASE(bound_table_takes_the_plain_table_and_stops_when_told) {
    kt::Rng rng(99);
    const Problem p = make(rng, 300, Kind::Fractional, -1.0);
    std::vector<double> left0, reach0, left, reach;
    bool done0 = false;
    CHECK(build(p, 0, false, 300, left0, reach0, done0));
    CHECK(done0);
    BoundTableInput in;
    in.nodes = p.cnt.size();
    in.complete = &p.complete;
    in.first = p.first.data();
    in.cnt = p.cnt.data();
    in.ev = p.ev.data();
    in.gain = p.gain;
    in.gain_at_start = p.gain_at_start;
    CHECK(bound_table(in, p.scale, [](std::size_t) { return true; }, left, reach));
    CHECK_EQ(differing(left, left0), 0u);
    CHECK_EQ(differing(reach, reach0), 0u);
    std::size_t asked = 0;
    CHECK(!bound_table(in, p.scale, [&](std::size_t) { return ++asked < 10; }, left, reach));
    CHECK_EQ(asked, 10u);
}

}  // namespace table

}  // namespace
