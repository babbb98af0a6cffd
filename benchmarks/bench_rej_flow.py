"""Times of the reject-inference driver's own work: the synthesis of the reject records (WOE of the
reject rows, scoring, stacking and shuffling) and the best-iteration snapshot, on 200,000 training
and 60,000 reject rows of ten numeric variables; then step 11 of the example flow (16,000
synthesized rows, 29 candidates) with its default iterations, run twice to show that it repeats.

Run from the repository root: PYTHONPATH=. python benchmarks/bench_rej_flow.py [--no-example]

Closing note, step 11 on the example data with the default ten iterations: about 220 s before
the prebuilt stepwise search, the one-thread limit and the seeded shuffles (quiet machine; with
the machine loaded by other work the default thread settings made it far slower: two iterations
took over 20 minutes); after: 79 s and 80 s for two runs on the loaded machine (load about 55 on
8 cores). Before, two runs gave two different models; after, the same one.
"""

import contextlib
import copy
import io
import os
import shutil
import sys
import tempfile
import time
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


def step11_example():
    """Steps 1 to 10 of the example flow once, then step 11 timed, twice on the same results."""
    from tavix.ScoreCard import CardFlow

    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    sys.path.insert(0, examples)
    import make_data

    folder = tempfile.mkdtemp()
    try:
        make_data.make(os.path.join(folder, "data"), 1.0)
        shutil.copy(os.path.join(examples, "instructions.ini"), folder)
        models = []
        for run in range(2):
            with contextlib.redirect_stdout(io.StringIO()):
                flow = CardFlow(os.path.join(folder, "instructions.ini"))
                if run == 0:
                    flow.start(1, 10)
                start = time.perf_counter()
                flow.start(11, 11)
            elapsed = time.perf_counter() - start
            clf = flow.backfill.clf
            models.append((list(clf.in_vars), clf.coef_.to_numpy().tobytes()))
            print("%-48s %8.3f s" % ("step 11, example data, run %d" % (run + 1), elapsed))
        print("the two runs give the same model: %s" % (models[0] == models[1]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
    if "--no-example" not in sys.argv:
        step11_example()
