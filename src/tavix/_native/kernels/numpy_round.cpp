#include "kernels/numpy_round.hpp"

#include <cmath>

namespace tvx::kernels {

namespace {

// 10^d, exactly: every power up to 10^22 is a double, so the table holds what pow gives for them
// without a pow call per value.
double power_of_ten(int d) {
    static const double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    return d <= 22 ? exact[d] : std::pow(10.0, d);
}

}  // namespace

double np_around(double x, int decimals) {
    if (decimals >= 0) {
        double f = power_of_ten(decimals);
        return std::nearbyint(x * f) / f;
    }
    double f = power_of_ten(-decimals);
    return std::nearbyint(x / f) * f;
}

}  // namespace tvx::kernels
