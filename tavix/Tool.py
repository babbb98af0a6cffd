"""Helper operations shared by the tavix modules: data files, value distributions, special values,
target coding and regression helpers.

Nothing here evaluates text as code: special-value group labels are read by a literal-only parser,
and data folders are read as CSV or Parquet, never unpickled.
"""

import math

import numpy as np
import pandas as pd

# ============================================================================ data files


# ============================================================================ special values and distributions
# One matcher and one literal-only group parser, shared with the Cutter module (native kernels).

from tavix import _kernels  # noqa: E402


def parse_spec_group(label):
    """The value set of a special-value group label such as "{-999,None}" or "{'A','B'}", as a list.

    Members are literals only: signed numbers, None, True/False and quoted texts; anything else
    raises ValueError. None stands for missing values.
    """
    return _kernels.parse_spec_group(label)


def is_spec_value(value, spec_value):
    """True when the value lies in a group of the list; a missing value lies in a group whose
    label names None ("{None}", "{-1000,None}")."""
    return _kernels.is_spec_value(value, spec_value)


def _spec_mask(values, spec_value):
    """Boolean mask (numpy) of the values (a series, an index or a list) that a group claims."""
    return _kernels.spec_mask(values, spec_value)


def _spec_None(values, spec_value):
    """A new list: the groups of `spec_value`, plus "{None}" when the values (a series or an index)
    hold a missing value that no group claims. The given list is never changed."""
    spec = list(spec_value)
    if not _kernels.spec_claims_missing(spec) and _kernels.has_missing(values):
        spec.append("{None}")
    return spec


def _spec_del(ser, spec_value):
    """The series restricted to the values that lie in no group of the list, labels kept."""
    return ser[~_spec_mask(ser, spec_value)]


def value_counts_weight(values, weights=None):
    """(weighted counts, shares): series indexed by distinct value, missing values as an entry of
    their own; shares are of the total weight (every row counting 1 without weights)."""
    values = pd.Series(values) if not isinstance(values, pd.Series) else values
    if weights is None:
        counts = values.value_counts(dropna=False, sort=False).astype(float)
    else:
        w = pd.Series(np.asarray(weights, dtype=float), index=values.index)
        counts = w.groupby(values, dropna=False, sort=False).sum()
    total = counts.sum()
    shares = counts / total if total else counts * np.nan
    return counts, shares


def get_decimals(x):
    """Number of decimals of one number as Python writes it: 0.25 -> 2, 1e-05 -> 5, 3.0 -> 0.
    Integers, infinities and NaN have 0."""
    if isinstance(x, (bool, np.bool_, int, np.integer)):
        return 0
    return _kernels.decimals_of(float(x))


# ============================================================================ categories


# ============================================================================ regression helpers
