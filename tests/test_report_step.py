"""Step 10 of the modelling flow: the prediction map, its result file and the report workbook's
sheets, in order, through the Report writers."""

import contextlib
import io
import os
import pickle

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Index
import tavix.ScoreCard as SC
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")

REAL_GET_X_SCORE = SC.get_X_score
W = tavix.wording


def _stats(labels, woe):
    t = pd.DataFrame({W["Bins"]: labels, W["Distribution"]: 1 / len(labels), W["Event rate"]: 0.1, "woe": woe,
                      "IV": 0.01})
    t.index = range(1, len(labels) + 1)
    return t


def _eventproba(labels, **rates):
    t = pd.DataFrame(rates, index=pd.Index(labels, name=W["Bins"]))
    return t


class FittedDouble:
    """What the report reads of a fitted stepwise model."""

    def __init__(self, in_vars):
        self.in_vars = list(in_vars)
        self.coef = pd.DataFrame({"Coef.": [0.1] + [1.0] * len(in_vars),
                                  "Standardized Coefficients": [np.nan] + [0.5 + i for i in range(len(in_vars))]},
                                 index=["const"] + self.in_vars)


def make_flow(work_space, **extra):
    rng = np.random.default_rng(3)

    def table(n, target=True):
        t = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "w": 1.0 + rng.random(n)},
                         index=np.arange(10, 10 + n))
        if target:
            t["bad"] = np.where(rng.random(n) < 0.3, "b", "g")
        return t

    datas = {"modelData": {"train": table(60), "test": table(40)}, "rejData": {"rej": table(30, target=False)}}
    woes = {use: {n: t[["x1", "x2"]] * 0.5 for n, t in sets.items()} for use, sets in datas.items()}
    stats = {use: {n: {"x1": _stats(["[-inf,0.0)", "[0.0,inf)"], [0.4, -0.4]),
                       "x2": _stats([["[-inf,-1.0)", "[1.0,inf)"], "[-1.0,1.0)"], [0.2, -0.1])}
                   for n in sets} for use, sets in datas.items()}
    card = {"x1": pd.DataFrame({W["Bins"]: ["[-inf,0.0)", "[0.0,inf)"], W["Points"]: [10.0, 20.0]}, index=[1, 2])}
    flow = object.__new__(CardFlow)
    flow.__dict__.update(
        work_space=str(work_space), model_name="demo", start_step=1, end_step=10, datas=datas, woes=woes,
        not_X_cols=["bad", "w"], y="bad", y_label={"event": "b", "unevent": "g"}, sample_weight_col="w",
        fit_weight_col=None, measure_weight_col=None, order_cate_vars={}, unorder_cate_vars={},
        y_stat_group_cols=None, var_describe_file_path=None, mono_suggest=True, mono={"x1": "L"}, default_mono="N",
        mono_suggests={"x1": ("Uu", 1, 2.5), "x2": ("L+", 1)},
        mono_suggests_eventproba={"x1": _eventproba(["a1", "a2"], train=[0.1, 0.2], test=[0.15, 0.25]),
                                  "x2": _eventproba(["b1"], test=[0.3], oot=[0.4])},
        col_indices={"IV": pd.Series({"x1": 0.3, "x2": 0.2})}, filtered_cols={"x3": "IV"}, used_cols={"x1": "kept"},
        filters_middle_data={}, train_data_name="train", no_cores=1, base_points=600, base_event_rate=0.05, pdo=20,
        optbins_stat=stats, freqbins_stat=stats, clf=FittedDouble(["x1"]), card=card, score_interval_cut_by=None,
        score_interval_cnt=10, fine_score_interval_cnt=None, fine_head=None, show_lift=[1, 5, 10],
        score_reverse=False)
    flow.__dict__.update(extra)
    return flow


def run(flow):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow.do_report()
    return out.getvalue().splitlines()


def score_double(card, X, cores=None, err_handle=np.min):
    points = X[[c for c in X.columns if c in card]] * 10
    return points, points.sum(axis=1)


class Recorder:
    """Replaces the Report writers, the scorer, repList and VIF by recording doubles."""

    def __init__(self, monkeypatch):
        self.calls = []
        for name in ("write_y_stat", "write_feature_select", "write_card", "write_performance", "write_reg",
                     "bfy_df_like_excel_one"):
            monkeypatch.setattr(SC, name, self._recording(name), raising=False)
        monkeypatch.setattr(SC, "merge_desc", self._merge_desc, raising=False)
        monkeypatch.setattr(SC, "get_X_score", self._score, raising=False)
        monkeypatch.setattr(SC, "repList", lambda x: "|".join(x) if isinstance(x, list) else x, raising=False)
        monkeypatch.setattr(tavix.Index, "VIF", self._vif)

    def _recording(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == "bfy_df_like_excel_one":  # the writer needs at least one sheet to close
                writer = args[1]
                if not writer.book.sheetnames:
                    writer.book.create_sheet("s")
        return call

    def _merge_desc(self, table, path, **kwargs):
        self.calls.append(("merge_desc", (table, path), kwargs))
        return table.assign(desc="d"), {}

    def _score(self, card, X, cores=None):
        self.calls.append(("get_X_score", (card, X), {"cores": cores}))
        return score_double(card, X)

    def _vif(self, X):
        self.calls.append(("VIF", (X,), {}))
        return pd.DataFrame({"VIF Factor": 1.0}, index=X.columns)

    def names(self):
        return [c[0] for c in self.calls]

    def of(self, name):
        return [c for c in self.calls if c[0] == name]


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


def test_blocks_run_in_order_with_their_arguments(tmp_path, rec):
    flow = make_flow(tmp_path)
    lines = run(flow)
    report_path = str(tmp_path) + "/demo_Report.xlsx"
    assert lines == [W["0032"] % 10, W["0138"] % report_path]
    assert os.path.exists(report_path)
    assert rec.names() == (["write_y_stat", "bfy_df_like_excel_one", "write_feature_select", "write_card"]
                           + ["get_X_score"] * 3 + ["write_performance", "write_reg", "VIF", "bfy_df_like_excel_one",
                                                    "merge_desc", "bfy_df_like_excel_one"]
                           + ["merge_desc", "bfy_df_like_excel_one"] * 6)

    _, args, kw = rec.of("write_y_stat")[0]
    assert args == (flow.datas,) and args[0] is flow.datas
    writer = kw.pop("writer")
    assert kw == {"y_stat_group_cols": None, "weight_col": "w", "y_col": "bad", "y_label": flow.y_label}
    _, args, kw = rec.of("write_feature_select")[0]
    assert [a is b for a, b in zip(args, (flow.col_indices, flow.filtered_cols, flow.used_cols,
                                          flow.filters_middle_data))] == [True] * 4
    assert kw == {"var_describe_file_path": None, "writer": writer}
    _, args, kw = rec.of("write_card")[0]
    assert kw == {} and len(args) == 8 and args[0] is flow.card and args[1:4] == (600, 0.05, 20)
    assert args[4] is flow.optbins_stat["modelData"]["train"]
    assert args[5].equals(flow.clf.coef["Standardized Coefficients"]) and args[6] is None and args[7] is writer
    for (_, (card, X), kw), (use, name) in zip(rec.of("get_X_score"),
                                                [("modelData", "train"), ("modelData", "test"), ("rejData", "rej")]):
        assert card is flow.card and kw == {"cores": 1}
        assert list(X.columns) == ["x1", "x2"] and X.index.equals(flow.datas[use][name].index)

    _, args, kw = rec.of("write_performance")[0]
    assert list(args[0]) == ["train(modelData)", "test(modelData)"]  # no target, no performance
    assert args[1:] == (flow.y_label, None, 0.1, None, None, [1, 5, 10])
    assert kw == {"score_reverse": False, "writer": writer}
    assert rec.of("write_reg")[0][1:] == ((flow.clf, None), {"writer": writer})

    bfy = rec.of("bfy_df_like_excel_one")
    corr_table = bfy[1][1][0]
    assert bfy[1][1][1:] == (writer, W["Correlation coefficient"])
    assert bfy[1][2] == {"row_num": 2, "col_num": 2, "color_gradient_sep": False}
    assert corr_table.index.name == W["Correlation coefficient"] and list(corr_table.columns) == ["x1"]
    assert list(rec.of("VIF")[0][1][0].columns) == ["x1"]
    assert rec.of("merge_desc")[0][2] == {}
    assert bfy[2][1][1:] == (writer, "VIF") and bfy[2][2] == {"row_num": 2, "col_num": 2}
    assert "desc" in bfy[2][1][0].columns


def test_prediction_map_and_its_result_file(tmp_path, rec):
    flow = make_flow(tmp_path, preds={"old": 1})
    run(flow)
    assert list(flow.preds) == ["train(modelData)", "test(modelData)", "rej(rejData)"]
    y, total, w = flow.preds["train(modelData)"]
    train = flow.datas["modelData"]["train"]
    assert y.equals(train["bad"]) and w.equals(train["w"])
    assert np.allclose(total, train["x1"] * 10)
    y, total, w = flow.preds["rej(rejData)"]
    assert y is None and len(total) == 30
    with open(tmp_path / "10_preds.pkl", "rb") as fh:
        saved = pickle.load(fh)
    assert list(saved) == list(flow.preds)
    pd.testing.assert_series_equal(saved["test(modelData)"][1], flow.preds["test(modelData)"][1])


def test_same_name_under_two_uses_gets_two_entries(tmp_path, rec):
    flow = make_flow(tmp_path)
    flow.datas["ootData"] = {"train": flow.datas["modelData"]["test"]}
    flow.woes["ootData"] = {"train": flow.woes["modelData"]["test"]}
    flow.freqbins_stat = flow.optbins_stat = {"modelData": {"train": flow.optbins_stat["modelData"]["train"]}}
    run(flow)
    assert list(flow.preds) == ["train(modelData)", "test(modelData)", "rej(rejData)", "train(ootData)"]


def test_a_data_set_without_any_value_of_a_model_variable_is_named(tmp_path, rec):
    flow = make_flow(tmp_path)
    oot = flow.datas["modelData"]["test"].assign(x1=np.nan, x2=np.nan)
    flow.datas["ootData"] = {"oot": oot}
    flow.woes["ootData"] = {"oot": flow.woes["modelData"]["test"]}
    flow.freqbins_stat = flow.optbins_stat = {"modelData": {"train": flow.optbins_stat["modelData"]["train"]}}
    lines = run(flow)
    # x2 is no model variable: only x1 is named, once, with its data set
    assert [line for line in lines if "x1" in line or "x2" in line] == [W["1531"] % ("oot(ootData)", "x1")]


def _suggestion_table(rec):
    first = rec.of("bfy_df_like_excel_one")[0]
    assert first[1][2] == W["Suggested monotonicity"]
    return first


@pytest.mark.parametrize("suggestion, shown", [
    (("Uu", 1, 3.141), "Uu[3.14]"),
    (("Un", -1, -0.5), "Un[-0.50]"),
    (("Uu", 1, 2.5), "Uu[2.50]"),
    (("L+", 1), "L+"),
    (("L-", -1), "L-"),
    (("Unorder cate", None), "Unorder cate"),
    (("No fit for this variable", None), "No fit for this variable"),
    (None, ""),  # a flat fit has no shape to show
])
def test_suggestion_texts(tmp_path, rec, suggestion, shown):
    flow = make_flow(tmp_path, mono_suggests={"x1": suggestion, "x2": ("L+", 1)})
    run(flow)
    table = _suggestion_table(rec)[1][0]
    texts = table.index.get_level_values(W["Suggested monotonicity"])
    assert list(texts) == [shown, shown, "L+"]


def test_suggestion_sheet_layout(tmp_path, rec):
    flow = make_flow(tmp_path, mono={"x1": "L", "x2": "l"}, default_mono="N")
    flow.mono_suggests["x3"] = ("L-", -1)
    flow.mono_suggests_eventproba["x3"] = _eventproba(["c1"], train=[0.5])
    flow.mono_suggests_eventproba = {k: flow.mono_suggests_eventproba[k] for k in ("x1", "x3", "x2")}
    flow.mono = {"x1": "L", "x2": "l"}
    run(flow)
    _, (table, writer, sheet), kw = _suggestion_table(rec)
    assert kw == {"percent_cols": list(table.columns), "row_num": 2, "col_num": 2}
    assert list(table.index.names) == [W["Vars"], W["Suggested monotonicity"],
                                       W["Monotonicity of user Settings (actual use)"], W["Bins"]]
    assert list(table.index) == [("x1", "Uu[2.50]", W["2017"], "a1"), ("x1", "Uu[2.50]", W["2017"], "a2"),
                                 ("x3", "L-", W["2015"], "c1"), ("x2", "L+", "l", "b1")]
    assert list(table.columns) == [(W["Event rate"], "train"), (W["Event rate"], "test"), (W["Event rate"], "oot")]
    assert table.iloc[0, :2].tolist() == [0.1, 0.15] and np.isnan(table.iloc[0, 2])
    assert table.iloc[3, 1] == 0.3 and np.isnan(table.iloc[3, 0])


@pytest.mark.parametrize("setting, shown", [("N", "2015"), ("A", "2016"), ("L", "2017"), ("U", "2018")])
def test_setting_display_texts(tmp_path, rec, setting, shown):
    run(make_flow(tmp_path, mono={}, default_mono=setting))
    table = _suggestion_table(rec)[1][0]
    assert set(table.index.get_level_values(2)) == {W[shown]}


@pytest.mark.parametrize("value, written", [(True, True), (1, True), (1.0, True), (False, False), (None, False),
                                            ("True", False), (0, False), ([1], False)])
def test_suggestion_sheet_only_when_asked(tmp_path, rec, value, written):
    extra = {} if written else {"mono_suggests": {}, "mono_suggests_eventproba": {}}
    run(make_flow(tmp_path, mono_suggest=value, **extra))
    sheets = [c[1][2] if len(c[1]) > 2 else None for c in rec.of("bfy_df_like_excel_one")]
    assert (W["Suggested monotonicity"] in sheets) == written


def test_suggestion_asked_without_suggestions_fails(tmp_path, rec):
    flow = make_flow(tmp_path, mono_suggests={}, mono_suggests_eventproba={})
    with pytest.raises(ValueError):
        run(flow)
    assert not os.path.exists(tmp_path / "10_preds.pkl")


def test_bin_statistics_sheets(tmp_path, rec):
    long_name = "a_data_set_with_a_long_name"
    flow = make_flow(tmp_path)
    stats = flow.optbins_stat
    freq = {"modelData": {"train": stats["modelData"]["train"], long_name: stats["modelData"]["test"]},
            "ootData": {"oot": stats["modelData"]["test"]}}
    flow.freqbins_stat = freq
    flow.var_describe_file_path = "desc.csv"
    run(flow)
    bin_calls = [c for c in rec.of("bfy_df_like_excel_one") if "sheet_name" in c[2]]
    names = [c[2]["sheet_name"] for c in bin_calls]
    prefix_f, prefix_o = W["Freq bins"], W["Optimal bins"]
    # the names whole: the writer's title rules keep the beginning and the end of a long one
    assert names == [prefix_f + " train(modelData)", prefix_f + " " + long_name + "(modelData)",
                     prefix_f + " oot(ootData)", prefix_o + " train(modelData)", prefix_o + " test(modelData)",
                     prefix_o + " rej(rejData)"]
    _, (table, writer), kw = bin_calls[0]
    assert kw == {"sheet_name": names[0], "row_num": 2, "col_num": 2, "index": False,
                  "percent_cols": [W["Distribution"], W["Event rate"]],
                  "color_gradient_cols": [W["Distribution"], W["Event rate"], "woe", "IV"]}
    assert list(table.columns[:3]) == [W["Vars"], W["SN"], W["Bins"]]
    assert list(table.columns[-2:]) == ["desc", W["In model or not"]]
    assert table[W["Vars"]].tolist() == ["x1", "x1", "x2", "x2"] and table[W["SN"]].tolist() == [1, 2, 1, 2]
    assert table[W["Bins"]].tolist() == ["[-inf,0.0)", "[0.0,inf)", "[-inf,-1.0)|[1.0,inf)", "[-1.0,1.0)"]
    assert table[W["In model or not"]].tolist() == ["Y", "Y", "", ""]
    merges = [c for c in rec.of("merge_desc") if c[2]]
    assert merges[0][1][1] == "desc.csv" and merges[0][2] == {"col": W["Vars"]}
    # the statistics given are not changed
    assert flow.optbins_stat["modelData"]["train"]["x2"][W["Bins"]].iloc[0] == ["[-inf,-1.0)", "[1.0,inf)"]


def test_step_bounds(tmp_path, rec):
    flow = make_flow(tmp_path, end_step=9, preds="kept")
    assert run(flow) == [] and flow.preds == "kept" and rec.calls == []
    with open(tmp_path / "10_preds.pkl", "wb") as fh:
        pickle.dump({"saved": (None, 1, None)}, fh)
    for bounds in ((11, 11), (10.5, 10.5)):
        flow = make_flow(tmp_path, start_step=bounds[0], end_step=bounds[1])
        del flow.datas, flow.card  # nothing but the result file is read
        assert run(flow) == [W["0161"] % 10]
        assert flow.preds == {"saved": (None, 1, None)}
    assert rec.calls == [] and not os.path.exists(tmp_path / "demo_Report.xlsx")


def test_failure_after_the_scores_keeps_them_and_the_earlier_report(tmp_path, rec, monkeypatch):
    def broken(*args, **kwargs):
        raise ZeroDivisionError("writer failed")

    earlier = openpyxl.Workbook()
    earlier.active.title = "earlier run"
    earlier.save(tmp_path / "demo_Report.xlsx")
    monkeypatch.setattr(SC, "write_performance", broken)
    flow = make_flow(tmp_path)
    out = io.StringIO()
    with pytest.raises(ZeroDivisionError, match="writer failed"), contextlib.redirect_stdout(out):
        flow.do_report()
    assert out.getvalue().splitlines() == [W["0032"] % 10]
    assert len(flow.preds) == 3
    with open(tmp_path / "10_preds.pkl", "rb") as fh:
        assert list(pickle.load(fh)) == list(flow.preds)
    # The half-built report never replaces the last good one, and no temporary file is left.
    assert openpyxl.load_workbook(tmp_path / "demo_Report.xlsx").sheetnames == ["earlier run"]
    assert not [n for n in os.listdir(tmp_path) if ".tmp" in n]


def test_data_set_lacking_a_model_variable_is_not_scored(tmp_path, rec):
    (tmp_path / "10_preds.pkl").write_bytes(b"earlier run")
    flow = make_flow(tmp_path)
    flow.datas["modelData"]["test"] = flow.datas["modelData"]["test"].drop(columns="x1")
    with pytest.raises(ValueError, match=r"The data set test\(modelData\) cannot be scored: .* variables x1\."), \
            contextlib.redirect_stdout(io.StringIO()):
        flow.do_report()
    assert (tmp_path / "10_preds.pkl").read_bytes() == b"earlier run"
    # scoring on its own keeps its way: the lacking variable simply adds no points
    assert len(REAL_GET_X_SCORE(flow.card, flow.datas["modelData"]["test"])[1]) == 40


def test_failure_while_scoring_keeps_the_earlier_result_file(tmp_path, rec, monkeypatch):
    (tmp_path / "10_preds.pkl").write_bytes(b"earlier run")
    calls = []

    def failing_second(card, X, cores=None):
        calls.append(1)
        if len(calls) == 2:
            raise KeyError("x1")
        return score_double(card, X)

    monkeypatch.setattr(SC, "get_X_score", failing_second)
    flow = make_flow(tmp_path)
    with pytest.raises(KeyError), contextlib.redirect_stdout(io.StringIO()):
        flow.do_report()
    assert list(flow.preds) == ["train(modelData)"]
    assert (tmp_path / "10_preds.pkl").read_bytes() == b"earlier run"


def test_a_writer_that_fails_on_an_empty_workbook_never_hides_the_first_error(tmp_path, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("first")

    monkeypatch.setattr(SC, "write_y_stat", broken, raising=False)
    flow = make_flow(tmp_path)
    with pytest.raises(RuntimeError, match="first"), contextlib.redirect_stdout(io.StringIO()):
        flow.do_report()


@pytest.mark.parametrize("result", [("only one",), ("a", "b", "c"), ()])
def test_description_merge_must_give_a_pair(tmp_path, rec, monkeypatch, result):
    monkeypatch.setattr(SC, "merge_desc", lambda *a, **k: result)
    with pytest.raises(ValueError, match="values to unpack"), contextlib.redirect_stdout(io.StringIO()):
        make_flow(tmp_path).do_report()


@pytest.mark.parametrize("counts, shares", [((10, None), (0.1, None)), ((4, 20), (0.25, 0.05)), ((8, 3), (0.125, 1 / 3))])
def test_interval_counts_become_shares(tmp_path, rec, counts, shares):
    run(make_flow(tmp_path, score_interval_cnt=counts[0], fine_score_interval_cnt=counts[1]))
    args = rec.of("write_performance")[0][1]
    assert args[3] == shares[0] and args[4] == shares[1]


def test_zero_interval_count_fails_after_the_scores_are_saved(tmp_path, rec):
    flow = make_flow(tmp_path, score_interval_cnt=0)
    with pytest.raises(ZeroDivisionError), contextlib.redirect_stdout(io.StringIO()):
        flow.do_report()
    assert os.path.exists(tmp_path / "10_preds.pkl") and len(flow.preds) == 3


def test_correlation_of_model_variables_in_model_order(tmp_path, rec):
    flow = make_flow(tmp_path, clf=FittedDouble(["x2", "x1"]))
    woe = flow.woes["modelData"]["train"]
    woe["x1"] = np.linspace(0, 1, len(woe))
    woe["x2"] = woe["x1"] ** 3
    run(flow)
    corr = rec.of("bfy_df_like_excel_one")[1][1][0]
    assert list(corr.index) == ["x2", "x1"] and list(corr.columns) == ["x2", "x1"]
    expected = np.around(woe[["x2", "x1"]].corr().to_numpy(), 4)
    np.testing.assert_array_equal(corr.to_numpy(), expected)
    assert list(rec.of("VIF")[0][1][0].columns) == ["x2", "x1"]


def test_module_binds_the_report_writers():
    from tavix import Report

    for name in ("write_y_stat", "write_feature_select", "write_performance", "write_reg", "write_card", "merge_desc",
                 "bfy_df_like_excel_one"):
        assert getattr(SC, name) is getattr(Report, name), name


# ---------------------------------------------------------------- missing values the training set lacks


@pytest.fixture
def missing_project(tmp_path):
    """Training and test data without a missing value, a performance data set in which "debt" is
    empty in every row and an OOT data set in which a third of its values are missing."""
    rng = np.random.default_rng(11)

    def data(n):
        risk = rng.normal(0, 1, n)
        return pd.DataFrame({"age": np.round(40 + 8 * risk + rng.normal(0, 4, n)),
                             "debt": np.round(rng.gamma(2.0, 1.0 + 0.8 * (risk > 0), n), 2),
                             "bad": (rng.random(n) < 1 / (1 + np.exp(-(risk - 1.2)))).astype(int)})

    sets = {("model", "train"): data(800), ("model", "test"): data(300), ("perf", "perf"): data(300),
            ("oot", "oot"): data(300)}
    sets["perf", "perf"]["debt"] = np.nan
    sets["oot", "oot"].loc[sets["oot", "oot"].index[::3], "debt"] = np.nan
    for (folder, name), table in sets.items():
        (tmp_path / folder).mkdir(exist_ok=True)
        table.to_csv(tmp_path / folder / (name + ".csv"), index=False)
    return tmp_path


def _missing_flow(root):
    from tavix import Config
    settings = {key: default for _, key, _, default, _ in Config._SETTINGS if default is not Config._REQUIRED}
    settings.update(work_space=str(root / "work"), model_data_file_path=str(root / "model"),
                    performance_data_file_path=str(root / "perf"), oot_data_file_path=str(root / "oot"),
                    train_data_name="train", y="bad", no_cores=1, default_distr_min=0.05, freqBin_cnt=5,
                    user_save=["age", "debt"])
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(**settings)


def test_missing_values_the_training_set_lacks_take_one_bin_in_every_table(missing_project):
    # The WOE step puts such values in the training table's first bin of the largest event rate;
    # the data set's statistics count them there, in a row labelled by the join, and the scorer
    # gives them that bin's points.
    import _reference as ref
    flow = _missing_flow(missing_project)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow.start(1, 10)
    bins, rate = W["Bins"], W["Event rate"]
    train = flow.optbins_stat["modelData"]["train"]["debt"]
    labels = list(train[bins])
    chosen = int(np.flatnonzero(train[rate].to_numpy() == train[rate].max())[0])
    chosen_label, chosen_woe = labels[chosen], train["woe"].iloc[chosen]
    card = {var: dict(zip(t[bins], t[W["Points"]])) for var, t in flow.card.items()}
    assert set(card) == {"age", "debt"}
    missing_in = {}
    for use, name in [("perfData", "perf"), ("ootData", "oot")]:
        X = flow.datas[use][name]
        missing = X["debt"].isna()
        assert missing.any()
        missing_in[name] = int(missing.sum())
        table = flow.optbins_stat[use][name]["debt"]
        joined = str(ref.joined_label(chosen_label))
        # no bin of its own for the missing values: the bin they join shows them in its label
        assert joined in set(map(str, table[bins])) <= (set(labels) - {chosen_label}) | {joined}
        row_bins = [joined if b in ("{None}", chosen_label) else b for b in ref.given_bins(X["debt"].tolist(), labels)]
        expected, iv = ref.bins_stats(row_bins, X["bad"], np.ones(len(X)))
        for _, row in table.iterrows():
            quantity, _, unevent, event, _, woe = expected[str(row[bins])]
            assert row[W["Quantity"]] == quantity
            assert (row[W["Unevent"]], row[W["Event"]]) == pytest.approx((unevent, event))
            assert row["woe"] == pytest.approx(np.around(woe, 4), abs=1e-12)
            assert row["IV"] == pytest.approx(np.around(iv, 4), abs=1e-12)
        woe_table = flow.woes[use][name]["debt"]
        assert (woe_table[missing] == chosen_woe).all()
        points, _ = ref.scores(card, X)
        points.loc[missing, "debt"] = card["debt"][chosen_label]
        key = "%s(%s)" % (name, use)
        np.testing.assert_allclose(flow.preds[key][1].to_numpy(), points.sum(axis=1).to_numpy())
    lines = out.getvalue().splitlines()
    assert [line for line in lines if "holds no value" in line] == [W["1531"] % ("perf(perfData)", "debt")]
    assert [line for line in lines if line.startswith(W["1714"].split(" %s")[0])] == [
        W["1714"] % ("debt", missing_in[name], "%s(%s)" % (name, use), chosen_label, ref.joined_label(chosen_label))
        for use, name in [("perfData", "perf"), ("ootData", "oot")]]
    # The points are that bin's, not the fallback (the smallest points), whatever the bin's points.
    table = flow.card["debt"]
    table.loc[table[bins] == chosen_label, W["Points"]] = max(card["debt"].values()) + 7.0
    with contextlib.redirect_stdout(io.StringIO()):
        flow.do_report()
    perf = flow.datas["perfData"]["perf"]
    age_points, _ = ref.scores({"age": card["age"]}, perf)
    np.testing.assert_allclose(flow.preds["perf(perfData)"][1].to_numpy(),
                               age_points["age"].to_numpy() + max(card["debt"].values()) + 7.0)
    # Reloading a data set counts its missing values in the same bin again.
    before = flow.optbins_stat["ootData"]["oot"]["debt"]
    with contextlib.redirect_stdout(io.StringIO()):
        flow.dat_update(["ootData"])
    pd.testing.assert_frame_equal(flow.optbins_stat["ootData"]["oot"]["debt"], before)
    assert flow.optbins_stat["modelData"]["train"]["debt"] is train
