// Rows of one variable grouped by (value, class): the form in which a tree fit on one feature with
// unit row weights sees the same data as on the rows themselves, at the cost of the distinct pairs.
// Plain arrays in and out: the callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

struct ValueClassGroups {
    std::vector<float> values;          // ascending
    std::vector<std::uint8_t> classes;  // 0 before 1 within a value
    std::vector<double> rows;           // rows of each pair, never 0
};

// Groups rows by (value, class 0/1); -0.0 and 0.0 are one value, as a comparison sees them.
// Values must not be NaN.
void group_value_class(const float* values, const std::uint8_t* classes, std::size_t n, ValueClassGroups& out);

// The same groups from rows already counted per value: values[0..n) ascending (repeats allowed,
// -0.0 and 0.0 equal), rows[i] rows of values[i] of which ones[i] are of class 1. Not for NaN.
void group_counted_values(const float* values, const double* rows, const double* ones, std::size_t n,
                          ValueClassGroups& out);

}  // namespace tvx::kernels
