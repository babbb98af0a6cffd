// A float32 value read as its shortest decimal: the double of the decimal text, for every value
// whose text is known, and unchanged for zeros, infinities and NaN.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "check.hpp"
#include "kernels/float_decimal.hpp"

namespace {

namespace K = tvx::kernels;

TEST_CASE(float32_reads_as_the_decimal_it_prints_as) {
    // decimals written out by hand with the double each stands for
    const std::vector<std::pair<float, double>> cases = {
        {0.7f, 0.7}, {0.1f, 0.1}, {-2.5f, -2.5}, {123456.7f, 123456.7}, {1e-7f, 1e-7},
        {3.4e38f, 3.4e38}, {0.30000001f, 0.3}, {16777216.0f, 16777216.0}, {1e-45f, 1e-45},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.first);
    std::vector<double> out(in.size());
    K::float32_as_decimal(in.data(), in.size(), out.data());
    for (std::size_t i = 0; i < cases.size(); ++i) CHECK_EQ(out[i], cases[i].second);
}

TEST_CASE(float32_special_values_keep_their_value) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> in = {0.0f, -0.0f, inf, -inf, std::nanf("")};
    std::vector<double> out(in.size());
    K::float32_as_decimal(in.data(), in.size(), out.data());
    CHECK(out[0] == 0.0 && !std::signbit(out[0]));
    CHECK(out[1] == 0.0 && std::signbit(out[1]));
    CHECK(out[2] == std::numeric_limits<double>::infinity());
    CHECK(out[3] == -std::numeric_limits<double>::infinity());
    CHECK(std::isnan(out[4]));
}

TEST_CASE(float32_decimal_reads_back_as_the_same_float) {
    // every value: the double rounds back to the very float it was read from
    std::vector<float> in;
    for (int k = -3000; k <= 3000; ++k) in.push_back(static_cast<float>(k) * 0.013f);
    std::vector<double> out(in.size());
    K::float32_as_decimal(in.data(), in.size(), out.data());
    for (std::size_t i = 0; i < in.size(); ++i) CHECK_EQ(static_cast<float>(out[i]), in[i]);
}

}  // namespace
