// numpy's rounding of one double, for kernels and helpers alike.
#pragma once

namespace tvx::kernels {

// numpy.around(x, decimals): scale by 10^d, round half to even, unscale (for d < 0: divide by
// 10^-d, round, multiply back).
double np_around(double x, int decimals);

}  // namespace tvx::kernels
