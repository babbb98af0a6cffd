#include "kernels/radix_order.hpp"

#include <cstring>

namespace tvx::kernels {

std::uint64_t ordered_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
}

std::uint32_t ordered_key(float v) {
    if (v == 0.0f) v = 0.0f;
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float float_of_key(std::uint32_t key) {
    const std::uint32_t b = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

namespace {

constexpr int kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;

std::size_t digit(std::uint64_t key, int d) { return (key >> (d * kDigitBits)) & (kBuckets - 1); }

// Stable LSD radix sort of items by a 64-bit key. The counts of every digit come from one pass;
// a digit that all keys share moves nothing and is skipped, so narrow keys (a float's 32 bits,
// a column of few magnitudes) take fewer passes.
template <class Item, class KeyOf>
void radix_sort(std::vector<Item>& items, KeyOf key_of) {
    const std::size_t n = items.size();
    if (n < 2) return;
    std::vector<std::size_t> counts(kDigits * kBuckets, 0);
    for (const Item& it : items) {
        const std::uint64_t k = key_of(it);
        for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(k, d)];
    }
    std::vector<Item> sorted(n);
    const std::uint64_t first = key_of(items[0]);
    for (int d = 0; d < kDigits; ++d) {
        std::size_t* count = &counts[d * kBuckets];
        if (count[digit(first, d)] == n) continue;
        std::size_t start = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t here = count[b];
            count[b] = start;
            start += here;
        }
        for (const Item& it : items) sorted[count[digit(key_of(it), d)]++] = it;
        items.swap(sorted);
    }
}

}  // namespace

void sort_keys(std::vector<std::uint64_t>& keys) {
    radix_sort(keys, [](std::uint64_t k) { return k; });
}

void rows_by_key(const std::uint64_t* keys, std::size_t n, std::int64_t* rows) {
    struct Item {
        std::uint64_t key;
        std::int64_t row;
    };
    std::vector<Item> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = Item{keys[i], static_cast<std::int64_t>(i)};
    radix_sort(items, [](const Item& it) { return it.key; });
    for (std::size_t i = 0; i < n; ++i) rows[i] = items[i].row;
}

}  // namespace tvx::kernels
