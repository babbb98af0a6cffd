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
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && keys[j] == keys[i]) ++j;
        out.values.push_back(float_of_key(static_cast<std::uint32_t>(keys[i] >> 1)));
        out.classes.push_back(static_cast<std::uint8_t>(keys[i] & 1u));
        out.rows.push_back(static_cast<double>(j - i));
        i = j;
    }
}

}  // namespace tvx::kernels
