"""auto_xgb end to end with the real tuning library and xgboost, on small data and a short budget."""

import numpy as np
import pandas as pd
import pytest

import tavix
import tavix.Tree as Tree
from tavix.Index import AUC

PRIORITY = tavix.wording["Suggesting priority"]
COUNT = tavix.wording["Count of variables"]


@pytest.fixture(scope="module")
def search():
    """One short search: text targets recoded by y_label, weights given in another row order, an
    unused constant column."""
    rng = np.random.default_rng(11)
    n = 400
    X = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "noise": rng.normal(size=n),
                      "const": np.ones(n)})
    event = X["x1"] + 0.5 * X["x2"] + rng.normal(scale=0.8, size=n) > 0
    y = pd.Series(np.where(event, "bad", "good"), index=pd.RangeIndex(1000, 1000 + n))
    X.index = y.index
    w = pd.Series(rng.uniform(0.5, 1.5, size=n), index=y.index)
    tr, va = y.index[:280], y.index[280:]
    args = dict(train_X=X.loc[tr], train_y=y.loc[tr], val_X=X.loc[va], val_y=y.loc[va],
                train_w=w.loc[tr][::-1], val_w=w.loc[va], metric="AUC", cost_time=1, cands_num=3,
                y_label={"unevent": "good", "event": "bad"})
    import xgboost  # noqa: F401  (loads the OpenMP runtime, so the limit below reaches it)
    from threadpoolctl import threadpool_limits

    # The search gives xgboost every processor; on a busy machine its threads mostly wait for each
    # other, so this small search runs on two. A budget of one second gives candidates on a machine
    # with time for the search; a starved one may end it before the first fit, with none (four empty
    # lists, as a search without time gives), so the budget grows until candidates come.
    with threadpool_limits(limits=2, user_api="openmp"):
        for budget in (1, 10, 60, 300):
            args["cost_time"] = budget
            result = Tree.auto_xgb(**args)
            if result[0]:
                break
        return args, result


def test_four_lists_of_equal_length(search):
    _, result = search
    assert isinstance(result, tuple) and len(result) == 4
    assert 1 <= len(result[0]) <= 3 and {len(part) for part in result} == {len(result[0])}


def test_candidates_in_priority_order(search):
    _, (perf, params, _, _) = search
    assert [p[PRIORITY] for p in perf] == list(range(1, len(perf) + 1))
    assert all(list(p) == [PRIORITY, "train_AUC", "val_AUC", "|train - val|", COUNT] for p in perf)
    losses = [1 - ((p["val_AUC"] - 0.5) - p["|train - val|"]) for p in perf]
    assert losses == sorted(losses)
    assert all(p["|train - val|"] == pytest.approx(abs(p["train_AUC"] - p["val_AUC"])) for p in perf)
    assert all(isinstance(prm, dict) and "max_depth" in prm for prm in params)


def test_classifiers_are_ready(search):
    args, (perf, _, clfs, used) = search
    val_X = args["val_X"]
    val_y = (args["val_y"] == "bad").astype(int)
    for p, clf, names in zip(perf, clfs, used):
        proba = clf.predict_proba(val_X)[:, 1]
        assert AUC(val_y, proba) > 0.6
        assert set(names) <= {"x1", "x2", "noise"} and "x1" in set(names)
        assert p[COUNT] == len(names)


def test_reported_measures_are_the_classifiers_own(search):
    """Every trial of this small table ran on all training rows, so each returned classifier must
    give back the training and validation measures reported for it."""
    from sklearn.metrics import roc_auc_score

    args, (perf, _, clfs, _) = search
    for p, clf in zip(perf, clfs):
        own = []
        for X, y, w in ((args["train_X"], args["train_y"], args["train_w"]),
                        (args["val_X"], args["val_y"], args["val_w"])):
            own.append(roc_auc_score(y == "bad", clf.predict_proba(X)[:, 1], sample_weight=w.loc[y.index]))
        assert (p["train_AUC"], p["val_AUC"]) == pytest.approx(tuple(own), abs=1e-9)
