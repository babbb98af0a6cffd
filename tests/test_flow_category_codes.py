"""Categorical variables are read from data files as text, as written: a file that codes them as
integers gives the bins, WOE and points that reading the codes as numbers gives."""

import contextlib
import io

import pandas as pd
import pytest

import tavix.ScoreCard as SC
from _example_workspace import example_workspace
from _heap import frozen_heap
from tavix import Tool
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")

# grade without an order list (its codes 2 ... 10 sort otherwise as texts), region with a list of
# numbers, channel unordered with the special value -999 (a group of the default list)
CATEGORIES = dict(order_cate_vars={"grade": None, "region": [6, 5, 4, 3, 2, 1]}, unorder_cate_vars={"channel": None})


def integer_coded(data):
    data["grade"] = data["grade"].map({"A": 2, "B": 4, "C": 6, "D": 8, "E": 10})
    data["region"] = data["region"].map({"north": 1, "south": 2, "east": 3, "west": 4, "centre": 5, "islands": 6})
    data["channel"] = data["channel"].map({"branch": 10, "web": 20, "mobile": 30, "broker": 40})
    data.loc[data.index % 25 == 0, "channel"] = -999
    return data


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("codes")
    example_workspace(root, 0.05)
    for path in (root / "data").glob("*/*.csv"):
        integer_coded(pd.read_csv(path)).to_csv(path, index=False)
    return root


def run(root, work, **extra):
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(root / "instructions.ini"), work_space=str(root / work), no_cores=1,
                        filters={"small_iv": 0.0}, user_save=["grade", "region", "channel"], **CATEGORIES, **extra)
        flow.start(1, 9)
    return flow


@pytest.fixture(scope="module")
def flows(project):
    with frozen_heap():
        return _flows(project)


def _flows(project):
    as_text = run(project, "text")
    patch = pytest.MonkeyPatch()
    try:
        # a loader in the flow's place gets the folder alone: the codes come as numbers, as they used to
        patch.setattr(SC, "load_all_files", lambda path: Tool.load_all_files(path))
        as_numbers = run(project, "numbers")
    finally:
        patch.undo()
    return as_text, as_numbers


def test_the_codes_are_read_as_text_and_as_numbers(flows):
    as_text, as_numbers = flows
    train_text, train_numbers = (f.datas["modelData"]["train"] for f in flows)
    for col in ("grade", "region", "channel"):
        assert train_text[col].map(type).eq(str).all() and train_numbers[col].dtype.kind == "i"
        assert train_text[col].tolist() == train_numbers[col].map(str).tolist()


@pytest.mark.parametrize("attr", ["train_freqbins", "mono_suggests", "train_optbins"])
def test_bins_and_suggestions_are_those_of_the_numbers(flows, attr):
    as_text, as_numbers = flows
    assert getattr(as_text, attr) == getattr(as_numbers, attr)
    bins = as_text.train_optbins
    assert "{-999}" in str(bins["channel"])  # the special value kept its bin


def test_statistics_woe_and_points_are_those_of_the_numbers(flows):
    as_text, as_numbers = flows
    train_text, train_numbers = (f.optbins_stat["modelData"]["train"] for f in flows)
    assert list(train_text) == list(train_numbers)
    for var in train_text:
        pd.testing.assert_frame_equal(train_text[var], train_numbers[var], check_exact=True)
    for use, sets in as_text.woes.items():
        for name, table in sets.items():
            pd.testing.assert_frame_equal(table, as_numbers.woes[use][name], check_exact=True)
    assert list(as_text.card) == list(as_numbers.card)
    assert {"grade", "region", "channel"} <= set(as_text.card)  # kept in the model by user_save
    for var, points in as_text.card.items():
        pd.testing.assert_frame_equal(points, as_numbers.card[var], check_exact=True)
