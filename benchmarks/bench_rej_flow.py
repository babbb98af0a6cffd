"""Times of the reject-inference driver's own work: the synthesis of the reject records (WOE of the
reject rows, scoring, stacking and shuffling) and the best-iteration snapshot, on 200,000 training
and 60,000 reject rows of ten numeric variables.

Run from the repository root: PYTHONPATH=. python benchmarks/bench_rej_flow.py
"""

import copy
import os
import tempfile
import types

import numpy as np
import pandas as pd
import statsmodels.api as sm

from tavix import Bins
from tavix.RefusalFlow import CardRej

from _data import timed


def main(n_train=200_000, n_reject=60_000, n_vars=10):
    rng = np.random.default_rng(0)
    names = ["x%02d" % j for j in range(n_vars)]
    train = pd.DataFrame({v: np.round(rng.uniform(0, 100, n_train), 1) for v in names})
    eta = (train[names[:3]].to_numpy() - 50).sum(axis=1) / 60
    train["y"] = (rng.uniform(size=n_train) < 1 / (1 + np.exp(-eta))).astype(int)
    train["weight"] = rng.uniform(0.5, 2.0, n_train)
    reject = pd.DataFrame({v: np.round(rng.uniform(0, 100, n_reject), 1) for v in names})
    cuts = ["[0.0,20.0)", "[20.0,40.0)", "[40.0,60.0)", "[60.0,80.0)", "[80.0,100.0]"]
    stat = Bins.get_bins_stats(train[names], train["y"], {v: list(cuts) for v in names})
    woe = Bins.trans_woe_value(train[names], stat, False)
    res = sm.Logit(train["y"], sm.add_constant(woe)).fit(disp=False)
    clf = types.SimpleNamespace(estimator_=res, coef_=res.params.drop("const"))
    settings = dict(no_cores=1, y="y", sample_weight_col="weight", fit_weight_col=None, measure_weight_col=None,
                    y_stat_group_cols=None, exclude_cols=None, only_base_feas=False, order_cate_vars={},
                    unorder_cate_vars={}, train_data_name="train", reject_train_data_name="reject",
                    rej_iter_num=None, y_label=None, work_space=tempfile.mkdtemp())
    flow = CardRej(clf, stat, {"modelData": {"train": train}, "rejData": {"reject": reject}}, **settings)
    timed("synthesis, one process (%d + 2 x %d rows)" % (n_train, n_reject), flow._syn_reject_train)
    flow.no_cores = min(4, os.cpu_count() or 1)
    if flow.no_cores > 1:
        timed("synthesis, %d processes" % flow.no_cores, flow._syn_reject_train)
    timed("best-iteration snapshot (deep copy of the state)", lambda: copy.deepcopy(flow.__dict__))


if __name__ == "__main__":
    main()
