// A target read as two classes: its event rows and whether every row is 0 or 1, against plain loops
// over the rows on every instruction level the processor has, for every length around the four and sixteen rows the vector steps take and an
// odd value at every place of them.
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/target_classes.hpp"

namespace {

namespace K = tvx::kernels;

TEST_CASE(event_rows_and_two_classes_match_a_loop_over_the_rows) {
    kt::Rng rng(41);
    const std::int64_t odd[] = {2, -1, 3, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                std::int64_t{1} << 40};
    for (std::size_t n = 0; n <= 40; ++n) {
        std::vector<std::int64_t> t(n);
        for (auto& x : t) x = static_cast<std::int64_t>(rng.below(2));
        for (std::size_t at = 0; at <= n; ++at) {  // at == n: every target 0 or 1
            std::vector<std::int64_t> v = t;
            if (at < n) v[at] = odd[rng.below(sizeof odd / sizeof odd[0])];
            CHECK_EQ(K::zeros_and_ones(v.data(), n), at == n);
            for (const int level : kt::vector_levels()) {
                CHECK_EQ(K::zeros_and_ones_at(level, v.data(), n), at == n);
                std::vector<std::uint8_t> got(n + 1, 7);  // one past the end: left alone
                K::rows_equal_to_one_at(level, v.data(), n, reinterpret_cast<bool*>(got.data()));
                for (std::size_t i = 0; i < n; ++i) CHECK_EQ(got[i], v[i] == 1 ? 1 : 0);
                CHECK_EQ(got[n], 7);
            }
        }
    }
}

}  // namespace
