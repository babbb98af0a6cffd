/*
 * Reproduces numpy's float64 sum. pairwise splits the array at multiples of eight down to blocks
 * of at most 128 values, and sums each block with eight running sums joined in a fixed tree.
 * numpy_sum uses the chunk length last stored by set_numpy_sum_chunk.
 */
#include "kernels/numpy_sum.hpp"

#include <algorithm>
#include <atomic>

namespace tvx::kernels {

namespace {

double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        // Starting from -0.0 keeps a sum of negative zeros at -0.0.
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // halves cut at a multiple of the eight running sums
    std::size_t half = n / 2;
    // For n = 200, half is 100, cut down to 96, so the halves hold 96 and 104 values.
    half -= half % 8;
    return pairwise(a, half) + pairwise(a + half, n - half);
}

std::atomic<std::size_t> numpy_chunk{0};

}  // namespace

double chunked_pairwise_sum(const double* a, std::size_t n, std::size_t chunk) {
    // Adding to 0.0 turns a -0.0 result into +0.0.
    if (chunk == 0 || n <= chunk) return 0.0 + pairwise(a, n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; i += chunk) sum += pairwise(a + i, std::min(chunk, n - i));
    return sum;
}

void set_numpy_sum_chunk(std::size_t chunk) { numpy_chunk.store(chunk, std::memory_order_relaxed); }

double numpy_sum(const double* a, std::size_t n) {
    return chunked_pairwise_sum(a, n, numpy_chunk.load(std::memory_order_relaxed));
}

}  // namespace tvx::kernels
