// Precision reduction of numeric columns: decimals of a value, rounding at a precision, and the
// distinct-value statistics that decide when the reduction stops.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

// Decimals of x as Python writes it (shortest round-trip text): 0.25 -> 2, 1e-05 -> 5,
// 1.5e-07 -> 8, 3.0 -> 0, 1e+20 -> 0; infinities and NaN -> 0.
int decimals_of(double x);
// decimals_of(x) <= d, mostly without writing x out.
bool at_most_decimals(double x, int d);
// Largest decimals_of over the values (0 for none).
int max_decimals(const double* values, std::size_t n);
// Whether at_most_decimals(v, d) holds for every value.
bool all_at_most_decimals(const double* values, std::size_t n, int d);
// The same at a given instruction level (a VectorLevel the processor has, vector_levels.hpp); the
// function above uses vector_level(). Every level gives the same answer.
bool all_at_most_decimals_at(int level, const double* values, std::size_t n, int d);

// Rounds one value at precision p: p >= 0 like numpy.around(v, p); p < 0 multiplies by the
// floating-point 10**p (0.1, 0.01, ...), rounds half to even and multiplies by the whole 10**-p.
double round_at(double v, int p);
// round_at with the powers of ten taken once, for loops over many values: the same numbers.
class RoundAt {
public:
    explicit RoundAt(int p);
    // np_around for p >= 0, round_at's own form below.
    double operator()(double v) const {
        if (p_ >= 0) return half_even(v * scale_) / scale_;
        return half_even(v * down_) * up_;
    }
    // Every value of v[0..n) rounded in place: the same numbers, one loop per form of the rounding.
    void all(double* v, std::size_t n) const;
    // Every value of v[0..n) but NaN rounded in place (the same numbers), each NaN left as it is,
    // bit for bit.
    void present(double* v, std::size_t n) const;
    // The same from from[0..n) into to[0..n) (to may be from): NaN copied bit for bit.
    void present(const double* from, double* to, std::size_t n) const;
    // all and present at a given instruction level (a VectorLevel the processor has,
    // vector_levels.hpp); the forms above use vector_level(). Every level gives the same numbers.
    void all_at(int level, double* v, std::size_t n) const;
    void present_at(int level, const double* from, double* to, std::size_t n) const;
    // std::nearbyint in the default rounding mode, inline: below 2**52 adding and taking away
    // 2**52 leaves the nearest whole number (ties to even); from there on every double is whole.
    // The sign is put back so that -0.4 gives -0.0 as nearbyint does.
    static double half_even(double y) {
        constexpr double two52 = 4503599627370496.0;
        const double a = std::fabs(y);
        if (!(a < two52)) return y;  // whole already, infinite or NaN
        // (a + 2**52) - 2**52 is not a; only value-unsafe math (-ffast-math) would fold it.
        return std::copysign((a + two52) - two52, y);
    }

private:
    int p_;
    double scale_, down_, up_;
};

// decimals_of(x) == 0: x is whole, infinite or NaN. Inline and without a library call: a number
// is whole exactly when rounding it to the nearest whole number gives it back.
inline bool no_decimals(double x) { return std::isnan(x) || RoundAt::half_even(x) == x; }
// no_decimals of every value of v[0..n), all of them read (no exit on the first that fails).
bool all_no_decimals(const double* v, std::size_t n);
// The same at a given instruction level (a VectorLevel the processor has, vector_levels.hpp).
bool all_no_decimals_at(int level, const double* v, std::size_t n);

// In place over a buffer.
void round_all(double* values, std::size_t n, int p);

// Sum of the k largest entries (all of them when fewer), in long double.
long double top_sum(const double* shares, std::size_t n, std::size_t k);

}  // namespace tvx::kernels
