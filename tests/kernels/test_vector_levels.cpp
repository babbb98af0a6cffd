// The one choice of the kernels' instruction level: the best the processor has, or one value at a
// time where the environment says TAVIX_VECTORS=none (CI runs this program both ways).
#include <cstdlib>
#include <string>

#include "check.hpp"

namespace {

namespace K = tvx::kernels;

TEST_CASE(kernels_run_at_the_best_level_unless_the_environment_says_none) {
    const char* asked = std::getenv("TAVIX_VECTORS");
    const bool none = asked != nullptr && std::string(asked) == "none";
    CHECK_EQ(K::vector_level(), none ? static_cast<int>(K::kOneAtATime) : K::best_vector_level());
    CHECK(K::has_vector_level(K::kOneAtATime));
    for (int level = 0; level < K::kVectorLevels; ++level)
        CHECK_EQ(K::has_vector_level(level), level <= K::best_vector_level());
    CHECK(!K::has_vector_level(K::kVectorLevels));
    CHECK(!K::has_vector_level(-1));
}

}  // namespace
