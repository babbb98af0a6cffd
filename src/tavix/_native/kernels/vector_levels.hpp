// What the processor's vector units offer the kernels that take several values a step: asked at
// run time, so that the package runs on every x86-64 (and elsewhere) and each kernel keeps its
// one-at-a-time code for processors without them. Every kernel asks vector_level() and nothing
// else, so that TAVIX_VECTORS=none in the environment sends all of them down their one-at-a-time
// paths (to compare, or to rule the vector paths out; sse2 and avx2 hold them to that level), and
// the tests can run each level the processor has through the kernels' *_at / *_on forms.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define TVX_X86_VECTORS 1
#endif

namespace tvx::kernels {

// The levels, each including the ones below it: one value at a time (every processor), two doubles
// a step (SSE2, on every x86-64), four doubles a step (AVX2).
enum VectorLevel : int { kOneAtATime = 0, kSse2 = 1, kAvx2 = 2 };
constexpr int kVectorLevels = 3;

// The value of TAVIX_VECTORS that asks for each level, by level; it is read in any case.
inline constexpr const char* kVectorLevelNames[kVectorLevels] = {"none", "sse2", "avx2"};

// The level a value of TAVIX_VECTORS asks for; kVectorsUnset where it is unset (null) or empty,
// kVectorsUnknown where it names no level.
constexpr int kVectorsUnset = -1, kVectorsUnknown = -2;
int asked_vector_level(const char* asked);

// Whether this processor runs `level`.
bool has_vector_level(int level);

// The best level this processor has (asked once).
int best_vector_level();

// The level the kernels run at: the one TAVIX_VECTORS names in the environment when it is first
// asked (read once; the process keeps it), the best this processor has at or below it; the best one
// where the variable is unset, empty or names no level.
int vector_level();

#ifdef TVX_X86_VECTORS
// RoundAt::half_even of four lanes, every branch a blend: below 2**52 the whole number nearest |y|
// with y's sign, else y itself; lane by lane the same number.
__attribute__((target("avx2"))) inline __m256d half_even_avx2(__m256d y) {
    const __m256d sign = _mm256_set1_pd(-0.0), two52 = _mm256_set1_pd(4503599627370496.0);
    const __m256d a = _mm256_andnot_pd(sign, y);
    const __m256d whole = _mm256_or_pd(_mm256_sub_pd(_mm256_add_pd(a, two52), two52), _mm256_and_pd(sign, y));
    return _mm256_blendv_pd(y, whole, _mm256_cmp_pd(a, two52, _CMP_LT_OQ));
}
#endif

}  // namespace tvx::kernels
