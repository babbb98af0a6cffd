"""Helper operations shared by the tavix modules: data files, value distributions, special values,
target coding and regression helpers.

Nothing here evaluates text as code: special-value group labels are read by a literal-only parser,
and data folders are read as CSV or Parquet, never unpickled.
"""

import os

import numpy as np
import pandas as pd

# ============================================================================ data files

# Separators that a CSV export may use instead of the comma, and how a message names them.
_OTHER_SEPARATORS = {";": "';'", "\t": "tabs", "|": "'|'"}
_TITLE_SHOWN = 60  # characters of a one-column title that a message quotes


def _read_csv(path):
    from . import wording

    try:
        # pandas renames a repeated column title to "name.1", which would then pass for a variable
        # of its own: the titles are looked at as written first (an empty file fails in the reader
        # below).
        if os.path.getsize(path):
            titles = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False).iloc[0]
            seen = set()
            for title in titles:
                if title and title in seen:
                    raise ValueError(wording["1627"] % (path, title, title))
                seen.add(title)
            # A file written with another separator reads as one column whose title holds them all.
            if len(titles) == 1:
                for sep, name in _OTHER_SEPARATORS.items():
                    if sep in titles.iloc[0]:
                        title = titles.iloc[0]
                        shown = title if len(title) <= _TITLE_SHOWN else title[:_TITLE_SHOWN] + "..."
                        raise ValueError(wording["1641"] % (path, repr(shown), name))
        return pd.read_csv(path)
    except UnicodeDecodeError as e:
        # The reader decodes in chunks, so its position is not the file's: find the byte again.
        with open(path, "rb") as fh:
            raw = fh.read()
        try:
            raw.decode("utf-8")
            at, byte = None, e.object[e.start:e.start + 1]
        except UnicodeDecodeError as whole:
            at, byte = whole.start, raw[whole.start:whole.start + 1]
        line = raw.count(b"\n", 0, at) + 1 if at is not None else "?"
        raise ValueError(wording["1640"] % (path, "0x" + byte.hex(), line)) from None


# File endings read as data, by reader. Anything else in a data folder (pickles included) is
# skipped: a data folder may come from anywhere, and unpickling would run its code.
_DATA_READERS = {
    ".csv": lambda path: _plain_text(_read_csv(path), np.nan),
    ".parquet": lambda path: _plain_text(pd.read_parquet(path), None),
    ".pq": lambda path: _plain_text(pd.read_parquet(path), None),
}


def _is_inferred_text(dtype):
    """The text dtype that newer pandas infers for text read from files (missing values nan)."""
    if not isinstance(dtype, pd.StringDtype):
        return False
    na = getattr(dtype, "na_value", None)
    return isinstance(na, float) and na != na


def _plain_text(frame, missing):
    """Text columns and column names as Python objects, whichever pandas read them, so that a data
    folder gives the same tables, bins and statistics everywhere. `missing` is what the reader has
    always given for a missing text (nan from CSV, None from Parquet)."""
    if _is_inferred_text(frame.columns.dtype):
        frame.columns = frame.columns.astype(object)
    for pos, dtype in enumerate(frame.dtypes):
        if _is_inferred_text(dtype):
            frame.isetitem(pos, _text_objects(frame.iloc[:, pos], missing))
    return frame


def _text_objects(col, missing):
    """The text column as Python objects, one object per distinct text: converting each row on its
    own would give every row a string of its own, many times the memory of the column, and pages
    that every worker process forked from the flow copies as soon as it reads the column."""
    codes, uniques = pd.factorize(col)
    objects = np.empty(len(uniques) + 1, dtype=object)
    objects[:-1] = uniques.astype(object)
    objects[-1] = missing  # code -1, a missing value
    return pd.Series(objects[codes], index=col.index, name=col.name, dtype=object)


def load_all_files(path):
    """Every data file of a folder: a mapping data-set name -> data table.

    CSV (".csv") and Parquet (".parquet", ".pq") files are read, in file-name order; each data set
    is named by its file name without the ending and gets a fresh RangeIndex. Hidden files, sub
    folders and files of other kinds are skipped; nothing is ever unpickled. Two files with the same
    name but different endings are an error rather than one silently replacing the other, and so is
    a CSV file that repeats a column title. A folder path of None or a folder that does not exist
    is an error.
    """
    if path is None:
        raise ValueError("no data folder given (the folder path is None)")
    folder = os.fspath(path)
    if not os.path.isdir(folder):
        if os.path.exists(folder):
            raise NotADirectoryError("data folder %r is not a folder" % (folder,))
        raise FileNotFoundError("data folder %r does not exist" % (folder,))
    datas = {}
    sources = {}
    for file_name in sorted(os.listdir(folder)):
        if file_name.startswith("."):
            continue
        full = os.path.join(folder, file_name)
        stem, ending = os.path.splitext(file_name)
        reader = _DATA_READERS.get(ending.lower())
        if reader is None or not os.path.isfile(full):
            continue
        if stem in datas:
            raise ValueError("data folder %r holds two data sets named %r: %r and %r"
                             % (folder, stem, sources[stem], file_name))
        datas[stem] = reader(full).reset_index(drop=True)
        sources[stem] = file_name
    return datas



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
    """(weighted counts, shares): series indexed by distinct value in ascending order, missing
    values as one entry of their own (last); shares are of the total weight (every row counting 1
    without weights). An empty input gives empty series."""
    values = pd.Series(values) if not isinstance(values, pd.Series) else values
    if weights is None:
        counts = _row_counts(values)
    else:
        w = _aligned_weights(weights, values.index)
        wv = w.to_numpy()
        if _sortable(values) and (wv == 1.0).all():
            # Compensated sums of ones are the row counts themselves.
            counts = _row_counts(values)
        else:
            # Numbers are sorted inside the grouping (cheaper than re-ordering the counted series
            # afterwards; missing values still come last); other values are ordered afterwards.
            numeric = _sortable(values)
            codes, uniques = pd.factorize(values, use_na_sentinel=False, sort=numeric)
            sums = _kernels.group_sums(codes, wv, len(uniques))
            counts = pd.Series(sums, index=pd.Index(uniques, name=values.name))
            if not numeric:
                counts = _ascending(counts)
        counts.name = w.name
    total = counts.sum()
    shares = counts / total if total else counts * np.nan
    return counts, shares


def _row_counts(values):
    """Rows per distinct value as floats, ascending, missing values last; series named "count"
    like pandas' own value counts. Plain numeric columns are counted from one sort."""
    if not _sortable(values):
        return _ascending(values.value_counts(dropna=False, sort=False)).astype(float)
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


def _aligned_weights(weights, index):
    """Weights as a float series on `index`: a series is taken by row label when both sides label
    each row once and the weights hold every label, otherwise weights pair with values by position."""
    if (isinstance(weights, pd.Series) and not weights.index.equals(index) and index.is_unique
            and weights.index.is_unique and index.isin(weights.index).all()):
        return weights.reindex(index).astype(float)
    return pd.Series(np.asarray(weights, dtype=float), index=index)


def get_decimals(x):
    """Number of decimals of one number as Python writes it: 0.25 -> 2, 1e-05 -> 5, 3.0 -> 0.
    Integers, infinities and NaN have 0."""
    if isinstance(x, (bool, np.bool_, int, np.integer)):
        return 0
    return _kernels.decimals_of(float(x))


# ============================================================================ categories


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
    """
    from . import wording

    values = values if isinstance(values, pd.Series) else pd.Series(values)
    index = values.index
    target = to_series(y, "__y", index)
    w = to_series(weight, "__w", index).astype(float)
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


# ============================================================================ binning helpers


class _Bin_Path:
    """One path of the optimal-bin search: its node list `path`, the sum of the information values
    of its bins `sum_iv` and the event rate of its last bin `last_y_mean`.

    A record is made once and never changed (its fields cannot be reassigned); it hashes by
    identity, so the search can keep records in a set while each holds its own node list.
    """

    __slots__ = ("path", "sum_iv", "last_y_mean")

    def __init__(self, path, sum_iv=0, last_y_mean=None):
        object.__setattr__(self, "path", path)
        object.__setattr__(self, "sum_iv", sum_iv)
        object.__setattr__(self, "last_y_mean", last_y_mean)

    def __setattr__(self, name, value):
        raise AttributeError("a path record is not changed after it is made")

    def __delattr__(self, name):
        raise AttributeError("a path record is not changed after it is made")

    def __reduce__(self):
        return (_Bin_Path, (self.path, self.sum_iv, self.last_y_mean))

    def __repr__(self):
        return "_Bin_Path(%r, %r, %r)" % (self.path, self.sum_iv, self.last_y_mean)


# ============================================================================ regression helpers


def trans_y(y, y_label):
    """1 for the target value that `y_label` names "event", 0 for the one it names "unevent".

    Any other value raises ValueError: a target that is neither outcome must not be fitted as one.
    """
    if y == y_label["event"]:
        return 1
    if y == y_label["unevent"]:
        return 0
    from . import wording

    raise ValueError(wording["1190"] % (y, y_label))


_GROUP_WORD = "group"


def get_gsplit_gindex(X_group_format):
    """(separator, position) of the group in a variable name, read from a format text such as
    "group_var" (group first, split by "_") or "var.x.group" (group third, split by ".").

    The format is words split by one separator character; the word "group" marks the position.
    """
    text = str(X_group_format)
    seps = [ch for ch in text if not (ch.isalnum() or ch == "_")] or (["_"] if "_" in text else [])
    seps = list(dict.fromkeys(seps))
    if len(seps) != 1:
        from . import wording

        raise ValueError(wording["1191"] % (X_group_format,))
    gsplit = seps[0]
    words = text.split(gsplit)
    if words.count(_GROUP_WORD) != 1:
        from . import wording

        raise ValueError(wording["1191"] % (X_group_format,))
    return gsplit, words.index(_GROUP_WORD)


def parse_x_group(name, gsplit, gindex):
    """The group of a variable name: its part at position `gindex` when split by `gsplit`; none
    when the name has no separator or too few parts."""
    parts = str(name).split(gsplit)
    if len(parts) < 2 or gindex >= len(parts):
        return None
    return parts[gindex]


# ============================================================================ search results


def parse_dict_col(record):
    """A parameter record (mapping of parameter name to value) as a Series indexed by name, so that
    `Series.apply(parse_dict_col)` over a column of records gives one column per parameter.

    The values are held as objects, so a whole-number parameter beside a fractional one keeps its
    own type: the table built by the apply then types each column by its own values."""
    return pd.Series(dict(record), dtype=object)


# ============================================================================ reject inference


def predict_proba(estimator, X):
    """Event probabilities of a fitted statistical-model result (the `estimator_` of a stepwise
    regression) for the rows of the WOE table X, in X's row order, as a float array.

    X may hold more columns than the model uses: the model's variables are taken by name, in the
    order of its parameters, with the constant added when the model has one. A model variable that
    X lacks fails with the table's KeyError."""
    params = estimator.params
    names = [name for name in params.index if name != "const"]
    exog = X[names].astype(float)
    if "const" in params.index:
        exog.insert(0, "const", 1.0, allow_duplicates=True)
    return np.asarray(estimator.predict(exog), dtype=float).ravel()
