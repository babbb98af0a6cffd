"""The variable filters (tavix.Filter) on small hand-made bin statistics."""

import types

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Filter

W = tavix.wording


@pytest.fixture(autouse=True)
def labels(monkeypatch):
    for key in ("Bins", "Distribution"):
        if key not in W:
            monkeypatch.setitem(W, key, key)


def stat(bins, distr, iv):
    """A bin-statistics table shaped like the real one: the variable's total IV on every bin row."""
    n = len(bins)
    return pd.DataFrame({W["Bins"]: bins, W["Distribution"]: distr, "IV": [iv] * n}, index=range(1, n + 1))


FOUR_BINS = ["[1,3)", "[3,5)", "[5,7)", "[7,9]"]


def make_flow(**extra):
    train_stats = {
        "good": stat(["[1,5)", "[5,9]"], [0.5, 0.5], 0.30),
        "weak": stat(["[1,5)", "[5,9]"], [0.5, 0.5], 0.01),
        "flat": stat(["[1,5)", "[5,9]", "{None}"], [0.97, 0.02, 0.01], 0.10),
        "twin": stat(FOUR_BINS, [0.25] * 4, 0.20),
    }
    oot_stats = {
        "good": stat(["[1,5)", "[5,9]"], [0.5, 0.5], 0.3),
        "weak": stat(["[1,5)", "[5,9]"], [0.9, 0.1], 0.0),
        "flat": stat(["[1,5)", "[5,9]", "{None}"], [0.97, 0.02, 0.01], 0.1),
        "twin": stat(FOUR_BINS, [0.25] * 4, 0.2),
    }
    nest = {"modelData": {"train": train_stats}, "ootData": {"oot": oot_stats}}
    rng = np.random.default_rng(0)
    base = rng.normal(size=40)
    woe_train = pd.DataFrame({"good": base, "weak": rng.normal(size=40), "flat": rng.normal(size=40),
                              "twin": base * 2 + 0.01})
    data = pd.DataFrame({"good": [1.0] * 10, "weak": [np.nan] * 8 + [1.0, 2.0],
                         "flat": [np.nan] * 2 + [1.0] * 8, "twin": [1.0] * 10, "w": [1.0] * 8 + [4.0, 4.0]})

    def get_Xyw(use, name, *args, **kw):
        X = data[["good", "weak", "flat", "twin"]]
        return X, None, data["w"], None, None

    flow = types.SimpleNamespace(fore_filters=None, filters={}, filter_data_names={}, train_data_name="train",
                                 freqbins_stat=nest, optbins_stat=nest, woes={"modelData": {"train": woe_train}},
                                 _get_Xyw=get_Xyw, user_save=[], user_set=[], train_optbins=dict(train_stats),
                                 filtered_cols={}, used_cols={})
    for k, v in extra.items():
        setattr(flow, k, v)
    return flow


def test_small_iv_removes_with_a_reason_line():
    result = Filter.Filters(make_flow(filters={"small_iv": 0.02}))
    assert result.filtered_cols == {"weak": "IV < 0.02 [train]"}
    assert result.col_indices["IV[train]"].round(6).to_dict() == {"good": 0.3, "weak": 0.01, "flat": 0.1, "twin": 0.2}


def test_prefilter_lines_start_with_fore():
    flow = make_flow(fore_filters={"small_iv": 0.02, "big_homogeneity": 0.95})
    result = Filter.Filters(flow, True)
    assert result.filtered_cols == {"weak": "[fore]IV < 0.02 [train]", "flat": "[fore]homogeneity > 0.95 [train]"}


def test_several_failed_filters_join_their_lines():
    flow = make_flow(filters={"small_iv": 0.2, "big_homogeneity": 0.9})
    result = Filter.Filters(flow)
    assert result.filtered_cols["flat"] == "homogeneity > 0.9 [train]\nIV < 0.2 [train]"
    assert list(result.filtered_cols) == ["weak", "flat"]


def test_missing_rate_is_weighted():
    result = Filter.Filters(make_flow(filters={"big_miss": 0.5}))
    # weak: 8 missing rows of weight 1 out of a total weight of 16
    assert result.col_indices["missing rate[train]"].to_dict() == {"good": 0.0, "weak": 0.5, "flat": 0.125,
                                                                   "twin": 0.0}
    assert result.filtered_cols == {}  # 0.5 is not above 0.5


def test_psi_against_the_training_set_on_every_other_data_set():
    result = Filter.Filters(make_flow(filters={"big_psi": 0.1}))
    psi = result.col_indices["PSI[oot]"]
    expected = (0.9 - 0.5) * np.log(0.9 / 0.5) + (0.1 - 0.5) * np.log(0.1 / 0.5)
    assert psi["weak"] == pytest.approx(expected) and psi["good"] == pytest.approx(0.0)
    assert result.filtered_cols == {"weak": "PSI > 0.1 [oot]"}


@pytest.mark.parametrize("train_bins, other_bins", [
    # the other data set reaches beyond the last closed bound
    (["[1,5)", "[5,9]", "{-1}"], ["[1,5)", "[5,12.5]", "{-1}"]),
    # ... and below the first one
    (["[1,5)", "[5,9]", "{-1}"], ["[0.5,5)", "[5,9]", "{-1}"]),
    # a descending list widened at both ends; a combine bin with its members in another order
    (["[9,5)", ["[5,1]", "{-1}"], "{-2}"], ["[12,5)", ["{-1}", "[5,0]"], "{-2}"]),
])
def test_psi_matches_bins_whose_outer_bounds_were_widened(train_bins, other_bins):
    flow = make_flow(filters={"big_psi": 0.1})
    flow.optbins_stat["modelData"]["train"]["good"] = stat(train_bins, [0.5, 0.3, 0.2], 0.3)
    flow.optbins_stat["ootData"]["oot"]["good"] = stat(other_bins, [0.4, 0.4, 0.2], 0.3)
    psi = Filter.Filters(flow).col_indices["PSI[oot]"]["good"]
    assert psi == pytest.approx((0.4 - 0.5) * np.log(0.4 / 0.5) + (0.4 - 0.3) * np.log(0.4 / 0.3))


@pytest.mark.parametrize("other_bins", [
    ["[8,12)", "[12,20]"],     # no row in the first training bin
    ["[8,12)", "[12,25.5]"],   # ... and widened beyond the last bound
])
def test_psi_matches_bins_bin_by_bin_when_a_training_bin_is_empty(other_bins):
    flow = make_flow(filters={"big_psi": 0.1})
    flow.optbins_stat["modelData"]["train"]["good"] = stat(["[1,8)", "[8,12)", "[12,20]"], [0.1, 0.3, 0.6], 0.3)
    flow.optbins_stat["ootData"]["oot"]["good"] = stat(other_bins, [0.3, 0.7], 0.3)
    psi = Filter.Filters(flow).col_indices["PSI[oot]"]["good"]
    # the empty training bin has share 0 there, counted as 0.001
    assert psi == pytest.approx((0.001 - 0.1) * np.log(0.001 / 0.1) + (0.7 - 0.6) * np.log(0.7 / 0.6))


def test_psi_keeps_bins_that_only_one_data_set_has_apart():
    flow = make_flow(filters={"big_psi": 0.1})
    flow.optbins_stat["ootData"]["oot"]["good"] = stat(["[1,5)", "[5,9]", "{None}"], [0.45, 0.45, 0.1], 0.3)
    psi = Filter.Filters(flow).col_indices["PSI[oot]"]["good"]
    expected = 2 * (0.45 - 0.5) * np.log(0.45 / 0.5) + (0.1 - 0.001) * np.log(0.1 / 0.001)
    assert psi == pytest.approx(expected)


@pytest.mark.parametrize("train_bins, other_bins", [
    # missing values the training set had none of, shown joined to the bin they are scored in
    (["[1,5)", "[5,9]"], ["[1,5)", ["[5,9]", "{None}"]]),
    # ... whose outer bound the other data set widened
    (["[1,5)", "[5,9]"], ["[1,5)", ["[5,12.5]", "{None}"]]),
    # ... joined to a combine bin of the training set
    (["[1,5)", ["[5,9]", "{-1}"]], ["[1,5)", ["[5,9]", "{-1}", "{None}"]]),
])
def test_psi_takes_a_bin_joined_by_missing_values_for_the_training_bin(train_bins, other_bins):
    flow = make_flow(filters={"big_psi": 0.1})
    flow.optbins_stat["modelData"]["train"]["good"] = stat(train_bins, [0.5, 0.5], 0.3)
    flow.optbins_stat["ootData"]["oot"]["good"] = stat(other_bins, [0.4, 0.6], 0.3)
    psi = Filter.Filters(flow).col_indices["PSI[oot]"]["good"]
    assert psi == pytest.approx((0.4 - 0.5) * np.log(0.4 / 0.5) + (0.6 - 0.5) * np.log(0.6 / 0.5))


def test_correlation_keeps_the_variable_of_higher_iv():
    result = Filter.Filters(make_flow(filters={"big_corr": 0.7}))
    assert result.filtered_cols == {"twin": "corr > 0.7 [train]"}
    corr = result.col_indices["corr[train]"]
    assert corr["good"] == 0.0 and corr["twin"] == pytest.approx(1.0)
    assert list(result.filters_middle_data["big_corr"]["train"].columns) == ["good", "twin", "flat", "weak"]


def test_correlation_ignores_variables_that_other_filters_removed():
    flow = make_flow(filters={"small_iv": 0.25, "big_corr": 0.7})
    result = Filter.Filters(flow)
    # good is the only variable above the IV threshold; twin is removed by IV, not by correlation
    assert result.filtered_cols["twin"] == "IV < 0.25 [train]"
    assert np.isnan(result.col_indices["corr[train]"]["twin"])


def test_filter_data_names_choose_the_data_sets():
    flow = make_flow(filters={"small_iv": 0.02}, filter_data_names={"small_iv": ["train", "oot"]})
    result = Filter.Filters(flow)
    assert list(result.col_indices) == ["IV[train]", "IV[oot]"]
    assert result.filtered_cols == {"weak": "IV < 0.02 [train]\nIV < 0.02 [oot]"}


def test_variable_filter_values_the_prefilter_indicators_without_removing():
    flow = make_flow(filters={}, fore_filters={"big_homogeneity": 0.95})
    result = Filter.Filters(flow)
    assert list(result.col_indices) == ["homogeneity[train]"] and result.filtered_cols == {}


@pytest.mark.parametrize("settings, fore, text", [
    ({"filters": {"big_vif": 3}}, False, "big_vif"),
    ({"fore_filters": {"big_psi": 0.1}}, True, "big_psi"),
    ({"filters": {"small_iv": "0.02"}}, False, "threshold"),
    ({"filters": {"small_iv": 0.02}, "filter_data_names": {"small_iv": ["nowhere"]}}, False, "nowhere"),
])
def test_bad_settings_raise_value_errors(settings, fore, text):
    with pytest.raises(ValueError, match=text):
        Filter.Filters(make_flow(**settings), fore)


def test_none_threshold_takes_the_default():
    result = Filter.Filters(make_flow(filters={"small_iv": None}))
    assert result.filtered_cols == {"weak": "IV < 0.02 [train]"}


@pytest.mark.parametrize("op, setting, text", [(Filter.user_save, "user_save", Filter.USER_SAVE_TEXT),
                                               (Filter.user_set, "user_set", Filter.USER_SET_TEXT)])
def test_user_kept_variables_lose_their_reasons(op, setting, text):
    flow = make_flow(filtered_cols={"weak": "IV < 0.02 [train]", "gone": "[fore]IV < 0.02 [train]"})
    setattr(flow, setting, ["weak", "gone"])
    op(flow)
    # gone was removed before the optimal binning: it has no bins a model could use
    assert flow.filtered_cols == {"gone": "[fore]IV < 0.02 [train]"} and flow.used_cols == {"weak": text}


def test_group_and_delete_operations_change_nothing():
    flow = make_flow(filtered_cols={"weak": "x"})
    for op in (Filter.user_del, Filter.user_del_groups, Filter.user_save_groups):
        op(flow)
    assert flow.filtered_cols == {"weak": "x"} and flow.used_cols == {}


def test_iv_variation_across_data_sets_is_one_indicator():
    result = Filter.Filters(make_flow(filters={"big_ivCoV": 0.5}))
    cov = result.col_indices["IV CoV[train,oot]"]
    assert list(result.col_indices) == ["IV CoV[train,oot]"]
    assert cov["good"] == pytest.approx(0.0) and cov["weak"] == pytest.approx(1.0)
    assert result.filtered_cols == {"weak": "IV CoV > 0.5 [train,oot]"}


@pytest.mark.parametrize("fore, setting, prefix", [(False, "filters", ""), (True, "fore_filters", "[fore]")])
def test_reject_flow_judges_its_synthesized_data_set(fore, setting, prefix):
    flow = make_flow(**{setting: {"small_iv": 0.02}}, filter_data_names={"small_iv": ["__synData"]})
    syn = {"rejData": {"__synData": flow.optbins_stat["modelData"]["train"]}}
    flow.freqbins_stat = flow.optbins_stat = syn
    flow.train_data_name = "train"  # not in the reject flow's statistics
    result = Filter.Filters(flow, fore, True)
    assert result.filtered_cols == {"weak": prefix + "IV < 0.02 [__synData]"}
    assert list(result.col_indices) == ["IV[__synData]"]
    for op in (Filter.user_set, Filter.user_del_groups, Filter.user_save_groups):
        op(flow, is_rej=True)


def test_iv_is_taken_once_from_tables_the_statistics_make():
    from tavix import Bins

    rng = np.random.default_rng(1)
    X = pd.DataFrame({"x": rng.integers(1, 9, 400).astype(float)})
    y = pd.Series((rng.random(400) < 0.3 + 0.02 * X["x"]).astype(int))
    stats = Bins.get_bins_stats(X, y, {"x": list(FOUR_BINS)})
    iv = float(stats["x"]["IV"].iloc[0])
    assert (stats["x"]["IV"] == iv).all() and len(stats["x"]) == 4
    threshold = 2 * iv  # above the variable's IV, below the sum of its rows
    flow = make_flow(filters={"small_iv": threshold})
    flow.optbins_stat = {"modelData": {"train": stats}}
    result = Filter.Filters(flow)
    assert result.col_indices["IV[train]"]["x"] == iv
    assert result.filtered_cols == {"x": "IV < %s [train]" % threshold}


def test_correlation_without_missing_values_agrees_with_pandas():
    rng = np.random.default_rng(4)
    base = rng.normal(size=(500, 3))
    frame = pd.DataFrame({"a": base[:, 0], "b": base[:, 0] * 0.9 + base[:, 1] * 0.1, "c": base[:, 2],
                          "flat": 0.1, "d": -base[:, 0]})
    got = Filter._abs_corr(frame)
    want = frame.corr().abs()
    assert got.index.equals(want.index) and got.columns.equals(want.columns)
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=0, atol=1e-14)
    assert got["flat"].isna().all() and got.loc["flat"].isna().all()
    frame.iloc[3, 1] = np.nan  # a missing value: pandas' pairwise handling, as it stands
    pd.testing.assert_frame_equal(Filter._abs_corr(frame), frame.corr().abs())


@pytest.mark.parametrize("setting, names, key", [
    ({"big_ivCoV": 0.5}, {}, "IV CoV[train]"),
    ({"small_iv": 0.02}, {"small_iv": ["train", "oot"]}, "IV[train]"),
])
def test_a_data_set_of_one_class_is_left_out_of_the_iv_filters(setting, names, key, capsys):
    flow = make_flow(filters=setting, filter_data_names=names)
    for table in flow.optbins_stat["ootData"]["oot"].values():
        table["IV"] = np.nan  # what the statistics give a data set without events
    result = Filter.Filters(flow)
    assert list(result.col_indices) == [key]
    # judged on the training set alone: only "weak" (IV 0.01 there) can fail, and only the IV floor
    assert result.filtered_cols == ({"weak": "IV < 0.02 [train]"} if "small_iv" in setting else {})
    out = capsys.readouterr().out
    assert out.count("oot") == 1 and list(setting)[0] in out


def test_iv_filters_judge_nothing_when_every_data_set_is_left_out(capsys):
    flow = make_flow(filters={"big_ivCoV": 0.5}, filter_data_names={"big_ivCoV": ["oot"]})
    for table in flow.optbins_stat["ootData"]["oot"].values():
        table["IV"] = np.nan
    result = Filter.Filters(flow)
    assert result.col_indices["IV CoV[]"].isna().all() and result.filtered_cols == {}
