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


def parse_spec_group(label):
    """The value set of a special-value group label such as "{-999,None}" or "{'A','B'}".

    Members are literals only: signed numbers, None, True/False and quoted texts; anything else
    raises ValueError. None stands for missing values.
    """
    text = str(label).strip()
    if len(text) < 2 or text[0] != "{" or text[-1] != "}":
        raise ValueError("not a special-value group: %r" % (label,))
    return _parse_literal_members(text[1:-1], label)


def _parse_literal_members(body, label):
    members = []
    i, n = 0, len(body)
    while True:
        while i < n and body[i].isspace():
            i += 1
        if i >= n:
            if members:
                raise ValueError("empty member in special-value group %r" % (label,))
            return members
        if body[i] in "'\"":
            quote = body[i]
            j = i + 1
            chars = []
            while j < n and body[j] != quote:
                if body[j] == "\\" and j + 1 < n:
                    j += 1
                chars.append(body[j])
                j += 1
            if j >= n:
                raise ValueError("unbalanced quote in special-value group %r" % (label,))
            members.append("".join(chars))
            i = j + 1
        else:
            j = body.find(",", i)
            j = n if j < 0 else j
            token = body[i:j].strip()
            members.append(_literal_token(token, label))
            i = j
        while i < n and body[i].isspace():
            i += 1
        if i >= n:
            return members
        if body[i] != ",":
            raise ValueError("malformed special-value group %r" % (label,))
        i += 1


def _literal_token(token, label):
    if token == "None":
        return None
    if token == "True":
        return True
    if token == "False":
        return False
    digits = token.lstrip("+-")
    if digits and (digits[0].isdigit() or digits[0] == "."):
        try:
            return int(token)
        except ValueError:
            pass
        try:
            return float(token)
        except ValueError:
            pass
    raise ValueError("special-value group %r holds %r, which is not a literal" % (label, token))


def _group_values(label):
    values = parse_spec_group(label)
    return [v for v in values if v is not None], (None in values) or ("None" in str(label))


def is_spec_value(value, spec_value):
    """True when the value lies in a group of the list; a missing value lies in "{None}"."""
    missing = value is None or (isinstance(value, float) and math.isnan(value)) or value is pd.NA
    for label in spec_value:
        members, has_none = _group_values(label)
        if missing:
            if has_none:
                return True
            continue
        for m in members:
            try:
                if value == m:
                    return True
            except TypeError:
                continue
    return False


def _spec_mask(values, spec_value):
    """Boolean mask of the values (a series or an index) that some group of the list claims."""
    values = pd.Series(values) if not isinstance(values, pd.Series) else values
    mask = np.zeros(len(values), dtype=bool)
    missing = values.isna().to_numpy()
    for label in spec_value:
        members, has_none = _group_values(label)
        if has_none:
            mask |= missing
        if members:
            mask |= values.isin(members).to_numpy()
    return mask


def _spec_None(values, spec_value):
    """A new list: the groups of `spec_value`, plus "{None}" when the values hold a missing value
    that no group claims. The given list is never changed."""
    spec = list(spec_value)
    values = pd.Series(values) if not isinstance(values, pd.Series) else values
    has_none = any(_group_values(label)[1] for label in spec)
    if not has_none and bool(values.isna().any()):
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
    """Number of decimals of one number as Python writes it (0 for whole numbers)."""
    if x is None or (isinstance(x, float) and not math.isfinite(x)):
        return 0
    text = repr(float(x)) if not isinstance(x, (int, np.integer)) else str(int(x))
    if "e" in text or "E" in text:
        mantissa, exponent = text.lower().split("e")
        frac = len(mantissa.split(".")[1].rstrip("0")) if "." in mantissa else 0
        return max(0, frac - int(exponent))
    if "." not in text:
        return 0
    return len(text.split(".")[1].rstrip("0"))


# ============================================================================ categories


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
