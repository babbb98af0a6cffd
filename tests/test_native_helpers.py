"""The shared native helpers, exercised through the module that exposes them."""

import os
import pickle

import numpy as np
import pytest

from tavix import _kernels as K


@pytest.mark.parametrize(
    "x, text",
    [(0.5, "0.5"), (12.0, "12.0"), (1e-05, "1e-05"), (0.0001, "0.0001"), (float("inf"), "inf"),
     (-float("inf"), "-inf"), (1e16, "1e+16"), (0.1 + 0.2, "0.30000000000000004")],
)
def test_float_text_matches_python_str(x, text):
    assert K.float_text(x) == text == str(x)


@pytest.mark.parametrize("x", [0.5, 1.5, 2.5, -2.5, 0.12345, 1.005, 2.675, 123.456, -0.00005, 1e10 + 0.5])
@pytest.mark.parametrize("d", [0, 1, 2, 4, -1])
def test_np_around_matches_numpy(x, d):
    assert K.np_around(x, d) == np.around(x, d)


def _bits(x):
    return np.float64(x).tobytes()


# lengths around the eight running sums, the 128-value blocks and the halving between them
@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 15, 16, 127, 128, 129, 136, 255, 257, 1000, 8191, 8192, 8193, 21001])
def test_numpy_sum_matches_numpy_to_the_bit(n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=n) * 10.0 ** rng.integers(-8, 9, n)  # wide magnitudes: any other order rounds apart
    assert _bits(K.numpy_sum(a)) == _bits(np.sum(a))
    assert _bits(K.numpy_sum(-np.zeros(n))) == _bits(np.sum(-np.zeros(n)))


@pytest.mark.parametrize("measure", ["ks", "auc"])
@pytest.mark.parametrize("case", ["random", "counts", "zeros_inside", "no_events", "one_score", "empty", "nan",
                                  "inf", "huge"])
def test_native_finishes_match_the_scorers_to_the_bit(case, measure):
    """Finite weights are finished natively, to the bit; what numpy would warn about or carry as NaN
    is left to the scorer (None)."""
    from tavix import Index

    rng = np.random.default_rng(7)
    pos, neg = rng.random(101) * 3.7, rng.random(101) * 0.9
    if case == "counts":  # many scores of whole counts and wide weights: the sums' order shows
        pos = rng.integers(0, 4, 21001).astype(float) * 10.0 ** rng.integers(-6, 7, 21001)
        neg = rng.integers(0, 9, 21001).astype(float)
    elif case == "zeros_inside":
        pos[::3] = 0.0
        neg[1::4] = -0.0
    elif case == "no_events":
        pos[:] = 0.0
    elif case == "one_score":
        pos, neg = pos[:1], neg[:1]
    elif case == "empty":
        pos, neg = pos[:0], neg[:0]
    elif case == "nan":
        pos[5] = np.nan
    elif case == "inf":
        neg[3] = np.inf
    elif case == "huge":
        pos[:] = 1e308  # the totals overflow
    native = getattr(K, measure + "_of_class_weights")(pos, neg)
    if case in ("nan", "inf", "huge"):
        assert native is None
    else:
        assert _bits(native) == _bits(getattr(Index, "_%s_of_class_weights" % measure)(pos, neg))


def test_resolve_cores_table():
    n = os.cpu_count()
    cases = {None: n, 1: 1, 4: 4, 0: 1, -1: max(n - 1, 1), -2: max(n - 2, 1), -(n + 5): 1}
    for given, expected in cases.items():
        assert K.resolve_cores(given) == expected, given


def test_write_pickle_atomic_replaces_and_keeps_old_on_failure(tmp_path):
    path = tmp_path / "1_datas.pkl"
    K.write_pickle_atomic(str(path), {"a": 1})
    assert pickle.loads(path.read_bytes()) == {"a": 1}
    with pytest.raises(Exception):
        K.write_pickle_atomic(str(path), lambda: 0)  # a lambda does not pickle
    assert pickle.loads(path.read_bytes()) == {"a": 1}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["1_datas.pkl"]
