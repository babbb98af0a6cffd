/*
 * Groups one feature's rows by (float value, class) and writes them into the caller's
 * ValueClassGroups, which is cleared first. group_value_class packs each row into one key, sorts
 * the keys and counts runs of equal keys. group_counted_values reads values already ascending with
 * per-value totals and splits each value into class 0 and class 1 counts.
 */
#include "kernels/value_class_groups.hpp"

#include "kernels/radix_order.hpp"

namespace tvx::kernels {

void group_value_class(const float* values, const std::uint8_t* classes, std::size_t n, ValueClassGroups& out) {
    out.values.clear();
    out.classes.clear();
    out.rows.clear();
    // One key per row: the value's ordered bits above the class bit, so a sort of the keys puts
    // the values ascending and class 0 before 1 within a value.
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = (static_cast<std::uint64_t>(ordered_key(values[i])) << 1) | (classes[i] ? 1u : 0u);
    sort_keys(keys);
    // Each run of equal keys is one (value, class) pair with j - i rows, e.g. sorted keys 10, 10,
    // 10, 11 give counts 3 then 1.
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && keys[j] == keys[i]) ++j;
        out.values.push_back(float_of_key(static_cast<std::uint32_t>(keys[i] >> 1)));
        out.classes.push_back(static_cast<std::uint8_t>(keys[i] & 1u));
        out.rows.push_back(static_cast<double>(j - i));
        i = j;
    }
}

void group_counted_values(const float* values, const double* rows, const double* ones, std::size_t n,
                          ValueClassGroups& out) {
    out.values.clear();
    out.classes.clear();
    out.rows.clear();
    // Each input value yields at most two pairs.
    out.values.reserve(2 * n);
    out.classes.reserve(2 * n);
    out.rows.reserve(2 * n);
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t key = ordered_key(values[i]);
        double all = 0.0, events = 0.0;
        // Only adjacent rows merge, so the ascending order is required.
        for (; i < n && ordered_key(values[i]) == key; ++i) {
            all += rows[i];
            events += ones[i];
        }
        const float value = float_of_key(key);
        // Class 0 gets the rows that are not events, and a pair is pushed only when nonzero: all 3
        // with events 3 gives just one class 1 pair of 3.
        if (all > events) {
            out.values.push_back(value);
            out.classes.push_back(0);
            out.rows.push_back(all - events);
        }
        if (events > 0.0) {
            out.values.push_back(value);
            out.classes.push_back(1);
            out.rows.push_back(events);
        }
    }
}

}  // namespace tvx::kernels
