"""The library fits inside the shape models, the node reduction and the suggestion. Where only their
numbers are kept they are handed plain arrays, and the libraries skip the checks the package has
made itself: they must fit exactly what they fit on the frames, and still refuse what they always
refused, with their own errors."""

import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
import statsmodels.api as sm
from sklearn.linear_model import LogisticRegression

import tavix.Bins as B
from _expected_warnings import rank_deficient_shape_fit
from test_bins_optimal_search import _row_tree_thresholds
from _pool_calls import CHOSEN_FORK
from _waits import PATIENCE


def _column(kind, rng, n):
    if kind == "ints":
        return rng.integers(-50, 400, n)
    if kind == "floats":
        return np.round(rng.normal(50, 12, n), 3)
    if kind == "signed_zeros":
        return np.where(rng.random(n) < 0.3, -0.0, np.round(rng.normal(0, 1, n), 2))
    if kind == "two_values":
        return rng.choice([1.5, 7.25], n)
    if kind == "plus_minus":  # the square is constant: the quadratic table has no constant column
        return rng.choice([-2.0, 2.0], n)
    return np.round(rng.lognormal(7, 1.2, n), 2)  # amounts


def _weights(kind, rng, n):
    if kind == "unit":
        return np.ones(n)
    if kind == "whole":
        return rng.choice([1.0, 2.0, 5.0], n)
    return rng.uniform(0.1, 3.0, n)  # fractions: a group's sum depends on the order of its terms


def _table(kind, weights, seed=0, n=2500, events=True):
    rng = np.random.default_rng(seed)
    x = _column(kind, rng, n)
    z = np.asarray(x, float)
    p = 1 / (1 + np.exp(-(z - z.mean()) / (z.std() + 1e-9)))
    y = (rng.random(n) < 0.6 * p).astype(int) if events else np.zeros(n, int)
    return pd.Series(x, name="v"), pd.Series(y), pd.Series(_weights(weights, rng, n))


def _outcome(call):
    try:
        return repr(call())
    except ValueError as e:
        return type(e).__name__, str(e)


@rank_deficient_shape_fit  # two_values
@pytest.mark.filterwarnings("ignore:Perfect separation or prediction detected"
                            ":statsmodels.tools.sm_exceptions.PerfectSeparationWarning")  # one_class
@pytest.mark.parametrize("weights", ["unit", "whole", "fractions"])
@pytest.mark.parametrize("kind", ["ints", "floats", "signed_zeros", "two_values", "plus_minus", "amounts",
                                  "one_class"])
def test_shape_numbers_are_those_of_the_models_on_frames(kind, weights):
    # the constructor keeps only the slope, the curvature and the vertex: they must be, to the last
    # bit, those of the registered shape models, which fit frames and return their models
    x, y, w = _table("floats" if kind == "one_class" else kind, weights, events=kind != "one_class")
    b_L = _outcome(lambda: B._x1Bin(x, y, None, w, "L", None, 0.05, None, None).gradient)
    b_U = _outcome(lambda: (lambda b: (b.a_derict, b.opt_point))(B._x1Bin(x, y, None, w, "U", None, 0.05, None, None)))
    x_ava = B._x1Bin(x, y, None, w, "N", None, 0.05, None, None).x_ava
    assert b_L == _outcome(lambda: B._get_gradient(x_ava, y, w)[0])
    assert b_U == _outcome(lambda: tuple(B._U_style_map(x_ava, y, w)[:2]))


def _groups(x, y, w):
    """(value, target) groups ascending, each group's weights added in row order."""
    values = np.unique(x)
    code = np.searchsorted(values, x) * 2 + y
    sums = np.zeros(2 * len(values))
    np.add.at(sums, code, w)  # unbuffered: in row order
    present = np.zeros(2 * len(values), bool)
    present[code] = True
    keep = np.flatnonzero(present)
    return values[keep // 2], keep % 2, sums[keep]


@pytest.mark.parametrize("kind", ["ints", "floats", "amounts"])
def test_curvature_read_by_position_is_the_named_parameter(kind):
    x, y, w = _table(kind, "fractions", seed=5)
    b = B._x1Bin(x, y, None, w, "U", None, 0.05, None, None)
    gx, gy, gw = _groups(b.x_ava.to_numpy(), y.to_numpy(), w.to_numpy())
    v = pd.Series(gx.astype(float))
    table = sm.add_constant(pd.DataFrame({"x2": v * v, "x": v}))
    params = sm.GLM(gy, table, family=sm.families.Binomial(), freq_weights=gw).fit().params
    assert b.a_derict == params["x2"]
    assert b.opt_point == -params["x"] / (2 * params["x2"])


# A variable of two values with events at both, as a yes/no column: its quadratic design has rank 2,
# and the library's reweighted fit runs the linear predictor off until exp of it overflows.
@rank_deficient_shape_fit
@pytest.mark.parametrize("caller", ["constructor", "_U_style_map"])
def test_a_shape_fit_whose_predictor_runs_off_warns_nothing_and_keeps_the_callers_numpy_settings(caller):
    counts = [93, 25, 20, 36]
    x = pd.Series(np.repeat([0.0, 0.0, 1.0, 1.0], counts), name="v")
    y = pd.Series(np.repeat([0, 1, 0, 1], counts))
    w = pd.Series(np.ones(len(x)))
    calls = {"constructor": lambda: B._x1Bin(x, y, None, w, "U", None, 0.05, None, None),
             "_U_style_map": lambda: B._U_style_map(x, y, w)}
    with np.errstate(over="raise"), warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        calls[caller]()
        assert np.geterr()["over"] == "raise"


def test_models_returned_to_callers_keep_their_names(recwarn):
    x, y, w = _table("floats", "fractions")
    slope, model = B._get_gradient(x, y, w)
    assert list(model.feature_names_in_) == ["v"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # predicting with a frame named as in the fit: no warning
        model.predict_proba(x.to_frame())
    assert list(B._U_style_map(x, y, w)[2].params.index) == ["const", "x2", "x"]


class _Recording(LogisticRegression):
    """The library's model, noting the library settings it is fitted under."""

    seen = []

    def fit(self, X, y, sample_weight=None):
        _Recording.seen.append({k: sklearn.get_config()[k] for k in ("assume_finite", "skip_parameter_validation")})
        return super().fit(X, y, sample_weight=sample_weight)


def _overflowing_weights():
    # every weight finite, but one (value, target) group's weights sum past the largest double
    x, y, w = _table("floats", "whole", n=400)
    x[1], y[1] = x[0], y[0]
    w[:2] = 1e308
    return x, y, w


def _overflowing():
    """Data past the range of their type on purpose: the arithmetic on them overflows (to an
    infinity, or an infinity less an infinity) without a warning."""
    return np.errstate(over="ignore", invalid="ignore")


@pytest.mark.parametrize("overflow", [False, True])
@pytest.mark.parametrize("caller", ["constructor", "_get_gradient", "suggestion"])
def test_finite_checks_are_skipped_only_for_data_seen_finite(monkeypatch, caller, overflow):
    import types

    monkeypatch.setattr(B, "linear_model", types.SimpleNamespace(LogisticRegression=_Recording))
    monkeypatch.setattr(_Recording, "seen", [])
    x, y, w = _overflowing_weights() if overflow else _table("floats", "whole", n=400)
    calls = {
        "constructor": lambda: B._x1Bin(x, y, None, w, "L", None, 0.05, None, None),
        "_get_gradient": lambda: B._get_gradient(x, y, w),
        "suggestion": lambda: B._x1MonoSuggest({"train": x}, {"train": y}, {"train": w}, "train", []),
    }
    before = sklearn.get_config()
    if overflow:  # the library's own refusal, as the fit on frames always gave it
        with pytest.raises(ValueError, match="Input sample_weight contains infinity"), _overflowing():
            calls[caller]()
    else:
        calls[caller]()
    assert _Recording.seen == [{"assume_finite": not overflow, "skip_parameter_validation": True}]
    assert sklearn.get_config() == before


class _ConfigMapping(dict):
    """A per-thread configuration the package does not write into itself: the library's own
    context manager then sets the fit's settings."""


@pytest.mark.parametrize("overflow", [False, True])
@pytest.mark.parametrize("mapping", [dict, _ConfigMapping])
def test_fit_settings_are_put_back_however_they_are_set(monkeypatch, mapping, overflow):
    import types

    import sklearn._config

    monkeypatch.setattr(B, "linear_model", types.SimpleNamespace(LogisticRegression=_Recording))
    monkeypatch.setattr(_Recording, "seen", [])
    local = sklearn._config._threadlocal
    monkeypatch.setattr(local, "global_config", mapping(sklearn._config._get_threadlocal_config()), raising=False)
    x, y, w = _overflowing_weights() if overflow else _table("floats", "whole", n=400)
    before = sklearn.get_config()
    if overflow:
        with pytest.raises(ValueError, match="Input sample_weight contains infinity"), _overflowing():
            B._x1Bin(x, y, None, w, "L", None, 0.05, None, None)
    else:
        B._x1Bin(x, y, None, w, "L", None, 0.05, None, None)
    assert _Recording.seen == [{"assume_finite": not overflow, "skip_parameter_validation": True}]
    assert sklearn.get_config() == before
    assert type(local.global_config) is mapping


# skipping the check of finite values leaves the fit to weights whose sums overflow: it cannot converge
@pytest.mark.filterwarnings("ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")
def test_a_callers_own_library_settings_stay_in_force(monkeypatch):
    import types

    monkeypatch.setattr(B, "linear_model", types.SimpleNamespace(LogisticRegression=_Recording))
    monkeypatch.setattr(_Recording, "seen", [])
    x, y, w = _overflowing_weights()
    with sklearn.config_context(assume_finite=True), _overflowing():
        B._x1Bin(x, y, None, w, "L", None, 0.05, None, None)  # the caller chose to skip the check
        assert sklearn.get_config()["assume_finite"]
    assert _Recording.seen == [{"assume_finite": True, "skip_parameter_validation": True}]


@pytest.mark.parametrize("weights", ["whole", "fractions"])
@pytest.mark.parametrize("x_dtype, y_dtype", [("float64", "int64"), ("int64", "bool"), ("float32", "float64"),
                                              ("float64", "uint8")])
def test_node_reduction_on_arrays_grows_the_tree_of_the_frames(x_dtype, y_dtype, weights):
    # whole weights: the rows enter in value order, fractions: in the seeded order the reference
    # uses; whole weights grow the same tree in any order
    x, y, w = _table("amounts", weights, seed=7, n=3000)
    b = B._x1Bin((x / 7).astype(x_dtype), y.astype(y_dtype), None, w, "N", None, 0.05, None, None)
    for leaves in (2, 5, 16):
        assert b.shrink([], leaves) == _row_tree_thresholds(b, leaves)


@pytest.mark.parametrize("mark", [-2, -2.0, np.int64(-2), 7, 2**70, None])
def test_node_reduction_keeps_the_splits_whatever_the_leaves_mark(monkeypatch, mark):
    # the leaves are told by their children, so the library's internal module (or a stand-in for
    # it, or its absence) changes nothing
    import types

    x, y, w = _table("amounts", "whole", seed=3, n=2000)
    b = B._x1Bin(x, y, None, w, "N", None, 0.05, None, None)
    monkeypatch.setattr(B, "_tree", None if mark is None else types.SimpleNamespace(TREE_UNDEFINED=mark))
    for leaves in (2, 6):
        got = b.shrink([], leaves)
        assert got == _row_tree_thresholds(b, leaves)
        assert all(type(t) is float for t in got) and -2.0 not in got


@pytest.mark.parametrize("values", [[-3.5, -2.5, -1.5, -0.5, 0.5], [-2.5, -1.5, 4.0, 9.0]])
def test_node_reduction_keeps_a_split_that_equals_the_leaves_mark(values):
    # between -2.5 and -1.5 the tree splits at -2.0, the very number its leaves carry as a mark
    x = pd.Series(np.repeat(values, 200))
    y = pd.Series(np.where(x <= -2.5, 0, np.arange(len(x)) % 2))
    b = B._x1Bin(x, y, distr_min=0.05)
    got = b.shrink(sorted(set(values)), len(values))
    assert -1.5 in got  # the split at -2.0 maps onto the least node above it
    assert b.shrink([], len(values)) == _row_tree_thresholds(b, len(values))
    assert -2.0 in _row_tree_thresholds(b, len(values))


@pytest.mark.parametrize("value", [1e39, np.inf, -np.inf])
def test_node_reduction_leaves_out_values_the_tree_cannot_hold(value):
    # 1e39 is finite as a double, infinite as the float32 the tree reads
    x, y, w = _table("floats", "whole", n=500)
    b = B._x1Bin(x, y, None, w, "N", None, 0.05, None, None)
    b.x_ava = b.x_ava.copy()
    b.x_ava.iloc[3] = value
    without = B._x1Bin(x.drop(x.index[3]), y, None, w, "N", None, 0.05, None, None)
    with _overflowing():  # 1e39 overflows in the tree's cast to float32, as it must
        assert b.shrink([], 4) == without.shrink([], 4)


def test_node_reduction_still_refuses_missing_weights():
    x, y, w = _table("floats", "whole", n=500)
    b = B._x1Bin(x, y, None, w, "N", None, 0.05, None, None)
    b.weight = b.weight.copy()
    b.weight.iloc[3] = np.nan
    before = sklearn.get_config()
    with pytest.raises(ValueError, match="sample_weight contains NaN"):
        b.shrink([], 4)
    assert sklearn.get_config() == before


def test_shape_fits_keep_the_librarys_warnings_to_themselves():
    # The quadratic model of a two-valued variable has a design of rank 2: the statistics library
    # warns of it with a filter of its own that shows it always, whatever the process filter says.
    x, y, w = _table("two_values", "unit", n=400)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        B._U_style_map(x, y, w)
        B._get_gradient(x, y, w)
        B._x1Bin(x, y, None, w, "U", None, 0.05, None, None)
    assert [str(c.message) for c in caught] == []


def _two_valued_shape_map():
    x, y, w = _table("two_values", "unit", n=400)
    return repr(B._U_style_map(x, y, w)[0])



@CHOSEN_FORK
@rank_deficient_shape_fit
def test_shape_fits_wait_for_another_threads_warnings_window_and_a_forked_child_does_not():
    # The warnings filters are the process's: every module's native window takes tavix._threads'
    # one lock, and a pool worker forked while another thread holds it gets a free one (a lock
    # copied held would keep the worker's fits waiting for a thread the child does not have).
    import multiprocessing
    import threading

    import tavix._threads as T

    if "fork" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork on this platform")
    expected = _two_valued_shape_map()
    held, release, done = threading.Event(), threading.Event(), threading.Event()

    def hold():
        with T._warnings_lock:
            held.set()
            release.wait(PATIENCE)

    holder = threading.Thread(target=hold)
    holder.start()
    fitter = None
    try:
        assert held.wait(PATIENCE)
        with multiprocessing.get_context("fork").Pool(1) as pool:
            assert pool.apply_async(_two_valued_shape_map).get(timeout=PATIENCE) == expected
        fitter = threading.Thread(target=lambda: (_two_valued_shape_map(), done.set()))
        fitter.start()
        assert not done.wait(0.5)  # waits for the window
    finally:
        release.set()
        holder.join()
        if fitter is not None:
            fitter.join()
    assert done.is_set()
