"""The monotonicity suggestion: one variable (`_x1MonoSuggest`), the drivers over all variables
(`MonoSuggest`, `MonoSuggest_mp`) and the event-rate tables beside them."""

import multiprocessing
import types

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording
from _pool_calls import CHOSEN_FORK


def _data(shape, n=3000, seed=0, name="v"):
    rng = np.random.default_rng(seed)
    x = pd.Series(rng.uniform(0, 10, n).round(1), name=name)
    logit = {
        "rise": 0.5 * (x - 5),
        "fall": -0.5 * (x - 5),
        "bowl": 0.25 * (x - 5) ** 2 - 2.5,
        "cap": -0.25 * (x - 6) ** 2 + 1.0,
    }[shape]
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int))
    return x, y


def _sets(shape, n_sets=2):
    xs, ys = {}, {}
    for i, name in enumerate(["train", "test", "oot"][:n_sets]):
        xs[name], ys[name] = _data(shape, seed=i)
    return xs, ys


@pytest.mark.parametrize(
    "shape, code, sign, vertex",
    [("rise", "L+", 1, None), ("fall", "L-", -1, None), ("bowl", "Uu", 1, 5.0), ("cap", "Un", -1, 6.0)],
)
def test_shape_of_the_event_rate(shape, code, sign, vertex):
    xs, ys = _sets(shape)
    got = B._x1MonoSuggest(xs, ys)
    assert got[:2] == (code, sign)
    if vertex is None:
        assert len(got) == 2
    else:
        assert got[2] == pytest.approx(vertex, abs=0.5)


def test_unordered_category_is_answered_without_reading_data():
    got = B._x1MonoSuggest({}, {}, None, "missing", [], True, False)
    assert got == (wording["Unorder cate"], None)
    assert not got[0].startswith(("U", "L"))


def test_one_distinct_plain_value_gives_no_fit():
    x = pd.Series([5.0] * 20 + [-999.0] * 5)
    y = pd.Series([0, 1] * 12 + [1])
    got = B._x1MonoSuggest({"train": x}, {"train": y}, None, "train", ["{-999}"])
    assert got == (wording["2046"], None)
    assert not got[0].startswith(("U", "L"))


def test_ordered_category_is_coded_and_suggested():
    rng = np.random.default_rng(1)
    grades = np.array(["a", "b", "c", "d", "e"])
    codes = rng.integers(0, 5, 3000)
    x = pd.Series(grades[codes], name="grade")
    y = pd.Series((rng.random(3000) < 0.05 + 0.15 * codes).astype(int))
    got = B._x1MonoSuggest({"train": x, "test": x.copy()}, {"train": y, "test": y}, None, "train", [], True, True,
                           "M", ["a", "b", "c", "d", "e"])
    assert got == ("L+", 1)


def test_missing_values_stay_out_of_the_fits():
    xs, ys = _sets("rise")
    xs["train"] = xs["train"].copy()
    xs["train"][:40] = np.nan
    assert B._x1MonoSuggest(xs, ys) == ("L+", 1)


@pytest.mark.parametrize(
    "n_sets, quad_ks, shape",
    [
        (1, 0.021, "U"), (1, 0.019, "L"),  # one data set weighs 1
        (2, 0.081, "U"), (2, 0.079, "L"),  # the training data set weighs 0.25 of 2
        (3, 0.121, "U"), (3, 0.119, "L"),  # and 1/6 of 3
    ],
)
def test_data_set_weights_of_the_ks_comparison(monkeypatch, n_sets, quad_ks, shape):
    xs, ys = _sets("bowl", n_sets)
    for k in list(xs)[1:]:  # the other data sets get row labels of their own
        xs[k] = xs[k].set_axis(range(100000, 100000 + len(xs[k])))
        ys[k] = ys[k].set_axis(xs[k].index)

    def fake_ks(target, score, weight):
        # only the quadratic model separates, and only on the training data set
        return quad_ks if score.name == "score" and target.index.equals(xs["train"].index) else 0.0

    monkeypatch.setattr(B, "KS", fake_ks)
    assert B._x1MonoSuggest(xs, ys)[0][0] == shape


def test_failure_while_scoring_a_data_set_carries_its_note():
    xs, ys = _sets("rise")
    ys["test"] = ys["test"].iloc[:10]  # the target lacks rows of the variable
    with pytest.raises(KeyError) as err:
        B._x1MonoSuggest(xs, ys)
    note = err.value.__notes__[0]
    assert note.startswith(wording["1118"].split("%s")[0]) and "test" in note and "v" in note


class _Queue:
    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)


def test_progress_notice_is_sent_once_after_scoring():
    xs, ys = _sets("rise", 3)
    q = _Queue()
    B._x1MonoSuggest(xs, ys, None, "train", [], False, False, "M", None, None, q)
    assert q.items == ["v"]
    q = _Queue()
    B._x1MonoSuggest(xs, ys, None, "train", [], True, False, "M", None, None, q)
    assert q.items == []


def test_weights_of_a_data_set_may_be_none():
    xs, ys = _sets("fall")
    ws = {"train": pd.Series(2.0, index=xs["train"].index), "test": None}
    assert B._x1MonoSuggest(xs, ys, ws) == ("L-", -1)


@pytest.fixture
def quick_monitor(monkeypatch):
    """The progress monitor polls every few milliseconds instead of every few seconds."""
    import time

    monkeypatch.setattr(B, "time", types.SimpleNamespace(sleep=lambda s: time.sleep(0.01), time=time.time))


# ---------------------------------------------------------------- drivers


@pytest.fixture
def tables():
    x1, y = _data("rise", n=600)
    train = pd.DataFrame({"a": x1, "b": -x1, "c": x1.round(0)})
    test = train.sample(frac=1.0, random_state=1)
    return {"train": train, "test": test}, {"train": y, "test": y.loc[test.index]}


def test_settings_handed_to_each_variable(monkeypatch, tables):
    X, ys = tables
    calls = []
    monkeypatch.setattr(B, "_x1MonoSuggest", lambda *a: calls.append(a) or a[0]["train"].name)
    out = B.MonoSuggest(X, ys, None, "train", {"a": ["{-1}"]}, ["{-9}"], {"b": None, "c": ["x"]}, ["b", "a"],
                        {"c": "L"}, "H", {"event": 1, "unevent": 0})
    assert list(out) == ["a", "b", "c"] and out == {"a": "a", "b": "b", "c": "c"}
    settings = [a[4:] for a in calls]
    assert settings == [
        (["{-1}"], True, False, "H", None, {"event": 1, "unevent": 0}),
        (["{-9}"], True, True, "H", None, {"event": 1, "unevent": 0}),
        (["{-9}"], True, True, "L", ["x"], {"event": 1, "unevent": 0}),
    ]
    assert list(calls[0][0]) == ["train", "test"] and calls[0][1] is ys


def test_unordered_list_and_mapping_give_the_same_map(tables):
    X, ys = tables
    assert B.MonoSuggest(X, ys, unorder_cate_vars=["c"]) == B.MonoSuggest(X, ys, unorder_cate_vars={"c": 0.01})


def test_progress_text_of_a_short_run(capsys, tables):
    X, ys = tables
    B.MonoSuggest({"train": X["train"][["a"]]}, ys)
    assert capsys.readouterr().out == "        %s:0/1...  1/1...\n" % wording["Completion"]
    assert B.MonoSuggest({"train": X["train"][[]]}, ys) == {}
    assert capsys.readouterr().out == "        %s:0/0..." % wording["Completion"]


def test_variable_missing_from_another_data_set_is_noted(tables):
    X, ys = tables
    X["test"] = X["test"].drop(columns="b")
    with pytest.raises(KeyError) as err:
        B.MonoSuggest(X, ys)
    assert err.value.__notes__ == [wording["1047"] % "b"]



@CHOSEN_FORK
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_gives_the_same_map_in_column_order(monkeypatch, quick_monitor, tables, method, capsys):
    ctx = multiprocessing.get_context(method)
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)  # a pool of processes, however small the data
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    X, ys = tables
    out = B.MonoSuggest_mp(X, ys, None, "train", {}, [], {}, {}, {}, None, None, 2)
    assert list(out) == ["a", "b", "c"]
    assert out["a"] == ("L+", 1) and out["b"] == ("L-", -1)
    assert capsys.readouterr().out.endswith("  3/3...\n")


def test_pool_failure_names_the_first_failing_variable(tables, quick_monitor, capsys):
    X, ys = tables
    texts = np.where(np.arange(len(X["test"])) % 2 == 0, "x", "y")
    X["test"] = X["test"].assign(a=texts, c=texts)  # a and c are no numbers to score
    with pytest.raises(ValueError) as err:
        B.MonoSuggest_mp(X, ys, cores=2)
    assert err.value.__notes__[-1] == wording["1047"] % "a"
    assert capsys.readouterr().out.endswith("...\n")


# ---------------------------------------------------------------- event-rate tables


def _stats(bins, rates, with_rate=True):
    table = pd.DataFrame({wording["Bins"]: bins, wording["Quantity"]: [10] * len(bins)})
    if with_rate:
        table[wording["Event rate"]] = rates
    table.index = range(1, len(bins) + 1)
    return table


def test_event_rate_tables_join_the_data_sets():
    first = _stats(["[1,2)", "[2,3]", "{-1}"], [0.1, 0.2, 0.3])
    second = _stats(["[1,2)", "[2,3]", "{None}"], [0.15, 0.25, 0.5])
    blind = _stats(["[1,2)"], None, with_rate=False)
    stats = {"train": {"v": first, "w": first}, "blind": {"v": blind, "w": blind}, "test": {"v": second, "w": second}}
    out = B.MonoSuggest_EventProba({"w": None, "v": ("L+", 1)}, stats)
    assert list(out) == ["w", "v"]
    table = out["v"]
    assert list(table.columns) == ["train", "test"]
    assert table.index.name == wording["Bins"]
    assert list(table.index) == ["[1,2)", "[2,3]", "{-1}", "{None}"]
    assert table["train"].tolist()[:3] == [0.1, 0.2, 0.3] and np.isnan(table["train"].iloc[3])
    assert np.isnan(table["test"].iloc[2]) and table["test"].iloc[3] == 0.5
    assert list(first.columns) == [wording["Bins"], wording["Quantity"], wording["Event rate"]]
    assert list(first.index) == [1, 2, 3]


def test_event_rate_tables_of_nothing():
    assert B.MonoSuggest_EventProba({}, None) == {}
    with pytest.raises(Exception):
        B.MonoSuggest_EventProba({"v": None}, {})


def test_target_labels_are_recoded_in_every_data_set():
    xs, ys = _sets("fall")
    texts = {k: y.map({1: "bad", 0: "good"}) for k, y in ys.items()}
    assert B._x1MonoSuggest(xs, texts, y_label={"event": "bad", "unevent": "good"}) == ("L-", -1)


def test_pool_fails_on_a_missing_column_while_submitting(tables, quick_monitor):
    X, ys = tables
    X["test"] = X["test"].drop(columns="b")
    with pytest.raises(KeyError) as err:
        B.MonoSuggest_mp(X, ys, cores=2)
    assert not getattr(err.value, "__notes__", None)


def test_pool_workers_pickle_by_name():
    import pickle

    assert pickle.loads(pickle.dumps(B._x1MonoSuggest)) is B._x1MonoSuggest
    assert pickle.loads(pickle.dumps(B._x1OptBin)) is B._x1OptBin


# ---------------------------------------------------------------- numeric data sets read by position


def _mixed_sets(seed, kind, weights, spec, shuffle_test):
    """Two or three data sets of one numeric variable with missing values, special values and
    a target whose rate follows a U or a slope."""
    rng = np.random.default_rng(seed)
    xs, ys, ws = {}, {}, {}
    for i, name in enumerate(["train", "test", "oot"][: 2 + seed % 2]):
        n = 1500 + 300 * i
        if kind == "amount":
            x = np.round(np.exp(rng.normal(6, 1, n)), 2)
        elif kind == "int":
            x = rng.integers(-5, 30, n)
        elif kind == "pair":  # two values whose squares are equal: no constant column is added
            x = rng.choice([-1.0, 1.0], n)
        else:
            x = np.round(rng.normal(0, 3, n), 1)
        z = (x - x.mean()) / x.std()
        y = (rng.random(n) < 1 / (1 + np.exp(-(0.9 * z * z - 1.5 + 0.4 * z * (seed % 3 - 1))))).astype(int)
        x = pd.Series(x, name="v")
        if x.dtype.kind == "f":
            x[rng.random(n) < 0.05] = np.nan
            if spec:
                x[rng.random(n) < 0.04] = -999.0
        y, w = pd.Series(y), pd.Series(rng.choice([1.0, 2.0, 5.0], n))
        if shuffle_test and i:
            x.index = rng.permutation(n) + 10000
            y.index, w.index = x.index, x.index
            y, w = y.sample(frac=1.0, random_state=1), w.sample(frac=1.0, random_state=2)
        xs[name], ys[name], ws[name] = x, y, w
    if weights == "none":
        ws = None
    elif weights == "partial":
        ws["test"] = None
    elif weights == "float32":
        ws = {k: w.astype("float32") for k, w in ws.items()}
    return xs, ys, ws


@pytest.mark.parametrize("seed, kind, weights, spec, shuffle_test", [
    (0, "amount", "all", True, False),
    (1, "neg", "none", False, False),
    (2, "int", "partial", True, True),
    (3, "neg", "float32", True, False),
    (4, "pair", "all", False, False),
    (5, "neg", "all", True, True),
    (6, "amount", "none", True, False),
    (7, "neg", "partial", False, False),
])
def test_suggestion_by_position_equals_the_way_of_labels(monkeypatch, seed, kind, weights, spec, shuffle_test):
    """Numeric data sets are fitted and scored from arrays; a stand-in scorer sends every data set
    the way of labels and tables. Both give the same suggestion, vertex to the last digit."""
    from tavix import Index

    xs, ys, ws = _mixed_sets(seed, kind, weights, spec, shuffle_test)
    spec_value = ["{-999}"] if spec else []
    finish = Index._ks_of_class_weights
    counted = {"positions": [], "labels": []}
    # both ways finish KS from the event and non-event weights per score: these must agree exactly
    way = "positions"
    monkeypatch.setattr(Index, "_ks_of_class_weights",
                        lambda pos, neg: counted[way].append((pos.tolist(), neg.tolist())) or finish(pos, neg))
    fast = B._x1MonoSuggest(xs, ys, ws, "train", spec_value)
    way = "labels"
    monkeypatch.setattr(B, "KS", lambda *a: Index.KS(*a))
    assert B._x1MonoSuggest(xs, ys, ws, "train", spec_value) == fast
    assert counted["positions"] == counted["labels"] and len(counted["labels"]) == 2 * len(xs)


def test_suggestion_calls_shape_model_stand_ins(monkeypatch):
    xs, ys, ws = _mixed_sets(0, "neg", "all", False, False)
    calls = []
    real = B._U_style_map

    def quadratic(x, y, w):
        calls.append(len(x))
        return real(x, y, w)

    expected = B._x1MonoSuggest(xs, ys, ws)
    monkeypatch.setattr(B, "_U_style_map", quadratic)
    assert B._x1MonoSuggest(xs, ys, ws) == expected
    assert calls == [xs["train"].notna().sum()]


@pytest.mark.parametrize("variant", ["training_rows_reordered", "unit_weights"])
def test_training_data_as_given_or_relabelled_give_the_same_suggestion(variant):
    """Training targets and weights with the column's own labels are read as given; reordered ones
    are first taken by label, and weights of none weigh 1: the suggestion is the same, vertex to
    the last digit."""
    xs, ys, ws = _mixed_sets(3, "neg", "none" if variant == "unit_weights" else "all", True, False)
    expected = B._x1MonoSuggest(xs, ys, ws, "train", ["{-999}"])
    if variant == "unit_weights":
        ws = {k: pd.Series(1.0, index=y.index) for k, y in ys.items()}
    else:
        order = np.random.default_rng(1).permutation(len(ys["train"]))
        ys = dict(ys, train=ys["train"].iloc[order])
        ws = dict(ws, train=ws["train"].iloc[order[::-1]])
    assert B._x1MonoSuggest(xs, ys, ws, "train", ["{-999}"]) == expected
    assert expected[0] == "Uu"  # the vertex is compared too


def test_stand_in_logistic_model_predicts_the_scores_itself(monkeypatch):
    """The library's own logistic regression is scored natively; any other model class, here a
    subclass, predicts with its own method, once for all data sets, to the same suggestion."""
    from sklearn import linear_model

    calls = []

    class Recording(linear_model.LogisticRegression):
        def predict_proba(self, X):
            calls.append(len(X))
            return super().predict_proba(X)

    xs, ys, ws = _mixed_sets(3, "amount", "all", True, False)  # three data sets, all read by position
    expected = B._x1MonoSuggest(xs, ys, ws, "train", ["{-999}"])
    monkeypatch.setattr(B, "linear_model", types.SimpleNamespace(LogisticRegression=Recording))
    assert B._x1MonoSuggest(xs, ys, ws, "train", ["{-999}"]) == expected
    assert len(calls) == 1


def test_scikit_learn_settings_are_left_as_found(monkeypatch):
    """The fits by position have scikit-learn skip checks the suggestion made itself; its settings
    are back as they were afterwards, also when a fit fails."""
    import sklearn

    before = sklearn.get_config()
    xs, ys, ws = _mixed_sets(0, "neg", "all", False, False)
    B._x1MonoSuggest(xs, ys, ws)
    assert sklearn.get_config() == before

    def failing_model(*args, **kwargs):
        raise RuntimeError("no model")

    monkeypatch.setattr(B, "GLM", failing_model)
    with pytest.raises(RuntimeError, match="no model"):
        B._x1MonoSuggest(xs, ys, ws)
    assert sklearn.get_config() == before


@pytest.mark.parametrize("unseen", ["Z", 7])
def test_category_the_training_data_lack_is_scored_as_missing(unseen):
    """A category of another data set that the training data lack has no code: it is left out of
    the scores as a missing value is, instead of stopping the suggestion."""
    rng = np.random.default_rng(4)
    grades = np.array(["A", "B", "C", "D", "E"], dtype=object)
    xs, ys = {}, {}
    for name in ["train", "test"]:
        codes = rng.integers(0, 5, 2000)
        xs[name] = pd.Series(grades[codes], name="grade", dtype=object)
        ys[name] = pd.Series((rng.random(2000) < np.take([0.3, 0.1, 0.05, 0.1, 0.3], codes)).astype(int))
    other = rng.random(2000) < 0.05
    with_unseen, with_missing = xs["test"].copy(), xs["test"].copy()
    with_unseen[other] = unseen
    with_missing[other] = None
    args = (None, "train", ["{-999}"], True, True, "M", list(grades))
    got = B._x1MonoSuggest({"train": xs["train"], "test": with_unseen}, ys, *args)
    assert got == B._x1MonoSuggest({"train": xs["train"], "test": with_missing}, ys, *args)
    assert got[0] in ("L+", "L-", "Uu", "Un")


@pytest.mark.parametrize("shape", ["rise", "bowl"])
@pytest.mark.parametrize("as_object", [False, True])  # by position, and the way of labels
def test_infinite_values_are_left_out_as_missing_values_are(shape, as_object):
    # neither model can take ±inf: the fits and the scores see the other rows, and the shares at
    # the vertex count the row in the data set's total, as a missing value's row
    xs, ys = _sets(shape)
    with_inf = {k: v.copy() for k, v in xs.items()}
    with_nan = {k: v.copy() for k, v in xs.items()}
    for k in xs:
        with_inf[k].iloc[[4, 50, 700]] = [np.inf, -np.inf, np.inf]
        with_nan[k].iloc[[4, 50, 700]] = np.nan
        if as_object:
            with_inf[k] = with_inf[k].astype(object)
    got = B._x1MonoSuggest(with_inf, ys)
    assert got == B._x1MonoSuggest(with_nan, ys)
    assert got[0] == ("L+" if shape == "rise" else "Uu")
    assert B.MonoSuggest({k: v.to_frame() for k, v in with_inf.items()}, ys) == {"v": got}


def test_a_suggestion_leaves_no_cycles_of_its_library_fits():
    """The fits of a suggestion leave intermediate results in reference cycles, each with a copy of
    the design; a worker suggests for one variable after another, and the interpreter collects them
    seldom, so the suggestion frees them itself."""
    import gc

    def fit_leftovers():
        return sum(type(o).__name__ in ("_MinimalWLS", "Bunch") for o in gc.get_objects())

    xs, ys = _sets("bowl")
    enabled = gc.isenabled()
    gc.collect()
    before = fit_leftovers()
    gc.disable()  # the interpreter's own collections must not be what frees them
    try:
        got = B._x1MonoSuggest(xs, ys)
        after = fit_leftovers()
    finally:
        if enabled:
            gc.enable()
    assert got[:2] == ("Uu", 1)
    assert after == before
