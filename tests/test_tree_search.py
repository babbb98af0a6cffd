"""Boosting search of tavix.Tree: the per-search metric callbacks and candidate list, and auto_xgb
driven by a scripted stand-in for the tuning library (the real library runs in test_tree_flaml.py)."""

import os
import pickle
import re
import sys
import tomllib
import types

import numpy as np
import pandas as pd
import pytest

import tavix
import tavix.Tree as Tree
from tavix.Index import AUC

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(autouse=True)
def _few_openmp_threads():
    """The refits give xgboost every processor; on a busy machine its OpenMP threads then mostly wait
    for each other. Two threads keep these small fits quick."""
    import xgboost  # noqa: F401  (loads the OpenMP runtime, so the limit reaches it)
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=2, user_api="openmp"):
        yield


# ---------------------------------------------------------------- small doubles


class ScriptedEstimator:
    """A trial's fitted model: event probability from column "a" squashed to (0, 1)."""

    def __init__(self, params=None, fail=False):
        self.params = {"max_depth": 2, "n_estimators": 3} if params is None else params
        self.fail = fail
        self.seen = []
        self.model = object()  # the fitted classifier the tuning library's estimator holds

    def predict_proba(self, X):
        if self.fail:
            raise RuntimeError("predict failed")
        self.seen.append(len(X))
        p = 1.0 / (1.0 + np.exp(-np.asarray(X["a"], dtype=float)))
        return np.column_stack([1.0 - p, p])


class XgbTrial:
    """A trial as the tuning library runs it: an XGBClassifier of the trial's settings, fitted on the
    rows the search hands the trial, held as `model`."""

    def __init__(self, params):
        self.params = params
        self.model = None

    def fit(self, X, y, w):
        from xgboost import XGBClassifier

        self.model = XGBClassifier(**self.params).fit(X, y, sample_weight=w)

    def predict_proba(self, X):
        return self.model.predict_proba(X)


def scripted_measure(values, calls):
    """A measure returning the given numbers in turn and keeping what it was called with."""
    values = iter(values)

    def measure(y, proba, sample_weight=None):
        calls.append((y, proba, sample_weight))
        return next(values)

    return measure


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": np.zeros(n)})
    y = pd.Series((X["a"] + rng.normal(scale=0.5, size=n) > 0).astype(int))
    return X, y


def call_metric(ctx, name, X_train, y_train, X_val, y_val, estimator, w_train=None, w_val=None, *extra):
    return getattr(ctx, name)(X_val, y_val, estimator, None, X_train, y_train, w_val, w_train, *extra)


def test_loading_computes_nothing_and_imports_no_learner(fresh_python):
    script = (
        "import sys, tavix.Tree as T\n"
        "heavy = ('flaml', 'xgboost', 'seaborn', 'matplotlib')\n"
        "assert not [m for m in heavy if m in sys.modules], sys.modules.keys()\n"
        "assert T.AUC is __import__('tavix.Index').Index.AUC and T.parse_dict_col.__module__ == 'tavix.Tool'\n"
        "try:\n"
        "    T.auto_xgb(None, None, None, None, metric='gini')\n"
        "except Exception as e:\n"
        "    assert type(e) is Exception\n"
        "assert 'flaml' not in sys.modules\n"
        "print('ok')\n"
    )
    assert fresh_python(script).stdout.strip() == "ok"


@pytest.mark.parametrize("sibling, name", [("Index", "KS"), ("Tool", "parse_dict_col")])
def test_missing_sibling_name_fails_the_load(fresh_python, sibling, name):
    script = (
        "import tavix.%s as sibling\n"
        "del sibling.%s\n"
        "try:\n"
        "    import tavix.Tree\n"
        "except ImportError as e:\n"
        "    print(repr(e), repr(e.__cause__))\n" % (sibling, name)
    )
    assert "cannot import name '%s'" % name in fresh_python(script).stdout


# ---------------------------------------------------------------- search context


def test_context_starts_empty():
    X, _ = table(10)
    ctx = Tree._SearchContext(X, 3, 2)
    assert (ctx.train_X is X, ctx.cands_num, ctx.variance_level, ctx.base_auc) == (True, 3, 2, 0.5)
    assert ctx.dats == [] and ctx.rs == [] and ctx.models == []


@pytest.mark.parametrize(
    "callback, variance_level, perf_train, perf_val, loss",
    [
        ("_metric_auc", 1, 0.80, 0.75, 0.80),  # v = 0.25 - 0.05
        ("_metric_auc", 2, 0.80, 0.75, 0.55),  # v = 0.50 - 0.05
        ("_metric_auc", 1, 0.70, 0.75, 0.80),  # a validation measure above the training one is a gap too
        ("_metric_auc", 3, 0.95, 0.95, -0.35),  # not clipped below 0
        ("_metric_auc", 1, 0.40, 0.45, 1.10),  # nor above 1
        ("_metric_ks", 1, 0.40, 0.40, 0.60),  # no baseline for KS
        ("_metric_ks", 2, 0.30, 0.50, 0.20),  # v = 1.0 - 0.2
        ("_metric_ks", 0, 0.60, 0.40, 1.20),  # the gap counts whatever the validation weight
    ],
)
def test_loss_is_one_minus_gap_penalised_score(monkeypatch, callback, variance_level, perf_train, perf_val, loss):
    X, y = table(20)
    calls = []
    measure = scripted_measure([perf_train, perf_val], calls)
    monkeypatch.setattr(Tree, "AUC" if callback == "_metric_auc" else "KS", measure)
    ctx = Tree._SearchContext(X, 5, variance_level)
    est = ScriptedEstimator()
    w_train, w_val = pd.Series(2.0, index=y.index[:12]), pd.Series(3.0, index=y.index[12:])

    result = call_metric(ctx, callback, X[:12], y[:12], X[12:], y[12:], est, w_train, w_val)

    assert result[0] == pytest.approx(loss) and result[1] == {}
    assert ctx.rs == [(result[0], perf_train, perf_val, est.params)]
    assert ctx.rs[0][3] is est.params  # the trial's own mapping, not a copy
    assert ctx.models == [(result[0], est.model)]
    # training measured first, each on the event column of the probabilities, with its weights
    (y1, p1, sw1), (y2, p2, sw2) = calls
    assert y1.index.equals(y.index[:12]) and y2.index.equals(y.index[12:])
    np.testing.assert_allclose(p1, 1 / (1 + np.exp(-X["a"][:12].to_numpy())))
    np.testing.assert_allclose(p2, 1 / (1 + np.exp(-X["a"][12:].to_numpy())))
    assert sw1 is w_train and sw2 is w_val


def test_each_call_returns_a_new_empty_mapping():
    X, y = table(30)
    ctx = Tree._SearchContext(X, 5, 1)
    first = call_metric(ctx, "_metric_auc", X, y, X, y, ScriptedEstimator())
    second = call_metric(ctx, "_metric_auc", X, y, X, y, ScriptedEstimator())
    assert first[1] == {} and first[1] is not second[1]


def test_measures_come_from_index_auc():
    X, y = table(60)
    ctx = Tree._SearchContext(X, 5, 1)
    est = ScriptedEstimator()
    loss, _ = call_metric(ctx, "_metric_auc", X[:40], y[:40], X[40:], y[40:], est)
    p = 1 / (1 + np.exp(-X["a"].to_numpy()))
    train, val = AUC(y[:40], p[:40]), AUC(y[40:], p[40:])
    assert ctx.rs[0][1:3] == (train, val)
    assert loss == pytest.approx(1 - ((val - 0.5) - abs(train - val)))


def test_labels_and_extra_positional_arguments_change_nothing():
    X, y = table(30)
    plain, extra = Tree._SearchContext(X, 5, 1), Tree._SearchContext(X, 5, 1)
    est = ScriptedEstimator()
    a = plain._metric_ks(X, y, est, None, X, y, None, None)
    b = extra._metric_ks(X, y, est, ["x", "y"], X, y, None, None, {"config": 1}, None, None)
    c = Tree._SearchContext(X, 5, 1)._metric_ks(
        X_val=X, y_val=y, estimator=est, labels=[0, 1], X_train=X, y_train=y, weight_val=None, weight_train=None)
    assert a == b == c
    assert plain.rs == extra.rs


@pytest.mark.parametrize(
    "callback, train_sizes, recorded",
    [
        ("_metric_ks", [10, 20, 40, 40], 2),  # the first trial on every training row records
        ("_metric_ks", [10, 20], None),  # no full-size trial: nothing recorded
        ("_metric_auc", [10, 40], 0),  # the first trial records, whatever its size
        ("_metric_auc", [40, 10], 0),
    ],
)
def test_training_data_is_recorded_once(callback, train_sizes, recorded):
    X, y = table(40)
    w = pd.Series(1.0, index=y.index)
    ctx = Tree._SearchContext(X, 5, 1)
    trials = [(X[:n], y[:n], w[:n]) for n in train_sizes]
    for Xt, yt, wt in trials:
        call_metric(ctx, callback, Xt, yt, X, y, ScriptedEstimator(), wt, w)
    assert len(ctx.rs) == len(trials)
    if recorded is None:
        assert ctx.dats == []
    else:
        assert len(ctx.dats) == 1
        assert all(a is b for a, b in zip(ctx.dats[0], trials[recorded]))


def test_failed_trial_keeps_its_record_and_files_nothing():
    X, y = table(20)
    ctx = Tree._SearchContext(X, 5, 1)
    with pytest.raises(RuntimeError, match="predict failed"):
        call_metric(ctx, "_metric_auc", X, y, X, y, ScriptedEstimator(fail=True))
    assert len(ctx.dats) == 1 and ctx.rs == []


def test_callbacks_pickle_with_their_context():
    X, y = table(20)
    ctx = Tree._SearchContext(X, 2, 1)
    call_metric(ctx, "_metric_auc", X, y, X, y, ScriptedEstimator())
    for name in ("_metric_auc", "_metric_ks", "_r"):
        copy = pickle.loads(pickle.dumps(getattr(ctx, name)))
        assert copy.__name__ == name
        assert copy.__self__.rs == ctx.rs and copy.__self__.dats[0][0].equals(X)
    for function in (Tree.auto_xgb, Tree.param_plot):
        assert pickle.loads(pickle.dumps(function)) is function


# ---------------------------------------------------------------- candidate list


def _entry(m, tag):
    return (m, 0.0, 0.0, {"tag": tag})


@pytest.mark.parametrize(
    "cands_num, losses, kept",
    [
        (5, [0.4, 0.2, 0.3], [1, 2, 0]),  # fewer than cands_num: all, sorted
        (3, [0.3, 0.1, 0.3, 0.2], [1, 3, 0]),  # ties keep filing order; 0.3 (third) does not enter a full list
        (2, [0.2, 0.5, 0.5], [0, 1]),  # equal to the worst kept: stays out
        (2, [0.2, 0.3, 0.9], [0, 1]),  # worse than every kept: list unchanged
        (2, [0.2, 0.3, 0.1], [2, 0]),  # better: replaces the worst and is sorted into place
        (1, [0.5, 0.5, 0.4, 0.6], [2]),
    ],
)
def test_candidate_list_keeps_the_best(cands_num, losses, kept):
    ctx = Tree._SearchContext(None, cands_num, 1)
    for tag, m in enumerate(losses):
        assert ctx._r(m, 0.0, 0.0, {"tag": tag}) is None
    assert ctx.rs == [_entry(losses[t], t) for t in kept]


def test_candidate_list_is_the_stable_head_of_all_filings():
    rng = np.random.default_rng(7)
    ctx = Tree._SearchContext(None, 4, 1)
    filed = []
    for tag, m in enumerate(rng.integers(0, 6, size=60) / 10):
        ctx._r(m, 0.0, 0.0, {"tag": tag}, "model %d" % tag)
        filed.append(_entry(m, tag))
        head = sorted(filed, key=lambda e: e[0])[:4]
        assert ctx.rs == head
        # each kept trial's model stays beside its candidate
        assert ctx.models == [(e[0], "model %d" % e[3]["tag"]) for e in head]


def test_candidate_list_without_room_stays_empty():
    ctx = Tree._SearchContext(None, 0, 1)
    ctx._r(0.1, 0.9, 0.8, {})
    assert ctx.rs == []


# ---------------------------------------------------------------- auto_xgb with a scripted search


class FakeAutoML:
    """Stands in for flaml's AutoML: keeps the fit keywords and runs the scripted trials, each a
    (rows of the training data, estimator) pair, through the metric callback."""

    made = []
    trials = []

    def __init__(self, *args, **kwargs):
        assert not args and not kwargs
        FakeAutoML.made.append(self)

    def fit(self, **kwargs):
        self.kwargs = kwargs
        metric = kwargs["metric"]
        X, y, w = kwargs["X_train"], kwargs["y_train"], kwargs["sample_weight"]
        for rows, est in FakeAutoML.trials:
            if hasattr(est, "fit"):
                est.fit(X[:rows], y[:rows], w[:rows])
            metric(kwargs["X_val"], kwargs["y_val"], est, [0, 1], X[:rows], y[:rows],
                   kwargs["sample_weight_val"], w[:rows], est.params, None, None)


@pytest.fixture
def fake_flaml(monkeypatch):
    module = types.ModuleType("flaml")
    module.AutoML = FakeAutoML
    FakeAutoML.made, FakeAutoML.trials = [], []
    monkeypatch.setitem(sys.modules, "flaml", module)
    return FakeAutoML


def search_data(n_train=120, n_val=60):
    X, y = table(n_train + n_val, seed=3)
    return X[:n_train], y[:n_train], X[n_train:], y[n_train:]


def fit_kwargs(fake):
    (automl,) = fake.made
    return automl.kwargs


@pytest.mark.parametrize("metric, callback", [("auc", "_metric_auc"), ("AUC", "_metric_auc"), ("Ks", "_metric_ks"),
                                              ("ks", "_metric_ks")])
def test_search_settings(fake_flaml, metric, callback):
    train_X, train_y, val_X, val_y = search_data()
    assert Tree.auto_xgb(train_X, train_y, val_X, val_y, metric=metric, cost_time=7) == ([], [], [], [])
    kw = fit_kwargs(fake_flaml)
    assert list(kw) == ["X_train", "y_train", "sample_weight", "X_val", "y_val", "sample_weight_val", "verbose",
                        "estimator_list", "task", "n_jobs", "metric", "retrain_full", "keep_search_state",
                        "time_budget", "seed", "skip_transform"]
    assert kw["X_train"] is train_X and kw["y_train"] is train_y and kw["X_val"] is val_X and kw["y_val"] is val_y
    assert {k: kw[k] for k in list(kw)[6:] if k != "metric"} == {
        "verbose": 0, "estimator_list": ["xgb_limitdepth"], "task": "classification", "n_jobs": -1,
        "retrain_full": False, "keep_search_state": True, "time_budget": 7, "seed": 0, "skip_transform": True}
    assert kw["metric"].__name__ == callback and isinstance(kw["metric"].__self__, Tree._SearchContext)
    ctx = kw["metric"].__self__
    assert (ctx.train_X is train_X, ctx.cands_num, ctx.variance_level) == (True, 5, 1)


def test_positional_parameters_in_order(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    w, vw = pd.Series(2, index=train_y.index), pd.Series(3, index=val_y.index)
    Tree.auto_xgb(train_X, train_y, val_X, val_y, w, vw, "ks", 9, 2, 4, {"unevent": 0, "event": 1})
    kw = fit_kwargs(fake_flaml)
    ctx = kw["metric"].__self__
    assert (kw["time_budget"], ctx.cands_num, ctx.variance_level, kw["metric"].__name__) == (9, 2, 4, "_metric_ks")
    assert kw["sample_weight"].equals(w) and kw["sample_weight_val"].equals(vw)


def _plot_one_parameter():
    Tree.param_plot({"params": [{"a": 1}], "mean_test_score": [0.5], "mean_train_score": [0.6]})


@pytest.mark.parametrize("missing, function", [("flaml", "auto_xgb"), ("xgboost", "auto_xgb"),
                                               ("seaborn", "param_plot"), ("matplotlib.pyplot", "param_plot")])
def test_a_missing_tree_extra_names_the_extra_to_install(fake_flaml, monkeypatch, missing, function):
    monkeypatch.setitem(sys.modules, missing, None)  # the import then fails as for a package not installed
    with pytest.raises(ModuleNotFoundError) as info:
        Tree.auto_xgb(*search_data()) if function == "auto_xgb" else _plot_one_parameter()
    assert str(info.value) == tavix.wording["1169"] % (function, missing)
    # what it suggests installs what the `tree` extra lists, from the checkout or by the packages'
    # names on the index, never a distribution of ours by name (it is not published there)
    text = str(info.value)
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as fh:
        extra = tomllib.load(fh)["project"]["optional-dependencies"]["tree"]
    packages = [re.match(r"[A-Za-z0-9_.-]+", requirement).group(0) for requirement in extra]
    assert 'pip install ".[tree]"' in text and "pip install " + " ".join(packages) in text
    assert "tavix-scorecard" not in text
    assert info.value.name == missing and isinstance(info.value.__cause__, ModuleNotFoundError)


@pytest.mark.parametrize("metric", ["gini", "", "auc ", None, 1])
def test_unsupported_metric_fails_before_anything_else(fake_flaml, metric):
    train_X, train_y, _, _ = search_data()
    with pytest.raises(Exception) as info:
        Tree.auto_xgb(train_X, train_y, None, None, metric=metric)
    assert type(info.value) is Exception
    assert str(info.value) == tavix.wording["1166"] % (metric,)
    assert fake_flaml.made == []


@pytest.mark.parametrize("missing", ["val_X", "val_y", "both"])
def test_missing_validation_data(fake_flaml, missing):
    train_X, train_y, val_X, val_y = search_data()
    coding = {0: "g", 1: "b"}
    train_y, val_y = train_y.map(coding), val_y.map(coding)
    if missing in ("val_X", "both"):
        val_X = None
    if missing in ("val_y", "both"):
        val_y = None
    # a target that needs recoding must not hide the missing validation target
    with pytest.raises(Exception) as info:
        Tree.auto_xgb(train_X, train_y, val_X, val_y,
                      y_label={"unevent": "g", "event": "b"})
    assert type(info.value) is Exception and str(info.value) == tavix.wording["1168"]
    assert fake_flaml.made == []


@pytest.mark.parametrize("y_label", [None, {"unevent": 0, "event": 1}, {"unevent": 0.0, "event": 1.0},
                                     {"event": 1, "unevent": 0, "other": 5}])
def test_targets_already_coded_stay_as_given(fake_flaml, y_label):
    train_X, train_y, val_X, val_y = search_data()
    Tree.auto_xgb(train_X, train_y, val_X, val_y, y_label=y_label)
    kw = fit_kwargs(fake_flaml)
    assert kw["y_train"] is train_y and kw["y_val"] is val_y


@pytest.mark.parametrize("coding", [{"unevent": 1, "event": 0}, {"unevent": "good", "event": "bad"}])
def test_targets_recoded_by_y_label(fake_flaml, coding):
    train_X, train_y, val_X, val_y = search_data()
    raw = {0: coding["unevent"], 1: coding["event"]}
    Tree.auto_xgb(train_X, train_y.map(raw), val_X, val_y.map(raw), y_label=coding)
    kw = fit_kwargs(fake_flaml)
    pd.testing.assert_series_equal(kw["y_train"], train_y)
    pd.testing.assert_series_equal(kw["y_val"], val_y)


@pytest.mark.parametrize("y_label", [{"event": 1}, {"unevent": 0}, {"unevent": 1}])
def test_incomplete_y_label_fails_in_the_lookup(fake_flaml, y_label):
    train_X, train_y, val_X, val_y = search_data()
    with pytest.raises(KeyError):
        Tree.auto_xgb(train_X, train_y, val_X, val_y, y_label=y_label)
    assert fake_flaml.made == []


def test_weights_default_to_ones_like_the_target(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    val_y = val_y.astype("int32")
    Tree.auto_xgb(train_X, train_y, val_X, val_y)
    kw = fit_kwargs(fake_flaml)
    for w, y in ((kw["sample_weight"], train_y), (kw["sample_weight_val"], val_y)):
        assert w.index.equals(y.index) and w.dtype == y.dtype and (w == 1).all()


def test_weights_follow_the_target_row_order(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    w = pd.Series(np.arange(len(train_y), dtype=float), index=train_y.index)
    vw = pd.Series(np.arange(len(val_y), dtype=float) + 0.5, index=val_y.index)
    Tree.auto_xgb(train_X, train_y, val_X, val_y, w.iloc[::-1], vw.sample(frac=1, random_state=1))
    kw = fit_kwargs(fake_flaml)
    pd.testing.assert_series_equal(kw["sample_weight"], w)
    pd.testing.assert_series_equal(kw["sample_weight_val"], vw)


@pytest.mark.parametrize("which", ["train_w", "val_w"])
def test_weights_missing_a_row_fail(fake_flaml, which):
    train_X, train_y, val_X, val_y = search_data()
    weights = {"train_w": pd.Series(1.0, index=train_y.index[1:]), "val_w": pd.Series(1.0, index=val_y.index[1:])}
    with pytest.raises(KeyError):
        Tree.auto_xgb(train_X, train_y, val_X, val_y, **{which: weights[which]})
    assert fake_flaml.made == []


def _losses(perf, metric="auc", variance_level=1):
    base = 0.5 if metric.lower() == "auc" else 0.0
    return [1 - ((p["val_" + metric] - base) * variance_level - p["|train - val|"]) for p in perf]


def test_results_describe_the_best_candidates(fake_flaml, monkeypatch):
    train_X, train_y, val_X, val_y = search_data()
    params = [{"max_depth": d, "n_estimators": n, "learning_rate": 0.3, "random_state": 123}
              for d, n in [(1, 2), (2, 6), (3, 10), (2, 3)]]
    trials = [XgbTrial(p) for p in params]
    fake_flaml.trials = [(len(train_X), t) for t in trials]
    calls = []
    values = [0.80, 0.70, 0.90, 0.60, 0.75, 0.74, 0.85, 0.72]  # (train, val) per trial
    monkeypatch.setattr(Tree, "AUC", scripted_measure(values, calls))
    perf, params_cands, clfs, used = Tree.auto_xgb(train_X, train_y, val_X, val_y, metric="AUC", cands_num=3)

    # trial losses: 0.9, 1.2, 0.77, 0.91 -> the third, the first, the fourth
    assert [p[tavix.wording["Suggesting priority"]] for p in perf] == [1, 2, 3]
    assert [list(p) for p in perf] == [[tavix.wording["Suggesting priority"], "train_AUC", "val_AUC", "|train - val|",
                                        tavix.wording["Count of variables"]]] * 3
    assert [(p["train_AUC"], p["val_AUC"]) for p in perf] == [(0.75, 0.74), (0.80, 0.70), (0.85, 0.72)]
    assert [p["|train - val|"] for p in perf] == pytest.approx([0.01, 0.10, 0.13])
    assert _losses(perf, "AUC") == pytest.approx([0.77, 0.9, 0.91])
    assert [a is b for a, b in zip(params_cands, [params[2], params[0], params[3]])] == [True] * 3
    # each classifier is its trial's fitted model, seed and all
    assert [a is b for a, b in zip(clfs, [trials[2].model, trials[0].model, trials[3].model])] == [True] * 3

    for p, clf, names in zip(perf, clfs, used):
        assert clf.get_params()["random_state"] == 123
        imp = clf.feature_importances_
        assert p[tavix.wording["Count of variables"]] == int((imp > 0).sum())
        assert list(names) == [c for c, v in zip(train_X.columns, imp) if v > 0]
        assert "c" not in list(names)  # the constant column is never split on
        assert clf.predict_proba(val_X).shape == (len(val_X), 2)


def _ks(y, p, w):
    """Largest distance between the weighted cumulative shares of events and non-events."""
    from sklearn.metrics import roc_curve

    fpr, tpr, _ = roc_curve(y, p, sample_weight=w)
    return np.max(np.abs(tpr - fpr))


def _auc(y, p, w):
    from sklearn.metrics import roc_auc_score

    return roc_auc_score(y, p, sample_weight=w)


@pytest.mark.parametrize("metric, sizes", [
    ("auc", (60, 150)),  # AUC records its first trial, here one on 60 rows
    ("ks", (60, 100)),  # KS records nothing: no trial on every training row
    ("ks", (150, 80)),
])
def test_reported_measures_are_those_of_the_returned_classifier(fake_flaml, metric, sizes):
    """Sampled rows and columns draw on the trial's seed: a classifier refitted with another seed or on
    other rows would not be the one the reported measures describe."""
    from xgboost import XGBClassifier

    train_X, train_y, val_X, val_y = search_data(n_train=150)
    train_X = train_X.assign(d=np.random.default_rng(5).normal(size=150))
    val_X = val_X.assign(d=np.random.default_rng(6).normal(size=60))
    w = pd.Series(np.linspace(0.5, 2, len(train_y)), index=train_y.index)
    vw = pd.Series(np.linspace(2, 1, len(val_y)), index=val_y.index)
    params = [{"max_depth": 3, "n_estimators": 12, "subsample": 0.6, "colsample_bytree": 0.5, "random_state": seed}
              for seed in (5, 9)]
    fake_flaml.trials = [(rows, XgbTrial(prm)) for rows, prm in zip(sizes, params)]
    perf, params_cands, clfs, _ = Tree.auto_xgb(train_X, train_y, val_X, val_y, w, vw, metric=metric)

    measure = _auc if metric == "auc" else _ks
    assert len(clfs) == 2
    for p, prm, clf in zip(perf, params_cands, clfs):
        rows = sizes[params.index(prm)]
        ref = XGBClassifier(**prm).fit(train_X[:rows], train_y[:rows], sample_weight=w[:rows])
        np.testing.assert_array_equal(clf.predict_proba(val_X), ref.predict_proba(val_X))
        own_train = measure(train_y[:rows], clf.predict_proba(train_X[:rows])[:, 1], w[:rows])
        own_val = measure(val_y, clf.predict_proba(val_X)[:, 1], vw)
        assert (p["train_" + metric], p["val_" + metric]) == pytest.approx((own_train, own_val), abs=1e-12)
        assert p["|train - val|"] == pytest.approx(abs(own_train - own_val), abs=1e-12)


def test_candidate_without_used_variables(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    fake_flaml.trials = [(len(train_X), XgbTrial({"n_estimators": 2, "min_child_weight": 1e9}))]
    perf, _, clfs, used = Tree.auto_xgb(train_X, train_y, val_X, val_y)
    assert perf[0][tavix.wording["Count of variables"]] == 0
    assert len(used[0]) == 0 and len(clfs) == 1


def test_fewer_trials_than_candidates(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    fake_flaml.trials = [(len(train_X), XgbTrial({"n_estimators": n})) for n in (2, 4)]
    result = Tree.auto_xgb(train_X, train_y, val_X, val_y, cands_num=5, variance_level=2)
    assert [len(part) for part in result] == [2, 2, 2, 2]
    losses = _losses(result[0], variance_level=2)
    assert losses == sorted(losses)


def test_auto_xgb_prints_nothing(fake_flaml, capsys):
    train_X, train_y, val_X, val_y = search_data()
    fake_flaml.trials = [(len(train_X), XgbTrial({"n_estimators": 2}))]
    Tree.auto_xgb(train_X, train_y, val_X, val_y)
    assert capsys.readouterr() == ("", "")


def test_variables_keep_their_titles(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    train_X, val_X = train_X.set_axis([0, 1, 2], axis=1), val_X.set_axis([0, 1, 2], axis=1)
    fake_flaml.trials = [(len(train_X), XgbTrial({"n_estimators": 5, "max_depth": 2}))]
    _, _, _, used = Tree.auto_xgb(train_X, train_y, val_X, val_y)
    assert list(used[0]) == [0, 1] and all(type(v) is not str for v in used[0])


def test_validation_columns_are_taken_by_title(fake_flaml):
    train_X, train_y, val_X, val_y = search_data()
    shuffled = val_X[["c", "a", "b"]].assign(extra=1.0)
    Tree.auto_xgb(train_X, train_y, shuffled, val_y)
    pd.testing.assert_frame_equal(fit_kwargs(fake_flaml)["X_val"], val_X)


@pytest.mark.parametrize("kind", ["nullable", "bool", "missing"])
def test_columns_of_numbers_booleans_and_missing_values_are_searched(fake_flaml, kind):
    train_X, train_y, val_X, val_y = search_data()
    column = {"nullable": lambda X: X["b"].round().astype("Int64").where(X["a"] > -1),
              "bool": lambda X: X["b"] > 0,
              "missing": lambda X: X["b"].where(X["a"] > 0)}[kind]
    train_X, val_X = train_X.assign(b=column(train_X)), val_X.assign(b=column(val_X))
    fake_flaml.trials = [(len(train_X), XgbTrial({"n_estimators": 2}))]
    assert len(Tree.auto_xgb(train_X, train_y, val_X, val_y)[0]) == 1


# ---------------------------------------------------------------- refused before the search


@pytest.mark.parametrize("setting, value, key", [
    ("cost_time", float("nan"), "3200"),  # would never end
    ("cost_time", float("inf"), "3200"),
    ("cost_time", 0, "3200"),  # would return four empty lists
    ("cost_time", -5, "3200"),
    ("cost_time", None, "3200"),
    ("cost_time", "10", "3200"),
    ("cost_time", True, "3200"),
    ("cands_num", 0, "3201"),  # would search the whole budget for nothing
    ("cands_num", -2, "3201"),
    ("cands_num", 2.5, "3201"),
    ("cands_num", 3.0, "3201"),
    ("cands_num", None, "3201"),
    ("cands_num", "5", "3201"),
    ("cands_num", True, "3201"),
    ("variance_level", float("nan"), "3202"),  # every loss NaN
    ("variance_level", 0, "3202"),  # models that use no variable win
    ("variance_level", -1, "3202"),
    ("variance_level", float("inf"), "3202"),
    ("variance_level", None, "3202"),
    ("variance_level", "1", "3202"),
])
def test_bad_settings_are_refused_before_the_search(fake_flaml, setting, value, key):
    train_X, train_y, val_X, val_y = search_data()
    with pytest.raises(ValueError) as info:
        Tree.auto_xgb(train_X, train_y, val_X, val_y, **{setting: value})
    assert str(info.value) == tavix.wording[key] % (repr(value),) and str(info.value).startswith(setting)
    assert fake_flaml.made == []  # no search started, whatever the default budget


@pytest.mark.parametrize("settings", [
    {"cost_time": np.float64(0.5), "cands_num": np.int64(2), "variance_level": np.float32(0.25)},
    {"cost_time": 1, "cands_num": 1, "variance_level": 3},
])
def test_settings_of_numpy_and_python_numbers_are_taken(fake_flaml, settings):
    train_X, train_y, val_X, val_y = search_data()
    Tree.auto_xgb(train_X, train_y, val_X, val_y, **settings)
    assert fit_kwargs(fake_flaml)["time_budget"] == settings["cost_time"]


def _bad(case):
    """The search's arguments with one fault: (arguments, expected message)."""
    train_X, train_y, val_X, val_y = search_data()
    n = len(train_y)
    w = pd.Series(1.0, index=train_y.index)
    args = dict(train_X=train_X, train_y=train_y, val_X=val_X, val_y=val_y)
    W = tavix.wording
    if case == "val_y one class":
        return dict(args, val_y=val_y * 0), W["3213"] % ("'a' (val_y)", "0", "0", "1")
    if case == "train_y one class":
        return dict(args, train_y=train_y * 0 + 1), W["3213"] % ("'a' (train_y)", "1", "0", "1")
    if case == "three classes":
        y = train_y.copy()
        y.iloc[:3] = 2
        return dict(args, train_y=y), W["3212"] % ("'a' (train_y)", 3, "0", "1", "2")
    if case == "missing target":
        y = val_y.astype(float).rename("bad")
        y.iloc[4] = np.nan
        return dict(args, val_y=y), W["3211_one"] % ("'bad' (val_y)", 1)
    if case == "texts without y_label":
        y = train_y.map({0: "good", 1: "bad"})
        return dict(args, train_y=y), W["3212"] % ("'a' (train_y)", n, "0", "1", ", ".join(map(repr, y.unique())))
    if case == "2 and 5":
        y = val_y * 3 + 2
        return dict(args, val_y=y), W["3212"] % ("'a' (val_y)", len(y), "0", "1", ", ".join(map(str, y.unique())))
    if case == "empty target":
        return dict(args, val_X=val_X[:0], val_y=val_y[:0]), W["3214"] % ("'a' (val_y)", "0", "1")
    if case == "categorical column":
        return (dict(args, train_X=train_X.assign(b=pd.cut(train_X["b"], 3))),
                W["3207"] % ("'b'", "train_X", "category"))
    if case == "text column":
        X = val_X.assign(c="x")
        return dict(args, val_X=X), W["3207"] % ("'c'", "val_X", X["c"].dtype)
    if case == "numpy table":
        return dict(args, train_X=train_X.to_numpy()), W["3203"] % ("train_X", "ndarray")
    if case == "infinite values":
        X = val_X.copy()
        X.iloc[2, 1] = -np.inf
        return dict(args, val_X=X), W["3208"] % ("'b'", "val_X")
    if case == "repeated titles":
        return dict(args, train_X=train_X.set_axis(["a", "b", "a"], axis=1)), W["3204"] % ("train_X", "'a'")
    if case == "titles with brackets":
        X = train_X.set_axis(["a[1]", "b<2", "c"], axis=1)
        return dict(args, train_X=X, val_X=val_X.set_axis(X.columns, axis=1)), W["3205"] % (
            "'a[1]', 'b<2'", "train_X")
    if case == "validation column lacking":
        return dict(args, val_X=val_X.drop(columns="b")), W["3206"] % ("'b'",)
    if case == "negative weight":
        return dict(args, train_w=w.where(w.index != 7, -1.0)), None
    if case == "missing weight":
        return dict(args, val_w=pd.Series(1.0, index=val_y.index).where(val_y.index != val_y.index[0])), None
    if case == "all weights 0":
        return dict(args, train_w=w * 0), W["3209"] % ("train_w",)
    if case == "text weights":
        return dict(args, train_w=w.astype(str)), W["1635"] % ("train_w", "None")
    if case == "repeated row labels with weights":
        labels = np.r_[0, np.arange(n - 1)]
        return (dict(args, train_X=train_X.set_axis(labels), train_y=train_y.set_axis(labels),
                     train_w=w.set_axis(labels)), W["3210"] % ("train_w", n + 2, n))
    raise AssertionError(case)


BAD_INPUTS = ["val_y one class", "train_y one class", "three classes", "missing target", "texts without y_label",
              "2 and 5", "empty target", "categorical column", "text column", "numpy table", "infinite values",
              "repeated titles", "titles with brackets", "validation column lacking", "negative weight",
              "missing weight", "all weights 0", "text weights", "repeated row labels with weights"]


@pytest.mark.parametrize("case", BAD_INPUTS)
def test_bad_inputs_and_targets_are_refused_before_the_search(fake_flaml, case):
    args, expected = _bad(case)
    with pytest.raises(ValueError) as info:
        Tree.auto_xgb(**args)
    if expected is None:  # the package's one check of weights
        assert str(info.value).startswith("The weights " + ("train_w" if "train_w" in args else "val_w"))
    else:
        assert str(info.value) == expected
    assert fake_flaml.made == []
