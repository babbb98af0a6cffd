"""Decimals of a number as Python writes it."""

import numpy as np

from .. import _kernels


def get_decimals(x):
    """Number of decimals of one number `x` as Python writes it: 0.25 -> 2, 1e-05 -> 5, 3.0 -> 0.
    Integers, infinities and NaN have 0. Returns an int."""
    if isinstance(x, (bool, np.bool_, int, np.integer)):
        return 0
    return _kernels.decimals_of(float(x))
