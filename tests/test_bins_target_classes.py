"""A target handed to the binning functions directly must be two classes, as the flows require.

A third value would count as part of an event (event rates above 1) or split the rows into bins by
noise; it is refused before anything is binned or printed, naming the values."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording


@pytest.fixture
def data():
    rng = np.random.default_rng(5)
    n = 600
    a = pd.Series(rng.integers(0, 12, n).astype(float), name="a")
    grade = pd.Series(rng.choice(list("ABC"), n), name="grade")
    y = pd.Series((rng.random(n) < 0.1 + 0.04 * a).astype(int), name="bad")
    return pd.DataFrame({"a": a, "grade": grade}), y


CATE = {"unorder_cate_vars": {"grade": None}}
STATS_BINS = {"a": ["[0,6)", "[6,11]"]}

# name -> (call with the data, the training target and the test target, how the message names the
# target the call is refused for); each function takes the data sets as it does.
TAKERS = {
    "FreqBin": (lambda X, y, t, **kw: B.FreqBin(X, y, **CATE, **kw), "y"),
    "FreqBin_mp": (lambda X, y, t, **kw: B.FreqBin_mp(X, y, **CATE, cores=2, **kw), "y"),
    "_x1FreqBin": (lambda X, y, t, **kw: B._x1FreqBin(X["grade"], is_cate=True, y=y, **kw), "y"),
    "get_bins_stats": (lambda X, y, t, **kw: B.get_bins_stats(X, y, dict(STATS_BINS), **kw), "y"),
    "OptBin": (lambda X, y, t, **kw: B.OptBin({"train": X[["a"]], "test": X[["a"]]}, {"train": y, "test": t},
                                              train_name="train", **kw), "y_dats[%r]"),
    "OptBin_mp": (lambda X, y, t, **kw: B.OptBin_mp({"train": X[["a"]], "test": X[["a"]]}, {"train": y, "test": t},
                                                    train_name="train", cores=2, **kw), "y_dats[%r]"),
    "_x1OptBin": (lambda X, y, t, **kw: B._x1OptBin({"train": X["a"], "test": X["a"]}, {"train": y, "test": t},
                                                    train_name="train", **kw), "y_dats[%r]"),
    "MonoSuggest": (lambda X, y, t, **kw: B.MonoSuggest({"train": X[["a"]], "test": X[["a"]]},
                                                        {"train": y, "test": t}, **kw), "y_dats[%r]"),
    "MonoSuggest_mp": (lambda X, y, t, **kw: B.MonoSuggest_mp({"train": X[["a"]], "test": X[["a"]]},
                                                              {"train": y, "test": t}, cores=2, **kw), "y_dats[%r]"),
    "_x1MonoSuggest": (lambda X, y, t, **kw: B._x1MonoSuggest({"train": X["a"], "test": X["a"]},
                                                              {"train": y, "test": t}, **kw), "y_dats[%r]"),
}
MAPPING_TAKERS = [name for name, (_, given) in TAKERS.items() if "%r" in given]


def refusal(given, rows, unevent, event, examples):
    key = "bins_target_classes_one" if rows == 1 else "bins_target_classes"
    return wording[key] % ("bad (%s)" % given, rows, unevent, event, examples)


@pytest.mark.parametrize("function", list(TAKERS))
@pytest.mark.parametrize("third, rows, y_label, shown", [
    (2, 3, None, ("0", "1", "2")),
    (2.5, 1, None, ("0", "1", "2.5")),
    # with labels the target's own values are the classes; 1 is no class of them
    ("unknown", 3, {"unevent": "good", "event": "bad"}, ("'good'", "'bad'", "'unknown'")),
])
def test_a_third_target_value_is_refused_naming_it(capsys, data, function, third, rows, y_label, shown):
    X, y = data
    if y_label is not None:
        y = y.map({0: "good", 1: "bad"}).rename("bad")
    if isinstance(third, float):
        y = y.astype(float)
    y.iloc[[3, 30, 300][:rows]] = third
    call, given = TAKERS[function]
    kw = {} if y_label is None else {"y_label": y_label}
    with pytest.raises(ValueError) as err:
        call(X, y, y, **kw)
    assert str(err.value) == refusal(given % ("train",) if "%r" in given else given, rows, *shown)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function", MAPPING_TAKERS)
def test_a_third_value_outside_the_training_data_is_refused_too(capsys, data, function):
    # the statistics and the suggestion's scores count every data set's rows as events or not
    X, y = data
    other = y.copy()
    other.iloc[[7, 8]] = [3, 4]
    call, given = TAKERS[function]
    with pytest.raises(ValueError) as err:
        call(X, y, other)
    assert str(err.value) == refusal(given % ("test",), 2, "0", "1", "3, 4")
    assert capsys.readouterr().out == ""


def quiet(call, *args):
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args)


# (a suggestion of one class alone fails in the library's fit, as it always did)
@pytest.mark.parametrize("function, form", [
    (function, form) for function in ["FreqBin", "get_bins_stats", "OptBin", "MonoSuggest"]
    for form in ["float", "bool", "Int64", "one class"] if (function, form) != ("MonoSuggest", "one class")])
def test_two_classes_in_any_form_are_binned_as_before(data, function, form):
    X, y = data
    if form == "one class":
        y = pd.Series(0, index=y.index, name="bad")
    converted = y.astype({"float": float, "bool": bool, "Int64": "Int64", "one class": int}[form])
    call, _ = TAKERS[function]
    got, expected = quiet(call, X, converted, converted), quiet(call, X, y, y)
    if function == "get_bins_stats":
        for var in expected:
            pd.testing.assert_frame_equal(got[var], expected[var], check_dtype=False)
    else:
        assert got == expected


@pytest.mark.parametrize("function", ["FreqBin", "get_bins_stats"])
def test_missing_targets_stay_with_the_functions_that_take_them(data, function):
    X, y = data
    target = y.astype("Int64")
    target.iloc[[4, 40]] = pd.NA
    quiet(TAKERS[function][0], X, target, target)
