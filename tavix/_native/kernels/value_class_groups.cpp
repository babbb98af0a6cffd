/*
 * Groups float values that carry a 0/1 class into distinct (value, class) pairs with their row
 * counts, ascending by value, class 0 first. Each row becomes one 33-bit key: the value's
 * order-preserving bits shifted up one, with the class as the lowest bit. One radix sort and a
 * scan over equal keys then give the groups.
 */
#include "kernels/value_class_groups.hpp"

#include <cstring>

namespace tvx::kernels {

namespace {

// Unsigned key whose order is the order of the floats (negative ones bit-flipped).
std::uint32_t ordered_bits(float v) {
    // Turns -0.0 into 0.0 so that both give one key.
    if (v == 0.0f) v = 0.0f;
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    // Negative floats get every bit flipped, and the others get the sign bit set: -1.0f gives
    // 0x407FFFFF, below 1.0f's 0xBF800000.
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float value_of(std::uint32_t key) {
    const std::uint32_t b = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Least-significant-digit radix sort of 33-bit keys in three passes of 11 bits.
void radix_sort(std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t> tmp(keys.size());
    for (int shift = 0; shift < 33; shift += 11) {
        std::size_t count[2049] = {0};
        // Counts go one slot up, so after the running sum count[d] is where digit d starts.
        for (std::uint64_t k : keys) ++count[((k >> shift) & 2047u) + 1];
        for (std::size_t d = 1; d < 2049; ++d) count[d] += count[d - 1];
        for (std::uint64_t k : keys) tmp[count[(k >> shift) & 2047u]++] = k;
        keys.swap(tmp);
    }
}

}  // namespace

void group_value_class(const float* values, const std::uint8_t* classes, std::size_t n, ValueClassGroups& out) {
    out.values.clear();
    out.classes.clear();
    out.rows.clear();
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = (static_cast<std::uint64_t>(ordered_bits(values[i])) << 1) | (classes[i] ? 1u : 0u);
    radix_sort(keys);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && keys[j] == keys[i]) ++j;
        out.values.push_back(value_of(static_cast<std::uint32_t>(keys[i] >> 1)));
        out.classes.push_back(static_cast<std::uint8_t>(keys[i] & 1u));
        out.rows.push_back(static_cast<double>(j - i));
        i = j;
    }
}

}  // namespace tvx::kernels
