#include "kernels/ks_finish.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kernels/numpy_sum.hpp"

namespace tvx::kernels {

namespace {

// numpy's sums of the event and of the non-event weights; false where a weight or a sum is not finite.
bool finite_totals(const double* pos, const double* neg, std::size_t n, double& total_pos, double& total_neg) {
    for (std::size_t s = 0; s < n; ++s)
        if (!std::isfinite(pos[s]) || !std::isfinite(neg[s])) return false;
    total_pos = numpy_sum(pos, n);
    total_neg = numpy_sum(neg, n);
    return std::isfinite(total_pos) && std::isfinite(total_neg);
}

}  // namespace

bool ks_of_class_weights(const double* pos, const double* neg, std::size_t n, double& ks) {
    double total_pos, total_neg;
    if (!finite_totals(pos, neg, n, total_pos, total_neg)) return false;
    if (total_pos <= 0 || total_neg <= 0) {
        ks = 0.0;
        return true;
    }
    double cum_pos = 0.0, cum_neg = 0.0, largest = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
        // a running sum starts at its first value (not 0 + it: the sign of a zero stays)
        cum_pos = s ? cum_pos + pos[s] : pos[s];
        cum_neg = s ? cum_neg + neg[s] : neg[s];
        const double gap = std::fabs(cum_pos / total_pos - cum_neg / total_neg);
        if (!std::isfinite(gap)) return false;
        largest = std::max(largest, gap);  // a gap is never below 0, so the first one is kept as it is
    }
    ks = largest;
    return true;
}

bool auc_of_class_weights(const double* pos, const double* neg, std::size_t n, double& auc) {
    double total_pos, total_neg;
    if (!finite_totals(pos, neg, n, total_pos, total_neg)) return false;
    if (total_pos <= 0 || total_neg <= 0) {
        auc = 0.5;
        return true;
    }
    // Left uninitialised: every term is written before the sum reads it.
    std::unique_ptr<double[]> terms(new double[n]);
    double cum_neg = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
        cum_neg = s ? cum_neg + neg[s] : neg[s];
        // one rounding per operation, as numpy's element-wise steps round: below, half, inner, term
        const double below = cum_neg - neg[s];
        const double half = 0.5 * neg[s];
        const double inner = below + half;
        terms[s] = pos[s] * inner;
        if (!std::isfinite(terms[s])) return false;
    }
    const double sum = numpy_sum(terms.get(), n), product = total_pos * total_neg;
    if (!std::isfinite(sum) || !std::isfinite(product)) return false;
    auc = sum / product;
    return true;
}

}  // namespace tvx::kernels
