"""Model measures of tavix: AUC, KS, R², the scorer table used to compare models, and the
variance inflation factors of a set of variables.

Scorers take (y_true, y_pred, sample_weight=None, **kw) and return one number, larger is better.
The event is the target value 1 (True counts as 1). Weights given as a series are matched to
`y_true` by row label, so a scorer can be handed the weights of more rows than it scores.
"""

import numpy as np
import pandas as pd

from tavix import _kernels


def _aligned(y_true, y_pred, sample_weight, ones=True):
    """(truths, predictions, weights) as float arrays of equal length; weights all 1 when none (None
    where `ones` is false: the caller counts rows itself)."""
    yt = np.asarray(y_true, dtype=float).ravel()
    yp = np.asarray(y_pred, dtype=float).ravel()
    if yt.shape != yp.shape:
        raise ValueError("y_true and y_pred differ in length: %d and %d" % (yt.size, yp.size))
    if sample_weight is None:
        w = np.ones_like(yt) if ones else None
    elif isinstance(sample_weight, pd.Series) and isinstance(y_true, pd.Series):
        w = sample_weight.loc[y_true.index].to_numpy(dtype=float)
    else:
        w = np.asarray(sample_weight, dtype=float).ravel()
        if w.shape != yt.shape:
            raise ValueError("sample_weight has %d values for %d rows" % (w.size, yt.size))
    return yt, yp, w


def _class_weights_by_score(y_true, y_pred, sample_weight):
    """Per distinct prediction (ascending): event weight and non-event weight."""
    yt, yp, w = _aligned(y_true, y_pred, sample_weight, ones=False)
    # one stable sort of the predictions: each score's weights are summed in row order
    return _kernels.class_weights_by_score(yp, yt, w)


def AUC(y_true, y_pred, sample_weight=None):
    """Area under the ROC curve (ties count one half). 0.5 when the rows hold only one class or
    none: the predictions then separate nothing.

    `y_true`: the target, 1 for an event and 0 for a non-event; `y_pred`: the scores, higher for
    likelier events; `sample_weight`: the rows' weights, or None for 1 each. Returns a float."""
    pos, neg = _class_weights_by_score(y_true, y_pred, sample_weight)
    auc = _kernels.auc_of_class_weights(pos, neg)
    return _auc_of_class_weights(pos, neg) if auc is None else auc


def _auc_of_class_weights(pos, neg):
    """AUC from the event and non-event weights per distinct prediction (ascending, float arrays);
    the native finish gives the same number where every weight and sum is finite."""
    total_pos, total_neg = pos.sum(), neg.sum()
    if total_pos <= 0 or total_neg <= 0:
        return 0.5
    neg_below = np.cumsum(neg) - neg
    return float(np.sum(pos * (neg_below + 0.5 * neg)) / (total_pos * total_neg))


def KS(y_true, y_pred, sample_weight=None):
    """Kolmogorov-Smirnov statistic: the largest gap between the cumulative event and non-event
    shares over the prediction thresholds. 0 when the rows hold only one class or none.

    `y_true`: the target, 1 for an event and 0 for a non-event; `y_pred`: the scores, higher for
    likelier events; `sample_weight`: the rows' weights, or None for 1 each. Returns a float."""
    return _ks_of_class_weights(*_class_weights_by_score(y_true, y_pred, sample_weight))


def _ks_of_class_weights(pos, neg):
    """KS from the event and non-event weights per distinct prediction (ascending, float arrays);
    the shape suggestion hands over the weights it counted itself."""
    total_pos, total_neg = pos.sum(), neg.sum()
    if total_pos <= 0 or total_neg <= 0:
        return 0.0
    gap = np.abs(np.cumsum(pos) / total_pos - np.cumsum(neg) / total_neg)
    return float(gap.max())


def R2(y_true, y_pred, sample_weight=None):
    """Coefficient of determination, weighted when weights are given (nan for a constant target).

    `y_true`: the observed values; `y_pred`: the predictions; `sample_weight`: the rows' weights,
    or None for 1 each. Returns a float."""
    yt, yp, w = _aligned(y_true, y_pred, sample_weight)
    if yt.size == 0 or w.sum() <= 0:
        return float("nan")
    mean = np.sum(w * yt) / w.sum()
    total = np.sum(w * (yt - mean) ** 2)
    if total == 0:
        return float("nan")
    return float(1.0 - np.sum(w * (yt - yp) ** 2) / total)


def _roc_auc(y_true, y_pred, sample_weight=None, **kw):
    return AUC(y_true, y_pred, sample_weight=sample_weight)


def _ks(y_true, y_pred, sample_weight=None, **kw):
    return KS(y_true, y_pred, sample_weight=sample_weight)


def _r2(y_true, y_pred, sample_weight=None, **kw):
    return R2(y_true, y_pred, sample_weight=sample_weight)


SCORERS = {"roc_auc": _roc_auc, "ks": _ks, "r2": _r2}


def VIF(X):
    """Variance inflation factor of every column of X (no constant column; an intercept is always
    included in the auxiliary regressions): one row per variable, column "VIF Factor".

    A column that the others explain exactly (or a constant column) gets inf; rows with missing
    values are left out; a single column gets 1. Rows run from the largest factor down; equal
    factors keep the column order.
    """
    X = pd.DataFrame(X)
    values = X.dropna().to_numpy(dtype=float)
    if values.shape[0]:
        values = values - values.mean(axis=0)
    return _vif_of_centred(values, X.columns)


def _vif_of_centred(values, columns):
    """VIF's table from its rows already centred: float64, rows x columns in column-major order (the
    order a table's to_numpy gives), with no missing value. The stepwise search hands its own
    centred copy of the design's columns here, without building the table first."""
    # One pass over the rows: every auxiliary regression is solved on the centred cross products.
    gram = values.T @ values
    n_cols = gram.shape[0]
    out = np.empty(n_cols)
    for j in range(n_cols):
        total = gram[j, j]
        if total <= 0:
            out[j] = np.inf
            continue
        others = [k for k in range(n_cols) if k != j]
        if others:
            g_oo = gram[np.ix_(others, others)]
            g_oj = gram[others, j]
            coef = np.linalg.lstsq(g_oo, g_oj, rcond=None)[0]
            ssr = total - g_oj @ coef
        else:
            ssr = total
        out[j] = np.inf if ssr <= total * 1e-10 else total / ssr
    table = pd.DataFrame({"VIF Factor": out}, index=columns)
    return table.sort_values("VIF Factor", ascending=False, kind="mergesort", na_position="last")


_OWN_VIF = VIF


def _corr_and_vif(table, cols):
    """(table[cols].corr(), VIF(table[cols])), the report's two measures of the model variables,
    with one float64 copy of the columns between them where two or three would be made: the copy is
    correlated, then centred in place for VIF. Both tables are those of the calls they stand for, to
    the last bit.

    The copy is laid out as VIF's own reading of table[cols] lays out its rows, a column after the
    other, which it is for a table of one row-ordered float64 block, as the flow's WOE tables are;
    the means and cross products sum in that order. Any other table, a table with missing values,
    or a VIF replaced on this module takes the two calls themselves."""
    if not isinstance(table, pd.DataFrame):
        return table[cols].corr(), VIF(table[cols])
    head = table.iloc[:0][cols]  # the selection's columns as table[cols] names them; raises as it does
    positions = table.columns.get_indexer(head.columns) if table.columns.is_unique else None
    values = None
    if VIF is _OWN_VIF and positions is not None and _one_float_block(table):
        values = np.empty((len(table), len(positions)), order="F")
        for j, position in enumerate(positions):
            column = table.iloc[:, position].to_numpy()
            if pd.isna(column).any():  # VIF leaves such rows out: the calls themselves do that
                values = None
                break
            values[:, j] = column
    if values is None:
        return table[cols].corr(), VIF(table[cols])
    corr = pd.DataFrame(values, index=table.index, columns=head.columns, copy=False).corr()
    if values.shape[0]:
        np.subtract(values, values.mean(axis=0), out=values)
    return corr, _vif_of_centred(values, head.columns)


def _one_float_block(table):
    """True when the table holds its columns in one float64 block, the columns along its rows
    (pandas' usual layout); False where that cannot be told."""
    blocks = getattr(getattr(table, "_mgr", None), "blocks", None)
    if blocks is None or len(blocks) != 1:
        return False
    block = getattr(blocks[0], "values", None)
    return isinstance(block, np.ndarray) and block.dtype == np.float64 and block.ndim == 2 and block.flags.c_contiguous
