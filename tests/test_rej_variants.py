"""The step variants of the reject-inference flow CardRej, on a small synthesized data set."""

import contextlib
import io
import os
import pickle

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.RefusalFlow as R
from tavix._messages import counted

W = tavix.wording
SYN = "__synData"


def _table(rng, n, shift=0.0):
    x1 = rng.normal(shift, 1.0, n)
    x2 = rng.uniform(0, 10, n)
    x3 = rng.integers(0, 2, n).astype(float)  # no signal at all
    grade = rng.choice(["A", "B", "C"], n)
    logit = 1.2 * x1 - 0.25 * x2 + (grade == "C") * 0.8
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return pd.DataFrame({"x1": x1.round(3), "x2": x2.round(2), "x3": x3.round(3), "grade": grade, "y": y})


def _nest(seed=0):
    rng = np.random.default_rng(seed)
    train = _table(rng, 600)
    rej = _table(rng, 150, shift=3.0).drop(columns="y")
    syn = pd.concat([train, train.iloc[:300]], ignore_index=True)
    syn["y"] = np.r_[train["y"], 1 - train["y"].iloc[:300]]
    syn["__synSampleWeight"] = 1.0
    syn["__synFitWeight"] = 1.0
    syn["__synMeasureWeight"] = 1.0
    syn = syn.sample(frac=1.0, random_state=1)
    return {"modelData": {"train": train}, "rejData": {"rej": rej, SYN: syn}}


SETTINGS = dict(
    y="y", y_label=None, sample_weight_col=None, fit_weight_col=None, measure_weight_col=None,
    y_stat_group_cols=None, no_cores=1, base_feas=None, freqBin_cnt=8, spec_value={}, default_spec_value=[],
    order_cate_vars={}, unorder_cate_vars={"grade": None}, no_wild_treat={}, default_no_wild_treat=False,
    mono_suggest=True, mono={}, default_mono="A", distr_min={}, default_distr_min=0.05, rate_gain_min={},
    default_rate_gain_min=0.001, bin_cnt_max={}, default_bin_cnt_max=5, spec_distr_min={},
    default_spec_distr_min=0.02, spec_comb_policy={}, default_spec_comb_policy="N", cust_bins={},
    optBin_prcs=2, rej_optBin_prcs=2, fore_filters={"small_iv": 0.02}, filters={"small_iv": 0.02, "big_psi": 0.1},
    filter_data_names={}, user_save=[], user_set=[], measure_index="roc_auc", measure_frac=None,
    pvalue_max=0.05, vif_max=3, corr_max=0.7, coef_sign={}, default_coef_sign="+", X_group_format=None,
    cnt_in_group={}, default_cnt_in_group=None, fea_cnt=15, base_points=600, base_event_rate=0.5, pdo=20,
    score_interval_cnt=10, fine_score_interval_cnt=None, score_interval_cut_by=None, fine_head=5,
    show_lift=[5, 10], score_reverse=False, var_describe_file_path=None, model_name="demo",
    not_X_cols=["y", "__synSampleWeight", "__synFitWeight", "__synMeasureWeight"],
)


def make_flow(tmp_path, **overrides):
    flow = object.__new__(R.CardRej)  # bare: exactly the attributes the variants read
    settings = {**SETTINGS, **overrides}
    for k, v in settings.items():
        setattr(flow, k, pickle.loads(pickle.dumps(v)))
    flow.work_space = str(tmp_path)
    flow.datas = _nest()
    return flow


LOOP = ("do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe", "do_filter", "do_model")


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("rej")
    flow = make_flow(tmp)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for name in LOOP:
            getattr(flow, name)()
        syn_optbins_stat = flow.optbins_stat
        flow.do_card()
        flow.do_report()
    return tmp, flow, out.getvalue(), syn_optbins_stat


def test_each_loop_variant_announces_itself_first(ran):
    _, _, out, _ = ran
    lines = out.splitlines()
    starts = [lines.index(W["0183"] % W["rej_" + name]) for name in LOOP]
    assert starts == sorted(starts)
    # the binning lines close their variants
    assert lines.index(W["0181"]) > starts[0] and lines.index(W["0182"]) > starts[3]


def test_binning_variants_keep_statistics_of_the_synthesized_set_only(ran):
    _, flow, _, syn_optbins_stat = ran
    assert list(syn_optbins_stat) == ["rejData"] and list(syn_optbins_stat["rejData"]) == [SYN]
    assert list(flow.train_freqbins) == ["x1", "x2", "x3", "grade"]


def test_widening_reaches_the_extremes_of_every_data_set(ran):
    _, flow, _, _ = ran
    # the reject set is shifted: its largest x1 lies beyond the synthesized set's
    top = flow.datas["rejData"]["rej"]["x1"].max()
    assert top > flow.datas["rejData"][SYN]["x1"].max()
    from tavix.Cutter import cut_by_bins

    bins = list(flow.train_freqbins["x1"])
    # the widened list already covers the reject set: cutting it widens nothing further
    assert list(cut_by_bins(flow.datas["rejData"]["rej"]["x1"], bins)[2]) == bins
    assert str(top) in bins[-1]


def test_pre_filtered_variables_get_no_optimal_bins(ran):
    _, flow, _, _ = ran
    removed = list(flow.fore_filtered_cols or {})
    assert removed, "x3 carries no signal and falls below the IV threshold"
    assert not set(removed) & set(flow.train_optbins)
    assert not set(removed) & set(flow.mono_suggests)


def test_filters_point_at_the_synthesized_set_without_stability_filters(ran):
    _, flow, _, _ = ran
    assert "big_psi" not in flow.filters and "big_psi" not in flow.filter_data_names
    assert flow.filter_data_names["small_iv"] == [SYN]


def test_suggestion_event_rates_show_the_whole_synthesized_set(ran):
    _, flow, _, _ = ran
    for var, table in flow.mono_suggests_eventproba.items():
        assert list(table.columns) == [SYN]
        rates = flow.freqbins_stat["rejData"][SYN][var][W["Event rate"]]
        assert np.allclose(table[SYN].to_numpy(dtype=float), rates.to_numpy(dtype=float))


def test_model_outcome_merged_into_filter_results(ran):
    _, flow, _, _ = ran
    assert os.path.exists(os.path.join(flow.work_space, "rej_reg_mstep.xlsx"))
    for var in flow.clf.in_vars:
        assert var not in flow.filtered_cols and var in flow.used_cols
    for var in flow.clf.del_reasons.index:
        assert flow.filtered_cols[var].split("\n")[-1] == W["2022"]


def test_card_follows_the_model_and_is_saved(ran):
    tmp, flow, _, _ = ran
    assert list(flow.card) == list(flow.clf.coef_.index)
    with open(os.path.join(tmp, "rej_card.pkl"), "rb") as fh:
        saved = pickle.load(fh)
    assert list(saved) == list(flow.card)
    for var, table in flow.card.items():
        assert list(table.columns) == [W["Bins"], W["Points"]]
        assert (table[W["Points"]] == np.around(table[W["Points"]])).all()


def test_report_scores_every_data_set_and_restates_statistics(ran):
    tmp, flow, out, _ = ran
    assert list(flow.preds) == ["train(modelData)", "rej(rejData)", SYN + "(rejData)"]
    assert flow.preds["rej(rejData)"][0] is None
    with open(os.path.join(tmp, "rej_preds.pkl"), "rb") as fh:
        assert list(pickle.load(fh)) == list(flow.preds)
    for nest in (flow.freqbins_stat, flow.optbins_stat):
        assert {u: list(s) for u, s in nest.items()} == {"modelData": ["train"], "rejData": ["rej", SYN]}
    path = str(tmp) + "/demo_Report[REJECT].xlsx"
    assert out.splitlines()[-1] == W["0138"] % path


def test_report_sheets_in_order(ran):
    tmp, flow, _, _ = ran
    names = openpyxl.load_workbook(os.path.join(tmp, "demo_Report[REJECT].xlsx"), read_only=True).sheetnames
    suggestion = names.index(W["Suggested monotonicity"])
    corr, vif = names.index(W["Correlation coefficient"]), names.index("VIF")
    freq = [n for n in names if n.startswith(W["Freq bins"] + " ")]
    opt = [n for n in names if n.startswith(W["Optimal bins"] + " ")]
    assert suggestion < corr < vif < names.index(freq[0])
    assert len(freq) == len(opt) == 3 and names.index(freq[-1]) < names.index(opt[0])
    assert (W["Freq bins"] + " train(modelData)")[:31] in freq


def test_bin_sheet_marks_model_variables(ran):
    tmp, flow, _, _ = ran
    sheet = W["Optimal bins"] + " " + SYN + "(rejData)"
    # the table below the data set's name
    table = pd.read_excel(os.path.join(tmp, "demo_Report[REJECT].xlsx"), sheet_name=sheet, keep_default_na=False,
                          skiprows=1)
    assert list(table.columns[:2]) == [W["Vars"], W["SN"]]
    marks = table.groupby(W["Vars"])[W["In model or not"]].agg(set)
    for var, seen in marks.items():
        assert seen == ({"Y"} if var in flow.clf.in_vars else {""})
    assert (table.groupby(W["Vars"])[W["SN"]].min() == 1).all()


@pytest.mark.parametrize("fine_cnt, fine_share", [(None, None), (4, 0.25)])
def test_report_hands_the_writers_their_inputs(ran, monkeypatch, tmp_path, fine_cnt, fine_share):
    import copy

    import tavix.Report

    _, done, _, _ = ran
    flow = copy.deepcopy(done)
    flow.work_space, flow.fine_score_interval_cnt = str(tmp_path), fine_cnt
    # the state the loop leaves: statistics of the synthesized data set alone
    syn_map = flow.optbins_stat["rejData"][SYN]
    flow.optbins_stat = {"rejData": {SYN: syn_map}}
    seen = {}
    monkeypatch.setattr(tavix.Report, "write_performance", lambda *a, **k: seen.setdefault("perf", (a, k)))
    monkeypatch.setattr(tavix.Report, "write_card", lambda *a, **k: seen.setdefault("card", (a, k)))
    with contextlib.redirect_stdout(io.StringIO()):
        flow.do_report()
    args, kwargs = seen["perf"]
    assert list(args[0]) == ["train(modelData)", SYN + "(rejData)"]  # the reject set has no target
    assert args[3] == 0.1 and args[4] == fine_share and kwargs["score_reverse"] is False
    card_args, _ = seen["card"]
    assert card_args[4] is syn_map and card_args[0] is flow.card
    assert flow.optbins_stat["rejData"][SYN] is not syn_map


def test_categorical_lists_are_not_widened(ran):
    from tavix.Bins import FreqBin

    _, flow, _, _ = ran
    syn = flow.datas["rejData"][SYN]
    alone = FreqBin(syn[["grade"]], syn["y"], None, syn["__synSampleWeight"], 8, {}, [], {}, {"grade": None}, {}, False)
    assert list(flow.train_freqbins["grade"]) == list(alone["grade"])


def test_a_model_step_that_admits_no_variable_stops_with_the_limit_named(tmp_path):
    # An empty model would become the iteration's model: a card that scores every record alike.
    flow = make_flow(tmp_path, default_coef_sign="-")
    with contextlib.redirect_stdout(io.StringIO()):
        for name in LOOP[:-1]:
            getattr(flow, name)()
        with pytest.raises(ValueError) as caught:
            flow.do_model()
    candidates = [v for v in flow.woes["rejData"][SYN].columns if v not in flow.filtered_cols]
    assert candidates
    assert str(caught.value) == W["1302"] % (
        len(candidates), SYN, W[counted("1665", len(candidates))] % ("coef_sign, default_coef_sign", len(candidates)),
        os.path.join(str(tmp_path), "rej_reg_mstep.xlsx"))
    assert not hasattr(flow, "clf")


@pytest.mark.parametrize("setting", ["user_save", "user_set"])
def test_a_one_bin_variable_the_user_forces_is_left_out_of_the_reject_model_with_a_line(tmp_path, setting):
    # x3 carries no signal and gets one optimal bin: fixed in, its constant WOE column made the fit fail.
    flow = make_flow(tmp_path, fore_filters={}, filters={}, **{setting: ["x3", "x1"]})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for name in LOOP:
            getattr(flow, name)()
    assert flow.train_optbins["x3"] == ["[0.0,1.0]"]
    assert W["1661"] % ("x3", setting, SYN) in out.getvalue().splitlines()
    assert flow.filtered_cols["x3"].split("\n")[0] == W["1656"] % (SYN,)
    assert "x3" not in flow.clf.in_vars and "x1" in flow.clf.in_vars
    assert getattr(flow, setting) == ["x3", "x1"]
