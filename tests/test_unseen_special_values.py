"""A declared special value that the training data set never holds but another data set does: it
joins no interval in any data set, and its rows form a bin of their own with a neutral WOE (0) in
the statistics, the WOE tables, the stability index, the scorecard and the scores."""

import contextlib
import io
import os

import numpy as np
import pandas as pd
import pytest

import _reference as ref
import tavix
from tavix import Config
from tavix.ScoreCard import CardFlow, get_X_score

W = tavix.wording
DEFAULTS = {key: default for _, key, _, default, _ in Config._SETTINGS if default is not Config._REQUIRED}
SPECIAL, N_SPECIAL = -998, 50
CARD = dict(base_points=600, base_event_rate=0.05, pdo=20)


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("unseen")
    rng = np.random.default_rng(3)
    for name, n in [("train", 800), ("test", 400)]:
        risk = rng.normal(0, 1, n)
        data = pd.DataFrame({"age": np.round(40 + 8 * risk + rng.normal(0, 4, n)),
                             "debt": np.round(rng.gamma(2.0, 1.0 + 0.5 * (risk > 0), n), 2),
                             "bad": (rng.random(n) < 1 / (1 + np.exp(-(risk - 1.2)))).astype(int)})
        if name == "test":
            data.loc[:N_SPECIAL - 1, "age"] = SPECIAL  # only the test data hold it
        (root / "model").mkdir(exist_ok=True)
        data.to_csv(root / "model" / (name + ".csv"), index=False)
    settings = dict(DEFAULTS, work_space=str(root / "work"), model_data_file_path=str(root / "model"),
                    train_data_name="train", y="bad", no_cores=1, default_distr_min=0.05, freqBin_cnt=5,
                    default_spec_value=["{%d}" % SPECIAL], filters={"big_psi": 100.0}, **CARD)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow = CardFlow(**settings)
        flow.start(1, 10)
    return flow, out.getvalue().splitlines()


def data_of(flow, name):
    X, y = flow._get_Xyw("modelData", name)[:2]
    return X, y


def test_the_special_joins_no_interval_and_the_line_names_its_rows(run):
    flow, lines = run
    group = "{%d}" % SPECIAL
    bins = flow.train_optbins["age"]
    assert group in bins
    X_train, _ = data_of(flow, "train")
    X_test, _ = data_of(flow, "test")
    # the list the reference cut widens over both data sets is the flow's list: -998 moved no bound
    _, widened = ref.cut(X_train["age"].tolist() + X_test["age"].tolist(), bins)
    assert widened == bins
    plain = pd.concat([X_train["age"], X_test["age"]])
    assert ref.interval([b for b in bins if ref.is_interval(b)][0])[1] == plain[plain != SPECIAL].min()
    # one line, for the data set that holds the value, with its number of rows
    said = [line for line in lines if group in line]
    assert said == [W["1710"] % (group, "age", N_SPECIAL, "test(modelData)")]
    # a variable whose data never hold the value keeps the list it was trained with
    assert group not in flow.train_optbins["debt"]


def test_statistics_of_every_data_set_count_the_special_apart(run):
    flow, _ = run
    group = "{%d}" % SPECIAL
    bins = flow.train_optbins["age"]
    stats = flow.optbins_stat["modelData"]
    for name in ("train", "test"):
        X, y = data_of(flow, name)
        labels = ref.given_bins(X["age"].tolist(), bins)
        labels = [dict(zip(ref.cut(X["age"].tolist(), bins)[1], bins)).get(b, b) for b in labels]
        table = stats[name]["age"].set_index(W["Bins"])
        expected, iv = ref.bins_stats(labels, y, np.ones(len(y)))
        for label, (quantity, distr, _, _, rate, woe) in expected.items():
            row = table.loc[label]
            assert row[W["Quantity"]] == quantity
            assert row[W["Distribution"]] == pytest.approx(np.around(distr, 4), abs=1e-12)
            assert row[W["Event rate"]] == pytest.approx(np.around(rate, 4), abs=1e-12)
            assert row["woe"] == pytest.approx(np.around(woe, 4), abs=1e-12)
        if name == "test":
            assert table.loc[group, W["Quantity"]] == N_SPECIAL
        else:
            # training never met it: a row of its own with no count and a neutral WOE
            assert set(table.index) == set(expected) | {group}
            row = table.loc[group]
            assert (row[W["Quantity"]], row[W["Distribution"]], row["woe"]) == (0, 0.0, 0.0)
            assert row["IV"] == table["IV"].iloc[0]


def test_woe_card_scores_and_stability_treat_the_special_alike(run):
    flow, _ = run
    group = "{%d}" % SPECIAL
    bins = flow.train_optbins["age"]
    X_test, _ = data_of(flow, "test")
    train_table = flow.optbins_stat["modelData"]["train"]["age"]
    woe_of = dict(zip(train_table[W["Bins"]], train_table["woe"]))
    labels = ref.given_bins(X_test["age"].tolist(), bins)
    woe = flow.woes["modelData"]["test"]["age"]
    assert woe.tolist() == [woe_of[b] for b in labels]
    assert (woe[X_test["age"] == SPECIAL] == 0.0).all()

    coef = dict(flow.clf.coef_)
    assert "age" in coef
    woes = {v: flow.optbins_stat["modelData"]["train"][v]["woe"].tolist() for v in coef}
    points = ref.card_points(woes, coef, flow.clf.intercept_, **CARD)
    assert flow.card["age"][W["Points"]].tolist() == points["age"]
    card_rows = dict(zip(flow.card["age"][W["Bins"]], flow.card["age"][W["Points"]]))
    B = CARD["pdo"] / np.log(2)
    A = CARD["base_points"] + B * np.log(CARD["base_event_rate"] / (1 - CARD["base_event_rate"]))
    assert card_rows[group] == np.around((A - B * flow.clf.intercept_) / len(coef))

    plain_card = {v: dict(zip(t[W["Bins"]], t[W["Points"]])) for v, t in flow.card.items()}
    _, totals = ref.scores(plain_card, X_test)
    scored = get_X_score(flow.card, X_test)[1]
    assert scored.tolist() == totals.tolist()
    assert flow.preds["test(modelData)"][1].tolist() == totals.tolist()

    # the stability index sees the shift to the special value: a share the training set lacks
    test_table = flow.optbins_stat["modelData"]["test"]["age"]
    expected = dict(zip(train_table[W["Bins"]], train_table[W["Distribution"]]))
    renamed = dict(zip(ref.cut(X_test["age"].tolist(), bins)[1], bins))
    actual = {renamed.get(b, b): s for b, s in zip(test_table[W["Bins"]], test_table[W["Distribution"]])}
    assert flow.col_indices["PSI[test]"]["age"] == pytest.approx(ref.psi(expected, actual), rel=1e-9)


def test_a_refused_scoring_leaves_the_saved_results_as_they_were(run):
    # Text in a model variable stops the report's scoring before anything is written.
    flow, _ = run
    work = flow.work_space
    names = sorted(f for f in os.listdir(work) if f.startswith("10_") or f.endswith("Report.xlsx"))
    assert names
    before = {f: open(os.path.join(work, f), "rb").read() for f in names}
    data = flow.datas["modelData"]["test"]
    kept = data["age"].copy()
    data["age"] = kept.astype(str)
    steps = flow.start_step, flow.end_step
    flow.start_step = flow.end_step = 10  # the report step alone, on the data in memory
    try:
        with pytest.raises(TypeError) as caught, contextlib.redirect_stdout(io.StringIO()):
            flow.do_report()
    finally:
        flow.start_step, flow.end_step = steps
        data["age"] = kept
    assert str(caught.value) == W["1711"] % ("age", repr(str(kept.iloc[0])), "'age'", "'age'")
    assert {f: open(os.path.join(work, f), "rb").read() for f in names} == before
