// The terms of the completion bound computed a row at a time on each instruction set the processor
// has, against the one-at-a-time formulas the search uses elsewhere (keeps, hopeful): keys, buckets
// and bounds must agree bit for bit, or pruning would differ from processor to processor.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/optbin_search_bound.hpp"

namespace {

using tvx::kernels::bin_iv_bound;
using tvx::kernels::bound_terms;
using tvx::kernels::bound_terms_on;
using tvx::kernels::BoundScale;
using tvx::kernels::key_bucket;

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

TEST_CASE(bound_terms_match_the_formulas_on_every_instruction_set) {
    kt::Rng rng(20261213);
    const Totals totals[] = {{1.0 / 377.5, 1.0 / 1212.25}, {1.0 / 0.001, 1.0 / 3.0}, {1e-200, 1e200}, {1e-3, 1e-3}};
    // lo and scale: ordinary, every key in one bucket (scale 0), a scale that overflows the position
    const double scales[][2] = {{0.0, 64.0 / 1.0}, {-0.5, 0.0}, {0.25, 1e308}, {-1.0, 31.5}};
    bool compared[2] = {false, false};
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
                    for (int level = 0; level < 2; ++level)
                        for (std::size_t offset = 0; offset < 2; ++offset)
                            for (const auto& base : bases)
                                compare_row(cnt, ev, offset, base[0], base[1], s, level, compared[level]);
                }
            }
        }
    }
    CHECK(compared[0]);  // the plain path runs everywhere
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

}  // namespace
