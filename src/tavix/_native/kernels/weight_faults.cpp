#include "weight_faults.hpp"

#include <cmath>

namespace tvx::kernels {

WeightFaults weight_faults(const double* w, std::size_t n) {
    WeightFaults f;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = w[i];
        if (std::isnan(v)) {
            ++f.missing;
        } else if (std::isinf(v)) {
            ++f.infinite;  // -inf counts here, not as negative: the fix differs
        } else if (v < 0.0) {
            if (f.negative++ == 0) f.first_negative = v;
        }
    }
    return f;
}

}  // namespace tvx::kernels
