"""The figures that a report shows about targets and scores: event and non-event counts with the
weighted event rate, KS, AUC and lift of the scores, and the equal-frequency score segments."""

import numpy as np
import pandas as pd

from . import _label


def _event_masks(y, y_label):
    """(event, unevent) boolean masks of a target column: the values `y_label` names, or 1 / 0
    when no labels are given. Other values (missing ones included) are neither."""
    if y_label is None:
        return y == 1, y == 0
    return y == y_label["event"], y == y_label["unevent"]


def _target_counts(y, weight, y_label):
    event, unevent = _event_masks(y, y_label)
    w = pd.Series(1.0, index=y.index) if weight is None else pd.Series(np.asarray(weight, dtype=float), index=y.index)
    frame = pd.DataFrame({"n": 1, "e": event.astype(int), "u": unevent.astype(int), "we": w.where(event, 0.0),
                          "wu": w.where(unevent, 0.0)}, index=y.index)
    return frame


def _target_stat_table(frame, by=None):
    grouped = frame.groupby(by, dropna=False, sort=True).sum() if by is not None else frame.sum().to_frame().T
    known = grouped["we"] + grouped["wu"]
    rate = (grouped["we"] / known.where(known != 0)).astype(float)
    return pd.DataFrame({_label("Quantity"): grouped["n"], _label("Event"): grouped["e"],
                         _label("Unevent"): grouped["u"], _label("Weighted event"): grouped["we"],
                         _label("Weighted unevent"): grouped["wu"], _label("Weighted event rate"): rate})


def target_tables(datas, y_stat_group_cols, weight_col, y_col, y_label):
    """(summary, grouped) of the data-set nest `datas` (data use -> data-set name -> table): the
    summary holds one row of target statistics per data set with the column `y_col`, labelled
    "name(use)"; grouped lists ("name(use)", the same statistics by the columns of
    `y_stat_group_cols` that the data set has) for the data sets that have any."""
    rows, grouped = [], []
    for use, data_sets in datas.items():
        for name, data in data_sets.items():
            if y_col not in data.columns:
                continue
            weight = data[weight_col] if weight_col is not None and weight_col in data.columns else None
            frame = _target_counts(data[y_col], weight, y_label)
            key = "%s(%s)" % (name, use)
            rows.append(_target_stat_table(frame).set_axis([key]))
            groups = [c for c in (y_stat_group_cols or []) if c in data.columns]
            if groups:
                by = [data[c] for c in groups]
                grouped.append((key, _target_stat_table(frame, by)))
    summary = pd.concat(rows) if rows else _target_stat_table(_target_counts(pd.Series([], dtype=float), None, y_label)).iloc[:0]
    summary.index.name = _label("Data set")
    return summary, grouped


def _risk_order(score, score_reverse):
    """Scores turned into risk (larger is riskier): a scorecard's score falls as risk rises unless
    `score_reverse` says higher scores mean higher risk."""
    s = pd.Series(score, dtype=float)
    return s if score_reverse else -s


def _binary_target(y, y_label):
    event, unevent = _event_masks(y, y_label)
    out = pd.Series(np.nan, index=y.index)
    out[event.to_numpy()] = 1.0
    out[unevent.to_numpy()] = 0.0
    return out


def _lift(target, risk, weight, share):
    """Event rate of the riskiest `share` of the (weighted) rows over the overall event rate. Rows
    of equal risk are one group: the group that straddles the share enters with its fraction, so
    the row order of ties never changes the result."""
    frame = pd.DataFrame({"r": risk.to_numpy(), "e": (target * weight).to_numpy(), "w": weight.to_numpy()})
    groups = frame.groupby("r", sort=True)[["e", "w"]].sum().iloc[::-1]
    total_w, total_e = groups["w"].sum(), groups["e"].sum()
    if total_e == 0 or total_w == 0:
        return np.nan
    before = groups["w"].cumsum() - groups["w"]
    taken = ((share * total_w - before) / groups["w"]).clip(0.0, 1.0)
    head_w = (groups["w"] * taken).sum()
    return ((groups["e"] * taken).sum() / head_w) / (total_e / total_w)


def _score_edges(scores, share):
    count = max(int(round(1.0 / float(share))), 1)
    edges = np.unique(np.quantile(np.asarray(scores, dtype=float), np.linspace(0.0, 1.0, count + 1)))
    edges[0], edges[-1] = -np.inf, np.inf
    if len(edges) < 2:
        edges = np.array([-np.inf, np.inf])
    return edges


def _segment_table(score, target, weight, edges, score_reverse):
    """One row per score interval, riskiest first: weighted count, distribution, events, event
    rate and odds (non-events per event), each also cumulative."""
    codes = pd.cut(pd.Series(score, dtype=float), edges, right=False, labels=False).to_numpy()
    frame = pd.DataFrame({"w": weight.to_numpy(), "e": (target * weight).to_numpy(),
                          "u": ((1 - target) * weight).to_numpy()}, index=target.index)
    grouped = frame.groupby(codes, sort=True).sum().reindex(range(len(edges) - 1), fill_value=0.0)
    grouped.index = ["[%s, %s)" % (edges[i], edges[i + 1]) for i in range(len(edges) - 1)]
    if score_reverse:
        grouped = grouped.iloc[::-1]
    total = grouped["w"].sum()
    cum = grouped.cumsum()
    q, dist, ev, rate, odds = (_label(k) for k in ("Quantity", "Distribution", "Event", "Event rate", "Odds"))
    cumulative = _label("Cumulative")
    with np.errstate(divide="ignore", invalid="ignore"):
        table = pd.DataFrame({
            q: grouped["w"], dist: grouped["w"] / total, ev: grouped["e"], rate: grouped["e"] / grouped["w"],
            odds: grouped["u"] / grouped["e"], "%s %s" % (cumulative, q): cum["w"],
            "%s %s" % (cumulative, dist): cum["w"] / total, "%s %s" % (cumulative, ev): cum["e"],
            "%s %s" % (cumulative, rate): cum["e"] / cum["w"], "%s %s" % (cumulative, odds): cum["u"] / cum["e"]})
    table.index.name = _label("Score interval")
    return table.replace([np.inf, -np.inf], np.nan)


def _reference_scores(preds, score_interval_cut_by):
    """Scores that fix the intervals: those of the prediction entry named by the setting (its key,
    or a data-set name), or None when every data set cuts its own."""
    if score_interval_cut_by is None:
        return None
    if score_interval_cut_by in preds:
        return preds[score_interval_cut_by][1]
    for key, triple in preds.items():
        if str(key).rsplit("(", 1)[0] == str(score_interval_cut_by):
            return triple[1]
    raise KeyError(score_interval_cut_by)


def performance_tables(preds, y_label, score_interval_cut_by, score_interval_share, fine_score_interval_share,
                       fine_head, show_lift, score_reverse, KS, AUC):
    """(summary, details) of the prediction map `preds` (key -> (target, score, weight)): the
    summary holds KS, AUC and LIFTn per entry, one row each (None when `preds` is empty); details
    lists (key, score interval table, fine interval table or None) per entry with a known target.
    `KS` and `AUC` are the measures applied to the target and the scores turned into risk."""
    lifts = list(show_lift or [])
    reference = _reference_scores(preds, score_interval_cut_by)
    summary, details = [], []
    for key, (y, score, weight) in preds.items():
        target = _binary_target(pd.Series(y), y_label)
        known = target.notna().to_numpy()
        w_all = pd.Series(1.0, index=target.index) if weight is None else pd.Series(
            np.asarray(weight, dtype=float), index=target.index)
        t, s, w = target[known], pd.Series(np.asarray(score, dtype=float), index=target.index)[known], w_all[known]
        risk = _risk_order(s, score_reverse)
        row = {"KS": np.nan, "AUC": np.nan}
        if len(t) and t.nunique() == 2:
            row["KS"] = KS(t, risk, sample_weight=w)
            row["AUC"] = AUC(t, risk, sample_weight=w)
            for n in lifts:
                row["LIFT%s" % n] = _lift(t, risk, w, float(n) / 100.0)
        else:
            for n in lifts:
                row["LIFT%s" % n] = np.nan
        summary.append(pd.DataFrame(row, index=[key]))
        if len(t):
            base = s if reference is None else reference
            table = _segment_table(s, t, w, _score_edges(base, score_interval_share), score_reverse)
            fine = None
            if fine_score_interval_share is not None:
                fine = _segment_table(s, t, w, _score_edges(base, fine_score_interval_share), score_reverse)
                if fine_head is not None:
                    fine = fine.head(int(fine_head))
            details.append((key, table, fine))
    if not summary:
        return None, details
    table = pd.concat(summary)
    table.index.name = _label("Data set")
    return table, details
