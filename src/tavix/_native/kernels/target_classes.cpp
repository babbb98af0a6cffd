#include "kernels/target_classes.hpp"

#include <cstring>

#include "kernels/vector_levels.hpp"

namespace tvx::kernels {

namespace {

#ifdef TVX_X86_VECTORS
// The rows from 0 while four remain; returns the first row left.
__attribute__((target("avx2"))) std::size_t rows_equal_to_one_avx2(const std::int64_t* targets, std::size_t n,
                                                                   bool* out) {
    // the four bytes (0 or 1 each) of every four-bit mask of the lanes
    static constexpr std::uint32_t kBytes[16] = {
        0x00000000u, 0x00000001u, 0x00000100u, 0x00000101u, 0x00010000u, 0x00010001u, 0x00010100u, 0x00010101u,
        0x01000000u, 0x01000001u, 0x01000100u, 0x01000101u, 0x01010000u, 0x01010001u, 0x01010100u, 0x01010101u};
    const __m256i one = _mm256_set1_epi64x(1);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(targets + i));
        const int mask = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t, one)));
        std::memcpy(out + i, &kBytes[mask], 4);
    }
    return i;
}

// The bits above the lowest of four targets: none set where each is 0 or 1.
__attribute__((target("avx2"))) inline __m256i high_bits(const std::int64_t* at) {
    return _mm256_srli_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), 1);
}

// False as soon as sixteen rows (then four) hold a target other than 0 or 1; else `i` the first
// row left.
__attribute__((target("avx2"))) bool zeros_and_ones_avx2(const std::int64_t* targets, std::size_t n, std::size_t& i) {
    for (i = 0; i + 16 <= n; i += 16) {
        const __m256i high = _mm256_or_si256(_mm256_or_si256(high_bits(targets + i), high_bits(targets + i + 4)),
                                             _mm256_or_si256(high_bits(targets + i + 8), high_bits(targets + i + 12)));
        if (!_mm256_testz_si256(high, high)) return false;
    }
    for (; i + 4 <= n; i += 4) {
        const __m256i high = high_bits(targets + i);
        if (!_mm256_testz_si256(high, high)) return false;
    }
    return true;
}
#endif

}  // namespace

void rows_equal_to_one(const std::int64_t* targets, std::size_t n, bool* out) {
    rows_equal_to_one_at(vector_level(), targets, n, out);
}

bool zeros_and_ones(const std::int64_t* targets, std::size_t n) { return zeros_and_ones_at(vector_level(), targets, n); }

void rows_equal_to_one_at(int level, const std::int64_t* targets, std::size_t n, bool* out) {
    std::size_t i = 0;
#ifdef TVX_X86_VECTORS
    if (level >= kAvx2) i = rows_equal_to_one_avx2(targets, n, out);
#endif
    for (; i < n; ++i) out[i] = targets[i] == 1;
}

bool zeros_and_ones_at(int level, const std::int64_t* targets, std::size_t n) {
    std::size_t i = 0;
#ifdef TVX_X86_VECTORS
    if (level >= kAvx2 && !zeros_and_ones_avx2(targets, n, i)) return false;
#endif
    for (; i < n; ++i)
        if (targets[i] != 0 && targets[i] != 1) return false;
    return true;
}

}  // namespace tvx::kernels
