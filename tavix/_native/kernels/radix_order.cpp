#include "kernels/radix_order.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tvx::kernels {

float float_of_key(std::uint32_t key) {
    const std::uint32_t b = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

namespace {

constexpr int kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// Stable LSD radix sort of items[0..n) by a 64-bit key, with spare[0..n) as the second buffer;
// returns the buffer that holds the sorted items. A digit that every key shares moves nothing
// and is skipped, so narrow keys (a float's 32 bits, a column of few magnitudes) take few passes.
template <class Item, class KeyOf>
Item* radix_sort(Item* items, Item* spare, std::size_t n, KeyOf key_of) {
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key_of(items[i]);
        all_or |= k;
        all_and &= k;
    }
    const std::uint64_t varying = all_or ^ all_and;
    std::vector<std::size_t> count(kBuckets);
    Item* from = items;
    Item* to = spare;
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[(key_of(from[i]) >> shift) & (kBuckets - 1)];
        std::size_t start = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = start;
            start += here;
        }
        for (std::size_t i = 0; i < n; ++i) to[count[(key_of(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

}  // namespace

void sort_keys(std::vector<std::uint64_t>& keys) {
    std::unique_ptr<std::uint64_t[]> spare(new std::uint64_t[keys.size()]);
    const std::uint64_t* sorted =
        radix_sort(keys.data(), spare.get(), keys.size(), [](std::uint64_t k) { return k; });
    if (sorted != keys.data()) std::copy(sorted, sorted + keys.size(), keys.data());
}

void rows_by_key(std::uint64_t* keys, std::size_t n, std::int64_t* rows) {
    struct Item {
        std::uint64_t key;
        std::int64_t row;
    };
    // Left uninitialised: every item is written before it is read.
    std::unique_ptr<Item[]> items(new Item[n]), spare(new Item[n]);
    for (std::size_t i = 0; i < n; ++i) items[i] = Item{keys[i], static_cast<std::int64_t>(i)};
    const Item* sorted = radix_sort(items.get(), spare.get(), n, [](const Item& it) { return it.key; });
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = sorted[i].key;
        rows[i] = sorted[i].row;
    }
}

KeyCounts counts_by_key(const std::uint64_t* keys, const std::uint8_t* flags, std::size_t n) {
    KeyCounts out;
    if (n == 0) return out;
    std::uint64_t lo = keys[0], hi = keys[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    auto add_run = [&](std::uint64_t key, std::size_t rows, std::size_t flagged) {
        out.keys.push_back(key);
        out.rows.push_back(static_cast<double>(rows));
        out.flagged.push_back(static_cast<double>(flagged));
    };
    if (hi - lo < (std::uint64_t{1} << 63)) {
        // The flag rides as the lowest bit of the key's offset from the smallest key: items of
        // half the size, so each radix pass moves half the memory.
        std::unique_ptr<std::uint64_t[]> items(new std::uint64_t[n]), spare(new std::uint64_t[n]);
        for (std::size_t i = 0; i < n; ++i) items[i] = ((keys[i] - lo) << 1) | (flags[i] != 0);
        const std::uint64_t* sorted = radix_sort(items.get(), spare.get(), n, [](std::uint64_t k) { return k; });
        for (std::size_t i = 0; i < n;) {
            const std::uint64_t offset = sorted[i] >> 1;
            std::size_t flagged = 0, j = i;
            for (; j < n && (sorted[j] >> 1) == offset; ++j) flagged += sorted[j] & 1u;
            add_run(offset + lo, j - i, flagged);
            i = j;
        }
        return out;
    }
    // Keys spread over more than half the key space (values of both signs near the ends of the
    // range): the flag travels beside the key.
    struct Item {
        std::uint64_t key;
        std::uint64_t flag;
    };
    std::unique_ptr<Item[]> items(new Item[n]), spare(new Item[n]);
    for (std::size_t i = 0; i < n; ++i) items[i] = Item{keys[i], flags[i] != 0};
    const Item* sorted = radix_sort(items.get(), spare.get(), n, [](const Item& it) { return it.key; });
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t key = sorted[i].key;
        std::size_t flagged = 0, j = i;
        for (; j < n && sorted[j].key == key; ++j) flagged += sorted[j].flag;
        add_run(key, j - i, flagged);
        i = j;
    }
    return out;
}

}  // namespace tvx::kernels
