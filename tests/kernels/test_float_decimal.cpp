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

namespace {

// `value` stored as Arrow stores a decimal of `width` bytes: two's complement, least significant
// byte first, sign-extended.
void put_integer(std::vector<unsigned char>& data, long long value, std::size_t width) {
    const auto bits = static_cast<unsigned long long>(value);
    for (std::size_t b = 0; b < width; ++b)
        data.push_back(b < 8 ? static_cast<unsigned char>(bits >> (8 * b)) : (value < 0 ? 0xff : 0x00));
}

double fixed_decimal(long long value, std::size_t width, int scale) {
    std::vector<unsigned char> data;
    put_integer(data, value, width);
    double out = 0.0;
    K::fixed_decimals_as_double(data.data(), width, 1, scale, &out);
    return out;
}

TEST_CASE(fixed_decimals_read_as_the_nearest_double) {
    // (integer, scale, the double Python's float(Decimal) gives), written out by hand; a product
    // of the integer and 10**-scale in doubles misses several of them by one unit
    const struct {
        long long m;
        int scale;
        double want;
    } cases[] = {
        {3, 1, 0.3},
        {732502255254, 5, 7325022.55254},
        {-413971524307, 5, -4139715.24307},
        {-494045008331, 5, -4940450.08331},
        {205345, 2, 2053.45},
        {0, 4, 0.0},
        {12, -2, 1200.0},
        {-1, 0, -1.0},
        {9007199254740993, 0, 9007199254740992.0},  // 2**53 + 1: the tie goes to the even neighbour
        {9007199254740995, 0, 9007199254740996.0},
        {9223372036854775807, 4, 922337203685477.5807},
        {-9223372036854775807 - 1, 30, -9.223372036854775808e-12},
        {1, 30, 1e-30},
    };
    for (std::size_t width : {8u, 16u, 32u}) {
        for (const auto& c : cases) CHECK_EQ(fixed_decimal(c.m, width, c.scale), c.want);
    }
    CHECK_EQ(fixed_decimal(-205345, 4, 2), -2053.45);
    CHECK_EQ(fixed_decimal(2147483647, 4, 9), 2.147483647);
}

TEST_CASE(fixed_decimals_beyond_64_bits) {
    // 10**38 - 1 (the largest decimal128 integer) at scale 10, and 2**255 - 1 at scale 0
    std::vector<unsigned char> data(16, 0);
    // 99999999999999999999999999999999999999 = 0x4B3B4CA85A86C47A098A223FFFFFFFFF
    const unsigned char max128[16] = {0xff, 0xff, 0xff, 0xff, 0x3f, 0x22, 0x8a, 0x09,
                                      0x7a, 0xc4, 0x86, 0x5a, 0xa8, 0x4c, 0x3b, 0x4b};
    std::copy(max128, max128 + 16, data.begin());
    double out = 0.0;
    K::fixed_decimals_as_double(data.data(), 16, 1, 10, &out);
    CHECK_EQ(out, 1e28);
    std::vector<unsigned char> wide(32, 0xff);
    wide[31] = 0x7f;
    K::fixed_decimals_as_double(wide.data(), 32, 1, 0, &out);
    CHECK_EQ(out, 5.78960446186581e76);
    K::fixed_decimals_as_double(wide.data(), 32, 1, 400, &out);  // the smallest subnormal double
    CHECK_EQ(out, 5e-324);
    K::fixed_decimals_as_double(wide.data(), 32, 1, 500, &out);  // below it
    CHECK_EQ(out, 0.0);
    K::fixed_decimals_as_double(wide.data(), 32, 1, -300, &out);  // beyond the largest one
    CHECK(std::isinf(out) && out > 0);
}

}  // namespace
