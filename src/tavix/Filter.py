"""Variable filters of the modelling flow.

`Filters(flow, fore=False)` judges every binned variable of the training data set by the filters
that the settings name and returns the results as three attributes:

* `col_indices`: indicator -> series of its values by variable. An indicator is named by what it
  measures and the data set it was measured on, e.g. ``"IV[train]"``;
* `filtered_cols`: variable -> reason text, one line per failed filter,
  ``"IV < 0.02 [train]"`` (pre-filter lines start with ``"[fore]"``);
* `filters_middle_data`: intermediate tables (the WOE correlation matrices of ``big_corr``).

Settings read from the flow object:

* `fore_filters` (with ``fore=True``, on the equal-frequency bins of step 2) and `filters` (on the
  optimal bins of step 5): mapping filter name -> threshold (None takes the default below).
  Pre-filters are only ``big_homogeneity``, ``small_iv`` and ``big_miss``: a variable failing them
  on the equal-frequency bins fails them on the optimal bins too.
* `filter_data_names`: filter name -> list of data-set names it is evaluated on (default: the
  training data set; for ``big_psi`` every other data set and for ``big_ivCoV`` every data set, both
  without the reject data). A data set is looked up under the data uses in nest order.
* `user_save`, `user_set`: variables the user keeps or fixes (see `user_save`, `user_set`).

Filters (indicator, failing direction, default threshold):

=================  ==============  =====  =======================================================
big_miss           missing rate    >      0.95   weighted share of missing values
big_homogeneity    homogeneity     >      0.95   largest share of one bin
small_iv           IV              <      0.02   information value of the variable (its total, read
                                                 once: every bin row of a table repeats it)
big_psi            PSI             >      0.1    bin shares of the data set against the training set
big_ivCoV          IV CoV          >      0.5    standard deviation over mean of the IV across the
                                                 data sets (one value over all of them)
big_corr           corr            >      0.7    largest absolute WOE correlation with a kept variable
                                                 of higher training IV (run last, on the survivors)
=================  ==============  =====  =======================================================

The variable filter also values the indicators of the pre-filters (without removing anything by
them), so the flow can merge the pre-filter results into its own.

The reject-inference flow passes `is_rej` true: its statistics hold the synthesized data set
"__synData" alone, which then stands in for the training data set.
"""

import math

import numpy as np
import pandas as pd

from . import _records
from .Bins import bins_stats_to_IV
from ._filter_table import FILTERS as _FILTERS  # filter name -> (indicator, failing direction, default threshold)
from ._filter_table import FORE_FILTERS
from ._kernels import earlier_label_of

SYN_DATA_NAME = "__synData"

_FORE_PREFIX = "[fore]"
USER_SAVE_TEXT = "kept by the user (user_save)"
USER_SET_TEXT = "fixed by the user (user_set)"

# A share of zero in the stability index is replaced by this, as the WOE does with zero counts.
_PSI_FLOOR = 0.001


def _label(key):
    from . import wording

    return wording[key]


def _threshold(name, value):
    if value is None:
        return _FILTERS[name][2]
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError("the threshold of the filter %s must be a number, not %r" % (name, value))
    return value


def _locate(nest, name):
    """The entry of data set `name` in a nest keyed by data use, the first use holding it."""
    for use, per_use in nest.items():
        if name in per_use:
            return use, per_use[name]
    raise ValueError("no data set named %r to evaluate the filters on" % (name,))


def _read(flow, nest, name):
    """_locate, noting that the filters judge the variables on data set `name` (a step that ran them
    learned from it)."""
    use, entry = _locate(nest, name)
    _records.note_data(flow, use, name)
    return use, entry


def _data_names(flow, name, train, all_names):
    chosen = (getattr(flow, "filter_data_names", None) or {}).get(name)
    if chosen:
        return list(chosen)
    if name == "big_psi":
        return [n for n in all_names if n != train]
    if name == "big_ivCoV":
        return list(all_names)
    return [train]


def _per_variable(values, variables):
    """Indicator values by variable, labelled by Python objects under every pandas (newer pandas
    would give text labels a dtype of its own)."""
    return pd.Series(values, index=pd.Index(variables, dtype=object), dtype=float)


def _stat_indicator(stat_map, variables, column, how):
    values = {}
    for var in variables:
        table = stat_map.get(var)
        if table is None or column not in table.columns:
            values[var] = np.nan
        else:
            values[var] = float(getattr(table[column], how)())
    return _per_variable(values, variables)


def _iv(stat_map, variables):
    """Each variable's information value. A statistics table repeats the variable's total IV on
    every bin row, so it is read once per variable, never added up over the rows."""
    tables = {var: stat_map[var] for var in variables
              if stat_map.get(var) is not None and "IV" in stat_map[var].columns and len(stat_map[var])}
    return _per_variable(bins_stats_to_IV(tables).reindex(variables), variables)


def _iv_undefined(stat_map, variables):
    """True when the data set's IV is undefined for every variable it measures: a data set of one
    class (no events, or no non-events) has no WOE and IV to judge a variable by."""
    tables = [stat_map[var] for var in variables
              if stat_map.get(var) is not None and "IV" in stat_map[var].columns and len(stat_map[var])]
    return bool(tables) and all(math.isnan(float(t["IV"].iloc[0])) for t in tables)


def _left_out(flow, nest, name, names, variables):
    """`names` without the data sets whose IV is undefined, each left out with a printed line. A data
    set left out is still read: once it holds both classes the filter judges on it."""
    kept = []
    for data_name in names:
        if _iv_undefined(_read(flow, nest, data_name)[1], variables):
            print(_label("3105") % (name, data_name))
        else:
            kept.append(data_name)
    return kept


def _missing_rate(flow, use, name, variables):
    X, _, w = flow._get_Xyw(use, name)[:3]
    present = [v for v in variables if v in X.columns]
    missing = X[present].isna()
    if w is None:
        rate = missing.mean()
    else:
        w = w.astype(float)
        rate = missing.mul(w, axis=0).sum() / w.sum()
    return _per_variable(rate.reindex(variables), variables)


def _is_interval(label):
    return isinstance(label, str) and label.strip()[:1] in ("[", "(")


def _members(bin_):
    return bin_ if isinstance(bin_, list) else [bin_]


def _train_member_of(train_members, labels):
    """Each interval member text of `labels` (a data set's bins) mapped to the training member it
    stands for, by the rule the scorer and the flows match widened labels with (the same text, else
    the one training interval it differs from only at a widened outer bound). Members with no such
    training interval keep their own text."""
    train = sorted(train_members)
    own = sorted({m.strip() for b in labels for m in _members(b) if _is_interval(m)})
    return {m: (train[k] if k >= 0 else m) for m, k in zip(own, earlier_label_of(own, train))}


def _bin_keys(labels, train_labels=None):
    """The identity of each bin of one statistics table, in row order: the training set's bin it
    is, whatever the data set holds.

    Widening a trained bin list over a data set moves only its outermost closed bounds out to the
    data (and may append "{None}"), so one bin can carry different label texts on two data sets:
    "[7855,18424]" on the training set and "[7855,19134]" on a set reaching further. Such a label
    is matched to the training interval that keeps its other bound; which intervals are outermost
    is read from the training bins, never from the bins a data set happens to hold. Combine bins
    are identified by the set of their members.

    Missing values that the training set has no bin for are scored in one training bin, and a data
    set holding them shows that bin joined with "{None}" (["[7855,18424]", "{None}"]): such a row
    is the training bin it joins, counting its rows and the missing ones, as the scores do."""
    own = train_labels is None
    train_labels = labels if own else train_labels
    train_members = {m.strip() for b in train_labels for m in _members(b) if _is_interval(m)}
    mapping = _train_member_of(train_members, labels)

    def member_key(m):
        return mapping[m.strip()] if _is_interval(m) else m

    def bin_key(b):
        return frozenset(member_key(m) for m in b) if isinstance(b, list) else member_key(b)

    keys = [bin_key(b) for b in labels]
    if own or any("None" in str(m) for b in train_labels for m in _members(b)):
        return keys
    train_keys = set(_bin_keys(list(train_labels)))
    for k, b in enumerate(labels):
        rest = [m for m in b if m != "{None}"] if isinstance(b, list) else []
        if not rest or len(rest) == len(b):
            continue
        joined = bin_key(rest[0]) if len(rest) == 1 else bin_key(rest)
        if joined in train_keys:
            keys[k] = joined
    return keys


def _shares_by_bin(table, bins, distr, train_table=None):
    shares = {}
    train_labels = None if train_table is None else list(train_table[bins])
    for key, share in zip(_bin_keys(list(table[bins]), train_labels), table[distr].to_numpy(dtype=float)):
        shares[key] = shares.get(key, 0.0) + share
    return shares


def _psi(train_map, stat_map, variables, distr):
    values = {}
    bins = _label("Bins")
    for var in variables:
        if var not in train_map or var not in stat_map:
            values[var] = np.nan
            continue
        expected = _shares_by_bin(train_map[var], bins, distr)
        actual = _shares_by_bin(stat_map[var], bins, distr, train_map[var])
        keys = list(expected) + [k for k in actual if k not in expected]
        e = np.maximum(np.array([expected.get(k, 0.0) for k in keys], dtype=float), _PSI_FLOOR)
        a = np.maximum(np.array([actual.get(k, 0.0) for k in keys], dtype=float), _PSI_FLOOR)
        values[var] = float(np.sum((a - e) * np.log(a / e)))
    return _per_variable(values, variables)


def _iv_cov(ivs):
    """Coefficient of variation (standard deviation over mean) of each variable's IV across data sets."""
    table = pd.concat(ivs, axis=1)
    mean = table.mean(axis=1)
    std = table.std(axis=1, ddof=0)
    return (std / mean).where(mean > 0).astype(float)


def _abs_corr(frame):
    """Absolute Pearson correlations between the columns of a frame (as floats), as
    `DataFrame.corr` gives them. WOE frames hold no missing values, so one product of the centred columns does
    (about 50 times faster on a thousand columns, and closer to the exact values); pandas' pairwise
    handling runs only where a value is missing or infinite."""
    values = frame.to_numpy(dtype=float)
    k = values.shape[1]
    if len(values) < 2 or not np.isfinite(values).all():
        return frame.astype(float).corr().abs()
    with np.errstate(divide="ignore", invalid="ignore"):
        corr = np.abs(np.corrcoef(values, rowvar=False)).reshape(k, k)
    # A column correlates with itself exactly, where the product of its scalings may round off 1
    # (the report shows this matrix).
    np.fill_diagonal(corr, 1.0)
    # A constant column correlates with nothing (pandas gives NaN); rounding in its mean must not
    # turn that into a number.
    constant = (values == values[0]).all(axis=0)
    corr[constant, :] = np.nan
    corr[:, constant] = np.nan
    return pd.DataFrame(corr, index=frame.columns, columns=frame.columns)


def _fails(value, op, threshold):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return False
    return value > threshold if op == ">" else value < threshold


class Filters:
    """Runs the filters of the flow's settings (the pre-filters with `fore`; the reject-inference
    flow's with `is_rej`); see the module."""

    def __init__(self, flow, fore=False, is_rej=False):
        self.fore = bool(fore)
        self.col_indices = {}
        self.filtered_cols = {}
        self.filters_middle_data = {}

        if self.fore:
            settings = dict(flow.fore_filters or {})
            unknown = [n for n in settings if n not in FORE_FILTERS]
            if unknown:
                raise ValueError("%s is not a pre-filter (accepted: %s)" % (unknown[0], ", ".join(FORE_FILTERS)))
            nest = flow.freqbins_stat
            valued_only = {}
        else:
            settings = dict(flow.filters or {})
            unknown = [n for n in settings if n not in _FILTERS]
            if unknown:
                raise ValueError("%s is not a filter (accepted: %s)" % (unknown[0], ", ".join(_FILTERS)))
            nest = flow.optbins_stat
            valued_only = {n: t for n, t in (flow.fore_filters or {}).items() if n in FORE_FILTERS and n not in settings}

        # The reject-inference flow bins and judges its synthesized data set alone.
        train = SYN_DATA_NAME if is_rej else flow.train_data_name
        _, train_map = _read(flow, nest, train)
        variables = list(train_map)
        # Stability is judged against the applicants a model scores, so rejected ones are left out.
        all_names = [n for use, per_use in nest.items() if use != "rejData" for n in per_use]
        thresholds = {n: _threshold(n, t) for n, t in {**settings, **valued_only}.items()}
        reasons = {}

        def judge(values, indicator, op, threshold, where):
            for var, value in values.items():
                if _fails(value, op, threshold):
                    line = "%s%s %s %s [%s]" % (_FORE_PREFIX if self.fore else "", indicator, op, threshold, where)
                    reasons.setdefault(var, []).append(line)

        removed = set()
        for name in [n for n in _FILTERS if n in thresholds]:
            indicator, op, _ = _FILTERS[name]
            threshold = thresholds[name]
            judging = name in settings
            names = _data_names(flow, name, train, all_names)
            if name in ("small_iv", "big_ivCoV"):
                names = _left_out(flow, nest, name, names, variables)
            if name == "big_ivCoV":
                maps = [_read(flow, nest, n)[1] for n in names]
                values = _iv_cov([_iv(m, variables) for m in maps]) if maps else _per_variable(np.nan, variables)
                where = ",".join(str(n) for n in names)
                self.col_indices["%s[%s]" % (indicator, where)] = values
                if judging:
                    judge(values, indicator, op, threshold, where)
                removed.update(reasons)
                continue
            for data_name in names:
                use, stat_map = _read(flow, nest, data_name)
                if name == "big_corr":
                    values = self._correlation(flow, use, data_name, variables, removed, train_map, threshold)
                elif name == "big_miss":
                    values = _missing_rate(flow, use, data_name, variables)
                elif name == "big_homogeneity":
                    values = _stat_indicator(stat_map, variables, _label("Distribution"), "max")
                elif name == "small_iv":
                    values = _iv(stat_map, variables)
                else:
                    values = _psi(train_map, stat_map, variables, _label("Distribution"))
                self.col_indices["%s[%s]" % (indicator, data_name)] = values
                if judging:
                    judge(values, indicator, op, threshold, data_name)
            removed.update(reasons)
        self.filtered_cols = {var: "\n".join(reasons[var]) for var in variables if var in reasons}

    def _correlation(self, flow, use, data_name, variables, removed, train_map, threshold):
        """Largest absolute WOE correlation of each variable with a kept variable of higher IV;
        variables already removed by other filters are left out (NaN)."""
        woe = flow.woes[use][data_name]
        candidates = [v for v in variables if v not in removed and v in woe.columns]
        iv = _iv(train_map, candidates).fillna(-np.inf)
        order = list(iv.sort_values(ascending=False, kind="stable").index)
        corr = _abs_corr(woe[order]) if order else pd.DataFrame()
        self.filters_middle_data.setdefault("big_corr", {})[data_name] = corr
        values = _per_variable(np.nan, variables)
        # Rows and columns of the matrix are `order` itself: work on positions, not labels.
        matrix = corr.to_numpy()
        kept = []
        for i, var in enumerate(order):
            row = matrix[i, kept]
            value = float(np.nanmax(row)) if kept and not np.isnan(row).all() else 0.0
            values[var] = value
            if not value > threshold:
                kept.append(i)
        return values


def _binned(flow):
    """Variables with optimal bins on the training data set (those a model can use)."""
    bins = getattr(flow, "train_optbins", None)
    return set(bins) if bins is not None else None


def _keep(flow, names, text):
    binned = _binned(flow)
    for var in names or []:
        if binned is not None and var not in binned:
            continue  # removed before the optimal binning: it has no WOE to keep
        flow.filtered_cols.pop(var, None)
        flow.used_cols[var] = text


def user_save(flow):
    """Variables of the setting `user_save` are kept whatever the filters say (their reasons are
    dropped). `flow`: the flow after its filters ran (its `filtered_cols` and `used_cols` are
    updated in place). Returns None."""
    _keep(flow, flow.user_save, USER_SAVE_TEXT)


def user_set(flow, is_rej=False):
    """Variables of `user_set` make up the model: they are kept like `user_save` and recorded as
    fixed. `is_rej` (the reject-inference flow) changes nothing here."""
    _keep(flow, flow.user_set, USER_SET_TEXT)


def user_del(flow):
    """No setting names variables to delete: the filters' results of `flow` stand. Returns None."""
    return None


def user_del_groups(flow, is_rej=False):
    """No setting names variable groups to delete: the filters' results of `flow` stand, in either
    flow (`is_rej`: the reject-inference flow). Returns None."""
    return None


def user_save_groups(flow, is_rej=False):
    """No setting names variable groups to keep: the filters' results of `flow` stand, in either
    flow (`is_rej`: the reject-inference flow). Returns None."""
    return None
