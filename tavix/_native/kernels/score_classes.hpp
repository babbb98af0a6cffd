// The event and non-event weight of every distinct score: what the rank measures (AUC, KS) of a
// model's predictions are computed from.
#pragma once

#include <cstddef>
#include <vector>

namespace tvx::kernels {

// Per distinct score ascending (-0.0 and 0.0 one score, every NaN one score after all others),
// the sum of the weights of the event rows (truth exactly 1) and of the other rows, each added in
// row order from 0.0, as numpy's unique-and-bincount gives them. `weights` null: every weight 1.
void class_weights_by_score(const double* scores, const double* truths, const double* weights, std::size_t n,
                            std::vector<double>& pos, std::vector<double>& neg);

}  // namespace tvx::kernels
