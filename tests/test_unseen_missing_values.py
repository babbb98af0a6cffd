"""Missing values in a later data set of a variable the training data set holds none of: they are
scored in the training bin of the largest event rate, and every statistics table (in memory, in the
workbooks, in the stability index) counts exactly the rows its labels name, the join shown in the
label of the row that holds them."""

import contextlib
import io
import math
import os

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
from tavix import Config
from tavix.Bins import repList
from tavix.ScoreCard import CardFlow

W = tavix.wording
DEFAULTS = {key: default for _, key, _, default, _ in Config._SETTINGS if default is not Config._REQUIRED}
N_MISSING = {"oot": 120, "psi": 1}  # rows of "amt" written "N/A"; the psi set has one
USES = {"train": "modelData", "test": "modelData", "oot": "ootData", "psi": "psiData"}


def frame(rng, n, with_target=True):
    risk = rng.normal(0, 1, n)
    data = pd.DataFrame({"amt": np.round(np.exp(7.5 + 0.6 * risk + rng.normal(0, 0.3, n)) + 1000, 2),
                         "cnt": rng.poisson(3 + (risk > 0), n).astype(float),
                         "debt": np.round(rng.gamma(2.0, 1.0 + 0.5 * (risk > 0), n), 2)})
    data.loc[rng.choice(n, n // 10, replace=False), "debt"] = np.nan  # missing in every data set
    if with_target:
        data["status"] = np.where(rng.random(n) < 1 / (1 + np.exp(-(1.2 * risk - 1.5))), "bad", "good")
    return data


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("unseen_missing")
    rng = np.random.default_rng(7)
    sets = {"train": frame(rng, 1500), "test": frame(rng, 600), "oot": frame(rng, 600), "psi": frame(rng, 300, False)}
    low, high = sets["train"]["amt"].min(), sets["train"]["amt"].max()
    for name, data in sets.items():
        data["amt"] = data["amt"].clip(low, high)  # no widened bound: every other label is a training label
        folder = root / {"train": "model", "test": "model"}.get(name, name)
        folder.mkdir(exist_ok=True)
        written = data.astype({"amt": object})
        if name in N_MISSING:
            written.loc[rng.choice(len(data), N_MISSING[name], replace=False), "amt"] = "N/A"
        written.to_csv(folder / (name + ".csv"), index=False)
    settings = dict(DEFAULTS, work_space=str(root / "work"), model_data_file_path=str(root / "model"),
                    oot_data_file_path=str(root / "oot"), psi_data_file_path=str(root / "psi"),
                    train_data_name="train", y="status", y_label={"unevent": "good", "event": "bad"}, no_cores=1,
                    default_distr_min=0.05, freqBin_cnt=8, filters={"big_psi": 100.0}, fore_filters={},
                    base_points=600, base_event_rate=0.05, pdo=20)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow = CardFlow(**settings)
        flow.start(1, 10)
    return flow, out.getvalue().splitlines()


# ---------------------------------------------------------------- a reference written from the labels


def is_missing(x):
    return x is None or (isinstance(x, float) and math.isnan(x))


def in_label(x, label):
    """Whether the value x lies in the bin `label` by the label's own definition: an interval
    "[a,b)", a group "{v,None}" (None: a missing value) or a combine bin (a list: any member)."""
    if isinstance(label, list):
        return any(in_label(x, member) for member in label)
    if label.startswith("{"):
        members = [m.strip() for m in label[1:-1].split(",")]
        return "None" in members if is_missing(x) else any(m != "None" and float(m) == x for m in members)
    if is_missing(x):
        return False
    low, high = (float(b) for b in label[1:-1].split(","))
    return (x >= low if label[0] == "[" else x > low) and (x <= high if label[-1] == "]" else x < high)


def data_of(flow, name):
    X, y = flow._get_Xyw(USES[name], name)[:2]
    values = [None if pd.isna(v) else float(v) for v in X["amt"]]
    return values, (None if y is None else (np.asarray(y) == "bad").astype(float))


def counted_rows(values, y, labels):
    """Per label, (rows, events) of the rows that it names; each value must lie in one label."""
    member = np.array([[in_label(x, label) for label in labels] for x in values])
    assert (member.sum(axis=1) == 1).all(), "a value lies in no bin or in two"
    return [(int(member[:, k].sum()), None if y is None else float(y[member[:, k]].sum()))
            for k in range(len(labels))]


def the_join(flow):
    """The training bin that missing values join: the first row of the largest event rate."""
    train = flow.optbins_stat["modelData"]["train"]["amt"]
    return train[W["Bins"]].iloc[int(np.argmax(train[W["Event rate"]].to_numpy()))]


# ---------------------------------------------------------------- the checks


@pytest.mark.parametrize("nest", ["freqbins_stat", "optbins_stat"])
@pytest.mark.parametrize("name", list(USES))
@pytest.mark.parametrize("var", ["amt", "debt", "cnt"])
def test_every_statistics_row_counts_the_rows_its_label_names(run, nest, name, var):
    flow, _ = run
    table = getattr(flow, nest)[USES[name]][name][var]
    X, y = flow._get_Xyw(USES[name], name)[:2]
    values = [None if pd.isna(v) else float(v) for v in X[var]]
    y = None if y is None else (np.asarray(y) == "bad").astype(float)
    labels = list(table[W["Bins"]])
    for label, (rows, events), quantity in zip(labels, counted_rows(values, y, labels), table[W["Quantity"]]):
        assert quantity == rows, (label, quantity, rows)
        if y is not None:
            assert table.loc[table[W["Bins"]].map(str) == str(label), W["Event"]].iloc[0] == events, label
    assert table[W["Quantity"]].sum() == len(values)


def test_the_missing_rows_are_shown_joined_where_they_are_scored(run):
    flow, lines = run
    joined = the_join(flow)
    assert isinstance(joined, str) and "{None}" not in list(flow.optbins_stat["modelData"]["train"]["amt"][W["Bins"]])
    for name in USES:
        labels = list(flow.optbins_stat[USES[name]][name]["amt"][W["Bins"]])
        if name in N_MISSING:
            assert [joined, "{None}"] in labels and joined not in labels, (name, labels)
        else:
            assert joined in labels and not any(isinstance(b, list) for b in labels), (name, labels)
        # the equal-frequency bins give them a row of their own, where there are some
        freq = list(flow.freqbins_stat[USES[name]][name]["amt"][W["Bins"]])
        assert ("{None}" in freq) == (name in N_MISSING), (name, freq)
    # one line for each data set holding such rows, in the order of the data uses
    said = [line for line in lines if line.startswith(W["1714"].split(" %s")[0])]
    assert said == [W[key] % ("amt", N_MISSING[name], "%s(%s)" % (name, USES[name]), joined, [joined, "{None}"])
                    for name, key in (("psi", "1714_one"), ("oot", "1714"))]


def test_the_missing_rows_take_the_joined_bins_woe_and_points(run):
    flow, _ = run
    joined = the_join(flow)
    train = flow.optbins_stat["modelData"]["train"]["amt"].set_index(W["Bins"])
    for name in N_MISSING:
        values, _ = data_of(flow, name)
        missing = np.array([is_missing(x) for x in values])
        assert (flow.woes[USES[name]][name]["amt"].to_numpy()[missing] == train.loc[joined, "woe"]).all()
        if "amt" in flow.card:
            points = dict(zip(flow.card["amt"][W["Bins"]], flow.card["amt"][W["Points"]]))
            scored, _ = tavix.ScoreCard.get_X_score(flow.card, flow._get_Xyw(USES[name], name)[0])
            assert (scored["amt"].to_numpy()[missing] == points[joined]).all()


def test_the_stability_index_compares_the_bins_as_scored(run):
    flow, _ = run
    joined = the_join(flow)
    train_values, _ = data_of(flow, "train")
    bins = list(flow.optbins_stat["modelData"]["train"]["amt"][W["Bins"]])

    def shares(values):
        # a missing value counts in the bin it is scored in
        rows = [sum(in_label(x, b) or (b == joined and is_missing(x)) for x in values) for b in bins]
        return [max(np.around(r / len(values), 4), 0.001) for r in rows]

    expected = shares(train_values)
    for name in ("test", "oot", "psi"):
        actual = shares(data_of(flow, name)[0])
        psi = sum((a - e) * math.log(a / e) for a, e in zip(actual, expected))
        assert flow.col_indices["PSI[%s]" % name]["amt"] == pytest.approx(psi, rel=1e-9, abs=1e-12), name


def sheet_rows(path, title, var):
    """(shown bin, quantity) of each row of `var` in the sheet `title` of the workbook at `path`."""
    ws = openpyxl.load_workbook(path, read_only=True)[title]
    rows = list(ws.iter_rows(values_only=True))
    head = next(k for k, row in enumerate(rows) if W["Bins"] in row)
    header = list(rows[head])
    at = {key: header.index(W[key]) for key in ("Vars", "Bins", "Quantity")}
    return [(row[at["Bins"]], row[at["Quantity"]]) for row in rows[head + 1:] if row[at["Vars"]] == var]


@pytest.mark.parametrize("workbook, nest, prefix", [("5_optbins.xlsx", "optbins_stat", ""),
                                                    ("2_freqbins.xlsx", "freqbins_stat", ""),
                                                    ("scorecard_Report.xlsx", "optbins_stat", "Optimal bins"),
                                                    ("scorecard_Report.xlsx", "freqbins_stat", "Freq bins")])
def test_the_workbooks_show_the_tables_as_counted(run, workbook, nest, prefix):
    flow, _ = run
    path = os.path.join(flow.work_space, workbook)
    for name, use in USES.items():
        title = "%s(%s)" % (name, use)
        labels = list(getattr(flow, nest)[use][name]["amt"][W["Bins"]])
        rows = [rows for rows, _ in counted_rows(data_of(flow, name)[0], None, labels)]
        shown = sheet_rows(path, W[prefix] + " " + title if prefix else title, "amt")
        assert shown == [(repList(b), q) for b, q in zip(labels, rows)], title
