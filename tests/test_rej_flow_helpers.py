"""Shared helpers of the reject-flow tests (no tests here): settings, a fitted model and a flow built from them."""

import types

import numpy as np
import pandas as pd
import statsmodels.api as sm

import tavix.Bins as B
from tavix.RefusalFlow import CardRej

# Every setting that construction and the driver read, at its plainest.
BASE_SETTINGS = dict(no_cores=1, y="y", sample_weight_col=None, fit_weight_col=None, measure_weight_col=None,
                     y_stat_group_cols=None, exclude_cols=None, only_base_feas=False, order_cate_vars={},
                     unorder_cate_vars={}, train_data_name="train", reject_train_data_name="rej",
                     rej_iter_num=None, y_label=None, model_name="m", measure_data_name=None)

BINS = {"a": ["[0.0,5.0)", "[5.0,10.0]"], "b": ["[0.0,0.5)", "[0.5,1.0]"]}


def settings(tmp_path, **over):
    return {**BASE_SETTINGS, "work_space": str(tmp_path / "ws"), **over}


def train_table():
    rng = np.random.RandomState(7)
    a = np.round(rng.uniform(0, 10, 60), 1)
    b = rng.randint(0, 2, 60).astype(float)
    y = (rng.uniform(size=60) < 1 / (1 + np.exp(-(a - 5) / 3 + b - 0.5))).astype(int)
    return pd.DataFrame({"a": a, "b": b, "y": y})


def reject_table():
    return pd.DataFrame({"a": [2.0, 8.0, 5.5], "b": [1.0, 0.0, 1.0]}, index=[10, 11, 12])


def fitted_model(stat):
    """A stand-in for a fitted stepwise model: the statistical-model result and its coefficients."""
    data = train_table()
    woe = B.trans_woe_value(data[["a", "b"]], stat, False)
    res = sm.Logit(data["y"], sm.add_constant(woe)).fit(disp=False)
    return types.SimpleNamespace(estimator_=res, coef_=res.params.drop("const"), in_vars=["a", "b"])


def train_stat():
    data = train_table()
    return B.get_bins_stats(data[["a", "b"]], data["y"], {k: list(v) for k, v in BINS.items()})


def make_flow(tmp_path, datas=None, cls=CardRej, **over):
    stat = train_stat()
    if datas is None:
        datas = {"modelData": {"train": train_table()}, "rejData": {"rej": reject_table()}}
    return cls(fitted_model(stat), stat, datas, **settings(tmp_path, **over))


def event_probability(clf, X):
    res = clf.estimator_
    eta = res.params["const"] + X[list(res.params.index[1:])].to_numpy() @ res.params.iloc[1:].to_numpy()
    return 1.0 / (1.0 + np.exp(-eta))
