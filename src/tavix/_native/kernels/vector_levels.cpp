/*
 * Turns TAVIX_VECTORS and the processor's features into the level the kernels run at. Each answer
 * is kept in a function-local static, so the CPU and the environment are queried on the first call
 * only.
 */
#include "kernels/vector_levels.hpp"

#include <cctype>
#include <cstdlib>

namespace tvx::kernels {

int asked_vector_level(const char* asked) {
    if (!asked || !*asked) return kVectorsUnset;
    for (int level = 0; level < kVectorLevels; ++level) {
        const char* name = kVectorLevelNames[level];
        std::size_t k = 0;
        while (name[k] && asked[k] && std::tolower(static_cast<unsigned char>(asked[k])) == name[k]) ++k;
        // Both strings must end together, so a prefix such as "avx" never matches "avx2". Case is
        // ignored: "AVX2" gives 2.
        if (!name[k] && !asked[k]) return level;
    }
    return kVectorsUnknown;
}

bool has_vector_level(int level) {
    if (level == kOneAtATime) return true;
#ifdef TVX_X86_VECTORS
    if (level == kSse2) return true;  // part of x86-64 itself
    if (level == kAvx2) {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }
#endif
    return false;
}

int best_vector_level() {
    static const int best = [] {
        int level = kOneAtATime;
        for (int l = kOneAtATime + 1; l < kVectorLevels; ++l)
            if (has_vector_level(l)) level = l;
        return level;
    }();
    return best;
}

int vector_level() {
    static const int level = [] {
        const int asked = asked_vector_level(std::getenv("TAVIX_VECTORS"));
        const int best = best_vector_level();
        // Unset (-1), unknown (-2), or a level above the processor's best all fall back to best.
        // For example, avx2 asked on a processor with only SSE2 gives sse2.
        return asked < 0 || asked > best ? best : asked;
    }();
    return level;
}

}  // namespace tvx::kernels
