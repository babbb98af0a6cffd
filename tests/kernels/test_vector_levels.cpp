// The one choice of the kernels' instruction level: the best the processor has, or the level that
// TAVIX_VECTORS names where the processor has it (CI runs this program with it unset and none).
#include <algorithm>
#include <cstdlib>
#include <string>

#include "check.hpp"

namespace {

namespace K = tvx::kernels;

TEST_CASE(kernels_run_at_the_level_the_environment_names_or_the_best) {
    const int asked = K::asked_vector_level(std::getenv("TAVIX_VECTORS"));
    CHECK_EQ(K::vector_level(), asked < 0 ? K::best_vector_level() : std::min(asked, K::best_vector_level()));
    CHECK(K::has_vector_level(K::kOneAtATime));
    for (int level = 0; level < K::kVectorLevels; ++level)
        CHECK_EQ(K::has_vector_level(level), level <= K::best_vector_level());
    CHECK(!K::has_vector_level(K::kVectorLevels));
    CHECK(!K::has_vector_level(-1));
}

TEST_CASE(each_name_of_a_level_asks_for_it_in_any_case) {
    const struct {
        const char* asked;
        int level;
    } cases[] = {{"none", K::kOneAtATime}, {"NONE", K::kOneAtATime}, {"sse2", K::kSse2}, {"SSE2", K::kSse2},
                 {"Avx2", K::kAvx2},      {nullptr, K::kVectorsUnset}, {"", K::kVectorsUnset},
                 {"off", K::kVectorsUnknown}, {"none ", K::kVectorsUnknown}, {"nonesuch", K::kVectorsUnknown},
                 {"non", K::kVectorsUnknown}, {"avx512", K::kVectorsUnknown}, {"0", K::kVectorsUnknown}};
    for (const auto& c : cases) CHECK_EQ(K::asked_vector_level(c.asked), c.level);
}

}  // namespace
