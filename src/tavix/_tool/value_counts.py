"""Value distributions: weighted counts and shares by distinct value."""

import numpy as np
import pandas as pd

from .. import _kernels
from . import tool


def value_counts_weight(values, weights=None):
    """(weighted counts, shares): series indexed by distinct value in ascending order, missing
    values as one entry of their own (last); shares are of the total weight (every row counting 1
    without weights). An empty input gives empty series."""
    T = tool()
    values = pd.Series(values) if not isinstance(values, pd.Series) else values
    if weights is None:
        counts = T._row_counts(values)
    else:
        w = T._aligned_weights(weights, values.index)
        wv = w.to_numpy()
        if T._sortable(values) and (wv == 1.0).all():
            # Compensated sums of ones are the row counts themselves.
            counts = T._row_counts(values)
        else:
            # Numbers are sorted inside the grouping (cheaper than re-ordering the counted series
            # afterwards; missing values still come last); other values are ordered afterwards.
            numeric = T._sortable(values)
            codes, uniques = pd.factorize(values, use_na_sentinel=False, sort=numeric)
            sums = _kernels.group_sums(codes, wv, len(uniques))
            counts = pd.Series(sums, index=pd.Index(uniques, name=values.name))
            if not numeric:
                counts = T._ascending(counts)
        counts.name = w.name
    total = counts.sum()
    shares = counts / total if total else counts * np.nan
    return counts, shares


def _row_counts(values):
    """Rows per distinct value as floats, ascending, missing values last; series named "count"
    like pandas' own value counts. Plain numeric columns are counted from one sort."""
    T = tool()
    if not T._sortable(values):
        return T._ascending(values.value_counts(dropna=False, sort=False)).astype(float)
    arr = values.to_numpy()
    ordered = np.sort(arr)
    # An ascending sort puts NaNs last, and searchsorted finds the first of them.
    present = int(np.searchsorted(ordered, np.nan)) if arr.dtype.kind == "f" else len(ordered)
    head = ordered[:present]
    starts = np.flatnonzero(np.concatenate(([True], head[1:] != head[:-1]))) if present else np.zeros(0, np.intp)
    rows = np.diff(np.append(starts, present)).astype(float)
    keys = head[starts]
    if arr.dtype.kind == "f" and present:
        # 0.0 and -0.0 are one value; it is shown as the one that comes first in the column.
        at = np.searchsorted(head, 0.0)
        if at < present and head[at] == 0.0:
            first_zero = arr[np.argmax(arr == 0.0)]
            keys = keys.copy()
            keys[np.searchsorted(keys, 0.0)] = first_zero
    if present < len(ordered):
        keys = np.append(keys, np.nan)
        rows = np.append(rows, float(len(ordered) - present))
    return pd.Series(rows, index=pd.Index(keys, name=values.name), name="count")


def _sortable(values):
    """True for a column of plain numpy integers or floats."""
    return isinstance(values.dtype, np.dtype) and values.dtype.kind in "iuf"


def _ascending(counts):
    """Counts in ascending order of their values, missing values last; values that cannot be
    ordered among each other keep the order in which they first appear."""
    try:
        return counts.sort_index(na_position="last", kind="stable")
    except TypeError:
        return counts


def _ascending_mixed(counts):
    """Counts in ascending order of their values, missing values last. Where numbers meet texts
    (the integer codes of a categorical variable beside its special values, read from a file as
    text) the numbers come first, then the other values by their text, each group ascending."""
    try:
        return counts.sort_index()
    except TypeError:
        pass
    keys = counts.index
    missing = np.asarray(keys.isna())
    # one look per distinct value, not per row
    number = np.array([isinstance(k, (int, float, np.number)) and not isinstance(k, (bool, np.bool_))
                       for k in keys], dtype=bool)
    places = np.arange(len(keys))
    numbers = places[number & ~missing]
    others = places[~number & ~missing]
    numbers = numbers[np.argsort(np.array([float(keys[i]) for i in numbers]), kind="stable")]
    others = others[np.argsort(np.array([str(keys[i]) for i in others], dtype=object), kind="stable")]
    return counts.iloc[np.concatenate([numbers, others, places[missing]]).astype(np.intp)]


def _aligned_weights(weights, index):
    """Weights as a float series on `index`: a series is taken by row label when both sides label
    each row once and the weights hold every label, otherwise weights pair with values by position."""
    if (isinstance(weights, pd.Series) and not weights.index.equals(index) and index.is_unique
            and weights.index.is_unique and index.isin(weights.index).all()):
        return weights.reindex(index).astype(float)
    return pd.Series(np.asarray(weights, dtype=float), index=index)
