/*
 * Each float32 is printed as its shortest round-trip decimal text and that text is parsed as a
 * double; when either step fails, the value is widened bit for bit instead.
 */
#include "kernels/float_decimal.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tvx::kernels {

void float32_as_decimal(const float* values, std::size_t n, double* out) {
    char text[64];
    for (std::size_t i = 0; i < n; ++i) {
        const float f = values[i];
        // NaN, infinities and zeros are widened directly, so -0.0 keeps its sign.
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

}  // namespace tvx::kernels
