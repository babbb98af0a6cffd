#include "kernels/float_decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tvx::kernels {

void float32_as_decimal(const float* values, std::size_t n, double* out) {
    char text[64];
    for (std::size_t i = 0; i < n; ++i) {
        const float f = values[i];
        if (!std::isfinite(f) || f == 0.0f) {
            out[i] = static_cast<double>(f);
            continue;
        }
        // to_chars without a precision writes the shortest text that reads back as f.
        auto written = std::to_chars(text, text + sizeof text, f);
        double d = static_cast<double>(f);
        if (written.ec == std::errc()) {
            auto read = std::from_chars(text, written.ptr, d);
            if (read.ec != std::errc()) d = static_cast<double>(f);
        }
        out[i] = d;
    }
}

namespace {

// 10**k for k = 0 ... 22: every one of them a double exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kExactIntegers = std::uint64_t{1} << 53;

// The magnitude of one stored integer in 32-bit limbs, least significant first; `negative` its sign.
std::size_t magnitude_limbs(const unsigned char* at, std::size_t width, std::uint32_t* limbs, bool& negative) {
    const std::size_t n = width / 4;
    for (std::size_t k = 0; k < n; ++k) {
        limbs[k] = static_cast<std::uint32_t>(at[4 * k]) | static_cast<std::uint32_t>(at[4 * k + 1]) << 8 |
                   static_cast<std::uint32_t>(at[4 * k + 2]) << 16 | static_cast<std::uint32_t>(at[4 * k + 3]) << 24;
    }
    negative = (at[width - 1] & 0x80) != 0;
    if (negative) {  // two's complement: invert and add one
        std::uint64_t carry = 1;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t v = static_cast<std::uint64_t>(~limbs[k]) + carry;
            limbs[k] = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
    }
    std::size_t used = n;
    while (used > 0 && limbs[used - 1] == 0) --used;
    return used;
}

// The decimal digits of a magnitude (the limbs are consumed), most significant first.
std::string decimal_digits(std::uint32_t* limbs, std::size_t used) {
    std::string reversed;
    while (used > 0) {
        std::uint64_t rest = 0;
        for (std::size_t k = used; k-- > 0;) {
            const std::uint64_t v = rest << 32 | limbs[k];
            limbs[k] = static_cast<std::uint32_t>(v / 1000000000u);
            rest = v % 1000000000u;
        }
        while (used > 0 && limbs[used - 1] == 0) --used;
        for (int d = 0; d < 9 && (used > 0 || rest > 0); ++d) {
            reversed.push_back(static_cast<char>('0' + rest % 10));
            rest /= 10;
        }
    }
    if (reversed.empty()) reversed.push_back('0');
    return std::string(reversed.rbegin(), reversed.rend());
}

double fixed_decimal_as_double(const unsigned char* at, std::size_t width, int scale) {
    std::uint32_t limbs[8];
    bool negative = false;
    const std::size_t used = magnitude_limbs(at, width, limbs, negative);
    const std::uint64_t low = used == 0 ? 0 : used == 1 ? limbs[0] : static_cast<std::uint64_t>(limbs[1]) << 32 | limbs[0];
    double magnitude;
    if (used <= 2 && low <= kExactIntegers && scale >= -22 && scale <= 22) {
        // Both operands exact: the one rounding of the division (or product) is the nearest double.
        const double m = static_cast<double>(low);
        magnitude = scale >= 0 ? m / kExactPowersOfTen[scale] : m * kExactPowersOfTen[-scale];
    } else {
        // The decimal text read correctly rounded; beyond the range of doubles it reads as infinity
        // or zero, as Python's float() of the Decimal does.
        const std::string text = decimal_digits(limbs, used) + "e" + std::to_string(-static_cast<long>(scale));
        auto read = std::from_chars(text.data(), text.data() + text.size(), magnitude);
        if (read.ec == std::errc::result_out_of_range) magnitude = std::strtod(text.c_str(), nullptr);
    }
    return negative ? -magnitude : magnitude;
}

}  // namespace

void fixed_decimals_as_double(const unsigned char* data, std::size_t width, std::size_t n, int scale, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = fixed_decimal_as_double(data + i * width, width, scale);
}

}  // namespace tvx::kernels
