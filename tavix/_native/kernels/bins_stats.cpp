/*
 * Per-bin weighted sums for bin statistics: each row carries an integer bin code, a weight and,
 * for the target sums, a target value, and each routine walks the rows once, indexing per-code
 * arrays by code. weight_sums_by_code totals the weights of each code; target_sums_by_code gives
 * each code a rounded weighted row count and a weighted target sum, grouping rows by their exact
 * weight value so each group's row count is multiplied by its weight once; take_by_code copies a
 * per-code table back onto the rows. Both summing routines skip rows whose weight is NaN, and
 * every code must lie in [0, n_codes) because codes index arrays unchecked.
 */
#include "kernels/bins_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace tvx::kernels {

void weight_sums_by_code(const std::int32_t* codes, const double* weights, std::size_t n, std::size_t n_codes,
                         double* sums, double& total) {
    // Sums run in long double so that long columns of small weights lose less precision before the
    // single narrowing to double at the end.
    std::vector<long double> acc(n_codes, 0.0L);
    long double all = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
        double w = weights[i];
        if (std::isnan(w)) continue;
        acc[static_cast<std::size_t>(codes[i])] += w;
        all += w;
    }
    for (std::size_t c = 0; c < n_codes; ++c) sums[c] = static_cast<double>(acc[c]);
    total = static_cast<double>(all);
}

namespace {

// Accumulator for one (code, exact weight) group in the mixed-weight path.
struct Part {
    std::int64_t rows = 0;      // rows of this weight whose target is present
    long double target = 0.0L;  // their target sum
};

// Key of (code, weight value): the weight's bits, with -0.0 read as 0.0.
struct PartKey {
    std::int32_t code;
    std::uint64_t bits;
    bool operator==(const PartKey& o) const { return code == o.code && bits == o.bits; }
};
struct PartKeyHash {
    std::size_t operator()(const PartKey& k) const {
        std::uint64_t h = k.bits * 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(k.code) + 0x632BE59BD9B4E019ULL);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

std::uint64_t bits_of(double w) {
    // -0.0 == 0.0 holds, so this assignment turns -0.0 into +0.0 and both zeros share one group
    // key.
    if (w == 0.0) w = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &w, sizeof b);
    return b;
}

double bits_to_double(std::uint64_t b) {
    double w;
    std::memcpy(&w, &b, sizeof w);
    return w;
}

}  // namespace

TargetSums target_sums_by_code(const std::int32_t* codes, const double* weights, const double* target,
                               std::size_t n, std::size_t n_codes) {
    TargetSums out;
    out.quantity.assign(n_codes, 0.0);
    out.event.assign(n_codes, 0.0);
    out.present.assign(n_codes, 0);
    long double all_weight = 0.0L, all_event = 0.0L;

    // One weight value for every row (the usual case: unit weights) needs no grouping by weight.
    bool single_weight = true;
    // NaN marks "no weight seen yet". If every weight is NaN, single_weight stays true, no code
    // becomes present and every output stays 0.
    double first_weight = std::nan("");
    for (std::size_t i = 0; i < n; ++i) {
        double w = weights[i];
        if (std::isnan(w)) continue;
        if (std::isnan(first_weight)) first_weight = w;
        else if (w != first_weight) {
            single_weight = false;
            break;
        }
    }

    if (single_weight) {
        std::vector<std::int64_t> rows(n_codes, 0);
        std::vector<long double> sums(n_codes, 0.0L);
        for (std::size_t i = 0; i < n; ++i) {
            double w = weights[i];
            if (std::isnan(w)) continue;
            std::size_t c = static_cast<std::size_t>(codes[i]);
            // A code counts as present once any row with a real weight lands in it, even if that
            // row's target is NaN. Such a row adds to total_weight but not to the row count or the
            // event sums.
            out.present[c] = 1;
            all_weight += w;
            double t = target[i];
            if (std::isnan(t)) continue;
            ++rows[c];
            sums[c] += t;
            all_event += static_cast<long double>(w) * t;
        }
        for (std::size_t c = 0; c < n_codes; ++c) {
            if (!out.present[c]) continue;
            // The count is rounded with the current rounding mode, by default to nearest with ties
            // to even. For example, 5 rows of weight 0.5 give 2.5, which becomes 2.
            out.quantity[c] = std::nearbyint(static_cast<double>(rows[c]) * first_weight);
            out.event[c] = static_cast<double>(sums[c]) * first_weight;
        }
    } else {
        std::unordered_map<PartKey, Part, PartKeyHash> parts;
        parts.reserve(1024);
        for (std::size_t i = 0; i < n; ++i) {
            double w = weights[i];
            if (std::isnan(w)) continue;
            std::size_t c = static_cast<std::size_t>(codes[i]);
            out.present[c] = 1;
            all_weight += w;
            // operator[] creates the group before the target check, so a group whose targets are
            // all NaN stays in the map with 0 rows and adds 0.
            Part& p = parts[PartKey{codes[i], bits_of(w)}];
            double t = target[i];
            if (std::isnan(t)) continue;
            ++p.rows;
            p.target += t;
            all_event += static_cast<long double>(w) * t;
        }
        // Parts of each code in ascending weight order, so the sums run in a fixed order.
        std::vector<std::vector<std::pair<double, Part>>> by_code(n_codes);
        for (const auto& [key, part] : parts) by_code[static_cast<std::size_t>(key.code)].emplace_back(bits_to_double(key.bits), part);
        for (std::size_t c = 0; c < n_codes; ++c) {
            auto& list = by_code[c];
            // Iteration order of an unordered_map is unspecified, so sorting by weight fixes the
            // order of the floating additions. Each group is rounded on its own: 3 rows of weight
            // 0.5 and 1 row of weight 1.5 give nearbyint(1.5) + nearbyint(1.5) = 4, not 3.
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            double quantity = 0.0, event = 0.0;
            for (const auto& [w, part] : list) {
                quantity += std::nearbyint(static_cast<double>(part.rows) * w);
                event += static_cast<double>(part.target) * w;
            }
            out.quantity[c] = quantity;
            out.event[c] = event;
        }
    }
    out.total_weight = static_cast<double>(all_weight);
    out.total_event = static_cast<double>(all_event);
    return out;
}

// Broadcasts one value per code onto every row. The table must have an entry for each code that
// occurs.
void take_by_code(const std::int32_t* codes, std::size_t n, const double* table, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table[static_cast<std::size_t>(codes[i])];
}

}  // namespace tvx::kernels
