"""The model difference of the reject-inference loop.

`diff(best_clf, new_clf, X_best, X_prev)` compares the best model so far with the model of the
current iteration on one fixed set of records (the training and the reject-training rows): the best
model scores `X_best` (those records' WOE values under the best iteration's bins), the new model
`X_prev` (their WOE values under the previous iteration's bins). The difference is the mean absolute
gap between the two event probabilities over the records; smaller is better, 0 when both models
agree on every record. Rows where either probability is missing are left out; with no row left the
difference is not a number, which the loop never counts as an improvement.
"""

import numpy as np

from .Tool import predict_proba


def diff(best_clf, new_clf, X_best, X_prev):
    """Mean absolute difference of the event probabilities of two fitted stepwise models on the same
    records: `best_clf` (the best model so far) on its WOE table `X_best`, `new_clf` (this
    iteration's) on `X_prev`, the same rows under the previous iteration's bins. Rows where either
    probability is missing are left out. Returns a float, nan when no row is left; a different row
    count raises ValueError."""
    p_best = predict_proba(best_clf.estimator_, X_best)
    p_new = predict_proba(new_clf.estimator_, X_prev)
    if p_best.shape != p_new.shape:
        raise ValueError("the two WOE tables hold %d and %d rows" % (p_best.size, p_new.size))
    gap = np.abs(p_best - p_new)
    gap = gap[np.isfinite(gap)]
    if gap.size == 0:
        return float("nan")
    return float(gap.mean())
