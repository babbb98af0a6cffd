// The KS statistic and the AUC from the event and non-event weights per distinct score, as
// tavix.Index's scorers finish them, to the last bit.
#pragma once

#include <cstddef>

namespace tvx::kernels {

// pos[0..n) and neg[0..n): the event and non-event weights of each score, scores ascending. Sets
// `ks` to the largest gap between the cumulative event and non-event shares (numpy's sums and
// running sums), 0 when either total is not above 0. False, `ks` unset, when a weight, a sum or a
// gap is not finite: numpy would then warn or carry NaN, which the caller leaves to the scorer.
bool ks_of_class_weights(const double* pos, const double* neg, std::size_t n, double& ks);

// The AUC from the same weights as tavix.Index's AUC finishes it, to the last bit: each score's
// event weight times the non-event weight below it plus half its own (numpy's running sum), summed
// as numpy sums and divided by the product of the totals; 0.5 when either total is not above 0.
// False, `auc` unset, when a weight, a sum or a term is not finite (left to the scorer).
bool auc_of_class_weights(const double* pos, const double* neg, std::size_t n, double& auc);

}  // namespace tvx::kernels
