"""Legacy multi-process stepwise regression (tavix.PathfitPool): construction, the single fits,
the candidate check, the add/remove candidates and the deletion reasons."""

import pickle
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from statsmodels.tools.sm_exceptions import MissingDataError

import tavix
from tavix import PathfitPool as P
from tavix import Tool

from _pathfit_pool_data import data  # noqa: F401  (the shared fixture)

W = tavix.wording


def ready(reg):
    """The exemption lists that fit sets up before any candidate is judged."""
    reg.given_large_vif_cols, reg.given_large_pvalue_cols, reg.coef_incorret_cols = [], [], []
    return reg


def fake_clf(params, pvalues=None, pred=None, aic=100.0, bic=110.0):
    params = pd.Series(params, dtype=float)
    pvalues = pd.Series(pvalues if pvalues is not None else {k: 0.0 for k in params.index}, dtype=float)
    return SimpleNamespace(params=params, pvalues=pvalues, aic=aic, bic=bic,
                           predict=lambda exog: np.asarray(pred if pred is not None else np.zeros(len(exog))))


# ------------------------------------------------------------------------------------ module and classes


def test_plain_classes_and_module_names():
    assert P.LogisticReg.__bases__ == (P.Regression,) and P.LinearReg.__bases__ == (P.Regression,)
    for cls in (P.Regression, P.LogisticReg, P.LinearReg):
        assert type(cls) is type and cls.__module__ == "tavix.PathfitPool" and cls.__qualname__ == cls.__name__
    assert not hasattr(P.Regression, "_regression")
    for name in ("_check", "_add_var", "_rm_var", "_del_reason", "fit"):
        assert name in P.Regression.__dict__ and name not in P.LogisticReg.__dict__
    from tavix import Index
    assert P.VIF is Index.VIF and P.SCORERS is Index.SCORERS and P.KS is Index.KS and P.trans_y is Tool.trans_y
    assert P.wording is W and callable(P.Pool) and callable(P.repeat)


@pytest.mark.parametrize("cls, measure, iter_num", [(P.Regression, None, 15), (P.LogisticReg, "aic", 20),
                                                    (P.LinearReg, "r2", 20)])
def test_defaults(data, cls, measure, iter_num):
    X, y = data
    reg = cls(X, y, n_core=1)
    assert list(reg.__dict__) == ["X", "y", "user_save_cols", "user_set_cols", "fit_weight", "measure",
                                  "measure_frac", "measure_X", "measure_y", "kw_measure_args", "pvalue_max",
                                  "vif_max", "corr_max", "coef_sign", "iter_num", "kw_algorithm_class_args",
                                  "n_core", "results_save", "exc_group"]
    assert (reg.measure, reg.iter_num, reg.pvalue_max, reg.vif_max, reg.corr_max) == (measure, iter_num, 0.05, 3, 0.8)
    assert reg.X is X and reg.y is y and reg.measure_X is X and reg.measure_y is y
    assert reg.kw_measure_args == {"sample_weight": None} and reg.coef_sign == {}
    assert reg.user_save_cols == [] and reg.user_set_cols == [] and reg.measure_frac is None


def test_positional_parameters(data):
    X, y = data
    args = [X, y, None, ["x0"], [], None, "roc_auc", None, 0.5, None, None, None, 0.1, 4, 0.9, {}, None, 7, None, 1,
            None, "_g"]
    reg = P.LogisticReg(*args)
    assert (reg.user_save_cols, reg.measure, reg.measure_frac, reg.iter_num, reg.exc_group) == (["x0"], "roc_auc", 0.5,
                                                                                             7, "_g")
    lin = P.LinearReg(*args[:2], *args[3:8], *args[9:])  # no y_label, no measure_frac
    assert (lin.user_save_cols, lin.measure, lin.measure_frac, lin.iter_num, lin.exc_group) == (["x0"], "roc_auc", None,
                                                                                             7, "_g")
    with pytest.raises(TypeError):
        P.LinearReg(X, y, y_label={"unevent": 0, "event": 1})
    with pytest.raises(TypeError):
        P.LinearReg(X, y, measure_frac=0.5)


def test_measure_table_and_arguments(data):
    X, y = data
    mX = X.iloc[:50]
    mine = {"sample_weight": "own", "average": "macro"}
    w = pd.Series(1.0, index=X.index)
    reg = P.LogisticReg(X, y, measure_X=mX, measure_weight=w, kw_measure_args=mine)
    assert reg.measure_X is mX and reg.measure_y is y  # resolved independently
    assert reg.kw_measure_args == {"sample_weight": "own", "average": "macro"}
    assert reg.kw_measure_args is not mine and mine == {"sample_weight": "own", "average": "macro"}
    assert P.LogisticReg(X, y, measure_weight=w).kw_measure_args["sample_weight"] is w


def test_coef_sign_completion(data):
    X, y = data
    X = X[["x0", "x1", "x2"]].rename(columns={"x0": "a", "x1": "b", "x2": "c"})
    mine = {"b": "-", "c": None}
    reg = P.LogisticReg(X, y, coef_sign=mine, default_coef_sign="+")
    assert reg.coef_sign is mine and mine == {"b": "-", "c": None, "a": "+"}
    assert P.LinearReg(X, y, coef_sign=None, default_coef_sign="-").coef_sign == {"a": "-", "b": "-", "c": "-"}


def test_omitted_coef_sign_is_never_shared(data):
    """Signs completed for one regression must not constrain a later, unrelated one."""
    X, y = data
    first = P.LogisticReg(X, y, default_coef_sign="+")
    second = P.LogisticReg(X, y)
    assert first.coef_sign == dict.fromkeys(X.columns, "+") and second.coef_sign == {}
    assert P.LogisticReg(X, y).coef_sign is not P.LogisticReg(X, y).coef_sign


@pytest.mark.parametrize("cpus, n_core, expected", [
    (8, None, 7), (1, None, 1), (8, 1, 1), (8, 4, 4), (8, 2.5, 2.5), (8, 0.3, 3), (8, 0.5, 4), (8, 0.01, 1),
    (8, -2, 6), (8, -20, 1), (8, 0, 1),
    # never more workers than processors
    (8, 12, 8), (8, 100000, 8), (8, 10**20, 8),
])
def test_n_core(monkeypatch, data, cpus, n_core, expected):
    import os
    monkeypatch.setattr(os, "cpu_count", lambda: cpus)
    reg = P.LogisticReg(*data, n_core=n_core)
    assert reg.n_core == expected and type(reg.n_core) is type(expected)


def test_n_core_that_does_not_compare_fails(data):
    with pytest.raises(TypeError):
        P.LogisticReg(*data, n_core="4")


@pytest.mark.parametrize("y_label, raw, recoded", [
    (None, [0, 1], None),
    ({"unevent": 0, "event": 1}, [0, 1], None),
    ({"unevent": 0.0, "event": 1.0}, [0, 1], None),
    ({"unevent": False, "event": True}, [0, 1], None),
    ({"unevent": 1, "event": 0}, [1, 0], [0, 1]),
    ({"unevent": "good", "event": "bad"}, ["good", "bad"], [0, 1]),
])
def test_logistic_target_recoding(monkeypatch, data, y_label, raw, recoded):
    X, y = data
    asked = []
    monkeypatch.setattr(P, "trans_y", lambda v, y_label: asked.append(v) or Tool.trans_y(v, y_label=y_label))
    given = y.map({0: raw[0], 1: raw[1]})
    reg = P.LogisticReg(X, given, y_label=y_label)
    assert reg.measure_y is given  # the measure target is never recoded
    if recoded is None:
        assert reg.y is given and not asked
    else:
        assert reg.y.index.equals(given.index) and reg.y.name == "y"
        assert reg.y.tolist() == y.tolist() and sorted(asked, key=str) == sorted(raw, key=str)


@pytest.mark.parametrize("y_label", [{}, {"unevent": 0}, {"event": 1}])
def test_logistic_target_mapping_without_its_keys(data, y_label):
    with pytest.raises(KeyError):
        P.LogisticReg(*data, y_label=y_label)


# ------------------------------------------------------------------------------------ single fits


@pytest.mark.parametrize("cls", [P.LogisticReg, P.LinearReg])
def test_regression_result_members(data, cls):
    reg = cls(*data)
    clf = reg._regression(["x1", "x0"])
    assert list(clf.params.index) == ["const", "x1", "x0"]
    assert clf.intercept_ == [clf.params["const"]]
    pd.testing.assert_series_equal(clf.coef_[0], clf.params.iloc[1:])
    assert P._clf_cols(clf) == ["x1", "x0"]


def test_logistic_and_linear_fits_match_statsmodels(data):
    X, y = data
    w = pd.Series(np.where(y == 1, 3.0, 1.0), index=X.index)
    design = sm.add_constant(X[["x0", "x1"]])
    logit = P.LogisticReg(X, y, fit_weight=w)._regression(["x0", "x1"])
    ref = sm.GLM(y, design, family=sm.families.Binomial(), freq_weights=w).fit()
    np.testing.assert_allclose(logit.params, ref.params)
    lin = P.LinearReg(X, y, fit_weight=w)._regression(["x0", "x1"])
    np.testing.assert_allclose(lin.params, sm.WLS(y, design, weights=w).fit().params)
    np.testing.assert_allclose(P.LinearReg(X, y)._regression(["x0", "x1"]).params, sm.OLS(y, design).fit().params)


def test_standardized_fit_uses_z_scores_and_keeps_target(data):
    X, y = data
    std = P.LogisticReg(X, y)._regression(["x0", "x1"], True)
    z = (X[["x0", "x1"]] - X[["x0", "x1"]].mean()) / X[["x0", "x1"]].std(ddof=0)
    ref = sm.GLM(y, sm.add_constant(z), family=sm.families.Binomial()).fit()
    assert list(std.params.index) == ["const", "x0", "x1"]
    np.testing.assert_allclose(std.params, ref.params)


@pytest.mark.parametrize("cls, key", [(P.LogisticReg, "1111"), (P.LinearReg, "1112")])
def test_failing_fit_carries_its_note(data, cls, key):
    X, y = data
    X = X.assign(k=2.0)
    with pytest.raises(KeyError) as missing:
        cls(X, y)._regression(["x0", "nope"])
    assert missing.value.__notes__ == [W[key] % (["x0", "nope"],)]
    # a constant column takes the place of the intercept: no "const" parameter to read
    with pytest.raises(KeyError) as constant:
        cls(X, y)._regression(["k"])
    assert constant.value.__notes__ == [W[key] % (["k"],)]


def test_algorithm_arguments(data):
    X, y = data
    with pytest.raises(TypeError) as twice:
        P.LogisticReg(X, y, kw_algorithm_class_args={"family": sm.families.Binomial()})._regression(["x0"])
    assert twice.value.__notes__ == [W["1111"] % (["x0"],)]
    offset = pd.Series(0.5, index=X.index)
    moved = P.LogisticReg(X, y, kw_algorithm_class_args={"offset": offset})._regression(["x0"])
    plain = P.LogisticReg(X, y)._regression(["x0"])
    assert moved.params["const"] == pytest.approx(plain.params["const"] - 0.5, abs=1e-6)
    same = P.LinearReg(X, y, kw_algorithm_class_args={"family": None})._regression(["x0"])
    np.testing.assert_allclose(same.params, P.LinearReg(X, y)._regression(["x0"]).params)


# ------------------------------------------------------------------------------------ the candidate check


@pytest.fixture
def small():
    """Five measure rows with labels 10..14 and columns a, b, c."""
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "b": [2.0, 1.0, 4.0, 3.0, 6.0],
                      "c": [0.5, 0.1, 0.9, 0.2, 0.4]}, index=range(10, 15))
    y = pd.Series([0, 1, 0, 1, 1], index=X.index)
    return X, y


@pytest.mark.parametrize("coef_sign, exempt, params, ok", [
    ({}, [], {"const": 1, "a": -1}, True),
    ({"a": "+"}, [], {"const": 1, "a": 0.2}, True),
    ({"a": "+"}, [], {"const": 1, "a": 0.0}, False),
    ({"a": "-"}, [], {"const": 1, "a": 0.0}, False),
    ({"a": "-"}, [], {"const": 1, "a": 0.3}, False),
    ({"a": "+"}, ["a"], {"const": 1, "a": -0.3}, True),
    ({"a": None, "zz": "+"}, [], {"const": 1, "a": -0.3}, True),
    ({"const": "-"}, [], {"const": 1, "a": 0.3}, False),
    ({"a": "+", "b": "-"}, [], {"const": 1, "a": 0.3, "b": 0.1}, False),
])
def test_sign_check(small, coef_sign, exempt, params, ok):
    reg = ready(P.LogisticReg(*small, coef_sign=coef_sign, vif_max=None, corr_max=None))
    reg.coef_incorret_cols = exempt
    cols = [k for k in params if k != "const"]
    assert reg._check(fake_clf(params), cols, -np.inf)[0] is ok


def test_limits_are_inclusive_and_measure_strict(small, monkeypatch):
    reg = ready(P.LogisticReg(*small, pvalue_max=0.05, vif_max=3, corr_max=None, measure="aic"))
    monkeypatch.setattr(P, "VIF", lambda t: pd.DataFrame({"VIF Factor": [3.0, 2.0]}, index=["a", "b"]))
    clf = fake_clf({"const": 0, "a": 1, "b": 1}, {"const": 0.9, "a": 0.05, "b": 0.01}, aic=80.5)
    t = reg._check(clf, ["a", "b"], -80.5)
    assert len(t) == 10
    assert (t[1], t[2], t[3], t[4], t[5]) == (True, False, -80.5, True, 3.0)
    assert reg._check(clf, ["a", "b"], -80.50001)[2]
    reg.given_large_vif_cols = ["a"]
    assert reg._check(clf, ["a", "b"], -90)[5] == 2.0
    reg.given_large_vif_cols = ["a", "b"]
    assert reg._check(clf, ["a", "b"], -90)[5] == 0
    reg.given_large_pvalue_cols = []
    bad = fake_clf({"const": 0, "a": 1, "b": 1}, {"const": 0.9, "a": 0.0500001, "b": float("nan")})
    assert reg._check(bad, ["a", "b"], -90)[1] is False
    reg.given_large_pvalue_cols = ["a", "b"]
    assert reg._check(bad, ["a", "b"], -90)[1] is True


def test_every_check_runs_when_all_fail(small, monkeypatch):
    X, y = small
    reg = ready(P.LogisticReg(X, y, coef_sign={"a": "+"}, pvalue_max=0.01, vif_max=1, corr_max=0.1,
                              exc_group="_g", measure="bic"))
    X2 = X.rename(columns={"a": "a_g1", "b": "b_g1"})
    reg.X = reg.measure_X = X2
    reg.coef_sign = {"a_g1": "+"}
    monkeypatch.setattr(P, "VIF", lambda t: pd.DataFrame({"VIF Factor": [9.0, 9.0]}, index=t.columns))
    clf = fake_clf({"const": 0, "a_g1": -1, "b_g1": 1}, {"const": 0, "a_g1": 0.5, "b_g1": 0.5}, bic=50.0)
    t = reg._check(clf, ["a_g1", "b_g1"], 0)
    assert [t[i] for i in (0, 1, 2, 4, 6, 8)] == [False] * 6
    assert t[3] == -50.0 and t[5] == 9.0 and t[7] == np.around(X["a"].corr(X["b"]), 4)
    assert t[9] == {"g1": ["a_g1", "b_g1"]}


def test_switched_off_checks(small):
    reg = ready(P.LogisticReg(*small, pvalue_max=None, vif_max=None, corr_max=None, exc_group=None, measure="aic"))
    clf = fake_clf({"const": 0, "a": 1, "b": 1, "c": 1}, {"const": 1, "a": 1, "b": 1, "c": 1})
    t = reg._check(clf, ["a", "b", "c"], -1000)
    assert t == (True, True, True, -100.0, True, None, True, None, True, None)


@pytest.mark.parametrize("cols", [[], ["a"]])
def test_fewer_than_two_variables(small, cols):
    reg = ready(P.LogisticReg(*small, vif_max=0, corr_max=0, exc_group="_g", measure="aic"))
    t = reg._check(fake_clf({"const": 0, **{c: 1 for c in cols}}), cols, -1000)
    assert (t[4], t[5], t[6], t[7], t[8], t[9]) == (True, 0, True, 0, True, {})


@pytest.mark.parametrize("frac, labels", [
    (None, [13, 14, 11, 12, 10]), (0.5, [13, 14]), (-0.5, [12, 10]), (1, [13]), (-1, [10]), (100, [13, 14, 11, 12, 10]),
    (0, []), (0.05, []),
])
def test_measure_rows(small, monkeypatch, frac, labels):
    X, y = small
    seen = {}

    def scorer(y_true, y_hat, **kw):
        seen.update(t=list(y_true.index), h=list(y_hat.index), name=y_hat.name, kw=kw, yt=list(y_true))
        return 0.123456

    monkeypatch.setitem(P.SCORERS, "probe", scorer)
    w = pd.Series([1.0, 2, 3, 4, 5], index=[14, 13, 12, 11, 10])
    reg = ready(P.LogisticReg(X, y, measure="probe", measure_frac=frac, measure_weight=w, vif_max=None,
                              corr_max=None))
    clf = fake_clf({"const": 0, "a": 1}, pred=[0.1, 0.5, 0.3, 0.9, 0.7])
    t = reg._check(clf, ["a"], 0.1)
    assert seen["t"] == labels and seen["h"] == labels and seen["name"] == "score"
    assert seen["yt"] == y.loc[labels].tolist()
    assert seen["kw"]["sample_weight"] is w  # the weights whole, as given
    assert t[3] == 0.1235 and t[2]


def test_measure_rows_follow_measure_y(small, monkeypatch):
    X, y = small
    seen = []
    monkeypatch.setitem(P.SCORERS, "probe", lambda yt, yh, **kw: seen.append((list(yt.index), kw)) or 0.5)
    my = y.loc[[12, 10]]
    reg = ready(P.LogisticReg(X, y, measure="probe", measure_y=my, kw_measure_args={"sample_weight": None},
                              vif_max=None, corr_max=None))
    exogs = []
    clf = fake_clf({"const": 0, "b": 1}, pred=[0.2, 0.8])
    clf.predict = lambda exog: exogs.append(exog) or np.array([0.2, 0.8])
    reg._check(clf, ["b"], 0)
    assert list(exogs[0].columns) == ["const", "b"] and list(exogs[0].index) == [12, 10]
    assert exogs[0]["b"].tolist() == [4.0, 2.0]
    assert seen == [([10, 12], {"sample_weight": None})]


def test_correlation_is_absolute_and_ignores_forced_pairs():
    rng = np.random.default_rng(3)
    a = rng.normal(size=200)
    X = pd.DataFrame({"a": a, "b": -a + rng.normal(scale=0.1, size=200), "c": rng.normal(size=200),
                      "f1": a + rng.normal(scale=0.1, size=200)})
    X["f2"] = X["f1"] + rng.normal(scale=0.05, size=200)
    X["d"] = X["f2"] + rng.normal(scale=0.3, size=200)
    y = pd.Series(rng.integers(0, 2, 200))
    reg = ready(P.LogisticReg(X, y, measure="aic", vif_max=None, corr_max=0.8, user_save_cols=["f1", "f2"]))
    clf = fake_clf({"const": 0})
    corr = X.corr()
    t = reg._check(clf, ["a", "b", "c"], -1000)
    # a strongly negative pair is as collinear as a positive one: judged by its absolute value
    assert corr.loc["a", "b"] < -0.9 and t[7] == np.around(-corr.loc["a", "b"], 4) and t[6] is False
    assert reg._check(clf, ["b", "c"], -1000)[6:8] == (True, np.around(abs(corr.loc["b", "c"]), 4))
    assert reg._check(clf, ["f1", "f2"], -1000)[6:8] == (True, 0)
    t = reg._check(clf, ["f1", "f2", "d"], -1000)
    assert t[7] == np.around(max(corr.loc["d", "f1"], corr.loc["d", "f2"]), 4) and t[6] is False
    reg.corr_max = float(t[7])  # equal to the limit after rounding: passes
    assert reg._check(clf, ["f1", "f2", "d"], -1000)[6] is True
    X["k"] = 1.0
    t = reg._check(clf, ["c", "k"], -1000)
    assert np.isnan(t[7]) and t[6] is False  # only missing correlations left


@pytest.mark.parametrize("fmt, cols, forced, groups", [
    ("_g", ["x1_gname1", "x2_gname1", "x3"], [], {"gname1": ["x1_gname1", "x2_gname1"]}),
    ("g_", ["a_b_c", "a_x", "q"], [], {"a": ["a_b_c", "a_x"]}),
    ("_g", ["a_b_c", "z_c", "q"], [], {"c": ["a_b_c", "z_c"]}),
    ("g#", ["gname1#x1", "gname1#x2", "other#x3"], [], {"gname1": ["gname1#x1", "gname1#x2"]}),
    ("_g", ["f1_gA", "f2_gA"], ["f1_gA", "f2_gA"], {}),
    ("_g", ["x_gA", "f1_gA", "f2_gA"], ["f1_gA", "f2_gA"], {"gA": ["x_gA", "f1_gA", "f2_gA"]}),
    ("_g", ["a_gA", "b_gB"], [], {}),
])
def test_exclusive_groups(fmt, cols, forced, groups):
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(20, len(cols))), columns=cols)
    reg = ready(P.LogisticReg(X, pd.Series(rng.integers(0, 2, 20)), measure="aic", vif_max=None, corr_max=None,
                              user_save_cols=forced, exc_group=fmt))
    t = reg._check(fake_clf({"const": 0}), cols, -1000)
    assert t[9] == groups and t[8] is (not groups)


def test_empty_group_separator_fails(small):
    reg = ready(P.LogisticReg(*small, measure="aic", vif_max=None, corr_max=None, exc_group="g"))
    with pytest.raises(ValueError):
        reg._check(fake_clf({"const": 0, "a": 1}), ["a"], -1000)


# ------------------------------------------------------------------------------------ add and remove candidates


def scripted(reg, flags, perf=0.7):
    """Replaces the fit and check of `reg` by stubs: the check returns `flags` (sign, pvalue, perf,
    vif, corr, group) and measure `perf`; the calls are recorded."""
    calls = []
    reg._regression = lambda cols: calls.append(("fit", list(cols))) or "clf"

    def check(clf, cols, current):
        calls.append(("check", list(cols), current))
        s, p, m, v, c, g = flags
        return (s, p, m, perf, v, 1.5, c, 0.2, g, {})

    reg._check = check
    return calls


ALL = (True, True, True, True, True, True)


@pytest.mark.parametrize("failing", range(6))
def test_add_candidate_needs_every_flag(data, failing):
    reg = P.LogisticReg(*data)
    flags = tuple(i != failing for i in range(6))
    in_vars = ["x1"]
    calls = scripted(reg, flags)
    assert reg._add_var(("x0", (in_vars, 0.5))) == (None, None, 0.5)
    assert calls == [("fit", ["x0", "x1"]), ("check", ["x0", "x1"], 0.5)]
    assert reg._rm_var(["x1", (["x0", "x1"], 0.5)]) == (None, 0.5)
    assert in_vars == ["x1"]


def test_accepted_candidates(data):
    reg = P.LogisticReg(*data, user_save_cols=["x2"])
    calls = scripted(reg, ALL, perf=0.9)
    in_vars = ["x2", "x1", "x0"]
    assert reg._add_var(["x3", (in_vars, -np.inf)]) == ("x3", None, 0.9)
    assert reg._rm_var(("x1", (in_vars, 0.5))) == ("x1", 0.9)
    assert calls[-2:] == [("fit", ["x2", "x0"]), ("check", ["x2", "x0"], 0.5)]
    calls.clear()
    assert reg._rm_var(("x2", (in_vars, 0.5))) == (None, 0.5) and calls == []  # forced: nothing fitted
    assert in_vars == ["x2", "x1", "x0"]


def test_logistic_fit_weights_count_records(data):
    """Weights of 10 on every row: the unweighted coefficients, standard errors sqrt(10) times
    smaller, so the p-values follow the total weight (scale sampling weights to the row count)."""
    X, y = data
    plain = P.LogisticReg(X, y)._regression(["x0", "x2"])
    tenfold = P.LogisticReg(X, y, fit_weight=pd.Series(10.0, index=X.index))._regression(["x0", "x2"])
    np.testing.assert_allclose(tenfold.params, plain.params, rtol=1e-8)
    np.testing.assert_allclose(tenfold.bse, plain.bse / np.sqrt(10), rtol=1e-8)


def test_candidate_failures_carry_notes(data):
    X, y = data
    # a column of missing values: the library refuses every model of it
    reg = P.LogisticReg(X.assign(k=np.nan), y)
    ready(reg)
    with pytest.raises(MissingDataError) as add:
        reg._add_var(("k", (["x0"], -np.inf)))
    assert add.value.__notes__ == [W["1111"] % (["k", "x0"],), W["1074"] % (["x0"], "k")]
    with pytest.raises(MissingDataError) as rm:
        reg._rm_var(("x0", (["k", "x0"], -np.inf)))
    assert rm.value.__notes__ == [W["1111"] % (["k"],), W["1075"] % (["k", "x0"], "x0")]
    with pytest.raises(MissingDataError) as reason:
        reg._del_reason(("k", (["x0"], -np.inf)))
    assert reason.value.__notes__ == [W["1111"] % (["k", "x0"],), W["0110"] % ("k", ["x0"])]


def test_interrupt_gets_no_note(data):
    reg = P.LogisticReg(*data)

    def stop(cols):
        raise KeyboardInterrupt

    reg._regression = stop
    with pytest.raises(KeyboardInterrupt) as e:
        reg._add_var(("x0", ([], 0)))
    assert not getattr(e.value, "__notes__", [])


def test_real_candidates_and_pickled_methods(data):
    reg = ready(P.LogisticReg(*data, measure="roc_auc", n_core=1))
    best = reg._add_var(("x0", ([], -np.inf)))
    assert best[0] == "x0" and best[1] is None and 0.5 < best[2] <= 1
    assert reg._add_var(("x2", ([], best[2])))[0] is None
    # bound methods travel to worker processes by name, with the object
    back = pickle.loads(pickle.dumps(reg._add_var))
    assert back.__self__.__class__ is P.LogisticReg and back(("x0", ([], -np.inf))) == best


# ------------------------------------------------------------------------------------ deletion reasons


@pytest.mark.parametrize("measure, flags, perf, current, expected", [
    ("aic", ALL, -812.5, -810, [W["0140"]]),
    ("aic", (True, True, False, True, True, True), -812.5, -810, [W["0076"] % ("aic", 812.5, 810)]),
    ("bic", (True, True, False, True, True, True), -812.5, -810, [W["0076"] % ("bic", 812.5, 810)]),
    ("roc_auc", (True, True, False, True, True, True), 0.701, 0.712, [W["0077"] % ("roc_auc", 0.701, 0.712)]),
    ("roc_auc", (False, True, True, False, False, True), 0.8, 0.7,
     [W["0078"] % (1.5, 3), W["0079"] % (0.2, 0.8), W["0081"]]),
    ("roc_auc", (False, False, False, False, False, True), 0.6, 0.7,
     [W["0077"] % ("roc_auc", 0.6, 0.7), W["0078"] % (1.5, 3), W["0079"] % (0.2, 0.8), W["0080"] % 0.05, W["0081"]]),
])
def test_reason_texts(data, measure, flags, perf, current, expected):
    reg = P.LogisticReg(*data, measure=measure)
    calls = scripted(reg, flags, perf=perf)
    in_vars = ["x1"]
    assert reg._del_reason(("x0", (in_vars, current))) == ("x0", expected)
    assert calls[0] == ("fit", ["x0", "x1"]) and in_vars == ["x1"]


@pytest.mark.parametrize("model, col, others", [
    (["x1_gA", "x2"], "x3_gA", "x1_gA"),
    (["f1_gA", "f2_gA"], "x_gA", "f1_gA,f2_gA"),
])
def test_group_reason_names_the_other_members(model, col, others):
    rng = np.random.default_rng(9)
    cols = model + [col]
    X = pd.DataFrame(rng.normal(size=(40, len(cols))), columns=cols)
    forced = [c for c in model if c.startswith("f")]
    reg = ready(P.LogisticReg(X, pd.Series(rng.integers(0, 2, 40)), exc_group="_g", user_save_cols=forced,
                              measure="aic", pvalue_max=None, vif_max=None, corr_max=None))
    real_check = reg._check
    reg._check = lambda clf, cols, cur: real_check(clf, cols, -1e9)
    assert reg._del_reason((col, (model, -1e9))) == (col, ["与变量%s存在组冲突" % others])
