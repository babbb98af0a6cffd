/*
 * Picks the vector instruction level the kernels run at. The highest level the processor supports
 * is used unless TAVIX_VECTORS is "none". Each answer is cached on first call.
 */
#include "kernels/vector_levels.hpp"

#include <cstdlib>
#include <cstring>

namespace tvx::kernels {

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
        const char* asked = std::getenv("TAVIX_VECTORS");
        // The environment is read only once, so later changes to it are not seen.
        return asked && std::strcmp(asked, "none") == 0 ? static_cast<int>(kOneAtATime) : best_vector_level();
    }();
    return level;
}

}  // namespace tvx::kernels
