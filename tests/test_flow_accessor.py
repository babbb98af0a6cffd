"""The data accessor `_get_Xyw`: variables, target and weights of one data set or of a data use."""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix.ScoreCard import CardFlow

NOTE = tavix.wording["1006"]


def _train():
    # row labels that are not 0..n-1, so that label-based re-selection shows
    return pd.DataFrame(
        {"x1": [1.0, 2.0, 3.0], "grade": ["A", "B", "A"], "id": [7, 8, 9], "bad": [0, 1, 0], "w": [1.0, 2.0, 3.0],
         "region": ["n", "s", "n"], "x2": [5, 6, 7], "month": ["m1", "m1", "m2"]},
        index=[10, 11, 12],
    )


@pytest.fixture
def flow(tmp_path):
    with contextlib.redirect_stdout(io.StringIO()):
        f = CardFlow(no_cores=1, work_space=str(tmp_path), y="bad", sample_weight_col="w", fit_weight_col=None,
                     measure_weight_col=None, y_stat_group_cols=["month"], exclude_cols=["id"],
                     model_data_file_path="m", performance_data_file_path=None, psi_data_file_path=None,
                     oot_data_file_path=None, reject_data_file_path=None,
                     order_cate_vars={"grade": ["A", "B"]}, unorder_cate_vars={"region": None})
    test = _train().drop(columns=["bad", "w"]).iloc[::-1]
    f.datas = {"modelData": {"train": _train(), "test": test}}
    return f


def test_one_data_set(flow):
    X, y, sw, fw, mw = flow._get_Xyw("modelData", "train")
    assert list(X.columns) == ["x1", "grade", "region", "x2"]
    assert list(X.index) == [10, 11, 12]
    assert list(y) == [0, 1, 0] and list(sw) == [1.0, 2.0, 3.0]
    assert fw is None and mw is None


def test_data_set_without_target_or_weight(flow):
    X, y, sw, fw, mw = flow._get_Xyw("modelData", "test")
    assert list(X.index) == [12, 11, 10]
    assert (y, sw, fw, mw) == (None, None, None, None)


@pytest.mark.parametrize(
    "weights, expected",
    [
        (dict(sample_weight_col="w"), ({"train"}, None, None)),  # present in one data set only
        (dict(sample_weight_col="w", fit_weight_col="x2", measure_weight_col="absent"), ({"train"}, {"train", "test"}, None)),
        (dict(sample_weight_col=None), (None, None, None)),
        (dict(sample_weight_col="absent"), (None, None, None)),
    ],
)
def test_use_form_weight_mappings(flow, weights, expected):
    for name, value in weights.items():
        setattr(flow, name, value)
    Xs, ys, *ws = flow._get_Xyw("modelData")
    assert list(Xs) == list(ys) == ["train", "test"]
    assert ys["test"] is None
    assert [None if w is None else set(w) for w in ws] == list(expected)
    if ws[0] is not None:
        assert list(ws[0]) == ["train"]


def test_use_form_missing_use_has_no_note(flow):
    with pytest.raises(KeyError) as info:
        flow._get_Xyw("ootData")
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("use", ["rejData", "modelData"])
@pytest.mark.parametrize(
    "user_weights, expected",
    [
        (dict(sample_weight_col=None, fit_weight_col=None, measure_weight_col=None),
         ["__synSampleWeight", "__synFitWeight", "__synMeasureWeight"]),
        (dict(sample_weight_col="w", fit_weight_col="gone", measure_weight_col=None),
         ["w", "__synFitWeight", "__synMeasureWeight"]),
    ],
)
def test_synthesized_data_set_weights(flow, use, user_weights, expected):
    syn = pd.DataFrame({"x1": [1.0, 2.0], "bad": [0, 1], "w": [4.0, 5.0], "__synSampleWeight": [0.1, 0.2],
                        "__synFitWeight": [0.3, 0.4], "__synMeasureWeight": [0.5, 0.6]}, index=[3, 1])
    flow.datas[use] = {"__synData": syn}
    for name, value in user_weights.items():
        setattr(flow, name, value)
    X, y, *ws = flow._get_Xyw(use, "__synData")
    assert list(X.columns) == ["x1"]  # the non-variable columns were fixed at construction ("w" among them)
    assert [w.name for w in ws] == expected
    assert all(list(w.index) == [3, 1] for w in ws)


def test_synthesized_data_set_without_its_weight_column_fails_with_note(flow):
    flow.datas["rejData"] = {"__synData": pd.DataFrame({"x1": [1.0], "__synSampleWeight": [1.0]})}
    flow.sample_weight_col = None
    with pytest.raises(KeyError) as info:
        flow._get_Xyw("rejData", "__synData")
    assert info.value.__notes__ == [NOTE % "__synData"]


@pytest.mark.parametrize(
    "kw, columns",
    [
        (dict(cols=None), ["x1", "grade", "region", "x2"]),
        (dict(cols=[]), ["x1", "grade", "region", "x2"]),
        (dict(cols=["x2", "x1"]), ["x2", "x1"]),
        (dict(ex_cols=["x1", "not there"]), ["grade", "region", "x2"]),
        (dict(cols=["x2", "x1", "grade"], ex_cols=["x1"]), ["x2", "grade"]),
        (dict(varType="cate"), ["grade", "region"]),
        (dict(varType="cate_order"), ["grade"]),
        (dict(varType="cate_unorder"), ["region"]),
        (dict(varType="numberic"), ["x1", "x2"]),
        (dict(varType="Cate"), ["x1", "grade", "region", "x2"]),
        (dict(varType="numeric"), ["x1", "grade", "region", "x2"]),
        (dict(cols=["x2", "region"], varType="numberic"), ["x2"]),
    ],
)
def test_column_selection(flow, kw, columns):
    X, y, sw, _, _ = flow._get_Xyw("modelData", "train", **kw)
    assert list(X.columns) == columns
    assert list(y.index) == list(sw.index) == [10, 11, 12]


def test_cate_keeps_mapping_order(flow):
    flow.order_cate_vars = {"region": None}
    flow.unorder_cate_vars = {"grade": None}
    X = flow._get_Xyw("modelData", "train", varType="cate")[0]
    assert list(X.columns) == ["region", "grade"]


@pytest.mark.parametrize(
    "name, kw",
    [
        ("train", dict(cols=["bad"])),  # a non-variable column
        ("train", dict(cols=["x1", "nowhere"])),
        ("train", dict(ex_cols=["grade"], varType="cate")),
        ("train", dict(ex_cols=["region"], varType="cate_unorder")),
        ("absent", dict()),
        ("train", dict(is_woe=True)),  # before step 6
    ],
)
def test_failures_carry_the_data_set_note(flow, name, kw):
    with pytest.raises(Exception) as info:
        flow._get_Xyw("modelData", name, **kw)
    assert info.value.__notes__ == [NOTE % name]


def test_use_form_stops_at_first_failing_data_set(flow):
    with pytest.raises(KeyError) as info:
        flow._get_Xyw("modelData", cols=["w"])  # "w" is a weight column, so not among the variables
    assert info.value.__notes__ == [NOTE % "train"]


def test_woe_tables_give_X_and_select_target_rows(flow):
    woe = pd.DataFrame({"x2": [0.3, -0.1], "bad": [9, 9], "x1": [0.5, 0.2]}, index=[12, 10])
    flow.woes = {"modelData": {"train": woe}}
    X, y, sw, _, _ = flow._get_Xyw("modelData", "train", is_woe=True)
    assert list(X.columns) == ["x2", "x1"]
    assert list(X.index) == list(y.index) == list(sw.index) == [12, 10]
    assert list(y) == [0, 0] and list(sw) == [3.0, 1.0]


def test_accessor_changes_nothing(flow):
    before = {k: v.copy() for k, v in flow.datas["modelData"].items()}
    X, y, sw, _, _ = flow._get_Xyw("modelData", "train")
    X.iloc[0, 0] = np.nan
    for k, v in before.items():
        pd.testing.assert_frame_equal(flow.datas["modelData"][k], v)
