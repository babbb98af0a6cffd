// The event and non-event weight of every distinct score: what the rank measures (AUC, KS) of a
// model's predictions are computed from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::kernels {

// Per distinct score ascending (-0.0 and 0.0 one score, every NaN one score after all others),
// the sum of the weights of the event rows (truth exactly 1) and of the other rows, each added in
// row order from 0.0, as numpy's unique-and-bincount gives them. `weights` null: every weight 1.
void class_weights_by_score(const double* scores, const double* truths, const double* weights, std::size_t n,
                            std::vector<double>& pos, std::vector<double>& neg);

// The same without weights in two halves, so that a caller may sort its own way between them.
// Each row is one item: its score key less a constant no larger than the smallest key (one
// constant for every row), shifted up one bit, with the row's class (1: truth exactly 1) in the
// lowest bit, written to items[0..n). False where the keys span more than half the key space
// (scores of both signs near the ends of the range, or negative ones with NaN): the items are then
// no use.
bool score_class_items(const double* scores, const double* truths, std::size_t n, std::uint64_t* items);
// From the items sorted ascending (equal scores in any order): per distinct score ascending, the
// event rows and the other rows.
void counts_of_sorted_items(const std::uint64_t* items, std::size_t n, std::vector<double>& pos,
                            std::vector<double>& neg);

}  // namespace tvx::kernels
