"""Reject inference: event probabilities of a fitted stepwise model."""

import numpy as np


def predict_proba(estimator, X):
    """Event probabilities of a fitted statistical-model result (the `estimator_` of a stepwise
    regression) for the rows of the WOE table X, in X's row order, as a float array.

    X may hold more columns than the model uses: the model's variables are taken by name, in the
    order of its parameters, with the constant added when the model has one. A model variable that
    X lacks fails with the table's KeyError.

    `estimator`: the fitted statsmodels result (its params name the model's variables); `X`: the
    WOE table. Returns a numpy array of one probability per row."""
    params = estimator.params
    names = [name for name in params.index if name != "const"]
    exog = X[names].astype(float)
    if "const" in params.index:
        exog.insert(0, "const", 1.0, allow_duplicates=True)
    return np.asarray(estimator.predict(exog), dtype=float).ravel()
