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
