"""Stepwise regression (tavix.Pathfit): construction, single fits, measure, checks, limits,
moves, forced and fixed variables, the search's records, summaries and persistence."""

import contextlib
import copy
import io
import pickle
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import tavix
from tavix import Pathfit, Tool
from tavix._messages import counted

W = tavix.wording


def quiet(fn, *args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kw)


@pytest.fixture
def data():
    """600 rows: x0, x1 drive the event, x2 is noise, x3 nearly copies x0 with the other sign."""
    rng = np.random.default_rng(7)
    n = 600
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x0", "x1", "x2"], index=np.arange(1000, 1000 + n))
    X["x3"] = -X["x0"] + rng.normal(scale=0.05, size=n)
    lin = 1.2 * X["x0"] - 0.9 * X["x1"]
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-lin))).astype(int), index=X.index, name="y")
    return X, y


def fake_fit(params, pvalues=None, pred=None, aic=100.0, bic=110.0):
    """A stand-in for a statsmodels result: params/pvalues labelled "const" first."""
    params = pd.Series(params, dtype=float)
    pvalues = pd.Series(pvalues if pvalues is not None else {k: 0.0 for k in params.index}, dtype=float)
    return SimpleNamespace(params=params, pvalues=pvalues, aic=aic, bic=bic,
                           predict=lambda exog: pd.Series(pred, index=exog.index))


# ------------------------------------------------------------------------------------ classes


def test_classes_are_plain_python_classes_of_the_module():
    assert Pathfit.LogisticReg.__mro__[1:] == (Pathfit._Regression, object)
    assert Pathfit.LinearReg.__bases__ == (Pathfit._Regression,)
    for cls in (Pathfit._Regression, Pathfit.LogisticReg, Pathfit.LinearReg):
        assert cls.__module__ == "tavix.Pathfit" and type(cls) is type
    assert not hasattr(Pathfit._Regression, "_fit")
    assert not hasattr(Pathfit.LogisticReg, "predict") and not hasattr(Pathfit.LinearReg, "predict_proba")
    assert isinstance(Pathfit._Regression.__dict__["_estimator_summ"], staticmethod)


@pytest.mark.parametrize("cls, measure", [(Pathfit.LogisticReg, "roc_auc"), (Pathfit.LinearReg, "r2")])
def test_defaults(cls, measure):
    clf = cls()
    assert clf.__dict__ == {
        "y_label": None, "user_save_cols": [], "user_set_cols": [], "measure": measure, "measure_frac": 1,
        "pvalue_max": 0.05, "vif_max": 3, "corr_max": 0.7, "coef_sign": {}, "default_coef_sign": None,
        "X_group_format": None, "cnt_in_group": {}, "default_cnt_in_group": None, "fea_cnt": 15,
        "results_save": None}
    assert list(clf.__dict__)[:3] == ["y_label", "user_save_cols", "user_set_cols"]


def test_base_defaults_and_positional_order():
    base = Pathfit._Regression()
    assert (base.measure, base.pvalue_max, base.corr_max) == (None, 0.01, 0.6)
    lin = Pathfit.LinearReg(["a"], [], "aic", 0.5)
    assert (lin.user_save_cols, lin.measure, lin.measure_frac, lin.y_label) == (["a"], "aic", 0.5, None)


def test_mappings_fresh_per_construction_but_callers_mapping_kept():
    a, b = Pathfit.LogisticReg(), Pathfit.LogisticReg()
    assert a.coef_sign is not b.coef_sign and a.cnt_in_group is not b.cnt_in_group
    a.coef_sign["x"] = "+"
    assert Pathfit.LogisticReg().coef_sign == {}
    mine = {"x0": "+"}
    assert Pathfit.LogisticReg(coef_sign=mine).coef_sign is mine
    assert Pathfit.LogisticReg(coef_sign=None).coef_sign is None  # an explicit None stays None


def test_group_format_gives_gsplit_gindex_only_when_set():
    assert not hasattr(Pathfit.LogisticReg(), "gsplit") and not hasattr(Pathfit.LogisticReg(), "gindex")
    clf = Pathfit.LogisticReg(X_group_format="group_var")
    assert (clf.gsplit, clf.gindex) == ("_", 0)


@pytest.mark.parametrize("items", [("_", 0, 1), ("_",)])
def test_group_format_unpacks_exactly_two(monkeypatch, items):
    monkeypatch.setattr(Pathfit, "get_gsplit_gindex", lambda fmt: iter(items))
    with pytest.raises(ValueError) as python:
        gsplit, gindex = iter(items)
    with pytest.raises(ValueError) as got:
        Pathfit.LogisticReg(X_group_format="g")
    assert str(got.value) == str(python.value)


# ------------------------------------------------------------------------------------ single fits


def test_logistic_fit_matches_statsmodels_and_standardized_keeps_labels(data):
    X, y = data
    clf = Pathfit.LogisticReg()
    res = clf._fit(X[["x0", "x1"]], y)
    ref = sm.Logit(y, sm.add_constant(X[["x0", "x1"]])).fit(disp=False)
    assert list(res.params.index) == ["const", "x0", "x1"]
    np.testing.assert_allclose(res.params, ref.params)
    std = clf._fit(X[["x0", "x1"]], y, None, {}, True)
    assert list(std.params.index) == ["const", "x0", "x1"]
    z = (X[["x0", "x1"]] - X[["x0", "x1"]].mean()) / X[["x0", "x1"]].std(ddof=0)
    np.testing.assert_allclose(std.params, sm.Logit(y, sm.add_constant(z)).fit(disp=False).params)


@pytest.mark.parametrize("weighted", [False, True])
def test_a_fits_table_is_its_own_and_the_callers_table_stays(data, weighted):
    """The fit's table with its constant shares the caller's columns only where tables copy on
    write: writing into the fitted model's table never reaches the caller's X, on any pandas."""
    X, y = data
    X = X[["x0", "x1"]].copy()
    kept = X.copy()
    w = pd.Series(np.where(X["x0"] > 0, 2.0, 1.0), index=X.index) if weighted else None
    res = Pathfit.LogisticReg()._fit(X, y, w)
    table = res.model.data.orig_exog
    assert list(table.columns) == ["const", "x0", "x1"] and (table["const"] == 1.0).all()
    table.iloc[0, 1] = 99.0
    table.loc[X.index[1], "x1"] = -99.0
    pd.testing.assert_frame_equal(X, kept)


def test_weighted_logistic_fit_uses_the_weights(data):
    X, y = data
    clf = Pathfit.LogisticReg()
    w = pd.Series(np.where(y == 1, 5.0, 1.0), index=X.index)
    plain = clf._fit(X[["x0"]], y)
    weighted = clf._fit(X[["x0"]], y, w)
    ref = sm.GLM(y, sm.add_constant(X[["x0"]]), family=sm.families.Binomial(), freq_weights=w.to_numpy()).fit()
    np.testing.assert_allclose(weighted.params, ref.params)
    assert weighted.params["const"] > plain.params["const"] + 1  # five times the events: a higher intercept


@pytest.mark.parametrize("whole", [False, True])
def test_a_kept_fit_holds_its_design_once_and_computes_as_the_library_does(whole):
    """The flows keep fitted models: a model's design table and design array share one buffer, its
    scratch array is of the design's shape and still serves the Hessian, and every figure equals the
    library's own fit on add_constant's table (a table with a column of whole numbers too)."""
    rng = np.random.default_rng(11)
    n = 20_000  # a design above a mebibyte
    X = pd.DataFrame(rng.normal(size=(n, 6)), columns=["v%d" % i for i in range(6)])
    if whole:
        X["v5"] = rng.integers(0, 3, n)
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-X["v0"] + 0.5 * X["v1"]))).astype(int))
    w = pd.Series(rng.uniform(0.5, 2.0, n))
    res = Pathfit.LogisticReg()._fit(X, y, w)
    exog = sm.add_constant(X, has_constant="add")
    ref = sm.GLM(y, exog, family=sm.families.Binomial(), freq_weights=w.to_numpy()).fit()
    assert list(res.params.index) == list(ref.params.index)
    for figure in ("params", "bse", "pvalues", "fittedvalues"):
        np.testing.assert_array_equal(getattr(res, figure), getattr(ref, figure))
    assert res.llf == ref.llf and res.aic == ref.aic
    np.testing.assert_array_equal(res.predict(exog), ref.predict(exog))
    model = res.model
    np.testing.assert_array_equal(model.exog, ref.model.exog)
    if not whole:
        assert np.shares_memory(model.exog, model.data.orig_exog.to_numpy())
    if hasattr(ref.model, "_tmp_like_exog"):  # the library's scratch array, where its release has one
        assert model._tmp_like_exog.shape == model.exog.shape and model._tmp_like_exog.dtype == np.float64
    np.testing.assert_array_equal(model.hessian(res.params.to_numpy()), ref.model.hessian(ref.params.to_numpy()))
    back = pickle.loads(pickle.dumps(res))
    np.testing.assert_array_equal(back.params, ref.params)
    np.testing.assert_array_equal(back.model.exog, ref.model.exog)


@pytest.mark.parametrize("y_label, coded, recoded", [
    (None, [0, 1], False),
    ({"unevent": 0, "event": 1}, [0, 1], False),
    ({"unevent": False, "event": True}, [0, 1], False),
    ({"unevent": 1, "event": 0}, [1, 0], True),
    ({"unevent": "good", "event": "bad"}, ["good", "bad"], True),
    ({"unevent": "0", "event": "1"}, ["0", "1"], True),
])
def test_target_recoding(data, monkeypatch, y_label, coded, recoded):
    X, y = data
    calls = []
    real = Tool.trans_y
    monkeypatch.setattr(Pathfit, "trans_y", lambda v, y_label: calls.append(v) or real(v, y_label=y_label))
    raw = y.map({0: coded[0], 1: coded[1]})
    before = raw.copy()
    res = Pathfit.LogisticReg(y_label)._fit(X[["x0"]], raw)
    ref = Pathfit.LogisticReg()._fit(X[["x0"]], y)
    np.testing.assert_allclose(res.params, ref.params)
    assert bool(calls) == recoded
    pd.testing.assert_series_equal(raw, before)


def test_y_label_without_unevent_fails_without_note(data):
    X, y = data
    with pytest.raises(KeyError) as info:
        Pathfit.LogisticReg({"event": 1})._fit(X[["x0"]], y)
    assert not getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("cls, key", [(Pathfit.LogisticReg, "1111"), (Pathfit.LinearReg, "1112")])
@pytest.mark.parametrize("fit_args, bad_value", [({"disp": True}, 0.0), (None, 0.0), ({}, np.inf)])
def test_failed_fit_gets_one_note(data, cls, key, fit_args, bad_value):
    X, y = data
    X = X.assign(x1=X["x1"] + bad_value)
    with pytest.raises(Exception) as info:
        cls()._fit(X[["x0", "x1"]], y, None, fit_args)
    assert info.value.__notes__ == [W[key] % (X[["x0", "x1"]].columns,)]


def test_linear_fit_ols_and_wls(data):
    X, _ = data
    yl = 2 * X["x0"] + pd.Series(np.random.default_rng(1).normal(size=len(X)), index=X.index)
    w = pd.Series(np.linspace(1, 3, len(X)), index=X.index)
    clf = Pathfit.LinearReg()
    np.testing.assert_allclose(clf._fit(X[["x0"]], yl).params, sm.OLS(yl, sm.add_constant(X[["x0"]])).fit().params)
    np.testing.assert_allclose(clf._fit(X[["x0"]], yl, w).params,
                               sm.WLS(yl, sm.add_constant(X[["x0"]]), weights=w).fit().params)


def test_constant_column_keeps_the_intercept(data):
    X, y = data
    res = Pathfit.LinearReg()._fit(X[["x0"]].assign(k=1.0), X["x1"])
    assert list(res.params.index) == ["const", "x0", "k"]
    # a logistic candidate made of a constant column cannot be fitted beside the intercept: it is
    # turned down unfitted, with the reason saying so, instead of ending the search
    clf = quiet(Pathfit.LogisticReg().fit, X[["x0"]].assign(k=1.0), y)
    assert clf.in_vars == ["x0"] and clf.del_reasons.to_dict() == {"k": [W["0155"]]}


def test_logistic_weights_count_records_and_scaled_weights_do_not(data):
    """The logistic fit takes its weights as counts of records: the same rows weighted 10 each have
    the coefficients of the unweighted fit with standard errors sqrt(10) times smaller, so p-values
    follow the total weight. Sampling weights scaled to the row count (divided by their mean) give
    one fit whatever unit they come in."""
    X, y = data
    X = X[["x0", "x2"]]
    clf = Pathfit.LogisticReg()
    plain = clf._fit(X, y)
    tenfold = clf._fit(X, y, pd.Series(10.0, index=X.index))
    np.testing.assert_allclose(tenfold.params, plain.params, rtol=1e-8)
    np.testing.assert_allclose(tenfold.bse, plain.bse / np.sqrt(10), rtol=1e-8)
    assert tenfold.pvalues["x2"] < plain.pvalues["x2"]
    w = pd.Series(np.random.default_rng(3).uniform(20, 80, len(X)), index=X.index)  # inverse sampling rates
    scaled, scaled_tenfold = (clf._fit(X, y, v / v.mean()) for v in (w, 10 * w))
    np.testing.assert_allclose(scaled.pvalues, scaled_tenfold.pvalues, rtol=1e-8)
    np.testing.assert_allclose(clf._fit(X, y, w).bse, scaled.bse / np.sqrt(w.mean()), rtol=1e-8)


# ------------------------------------------------------------------------------------ predictions


@pytest.fixture
def fitted(data):
    X, y = data
    return quiet(Pathfit.LogisticReg(fea_cnt=2).fit, X, y), X, y


def test_predict_proba_columns_order_and_one_row(fitted):
    clf, X, _ = fitted
    proba = clf.predict_proba(X)
    assert proba.shape == (len(X), 2)
    np.testing.assert_allclose(proba[:, 0], 1 - proba[:, 1])
    np.testing.assert_allclose(proba[:, 1], clf.estimator_.predict(sm.add_constant(X[clf.in_vars])))
    shuffled = X[list(reversed(X.columns))].assign(extra=3.0)
    np.testing.assert_allclose(clf.predict_proba(shuffled), proba)
    # a single row has every column constant: the intercept must still be added
    np.testing.assert_allclose(clf.predict_proba(X.iloc[[5]]), proba[[5]])


def test_predict_needs_fit_and_the_model_variables(fitted):
    clf, X, _ = fitted
    with pytest.raises(AttributeError):
        Pathfit.LogisticReg().predict_proba(X)
    with pytest.raises(KeyError):
        clf.predict_proba(X.drop(columns=clf.in_vars[0]))


def test_pickle_in_fresh_interpreter_and_deepcopy(fitted, tmp_path, fresh_python):
    clf, X, _ = fitted
    path = tmp_path / "clf.pkl"
    path.write_bytes(pickle.dumps((clf, X)))
    script = (
        "import pickle, sys, numpy as np\n"
        "clf, X = pickle.load(open(sys.argv[1], 'rb'))\n"
        "assert type(clf).__module__ == 'tavix.Pathfit'\n"
        "np.save(sys.argv[2], clf.predict_proba(X))\n"
        "pickle.dumps(clf.predict_proba)\n"
    )
    out = tmp_path / "p.npy"
    fresh_python(script, path, out)
    expected = clf.predict_proba(X)
    np.testing.assert_array_equal(np.load(out), expected)
    np.testing.assert_array_equal(copy.deepcopy(clf).predict_proba(X), expected)
    bound = pickle.loads(pickle.dumps(clf.predict_proba))
    np.testing.assert_array_equal(bound(X), expected)


# ------------------------------------------------------------------------------------ measure


@pytest.fixture
def scorer_log(monkeypatch):
    """Replaces the scorer table with one recording scorer "rec" that returns 0.123456."""
    log = []

    def rec(truths, preds, sample_weight=None, **kw):
        log.append(SimpleNamespace(truths=truths, preds=preds, w=sample_weight, kw=kw))
        return 0.123456

    monkeypatch.setattr(Pathfit, "SCORERS", {"rec": rec})
    return log


def perf_setup(n, frac):
    idx = [f"r{i}" for i in range(n)]
    pred = np.linspace(0.9, 0.1, n)[np.random.default_rng(n).permutation(n)]
    est = fake_fit({"const": 0.0, "a": 1.0}, pred=pred)
    X = pd.DataFrame({"a": np.zeros(n)}, index=idx)
    y = pd.Series(np.arange(n), index=idx)
    clf = Pathfit.LogisticReg(measure="rec", measure_frac=frac)
    return clf, est, X, y, pd.Series(pred, index=idx)


@pytest.mark.parametrize("n, frac, expected", [
    (5, None, None), (5, 1, None), (5, 1.0, None),
    (5, 0.5, ("top", 2)), (7, 0.5, ("top", 4)), (5, -0.5, ("bottom", 2)),
    (8, -1, ("bottom", 1)), (8, -3, ("bottom", 3)), (8, 3, ("top", 3)), (20, 50, ("top", 20)),
    (8, 3.0, ("top", 3)), (8, 0, ("top", 0)), (10, 0.04, ("top", 0)), (10, -0.04, ("top", 0)),
])
def test_measure_frac_selection(scorer_log, n, frac, expected):
    clf, est, X, y, pred = perf_setup(n, frac)
    assert clf._perf(est, X, y, None, {}) == 0.1235
    got = scorer_log[-1]
    if expected is None:
        pd.testing.assert_series_equal(got.preds, pred)
    else:
        ranked = pred.sort_values(ascending=False)
        want = ranked.iloc[: expected[1]] if expected[0] == "top" else ranked.iloc[len(ranked) - expected[1]:]
        assert list(got.preds.index) == list(want.index)
    assert list(got.truths.index) == list(got.preds.index)
    np.testing.assert_array_equal(got.truths.to_numpy(), y.loc[got.preds.index].to_numpy())


def test_measure_weights_follow_the_kept_records(scorer_log):
    clf, est, X, y, pred = perf_setup(6, 0.5)
    w = pd.Series(np.arange(6.0) + 1, index=X.index)
    clf._perf(est, X, y, w, {"extra": 1})
    got = scorer_log[-1]
    pd.testing.assert_series_equal(got.w, w.loc[got.preds.index])
    assert got.kw == {"extra": 1}
    clf.measure_frac = 1
    clf._perf(est, X, y, w, {})
    assert scorer_log[-1].w is w


@pytest.mark.parametrize("measure, expected", [("aic", -812.123456789), ("bic", -830.5)])
def test_information_criteria_unrounded(scorer_log, measure, expected):
    est = fake_fit({"const": 0.0}, aic=812.123456789, bic=830.5)
    assert Pathfit.LogisticReg(measure=measure, measure_frac=0.3)._perf(est, None, None, None, None) == expected
    assert scorer_log == []


@pytest.mark.parametrize("val_args, exc", [(None, TypeError), ({"sample_weight": 1}, TypeError)])
def test_measure_refuses_bad_val_args(scorer_log, val_args, exc):
    clf, est, X, y, _ = perf_setup(5, 1)
    with pytest.raises(exc):
        clf._perf(est, X, y, None, val_args)


def test_unknown_measure_is_a_key_error(data):
    X, y = data
    clf = Pathfit.LogisticReg(measure="nope")
    with pytest.raises(KeyError):
        clf._perf(clf._fit(X[["x0"]], y), X[["x0"]], y, None, {})


def test_measure_truths_recoded_like_the_target(data):
    X, y = data
    plain = Pathfit.LogisticReg()
    est = plain._fit(X[["x0"]], y)
    auc = plain._perf(est, X[["x0"]], y, None, {})
    for y_label, coded in [({"unevent": "good", "event": "bad"}, {0: "good", 1: "bad"}),
                           ({"unevent": 1, "event": 0}, {0: 1, 1: 0})]:
        clf = Pathfit.LogisticReg(y_label)
        raw = y.map(coded)
        assert clf._perf(clf._fit(X[["x0"]], raw), X[["x0"]], raw, None, {}) == auc > 0.7


# ------------------------------------------------------------------------------------ checks


SEARCH_LISTS = ("coef_pos", "coef_neg", "coef_incorret_cols", "given_large_pvalue_cols", "given_large_vif_cols")


def checker(**settings):
    """An estimator with the working lists that a search sets before its first move."""
    cls = settings.pop("cls", Pathfit.LogisticReg)
    clf = cls(**{k: v for k, v in settings.items() if k not in SEARCH_LISTS})
    for name in SEARCH_LISTS:
        setattr(clf, name, settings.get(name, []))
    return clf


@pytest.mark.parametrize("coef_sign, pos, neg, exempt, params, ok", [
    ({}, [], [], [], {"a": -1.0}, True),
    ({"a": "+"}, ["a"], [], [], {"a": 0.5}, True),
    ({"a": "+"}, ["a"], [], [], {"a": 0.0}, False),
    ({"a": "-"}, [], ["a"], [], {"a": 0.0}, False),
    ({"a": "-"}, [], ["a"], [], {"a": np.nan}, False),
    ({"a": "+", "b": "-"}, ["a"], ["b"], [], {"a": 1.0, "b": 0.2}, False),
    ({"a": "+"}, ["a"], [], ["a"], {"a": -1.0}, True),  # forced and already wrong alone: exempt
    ({"a": "+", "zz": "-"}, ["a"], ["zz"], [], {"a": 1.0}, True),  # listed but not in the candidate
])
def test_check_sign(coef_sign, pos, neg, exempt, params, ok):
    clf = checker(coef_sign=coef_sign, coef_pos=pos, coef_neg=neg, coef_incorret_cols=exempt)
    assert clf._check_sign(fake_fit({"const": -3.0, **params})) == ok


@pytest.mark.parametrize("pmax, pvalues, exempt, ok", [
    (None, {"a": 0.9}, [], True),
    (0.05, {"a": 0.05}, [], True),
    (0.05, {"a": 0.0500001}, [], False),
    (0.05, {"a": np.nan}, [], False),
    (0.05, {"a": 0.01, "b": 0.5}, ["b"], True),
])
def test_check_pvalue(pmax, pvalues, exempt, ok):
    clf = checker(pvalue_max=pmax, given_large_pvalue_cols=exempt)
    est = fake_fit({"const": 0.0, **{k: 1.0 for k in pvalues}}, {"const": 0.99, **pvalues})
    assert clf._check_pvalue(est) == ok


@pytest.mark.parametrize("names, ok", [
    (["g1_a", "g1_b"], True), (["g1_a", "g1_b", "g1_c"], False), (["g2_a", "g2_b", "g2_c", "free"], True),
])
def test_check_group_limit(names, ok):
    clf = checker(X_group_format="group_var", cnt_in_group={"g1": 2})
    assert clf._check_group(fake_fit({"const": 0.0, **{n: 1.0 for n in names}})) == ok


def test_check_vif_and_corr_limits_and_small_candidates(monkeypatch):
    clf = checker(vif_max=3, corr_max=0.7)
    one = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    assert clf._check_vif(one) == (True, 0) and clf._check_corr(one) == (True, 0)
    clf.vif_max = clf.corr_max = None
    assert clf._check_vif(one) == (True, None) and clf._check_corr(one) == (True, None)
    monkeypatch.setattr(Pathfit, "VIF", lambda X: pd.DataFrame({"VIF Factor": [3.0, 1.0, 9.0]}, index=["a", "b", "f"]))
    clf.vif_max, clf.given_large_vif_cols = 3, ["f"]
    ok, m = clf._check_vif(pd.DataFrame({"a": [1.0], "b": [2.0], "f": [3.0]}))
    assert (bool(ok), m) == (True, 3.0)


def corr_table(r, n=400, seed=3):
    """Two columns with sample correlation exactly r (to float precision)."""
    rng = np.random.default_rng(seed)
    a, e = rng.normal(size=n), rng.normal(size=n)
    a, e = (a - a.mean()) / a.std(), e - e.mean()
    e = e - (e @ a) / (a @ a) * a
    e /= e.std()
    return pd.DataFrame({"a": a, "b": r * a + np.sqrt(1 - r * r) * e})


@pytest.mark.parametrize("r, ok, shown", [
    (0.70004, True, 0.7),   # rounds to the limit: passes
    (0.70006, False, 0.7001),
    (-0.95, False, 0.95),    # a strong negative correlation is as collinear as a positive one
    (0.3, True, 0.3),
])
def test_check_corr_largest_absolute(r, ok, shown):
    clf = checker(corr_max=0.7)
    verdict, m = clf._check_corr(corr_table(r))
    assert (bool(verdict), m) == (ok, shown)


def test_check_corr_forced_pairs():
    X = corr_table(0.95).assign(c=np.random.default_rng(0).normal(size=400))
    assert checker(corr_max=0.7, user_save_cols=["a", "b"])._check_corr(X)[0]          # forced pair only
    assert checker(corr_max=0.7, user_save_cols=["a", "b", "c"])._check_corr(X) == (True, None)
    assert not checker(corr_max=0.7, user_save_cols=["a"])._check_corr(X)[0]          # forced with free


def test_check_perf_strictly_better():
    clf = Pathfit.LogisticReg(measure="aic")
    est = fake_fit({"const": 0.0}, aic=10.0)
    assert clf._check_perf(-10.0, est, None, None, None, {}) == (False, -10.0)
    assert clf._check_perf(-np.inf, est, None, None, None, {})[0]


@pytest.fixture
def failing_checks(monkeypatch):
    """A checker whose verdicts are set per test; counts the checks that ran."""
    clf = checker()
    ran = []
    verdicts = {}

    def make(name, value):
        def f(*args):
            ran.append(name)
            return verdicts.get(name, True) if value is None else (verdicts.get(name, True), value)
        return f

    for name, value in [("_check_sign", None), ("_check_pvalue", None), ("_check_group", None),
                        ("_check_perf", 0.8), ("_check_vif", 1.5), ("_check_corr", 0.2)]:
        setattr(clf, name, make(name, value))
    return clf, verdicts, ran


@pytest.mark.parametrize("failing, check_all, keys", [
    ("_check_pvalue", False, ["check_sign", "check_pvalue"]),
    ("_check_sign", True, ["check_sign", "check_pvalue", "check_group", "check_perf", "perf", "check_vif",
                           "vif_max", "check_corr", "corr_max"]),
    ("_check_perf", False, ["check_sign", "check_pvalue", "check_group", "check_perf", "perf"]),
    (None, False, ["check_sign", "check_pvalue", "check_group", "check_perf", "perf", "check_vif", "vif_max",
                   "check_corr", "corr_max"]),
])
def test_check_record_shapes(failing_checks, failing, check_all, keys):
    clf, verdicts, ran = failing_checks
    if failing:
        verdicts[failing] = np.False_
    rec = clf._check(0.5, None, None, None, None, None, {}, check_all)
    assert list(rec) == keys
    assert len(ran) == sum(k.startswith("check_") for k in keys)


def test_estimator_cols():
    assert Pathfit._estimator_cols(fake_fit({"const": 0.0, "a": 1.0, "b": 2.0})) == ["a", "b"]
    assert Pathfit._estimator_cols(SimpleNamespace(coef_=pd.Series([1.0], index=["z"]))) == ["z"]


# ------------------------------------------------------------------------------------ limits


def test_sign_lists_complete_the_callers_mapping():
    signs = {"x1": "+", "x2": None, "other": "-"}
    clf = Pathfit.LogisticReg(coef_sign=signs, default_coef_sign="-")
    clf._get_coef_pos_neg(pd.Index(["x1", "x2", "x3"]))
    assert signs == {"x1": "+", "x2": None, "other": "-", "x3": "-"}
    assert (clf.coef_pos, clf.coef_neg) == (["x1"], ["other", "x3"])
    clf.default_coef_sign = "+"
    clf._get_coef_pos_neg(pd.Index(["x1", "x3", "x4"]))
    assert signs["x3"] == "-" and signs["x4"] == "+"
    odd = Pathfit.LogisticReg(default_coef_sign="?")
    odd._get_coef_pos_neg(["a"])
    assert odd.coef_sign == {"a": "?"} and odd.coef_pos == odd.coef_neg == []
    with pytest.raises(TypeError):
        Pathfit.LogisticReg(coef_sign=None)._get_coef_pos_neg(["a"])


@pytest.mark.parametrize("fmt, default, start, expected", [
    ("group_var", 2, {"g1": 1}, {"g1": 1, "g2": 2}),
    (None, 2, {}, {}),
    ("group_var", None, {}, {}),
])
def test_group_limits_complete_the_callers_mapping(fmt, default, start, expected):
    clf = Pathfit.LogisticReg(X_group_format=fmt, cnt_in_group=start, default_cnt_in_group=default)
    clf._update_cnt_in_group(["g1_a", "g2_a", "g2_b", "plain"])
    assert start == expected and clf.cnt_in_group is start


# ------------------------------------------------------------------------------------ moves


class Scripted(Pathfit.LogisticReg):
    """_fit and _check replaced by a script: measure per candidate column set, or a failing key."""

    script = {}

    def _check(self, curr_perf, estimator_, X, X_val, y_val, sample_weight_val, val_args, check_all=False):
        value = self.script.get(frozenset(estimator_), -1.0)
        if isinstance(value, str):
            return {"check_sign": True, value: False}
        return {"check_sign": True, "check_perf": value > curr_perf, "perf": value}

    # the final fits of a scripted search: only the records and the variable list matter
    def _perf(self, estimator_, X_val, y_val, sample_weight_val, val_args):
        return self.script.get(frozenset(estimator_), -1.0)

    def _del_reasons(self, *args):
        return {}

    @staticmethod
    def _estimator_summ(estimator_, estimator_stand):
        return None, None

    def _fit(self, X, y, sample_weight=None, fit_args={}, standardized=False):
        self.fits = getattr(self, "fits", []) + [tuple(X.columns)]
        return _Cols(X.columns)


class _Cols(tuple):
    """Candidate column set that also carries params, as a fitted result does."""

    def __new__(cls, cols):
        obj = super().__new__(cls, cols)
        obj.params = pd.Series(0.0, index=["const", *cols])
        return obj


def scripted(script, **settings):
    clf = Scripted(**settings)
    clf.script = {frozenset(k): v for k, v in script.items()}
    return clf


def unscripted_table(columns, rows=8):
    """Columns that the script alone judges: distinct, so no candidate repeats another."""
    return pd.DataFrame(np.random.default_rng(8).normal(size=(rows, len(columns))), columns=columns)


def test_add_move_ties_go_to_the_later_candidate_and_zero_counts():
    X = unscripted_table(list("abcd"))
    clf = scripted({"a": 0.7, "b": 0.7, "c": "check_group", "d": 0.1})
    assert clf._add_var(-np.inf, [], list("abcd"), X, None, None, {}, X, None, None, {}) == ("b", 0.7)
    clf = scripted({"a": 0.0, "b": "check_vif"})
    assert clf._add_var(-1.0, [], ["a", "b"], X, None, None, {}, X, None, None, {}) == ("a", 0.0)
    assert clf._add_var(-1.0, [], [], X, None, None, {}, X, None, None, {}) == (None, None)
    assert clf.fits == [("a",), ("b",)]


def test_remove_move_skips_forced_and_ties_go_to_the_later_column():
    X = unscripted_table(["f", "a", "b"])
    clf = scripted({"fa": 0.9, "fb": 0.9, "ab": 0.99}, user_save_cols=["f"])
    assert clf._rm_var(0.5, X, None, None, {}, X, None, None, {}) == ("b", 0.9)
    assert clf.fits == [("f", "b"), ("f", "a")]
    only_forced = scripted({}, user_save_cols=["f"])
    assert only_forced._rm_var(0.5, X[["f"]], None, None, {}, X, None, None, {}) == (None, None)
    lone = scripted({(): 0.6})
    assert lone._rm_var(0.5, X[["a"]], None, None, {}, X, None, None, {}) == ("a", 0.6)


class FailOn(Pathfit.LogisticReg):
    """The real fit, but a column "bad" holding inf makes statsmodels refuse the data."""

    def _fit(self, X, y, sample_weight=None, fit_args={}, standardized=False):
        self.tried = getattr(self, "tried", []) + [list(X.columns)]
        return super()._fit(X, y, sample_weight, fit_args, standardized)


def test_third_candidate_failure_ends_the_move_with_both_notes(data):
    X, y = data
    X = X.assign(bad=np.inf)[["x0", "x1", "bad", "x2", "x3"]]
    clf = checker(cls=FailOn)
    with pytest.raises(Exception) as info:
        clf._add_var(-np.inf, [], list(X.columns), X, y, None, {}, X, y, None, {})
    cols = pd.Index(["bad"])
    assert info.value.__notes__ == [W["1111"] % (cols,), W["1074"] % (cols, "bad")]
    assert clf.tried == [["x0"], ["x1"], ["bad"]]
    with pytest.raises(Exception) as info:
        quiet(FailOn(user_save_cols=["x0"]).fit, X, y)
    assert info.value.__notes__[-1] == W["1074"] % (pd.Index(["x0", "bad"]), "bad")


def test_remove_failure_note(data):
    X, y = data
    X = X.assign(bad=np.inf)
    with pytest.raises(Exception) as info:
        checker(cls=FailOn)._rm_var(-np.inf, X[["x0", "bad", "x1"]], y, None, {}, X, y, None, {})
    assert info.value.__notes__[-1] == W["1075"] % (pd.Index(["bad", "x1"]), "x0")


# ------------------------------------------------------------------------------------ forced / fixed


def test_forced_start_without_forced_variables(data):
    X, y = data
    clf = Pathfit.LogisticReg(cnt_in_group={"g": 1}, X_group_format="group_var")
    start, perf = clf._save_cols_conflict(X[[]], y, None, {}, X[[]], y, None, {})
    assert (start, perf) == ([], -np.inf)
    assert clf.given_large_vif_cols == clf.given_large_pvalue_cols == clf.coef_incorret_cols == []
    assert clf.cnt_in_group == {"g": 1}


def test_forced_exemptions_and_group_widening(data):
    X, y = data
    Xg = X.rename(columns={"x0": "g1_x0", "x3": "g1_x3", "x2": "g1_x2", "x1": "g2_x1"})
    forced = ["g1_x0", "g1_x3", "g1_x2", "g2_x1"]
    limits = {"g1": 1, "g2": 5}
    clf = Pathfit.LogisticReg(user_save_cols=forced, coef_sign={"g1_x0": "-", "g2_x1": "-", "g1_x2": "+"},
                              X_group_format="group_var", cnt_in_group=limits, pvalue_max=0.05, vif_max=3)
    start, perf = clf._save_cols_conflict(Xg[forced], y, None, {}, Xg[forced], y, None, {})
    assert start == forced and start is not forced
    assert limits == {"g1": 3, "g2": 5}
    vif = Pathfit.VIF(Xg[forced])["VIF Factor"]
    assert set(clf.given_large_vif_cols) == {"g1_x0", "g1_x3"}
    assert clf.given_large_vif_cols == [n for n in vif.index if vif[n] > 3]  # largest factor first
    est = clf._fit(Xg[forced], y)
    assert clf.given_large_pvalue_cols == [c for c in forced if est.pvalues[c] > 0.05]
    assert clf.coef_incorret_cols == [c for c, s in [("g1_x0", "-"), ("g1_x2", "+"), ("g2_x1", "-")]
                                      if (s == "+") == (est.params[c] < 0)]
    assert perf == clf._perf(est, Xg[forced], y, None, {})


def test_forced_exemption_limits_are_strict(data, monkeypatch):
    X, y = data
    monkeypatch.setattr(Pathfit, "VIF", lambda X: pd.DataFrame({"VIF Factor": [3.00004, 3.00006]}, index=X.columns))
    clf = Pathfit.LogisticReg(user_save_cols=["x0", "x1"], vif_max=3, pvalue_max=None, coef_sign={})
    clf._save_cols_conflict(X[["x0", "x1"]], y, None, {}, X[["x0", "x1"]], y, None, {})
    assert clf.given_large_vif_cols == ["x1"] and clf.given_large_pvalue_cols == []


def test_forced_failure_note(data, monkeypatch):
    X, y = data

    def broken(X):
        raise ValueError("vif")

    monkeypatch.setattr(Pathfit, "VIF", broken)
    clf = Pathfit.LogisticReg(user_save_cols=["x0"])
    with pytest.raises(ValueError) as info:
        clf._save_cols_conflict(X[["x0"]], y, None, {}, X[["x0"]], y, None, {})
    assert info.value.__notes__ == [W["1083"] % (["x0"],)]


def test_fixed_variable_path(data, tmp_path, capsys):
    X, y = data
    fixed = ["x2", "x0"]
    clf = Pathfit.LogisticReg(user_set_cols=fixed, user_save_cols=["x1"], fea_cnt=0,
                              results_save=str(tmp_path / "fixed.xlsx"))
    assert clf.fit(X, y, X_val=X.iloc[:0], y_val=y.iloc[:0]) is clf
    assert capsys.readouterr().out == ""
    assert clf.in_vars is fixed
    assert list(clf.coef_.index) == fixed
    assert clf.step_proc.to_dict("index") == {1: {W["Description of the round"]: W["0082"]}}
    assert clf.step_proc.index.name == W["Round"]
    assert clf.del_reasons.name == W["0109"]
    assert clf.del_reasons.to_dict() == {"x1": [W["0108"]], "x3": [W["0108"]]}
    assert (tmp_path / "fixed.xlsx").exists()
    assert not hasattr(clf, "coef_pos") and not hasattr(clf, "given_large_vif_cols")
    every = Pathfit.LogisticReg(user_set_cols=list(X.columns[:3])).fit(X[X.columns[:3]], y)
    assert len(every.del_reasons) == 0 and every.del_reasons.name == W["0109"]


# ------------------------------------------------------------------------------------ search


@pytest.mark.parametrize("X", [pd.DataFrame(index=range(5)), pd.DataFrame({"a": []})])
def test_empty_input_prints_and_changes_nothing(X, tmp_path, capsys):
    clf = Pathfit.LogisticReg(results_save=str(tmp_path / "r.xlsx"))
    before = dict(clf.__dict__)
    assert clf.fit(X, pd.Series(dtype=float)) is None
    assert capsys.readouterr().out == W["1178"] + "\n"
    assert clf.__dict__ == before and not (tmp_path / "r.xlsx").exists()


def test_round_messages_and_separator_under_redirect_stdout(data):
    X, y = data
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        clf = Pathfit.LogisticReg().fit(X[["x0", "x1", "x2"]], y)
    lines = buf.getvalue().splitlines()
    assert lines[0] == W["0088"] % (1, clf.in_vars[0])
    assert lines[1] == W["0100"] % (1, "roc_auc = %s" % clf.step_proc.loc[1, W["0099"]].split(" = ")[1])
    assert lines[2] == W["0101"] % (1, clf.in_vars[:1])
    assert lines[3] == W["0107_one"] % (1, 1)
    assert lines[4] == " " * 8 + "." * 50
    size = len(clf.in_vars)
    assert lines[-1] in (W[counted("0097", size)] % (len(clf.step_proc), size),
                         W[counted("0105", size)] % (len(clf.step_proc), size))


def test_step_proc_columns_follow_first_appearance():
    """The first removal happens in round 3: "0091" stands after the description, empty elsewhere."""
    X = unscripted_table(list("abcd"))
    clf = scripted({"a": 0.5, "b": 0.4, "c": 0.3, "d": 0.1, "ab": 0.7, "ac": 0.6, "ad": 0.2,
                    "abc": 0.8, "abd": 0.65, "bc": 0.9, "bcd": 0.3})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        clf.fit(X, pd.Series([0, 1] * 4))
    sp = clf.step_proc
    assert list(sp.columns) == [W[k] for k in ("0089", "0099", "0102", "Description of the round", "0091")]
    assert list(sp.index) == [1, 2, 3, 4] and sp.index.name == W["Round"]
    assert sp[W["0089"]].tolist()[:3] == ["a", "b", "c"]
    assert sp[W["0091"]].isna().tolist() == [True, True, False, True] and sp.loc[3, W["0091"]] == "a"
    assert sp.loc[3, W["0102"]] == "b,c" and sp.loc[3, W["0099"]] == "roc_auc = 0.9"
    assert sp.loc[4, W["Description of the round"]] == W["0098"] % 2
    assert clf.in_vars == ["b", "c"]
    lines = out.getvalue().splitlines()
    i = lines.index(W["0088"] % (3, "c"))
    assert lines[i + 1: i + 4] == [W["0094"] % (3, "a"), W["0100"] % (3, "roc_auc = 0.9"), W["0101"] % (3, ["b", "c"])]


@pytest.mark.parametrize("settings, desc, printed", [
    ({"user_save_cols": ["x0", "x1"], "fea_cnt": 2}, ("0085", 2), ("0084", 1, 2)),
    ({"user_save_cols": ["x0", "x1", "x2", "x3"], "vif_max": None, "corr_max": None}, ("0087", 4), ("0086", 1, 4)),
    ({"pvalue_max": 1e-300}, ("0093", 0), ("0092", 1, 0)),
    ({"fea_cnt": 1}, ("0104", 1), ("0103", 1, 1)),
])
def test_one_round_endings(data, capsys, settings, desc, printed):
    X, y = data
    clf = Pathfit.LogisticReg(**settings).fit(X, y)
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == W[counted(printed[0], printed[-1])] % printed[1:]
    assert len(clf.step_proc) == 1
    assert clf.step_proc.loc[1, W["Description of the round"]] == W[counted(desc[0], desc[1])] % (desc[1],)
    assert list(clf.estimator_.params.index) == ["const"] + clf.in_vars


def test_empty_final_model_still_gives_results(data):
    X, y = data
    clf = quiet(Pathfit.LogisticReg(pvalue_max=1e-300).fit, X, y)
    assert clf.in_vars == [] and list(clf.coef.index) == ["const"] and len(clf.coef_) == 0
    assert list(clf.del_reasons.index) == list(X.columns)


def test_aic_measure_text_and_reasons_show_positive_criteria(data):
    X, y = data
    clf = quiet(Pathfit.LogisticReg(measure="aic", fea_cnt=1).fit, X, y)
    text = clf.step_proc.loc[1, W["0099"]]
    assert text == "aic = %s" % (clf.estimator_.aic,)
    reasons = clf.del_reasons
    assert all(r == [W["0140"]] or W["0076"].split("%s")[1] in r[0] for r in reasons)


def test_validation_data_and_weights(data, monkeypatch):
    X, y = data
    seen = []
    real = Pathfit.LogisticReg._perf

    class Spy(Pathfit.LogisticReg):
        def _perf(self, est, X_val, y_val, w_val, val_args):
            seen.append((len(X_val), w_val))
            return real(self, est, X_val, y_val, w_val, val_args)

    w = pd.Series(1.0, index=X.index)
    quiet(Spy(fea_cnt=1).fit, X, y, w, y_val=y.iloc[:3])            # y_val without X_val: X, y and w
    assert {n for n, _ in seen} == {len(X)} and all(v is w for _, v in seen)
    seen.clear()
    quiet(Spy(fea_cnt=1).fit, X, y, w, X_val=X.iloc[:300], y_val=y.iloc[:300])
    assert {n for n, _ in seen} == {300} and all(v is None for _, v in seen)   # training weights stay out


def test_coefficient_tables(data):
    X, y = data
    clf = quiet(Pathfit.LogisticReg(fea_cnt=2).fit, X, y)
    assert list(clf.coef.columns) == ["Coef.", "Std.Err.", "Wald", "Wald P-Values", "[0.025", "0.975]",
                                      "Standardized Coefficients"]
    lin = quiet(Pathfit.LinearReg(fea_cnt=2).fit, X, X["x0"] * 2 + X["x2"] + np.random.default_rng(0).normal(size=len(X)))
    assert list(lin.coef.columns)[2:4] == ["t", "t P-Values"]
    assert list(lin.coef.index) == ["const"] + lin.in_vars
    assert (clf.coef.round(4) == clf.coef).all().all()


def test_report_imported_even_without_path(data, monkeypatch):
    X, y = data
    calls = []
    import tavix.Report as Report
    monkeypatch.setattr(Report, "write_reg", lambda clf, filePath: calls.append(filePath))
    quiet(Pathfit.LogisticReg(fea_cnt=1).fit, X, y)
    quiet(Pathfit.LogisticReg(fea_cnt=1, results_save="").fit, X, y)
    assert calls == [""]


# ------------------------------------------------------------------------------------ Tool helpers


@pytest.mark.parametrize("fmt, name, group", [
    ("group_var", "g1_age", "g1"),
    ("group_var", "age", None),
    ("var.group", "age.g2", "g2"),
    ("var-x-group", "age-1-g3", "g3"),
    ("var-x-group", "age-1", None),
])
def test_group_helpers(fmt, name, group):
    gsplit, gindex = Tool.get_gsplit_gindex(fmt)
    assert Tool.parse_x_group(name, gsplit, gindex) == group


@pytest.mark.parametrize("fmt", ["var_name", "group.group", "a.b-group"])
def test_group_format_errors(fmt):
    with pytest.raises(ValueError):
        Tool.get_gsplit_gindex(fmt)


def test_trans_y():
    label = {"unevent": "good", "event": "bad"}
    assert (Tool.trans_y("bad", y_label=label), Tool.trans_y("good", y_label=label)) == (1, 0)
    with pytest.raises(ValueError, match="neither"):
        Tool.trans_y("unknown", y_label=label)
