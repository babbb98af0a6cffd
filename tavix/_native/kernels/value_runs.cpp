/*
 * Builds value distributions as ascending distinct keys with row counts, either from a sorted
 * column or through a small hash table. It also merges the keys after rounding and sums weights
 * per group with Kahan compensation.
 */
#include "kernels/value_runs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "kernels/round_precision.hpp"

namespace tvx::kernels {

std::size_t count_runs(const double* sorted, std::size_t n, std::vector<double>& keys,
                       std::vector<std::int64_t>& counts) {
    keys.clear();
    counts.clear();
    std::size_t i = 0;
    while (i < n && !std::isnan(sorted[i])) {
        const double v = sorted[i];
        std::size_t j = i + 1;
        while (j < n && sorted[j] == v) ++j;
        keys.push_back(v);
        counts.push_back(static_cast<std::int64_t>(j - i));
        i = j;
    }
    // Every row from the first NaN onward is counted as left over.
    return n - i;
}

bool count_few(const double* values, std::size_t n, std::size_t cap, std::vector<double>& keys,
               std::vector<std::int64_t>& counts, std::size_t& missing) {
    // The table is a power of two at least twice cap, so it is at most half full and probing
    // always reaches an empty slot. For example, cap 10 gives 32 slots.
    std::size_t slots = 16;
    while (slots < 2 * cap) slots *= 2;
    const std::size_t mask = slots - 1;
    std::vector<double> table_key(slots);
    std::vector<std::int64_t> table_count(slots, 0);
    std::size_t distinct = 0;
    missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            ++missing;
            continue;
        }
        std::uint64_t bits = 0;
        // Leaving the bits at zero for both zeros makes them hash alike. The == test below then
        // joins them, keeping the first one met.
        if (v != 0.0) std::memcpy(&bits, &v, sizeof bits);  // 0.0 and -0.0 are one value
        std::size_t h = static_cast<std::size_t>((bits ^ (bits >> 29)) * 0x9E3779B97F4A7C15ULL) & mask;
        while (table_count[h] != 0 && table_key[h] != v) h = (h + 1) & mask;
        if (table_count[h] == 0) {
            if (++distinct > cap) return false;
            table_key[h] = v;
        }
        ++table_count[h];
    }
    std::vector<std::size_t> used;
    used.reserve(distinct);
    for (std::size_t h = 0; h < slots; ++h)
        if (table_count[h] != 0) used.push_back(h);
    std::sort(used.begin(), used.end(), [&](std::size_t a, std::size_t b) { return table_key[a] < table_key[b]; });
    keys.clear();
    counts.clear();
    for (std::size_t h : used) {
        keys.push_back(table_key[h]);
        counts.push_back(table_count[h]);
    }
    return true;
}

void round_runs(std::vector<double>& keys, std::vector<std::int64_t>& counts, int p) {
    // Compacts in place: out never passes i, so no unread entry is overwritten.
    std::size_t out = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const double r = round_at(keys[i], p);
        if (out > 0 && keys[out - 1] == r) {
            counts[out - 1] += counts[i];
        } else {
            keys[out] = r;
            counts[out] = counts[i];
            ++out;
        }
    }
    keys.resize(out);
    counts.resize(out);
}

void compensated_group_sums(const std::int64_t* codes, const double* weights, std::size_t n, std::size_t groups,
                            double* sums) {
    std::vector<double> comp(groups, 0.0);
    for (std::size_t g = 0; g < groups; ++g) sums[g] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        const double w = weights[i];
        // A negative code has no group and adds nothing.
        if (c < 0 || std::isnan(w)) continue;
        const std::size_t g = static_cast<std::size_t>(c);
        // Subtracting the error carried from the last add, and then measuring the new one in comp,
        // keeps the low bits each plain sum would lose.
        const double y = w - comp[g];
        const double t = sums[g] + y;
        comp[g] = t - sums[g] - y;
        if (std::isnan(comp[g])) comp[g] = 0.0;  // an infinite weight: keep the sum, drop the compensation
        sums[g] = t;
    }
}

}  // namespace tvx::kernels
