"""The package's functions called from several threads at once, each thread on data of its own, give
what the same calls give one after another. Each case runs in a fresh interpreter, so that a crash
fails the test instead of ending the run."""

import textwrap

import pytest

from _waits import PATIENCE

# Three threads call one function three times each, on copies of their own data (each thread's
# differ), and the results are compared with those of the calls made one after another; some rounds
# of it, as the calls of the threads interleave differently each time. Prints "same" when every
# result matches; a crash ends the interpreter.
_SCRIPT = textwrap.dedent("""
    import contextlib, io, sys, threading
    import numpy as np, pandas as pd
    import tavix.Bins as B, tavix.Category as K, tavix.Cutter as C, tavix.Pathfit as PF
    import tavix.PathfitPool as PP

    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    SPEC = {"c": ["{-999}"]}


    def data(seed):
        rng = np.random.default_rng(seed)
        n = 1200
        X = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 20, n).astype(float),
                          "c": np.where(rng.random(n) < 0.1, -999.0, rng.normal(size=n)),
                          "d": np.where(rng.random(n) < 0.05, np.nan, rng.gamma(2.0, size=n))})
        y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-X["a"]))).astype(int), name="y")
        cat = pd.Series(rng.choice(list("ABCDEFG"), n), name="cat")
        return X, y, cat


    def stats(X, y):
        return B.get_bins_stats(X, y, B.FreqBin(X, y, spec_value=SPEC))


    CALLS = {
        "OptBin": lambda X, y, cat: B.OptBin(X, y, spec_value=SPEC),
        "FreqBin": lambda X, y, cat: B.FreqBin(X, y, spec_value=SPEC),
        "MonoSuggest": lambda X, y, cat: B.MonoSuggest({"train": X}, {"train": y}, None, "train"),
        "get_bins_stats": lambda X, y, cat: stats(X, y),
        "trans_woe_value": lambda X, y, cat: (B.trans_woe_value(X, stats(X, y), False),
                                              B.bins_stats_to_IV(stats(X, y))),
        "Cutter": lambda X, y, cat: (C.freq_cut(X["a"], 0.05, 0.02), C.auto_round(X),
                                     C.cut_by_bins(X["d"], C.freq_cut(X["d"], 0.05, 0.02))),
        "cate_to_num": lambda X, y, cat: K.cate_to_num(cat, y=y),
        "Pathfit": lambda X, y, cat: PF.LogisticReg().fit(X.fillna(0), y).predict_proba(X.fillna(0)),
        "PathfitPool": lambda X, y, cat: PP.LogisticReg(X.fillna(0), y, n_core=1, iter_num=2).fit()[4],
        "OptBin_mp": lambda X, y, cat: B.OptBin_mp(X, y, spec_value=SPEC, cores=2),
        "MonoSuggest_mp": lambda X, y, cat: B.MonoSuggest_mp({"train": X}, {"train": y}, None, "train", cores=2),
        "trans_woe_value_mp": lambda X, y, cat: B.trans_woe_value_mp(X, stats(X, y), False, 2),
    }


    def same(a, b):
        if isinstance(a, pd.DataFrame):
            return a.equals(b) and list(a.dtypes) == list(b.dtypes)
        if isinstance(a, pd.Series):
            return a.equals(b) and a.dtype == b.dtype and a.name == b.name
        if isinstance(a, np.ndarray):
            return np.array_equal(a, b, equal_nan=True)
        if isinstance(a, (list, tuple)):
            return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
        if isinstance(a, dict):
            return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
        return a == b


    def call(name, k):
        X, y, cat = data(k)
        return CALLS[name](X.copy(), y.copy(), cat.copy())


    def run(name, keeper):
        expected = [call(name, k) for k in range(3)]
        got = {}

        def work(k):
            kept = B._KeptPool(2) if keeper and k == 0 else None
            try:
                got[k] = [call(name, k) for _ in range(3)]
            except BaseException as e:  # reported below
                got[k] = e
            finally:
                if kept is not None:
                    kept.close()

        threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k in range(3):
            if isinstance(got[k], BaseException):
                raise got[k]
            assert all(same(expected[k], g) for g in got[k]), (name, k)


    names, keeper, rounds = sys.argv[1].split(","), sys.argv[2] == "kept", int(sys.argv[3])
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(rounds):
            for name in names:
                run(name, keeper)
    print("same")
""")


@pytest.mark.parametrize("names, keeper, rounds", [
    ("OptBin", "", 4),
    ("FreqBin,MonoSuggest,get_bins_stats,trans_woe_value,Cutter,cate_to_num,Pathfit,PathfitPool", "", 1),
    # the pool twins, one thread keeping a pool (as the reject flow does) and closing it while the
    # others call
    ("OptBin_mp,MonoSuggest_mp,trans_woe_value_mp", "kept", 2),
])
def test_calls_from_several_threads_give_what_calls_one_after_another_give(names, keeper, rounds, fresh_python):
    out = fresh_python(_SCRIPT, names, keeper or "own", rounds, check=False, timeout=PATIENCE)
    assert (out.returncode, out.stdout.splitlines()[-1:]) == (0, ["same"]), out.stderr[-3000:]
