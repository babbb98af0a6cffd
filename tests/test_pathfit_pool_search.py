"""Legacy multi-process stepwise regression (tavix.PathfitPool): the forced variables, the rounds
and their stops, the pools, the final results and the records workbook."""

import multiprocessing
import os
import pickle
import signal
import warnings

import numpy as np
import openpyxl
import pandas as pd
import pytest
from statsmodels.tools.sm_exceptions import MissingDataError

import tavix
from tavix import PathfitPool as P

from _pathfit_pool_data import data  # noqa: F401  (the shared fixture)
from _worker_deaths import outcome_within

W = tavix.wording
NEG_INF = -np.inf


def scripted_fit(reg, add=None, rm=None):
    """Runs fit with the moves scripted: add/rm(candidate, in_vars, current) give the measure of an
    admissible move or None. Records every work item; the reasons pass answers ["r"]."""
    seen = {"add": [], "rm": [], "reason": []}

    def _add(item):
        cand, (in_vars, cur) = item
        seen["add"].append((cand, list(in_vars), cur))
        m = add(cand, in_vars, cur) if add else None
        return (cand, None, m) if m is not None else (None, None, cur)

    def _rm(item):
        cand, (in_vars, cur) = item
        seen["rm"].append((cand, list(in_vars), cur))
        if cand in reg.user_save_cols:
            return (None, cur)
        m = rm(cand, in_vars, cur) if rm else None
        return (cand, m) if m is not None else (None, cur)

    def _reason(item):
        col, (in_vars, cur) = item
        seen["reason"].append((col, list(in_vars), cur))
        return (col, ["r"])

    reg._add_var, reg._rm_var, reg._del_reason = _add, _rm, _reason
    return reg.fit(), seen


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def descriptions(step_proc):
    return step_proc[W["Description of the round"]].tolist()


def gain(weights):
    """An add/rm script: the measure of a candidate is the current one plus its weight (None: not
    admissible)."""
    def move(cand, in_vars, cur):
        w = weights(cand, in_vars) if callable(weights) else weights.get(cand)
        if w is None:
            return None
        return (0 if cur == NEG_INF else cur) + w
    return move


# ------------------------------------------------------------------------------------ stops


def test_nothing_qualifies_for_the_empty_model(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, measure="roc_auc")
    out, seen = scripted_fit(reg)
    in_vars, step_proc = out[0], out[5]
    assert in_vars == [] and lines(capsys) == [W["0092"] % (1, 0)]
    assert step_proc.index.tolist() == [1] and step_proc.index.name == W["Round"]
    assert descriptions(step_proc) == [W["0093"] % 0]
    assert [a[0] for a in seen["add"]] == ["x0", "x1", "x2", "x3"] and seen["rm"] == []
    assert seen["reason"] == [(c, [], NEG_INF) for c in ["x0", "x1", "x2", "x3"]]


def test_forced_only_and_nothing_moves(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, user_save_cols=["x0"])
    out, seen = scripted_fit(reg)
    assert out[0] == ["x0"] and lines(capsys) == [W["0097_one"] % (1, 1)]
    assert descriptions(out[5]) == [W["0098_one"] % 1]
    assert all(cur == NEG_INF for _, _, cur in seen["add"])  # the forced model has no measure
    assert seen["rm"] == [("x0", ["x0"], NEG_INF)]


def test_more_forced_variables_than_the_limit(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, user_save_cols=["x0", "x1"], iter_num=1)
    out, seen = scripted_fit(reg)
    assert seen["add"] == [] and seen["rm"] == []
    assert lines(capsys) == [W["0084"] % (1, 2)]
    assert out[5].columns.tolist() == [W["Description of the round"]]
    assert descriptions(out[5]) == [W["0085"] % 2]


def test_limit_reached_by_forced_variables_plus_one(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, user_save_cols=["x0"], iter_num=1)
    out, _ = scripted_fit(reg, add=gain({"x1": 1}))
    assert out[0] == ["x0", "x1"]  # iter_num + 1 variables
    assert descriptions(out[5]) == [W["0107"] % (1, 2), W["0085"] % 2]


def test_limit_reached_at_the_close(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, measure="roc_auc", iter_num=2)
    out, seen = scripted_fit(reg, add=gain({"x0": 3, "x1": 2, "x2": 1}))
    assert out[0] == ["x0", "x1"]
    assert lines(capsys) == [
        W["0088"] % (1, "x0"), W["0100"] % (1, "roc_auc = 3"), W["0101"] % (1, ["x0"]), W["0107_one"] % (1, 1),
        W["0088"] % (2, "x1"), W["0100"] % (2, "roc_auc = 5"), W["0101"] % (2, ["x0", "x1"]), W["0103"] % (2, 2)]
    assert "['x0', 'x1']" in W["0101"] % (2, ["x0", "x1"])
    sp = out[5]
    assert descriptions(sp) == [W["0107_one"] % (1, 1), W["0104"] % 2]
    assert sp[W["0102"]].tolist() == ["x0", "x0,x1"] and sp[W["0089"]].tolist() == ["x0", "x1"]
    assert sp[W["0099"]].tolist() == ["roc_auc = 3", "roc_auc = 5"]
    assert sp.columns.tolist() == [W[k] for k in ("0089", "0099", "0102", "Description of the round")]
    assert [a[2] for a in seen["add"] if a[0] == "x3"] == [NEG_INF, 3]


def test_every_column_forced(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, user_save_cols=["x0", "x1", "x2", "x3"])
    out, seen = scripted_fit(reg)
    assert seen["add"] == [] and descriptions(out[5]) == [W["0087"] % 4]
    assert lines(capsys) == [W["0086"] % (1, 4)]
    assert out[4].empty and out[4].name == W["0109"]


def test_last_column_added(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, user_save_cols=["x0", "x1", "x2"])
    out, _ = scripted_fit(reg, add=gain({"x3": 1}))
    assert out[0] == ["x0", "x1", "x2", "x3"] and descriptions(out[5]) == [W["0106"] % 4]


def test_ties_and_a_round_with_both_moves(data, capsys):
    """Ties go to the later candidate: the column order of X for additions, in_vars for removals."""
    reg = P.LogisticReg(*data, n_core=1, measure="roc_auc")
    rounds = []

    def add(c, iv, cur):
        if c == "x0":
            rounds.append(len(iv))
        if not iv:
            return {"x2": 1, "x3": 1}.get(c)
        return 2 if (iv == ["x3"] and c == "x0" and rounds.count(1) == 1) else None

    rm = gain(lambda c, iv: 1 if len(iv) == 2 else None)
    out, seen = scripted_fit(reg, add=add, rm=rm)
    sp = out[5]
    assert sp[W["0089"]].iloc[:2].tolist() == ["x3", "x0"] and len(sp) == 3
    assert sp[W["0091"]].iloc[1] == "x0" and pd.isna(sp[W["0091"]].iloc[0])
    assert out[0] == ["x3"]
    # the removal of round 2 was judged against the measure of the model with the addition
    assert [r[2] for r in seen["rm"] if r[1] == ["x3", "x0"]] == [2, 2]
    assert sp[W["0099"]].tolist()[:2] == ["roc_auc = 1", "roc_auc = 3"]
    assert descriptions(sp)[-1] == W["0098_one"] % 1
    assert sp.columns.tolist() == [W[k] for k in ("0089", "0091", "0099", "0102", "Description of the round")]


def test_removal_that_empties_the_model(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, measure="roc_auc")
    out, seen = scripted_fit(reg, add=gain({"x0": 3}), rm=gain({"x0": 1}))
    assert out[0] == [] and lines(capsys) == [W["0088"] % (1, "x0"), W["0094"] % (1, "x0"), W["0095"] % (1, 0)]
    assert descriptions(out[5]) == [W["0096"] % 0]
    assert {r[2] for r in seen["reason"]} == {3}  # the measure before the removal


def test_measure_text_shows_the_criterion(data, capsys):
    reg = P.LogisticReg(*data, n_core=1, measure="aic", iter_num=1)
    out, _ = scripted_fit(reg, add=lambda c, iv, cur: -80.5 if c == "x1" else None)
    assert out[5][W["0099"]].tolist() == ["aic = 80.5"]
    assert W["0100"] % (1, "aic = 80.5") in lines(capsys)


def test_limit_that_does_not_compare(data):
    reg = P.LogisticReg(*data, n_core=1, iter_num=None)
    with pytest.raises(TypeError):
        scripted_fit(reg)


# ------------------------------------------------------------------------------------ forced variables


def test_forced_variable_exemptions(data):
    import statsmodels.api as sm
    X, y = data
    reg = P.LogisticReg(X, y, n_core=1, user_save_cols=["x0", "x3", "x2"], coef_sign={"x1": "+", "x2": "-"},
                        iter_num=3)
    ref = sm.GLM(y, sm.add_constant(X[["x0", "x3", "x2"]]), family=sm.families.Binomial()).fit()
    scripted_fit(reg)
    vif = P.VIF(X[["x0", "x3", "x2"]])["VIF Factor"]
    assert sorted(reg.given_large_vif_cols) == ["x0", "x3"]
    assert reg.given_large_vif_cols == [n for n in vif.index if vif[n] > 3]  # largest factor first
    assert reg.given_large_pvalue_cols == [n for n in ["x0", "x3", "x2"] if ref.pvalues[n] > 0.05]
    assert reg.coef_incorret_cols == (["x2"] if ref.params["x2"] > 0 else [])
    # a second call starts afresh
    reg.user_save_cols = []
    scripted_fit(reg)
    assert reg.given_large_vif_cols == [] and reg.given_large_pvalue_cols == [] and reg.coef_incorret_cols == []


def test_forced_signs_and_switched_off_limits(data, monkeypatch):
    X, y = data
    monkeypatch.setattr(P, "VIF", lambda t: pytest.fail("VIF is not needed"))
    reg = P.LogisticReg(X, y, n_core=1, user_save_cols=["x0", "x1"], vif_max=None, pvalue_max=None,
                        coef_sign={"x0": "-", "x1": None, "const": "+"})
    scripted_fit(reg)
    const = reg._regression(["x0", "x1"]).params["const"]
    assert reg.coef_incorret_cols == (["const"] if const < 0 else []) + ["x0"]
    assert reg.given_large_vif_cols == [] and reg.given_large_pvalue_cols == []


def test_forced_variable_missing(data):
    reg = P.LogisticReg(*data, n_core=1, user_save_cols=["x0", "nope"])
    with pytest.raises(KeyError) as e:
        reg.fit()
    assert e.value.__notes__ == [W["1111"] % (["x0", "nope"],), W["1083"] % (["x0", "nope"],)]


# ------------------------------------------------------------------------------------ final results


def test_fixed_set(data, capsys, tmp_path):
    X, y = data
    reg = P.LogisticReg(X, y, n_core=3, user_set_cols=["x0", "x1"], user_save_cols=["x2"],
                        results_save=tmp_path / "r.xlsx")
    reg._del_reason = lambda item: pytest.fail("no reasons are computed for a fixed set")
    in_vars, clf, perf, coef, reasons, sp = reg.fit()
    assert in_vars == ["x0", "x1"] and capsys.readouterr().out == ""
    assert reasons.to_dict() == {"x2": [W["0108"]], "x3": [W["0108"]]} and reasons.name == W["0109"]
    assert sp.index.tolist() == [1] and descriptions(sp) == [W["0082"]]
    assert reg.given_large_vif_cols == reg.given_large_pvalue_cols == reg.coef_incorret_cols == []
    assert P._clf_cols(clf) == ["x0", "x1"]


@pytest.mark.parametrize("cls, stat, p", [(P.LogisticReg, "Wald", "Wald P-Values"), (P.LinearReg, "t", "t P-Values")])
def test_coefficient_table(data, cls, stat, p):
    reg = cls(*data, n_core=1, user_set_cols=["x1", "x0"])
    in_vars, clf, perf, coef, _, _ = reg.fit()
    assert coef.columns.tolist() == ["Coef.", "Std.Err.", stat, p, "[0.025", "0.975]", "Standardized Coefficients"]
    assert coef.index.tolist() == ["const", "x1", "x0"]
    stand = reg._regression(["x1", "x0"], True).params
    np.testing.assert_array_equal(coef["Standardized Coefficients"], np.around(stand, 4))
    assert coef.loc["x0", "Coef."] == np.around(clf.params["x0"], 4)
    np.testing.assert_array_equal(coef.to_numpy(), np.around(coef.to_numpy(), 4))
    info = clf.summary2().tables[0]
    assert perf.shape == info.shape and perf.iloc[:, 0].tolist() == info.iloc[:, 0].tolist()


def test_search_end_to_end(data, capsys):
    X, y = data
    in_vars, clf, perf, coef, reasons, sp = P.LogisticReg(X, y, n_core=1).fit()
    assert set(in_vars) == {"x0", "x1"} or set(in_vars) == {"x3", "x1"}
    left = [c for c in X.columns if c not in in_vars]
    assert reasons.index.tolist() == left and all(isinstance(r, list) and r for r in reasons)
    assert sp.index.tolist() == list(range(1, len(sp) + 1))
    assert P._clf_cols(clf) == in_vars
    lin = P.LinearReg(X, y.astype(float), n_core=1).fit()
    assert "x1" in lin[0] and lin[5].index.name == W["Round"]


class PoolSpy:
    """Stands in for multiprocessing.Pool: opens real pools of one start method and records what each
    is given (process count, initializer) and sent (one entry per move: task function, work items)."""

    def __init__(self, method):
        if method not in multiprocessing.get_all_start_methods():
            pytest.skip("start method not available")
        self.ctx, self.pools = multiprocessing.get_context(method), []

    def __call__(self, n, **kw):
        rec = {"n": n, "kw": kw, "moves": [], "exited": False}
        self.pools.append(rec)
        real = self.ctx.Pool(n, **kw)

        class Handle:
            def __enter__(self):
                real.__enter__()
                return self

            def __exit__(self, *exc):
                rec["exited"] = True
                return real.__exit__(*exc)

            def map_async(self, fn, items, **kw):
                rec["moves"].append((fn, list(items)))
                return real.map_async(fn, rec["moves"][-1][1], **kw)

        return Handle()


def test_one_pool_serves_the_whole_fit(data, monkeypatch):
    X, y = data
    spy = PoolSpy("fork")
    monkeypatch.setattr(P, "Pool", spy)
    reg = P.LogisticReg(X, y, n_core=3, iter_num=2, measure="roc_auc")
    out = reg.fit()
    assert len(spy.pools) == 1
    (pool,) = spy.pools
    # the object travels once, to each worker's initializer, and the pool is left at the end
    assert pool["n"] == 3 and pool["kw"]["initializer"] is P._start_worker and pool["kw"]["initargs"] == (reg,)
    assert pool["exited"]
    moves = pool["moves"]
    methods = [{item[0] for item in items} for _, items in moves]
    assert methods == [{"_add_var"}, {"_rm_var"}] * (len(out[5])) + [{"_del_reason"}]
    assert all(fn is P._run_task for fn, _ in moves)
    assert [item[1][0] for item in moves[0][1]] == ["x0", "x1", "x2", "x3"]
    # work items hold the working list itself (it has grown since) and the measure
    assert all(type(item[1]) is tuple and item[1][1][0] is out[0] and item[1][1][1] == NEG_INF for item in moves[0][1])
    assert [item[1][0] for item in moves[-1][1]] == [c for c in X.columns if c not in out[0]]
    # a task carries its work item only, never the data
    whole = len(pickle.dumps(reg))
    assert all(len(pickle.dumps((fn, item))) * 20 < whole for fn, items in moves for item in items)


@pytest.mark.skipif((os.cpu_count() or 1) < 3, reason="needs three processors")
def test_the_pool_starts_no_more_workers_than_candidates(data, monkeypatch):
    X, y = data
    spy = PoolSpy("fork")
    monkeypatch.setattr(P, "Pool", spy)
    reg = P.LogisticReg(X[["x0", "x1"]], y, n_core=3)
    one = P.LogisticReg(X[["x0", "x1"]], y, n_core=1).fit()
    out = reg.fit()
    # two variables are at most two candidate fits a move; the setting stays as given
    assert [p["n"] for p in spy.pools] == [2] and reg.n_core == 3 and out[0] == one[0]


def test_every_column_forced_runs_an_empty_reasons_pass(data, monkeypatch):
    X, y = data
    spy = PoolSpy("fork")
    monkeypatch.setattr(P, "Pool", spy)
    out = P.LogisticReg(X, y, n_core=2, user_save_cols=list(X.columns), vif_max=None).fit()
    assert out[4].empty and len(spy.pools) == 1 and spy.pools[0]["moves"][-1][1] == []


def test_fixed_set_opens_no_pool(data, monkeypatch):
    X, y = data
    spy = PoolSpy("fork")
    monkeypatch.setattr(P, "Pool", spy)
    P.LogisticReg(X, y, n_core=2, user_set_cols=["x0"]).fit()
    assert spy.pools == []


def test_failure_in_a_pool_terminates_it(data, monkeypatch):
    X, y = data
    opened = []

    class Failing:
        def __init__(self, n, **kw):
            self.exited = False
            opened.append(self)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.exited = True

        def map_async(self, fn, items, **kw):
            raise RuntimeError("worker lost")

    monkeypatch.setattr(P, "Pool", Failing)
    with pytest.raises(RuntimeError, match="worker lost"):
        P.LogisticReg(X, y, n_core=2).fit()
    assert len(opened) == 1 and opened[0].exited


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_gives_the_same_results(data, monkeypatch, method, capsys):
    X, y = data
    spy = PoolSpy(method)
    cases = [(P.LogisticReg, y, dict(measure="roc_auc")), (P.LinearReg, X["x0"] - X["x1"], dict(fit_weight=y + 1.0))]
    for make, target, kw in cases:
        one = make(X, target, n_core=1, iter_num=3, **kw).fit()
        printed = capsys.readouterr().out
        monkeypatch.setattr(P, "Pool", spy)
        many = make(X, target, n_core=2, iter_num=3, **kw).fit()
        monkeypatch.undo()
        assert many[0] == one[0] and capsys.readouterr().out == printed
        pd.testing.assert_series_equal(many[4], one[4])
        pd.testing.assert_frame_equal(many[5], one[5])
        pd.testing.assert_frame_equal(many[3], one[3])
    assert len(spy.pools) == 2 and all(p["exited"] for p in spy.pools)


# ------------------------------------------------------------------------------------ repeated columns


@pytest.mark.parametrize("cls, n_core", [(P.LogisticReg, 1), (P.LogisticReg, 2), (P.LinearReg, 1)])
def test_a_copy_a_constant_and_a_combination_are_turned_down_and_the_search_goes_on(data, cls, n_core, capsys):
    """Without a correlation limit nothing else stops a copy; a constant would be fitted without its
    intercept. Both are turned down unfitted, named for what they repeat, and the search chooses
    the model it chooses without them."""
    X, y = data
    target = y if cls is P.LogisticReg else X["x0"] - X["x1"] + np.random.default_rng(4).normal(size=len(X))
    plain = cls(X, target, corr_max=None, n_core=1).fit()
    Xr = X.assign(k=3.0)
    Xr.insert(0, "x0_copy", X["x0"])  # ahead of its original, which keeps its place in the model
    printed = capsys.readouterr().out
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no singular model is fitted
        rep = cls(Xr, target, corr_max=None, n_core=n_core).fit()
    assert rep[0] == plain[0] and "x0" in plain[0] and capsys.readouterr().out == printed
    pd.testing.assert_frame_equal(rep[3], plain[3])
    assert rep[4].to_dict() == {"x0_copy": [W["0156"] % "x0"], **plain[4].to_dict(), "k": [W["0155"]]}
    # the sum of two variables: of the three, the one left out is what the other two hold
    summed = cls(X.assign(s=X["x0"] + X["x1"]), target, corr_max=None, n_core=1).fit()
    members = [v for v in summed[0] if v in ("x0", "x1", "s")]
    (left,) = {"x0", "x1", "s"} - set(members)
    assert summed[4][left] == [W["0157"] % ", ".join(members)]


def test_a_strongly_negative_pair_is_judged_by_its_absolute_correlation(capsys):
    rng = np.random.default_rng(74)
    n = 2000
    a = rng.normal(size=n)
    X = pd.DataFrame({"a": a, "b": -0.74 * a + np.sqrt(1 - 0.74 ** 2) * rng.normal(size=n), "c": rng.normal(size=n)})
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-(1.2 * X["a"] - 1.2 * X["b"])))).astype(int))
    r = -X["a"].corr(X["b"])
    assert 0.7 < r < 0.78
    in_vars, _, _, _, reasons, _ = P.LogisticReg(X, y, corr_max=0.7, n_core=1).fit()
    (left,) = {"a", "b"} - set(in_vars)
    assert W["0079"] % (np.around(r, 4), 0.7) in reasons[left]


class ThreadsOfWorkers(P.LogisticReg):
    """Answers the reasons pass with the numeric-library thread counts of the process it runs in."""

    def _del_reason(self, item):
        import threadpoolctl
        return item[0], sorted({lib["num_threads"] for lib in threadpoolctl.threadpool_info()})


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_workers_run_one_library_thread_and_the_caller_keeps_its_own(data, monkeypatch, method,
                                                                        several_library_threads):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    X, y = data
    monkeypatch.setattr(P, "Pool", PoolSpy(method))
    before = threadpoolctl.threadpool_info()
    # x0 forced and no room for more: the first round stops, and the reasons pass runs in the pool
    reasons = ThreadsOfWorkers(X, y, n_core=2, user_save_cols=["x0"], iter_num=0, vif_max=None).fit()[4]
    assert reasons.index.tolist() == ["x1", "x2", "x3"] and all(r == [1] for r in reasons)
    assert threadpoolctl.threadpool_info() == before


class KilledAtX2(P.LogisticReg):
    """Its worker process ends (SIGKILL, as the out-of-memory killer sends) in the task of x2."""

    def _add_var(self, item):
        if item[0] == "x2":
            os.kill(os.getpid(), signal.SIGKILL)
        return super()._add_var(item)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_worker_killed_in_its_task_stops_the_fit(data, monkeypatch, method, tmp_path):
    X, y = data
    monkeypatch.setattr(P, "Pool", multiprocessing.get_context(method).Pool)
    path = tmp_path / "r.xlsx"
    reg = KilledAtX2(X, y, n_core=2, results_save=path)
    error = outcome_within(reg.fit).get("error")
    assert type(error) is RuntimeError and str(error) == W["1088"] % ("SIGKILL", int(signal.SIGKILL))
    assert multiprocessing.active_children() == [] and not path.exists()


def test_worker_failure_reaches_the_caller_with_its_notes(data, monkeypatch):
    X, y = data
    spy = PoolSpy("fork")
    monkeypatch.setattr(P, "Pool", spy)
    with pytest.raises(MissingDataError) as e:
        P.LogisticReg(X[["x0"]].assign(k=np.nan), y, n_core=2).fit()
    assert e.value.__notes__ == [W["1111"] % (["k"],), W["1074"] % ([], "k")]
    assert spy.pools[0]["exited"]


def test_reasons_failure_writes_no_workbook(data, tmp_path):
    X, y = data
    path = tmp_path / "r.xlsx"
    reg = P.LogisticReg(X.assign(k=np.nan), y, n_core=1, results_save=path)
    reg._add_var = lambda item: (None, None, item[1][1])
    with pytest.raises(MissingDataError) as e:
        reg.fit()
    assert e.value.__notes__ == [W["1111"] % (["k"],), W["0110"] % ("k", [])]
    assert not path.exists()


# ------------------------------------------------------------------------------------ records workbook


def test_records_workbook(data, tmp_path):
    X, y = data
    X = X.rename(columns={"x2": "=1+1"})
    path = tmp_path / "records.xlsx"
    with_file = P.LogisticReg(X, y, n_core=1, results_save=path).fit()
    without = P.LogisticReg(X, y, n_core=1).fit()
    assert with_file[0] == without[0]
    pd.testing.assert_frame_equal(with_file[3], without[3])
    pd.testing.assert_series_equal(with_file[4], without[4])

    in_vars, _, perf, coef, reasons, sp = with_file
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == [W["Model Info"]]
    ws = wb[W["Model Info"]]
    # rows counted from 0: tables at 2, then each 4 rows below the first row of the one before plus its rows
    starts = [2]
    for table in (perf, coef, reasons):
        starts.append(starts[-1] + table.shape[0] + 4)
    row = lambda r: [c.value for c in ws[r + 1]][: 1 + max(len(coef.columns), 4)]
    assert all(v is None for r in (0, 1) for v in row(r))
    assert row(starts[0])[:4] == [str(v) if not isinstance(v, (int, float)) else v for v in perf.iloc[0]][:4]
    assert row(starts[1])[1:8] == coef.columns.tolist()
    assert row(starts[1] + 1)[0] == "const" and row(starts[1] + 1)[1] == coef.iloc[0, 0]
    assert row(starts[2])[1] == W["0109"] and row(starts[2] + 1)[0] == reasons.index[0]
    assert row(starts[3])[0] == W["Round"] and row(starts[3] + 1)[0] == 1
    assert ws.max_row == starts[3] + 1 + sp.shape[0]
    # a name that looks like a formula stays text
    cell = ws.cell(row=starts[2] + 2, column=1)
    assert cell.value == "=1+1" and cell.data_type == "s"


def test_fractional_process_count_is_refused_by_the_pool(data):
    reg = P.LogisticReg(*data, n_core=2.5)
    assert reg.n_core == 2.5
    with pytest.raises(TypeError):
        reg.fit()
