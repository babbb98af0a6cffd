/*
 * Rounds like numpy.around: scale by a power of ten, round half to even under the default rounding
 * mode, then scale back.
 */
#include "kernels/numpy_round.hpp"

#include <cmath>

namespace tvx::kernels {

double np_around(double x, int decimals) {
    if (decimals >= 0) {
        double f = std::pow(10.0, decimals);
        return std::nearbyint(x * f) / f;
    }
    // For example, 1250 at -2 becomes 12.5, which rounds to 12 and then 1200.
    double f = std::pow(10.0, -decimals);
    return std::nearbyint(x / f) * f;
}

}  // namespace tvx::kernels
