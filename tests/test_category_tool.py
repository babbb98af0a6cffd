"""Tool.to_series and Tool.value_counts_weight_y, the helpers of the category coding."""

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Tool


@pytest.mark.parametrize(
    "values",
    [
        pd.Series(["a", "b"], name="v"),
        pd.Series([1.0, 2.0]),
        np.array([1, 2]),
        ["a", "b"],
    ],
)
def test_to_series_always_returns_a_new_series(values):
    out = Tool.to_series(values, "__dat")
    assert isinstance(out, pd.Series) and out is not values
    first = list(values)[0]
    out.iloc[0] = out.iloc[1]
    assert list(values)[0] == first


@pytest.mark.parametrize(
    "values, name",
    [(pd.Series([1], name="age"), "age"), (pd.Series([1]), "__dat"), ([1], "__dat"), (np.array([1]), "__dat")],
)
def test_to_series_name(values, name):
    assert Tool.to_series(values, "__dat").name == name


def test_to_series_of_none_is_a_weight_of_one_per_label():
    out = Tool.to_series(None, "__w", pd.Index([7, 3, 5]))
    assert out.tolist() == [1.0, 1.0, 1.0] and out.index.tolist() == [7, 3, 5] and out.name == "__w"
    assert len(Tool.to_series(None, "__w")) == 0


@pytest.mark.parametrize(
    "values, expected",
    [
        (pd.Series([10, 20, 30], index=[3, 1, 2]), [20, 10, 30]),  # taken by row label
        (pd.Series([10, 20, 30], index=[7, 8, 9]), [10, 20, 30]),  # other labels: by position
        (pd.Series([10, 20, 30], index=[1, 1, 3]), [10, 20, 30]),  # repeated labels: by position
        ([10, 20, 30], [10, 20, 30]),
    ],
)
def test_to_series_lines_up_with_the_given_index(values, expected):
    out = Tool.to_series(values, "__y", pd.Index([1, 3, 2]))
    assert out.index.tolist() == [1, 3, 2] and out.tolist() == expected


def test_to_series_length_mismatch_fails():
    with pytest.raises(ValueError):
        Tool.to_series(pd.Series([1, 2], index=[8, 9]), "__y", pd.Index([1, 2, 3]))


def rate_column():
    return tavix.wording["Event rate"]


@pytest.mark.parametrize(
    "y, y_label, weight, expected",
    [
        ([1, 0, 1, 1, 0], None, None, {"a": 0.5, "b": 2 / 3}),
        ([1, 0, 1, 1, 0], None, [3.0, 1.0, 1.0, 1.0, 2.0], {"a": 0.75, "b": 0.5}),
        (["bad", "good", "bad", "bad", "good"], {"unevent": "good", "event": "bad"}, None, {"a": 0.5, "b": 2 / 3}),
        ([1.0, 0.0, 1, np.nan, 0], {"unevent": 0.0, "event": 1.0}, None, {"a": 0.5, "b": 0.5}),
        ([1, 0, 1, 7, 0], None, None, {"a": 0.5, "b": 0.5}),  # other target values count in neither
        (pd.array([1, 0, 1, None, 0], dtype="Int64"), None, None, {"a": 0.5, "b": 0.5}),
    ],
)
def test_value_counts_weight_y_event_rates(y, y_label, weight, expected):
    values = pd.Series(["a", "a", "b", "b", "b"], index=[5, 6, 7, 8, 9])
    y = pd.Series(y, index=values.index)
    weight = None if weight is None else pd.Series(weight, index=values.index)
    table = Tool.value_counts_weight_y(values, y=y, y_label=y_label, weight=weight)
    assert list(table.columns) == [rate_column()]
    assert table[rate_column()].to_dict() == pytest.approx(expected)


def test_value_counts_weight_y_rows_in_order_of_appearance_with_missing_values():
    values = pd.Series(["b", None, "a", "b"])
    table = Tool.value_counts_weight_y(values, y=pd.Series([1, 1, 0, 0]))
    assert table.index[0] == "b" and pd.isna(table.index[1]) and table.index[2] == "a"
    assert table[rate_column()].tolist() == [0.5, 1.0, 0.0]


def test_value_counts_weight_y_category_without_any_target_is_nan():
    table = Tool.value_counts_weight_y(pd.Series(["a", "b"]), y=pd.Series([1, np.nan]))
    assert table[rate_column()]["a"] == 1.0 and np.isnan(table[rate_column()]["b"])
