"""The scorecard: make_card and step 9 of the flow (do_card)."""

import contextlib
import copy
import io
import math
import os
import pickle
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import ScoreCard as SC
from tavix.ScoreCard import CardFlow, make_card

W = tavix.wording
BINS, POINTS = W["Bins"], W["Points"]


def stat_table(bins, woes, extra=True):
    """A bin-statistics table as the binning steps give it: rows 1..n, woe rounded to 4 decimals."""
    n = len(bins)
    cols = {BINS: bins}
    if extra:
        cols.update({"Quantity": [10] * n, "Distribution": [1.0 / n] * n, "Event rate": [0.1] * n})
    cols["woe"] = woes
    if extra:
        cols["IV"] = [0.01] * n
    return pd.DataFrame(cols, index=range(1, n + 1))


def model(intercept, **coefs):
    return SimpleNamespace(intercept_=intercept, coef_=pd.Series(coefs, dtype=float))


def expected_points(base_points, rate, pdo, intercept, coef, n, woe):
    """The scorecard formula written out, for comparison with the native one."""
    B = pdo / np.log(2)
    A = base_points + B * np.log(rate / (1 - rate))
    basepoints = A - B * intercept
    return float(np.around(-B * woe * coef + basepoints / n, 0))


def test_worked_example_one_variable():
    # B = 20 / ln 2 = 28.85, basepoints = 600 + B: WOE 0.5 -> 614.43, -0.3 -> 637.51, 0 -> 628.85
    stats = {"x": stat_table(["[1,2)", "[2,3)", "[3,4]"], [0.5, -0.3, 0.0])}
    card = make_card(600, 0.5, 20, model(-1.0, x=1.0), stats)
    assert list(card) == ["x"]
    table = card["x"]
    assert list(table.columns) == [BINS, POINTS]
    assert list(table.index) == [1, 2, 3]
    assert table[BINS].tolist() == ["[1,2)", "[2,3)", "[3,4]"]
    assert table[POINTS].tolist() == [614.0, 638.0, 629.0]
    assert table[POINTS].dtype == np.float64


@pytest.mark.parametrize("base_points, rate, pdo, want_A", [
    (600, 0.5, 20, 600.0),             # at even odds A is the base points
    (600, 0.2, 20, 560.0),             # odds 1:4 lie two doublings below even: 600 - 2 * 20
    (500, 1 / 3, 40, 460.0),           # odds 1:2, one doubling
])
def test_base_odds_score_base_points(base_points, rate, pdo, want_A):
    # With intercept and coefficient 0 every bin gets A, the score at the base event rate.
    stats = {"x": stat_table(["[0,1]"], [0.7])}
    card = make_card(base_points, rate, pdo, model(0.0, x=0.0), stats)
    assert card["x"][POINTS].tolist() == [want_A]


@pytest.mark.parametrize("unrounded, want", [(12.5, 12.0), (13.5, 14.0), (-12.5, -12.0), (0.5, 0.0), (2.4999, 2.0)])
def test_points_round_half_to_even(unrounded, want):
    # pdo = ln 2 makes B = 1; intercept 0 and base rate 0.5 give basepoints = base_points, so a
    # bin with WOE 0 gets exactly base_points / n_vars.
    stats = {"x": stat_table(["[0,1]"], [0.0])}
    card = make_card(unrounded, 0.5, math.log(2), model(0.0, x=1.0), stats)
    value = card["x"][POINTS].iloc[0]
    assert value == want and isinstance(value, np.floating)


def test_intercept_is_spread_over_the_variables_and_sums_to_the_log_odds():
    stats = {
        "a": stat_table(["[0,1)", "[1,2]"], [0.4321, -0.2]),
        "b": stat_table(["<x>", "<y,z>", "{None}"], [-0.75, 0.1234, 1.5]),
        "c": stat_table(["[0,5]"], [0.05]),
    }
    clf = model(-1.3, a=0.8, b=1.2, c=-0.4)
    card = make_card(650, 0.05, 30, clf, stats)
    for var, coef in clf.coef_.items():
        woes = stats[var]["woe"]
        want = [expected_points(650, 0.05, 30, -1.3, coef, 3, w) for w in woes]
        assert card[var][POINTS].tolist() == want
    # one bin of each variable: the sum is A - B * log-odds, within n_vars / 2 of rounding
    B = 30 / np.log(2)
    A = 650 + B * np.log(0.05 / 0.95)
    log_odds = -1.3 + 0.8 * 0.4321 + 1.2 * -0.75 + -0.4 * 0.05
    score = card["a"][POINTS].iloc[0] + card["b"][POINTS].iloc[0] + card["c"][POINTS].iloc[0]
    assert abs(score - (A - B * log_odds)) <= 1.5


def test_only_model_variables_in_coef_order_and_inputs_unchanged():
    combine = ["[0,1)", "{-999}"]
    stats = {
        "z": stat_table([combine, "[1,2]"], [0.3, -0.3]),
        "unused": stat_table(["[0,1]"], [0.1]),
        "a": stat_table(["[0,1]"], [0.2], extra=False),
    }
    before = copy.deepcopy(stats)
    clf = model(0.5, a=1.0, z=-2.0)
    coef_before = clf.coef_.copy()
    card = make_card(600, 0.1, 20, clf, stats)
    assert list(card) == ["a", "z"]                       # the order of coef_, not of the statistics
    assert card["z"][BINS].tolist() == [combine, "[1,2]"]  # a combine bin stays a list
    assert list(card["z"].columns) == [BINS, POINTS]
    assert list(stats) == list(before)
    for var in stats:
        pd.testing.assert_frame_equal(stats[var], before[var])
    pd.testing.assert_series_equal(clf.coef_, coef_before)
    assert card["z"] is not stats["z"]


def test_model_without_variables_gives_an_empty_card():
    assert make_card(600, 0.5, 20, model(0.3), {"x": stat_table(["[0,1]"], [0.1])}) == {}


@pytest.mark.parametrize("stats, error", [
    ({}, KeyError),                                                       # model variable missing
    ({"x": stat_table(["[0,1]"], [0.1]).drop(columns="woe")}, KeyError),  # no woe column
    ({"x": stat_table(["[0,1]"], [0.1]).drop(columns=BINS)}, KeyError),   # no Bins column
])
def test_missing_inputs_raise(stats, error):
    with pytest.raises(error):
        make_card(600, 0.5, 20, model(0.0, x=1.0), stats)


@pytest.mark.parametrize("rate", [0, 1, 1.0, -0.1, 1.5, float("nan"), np.float64(1.0)])
def test_base_event_rate_outside_zero_one_is_refused(rate):
    # Its log-odds would make every points value inf or NaN.
    with pytest.raises(ValueError, match="base event rate"):
        make_card(600, rate, 20, model(0.0, x=1.0), {"x": stat_table(["[0,1]"], [0.1])})


def test_keywords_in_any_order():
    stats = {"x": stat_table(["[0,1]"], [0.25])}
    by_position = make_card(600, 0.2, 20, model(-2.0, x=0.9), stats)
    by_keyword = make_card(bins_stat=stats, clf=model(-2.0, x=0.9), pdo=20, base_event_rate=0.2, base_points=600)
    pd.testing.assert_frame_equal(by_position["x"], by_keyword["x"])


# ---------------------------------------------------------------- step 9

# Step 9 is bound on the class by the binder of the model steps (steps 8 to 11).
needs_step9 = pytest.mark.skipif(not hasattr(CardFlow, "do_card"), reason="the model steps are not bound in this build")


def card_flow(work_space, start_step=1, end_step=10, **extra):
    """A flow object holding what step 9 reads, without running the earlier steps."""
    flow = CardFlow.__new__(CardFlow)
    stats = {"x": stat_table(["[0,1)", "[1,2]"], [0.5, -0.3]), "y": stat_table(["<a>", "<b>"], [0.2, -0.1])}
    flow.__dict__.update(dict(
        work_space=str(work_space), start_step=start_step, end_step=end_step, base_points=600,
        base_event_rate=0.5, pdo=20, train_data_name="train", clf=model(-1.0, y=0.7, x=1.0),
        optbins_stat={"modelData": {"other": {}, "train": stats}},
    ))
    flow.__dict__.update(extra)
    return flow


def run(flow):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow.do_card()
    return out.getvalue()


@needs_step9
def test_run_branch_builds_the_card_and_saves_it(tmp_path):
    flow = card_flow(tmp_path)
    printed = run(flow)
    assert printed == W["0031"] % 9 + "\n"
    stats = flow.optbins_stat["modelData"]["train"]
    want = make_card(600, 0.5, 20, flow.clf, stats)
    assert list(flow.card) == ["y", "x"]
    for var in want:
        pd.testing.assert_frame_equal(flow.card[var], want[var])
    with open(os.path.join(tmp_path, "9_card.pkl"), "rb") as f:
        saved = pickle.load(f)
    assert isinstance(saved, dict) and list(saved) == ["y", "x"]
    pd.testing.assert_frame_equal(saved["x"], want["x"])


@needs_step9
def test_load_branch_reads_the_saved_card(tmp_path):
    saved = {"v": pd.DataFrame({BINS: ["[0,1]"], POINTS: [7.0]}, index=[1])}
    with open(os.path.join(tmp_path, "9_card.pkl"), "wb") as f:
        pickle.dump(saved, f)
    flow = card_flow(tmp_path, start_step=10, clf=None)  # the model is not read when loading
    assert run(flow) == W["0129"] % 9 + "\n"
    assert list(flow.card) == ["v"]
    pd.testing.assert_frame_equal(flow.card["v"], saved["v"])


@needs_step9
def test_load_branch_without_a_file_fails_after_its_message(tmp_path):
    flow = card_flow(tmp_path, start_step=10)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(FileNotFoundError):
        flow.do_card()
    assert out.getvalue() == W["0129"] % 9 + "\n"
    assert "card" not in flow.__dict__


@needs_step9
def test_step_after_end_does_nothing(tmp_path):
    flow = card_flow(tmp_path, end_step=8, card="earlier")
    assert run(flow) == ""
    assert flow.card == "earlier"
    assert os.listdir(tmp_path) == []


@needs_step9
def test_empty_model_still_writes_its_file(tmp_path):
    flow = card_flow(tmp_path, clf=model(0.2))
    run(flow)
    assert flow.card == {}
    with open(os.path.join(tmp_path, "9_card.pkl"), "rb") as f:
        assert pickle.load(f) == {}


@needs_step9
def test_failure_keeps_the_finished_entries_and_writes_no_file(tmp_path):
    flow = card_flow(tmp_path, clf=model(-1.0, x=1.0, gone=0.5, y=0.7))
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(KeyError):
        flow.do_card()
    assert list(flow.card) == ["x"]
    assert not os.path.exists(os.path.join(tmp_path, "9_card.pkl"))


@needs_step9
def test_missing_model_fails_before_the_card_is_set(tmp_path):
    flow = card_flow(tmp_path)
    del flow.clf
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(AttributeError):
        flow.do_card()
    assert "card" not in flow.__dict__


@needs_step9
def test_step_number_is_read_from_the_module(tmp_path, monkeypatch):
    monkeypatch.setattr(SC, "CARD_STEP", 4)
    flow = card_flow(tmp_path)
    assert run(flow) == W["0031"] % 4 + "\n"
    assert os.path.exists(os.path.join(tmp_path, "4_card.pkl"))


@needs_step9
def test_refused_base_event_rate_sets_and_writes_nothing(tmp_path):
    flow = card_flow(tmp_path, base_event_rate=1.0)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError):
        flow.do_card()
    assert "card" not in flow.__dict__
    assert not os.path.exists(os.path.join(tmp_path, "9_card.pkl"))
