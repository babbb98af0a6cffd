"""Categories: values as a series of their own, and the event rate of each category."""

import numpy as np
import pandas as pd

from . import tool


def to_series(values, name, index=None):
    """A new series of the values, never the caller's own object, so writing into it leaves the
    caller's data alone.

    A series keeps its own name (the given name when it has none) and, given `index`, is taken by
    those row labels when it holds each of them once, otherwise by position. Other values become
    a series under `name` on `index`. None gives 1 per label of `index` (a weight of 1 per record;
    as a target it makes every record an event).
    """
    if values is None:
        if index is None:
            return pd.Series([], dtype=float, name=name)
        return pd.Series(1.0, index=index, name=name)
    if isinstance(values, pd.Series):
        out_name = values.name if values.name is not None else name
        if index is None or values.index.equals(index):
            out = values.copy()
        elif values.index.is_unique and pd.Index(index).isin(values.index).all():
            out = values.loc[index].copy()
        else:
            out = pd.Series(values.to_numpy(copy=True), index=index)
        out.name = out_name
        return out
    if isinstance(values, (pd.Index, np.ndarray)):
        return pd.Series(np.array(values, copy=True), index=index, name=name)
    return pd.Series(values, index=index, name=name, copy=True)


def value_counts_weight_y(values, y=None, y_label=None, weight=None):
    """Per category: its event rate, in the column titled with the display text of "Event rate".

    Events and non-events are the target values 1 and 0, or the "event" and "unevent" values of
    the target-label mapping; the rate is the weighted share of events among the rows that are
    either (other target values, missing ones included, count in neither). Weights None count
    every row as 1. Rows are the categories in the order they first appear; missing values form
    a category of their own.

    `values`: the categories, one per row; `y`: the target over the same rows; `y_label`: the
    target-label mapping {"unevent": value, "event": value}, None for 0 and 1; `weight`: the rows'
    weights, or None. Returns the table, one row per category.
    """
    from .. import wording

    T = tool()
    values = values if isinstance(values, pd.Series) else pd.Series(values)
    index = values.index
    target = T.to_series(y, "__y", index)
    w = T.to_series(weight, "__w", index).astype(float)
    if y_label is None or (y_label["unevent"] == 0 and y_label["event"] == 1):
        event_value, unevent_value = 1, 0
    else:
        event_value, unevent_value = y_label["event"], y_label["unevent"]
    # nullable targets compare to NA where missing: such rows count in neither
    is_event = (target == event_value).to_numpy(dtype=bool, na_value=False)
    is_unevent = (target == unevent_value).to_numpy(dtype=bool, na_value=False) & ~is_event
    w_np = w.to_numpy()
    keys = pd.Series(values.to_numpy(), index=pd.RangeIndex(len(values)))
    events = pd.Series(np.where(is_event, w_np, 0.0)).groupby(keys, dropna=False, sort=False).sum()
    both = pd.Series(np.where(is_event | is_unevent, w_np, 0.0)).groupby(keys, dropna=False, sort=False).sum()
    with np.errstate(invalid="ignore", divide="ignore"):
        rate = events / both.where(both != 0)
    return pd.DataFrame({wording["Event rate"]: rate})
