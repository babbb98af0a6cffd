#include "kernels/bins_stats.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tvx::kernels {

void weight_sums_by_code(const std::int32_t* codes, const double* weights, std::size_t n, std::size_t n_codes,
                         double* sums, double& total) {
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

// At most this many distinct weight values are counted per (code, weight value); more take the sort.
constexpr std::size_t kFewWeights = 32;

// The sums of target_sums_by_code when the non-NaN weights take at most kFewWeights distinct
// values: per code and weight value the rows, the rows with a target and the target sum, then the
// parts in ascending weight order, as the sort by weight makes them. The unrounded weight and
// non-event sums come from the same parts (count or count less target sum, times the weight
// value), so each row costs no more than the rounded sums do; with whole weights every product
// and sum is exact and equals the row-by-row sum. False (nothing written) when the weights take
// more values.
bool few_weight_sums(const std::int32_t* codes, const double* weights, const double* target, std::size_t n,
                     std::size_t n_codes, TargetSums& out, long double& all_weight, long double& all_event,
                     long double& all_unevent) {
    std::vector<double> distinct;
    double last = std::nan("");
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (std::isnan(w) || w == last) continue;
        last = w;
        if (std::find(distinct.begin(), distinct.end(), w) != distinct.end()) continue;
        if (distinct.size() == kFewWeights) return false;
        distinct.push_back(w);
    }
    std::sort(distinct.begin(), distinct.end());
    const std::size_t k = distinct.size();
    std::vector<std::int64_t> rows(n_codes * k, 0), present(n_codes * k, 0);
    std::vector<long double> sums(n_codes * k, 0.0L);
    last = std::nan("");
    std::size_t last_id = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (std::isnan(w)) continue;
        if (w != last) {
            last = w;
            last_id = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), w) - distinct.begin());
        }
        const std::size_t c = static_cast<std::size_t>(codes[i]);
        const std::size_t part = c * k + last_id;
        out.present[c] = 1;
        all_weight += w;
        ++rows[part];
        const double t = target[i];
        if (std::isnan(t)) continue;
        ++present[part];
        sums[part] += t;
        all_event += static_cast<long double>(w) * t;
    }
    for (std::size_t c = 0; c < n_codes; ++c) {
        double quantity = 0.0, event = 0.0;
        long double weight = 0.0L, unevent = 0.0L;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t part = c * k + j;
            if (!rows[part]) continue;
            const long double w = distinct[j];
            quantity += std::nearbyint(static_cast<double>(present[part]) * distinct[j]);
            event += static_cast<double>(sums[part]) * distinct[j];
            weight += static_cast<long double>(present[part]) * w;
            // A part of events alone has count == target sum exactly, so its non-events are exactly 0.
            unevent += (static_cast<long double>(present[part]) - sums[part]) * w;
            // Rows without a target count as non-events in the total.
            all_unevent += (static_cast<long double>(rows[part]) - sums[part]) * w;
        }
        out.quantity[c] = quantity;
        out.event[c] = event;
        out.weight[c] = static_cast<double>(weight);
        out.unevent[c] = static_cast<double>(unevent);
    }
    return true;
}

}  // namespace

TargetSums target_sums_by_code(const std::int32_t* codes, const double* weights, const double* target,
                               std::size_t n, std::size_t n_codes) {
    TargetSums out;
    out.quantity.assign(n_codes, 0.0);
    out.event.assign(n_codes, 0.0);
    out.present.assign(n_codes, 0);
    out.weight.assign(n_codes, 0.0);
    out.unevent.assign(n_codes, 0.0);
    long double all_weight = 0.0L, all_event = 0.0L, all_unevent = 0.0L;

    // One weight value for every row (the usual case: unit weights) needs no grouping by weight.
    bool single_weight = true;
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
        std::int64_t weighted_rows = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double w = weights[i];
            if (std::isnan(w)) continue;
            std::size_t c = static_cast<std::size_t>(codes[i]);
            out.present[c] = 1;
            all_weight += w;
            ++weighted_rows;
            double t = target[i];
            if (std::isnan(t)) continue;
            ++rows[c];
            sums[c] += t;
            all_event += static_cast<long double>(w) * t;
        }
        // Rows without a target count as non-events in the total.
        long double all_targets = 0.0L;
        for (std::size_t c = 0; c < n_codes; ++c) all_targets += sums[c];
        if (weighted_rows) all_unevent = (static_cast<long double>(weighted_rows) - all_targets) * first_weight;
        for (std::size_t c = 0; c < n_codes; ++c) {
            if (!out.present[c]) continue;
            out.quantity[c] = std::nearbyint(static_cast<double>(rows[c]) * first_weight);
            out.event[c] = static_cast<double>(sums[c]) * first_weight;
            out.weight[c] = static_cast<double>(rows[c]) * first_weight;
            out.unevent[c] = static_cast<double>(static_cast<long double>(rows[c]) - sums[c]) * first_weight;
        }
    } else if (few_weight_sums(codes, weights, target, n, n_codes, out, all_weight, all_event, all_unevent)) {
        // A few distinct weight values (the usual sample weights): counted per (code, weight).
    } else {
        // Rows of each code as (weight, target), sorted by weight: each run of one weight value is
        // one part, and the parts are summed in ascending weight order.
        std::vector<std::vector<std::pair<double, double>>> by_code(n_codes);
        for (std::size_t i = 0; i < n; ++i) {
            double w = weights[i];
            if (std::isnan(w)) continue;
            std::size_t c = static_cast<std::size_t>(codes[i]);
            out.present[c] = 1;
            all_weight += w;
            double t = target[i];
            by_code[c].emplace_back(w, t);
            if (!std::isnan(t)) all_event += static_cast<long double>(w) * t;
            all_unevent += std::isnan(t) ? static_cast<long double>(w) : static_cast<long double>(w) * (1.0L - t);
        }
        for (std::size_t c = 0; c < n_codes; ++c) {
            auto& rows = by_code[c];
            std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            double quantity = 0.0, event = 0.0;
            long double weight = 0.0L, unevent = 0.0L;
            for (std::size_t k = 0; k < rows.size();) {
                const double w = rows[k].first;
                std::int64_t present = 0;
                long double target_sum = 0.0L;
                for (; k < rows.size() && rows[k].first == w; ++k) {
                    if (std::isnan(rows[k].second)) continue;
                    ++present;
                    target_sum += rows[k].second;
                    weight += w;
                    unevent += static_cast<long double>(w) * (1.0L - rows[k].second);
                }
                quantity += std::nearbyint(static_cast<double>(present) * w);
                event += static_cast<double>(target_sum) * w;
            }
            out.quantity[c] = quantity;
            out.event[c] = event;
            out.weight[c] = static_cast<double>(weight);
            out.unevent[c] = static_cast<double>(unevent);
            std::vector<std::pair<double, double>>().swap(rows);
        }
    }
    out.total_weight = static_cast<double>(all_weight);
    out.total_event = static_cast<double>(all_event);
    out.total_unevent = static_cast<double>(all_unevent);
    return out;
}

void take_by_code(const std::int32_t* codes, std::size_t n, const double* table, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table[static_cast<std::size_t>(codes[i])];
}

}  // namespace tvx::kernels
