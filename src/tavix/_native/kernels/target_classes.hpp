// A target column read as two classes: its event rows (target exactly 1), and whether every row
// is of one of the two (0 or 1). Four rows a step with AVX2 where the processor has it (vector_level()).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx::kernels {

// out[i] = targets[i] == 1, for i in [0, n).
void rows_equal_to_one(const std::int64_t* targets, std::size_t n, bool* out);

// Whether every one of targets[0..n) is 0 or 1.
bool zeros_and_ones(const std::int64_t* targets, std::size_t n);

// The two above at a given instruction level (a VectorLevel the processor has, vector_levels.hpp);
// they use vector_level(). Every level gives the same results.
void rows_equal_to_one_at(int level, const std::int64_t* targets, std::size_t n, bool* out);
bool zeros_and_ones_at(int level, const std::int64_t* targets, std::size_t n);

}  // namespace tvx::kernels
