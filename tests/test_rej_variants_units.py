"""Single behaviours of the reject-inference step variants, with the outside calls replaced by
recording doubles where the choice of call is what is tested."""

import contextlib
import io
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import tavix
import tavix.RefusalFlow as R
from test_rej_variants import SYN, make_flow

W = tavix.wording


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        fn(*args, **kwargs)
    return out.getvalue()


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return {} if self.result is None else self.result


@pytest.fixture
def flow(tmp_path):
    return make_flow(tmp_path)


@pytest.mark.parametrize("cores, called, nargs", [(1, "FreqBin", 11), (2, "FreqBin_mp", 12), (8, "FreqBin_mp", 12)])
def test_freq_bins_picks_the_binning_by_core_count(flow, monkeypatch, cores, called, nargs):
    flow.no_cores = cores
    doubles = {name: Recorder({"x1": ["[-1,1]"]}) for name in ("FreqBin", "FreqBin_mp")}
    doubles["get_bins_stats"] = Recorder()
    for name, double in doubles.items():
        monkeypatch.setattr(R, name, double)
    quiet(flow.do_freq_bins)
    (args, kwargs), = doubles[called].calls
    assert len(kwargs) == nargs and not args
    assert kwargs["y_label"] is flow.y_label and kwargs["freqBin_cnt"] == flow.freqBin_cnt
    assert kwargs["default_no_wild_treat"] is flow.default_no_wild_treat
    assert kwargs.get("cores") == (cores if nargs == 12 else None)
    assert flow.freqbins_stat == {"rejData": {SYN: {}}}


@pytest.mark.parametrize("cores, called, nargs", [(1, "OptBin", 26), (4, "OptBin_mp", 27)])
def test_optim_bins_uses_the_reject_precision(flow, monkeypatch, cores, called, nargs):
    flow.no_cores, flow.optBin_prcs, flow.rej_optBin_prcs = cores, 9, 3
    flow.fore_filtered_cols, flow.mono_suggests = {"x3": "low"}, {}
    doubles = {name: Recorder({"x1": ["[-1,1]"]}) for name in ("OptBin", "OptBin_mp")}
    doubles["get_bins_stats"] = Recorder()
    for name, double in doubles.items():
        monkeypatch.setattr(R, name, double)
    quiet(flow.do_optim_bins)
    (args, kwargs), = doubles[called].calls
    assert len(kwargs) == nargs and not args and kwargs["train_name"] == SYN and kwargs["optBin_prcs"] == 3
    assert list(kwargs["X_dats"].columns) == ["x1", "x2", "grade"]  # the pre-filtered x3 is left out
    assert kwargs.get("cores") == (cores if nargs == 27 else None)


def test_base_feas_limit_the_binning_in_their_order(flow):
    flow.base_feas = ["x2", "x1"]
    quiet(flow.do_freq_bins)
    assert list(flow.train_freqbins) == ["x2", "x1"]


@pytest.mark.parametrize("setting", [False, None, "True"])
def test_suggestion_off_leaves_empty_maps(flow, monkeypatch, setting):
    flow.mono_suggest, flow.fore_filtered_cols = setting, None
    monkeypatch.setattr(R, "MonoSuggest", Recorder())
    quiet(flow.do_mono_suggest)
    assert flow.mono_suggests == {} and flow.mono_suggests_eventproba == {}
    assert R.MonoSuggest.calls == []


def test_suggestion_trains_on_a_fixed_stratified_split(flow, monkeypatch):
    flow.no_cores, flow.fore_filtered_cols = 3, {"x3": "low"}
    double = Recorder()
    monkeypatch.setattr(R, "MonoSuggest_mp", double)
    monkeypatch.setattr(R, "MonoSuggest_EventProba", Recorder({"done": True}))
    flow.freqbins_stat = {"rejData": {SYN: {}}}
    quiet(flow.do_mono_suggest)
    quiet(flow.do_mono_suggest)
    (_, first), (_, second) = double.calls
    X, y = first["X_dats"], first["y_dats"]
    assert list(X) == [SYN, "__syn_test"] and first["train_name"] == SYN and first["cores"] == 3 and len(first) == 12
    assert "x3" not in X[SYN].columns
    assert X[SYN].index.equals(second["X_dats"][SYN].index)  # the same parts every time
    syn = flow.datas["rejData"][SYN]
    assert len(X[SYN]) + len(X["__syn_test"]) == len(syn)
    assert abs(y[SYN].mean() - y["__syn_test"].mean()) < 0.01
    assert flow.mono_suggests_eventproba == {"done": True}


def test_pre_filter_off_calls_no_filter(flow, monkeypatch):
    monkeypatch.setattr(R, "Filters", Recorder())
    for setting in (None, {}):
        flow.fore_filters = setting
        out = quiet(flow.do_fore_filter)
        assert out == W["0183"] % W["rej_do_fore_filter"] + "\n"
        assert flow.fore_col_indices is None and flow.fore_filtered_cols is None
    assert R.Filters.calls == []


@pytest.mark.parametrize("bad", ["big_psi", "Small_iv", "small_iv "])
def test_pre_filter_names_are_compared_exactly(flow, monkeypatch, bad):
    monkeypatch.setattr(R, "Filters", Recorder())
    flow.fore_filters = {"big_miss": 0.9, bad: 0.1}
    flow.filter_data_names = {"other": ["x"]}
    with pytest.raises(ValueError) as err:
        quiet(flow.do_fore_filter)
    assert str(err.value) == W["1009"] % bad and err.value.__notes__ == [W["1010"]]
    assert flow.filter_data_names == {"other": ["x"], "big_miss": [SYN]}
    assert R.Filters.calls == []


class FilterResult:
    def __init__(self, col_indices, filtered_cols):
        self.col_indices, self.filtered_cols, self.filters_middle_data = col_indices, filtered_cols, {"m": 1}


def test_filter_merges_the_pre_filter_and_resets_used_columns(flow, monkeypatch):
    result = FilterResult({"IV": pd.Series({"x": 0.5, "y": 0.1})}, {"a": "B1", "b": "B2"})
    monkeypatch.setattr(R, "Filters", Recorder(result))
    seen = []
    monkeypatch.setattr(R, "user_save", lambda f: seen.append(("save", dict(f.used_cols))))
    for name in ("user_set", "user_del_groups", "user_save_groups"):
        monkeypatch.setattr(R, name, lambda f, is_rej=False, name=name: seen.append((name, is_rej)))
    monkeypatch.setattr(R, "user_del", lambda f: seen.append(("del", None)))
    flow.filters = {"big_ivCoV": 1, "small_iv": 0.02, "big_psi": 0.1}
    flow.filter_data_names = {"big_psi": ["a"], "big_ivCoV": ["b"], "keep": ["c"]}
    flow.fore_filters = {"small_iv": 0.01}
    flow.fore_col_indices = {"IV": pd.Series({"x": 0.9, "z": 0.2})}
    flow.fore_filtered_cols = {"a": "A1", "c": "A3"}
    flow.used_cols = {"old": "text"}
    quiet(flow.do_filter)
    assert list(flow.filters) == ["small_iv"]
    assert flow.filter_data_names == {"keep": ["c"], "small_iv": [SYN]}
    assert R.Filters.calls == [((flow, False, True), {})]
    assert flow.col_indices["IV"].to_dict() == {"x": 0.5, "y": 0.1, "z": 0.2}
    assert flow.filtered_cols == {"a": "A1\nB1", "b": "B2", "c": "A3"}
    assert flow.filters_middle_data == {"m": 1}
    assert seen == [("del", None), ("save", {}), ("user_set", True), ("user_del_groups", True),
                    ("user_save_groups", True)]


class Model:
    def __init__(self, in_vars, dropped):
        self.in_vars = in_vars
        self.del_reasons = pd.Series([["r"]] * len(dropped), index=dropped, dtype=object)


@pytest.mark.parametrize("user_set, expected", [
    ([], {"x2": "F\n" + W["2022"], "grade": W["2022"], "x3": "pre"}),
    (["x1"], {"x2": "F", "x3": "pre"}),
])
def test_model_fit_inputs_and_merge(flow, monkeypatch, user_set, expected):
    fits = []

    class FakeReg:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs

        def fit(self, X, y, **kwargs):
            fits.append((self, X, y, kwargs))
            return Model(["x1"], ["x2", "grade"])

    import tavix.Pathfit

    monkeypatch.setattr(tavix.Pathfit, "LogisticReg", FakeReg)
    syn = flow.datas["rejData"][SYN]
    syn["w_fit"] = 2.0
    flow.fit_weight_col = "w_fit"
    flow.woes = {"rejData": {SYN: syn[["x1", "x2", "x3"]].assign(grade=0.0)}}
    flow.filtered_cols = {"x2": "F", "x3": "pre"}
    flow.used_cols = {"x1": "forced by the user"}
    flow.user_set = user_set
    quiet(flow.do_model)
    (reg, X, y, kwargs), = fits
    assert reg.args == (flow.y_label,) and reg.kwargs["results_save"] == str(flow.work_space) + "/rej_reg_mstep.xlsx"
    assert list(reg.kwargs) == ["user_save_cols", "user_set_cols", "measure", "measure_frac", "pvalue_max", "vif_max",
                                "corr_max", "coef_sign", "default_coef_sign", "X_group_format", "cnt_in_group",
                                "default_cnt_in_group", "fea_cnt", "results_save"]
    assert reg.kwargs["coef_sign"] is flow.coef_sign  # handed over, not copied: the regression completes it
    assert list(X.columns) == ["x1", "grade"] and X.index.equals(y.index)
    assert kwargs["sample_weight"] is not None and (kwargs["sample_weight"] == 2.0).all()
    assert kwargs["sample_weight_val"].name == "__synMeasureWeight" and kwargs["X_val"] is None
    assert flow.filtered_cols == expected
    assert flow.used_cols == {"x1": "forced by the user"}


class Fitted:
    def __init__(self, coef, intercept):
        self.coef_ = pd.Series(coef, dtype=float)
        self.intercept_ = intercept


def _stats(woes):
    return pd.DataFrame({W["Bins"]: ["[-inf,0)", ["[0,1)", "{None}"], "[1,inf]"][: len(woes)], "woe": woes},
                        index=range(1, len(woes) + 1))


def test_card_points_and_saved_map(flow):
    # B = 20 / ln 2; basepoints = 600 + 0 + B; two variables share it equally
    flow.clf = Fitted({"b": 0.9, "a": 0.5}, -1.0)
    flow.optbins_stat = {"rejData": {SYN: {"a": _stats([0.0, 0.1]), "b": _stats([0.4, -0.3, 0.0])}}}
    flow.do_card()
    assert list(flow.card) == ["b", "a"]  # the model's order, not the statistics map's
    assert flow.card["b"][W["Points"]].tolist() == [304.0, 322.0, 314.0]
    assert flow.card["b"][W["Bins"]].iloc[1] == ["[0,1)", "{None}"]
    with open(os.path.join(flow.work_space, "rej_card.pkl"), "rb") as fh:
        saved = pickle.load(fh)
    assert saved["a"].equals(flow.card["a"])


def test_model_turns_down_a_copied_and_a_constant_column_and_goes_on(flow):
    """The reject flow's model step fits the real regression: a copy of a WOE column and a constant
    one (no correlation limit) are turned down with their reasons, and the step completes."""
    syn = flow.datas["rejData"][SYN]
    woe = syn[["x1", "x2", "x3"]].copy()
    woe.insert(0, "x1_copy", woe["x1"])  # ahead of x1, which wins their tie
    flow.woes = {"rejData": {SYN: woe.assign(grade=0.0)}}
    flow.__dict__.update(filtered_cols={}, used_cols={}, corr_max=None, user_save=[], user_set=[])
    quiet(flow.do_model)
    assert "x1" in flow.clf.in_vars
    assert flow.clf.del_reasons["x1_copy"] == [W["0156"] % "x1"] and flow.clf.del_reasons["grade"] == [W["0155"]]
    assert {"x1_copy", "grade"} <= set(flow.filtered_cols)


def test_card_rounds_half_to_even_and_allows_an_empty_model(flow):
    B = 20 / np.log(2)
    # one variable, coefficient 1: points = -B * woe + (600 + B * 0 - B * 0)
    flow.clf = Fitted({"a": 1.0}, 0.0)
    flow.optbins_stat = {"rejData": {SYN: {"a": _stats([87.5 / B, 86.5 / B])}}}
    flow.do_card()
    assert flow.card["a"][W["Points"]].tolist() == [512.0, 514.0]
    flow.clf = Fitted({}, 0.0)
    flow.do_card()
    with open(os.path.join(flow.work_space, "rej_card.pkl"), "rb") as fh:
        assert flow.card == {} and pickle.load(fh) == {}


def test_woe_failure_names_the_synthesized_set(flow):
    flow.optbins_stat = {"rejData": {}}
    flow.woes = "before"
    with pytest.raises(KeyError) as err:
        quiet(flow.do_woe)
    assert err.value.__notes__ == [W["1020"] % SYN] and flow.woes == "before"


def test_all_woe_covers_every_data_set_and_woe_resets_it(flow):
    quiet(flow.do_freq_bins)
    flow.fore_filtered_cols, flow.mono_suggests, flow.default_mono = None, {}, "N"
    quiet(flow.do_optim_bins)
    flow.do_all_woe()
    assert {u: list(s) for u, s in flow.woes.items()} == {"modelData": ["train"], "rejData": ["rej", SYN]}
    table = flow.woes["rejData"]["rej"]
    assert list(table.columns) == list(flow.optbins_stat["rejData"][SYN])
    assert table.index.equals(flow.datas["rejData"]["rej"].index)
    quiet(flow.do_woe)
    assert {u: list(s) for u, s in flow.woes.items()} == {"rejData": [SYN]}


def test_plain_sheets_keep_text_and_never_overwrite(tmp_path):
    from tavix.Report import write_plain_sheet
    import openpyxl

    path = tmp_path / "plain.xlsx"
    table = pd.DataFrame({"Vars": ["=1+1", "x"], "v": [1.5, 2.0]})
    with pd.ExcelWriter(path) as writer:
        first = write_plain_sheet(table, writer, "a/b", index=False)
        second = write_plain_sheet(table, writer, "a/b", index=False)
    assert (first, second) == ("a_b~1", "a_b~2")
    ws = openpyxl.load_workbook(path)["a_b~1"]
    assert ws["A2"].value == "=1+1" and ws["A2"].data_type == "s" and ws["B3"].value == 2.0


def test_report_without_suggestions_and_with_a_long_data_set_name(tmp_path):
    import openpyxl

    flow = make_flow(tmp_path, mono_suggest=False, default_mono="N", fore_filters=None, filters={})
    long_name = "reject_applicants_of_the_second_quarter"
    flow.datas["rejData"] = {long_name: flow.datas["rejData"].pop("rej"), SYN: flow.datas["rejData"].pop(SYN)}
    from test_rej_variants import LOOP

    for name in LOOP:
        quiet(getattr(flow, name))
    quiet(flow.do_card)
    quiet(R.CardRej.do_report, self=flow)  # the keyword form of the call
    names = openpyxl.load_workbook(os.path.join(tmp_path, "demo_Report[REJECT].xlsx"), read_only=True).sheetnames
    assert W["Suggested monotonicity"] not in names
    full = W["Freq bins"] + " " + long_name + "(rejData)"
    cut = full[:15] + "~" + full[-15:]  # the beginning and the end kept
    assert cut in names
    book = openpyxl.load_workbook(os.path.join(tmp_path, "demo_Report[REJECT].xlsx"))
    assert book[cut]["A1"].value == full
    assert flow.preds[long_name + "(rejData)"][0] is None


def test_all_woe_failure_keeps_the_finished_uses(flow):
    quiet(flow.do_freq_bins)
    flow.fore_filtered_cols, flow.mono_suggests, flow.default_mono = None, {}, "N"
    quiet(flow.do_optim_bins)
    flow.datas["rejData"]["rej"] = flow.datas["rejData"]["rej"].drop(columns="x2")
    with pytest.raises(Exception) as err:
        flow.do_all_woe()
    assert err.value.__notes__ == [W["1045"] % "x2", W["1020"] % "rej"]
    assert list(flow.woes) == ["modelData"]


@pytest.mark.parametrize("rate", [0, 1, 1.5])
def test_card_refuses_a_base_event_rate_outside_zero_and_one(flow, rate):
    flow.clf = Fitted({"a": 1.0}, 0.0)
    flow.optbins_stat = {"rejData": {SYN: {"a": _stats([0.1])}}}
    flow.base_event_rate = rate
    with pytest.raises(ValueError) as err:
        flow.do_card()
    assert str(err.value) == W["1157"] % rate
    assert "card" not in flow.__dict__ and not os.path.exists(os.path.join(flow.work_space, "rej_card.pkl"))
