"""The stepwise search against a plain-Python reference written from its rules, and the final
model against direct statsmodels fits."""

import concurrent.futures
import contextlib
import io
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from scipy.stats import zscore
from sklearn.metrics import roc_auc_score
from statsmodels.stats.outliers_influence import variance_inflation_factor

import tavix
from tavix import Pathfit
from tavix._messages import counted

W = tavix.wording


@pytest.fixture(scope="module")
def synthetic():
    """2,000 rows, 12 variables: three strong ones of group g1 (limit 2), a pair correlated at
    about 0.93 in g2, a variable whose sign is required wrong, a forced variable, and noise."""
    rng = np.random.default_rng(2024)
    n = 2000
    Z = rng.normal(size=(n, 12))
    X = pd.DataFrame(Z, columns=["g1_a", "g1_b", "g1_c", "g2_d", "g2_f", "g2_e", "g3_w", "g4_k",
                                 "n_1", "n_2", "g3_x", "g5_y"], index=np.arange(n) * 3 + 11)
    X["g2_f"] = 0.93 * X["g2_d"] + np.sqrt(1 - 0.93 ** 2) * X["g2_f"]
    X["g5_y"] = -0.5 * X["g1_a"] + 0.85 * X["g5_y"]
    lin = (0.9 * X["g1_a"] + 0.7 * X["g1_b"] + 0.6 * X["g1_c"] + 0.5 * X["g2_d"] + 0.45 * X["g2_f"]
           + 0.4 * X["g3_w"] + 0.25 * X["g2_e"] + 0.05 * X["g4_k"] + 0.15 * X["g3_x"] - 0.3)
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-lin))).astype(int), index=X.index)
    settings = dict(user_save_cols=["g4_k"], coef_sign={"g3_w": "-"}, default_coef_sign="+",
                    X_group_format="group_var", cnt_in_group={"g1": 2}, default_cnt_in_group=3,
                    pvalue_max=0.05, vif_max=3, corr_max=0.7, fea_cnt=15)
    return X, y, settings


# ------------------------------------------------------------------------------------ reference


def reference_search(X, y, s, w=None):
    """The search as its rules state it, with statsmodels, scikit-learn and numpy directly; fit
    weights `w` weight the records of each fit and of the measure."""
    forced = list(s["user_save_cols"])
    signs = dict(s["coef_sign"])
    for c in X.columns:
        if c not in signs and s["default_coef_sign"] is not None:
            signs[c] = s["default_coef_sign"]
    pos = [k for k, v in signs.items() if v == "+"]
    neg = [k for k, v in signs.items() if v == "-"]

    def group(name):
        parts = name.split("_")
        return parts[0] if len(parts) > 1 else None

    limits = dict(s["cnt_in_group"])
    for c in X.columns:
        if group(c) is not None and group(c) not in limits:
            limits[group(c)] = s["default_cnt_in_group"]

    def fit(cols):
        exog = sm.add_constant(X[cols], has_constant="add")
        if w is None:
            return sm.Logit(y, exog).fit(disp=0)
        return sm.GLM(y, exog, family=sm.families.Binomial(), freq_weights=np.asarray(w, float)).fit()

    def measure(res, cols):
        pred = res.predict(sm.add_constant(X[cols], has_constant="add"))
        return np.around(roc_auc_score(y, pred, sample_weight=w), 4)

    def vifs(cols):
        exog = sm.add_constant(X[cols], has_constant="add").to_numpy()
        return pd.Series([variance_inflation_factor(exog, i + 1) for i in range(len(cols))], index=cols)

    # forced variables alone
    res = fit(forced)
    big_vif = [c for c, v in np.around(vifs(forced), 4).items() if v > s["vif_max"]] if len(forced) > 1 else []
    big_p = [c for c, p in res.pvalues.drop("const").items() if p > s["pvalue_max"]]
    wrong = [c for c, b in res.params.items() if (signs.get(c) == "+" and b < 0) or (signs.get(c) == "-" and b > 0)]
    for c in forced:
        g = group(c)
        if g in limits:
            limits[g] = max(limits[g], sum(group(f) == g for f in forced))
    curr = measure(res, forced)

    def checks(cols, curr):
        """(verdicts in the order sign, pvalue, group, perf, vif, corr; perf, vif max, corr max)."""
        res = fit(cols)
        b = res.params
        sign_ok = all(b[c] > 0 for c in cols if c in pos and c not in wrong) and \
            all(b[c] < 0 for c in cols if c in neg and c not in wrong)
        p_ok = all(p <= s["pvalue_max"] for c, p in res.pvalues.items() if c != "const" and c not in big_p)
        counts = {}
        group_ok = True
        for c in cols:
            g = group(c)
            if g in limits:
                counts[g] = counts.get(g, 0) + 1
                group_ok &= counts[g] <= limits[g]
        perf = measure(res, cols)
        if len(cols) < 2:
            vmax, cmax = 0, 0
        else:
            v = vifs(cols).drop(big_vif, errors="ignore")
            vmax = v.max()
            corr = np.abs(np.corrcoef(X[cols].to_numpy(), rowvar=False))
            np.fill_diagonal(corr, np.nan)
            rows = [i for i, c in enumerate(cols) if c not in forced]
            cmax = np.around(np.nanmax(corr[rows]), 4) if len(cols) != len(forced) else None
        corr_ok = cmax is None or cmax <= s["corr_max"]
        return [sign_ok, p_ok, group_ok, perf > curr, vmax <= s["vif_max"], corr_ok], perf, vmax, cmax

    def admissible(cols, curr):
        verdicts, perf, _, _ = checks(cols, curr)
        return perf if all(verdicts) else None

    def best(results):
        ok = [r for r in results if r[1] is not None]
        return sorted(ok, key=lambda r: r[1])[-1] if ok else (None, None)

    in_vars, records, c = list(forced), [], 0
    while True:
        c += 1
        rec = {"Round": c}
        if len(in_vars) >= s["fea_cnt"]:
            rec["Description of the round"] = W[counted("0085", len(in_vars))] % len(in_vars)
            records.append(rec)
            break
        out = [col for col in X.columns if col not in in_vars]
        if not out:
            rec["Description of the round"] = W[counted("0087", len(in_vars))] % len(in_vars)
            records.append(rec)
            break
        add, perf = best([(col, admissible(in_vars + [col], curr)) for col in out])
        if add is None:
            rec["Description of the round"] = W[counted("0093" if not in_vars else "0098", len(in_vars))] % len(in_vars)
            records.append(rec)
            break
        in_vars.append(add)
        curr = perf
        rec["0089"] = add
        rm, perf = best([(col, admissible([v for v in in_vars if v != col], curr))
                         for col in in_vars if col not in forced])
        if rm is not None:
            in_vars.remove(rm)
            curr = perf
            rec["0091"] = rm
        rec["0099"] = "roc_auc = %s" % curr
        rec["0102"] = ",".join(in_vars)
        if len(in_vars) == s["fea_cnt"]:
            rec["Description of the round"] = W[counted("0104", len(in_vars))] % len(in_vars)
        elif not [col for col in X.columns if col not in in_vars]:
            rec["Description of the round"] = W[counted("0106", len(in_vars))] % len(in_vars)
        else:
            rec["Description of the round"] = W[counted("0107", len(in_vars))] % (c, len(in_vars))
            records.append(rec)
            continue
        records.append(rec)
        break

    final = measure(fit(in_vars), in_vars)
    reasons = {}
    for col in X.columns:
        if col in in_vars:
            continue
        verdicts, perf, vmax, cmax = checks([col] + in_vars, final)
        texts = []
        if not verdicts[3]:
            texts.append(W["0077"] % ("roc_auc", perf, final))
        if not verdicts[1]:
            texts.append(W["0080"] % s["pvalue_max"])
        if not verdicts[0]:
            texts.append(W["0081"])
        if not verdicts[2]:
            texts.append(W["0154"])
        if not verdicts[4]:
            texts.append(W["0078"] % (vmax, s["vif_max"]))
        if not verdicts[5]:
            texts.append(W["0079"] % (cmax, s["corr_max"]))
        reasons[col] = texts or [W["0140"]]
    return in_vars, records, reasons


def normalized(reasons):
    """Reason texts with the VIF value rounded: two VIF computations agree to about 1e-12."""
    head = W["0078"].split("%s")[0]

    def one(text):
        if text.startswith(head):
            value = float(text[len(head):].split(",")[0])
            return head, round(value, 8)
        return text

    return {k: [one(t) for t in v] for k, v in reasons.items()}


@pytest.fixture(scope="module")
def searched(synthetic):
    X, y, settings = synthetic
    clf = Pathfit.LogisticReg(**{k: (dict(v) if isinstance(v, dict) else v) for k, v in settings.items()})
    with contextlib.redirect_stdout(io.StringIO()):
        clf.fit(X, y)
    return clf


def test_search_matches_the_reference(synthetic, searched):
    X, y, settings = synthetic
    in_vars, records, reasons = reference_search(X, y, settings)
    clf = searched
    assert clf.in_vars == in_vars
    labels = {k: W[k] for k in ("Round", "0089", "0091", "0099", "0102", "Description of the round")}
    expected = pd.DataFrame([{labels[k]: v for k, v in r.items()} for r in records]).set_index(W["Round"])
    pd.testing.assert_frame_equal(clf.step_proc, expected)
    assert normalized(clf.del_reasons.to_dict()) == normalized(reasons)
    # the set exercises what it was built for
    assert "g4_k" == clf.in_vars[0]
    assert sum(v.startswith("g1_") for v in clf.in_vars) == 2
    assert W["0154"] in sum(reasons.values(), [])
    assert W["0081"] in reasons["g3_w"]
    assert any(r.startswith(W["0079"].split("%s")[0]) for r in reasons[[c for c in ("g2_d", "g2_f")
                                                                          if c not in clf.in_vars][0]])


def test_search_completes_the_callers_mappings(synthetic):
    X, y, settings = synthetic
    signs, limits = {"g3_w": "-"}, {"g1": 2}
    clf = Pathfit.LogisticReg(**{**settings, "coef_sign": signs, "cnt_in_group": limits, "fea_cnt": 1})
    with contextlib.redirect_stdout(io.StringIO()):
        clf.fit(X, y)
    assert signs == {"g3_w": "-", **{c: "+" for c in X.columns if c != "g3_w"}}
    assert limits == {"g1": 2, "g2": 3, "g3": 3, "g4": 3, "n": 3, "g5": 3}


def test_final_model_equals_direct_statsmodels_fits(synthetic, searched):
    X, y, _ = synthetic
    clf = searched
    direct = sm.Logit(y, sm.add_constant(X[clf.in_vars])).fit(disp=0)
    pd.testing.assert_series_equal(clf.estimator_.params, direct.params)
    pd.testing.assert_series_equal(clf.estimator_.pvalues, direct.pvalues)
    assert clf.estimator_.aic == direct.aic
    assert clf.intercept_ == direct.params["const"]
    pd.testing.assert_series_equal(clf.coef_, direct.params.iloc[1:])
    z = pd.DataFrame(zscore(X[clf.in_vars]), index=X.index, columns=clf.in_vars)
    stand = sm.Logit(y, sm.add_constant(z)).fit(disp=0).params
    np.testing.assert_array_equal(clf.coef["Standardized Coefficients"].to_numpy(), np.around(stand.to_numpy(), 4))
    np.testing.assert_array_equal(clf.coef["Coef."].to_numpy(), np.around(direct.params.to_numpy(), 4))
    assert list(clf.coef.index) == ["const"] + clf.in_vars


def test_weighted_search_differs_where_weights_matter(synthetic):
    X, y, settings = synthetic
    w = pd.Series(np.where(X["n_1"] > 0.5, 25.0, 1.0), index=X.index)
    runs = []
    for weights in (None, w):
        clf = Pathfit.LogisticReg(fea_cnt=3, pvalue_max=None, vif_max=None, corr_max=None, measure="aic")
        with contextlib.redirect_stdout(io.StringIO()):
            clf.fit(X[["g1_a", "n_1", "n_2"]], y, weights)
        runs.append(clf)
    plain, weighted = runs
    assert not np.allclose(plain.coef_.to_numpy(), weighted.coef_.reindex(plain.coef_.index).to_numpy())
    direct = sm.GLM(y, sm.add_constant(X[weighted.in_vars]), family=sm.families.Binomial(),
                    freq_weights=w.to_numpy()).fit()
    np.testing.assert_allclose(weighted.estimator_.params, direct.params)


# ------------------------------------------------------------------------------------ prebuilt search


class MethodByMethod(Pathfit.LogisticReg):
    """A replaced check: the search then runs every candidate through the methods themselves."""

    def _check(self, *args, **kw):
        return super()._check(*args, **kw)


def _searched(cls, X, y, settings, **kw):
    clf = cls(**{k: (dict(v) if isinstance(v, dict) else v) for k, v in settings.items()})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        clf.fit(X, y, **kw)
    return clf, out.getvalue()


@pytest.mark.parametrize("case", ["constraints", "validation_weights", "recoded_share", "aic_weighted", "bic"])
def test_prebuilt_search_gives_the_method_by_method_results(synthetic, case):
    """Every record, reason, printed line and the final model are those of the search that fits and
    checks each candidate through the methods (warm starts move coefficients only within the fit's
    tolerance, and never a decision or a shown digit)."""
    X, y, settings = synthetic
    w = pd.Series(np.where(X["n_1"] > 0.5, 3.0, 1.0), index=X.index)
    half = X.index[::2]
    kw = {}
    if case == "validation_weights":
        settings = {**settings, "user_save_cols": [], "corr_max": 0.5}
        kw = dict(sample_weight=w, X_val=X.loc[half], y_val=y.loc[half], sample_weight_val=w.loc[half])
    elif case == "recoded_share":
        settings = {**settings, "y_label": {"unevent": "good", "event": "bad"}, "measure_frac": 0.3}
        y = y.map({0: "good", 1: "bad"})
    elif case == "aic_weighted":
        settings = {**settings, "measure": "aic", "fea_cnt": 5}
        kw = dict(sample_weight=w)
    elif case == "bic":
        settings = dict(measure="bic", pvalue_max=0.01, vif_max=None, corr_max=0.8)
    fast, fast_out = _searched(Pathfit.LogisticReg, X, y, settings, **kw)
    slow, slow_out = _searched(MethodByMethod, X, y, settings, **kw)
    assert fast.in_vars == slow.in_vars and len(fast.in_vars) > 2
    pd.testing.assert_frame_equal(fast.step_proc, slow.step_proc)
    assert fast.del_reasons.to_dict() == slow.del_reasons.to_dict()
    pd.testing.assert_frame_equal(fast.coef, slow.coef)
    assert fast_out == slow_out
    if "sample_weight" not in kw:
        # the final fit reads the model's columns in place of a copy of them: the kept fit, as
        # pickled, is the one fitted on the copy
        assert pickle.dumps(fast.estimator_) == pickle.dumps(slow.estimator_)


def separating_special_bin(seed):
    """120 rows: a variable c of four levels and a WOE column x1 that is one value for most rows, a
    large one for the few rows of its special-value bin, all events (so x1 separates them and its
    fitted coefficient runs off), and for some seeds a third, small bin; with fractional weights."""
    rng = np.random.default_rng(seed)
    n = 120
    c = rng.choice(rng.normal(0, 0.7, 4), n)
    y = (rng.random(n) < 1 / (1 + np.exp(1 - 0.8 * c))).astype(int)
    x1 = np.full(n, rng.normal(0, 0.3))
    special = rng.choice(np.flatnonzero(y == 1), rng.integers(2, 6), replace=False)
    x1[special] = rng.uniform(3, 10)
    if rng.random() < 0.5:
        x1[rng.choice(n, rng.integers(1, 20), replace=False)] = rng.normal(0, 0.5)
    w = pd.Series(rng.uniform(0.1, 3, n).round(3))
    return pd.DataFrame({"c": c, "x1": x1}), pd.Series(y), w


# The separating bin drives the fits (the search's and the reference's) towards infinite coefficients.
@pytest.mark.filterwarnings("ignore:Maximum Likelihood optimization failed to converge"
                            ":statsmodels.tools.sm_exceptions.ConvergenceWarning")
@pytest.mark.filterwarnings("ignore:overflow encountered in exp:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:invalid value encountered in dot:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:Inverting hessian failed:statsmodels.tools.sm_exceptions.HessianInversionWarning")
@pytest.mark.parametrize("seed, weighted", [(233, False), (27, False), (1366, False), (1366, True)])
def test_a_candidate_whose_warm_start_has_run_off_is_fitted_as_a_single_fit(seed, weighted):
    """A candidate's fit from its parent's coefficients, which a separating special-value bin drove
    far off, met a Hessian the library could not invert and failed the search, although the single
    fit of that candidate succeeds; the search now gives the results of the single fits."""
    X, y, w = separating_special_bin(seed)
    w = w if weighted else None
    settings = dict(user_save_cols=[], coef_sign={}, default_coef_sign=None, cnt_in_group={},
                    default_cnt_in_group=None, pvalue_max=0.5, vif_max=3, corr_max=0.7, fea_cnt=15)
    clf = Pathfit.LogisticReg(**settings)
    with contextlib.redirect_stdout(io.StringIO()):
        clf.fit(X, y, w)
    in_vars, records, reasons = reference_search(X, y, settings, w)
    assert clf.in_vars == in_vars
    labels = {k: W[k] for k in ("Round", "0089", "0091", "0099", "0102", "Description of the round")}
    expected = pd.DataFrame([{labels[k]: v for k, v in r.items()} for r in records]).set_index(W["Round"])
    pd.testing.assert_frame_equal(clf.step_proc, expected)
    assert normalized(clf.del_reasons.to_dict()) == normalized(reasons)
    exog = sm.add_constant(X[in_vars])
    direct = (sm.Logit(y, exog).fit(disp=0) if w is None
              else sm.GLM(y, exog, family=sm.families.Binomial(), freq_weights=w.to_numpy()).fit())
    pd.testing.assert_series_equal(clf.estimator_.params, direct.params)
    # the fixture holds the case: x1's special-value rows are events only, and a second round ran
    assert y[X["x1"] == X["x1"].max()].eq(1).all() and len(records) >= 2


@pytest.mark.parametrize("weighted", [False, True])
def test_vif_from_the_design_is_the_tables_vif_to_the_bit(synthetic, monkeypatch, weighted):
    """The search computes each candidate's VIF from its own centred copy of the design; with VIF
    replaced by a stand-in (here one that calls the package's own through the table) every
    candidate goes through the table instead, and every record and reason is the same."""
    X, y, settings = synthetic
    settings = {**settings, "vif_max": 1.3, "corr_max": None}
    kw = dict(sample_weight=pd.Series(np.where(X["n_1"] > 0, 2.0, 1.0), index=X.index)) if weighted else {}
    direct, direct_out = _searched(Pathfit.LogisticReg, X, y, settings, **kw)
    seen = []
    own = Pathfit.VIF
    monkeypatch.setattr(Pathfit, "VIF", lambda table: seen.append(list(table.columns)) or own(table))
    tabled, tabled_out = _searched(Pathfit.LogisticReg, X, y, settings, **kw)
    assert len(seen) > 20
    vif_head = W["0078"].split("%s")[0]
    assert any(t.startswith(vif_head) for texts in direct.del_reasons for t in texts)
    pd.testing.assert_frame_equal(direct.step_proc, tabled.step_proc)
    assert direct.del_reasons.to_dict() == tabled.del_reasons.to_dict()
    assert direct_out == tabled_out


def test_a_method_replaced_on_the_instance_takes_effect(synthetic):
    X, y, _ = synthetic
    clf = Pathfit.LogisticReg(fea_cnt=2)
    seen = []
    real = clf._fit
    clf._fit = lambda X, *a, **kw: seen.append(tuple(X.columns)) or real(X, *a, **kw)
    with contextlib.redirect_stdout(io.StringIO()):
        clf.fit(X[["g1_a", "g1_b", "n_1"]], y)
    assert seen[:3] == [("g1_a",), ("g1_b",), ("n_1",)]


def test_failing_candidate_carries_both_notes_on_the_prebuilt_search(synthetic):
    X, y, _ = synthetic
    X = X.assign(bad=np.inf)[["g1_a", "g1_b", "bad", "n_1"]]
    with pytest.raises(Exception) as info:
        with contextlib.redirect_stdout(io.StringIO()):
            Pathfit.LogisticReg().fit(X, y)
    cols = pd.Index(["bad"])
    assert info.value.__notes__ == [W["1111"] % (cols,), W["1074"] % (cols, "bad")]


def test_the_search_runs_one_library_thread_and_restores_the_callers(synthetic, monkeypatch):
    from threadpoolctl import threadpool_info, threadpool_limits

    X, y, _ = synthetic
    inside = []
    real = Pathfit.SCORERS["roc_auc"]

    def spy(*args, **kw):
        inside.append({lib["num_threads"] for lib in threadpool_info()})
        return real(*args, **kw)

    monkeypatch.setattr(Pathfit, "SCORERS", {"roc_auc": spy})
    with threadpool_limits(limits=2):
        before = [lib["num_threads"] for lib in threadpool_info()]
        with contextlib.redirect_stdout(io.StringIO()):
            Pathfit.LogisticReg(fea_cnt=1).fit(X[["g1_a", "n_1"]], y)
        assert [lib["num_threads"] for lib in threadpool_info()] == before
    assert inside and all(found == {1} for found in inside)


# ------------------------------------------------------------------------------------ repeated columns

def repeats_reason(reasons):
    return any(r == W["0155"] or r.startswith(tuple(W[k].split("%s")[0] for k in ("0156", "0157")))
               for r in reasons)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("cls", [Pathfit.LogisticReg, MethodByMethod, Pathfit.LinearReg])
def test_a_copy_and_a_constant_are_turned_down_and_the_search_goes_on(synthetic, cls, weighted):
    """A copy of a variable (the same WOE column) and a constant make every model holding them with
    it singular: they are turned down unfitted, with a reason naming what they repeat, and the search
    chooses exactly the model and numbers it chooses without them. No correlation limit, as in the
    flow's defaults, so nothing else stops them first."""
    X, y, settings = synthetic
    settings = {**settings, "corr_max": None}
    if cls is Pathfit.LinearReg:
        settings = {k: v for k, v in settings.items() if k != "y_label"}
        y = X["g1_a"] - X["g1_b"] + 0.5 * X["g2_e"] + pd.Series(np.random.default_rng(5).normal(size=len(X)), index=X.index)
    kw, constant = {}, pd.Series(2.0, index=X.index)
    if weighted:
        w = pd.Series(np.where(X["n_2"] > 0, 2.5, 1.0), index=X.index)
        if cls is not Pathfit.LinearReg:  # (the least-squares fit takes no weight of 0)
            # a column that varies only on rows of weight 0 is constant where the fit looks
            w[X["n_1"] > 1.2] = 0.0
            constant[w == 0] = 5.0
        kw = dict(sample_weight=w)
    plain, plain_out = _searched(cls, X, y, settings, **kw)
    # the copy stands ahead of its original, so the original wins their tie as the later candidate;
    # its name puts it in the original's group
    Xr = X.assign(k=constant)
    Xr.insert(0, "g1_copy", X["g1_a"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no singular fit is tried
        rep, rep_out = _searched(cls, Xr, y, settings, **kw)
    assert "g1_a" in plain.in_vars and rep.in_vars == plain.in_vars
    pd.testing.assert_frame_equal(rep.coef, plain.coef)
    pd.testing.assert_frame_equal(rep.step_proc, plain.step_proc)
    assert rep_out == plain_out
    assert rep.del_reasons.to_dict() == {"g1_copy": [W["0156"] % "g1_a"], **plain.del_reasons.to_dict(),
                                         "k": [W["0155"]]}


@pytest.mark.parametrize("cls", [Pathfit.LogisticReg, MethodByMethod])
def test_a_combination_of_model_variables_is_turned_down_and_a_near_copy_is_judged_as_ever(synthetic, cls):
    X, y, settings = synthetic
    settings = {**settings, "corr_max": None}
    rng = np.random.default_rng(9)
    # the sum of two variables (as WOE values sum, rounding included), and a variable that only
    # nearly copies another: that one is fitted and judged by the checks, whatever they find
    Xc = X.assign(g6_s=X["g2_d"] + X["g2_e"], g1_near=X["g1_b"] + 1e-3 * rng.normal(size=len(X)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        clf, _ = _searched(cls, Xc, y, settings)
    members = [v for v in clf.in_vars if v in ("g2_d", "g2_e", "g6_s")]
    (left,) = {"g2_d", "g2_e", "g6_s"} - set(members)
    assert clf.del_reasons[left] == [W["0157"] % ", ".join(members)]
    near = "g1_near" if "g1_b" in clf.in_vars else "g1_b"
    reasons = clf.del_reasons[near]
    assert not repeats_reason(reasons) and W["0078"].split("%s")[0] in reasons[-1]


@pytest.fixture(scope="module")
def many_rows():
    """Rows enough that the search fits the next candidates ahead on worker threads."""
    rng = np.random.default_rng(21)
    n = 60000
    risk = rng.normal(size=n)
    X = pd.DataFrame({"v%d" % j: np.round(risk * (0.8 / (j + 1)) + rng.normal(size=n), 2) for j in range(7)})
    X["v7"] = X["v1"] * 0.8 + rng.normal(size=n) * 0.4
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(1.5 - risk))).astype(int))
    w = pd.Series(rng.choice([1.0, 2.5], n))
    return X, y, w


@pytest.mark.parametrize("case", ["training", "validation_weighted", "ks", "ks_head"])
def test_fits_ahead_on_threads_give_the_one_thread_results_to_the_bit(many_rows, case, monkeypatch):
    """The fits computed ahead on worker threads give what one thread computing everything in order
    gives, with either scorer, on every row or on a ranked share."""
    X, y, w = many_rows
    kw = {} if case in ("training", "ks", "ks_head") else dict(sample_weight=w, X_val=X.iloc[::3],
                                                                  y_val=y.iloc[::3], sample_weight_val=w.iloc[::3])
    settings = dict(user_save_cols=["v3"], vif_max=1.5, corr_max=0.6)
    if case.startswith("ks"):
        settings.update(measure="ks", measure_frac=0.3 if case == "ks_head" else None)
    pools = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def submit(self, *args, **kw):
            pools.append(self)
            return super().submit(*args, **kw)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Pool)
    ahead, ahead_out = _searched(Pathfit.LogisticReg, X, y, settings, **kw)
    assert pools
    monkeypatch.setattr("os.cpu_count", lambda: 1)  # one processor: every fit in this thread
    pools.clear()
    alone, alone_out = _searched(Pathfit.LogisticReg, X, y, settings, **kw)
    assert not pools
    assert ahead.in_vars == alone.in_vars and len(ahead.in_vars) > 2
    pd.testing.assert_frame_equal(ahead.step_proc, alone.step_proc)
    assert ahead.del_reasons.to_dict() == alone.del_reasons.to_dict()
    assert ahead.coef.to_dict() == alone.coef.to_dict()
    assert ahead.estimator_.params.to_numpy().tobytes() == alone.estimator_.params.to_numpy().tobytes()
    assert ahead_out == alone_out


def test_a_copy_is_turned_down_when_fits_run_ahead(many_rows):
    """On rows enough for the fits ahead on threads (and the first look through the cross products),
    a copy of a model variable is never handed to them: the search gives its model without it."""
    X, y, _ = many_rows
    settings = dict(corr_max=None, fea_cnt=3)
    plain, plain_out = _searched(Pathfit.LogisticReg, X, y, settings)
    original = plain.in_vars[0]
    Xr = X.copy()
    Xr.insert(0, "copy", X[original])  # ahead of its original, which wins their tie
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rep, rep_out = _searched(Pathfit.LogisticReg, Xr, y, settings)
    assert rep.in_vars == plain.in_vars and rep_out == plain_out
    pd.testing.assert_frame_equal(rep.coef, plain.coef)
    assert rep.del_reasons.to_dict() == {"copy": [W["0156"] % original], **plain.del_reasons.to_dict()}


def test_candidate_designs_alive_together_keep_their_own_values(many_rows, monkeypatch):
    """Candidate designs share memory only once a design is gone: designs that all stay alive (here
    every one the search builds, fitting ahead on threads) keep the columns they were made of."""
    X, y, _ = many_rows
    made = []

    class Logit(sm.Logit):
        def __init__(self, endog, exog, **kw):
            if isinstance(exog, np.ndarray) and exog.ndim == 2:  # the search's designs
                made.append((exog, exog.copy()))
            super().__init__(endog, exog, **kw)

    monkeypatch.setattr(sm, "Logit", Logit)
    clf, _ = _searched(Pathfit.LogisticReg, X, y, dict(vif_max=1.5, corr_max=0.6))
    assert len(made) > 10 and len({exog.shape for exog, _ in made}) > 2
    columns = {float(X[c].iloc[7]): c for c in X.columns}
    for exog, kept in made:
        assert exog.tobytes() == kept.tobytes()
        assert (exog[:, 0] == 1.0).all()
        assert all(exog[:, j].tobytes() == X[columns[float(exog[7, j])]].to_numpy(float).tobytes()
                   for j in range(1, exog.shape[1]))


def test_a_stand_in_scorer_is_called_in_order_and_only_where_a_check_asks(many_rows, monkeypatch):
    """Fits go ahead on worker threads, but a scorer put in the package's place is called by the
    search's own thread, once for each candidate whose checks reach the measure, as without them."""
    import threading

    from tavix import Index

    X, y, _ = many_rows
    settings = dict(user_save_cols=["v3"], vif_max=1.5, corr_max=0.6, pvalue_max=0.01)
    calls = []
    own = Index.SCORERS["roc_auc"]

    def counting(y_true, y_pred, **kw):
        calls.append(threading.current_thread() is threading.main_thread())
        return own(y_true, y_pred, **kw)

    monkeypatch.setitem(Index.SCORERS, "roc_auc", counting)
    ahead, _ = _searched(Pathfit.LogisticReg, X, y, settings)
    on_main, ahead_calls = all(calls), len(calls)
    calls.clear()
    monkeypatch.setattr("os.cpu_count", lambda: 1)
    alone, _ = _searched(Pathfit.LogisticReg, X, y, settings)
    assert on_main and ahead_calls == len(calls) > 10
    pd.testing.assert_frame_equal(ahead.step_proc, alone.step_proc)


def test_the_first_failing_candidate_fails_the_search_when_fits_run_ahead(many_rows):
    X, y, _ = many_rows
    X = X.assign(bad=np.inf, worse=np.nan)[["v0", "bad", "v1", "worse", "v2"]]
    with pytest.raises(Exception) as info:
        with contextlib.redirect_stdout(io.StringIO()):
            Pathfit.LogisticReg().fit(X, y)
    cols = pd.Index(["bad"])
    assert info.value.__notes__ == [W["1111"] % (cols,), W["1074"] % (cols, "bad")]


@pytest.mark.parametrize("case", ["training", "validation"])
def test_final_fits_on_large_data_give_the_method_by_method_model(many_rows, case):
    """On large data the final standardized fit runs first and the search's design is released
    during the final fits and rebuilt for the reasons: the reasons, tables, printed lines and the
    kept fit (as pickled) are those of the search that runs method by method."""
    X, y, w = many_rows
    kw = {} if case == "training" else dict(X_val=X.iloc[::3], y_val=y.iloc[::3], sample_weight_val=w.iloc[::3])
    settings = dict(vif_max=1.5, corr_max=0.6, fea_cnt=5)
    fast, fast_out = _searched(Pathfit.LogisticReg, X, y, settings, **kw)
    slow, slow_out = _searched(MethodByMethod, X, y, settings, **kw)
    assert fast.in_vars == slow.in_vars and len(fast.in_vars) > 2 and len(fast.del_reasons) > 0
    pd.testing.assert_frame_equal(fast.step_proc, slow.step_proc)
    assert fast.del_reasons.to_dict() == slow.del_reasons.to_dict()
    pd.testing.assert_frame_equal(fast.coef, slow.coef)
    dated = fast.perf.eq("Date:").shift(axis=1, fill_value=False)  # the fit's date: the minute may turn
    pd.testing.assert_frame_equal(fast.perf.mask(dated), slow.perf.mask(dated))
    assert pickle.dumps(fast.estimator_) == pickle.dumps(slow.estimator_)
    assert fast_out == slow_out


def test_a_failing_standardized_final_fit_fails_the_search_with_its_note(many_rows, monkeypatch):
    """The standardized final fit runs first on large data; its failure is raised once the model's
    own fit has run, as when the model's fit ran first."""
    X, y, _ = many_rows
    import scipy.stats

    def failing(*args, **kw):
        raise FloatingPointError("no z-scores")

    monkeypatch.setattr(scipy.stats, "zscore", failing)
    plain_fits = []
    original = sm.Logit.fit

    def counting(model, *args, **kw):
        if model._check_rank:  # a final fit (the search's candidates skip the rank check)
            plain_fits.append(model.exog.shape)
        return original(model, *args, **kw)

    monkeypatch.setattr(sm.Logit, "fit", counting)
    with pytest.raises(FloatingPointError, match="no z-scores") as info:
        _searched(Pathfit.LogisticReg, X, y, dict(fea_cnt=3))
    notes = info.value.__notes__
    assert len(notes) == 1 and notes[0].startswith(W["1111"].split("%")[0])
    assert plain_fits and plain_fits[-1] == (len(X), 4)  # the model's own fit ran, after the failing one
