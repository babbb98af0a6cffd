"""Optimal binning of one variable (`_x1OptBin`) and of every variable (`OptBin`, `OptBin_mp`)."""

import multiprocessing
import types

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording
from _pool_calls import CHOSEN_FORK


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    n = 800
    a = pd.Series(rng.integers(0, 20, n).astype(float), name="a")
    y = pd.Series((rng.random(n) < 0.05 + 0.02 * a).astype(int))
    b = pd.Series(np.where(rng.random(n) < 0.1, -999.0, -a), name="b")
    return pd.DataFrame({"a": a, "b": b}), y


@pytest.fixture
def quick_monitor(monkeypatch):
    """The progress monitor polls every few milliseconds instead of every few seconds."""
    import time

    monkeypatch.setattr(B, "time", types.SimpleNamespace(sleep=lambda s: time.sleep(0.01), time=time.time))


# ---------------------------------------------------------------- one variable


@pytest.mark.parametrize("x_form", ["series", "mapping"])
def test_automatic_shape_without_suggestion_needs_the_training_name(data, x_form):
    X, y = data
    x = X["a"] if x_form == "series" else {"train": X["a"]}
    with pytest.raises(ValueError) as err:
        B._x1OptBin(x, y, mono="A")
    assert str(err.value) == wording["1040"]


def test_mapping_without_the_training_name(data):
    X, y = data
    with pytest.raises(ValueError) as err:
        B._x1OptBin({"train": X["a"]}, {"train": y})
    assert str(err.value) == wording["1041"]


def test_forms_of_the_input_give_the_same_bins(data):
    X, y = data
    w = pd.Series(1.0, index=y.index)
    plain = B._x1OptBin(X["a"], y)
    assert B._x1OptBin({"train": X["a"], "t": X["a"]}, {"train": y, "t": y}, None, w, "train") == plain
    assert B._x1OptBin(X["a"], y, mono="A", sgst_mono=("L+", 1)) == B._x1OptBin(X["a"], y, mono="L+")


def test_automatic_shape_asks_for_the_suggestion(monkeypatch, data):
    X, y = data
    calls = []
    monkeypatch.setattr(B, "_x1MonoSuggest", lambda *a: calls.append(a) or ("L-", -1))
    xs, ys = {"train": X["a"]}, {"train": y}
    bins = B._x1OptBin(xs, ys, None, None, "train", "A", None, 0.02, 0.001, None, [], None, None, {}, "N",
                       False, True, "M", None)
    assert len(calls) == 1 and calls[0][0] is xs and calls[0][1] is ys and len(calls[0]) == 10
    assert bins == B._x1OptBin(X["a"], y, mono="L-")


def test_category_bins_come_back_as_categories():
    grades = pd.Series(list("abcde") * 40, name="g")
    y = pd.Series(np.where(grades.isin(["a", "b"]), 0, 1) * (np.arange(200) % 3 == 0))
    bins = B._x1OptBin(grades, y, is_cate=True, is_order=True, order_list=list("abcde"), rate_gain_min=None)
    assert B.is_cate_bins(bins)
    assert all(label.startswith("<") for label in bins)
    assert len(bins) > 1
    members = ",".join(label[1:-1] for label in bins).split(",")
    assert [m for m in members if m != "**"] == list("abcde")  # "**": the wildcard's place


def test_category_with_custom_bins_returns_them_unconverted():
    grades = pd.Series(list("abc") * 10)
    y = pd.Series([0, 1, 1] * 10)
    custom = ["[1,2)", "[2,3]"]
    assert B._x1OptBin(grades, y, is_cate=True, cust_bin=custom) is custom


def test_ordered_flag_alone_bins_as_numbers(data):
    X, y = data
    assert B._x1OptBin(X["a"], y, is_order=True) == B._x1OptBin(X["a"], y)


def test_queue_gets_the_name_once(data):
    X, y = data

    class Q(list):
        put = list.append

    q = Q()
    B._x1OptBin(X["a"], y, Q_info=q)
    assert q == ["a"]


def test_special_values_merged_by_policy(data):
    X, y = data
    x = X["b"].copy()
    x[:5] = np.nan
    bins = B._x1OptBin(x, y, spec_value=["{-999}"], spec_distr_min=0.05, spec_comb_policy={"{-999}": "N"},
                       default_spec_comb_policy="F")
    assert bins[-1] == "{-999}"
    assert bins[0][1:] == ["{None}"]  # the missing values went into the first interval


def test_a_stand_in_search_gets_the_settings_by_name(monkeypatch, data):
    """The module's own search is filled with the settings directly; one put in its place gets them
    by keyword, with the same bins."""
    X, y = data
    seen = []

    class Search(B._x1Bin):
        def __init__(self, **kw):
            seen.append(kw)
            super().__init__(**kw)

    a = X["a"]
    own = B._x1OptBin(a, y, mono="A", sgst_mono=("L+", 1), distr_min=0.05, spec_value=["{-1}"])
    monkeypatch.setattr(B, "_x1Bin", Search)
    assert B._x1OptBin(a, y, mono="A", sgst_mono=("L+", 1), distr_min=0.05, spec_value=["{-1}"]) == own
    (kw,) = seen
    assert list(kw) == ["x", "y", "y_label", "weight", "mono", "sgst_mono", "distr_min", "rate_gain_min",
                        "bin_cnt_max", "spec_value", "spec_distr_min", "default_spec_distr_min", "spec_comb_policy",
                        "default_spec_comb_policy", "cust_bin", "optBin_prcs"]
    assert kw["x"] is a and kw["y"] is y and kw["weight"] is None
    assert (kw["mono"], kw["sgst_mono"], kw["distr_min"], kw["spec_value"]) == ("A", ("L+", 1), 0.05, ["{-1}"])


# ---------------------------------------------------------------- all variables


def test_settings_handed_to_each_variable(monkeypatch, data):
    X, y = data
    calls = []
    monkeypatch.setattr(B, "_x1OptBin", lambda **kw: calls.append(kw) or list(kw["x_dats"].name))
    out = B.OptBin(X, y, None, None, None, {"a": "L+"}, "N", {"b": ("L-", -1)}, {"a": 0.05}, 0.02, {}, 0.001,
                   {"a": None}, 8, {"b": ["{-999}"]}, ["{-1}"], {"b": 0.1}, 0.05, {"b": "A"}, "N",
                   {"b": ["x"]}, {"b": 0.01}, {}, "H", {}, 3)
    assert list(out) == ["a", "b"]
    a, b = calls
    assert a["x_dats"].equals(X["a"]) and a["y_dats"] is y
    shared = {"y_label": None, "weight_dats": None, "train_name": None, "default_spec_distr_min": 0.05,
              "default_spec_comb_policy": "N", "no_wild_treat": "H", "optBin_prcs": 3}
    assert {k: v for k, v in a.items() if k not in ("x_dats", "y_dats")} == dict(
        shared, mono="L+", sgst_mono=None, distr_min=0.05, rate_gain_min=0.001, bin_cnt_max=None,
        spec_value=["{-1}"], spec_distr_min=None, spec_comb_policy=None, is_cate=False, is_order=False,
        order_list=None, unorder_combine_thv=None, cust_bin=None)
    assert {k: v for k, v in b.items() if k not in ("x_dats", "y_dats")} == dict(
        shared, mono="N", sgst_mono=("L-", -1), distr_min=0.02, rate_gain_min=0.001, bin_cnt_max=8,
        spec_value=["{-999}"], spec_distr_min=0.1, spec_comb_policy="A", is_cate=True, is_order=True,
        order_list=["x"], unorder_combine_thv=0.01, cust_bin=None)


def test_training_name_is_checked_before_any_output(capsys, data):
    X, y = data
    with pytest.raises(ValueError) as err:
        B.OptBin({"train": X}, {"train": y})
    assert str(err.value) == wording["1041"] and capsys.readouterr().out == ""


def test_failure_of_one_variable_is_noted(data):
    X, y = data
    with pytest.raises(KeyError) as err:  # the other data set lacks b
        B.OptBin({"train": X, "test": X[["a"]]}, {"train": y, "test": y}, train_name="train")
    assert err.value.__notes__[-1] == wording["1043"] % "b"


@pytest.mark.parametrize("missing", [None, 0, 63, 64, 129])
def test_many_variables_each_get_their_own_column(monkeypatch, missing):
    # Columns are taken from the tables a run at a time; each variable still gets its own, in
    # order, and a column the other data set lacks fails for its own variable after the ones before.
    rng = np.random.default_rng(3)
    X = pd.DataFrame(rng.random((20, 130)), columns=["v%d" % i for i in range(130)])
    y = pd.Series(rng.integers(0, 2, 20))
    test = X if missing is None else X.drop(columns=X.columns[missing])
    seen = []
    monkeypatch.setattr(B, "_x1OptBin", lambda **kw: seen.append(kw["x_dats"]) or [])
    X_dats, y_dats = {"train": X, "test": test}, {"train": y, "test": y}
    if missing is None:
        assert list(B.OptBin(X_dats, y_dats, train_name="train")) == list(X.columns)
    else:
        with pytest.raises(KeyError) as err:
            B.OptBin(X_dats, y_dats, train_name="train")
        assert err.value.__notes__[-1] == wording["1043"] % X.columns[missing]
    assert len(seen) == (130 if missing is None else missing)
    for name, x in zip(X.columns, seen):
        assert list(x) == ["train", "test"]
        assert x["train"].name == name and x["train"].equals(X[name]) and x["test"].equals(X[name])


def test_unknown_shape_code_names_the_variable(data):
    X, y = data
    with pytest.raises(AttributeError) as err:
        B.OptBin(X, y, mono={"b": "U+"})
    assert "'U+'" in str(err.value) and err.value.__notes__[-1] == wording["1043"] % "b"


def test_progress_text(capsys, data):
    X, y = data
    B.OptBin(X, y)
    assert capsys.readouterr().out == "        %s:0/2...  2/2...\n" % wording["Completion"]
    assert B.OptBin(X[[]], y) == {}
    assert capsys.readouterr().out == "        %s:0/0..." % wording["Completion"]



@CHOSEN_FORK
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_gives_the_same_bins_in_column_order(monkeypatch, quick_monitor, data, method):
    ctx = multiprocessing.get_context(method)
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)  # a pool of processes, however small the data
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    X, y = data
    X = X[["b", "a"]]
    settings = dict(spec_value={"b": ["{-999}"]}, mono={"a": "L+"})
    assert list(B.OptBin_mp(X, y, cores=2, **settings).items()) == list(B.OptBin(X, y, **settings).items())


def test_pool_failures(capsys, quick_monitor, data):
    X, y = data
    with pytest.raises(KeyError) as err:  # no training name: the lookup fails before any process
        B.OptBin_mp({"train": X}, {"train": y})
    assert not getattr(err.value, "__notes__", None) and capsys.readouterr().out == ""
    with pytest.raises(ValueError) as err:  # both fail; the note names the first in column order
        B.OptBin_mp(X, y, mono={"a": "A", "b": "A"}, train_name=None, cores=2)
    assert err.value.__notes__[-1] == wording["1043"] % "a"
    assert capsys.readouterr().out.endswith("  0/2...\n")  # the count of variables done


def test_pool_fails_on_a_missing_column_while_submitting(quick_monitor, data):
    X, y = data
    with pytest.raises(KeyError) as err:
        B.OptBin_mp({"train": X, "test": X[["a"]]}, {"train": y, "test": y}, train_name="train", cores=2)
    assert not getattr(err.value, "__notes__", None)


def test_automatic_shape_on_a_single_series_suggests_from_it(data):
    X, y = data
    assert B._x1OptBin(X["a"], y, train_name="train", mono="A") == B._x1OptBin(X["a"], y, mono="L+")
    w = pd.Series(1.0, index=y.index)
    xs, ys = {"train": X["a"], "test": X["a"]}, {"train": y, "test": y}
    assert B._x1OptBin(xs, ys, None, w, "train", "A") == B._x1OptBin(X["a"], y, mono="L+")


def test_unordered_category_under_the_automatic_shape_gets_no_shape_rule():
    rng = np.random.default_rng(4)
    cats = pd.Series(rng.choice(list("pqrstu"), 1200), name="u")
    rate = cats.map(dict(zip("pqrstu", [0.05, 0.3, 0.1, 0.4, 0.2, 0.15])))
    y = pd.Series((rng.random(1200) < rate).astype(int))
    bins = B._x1OptBin({"train": cats}, {"train": y}, None, None, "train", "A", None, 0.02, 0.001, None, [],
                       None, None, {}, "N", True, False)
    assert bins == B._x1OptBin(cats, y, is_cate=True)
    assert B.is_cate_bins(bins) and len(bins) > 1


# ---------------------------------------------------------------- settings out of range

BAD_SETTINGS = [
    (dict(default_bin_cnt_max=3.7), "default_bin_cnt_max = 3.7",
     "a whole number of at least 2 and at most 2147483647, or None"),
    # a number no machine integer holds (a slip of the keyboard) is named, not met as a failed cast
    (dict(default_bin_cnt_max=99999999999999999999), "default_bin_cnt_max = 99999999999999999999",
     "a whole number of at least 2 and at most 2147483647"),
    (dict(bin_cnt_max={"a": 2**63}), "bin_cnt_max = %d (entry 'a')" % 2**63, "for each variable, a whole number"),
    (dict(default_bin_cnt_max="3"), "default_bin_cnt_max = '3'", "a whole number of at least 2"),
    (dict(default_bin_cnt_max=float("nan")), "default_bin_cnt_max = nan", "a whole number of at least 2"),
    (dict(default_bin_cnt_max=True), "default_bin_cnt_max = True", "a whole number of at least 2"),
    (dict(default_bin_cnt_max=1), "default_bin_cnt_max = 1", "a whole number of at least 2"),
    (dict(bin_cnt_max={"a": "x"}), "bin_cnt_max = 'x' (entry 'a')", "for each variable, a whole number"),
    (dict(default_distr_min=0.9), "default_distr_min = 0.9", "a number from 0 to 0.5"),
    (dict(distr_min={"b": -0.1}), "distr_min = -0.1 (entry 'b')", "for each variable, a number from 0 to 0.5"),
    (dict(default_rate_gain_min=float("inf")), "default_rate_gain_min = inf", "a number from 0 up to"),
    (dict(optBin_prcs=4), "optBin_prcs = 4", "1, 2 or 3"),
]


@pytest.mark.parametrize("settings, given, valid", BAD_SETTINGS)
@pytest.mark.parametrize("driver", ["OptBin", "OptBin_mp"])
def test_drivers_refuse_settings_out_of_range_before_binning(data, driver, settings, given, valid):
    X, y = data
    with pytest.raises(ValueError) as err:
        getattr(B, driver)({"train": X}, {"train": y}, train_name="train", **settings)
    assert str(err.value).startswith("The setting %s given to %s is out of range: it must be %s"
                                     % (given, driver, valid))


@pytest.mark.parametrize("settings, given", [
    (dict(bin_cnt_max=3.7), "bin_cnt_max = 3.7"), (dict(bin_cnt_max="3"), "bin_cnt_max = '3'"),
    (dict(bin_cnt_max=float("nan")), "bin_cnt_max = nan"), (dict(distr_min="0.05"), "distr_min = '0.05'"),
    (dict(rate_gain_min=float("nan")), "rate_gain_min = nan"),
    (dict(bin_cnt_max=99999999999999999999), "bin_cnt_max = 99999999999999999999")])
def test_the_one_variable_search_refuses_values_of_the_wrong_kind(data, settings, given):
    X, y = data
    with pytest.raises(ValueError, match="The setting %s given to _x1Bin is out of range" % given):
        B._x1Bin(X["a"], y, **settings)


@pytest.mark.parametrize("settings, given", [
    # several wrong at once: the first in parameter order is named, before the shape is read
    (dict(mono="Q", distr_min=None, rate_gain_min="x", bin_cnt_max=0), "distr_min = None"),
    (dict(mono="Q", rate_gain_min=True, bin_cnt_max=3.7), "rate_gain_min = True"),
    (dict(mono="Q", distr_min=1.0, rate_gain_min=None, bin_cnt_max=-2), "bin_cnt_max = -2"),
])
@pytest.mark.parametrize("through", ["keywords", "positions", "stand-in"])
def test_the_one_variable_search_names_its_first_setting_of_the_wrong_kind(data, monkeypatch, settings, given,
                                                                           through):
    X, y = data
    if through == "stand-in":
        # a subclass is built through the class call rather than the module's own construction
        monkeypatch.setattr(B, "_x1Bin", type("Search", (B._x1Bin,), {}))
        call = lambda: B._x1OptBin(X["a"], y, **settings)
    elif through == "positions":
        order = ["mono", "sgst_mono", "distr_min", "rate_gain_min", "bin_cnt_max"]
        full = dict(dict(sgst_mono=None, distr_min=0.02, rate_gain_min=0.001, bin_cnt_max=None), **settings)
        call = lambda: B._x1Bin(X["a"], y, None, None, *[full[k] for k in order])
    else:
        call = lambda: B._x1Bin(X["a"], y, **settings)
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value).startswith("The setting %s given to _x1Bin is out of range: it must be " % given)


def test_given_bins_are_taken_without_reading_the_search_settings(data):
    X, y = data
    assert B._x1Bin(X["a"], y, distr_min="x", bin_cnt_max=3.7, cust_bin=[-1, 0, 1]).bins == [-1, 0, 1]


def test_whole_settings_in_range_bin_as_before(data):
    # numpy integers are whole numbers too; bin_cnt_max 1 is still a search of its own
    X, y = data
    assert B._x1Bin(X["a"], y, bin_cnt_max=np.int64(3)).bins == B._x1Bin(X["a"], y, bin_cnt_max=3).bins
    assert len(B._x1Bin(X["a"], y, bin_cnt_max=1).bins) == 1
    assert B.OptBin({"train": X}, {"train": y}, train_name="train", default_bin_cnt_max=np.int64(3)) == \
        B.OptBin({"train": X}, {"train": y}, train_name="train", default_bin_cnt_max=3)


# ---------------------------------------------------------------- a target with missing values

# (function, how it gets the target: the mapping of data sets or the training target alone)
TARGET_TAKERS = {
    "OptBin": (lambda X, y: B.OptBin({"train": X, "test": X}, y, train_name="train"), "y_dats['train']"),
    "OptBin_mp": (lambda X, y: B.OptBin_mp({"train": X, "test": X}, y, train_name="train", cores=2),
                  "y_dats['train']"),
    "_x1OptBin": (lambda X, y: B._x1OptBin(X["a"], y["train"]), "y_dats"),
    "MonoSuggest": (lambda X, y: B.MonoSuggest({"train": X, "test": X}, y), "y_dats['train']"),
    "MonoSuggest_mp": (lambda X, y: B.MonoSuggest_mp({"train": X, "test": X}, y, cores=2), "y_dats['train']"),
    "_x1MonoSuggest": (lambda X, y: B._x1MonoSuggest({"train": X["a"], "test": X["a"]}, y), "y_dats['train']"),
}


@pytest.mark.parametrize("missing", [1, 3])
@pytest.mark.parametrize("function", list(TARGET_TAKERS))
def test_a_training_target_with_missing_values_is_refused_before_binning(capsys, data, function, missing):
    # the search and the shape fits count every row as an event or a non-event: a row without a
    # class would be counted as a non-event, or fail the library's fit blaming the variable
    X, y = data
    y = y.astype(float).rename("bad")
    y.iloc[[5, 50, 500][:missing]] = np.nan
    call, given = TARGET_TAKERS[function]
    with pytest.raises(ValueError) as err:
        call(X, {"train": y, "test": y.fillna(0)})
    key = "bins_target_missing_one" if missing == 1 else "bins_target_missing"
    assert str(err.value) == wording[key] % ("bad (%s)" % given, missing)
    assert capsys.readouterr().out == ""
    # missing only outside the training data: nothing to refuse
    call(X, {"train": y.fillna(0), "test": y})


def test_a_target_without_a_name_is_named_by_the_parameter(data):
    X, y = data
    with pytest.raises(ValueError) as err:
        B.OptBin(X, pd.Series([np.nan] * len(y)))
    assert str(err.value) == wording["bins_target_missing"] % ("y_dats", len(y))
