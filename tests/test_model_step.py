"""Step 8 of the modelling flow: the stepwise model on the training WOE table and the merge of its
outcome into the filter results."""

import contextlib
import io
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import tavix
import tavix.Pathfit
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording


def _tables(n, seed, with_target=True):
    rng = np.random.default_rng(seed)
    woe = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x1", "x2", "x3"], index=np.arange(100, 100 + n))
    logit = 1.5 * woe["x1"] - 1.0 * woe["x2"]
    data = woe.copy()
    if with_target:
        data["bad"] = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "b", "g")
    data["w"] = 1.0 + rng.random(n)
    return data, woe


def make_flow(work_space, **extra):
    """A flow holding step 1 to 7 results of a small model data set, built without the constructor."""
    train, train_woe = _tables(300, 1)
    flow = object.__new__(CardFlow)
    flow.__dict__.update(
        work_space=str(work_space), start_step=1, end_step=10, datas={"modelData": {"train": train}},
        woes={"modelData": {"train": train_woe}}, train_data_name="train", y="bad",
        y_label={"event": "b", "unevent": "g"}, fit_weight_col=None, measure_weight_col=None, measure_data_name=None,
        filtered_cols={}, used_cols={}, user_save=None, user_set=None, measure_index="roc_auc", measure_frac=None,
        pvalue_max=0.05, vif_max=3, corr_max=0.7, coef_sign={}, default_coef_sign=None, X_group_format=None,
        cnt_in_group={}, default_cnt_in_group=None, fea_cnt=15)
    flow.__dict__.update(extra)
    return flow


def run(flow, method="do_model"):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        getattr(flow, method)()
    return out.getvalue()


class RecordingReg:
    """Stands in for Pathfit.LogisticReg: records how it is built and fitted; its outcome is set
    by the test through `outcome` (left-out variables, model variables)."""

    outcome = (["x3"], ["x1", "x2"])
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        RecordingReg.made.append(self)

    def fit(self, X, y, **kwargs):
        self.X, self.y, self.fit_kwargs = X, y, kwargs
        left_out, model = RecordingReg.outcome
        self.del_reasons = pd.Series([["reason"]] * len(left_out), index=left_out, dtype=object)
        self.in_vars = list(model)
        return self


@pytest.fixture
def recording(monkeypatch):
    RecordingReg.made = []
    RecordingReg.outcome = (["x3"], ["x1", "x2"])
    monkeypatch.setattr(tavix.Pathfit, "LogisticReg", RecordingReg)
    return RecordingReg


def test_fit_saves_the_model_and_merges_its_outcome(tmp_path):
    flow = make_flow(tmp_path, filtered_cols={"x3": "IV < 0.02[train]"}, used_cols={"x2": "forced"},
                     user_save=["x2"])
    printed = run(flow)
    assert printed.splitlines()[0] == W["0024"] % 8
    clf = flow.clf
    assert isinstance(clf, tavix.Pathfit.LogisticReg)
    assert set(clf.in_vars) == {"x1", "x2"} and "x3" not in clf.coef_.index  # filtered out before the fit
    with open(tmp_path / "8_model.pkl", "rb") as fh:
        saved = pickle.load(fh)
    assert list(saved.in_vars) == list(clf.in_vars)
    assert os.path.exists(tmp_path / "8_reg_mstep.xlsx")
    assert flow.used_cols == {"x2": "forced", "x1": W["2023"]}
    assert flow.filtered_cols == {"x3": "IV < 0.02[train]"}


def test_a_copied_column_is_turned_down_and_the_step_goes_on(tmp_path):
    """A variable and its copy (or its rank, or the same amount in other units: the same bins) have
    one WOE column; under the flow's default of no correlation limit the copy is turned down with
    the reason naming its original, and the step saves its model and workbook as ever."""
    flow = make_flow(tmp_path, corr_max=None, user_save=[], user_set=[])
    for table in (flow.datas["modelData"]["train"], flow.woes["modelData"]["train"]):
        table.insert(0, "x1_copy", table["x1"])  # ahead of x1, which wins their tie
    run(flow)
    clf = flow.clf
    assert "x1" in clf.in_vars and "x1_copy" not in clf.in_vars
    assert clf.del_reasons["x1_copy"] == [W["0156"] % "x1"]
    assert "x1_copy" in flow.filtered_cols and os.path.exists(tmp_path / "8_reg_mstep.xlsx")


# None is no limit and no list of variables, as the instruction file, a keyword or an assigned
# setting gives it: the same model as the loosest limit or an empty list (user_save None made the
# regression fail on a list of forced variables that was none).
@pytest.mark.parametrize("none, loosest", [
    (dict(pvalue_max=None), dict(pvalue_max=1)), (dict(vif_max=None), dict(vif_max=1e9)),
    (dict(corr_max=None), dict(corr_max=1)), (dict(user_set=None), dict(user_set=[])),
    (dict(user_save=None), dict(user_save=[])),
], ids=lambda setting: next(iter(setting)))
def test_none_switches_a_limit_off_and_names_no_variable(tmp_path, none, loosest):
    models = []
    for name, setting in (("none", none), ("loosest", loosest)):
        flow = make_flow(tmp_path / name, **{"user_save": [], "user_set": [], **setting})
        os.makedirs(flow.work_space)
        run(flow)
        models.append(flow.clf)
    assert list(models[0].in_vars) == list(models[1].in_vars) and len(models[0].in_vars) >= 2
    assert models[0].estimator_.params.equals(models[1].estimator_.params)
    assert models[0].del_reasons.to_dict() == models[1].del_reasons.to_dict()


def test_regression_gets_the_settings_and_training_inputs(tmp_path, recording):
    sign, groups = {"x1": 1}, {"g": 2}
    flow = make_flow(tmp_path, filtered_cols={"x2": "r"}, coef_sign=sign, cnt_in_group=groups, user_save=["x1"],
                     user_set=[], measure_frac=0.3, fea_cnt=4, fit_weight_col="w", measure_index="ks")
    run(flow)
    reg = recording.made[0]
    assert list(reg.kwargs) == ["y_label", "user_save_cols", "user_set_cols", "measure", "measure_frac", "pvalue_max",
                                "vif_max", "corr_max", "coef_sign", "default_coef_sign", "X_group_format",
                                "cnt_in_group", "default_cnt_in_group", "fea_cnt", "results_save"]
    assert reg.kwargs["coef_sign"] is sign and reg.kwargs["cnt_in_group"] is groups  # completed in place
    assert reg.kwargs["measure"] == "ks" and reg.kwargs["fea_cnt"] == 4 and reg.kwargs["user_set_cols"] == []
    assert reg.kwargs["results_save"] == str(tmp_path) + "/8_reg_mstep.xlsx"
    train = flow.datas["modelData"]["train"]
    assert list(reg.X.columns) == ["x1", "x3"] and reg.X.index.equals(train.index)
    assert reg.y.equals(train["bad"])
    assert list(reg.fit_kwargs) == ["sample_weight", "X_val", "y_val", "sample_weight_val"]
    assert reg.fit_kwargs["sample_weight"].equals(train["w"])
    assert reg.fit_kwargs["X_val"] is None and reg.fit_kwargs["y_val"] is None
    assert reg.fit_kwargs["sample_weight_val"] is None
    assert flow.clf is reg


# pandas before copy-on-write warns of the writes into a selection of columns, which is what is tested
@pytest.mark.filterwarnings(r"ignore:\s*A value is trying to be set on a copy of a slice from a DataFrame")
@pytest.mark.parametrize("filtered", [{"x2": "r"}, {}, {"x1": "r", "x3": "r"}])
def test_regression_table_is_the_kept_columns_and_its_writes_stay_its_own(tmp_path, recording, monkeypatch, filtered):
    """The regression gets the WOE table's kept columns as woe[kept] gives them (where tables copy
    on write, on the WOE table's own memory); a regression that writes into its table (a user's)
    changes nothing of the WOE table."""
    recorded_fit = RecordingReg.fit

    def writing_fit(self, X, y, **kwargs):
        expected = woe[[c for c in woe.columns if c not in filtered]]
        pd.testing.assert_frame_equal(X, expected)
        assert list(X.columns) == list(expected.columns) and X.columns.dtype == expected.columns.dtype
        X.iloc[0, 0] = 99.0
        X[X.columns[-1]] = 0.0
        return recorded_fit(self, X, y, **kwargs)

    monkeypatch.setattr(RecordingReg, "fit", writing_fit)
    flow = make_flow(tmp_path, filtered_cols=dict(filtered))
    woe = flow.woes["modelData"]["train"]
    before = woe.copy()
    run(flow)
    pd.testing.assert_frame_equal(woe, before)


def test_training_rows_follow_the_data_table_and_measure_weight_is_taken_by_label(tmp_path, recording):
    flow = make_flow(tmp_path, measure_weight_col="w")
    woe = flow.woes["modelData"]["train"]
    flow.woes["modelData"]["train"] = woe.iloc[::-1]  # the WOE table in another row order
    run(flow)
    reg = recording.made[0]
    train = flow.datas["modelData"]["train"]
    assert reg.X.index.equals(train.index)
    assert reg.fit_kwargs["sample_weight_val"].equals(train["w"])


def _add(flow, use, name, seed, with_target=True, with_woe=True):
    data, woe = _tables(80, seed, with_target)
    flow.datas.setdefault(use, {})[name] = data
    if with_woe:
        flow.woes.setdefault(use, {})[name] = woe
    return data


@pytest.mark.parametrize("where, expected_use", [
    ([("perfData", True), ("ootData", True)], "ootData"),      # the last data use holding the name wins
    ([("perfData", True)], "perfData"),
    ([("modelData", True), ("psiData", True)], "psiData"),
])
def test_validation_data_set_is_the_last_of_its_name(tmp_path, recording, where, expected_use):
    flow = make_flow(tmp_path, measure_data_name="val", measure_weight_col="w", filtered_cols={"x1": "r"})
    added = {use: _add(flow, use, "val", seed) for seed, (use, _) in enumerate(where, start=5)}
    _add(flow, "ootData", "other", 9)
    run(flow)
    kw = recording.made[0].fit_kwargs
    expected = added[expected_use]
    assert kw["y_val"].equals(expected["bad"])
    assert kw["sample_weight_val"].equals(expected["w"])
    assert list(kw["X_val"].columns) == ["x2", "x3"] and kw["X_val"].index.equals(expected.index)


def test_training_data_set_can_be_its_own_validation_set(tmp_path, recording):
    flow = make_flow(tmp_path, measure_data_name="train")
    run(flow)
    kw = recording.made[0].fit_kwargs
    train = flow.datas["modelData"]["train"]
    assert kw["y_val"].equals(train["bad"]) and kw["X_val"].equals(flow.woes["modelData"]["train"])


def test_unknown_validation_name_fits_nothing(tmp_path, recording):
    flow = make_flow(tmp_path, measure_data_name="nowhere", clf="before")
    with pytest.raises(ValueError) as info:
        run(flow)
    assert str(info.value) == W["1030"] % "nowhere"
    assert recording.made == [] and flow.clf == "before"
    assert not os.path.exists(tmp_path / "8_model.pkl")


def _note_case(flow, case):
    if case == "fit weight":
        flow.fit_weight_col = "nope"
        return KeyError, W["1025"] % ("modelData", "nope")
    if case == "train measure weight":
        flow.measure_weight_col = "nope"
        return KeyError, W["1026"] % ("train", "nope")
    flow.measure_data_name = "val"
    if case == "validation target":
        _add(flow, "perfData", "val", 3)
        _add(flow, "rejData", "val", 4, with_target=False)  # a later use without the target ends the step
        return KeyError, W["1027"] % ("rejData", "val", "bad")
    if case == "validation woe":
        _add(flow, "ootData", "val", 3, with_woe=False)
        return KeyError, W["1028"] % ("ootData", "val")
    flow.measure_weight_col = "nope"
    _add(flow, "ootData", "val", 3)
    return KeyError, W["1029"] % ("ootData", "val", "nope")


@pytest.mark.parametrize("case", ["fit weight", "train measure weight", "validation target", "validation woe",
                                  "validation measure weight"])
def test_guarded_reads_name_what_failed(tmp_path, recording, case):
    flow = make_flow(tmp_path)
    kind, note = _note_case(flow, case)
    with pytest.raises(kind) as info:
        run(flow)
    assert info.value.__notes__ == [note]
    assert recording.made == []


def test_merge_appends_to_reasons_and_keeps_used_texts(tmp_path, recording):
    recording.outcome = (["x3", "x2"], ["x1"])
    flow = make_flow(tmp_path, filtered_cols={"x3": "old"}, used_cols={"x1": "fixed by user"})
    flow.woes["modelData"]["train"]["x4"] = 0.0
    flow.filtered_cols["x4"] = "IV"
    run(flow)
    assert flow.filtered_cols == {"x3": "old\n" + W["2022"], "x4": "IV", "x2": W["2022"]}
    assert flow.used_cols == {"x1": "fixed by user"}
    # the saved model does not carry the merge; running again appends a second line
    run(flow)
    assert flow.filtered_cols["x2"] == W["2022"] + "\n" + W["2022"]


def test_fixed_variable_list_leaves_reasons_alone(tmp_path, recording):
    recording.outcome = (["x3"], ["x1", "x2"])
    flow = make_flow(tmp_path, user_set=["x1", "x2"], used_cols={"x1": "fixed"})
    run(flow)
    assert flow.filtered_cols == {}
    assert flow.used_cols == {"x1": "fixed", "x2": W["2023"]}


def test_step_bounds(tmp_path, recording):
    flow = make_flow(tmp_path)
    run(flow)
    saved = flow.clf
    # end_step below 8: nothing at all
    flow.__dict__.update(end_step=7, clf="kept")
    assert run(flow) == "" and flow.clf == "kept"
    # start_step above 8: the saved model is read and merged; data and WOE tables are not touched
    fresh = make_flow(tmp_path, start_step=9, used_cols={"x2": "forced"})
    del fresh.datas, fresh.woes
    assert run(fresh) == W["0128"] % 8 + "\n"
    assert list(fresh.clf.in_vars) == list(saved.in_vars) and len(recording.made) == 1
    assert fresh.used_cols == {"x2": "forced", "x1": W["2023"]}
    assert fresh.filtered_cols == {"x3": W["2022"]}


def test_load_without_result_file(tmp_path):
    flow = make_flow(tmp_path / "empty", start_step=8.5, end_step=8.5, clf="kept")
    with pytest.raises(FileNotFoundError):
        run(flow)
    assert flow.clf == "kept" and flow.used_cols == {}


def test_no_candidate_left_is_refused_and_the_saved_model_stays(tmp_path, recording):
    flow = make_flow(tmp_path)
    run(flow)
    saved = tmp_path / "8_model.pkl"
    before = (saved.read_bytes(), os.stat(saved).st_mtime_ns)
    model = flow.clf
    flow.filtered_cols = {"x1": "IV < 0.02 [train]", "x2": "IV < 0.02 [train]\nPSI > 0.1 [oot]",
                          "x3": "[fore]missing rate > 0.95 [train]\nIV < 0.02 [train]"}
    flow.used_cols = {}
    with pytest.raises(ValueError) as caught:
        run(flow)
    assert str(caught.value) == (
        "Step 8 has no variable to fit: the filters left out all 3 variables of the training data set train "
        "(IV < 0.02 [train]: 3 variables; PSI > 0.1 [oot]: 1 variables; [fore]missing rate > 0.95 [train]: "
        "1 variables). Loosen the thresholds of filters or fore_filters, or keep variables with user_save; the "
        "saved model of the last run stays as it was.")
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before and flow.clf is model
    assert flow.used_cols == {}


def _stat(events, unevents):
    return pd.DataFrame({W["Bins"]: ["[0,1)", "[1,2]"][:len(events)], W["Event"]: events, W["Unevent"]: unevents})


@pytest.mark.parametrize("tables, named", [
    ({"x1": _stat([5.0, 0.0], [50.0, 40.0]), "x2": _stat([5.0, 3.0], [50.0, 40.0])}, "x1"),
    ({"x1": _stat([5.0, 3.0], [50.0, 40.0]), "x3": _stat([5.0, 3.0], [0.0, 40.0])}, "x3"),
    ({"x1": _stat([5.0, 3.0], [50.0, 40.0])}, None),
])
def test_fits_that_do_not_converge_name_the_candidates_with_a_bin_of_one_class(tmp_path, recording, monkeypatch,
                                                                               tables, named):
    from statsmodels.tools.sm_exceptions import ConvergenceWarning
    import warnings

    plain_fit = RecordingReg.fit

    def warning_fit(self, X, y, **kwargs):
        for _ in range(3):
            warnings.warn("did not converge", ConvergenceWarning)
        return plain_fit(self, X, y, **kwargs)

    monkeypatch.setattr(RecordingReg, "fit", warning_fit)
    flow = make_flow(tmp_path, optbins_stat={"modelData": {"train": tables}})
    lines = run(flow).splitlines()
    if named is None:
        assert W["1668"] % ("train", 3) in lines
    else:
        assert W["3110"] % ("train", 3, named) in lines
