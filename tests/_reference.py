"""A plain reference of the numeric core, written from the definitions with numpy and pandas only.

Slow and short on purpose: each function reads as its definition, so a fault shared by the
package's fast and slow paths (label parsing, widening, the bin keys of the stability index)
shows up as a difference from these.
"""

import ast
import collections
import math
import re

import numpy as np
import pandas as pd

FLOOR = 0.001  # a count (or share) of zero counts as this in WOE, IV and PSI


# ---------------------------------------------------------------- labels and the cut


def is_missing(v):
    """None, NaN (of any float width) and pandas' own missing value."""
    return v is None or v is pd.NA or (isinstance(v, (float, np.floating)) and math.isnan(v))


def interval(label):
    """(first char, first bound, second bound, last char) of an interval label."""
    comma = label.index(",")
    return label[0], float(label[1:comma]), float(label[comma + 1:-1]), label[-1]


def is_interval(label):
    return label[:1] in ("[", "(")


def group_values(label):
    """The values of a special-value group such as "{-997,None}"."""
    return set(ast.literal_eval("[" + label[1:-1] + "]"))


def ascending(labels):
    """The first interval whose bounds differ decides; a list without one counts as ascending."""
    for label in labels:
        if is_interval(label):
            _, a, b, _ = interval(label)
            if a != b:
                return b > a
    return True


def sort_key(label, asc=True):
    """Intervals stand by their first bound whatever its bracket, a closed one before an open one
    on the same bound (in either direction); everything else after them."""
    if not is_interval(label):
        return (math.inf, not asc)
    return (interval(label)[1], (label[0] == "(") == asc)


def holds(label, x, asc):
    first, a, b, last = interval(label)
    if not asc:
        x, a, b = -x, -a, -b
    lower = x >= a if first == "[" else x > a
    upper = x <= b if last == "]" else x < b
    return lower and upper


def cut(values, labels):
    """(bin of every value, list after widening) for a list of labels (intervals, special-value
    groups and combine bins, lists of those): groups claim first, then the outermost closed bounds
    move out to the extremes of what is left, missing values no group holds get "{None}",
    intervals claim the rest (first in bound order wins). A combine bin is one bin: its values get
    the (widened) list. A value no bin holds gets None."""
    out, new, _ = _cut(values, labels)
    return out, new


def given_bins(values, labels):
    """The bin of the given list (before widening) that holds every value; "{None}" for a missing
    value no group holds, None for a value no bin holds."""
    out, new, given = _cut(values, labels)
    before = dict(zip(map(str, new), given))
    return [before.get(str(label), label) for label in out]


def _text(value):
    """A widened bound as the data write it: digits for whole-number types, else str(float)."""
    if isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    return str(float(value))


def _cut(values, labels):
    values = list(values)
    out = [None] * len(values)
    missing = [is_missing(v) for v in values]
    # members in list order, each with the position of its bin
    members = [(m, k) for k, b in enumerate(labels) for m in (b if isinstance(b, list) else [b])]
    for label, _ in members:
        if label.startswith("{"):
            group = group_values(label)
            for i, v in enumerate(values):
                if out[i] is None and ((missing[i] and "None" in label) or (not missing[i] and v in group)):
                    out[i] = label
    asc = ascending([m for m, _ in members])
    order = sorted(range(len(members)), key=lambda k: sort_key(members[k][0], asc), reverse=not asc)
    texts = [members[k][0] for k in order]
    left = [v for i, v in enumerate(values) if out[i] is None and not missing[i]]
    inner = [k for k, label in enumerate(texts) if is_interval(label)]
    if inner and left:
        lo, hi = min(left), max(left)
        low_end, high_end = (lo, hi) if asc else (hi, lo)
        f = texts[inner[0]]
        first, a, _, _ = interval(f)
        if first == "[" and (a > low_end if asc else a < low_end):
            texts[inner[0]] = "[" + _text(low_end) + f[f.index(","):]
        last_label = texts[inner[-1]]
        _, _, b, last = interval(last_label)
        if last == "]" and (b < high_end if asc else b > high_end):
            texts[inner[-1]] = last_label[:last_label.index(",") + 1] + _text(high_end) + "]"
    # the bins with their widened members, in the order their first member now stands
    bins = {}
    for text, k in zip(texts, order):
        member, at = members[k]
        if isinstance(labels[at], list):
            bin_ = bins.setdefault(at, list(labels[at]))
            bin_[labels[at].index(member)] = text
        else:
            bins[at] = text
    bin_of = {text: bins[members[k][1]] for text, k in zip(texts, order)}
    bin_of.update({members[k][0]: bins[members[k][1]] for k in order if members[k][0].startswith("{")})
    new, given = [], []
    for k in order:
        at = members[k][1]
        if not any(at == seen for seen in given):
            given.append(at)
            new.append(bins[at])
    given = [labels[at] for at in given]
    if any(missing[i] and out[i] is None for i in range(len(values))):
        new.append("{None}")
        given.append("{None}")
        out = ["{None}" if missing[i] and o is None else o for i, o in enumerate(out)]
        bin_of["{None}"] = "{None}"
    for i, v in enumerate(values):
        if out[i] is None:
            out[i] = next((text for text in texts if is_interval(text) and holds(text, v, asc)), None)
    return [None if o is None else bin_of[o] for o in out], new, given


# ---------------------------------------------------------------- bin statistics


def woe(e, E, u, U):
    e, E, u, U = (FLOOR if v == 0 else v for v in (e, E, u, U))
    ratio = (e / E) / (u / U)
    return math.log(ratio) if ratio > 0 else math.nan


def iv_part(e, E, u, U):
    e, E, u, U = (FLOOR if v == 0 else v for v in (e, E, u, U))
    return (e / E - u / U) * woe(e, E, u, U)


def _share(part, total):
    """part / total, both numpy floats: a data set whose weights are all 0 shows NaN shares (0/0),
    as the package shows them, without numpy's warning about that division."""
    with np.errstate(invalid="ignore"):
        return part / total


def bins_stats(labels, y, w):
    """Per bin label: (quantity, distribution, unevent, event, event rate, woe) and the IV.

    The quantity is the display count (rounded per distinct weight value); every rate, share, WOE
    and IV comes from the unrounded weighted sums. Rows with a missing target weigh in the total
    only. A data set holding one class only (no event weight, or no non-event weight among the
    rows with a target) has no WOE and no IV: both are NaN."""
    df = pd.DataFrame({"label": list(labels), "y": np.asarray(y, dtype=float), "w": np.asarray(w, dtype=float)})
    total = df["w"].sum()
    events = (df["w"] * df["y"]).fillna(0).sum()
    non_events = (df["w"] * (1 - df["y"].fillna(0))).sum()  # a missing target counts as a non-event
    one_class = events == 0 or (df["w"] * (1 - df["y"])).sum() == 0  # pandas' sum skips missing targets
    table, iv = {}, (math.nan if one_class else 0.0)
    for label, rows in df.groupby("label", sort=False):
        known = rows[rows["y"].notna()]
        quantity = sum(np.around(len(g) * wv) for wv, g in known.groupby("w"))
        weighted = known["w"].sum()
        e = (known["w"] * known["y"]).sum()
        u = (known["w"] * (1 - known["y"])).sum()
        bin_woe = math.nan if one_class else woe(e, events, u, non_events)
        part = iv_part(e, events, u, non_events)
        if not one_class and math.isfinite(part):
            iv += part
        table[label] = (quantity, _share(weighted, total), u, e, e / (weighted or 0.0001), bin_woe)
    return table, iv


def bins_shares(labels, w):
    """Per bin label, for a data set without a target: (quantity, share), the quantity the weighted
    count cut towards zero to a whole number, the share its part of the total weight."""
    df = pd.DataFrame({"label": list(labels), "w": np.asarray(w, dtype=float)})
    total = df["w"].sum()
    return {label: (math.trunc(rows["w"].sum()), _share(rows["w"].sum(), total))
            for label, rows in df.groupby("label", sort=False)}


# ---------------------------------------------------------------- stability index


def psi(expected, actual):
    """PSI of two mappings bin -> share; a bin missing on one side has share 0 there, and a share
    of 0 counts as FLOOR."""
    total = 0.0
    for key in list(expected) + [k for k in actual if k not in expected]:
        e = max(expected.get(key, 0.0), FLOOR)
        a = max(actual.get(key, 0.0), FLOOR)
        total += (a - e) * math.log(a / e)
    return total


# ---------------------------------------------------------------- scorecard


def card_points(woes, coef, intercept, base_points, base_event_rate, pdo):
    """Points of every bin: woes maps variable -> list of bin WOEs, coef variable -> coefficient."""
    B = pdo / math.log(2)
    A = base_points + B * math.log(base_event_rate / (1 - base_event_rate))
    share = (A - B * intercept) / len(coef)
    return {v: [float(np.around(-B * x * coef[v] + share)) for x in woes[v]] for v in coef}


def scores(card, X, joins=None):
    """Points of every row and variable (a card maps variable -> {bin label: points}), and the
    total per row; rows keep their labels. `joins` maps a variable to the bin its unclaimed
    missing values join (`missing_join`); without, they score as no bin."""
    points = {}
    for var, table in card.items():
        values = X[var].astype(object).tolist()
        labels = category_bins(values, list(table)) if is_category_list(table) else given_bins(values, list(table))
        joined = (joins or {}).get(var)
        if joined is not None:
            labels = [joined if label == "{None}" else label for label in labels]
        points[var] = [table.get(label, min(table.values())) for label in labels]
    frame = pd.DataFrame(points, index=X.index)
    return frame, frame.sum(axis=1)


# ---------------------------------------------------------------- categories


def is_category_list(labels):
    return any(isinstance(label, str) and label.startswith("<") for label in labels)


def number_spelled(text):
    """The finite number a text spells in the labels' grammar (sign, digits, point, exponent), or None."""
    if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", text.strip()):
        return None
    x = float(text)
    return x if math.isfinite(x) else None


def category_bins(values, labels, wildcard="**"):
    """The category bin of every value: the first bin naming the value's text, or, for a number,
    the first bin naming its text or a member equal to it as a number; a text spelling a number
    that no other text of the values spells, named by no bin, takes the first bin with a member
    equal to that number. Else the bin holding the wildcard, else None. A missing value
    belongs to the first special-value group that holds None, else to the wildcard's bin; every
    text is a category ("None", "nan", "NA" too)."""
    def members(label):
        plain = label[1:-1].split(",")
        if not label.startswith("{"):
            return plain
        try:
            literal = group_values(label)
        except (ValueError, SyntaxError):
            return plain
        return [m for m in plain if not (None in literal and m.strip() == "None")] + \
            [m for m in literal if isinstance(m, str)]

    named = [(label, members(label)) for label in labels]
    none_group = next((label for label in labels if label.startswith("{") and None in group_values(label)), None)
    wild = next((label for label, names in named if wildcard in names), None)
    spellings = collections.Counter(number_spelled(v) for v in set(values) if isinstance(v, str))

    def first_equal_number(x):
        return next((label for label, names in named
                     if any(number_spelled(m) == x for m in names if number_spelled(m) is not None)), None)

    out = []
    for v in values:
        if is_missing(v):
            out.append(none_group or wild)
            continue
        by_text = next((label for label, names in named if str(v).strip() in names), None)
        found = by_text
        if isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_)):
            by_number = first_equal_number(float(v))
            if by_number is not None and (found is None or labels.index(by_number) < labels.index(found)):
                found = by_number
        elif isinstance(v, str) and found is None:
            x = number_spelled(v)
            if x is not None and spellings[x] == 1:
                found = first_equal_number(x)
        out.append(found if found is not None else wild)
    return out


def bin_of_rows(values, labels, joined=None):
    """The bin of every value under a trained bin list of either kind (the list as saved). With
    `joined` (a bin label), missing values of a numeric variable that no bin of the list claims
    but "{None}" take that bin instead."""
    if is_category_list(labels):
        return category_bins(values, labels)
    out = cut(values, labels)[0]
    return out if joined is None else [joined if b == "{None}" else b for b in out]


def joined_label(label):
    """The bin that a training bin (its label text; a combine bin as Python shows the list) and the
    missing values joining it form, as a list: its members, then "{None}"."""
    members = ast.literal_eval(label) if label.startswith("['") else [label]
    return members + ["{None}"]


def bin_order_key(bin_):
    """The place of a bin (a label or a combine bin, a list of labels) among a table's rows: a
    combine bin stands at its first member in bound order."""
    return min(sort_key(m) for m in bin_) if isinstance(bin_, list) else sort_key(bin_)


def missing_join(table):
    """Where a training table (bin label text -> (woe, event rate), in bin order) puts missing
    values it has no bin for: the first bin of the largest event rate; None when it has one."""
    if any(label.startswith("{") and None in group_values(label) for label in table):
        return None
    largest = max(rate for _, rate in table.values())
    return next(label for label, (_, rate) in table.items() if rate == largest)


# ---------------------------------------------------------------- WOE of the rows


def woe_of_rows(values, labels, table):
    """The WOE every value takes under the training statistics `table` (label text -> (woe, event
    rate), in the table's bin order) and the trained list `labels`; missing values go where
    `missing_join` says. A value whose bin has no training row gets None (nothing defines its
    WOE)."""
    joined = None if is_category_list(labels) else missing_join(table)
    return [table[str(b)][0] if str(b) in table else None for b in bin_of_rows(values, labels, joined)]


# ---------------------------------------------------------------- filter indicators


def missing_rate(values, w):
    missing = pd.Series(values, dtype=object).isna().to_numpy()
    w = np.asarray(w, dtype=float)
    return float((w * missing).sum() / w.sum())


def correlation_indicator(woe_columns, ivs):
    """Per variable: the largest absolute correlation of its WOE column with a variable of higher
    IV (0 for the first; ties of IV keep the given order). Constant columns correlate with
    nothing. Every variable counts as kept (a threshold no correlation exceeds)."""
    order = sorted(woe_columns, key=lambda v: -ivs[v])
    out = {}
    for i, var in enumerate(order):
        best = None
        for other in order[:i]:
            a, b = np.asarray(woe_columns[var], float), np.asarray(woe_columns[other], float)
            if a.std() == 0 or b.std() == 0:
                continue
            c = abs(float(np.mean((a - a.mean()) * (b - b.mean())) / (a.std() * b.std())))
            best = c if best is None else max(best, c)
        out[var] = 0.0 if best is None else best
    return out


# ---------------------------------------------------------------- performance of the scores


def ks(y, risk, w):
    """The largest gap between the cumulative weighted event and non-event shares, taking the
    rows from the least risky up, all rows of one risk value at once; 0 without both classes."""
    y, risk, w = (np.asarray(a, dtype=float) for a in (y, risk, w))
    events, non_events = (w * y).sum(), (w * (1 - y)).sum()
    if events <= 0 or non_events <= 0:
        return 0.0
    gaps = [abs((w * y)[risk <= r].sum() / events - (w * (1 - y))[risk <= r].sum() / non_events)
            for r in np.unique(risk)]
    return max(gaps)


def auc(y, risk, w):
    """The weighted chance that an event row is riskier than a non-event row, ties counting one
    half; 0.5 without both classes."""
    y, risk, w = (np.asarray(a, dtype=float) for a in (y, risk, w))
    e, u = y == 1, y == 0
    we, wu = w[e], w[u]
    if we.sum() <= 0 or wu.sum() <= 0:
        return 0.5
    above = risk[e][:, None] > risk[u][None, :]
    tied = risk[e][:, None] == risk[u][None, :]
    pair = we[:, None] * wu[None, :]
    return float((pair * (above + 0.5 * tied)).sum() / pair.sum())
