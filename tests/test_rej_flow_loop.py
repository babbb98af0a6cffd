"""The reject synthesis, the reject-inference loop (with the step variants doubled) and step 11 of
the modelling flow."""

import contextlib
import io
import types
import weakref

import numpy as np
import pandas as pd
import pytest

import tavix
import tavix.RefusalFlow as RF
from tavix.RefusalFlow import CardRej
from tavix.ScoreCard import CardFlow

from test_rej_flow_helpers import event_probability, make_flow, reject_table, train_table

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
DEFAULT_WEIGHTS = ["__synSampleWeight", "__synFitWeight", "__synMeasureWeight"]


# ---------------------------------------------------------------- synthesis


def synthesized(flow):
    flow._syn_reject_train()
    return flow.datas["rejData"]["__synData"]


def test_blocks_targets_weights_and_labels(tmp_path):
    flow = make_flow(tmp_path)
    given = flow.datas["rejData"]["rej"].copy()
    table = synthesized(flow)
    n_t, n_r = len(train_table()), len(given)
    assert list(table.columns) == ["a", "b", "y"] + DEFAULT_WEIGHTS
    assert sorted(table.index) == list(range(n_t + 2 * n_r))
    assert list(table.index) != list(range(n_t + 2 * n_r))  # shuffled, labels kept
    ordered = table.sort_index()
    p = event_probability(flow.last_clf, flow.datas["rejData"]["rej"].pipe(
        lambda X: tavix.Bins.trans_woe_value(X, flow.last_optbins_stat_train, False)))
    train, unevent, event = ordered.iloc[:n_t], ordered.iloc[n_t:n_t + n_r], ordered.iloc[n_t + n_r:]
    assert train[["a", "b", "y"]].reset_index(drop=True).equals(train_table())
    assert (train[DEFAULT_WEIGHTS] == 1).all().all()
    for block, target, share in [(unevent, 0, 1 - p), (event, 1, p)]:
        assert block[["a", "b"]].to_numpy().tolist() == given[["a", "b"]].to_numpy().tolist()
        assert (block["y"] == target).all()
        for col in DEFAULT_WEIGHTS:
            assert np.allclose(block[col].to_numpy(), share)
    assert flow.datas["rejData"]["rej"].equals(given)


def test_the_shuffle_repeats_and_leaves_the_global_random_state_alone(tmp_path):
    flow = make_flow(tmp_path)
    np.random.seed(1)
    first = synthesized(flow).copy()
    state = np.random.get_state()[1].copy()
    np.random.seed(2)
    second = synthesized(flow)
    assert list(first.index) == list(second.index) and first.equals(second)
    np.random.seed(1)
    synthesized(flow)
    assert np.array_equal(np.random.get_state()[1], state)


def test_target_values_from_the_label_mapping(tmp_path):
    data = train_table().assign(y=lambda t: t["y"].map({1: "bad", 0: "good"}))
    flow = make_flow(tmp_path, datas={"modelData": {"train": data}, "rejData": {"rej": reject_table()}},
                     y_label={"event": "bad", "unevent": "good"})
    ordered = synthesized(flow).sort_index()
    assert ordered["y"].iloc[-6:].tolist() == ["good"] * 3 + ["bad"] * 3


@pytest.mark.parametrize("weights, reject_has, columns", [
    # a setting whose column neither data set holds: the default name
    (dict(sample_weight_col="absent", exclude_cols=["w"]), False, DEFAULT_WEIGHTS),
    # a training weight the reject set lacks: reject copies carry 1 - p and p under its name
    (dict(sample_weight_col="w"), False, ["w", "__synFitWeight", "__synMeasureWeight"]),
    # one column named by two settings occurs once
    (dict(sample_weight_col="w", fit_weight_col="w"), True, ["w", "__synMeasureWeight"]),
])
def test_weight_columns(tmp_path, weights, reject_has, columns):
    train = train_table().assign(w=2.0)
    rej = reject_table().assign(w=4.0) if reject_has else reject_table()
    flow = make_flow(tmp_path, datas={"modelData": {"train": train}, "rejData": {"rej": rej}}, **weights)
    ordered = synthesized(flow).sort_index()
    assert list(ordered.columns) == ["a", "b", "y"] + columns
    first = ordered[columns[0]].to_numpy()
    n = len(train)
    own = 2.0 if columns[0] == "w" else 1.0
    assert (first[:n] == own).all()
    reject_weight = 4.0 if reject_has else 1.0
    assert np.allclose(first[n:n + 3] + first[n + 3:], reject_weight)


def test_a_reject_weight_under_a_name_the_training_set_lacks_keeps_the_default(tmp_path):
    flow = make_flow(tmp_path, datas={"modelData": {"train": train_table()},
                                      "rejData": {"rej": reject_table().assign(w=4.0)}}, sample_weight_col="w")
    ordered = synthesized(flow).sort_index()
    assert list(ordered.columns) == ["a", "b", "y"] + DEFAULT_WEIGHTS
    assert np.allclose(ordered["__synSampleWeight"].iloc[-6:-3].to_numpy() + ordered["__synSampleWeight"].iloc[-3:], 4.0)
    assert flow._get_Xyw("rejData", "__synData")[2].name == "__synSampleWeight"


def test_variables_without_statistics_stay_but_are_not_scored(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(RF, "predict_proba", lambda est, X: seen.append(list(X.columns)) or np.full(len(X), 0.25))
    rej = reject_table().assign(c=[1.0, 2.0, 3.0], y=[1, 1, 1])
    flow = make_flow(tmp_path, datas={"modelData": {"train": train_table()}, "rejData": {"rej": rej}})
    ordered = synthesized(flow).sort_index()
    assert seen == [["a", "b"]]
    assert list(ordered.columns) == ["a", "b", "c", "y"] + DEFAULT_WEIGHTS
    assert ordered["c"].iloc[:len(train_table())].isna().all()
    assert ordered["y"].iloc[-6:].tolist() == [0, 0, 0, 1, 1, 1]  # the reject set's own target is ignored
    assert np.allclose(ordered["__synFitWeight"].iloc[-6:], [0.75] * 3 + [0.25] * 3)


@pytest.mark.parametrize("no_cores, used", [(1, "trans_woe_value"), (3, "trans_woe_value_mp")])
def test_process_count_chooses_the_transformation(tmp_path, monkeypatch, no_cores, used):
    calls = []
    for name in ("trans_woe_value", "trans_woe_value_mp"):
        monkeypatch.setattr(RF, name, lambda X, stat, sync, *cores, name=name: calls.append(
            (name, sync, cores)) or pd.DataFrame({"a": 0.0, "b": 0.0}, index=X.index))
    synthesized(make_flow(tmp_path, no_cores=no_cores))
    assert calls == [(used, False, () if no_cores == 1 else (no_cores,))]


def test_a_failure_leaves_the_earlier_table(tmp_path, monkeypatch):
    flow = make_flow(tmp_path)
    flow.datas["rejData"]["__synData"] = earlier = pd.DataFrame()

    def fail(est, X):
        raise ZeroDivisionError("model")

    monkeypatch.setattr(RF, "predict_proba", fail)
    with pytest.raises(ZeroDivisionError):
        flow._syn_reject_train()
    assert flow.datas["rejData"]["__synData"] is earlier


def test_base_features_restrict_both_sets(tmp_path):
    flow = make_flow(tmp_path, only_base_feas=True)
    flow.base_feas = ["a"]
    flow.last_optbins_stat_train = {"a": flow.last_optbins_stat_train["a"]}
    flow.last_clf = types.SimpleNamespace(estimator_=types.SimpleNamespace(
        params=pd.Series({"const": 0.0, "a": 1.0}), predict=lambda exog: np.full(len(exog), 0.5)))
    assert list(synthesized(flow).columns) == ["a", "y"] + DEFAULT_WEIGHTS


# ---------------------------------------------------------------- the loop, with the step variants doubled


class SharedLog(list):
    """A record that outlives the best-iteration snapshot: the deep copy shares it."""

    def __deepcopy__(self, memo):
        return self


class Scripted(CardRej):
    """A flow whose iteration steps are stand-ins: iteration k fits the model "m<k>" with statistics
    map {"a": k}; the model difference of iteration k is script[k - 1]."""

    def _syn_reject_train(self):
        self.log.append(("syn", self.last_clf))
        self.datas["rejData"]["__synData"] = "syn%d" % len(self.log_iterations())

    def log_iterations(self):
        return [e for e in self.log if e[0] == "syn"]

    def _step(name):
        def step(self):
            self.log.append((name,))
            if name == "do_model":
                k = len(self.log_iterations())
                self.clf = "m%d" % k
                self.optbins_stat = {"rejData": {"__synData": {"a": k, "gone": k}}}
        return step

    for _name in ("do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe", "do_filter",
                  "do_model", "do_card", "do_report", "do_dump"):
        locals()[_name] = _step(_name)
    del _name, _step


@pytest.fixture
def scripted(tmp_path, monkeypatch):
    woe_calls, diff_calls = [], []
    woe_inputs = []  # weak references to the tables handed to the transformation

    def transform(X, stat, sync):
        woe_calls.append(dict(stat))
        woe_inputs.append(weakref.ref(X))
        return X

    def run(script, cls=Scripted, **settings):
        it = iter(script)
        monkeypatch.setattr(RF, "trans_woe_value", transform)
        monkeypatch.setattr(RF, "diff", lambda best, new, Xr, Xl: diff_calls.append((best, new)) or next(it))
        nest = {"modelData": {"train": train_table()}, "rejData": {"rej": reject_table()}}
        flow = make_flow(tmp_path, datas=nest, cls=cls, **settings)
        flow.log = SharedLog()
        flow.last_optbins_stat_train = flow.rej_optbins_stat_train = {"a": 0, "b": 0}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            flow.start()
        return flow, nest, out.getvalue().splitlines(), woe_calls, diff_calls

    run.woe_inputs = woe_inputs
    return run


def iterations(lines):
    return [line for line in lines if line in {W["0184"] % k for k in range(1, 10)}]


def shown(a, b=None):
    """The texts of the differences a and b: str() of each rounded to the fewest significant
    digits, six at least, that show them differently when they differ."""
    for digits in range(6, 18):
        texts = [str(float("%.*g" % (digits, v))) for v in (a, a if b is None else b)]
        if b is None or a == b or texts[0] != texts[1]:
            return texts[0] if b is None else tuple(texts)


def comparisons(script, ran):
    """The line each iteration prints on what it measured, from the model differences alone: as
    measured, compared to 4 decimals."""
    best, best_raw, best_ite, stall, said = float("inf"), float("inf"), 0, 1, []
    for ite, raw in enumerate(script[:ran], 1):
        d = float(np.around(raw, 4))
        if d < best:
            said.append(W["0167_first"] % (ite, shown(raw)) if best_ite == 0
                        else W["0167"] % (ite, *shown(raw, best_raw), best_ite))
            best, best_raw, best_ite, stall = d, raw, ite, 1
        else:
            said.append(W["0169"] % (ite, shown(raw), stall) if np.isnan(d)
                        else W["0168_same" if d == best else "0168"] % (ite, *shown(raw, best_raw), best_ite, stall))
            stall += 1
    return said


@pytest.mark.parametrize("script, limit, ran, best, stop", [
    ([0.5, 0.4, 0.4, 0.45], None, 4, 2, "0185"),
    ([0.5, 0.6, 0.4, 0.7, 0.8], None, 5, 3, "0185"),
    ([0.5], 1, 1, 1, "0186"),
    ([0.5, 0.6, 0.7], 3, 3, 1, "0185"),          # stall and limit at once: the stall message only
    ([0.5, 0.6, 0.7], 0, 3, 1, "0185"),          # a limit no iteration number equals is no limit
    ([0.5, 0.6, 0.7], -1, 3, 1, "0185"),
    ([0.5, 0.4, 0.3, 0.2], 4, 4, 4, "0186"),
    ([0.50004, 0.50001, 0.9], None, 3, 1, "0185"),   # equal after rounding to 4 decimals
    ([float("nan"), 0.3, float("nan"), float("nan")], None, 4, 2, "0185"),
])
def test_stopping_rules_and_the_restored_iteration(scripted, script, limit, ran, best, stop):
    flow, nest, lines, _, _ = scripted(script, rej_iter_num=limit)
    assert len(iterations(lines)) == ran
    assert lines[-1] == W[stop] and W["0186" if stop == "0185" else "0185"] not in lines
    said = comparisons(script, ran)
    assert [line for line in lines if line in said] == said
    assert flow.clf == flow.rej_clf == "m%d" % best
    assert flow.rej_optbins_stat_train == {"a": best, "gone": best}
    assert flow.last_clf == ("m%d" % (best - 1) if best > 1 else flow.last_clf)
    assert flow.datas["rejData"]["__synData"] == "syn%d" % best
    assert nest["rejData"]["__synData"] == "syn%d" % ran and flow.datas is not nest
    assert [e[0] for e in flow.log[-3:]] == ["do_card", "do_report", "do_dump"]


@pytest.mark.parametrize("script, said", [
    # the same to 4 decimals, and within them a smaller difference: no improvement, as the line says
    ([3.12e-05, 3.05e-05], [("0167_first", 1, "3.12e-05"), ("0168_same", 2, "3.05e-05", "3.12e-05", 1, 1)]),
    # equal in their first six significant digits: shown with a seventh
    ([0.12345612, 0.12345641], [("0167_first", 1, "0.123456"), ("0168_same", 2, "0.1234564", "0.1234561", 1, 1)]),
    ([0.2, 0.1500004], [("0167_first", 1, "0.2"), ("0167", 2, "0.15", "0.2", 1)]),
    ([0.1, 0.35], [("0167_first", 1, "0.1"), ("0168", 2, "0.35", "0.1", 1, 1)]),
])
def test_model_differences_are_shown_with_the_digits_that_tell_them_apart(scripted, script, said):
    _, _, lines, _, _ = scripted(script, rej_iter_num=2)
    assert [line for line in lines if "on average" in line] == [W[key] % tuple(args) for key, *args in said]


def test_the_best_state_copy_holds_the_tables_the_loop_only_reads(scripted):
    """The loop never changes its starting tables in place, so the best-state copy keeps them
    themselves rather than a copy of every data set; what the loop replaces is copied."""
    flow, nest, _, _, _ = scripted([0.5, 0.4], rej_iter_num=2)
    assert flow.datas is not nest and flow.datas["rejData"] is not nest["rejData"]
    assert flow.datas["modelData"]["train"] is nest["modelData"]["train"]
    assert flow.datas["rejData"]["rej"] is nest["rejData"]["rej"]
    assert flow.datas["rejData"]["__synData"] == "syn2"


class ScriptedModels(Scripted):
    """Iterations that fit real objects, each logged."""

    def do_model(self):
        super().do_model()
        self.clf = {"model": self.clf}
        self.log.append(("fitted", self.clf))


def test_the_best_state_copy_holds_the_models_it_fitted(scripted):
    """Each iteration fits a new model and nothing changes it afterwards: the restored best state
    holds the fitted models themselves, not copies of them and their designs."""
    flow, _, _, _, _ = scripted([0.5, 0.4, 0.6, 0.7], cls=ScriptedModels)
    fitted = [e[1] for e in flow.log if e[0] == "fitted"]
    assert flow.clf is flow.rej_clf is fitted[1] and flow.last_clf is fitted[0]
    assert flow.clf == {"model": "m2"}


def test_one_iteration_in_order_with_its_messages(scripted):
    flow, _, lines, woe_calls, diff_calls = scripted([0.5], rej_iter_num=1)
    assert lines == [W["0184"] % 1, W["0167_first"] % (1, 0.5), W["0186"]]
    assert [e[0] for e in flow.log] == ["syn", "do_freq_bins", "do_fore_filter", "do_mono_suggest",
                                        "do_optim_bins", "do_woe", "do_filter", "do_model", "do_card", "do_report",
                                        "do_dump"]
    # previous map first, then best map; both the constructor's in the first iteration
    assert woe_calls == [{"a": 0, "b": 0}, {"a": 0, "b": 0}]
    # the restored state is the snapshot's: the constructor's model, held as it is
    assert diff_calls[0][1] == "m1" and flow.last_clf is flow.log[0][1]
    assert list(flow.last_clf.coef_.index) == ["a", "b"]


def test_each_synthesis_uses_the_model_before_it(scripted):
    flow, _, _, woe_calls, diff_calls = scripted([0.5, 0.6, 0.4, 0.7, 0.8])
    syn_models = [e[1] for e in flow.log if e[0] == "syn"]
    assert syn_models[1:] == ["m1", "m2", "m3", "m4"]
    assert [d[0] for d in diff_calls] == [syn_models[0], "m1", "m1", "m3", "m3"]
    # a variable of a map that the combined table lacks is left out
    assert woe_calls[2:4] == [{"a": 1}, {"a": 1}]


def test_the_combined_table_keeps_every_row_and_column(scripted, monkeypatch):
    seen = []
    flow, _, _, _, _ = scripted([0.5], rej_iter_num=1)
    monkeypatch.setattr(RF, "trans_woe_value", lambda X, stat, sync: seen.append(X) or X)
    monkeypatch.setattr(RF, "diff", lambda *a: 0.1)
    flow.log = []
    flow.datas["modelData"]["train"] = pd.DataFrame({"a": [1.0, 2.0], "y": [0, 1]}, index=[10, 11])
    flow.datas["rejData"]["rej"] = pd.DataFrame({"a": [3.0], "c": [9.0]}, index=[10])
    flow.rej_iter_num = 1
    with contextlib.redirect_stdout(io.StringIO()):
        flow.start()
    X = seen[0]
    assert list(X.index) == [10, 11, 10] and list(X.columns) == ["a", "c"] and X["c"].isna().sum() == 2


class ModelAfterTheDifference(Scripted):
    """Fails a model fit that runs while a table stacked for an earlier model difference is alive."""

    stacked = []

    def do_model(self):
        assert [ref for ref in self.stacked if ref() is not None] == []
        super().do_model()


def test_the_table_stacked_for_the_difference_is_gone_before_the_next_model(scripted):
    """The training and reject rows are stacked for each difference and dropped after it, so the
    next iteration's fit does not run beside a table as long as the synthesized one."""
    ModelAfterTheDifference.stacked = scripted.woe_inputs
    flow, _, lines, _, _ = scripted([0.5, 0.4, 0.3], cls=ModelAfterTheDifference, rej_iter_num=3)
    assert len(iterations(lines)) == 3 and len(scripted.woe_inputs) == 6


def test_multi_process_transformation_when_cores_are_not_one(scripted, monkeypatch):
    calls = []
    monkeypatch.setattr(RF, "trans_woe_value_mp", lambda X, stat, sync, cores: calls.append((sync, cores)) or X)
    scripted([0.5], rej_iter_num=1, no_cores=2)
    assert calls == [(False, 2), (False, 2)]


def test_no_iteration_with_a_finite_difference_is_an_error(scripted):
    with pytest.raises(ValueError) as info:
        scripted([float("inf"), float("nan")])
    assert str(info.value) == W["1301"] % 2


# ---------------------------------------------------------------- step 11 of the modelling flow


class Recorder:
    made = []

    def __init__(self, *args, **kw):
        self.args, self.kw, self.calls = args, kw, []
        Recorder.made.append(self)

    def start(self):
        self.calls.append(("start", self.flow_backfill()))

    def load(self):
        self.calls.append(("load", self.flow_backfill()))

    def flow_backfill(self):
        return getattr(Recorder.flow, "backfill", None) is self


@pytest.fixture
def bare_flow(monkeypatch):
    monkeypatch.setattr(RF, "CardRej", Recorder)
    Recorder.made = []
    flow = CardFlow.__new__(CardFlow)
    flow.clf, flow.train_data_name = "model", "train"
    flow.optbins_stat = {"modelData": {"train": "train stat"}}
    flow.datas = {"modelData": {}, "rejData": {"reject": "reject table"}}
    flow.reject_train_data_name = "reject"
    flow.insts = {"y": "status", "no_cores": 1}
    Recorder.flow = flow
    return flow


@pytest.mark.parametrize("bounds, message, call", [
    ((1, 10), None, None),
    ((1, 11), "0165", "start"),
    ((12, 12), "0164", "load"),
    ((11.5, 11.5), "0164", "load"),
])
def test_reject_step(bare_flow, capsys, bounds, message, call):
    bare_flow.start_step, bare_flow.end_step = bounds
    assert bare_flow.do_reject() is None
    out = capsys.readouterr().out.splitlines()
    if message is None:
        assert out == [] and Recorder.made == [] and not hasattr(bare_flow, "backfill")
        return
    assert out == [W[message] % 11]
    (made,) = Recorder.made
    assert bare_flow.backfill is made and made.calls == [(call, True)]
    assert made.args[0] == "model" and made.args[1] == "train stat" and made.args[2] is bare_flow.datas
    # the settings as they stand: the snapshot's, and the settings of the table the flow holds besides
    assert made.kw == {"y": "status", "no_cores": 1, "train_data_name": "train", "reject_train_data_name": "reject"}


@pytest.mark.parametrize("bounds, call", [((1, 11), "start"), ((12, 12), "load")])
@pytest.mark.parametrize("fails", [False, True])
def test_reject_step_gives_the_data_sets_back_as_they_were(bare_flow, monkeypatch, bounds, call, fails):
    """Whatever the reject flow writes into the shared nest leaves it again, also when it fails; a
    flow that reads its results back keeps them in a nest of its own."""
    def run(self):
        self.datas = self.args[2]
        self.datas["rejData"]["__synData"] = "syn"
        self.datas["extra"] = {}
        if fails:
            raise RuntimeError("stop")

    monkeypatch.setattr(Recorder, call, run)
    bare_flow.start_step, bare_flow.end_step = bounds
    per_use = bare_flow.datas["rejData"]
    failure = pytest.raises(RuntimeError) if fails else contextlib.nullcontext()
    with contextlib.redirect_stdout(io.StringIO()), failure:
        bare_flow.do_reject()
    assert bare_flow.datas == {"modelData": {}, "rejData": {"reject": "reject table"}}
    assert bare_flow.datas["rejData"] is per_use
    if not fails and call == "load":
        assert bare_flow.backfill.datas["rejData"] == {"reject": "reject table", "__synData": "syn"}


@pytest.mark.parametrize("name, datas, text", [
    (None, {"modelData": {}, "rejData": {"reject": 1}}, "reject_train_data_name is not set"),
    ("reject", {"modelData": {}}, "The reject data are not loaded"),
])
def test_reject_step_without_its_data_set_fails_before_building(bare_flow, name, datas, text):
    bare_flow.start_step, bare_flow.end_step = 1, 11
    bare_flow.reject_train_data_name, bare_flow.datas = name, datas
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError, match=text):
        bare_flow.do_reject()
    assert Recorder.made == []


def test_reject_step_needs_a_settings_mapping(bare_flow):
    bare_flow.start_step, bare_flow.end_step = 1, 11
    bare_flow.insts = None
    with pytest.raises(TypeError, match="mapping"):
        bare_flow.do_reject()


class _Cycle:
    """Stands in for a library fit's intermediate result: it refers to itself, so only a garbage
    collection frees it (and the arrays it holds)."""

    def __init__(self):
        self.me = self


class CyclesOfTheFits(Scripted):
    """Each model step leaves a cycle behind, as the library fits do; each synthesis notes which of
    the earlier ones are still alive."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.left = []

    def _syn_reject_train(self):
        self.log.append(("alive", [r() is not None for r in self.left]))
        super()._syn_reject_train()

    def do_model(self):
        super().do_model()
        self.left.append(weakref.ref(_Cycle()))


def test_an_iteration_keeps_no_cycle_of_its_fits_into_the_next(scripted):
    """The interpreter collects its older objects ever more seldom: what an iteration's fits leave
    in cycles would otherwise pile up from one iteration to the next."""
    import gc

    enabled = gc.isenabled()
    gc.disable()  # the interpreter's own collections must not be what frees them
    try:
        flow, _, _, _, _ = scripted([0.5, 0.4, 0.3, 0.6], cls=CyclesOfTheFits, rej_iter_num=4)
    finally:
        if enabled:
            gc.enable()
    alive = [e[1] for e in flow.log if e[0] == "alive"]
    assert alive == [[], [False], [False, False], [False, False, False]]
