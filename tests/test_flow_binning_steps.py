"""Steps 2, 4, 5 and 6 of the modelling flow, and the widening, statistics and workbook helpers.

The binning functions of Bins are replaced by small doubles that record their calls, so these tests
look at what the flow hands over and what it does with the results; the real binning is exercised
by the end-to-end run.
"""

import contextlib
import io
import multiprocessing
import os
import pickle

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Bins as Bins
import tavix.ScoreCard as SC
from tavix.ScoreCard import CardFlow

from _worker_deaths import killed_at_b

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording

# Display labels of the binning module, present once Bins defines them; the doubles need them now.
_BINS_LABELS = ["Bins", "Quantity", "Distribution", "Unevent", "Event", "Event rate", "Unorder cate", "2046"]


@pytest.fixture(autouse=True)
def labels(monkeypatch):
    for key in _BINS_LABELS:
        if key not in W:
            monkeypatch.setitem(W, key, key)


def fake_get_bins_stats(X, y, bins={}, weight=None, sync_bins=True, y_label=None):
    """Counts per label of the cut, in list order; writes widened lists back like the real one."""
    out = {}
    for col in X.columns:
        if bins.get(col) is None:
            continue
        if any(str(b).startswith("<") for b in bins[col]):
            new, counts = bins[col], np.ones(len(bins[col]), dtype=int)  # categories are not counted here
        else:
            labels, changed, new = SC.cut_by_bins(X[col], bins[col])
            if sync_bins and changed:
                bins[col] = new
            counts = labels.value_counts().reindex(new, fill_value=0).to_numpy()
        table = pd.DataFrame({W["Bins"]: new, W["Quantity"]: counts, W["Distribution"]: counts / counts.sum()},
                             index=range(1, len(new) + 1))
        if y is not None:
            table[W["Event rate"]] = 0.5
            table["woe"] = 0.0
            table["IV"] = 0.0
        out[col] = table
    return out


def fake_rep_list(x):
    if isinstance(x, list):
        return ", ".join(str(v) for v in x)
    return x


class Recorder:
    """A stand-in for a Bins function: records its positional and keyword arguments."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kw):
        self.calls.append((args, kw))
        return self.result(*args, **kw) if callable(self.result) else self.result


@pytest.fixture(autouse=True)
def bins_doubles(monkeypatch):
    monkeypatch.setattr(SC, "get_bins_stats", fake_get_bins_stats, raising=False)
    monkeypatch.setattr(SC, "repList", fake_rep_list, raising=False)


def make_datas():
    train = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 8, 9], "grade": list("ABCABCABC"),
                          "bad": [0, 1, 0, 0, 1, 0, 1, 0, 0]})
    test = pd.DataFrame({"a": [2.0, 4, 6], "grade": list("AAB"), "bad": [0, 1, 0]}, index=[10, 11, 12])
    perf = pd.DataFrame({"a": [3.0, 5, 8], "grade": list("ABC"), "bad": [1, 0, 0]})
    oot = pd.DataFrame({"a": [12.0, np.nan, 4], "grade": list("ZZZ")})  # no target column
    return {"modelData": {"train": train, "test": test}, "perfData": {"perf": perf}, "ootData": {"oot": oot}}


def make_flow(tmp_path, **extra):
    base = dict(no_cores=1, work_space=str(tmp_path), y="bad", sample_weight_col=None, fit_weight_col=None,
                measure_weight_col=None, y_stat_group_cols=None, exclude_cols=None, model_data_file_path="m",
                performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path=None,
                reject_data_file_path=None, train_data_name="train", y_label=None, freqBin_cnt=5,
                spec_value={}, default_spec_value=[], order_cate_vars={"grade": None}, unorder_cate_vars={},
                no_wild_treat={}, default_no_wild_treat="M", mono_suggest=False, mono={}, default_mono="N",
                distr_min={}, default_distr_min=0.02, rate_gain_min={}, default_rate_gain_min=0.001,
                bin_cnt_max={}, default_bin_cnt_max=None, spec_distr_min={}, default_spec_distr_min=None,
                spec_comb_policy={}, default_spec_comb_policy="N", cust_bins={}, optBin_prcs=2,
                fore_filters=None, filters={})
    base.update(extra)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**base)
    flow.datas = make_datas()
    flow.start_step, flow.end_step = 1, 10
    return flow


def call(method, *args):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        result = method(*args)
    return result, buf.getvalue().splitlines()


NUMERIC = ["[1.0,5.0)", "[5.0,9.0]"]


# ---------------------------------------------------------------- _ext_bins


def test_ext_bins_widens_numeric_lists_over_every_data_set(tmp_path):
    flow = make_flow(tmp_path)
    bins = {"a": list(NUMERIC), "grade": ["<A>", "<B,C>"]}
    result, _ = call(flow._ext_bins, bins)
    assert result is bins
    # oot holds 12 and a missing value; perf (3 to 8) changes nothing; category lists never move
    assert bins == {"a": ["[1.0,5.0)", "[5.0,12.0]", "{None}"], "grade": ["<A>", "<B,C>"]}


def test_ext_bins_through_a_stand_in_cut_gives_the_same_lists(tmp_path, monkeypatch):
    flow = make_flow(tmp_path)
    own = {"a": list(NUMERIC), "grade": ["<A>", "<B,C>"]}
    call(flow._ext_bins, own)
    real, seen = SC.cut_by_bins, []

    def cut(column, bins):
        seen.append(column.name)
        return real(column, bins)

    monkeypatch.setattr(SC, "cut_by_bins", cut)
    forwarded = {"a": list(NUMERIC), "grade": ["<A>", "<B,C>"]}
    call(flow._ext_bins, forwarded)
    assert seen and set(seen) == {"a"}
    assert forwarded == own == {"a": ["[1.0,5.0)", "[5.0,12.0]", "{None}"], "grade": ["<A>", "<B,C>"]}


def test_ext_bins_within_the_trained_range_changes_nothing(tmp_path):
    flow = make_flow(tmp_path)
    del flow.datas["ootData"]
    bins = {"a": list(NUMERIC)}
    call(flow._ext_bins, bins)
    assert bins == {"a": NUMERIC}


def test_ext_bins_failure_notes_the_variable_and_keeps_earlier_lists(tmp_path, monkeypatch):
    flow = make_flow(tmp_path)
    flow.datas["modelData"]["train"]["b"] = 1.0
    real = SC.cut_by_bins

    def cut(column, bins):
        if column.name == "b":
            raise ValueError("bad list")
        return real(column, bins)

    monkeypatch.setattr(SC, "cut_by_bins", cut)
    bins = {"a": ["[2.0,5.0)", "[5.0,8.0]"], "b": ["[0.0,2.0]"]}
    with pytest.raises(ValueError, match="bad list") as info:
        call(flow._ext_bins, bins)
    assert info.value.__notes__ == [W["1007"] % "b"]
    assert bins["a"] == ["[1.0,5.0)", "[5.0,9.0]"]


def test_ext_bins_variable_missing_from_a_data_set_fails_in_the_accessor(tmp_path):
    flow = make_flow(tmp_path)
    flow.datas["modelData"]["train"]["b"] = 1.0
    with pytest.raises(KeyError) as info:
        call(flow._ext_bins, {"a": list(NUMERIC), "b": ["[0.0,2.0]"]})
    assert info.value.__notes__ == [W["1006"] % "test"]


# ---------------------------------------------------------------- gen_bins_stat


@pytest.mark.parametrize(
    "dat_uses, dat_names, expected",
    [
        (None, None, {"modelData": ["train", "test"], "perfData": ["perf"], "ootData": ["oot"]}),
        (["perfData"], None, {"perfData": ["perf"]}),
        (["perfData", "psiData"], None, {"perfData": ["perf"]}),  # a use the nest lacks adds nothing
        (["modelData", "perfData"], ["perf"], {"modelData": [], "perfData": ["perf"]}),
        (None, {"test"}, {"modelData": ["test"], "perfData": [], "ootData": []}),
    ],
)
def test_gen_bins_stat_selection(tmp_path, dat_uses, dat_names, expected):
    flow = make_flow(tmp_path)
    nest, _ = call(flow.gen_bins_stat, {"a": ["[1.0,5.0)", "[5.0,12.0]", "{None}"]}, dat_uses, dat_names)
    assert {use: list(sets) for use, sets in nest.items()} == expected


def test_gen_bins_stat_name_under_two_uses_is_selected_under_both(tmp_path):
    flow = make_flow(tmp_path)
    flow.datas["perfData"]["test"] = flow.datas["modelData"]["test"]
    nest, _ = call(flow.gen_bins_stat, {"a": list(NUMERIC)}, None, ["test"])
    assert [list(s) for s in nest.values()] == [["test"], ["test"], []]


def test_gen_bins_stat_passes_data_by_position_and_y_label_by_name(tmp_path, monkeypatch):
    flow = make_flow(tmp_path, sample_weight_col="w", y_label={"unevent": 0, "event": 1})
    flow.datas["modelData"]["train"]["w"] = 2.0
    spy = Recorder(fake_get_bins_stats)
    monkeypatch.setattr(SC, "get_bins_stats", spy)
    bins = {"a": list(NUMERIC)}
    call(flow.gen_bins_stat, bins, ["modelData"])
    (args, kw), (args2, _) = spy.calls
    X, y, passed_bins, w = args
    assert list(X.columns) == ["a", "grade"] and list(y) == list(flow.datas["modelData"]["train"]["bad"])
    assert passed_bins is bins and list(w) == [2.0] * 9
    assert kw == {"y_label": {"unevent": 0, "event": 1}}
    assert args2[3] is None  # test has no weight column


def test_gen_bins_stat_writes_widened_lists_back_for_later_data_sets(tmp_path):
    flow = make_flow(tmp_path)
    bins = {"a": list(NUMERIC)}
    nest, _ = call(flow.gen_bins_stat, bins)
    # the data sets before the widening one show the widened label as well
    assert list(nest["modelData"]["train"]["a"][W["Bins"]]) == ["[1.0,5.0)", "[5.0,12.0]"]
    assert list(nest["ootData"]["oot"]["a"][W["Bins"]]) == ["[1.0,5.0)", "[5.0,12.0]", "{None}"]
    assert bins["a"] == ["[1.0,5.0)", "[5.0,12.0]", "{None}"]
    # after widening over the same nest nothing changes any more
    again = {"a": list(bins["a"])}
    call(flow.gen_bins_stat, again)
    assert again == bins


@pytest.mark.parametrize("trained, perf_values, widened", [
    (["[1.0,5.0)", "[5.0,9.0]"], [0.5, 12.0, 3.0], ["[0.5,5.0)", "[5.0,12.0]"]),
    (["[1.0,9.0]"], [0.5, 12.0, 3.0], ["[0.5,12.0]"]),
    ([["[1.0,5.0)", "{-999}"], "[5.0,9.0]"], [0.5, -999.0, 3.0], [["[0.5,5.0)", "{-999}"], "[5.0,9.0]"]),
    (["[9.0,5.0)", "[5.0,1.0]"], [0.5, 12.0, 3.0], ["[12.0,5.0)", "[5.0,0.5]"]),
])
def test_gen_bins_stat_gives_a_widened_bin_one_label_in_every_table(tmp_path, monkeypatch, trained, perf_values,
                                                                    widened):
    """The first bound of the first interval and the last bound of the last one, in ascending and
    descending lists and inside a combine bin: every data set's table shows the list as widened."""
    import tavix.Bins as Bins

    monkeypatch.setattr(SC, "get_bins_stats", Bins.get_bins_stats)
    flow = make_flow(tmp_path)
    flow.datas["perfData"]["perf"]["a"] = perf_values
    del flow.datas["ootData"]
    bins = {"a": [list(b) if isinstance(b, list) else b for b in trained]}
    nest, _ = call(flow.gen_bins_stat, bins)
    assert bins["a"] == widened
    # the training set holds every bin; each data set shows only labels of the widened list
    assert sorted(map(str, nest["modelData"]["train"]["a"][W["Bins"]])) == sorted(map(str, widened))
    for use, sets in nest.items():
        for name, stats in sets.items():
            assert all(b in widened for b in stats["a"][W["Bins"]]), (use, name)


def test_gen_bins_stat_tables_only_where_variable_and_bins_meet(tmp_path):
    flow = make_flow(tmp_path)
    flow.datas["modelData"]["test"] = flow.datas["modelData"]["test"].drop(columns="a")
    nest, _ = call(flow.gen_bins_stat, {"a": list(NUMERIC)}, ["modelData"])
    assert list(nest["modelData"]["train"]) == ["a"]  # grade has no list: no table
    assert nest["modelData"]["test"] == {}  # a is missing from test: no table


# ---------------------------------------------------------------- write_bins_stat


def stat_table(bins, target=True):
    n = len(bins)
    table = pd.DataFrame({W["Bins"]: bins, W["Quantity"]: [10] * n, W["Distribution"]: [1 / n] * n},
                         index=range(1, n + 1))
    if target:
        table[W["Unevent"]] = 8
        table[W["Event"]] = 2
        table[W["Event rate"]] = 0.2
        table["woe"] = 0.1
        table["IV"] = 0.01
    return table


def read_sheets(path):
    wb = openpyxl.load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        rows = [r[1:] for r in ws.iter_rows(min_row=2, values_only=True)]  # the block starts at B2
        out[ws.title] = rows
    return out


def test_write_bins_stat_one_sheet_per_data_set(tmp_path):
    flow = make_flow(tmp_path)
    long_name = "n" * 40
    nest = {"modelData": {"train": {"a": stat_table(["[1.0,5.0)", "[5.0,9.0]"]),
                                    "b": stat_table([["[1.0,2.0)", "{-999}"], "[2.0,3.0]"])}},
            "ootData": {long_name: {"a": stat_table(["[1.0,9.0]"], target=False)}}}
    path = tmp_path / "stats.xlsx"
    call(flow.write_bins_stat, str(path), nest)
    sheets = read_sheets(path)
    # a name too long for a title keeps its beginning and its end; the sheet names it in full above its table
    long_title = "n" * 15 + "~" + "n" * 6 + "(ootData)"
    assert list(sheets) == ["train(modelData)", long_title]
    book = openpyxl.load_workbook(path)
    assert [ws["B1"].value for ws in book.worksheets] == ["train(modelData)", long_name + "(ootData)"]
    header, *rows = sheets["train(modelData)"]
    assert header == (W["Vars"], W["SN"], W["Bins"], W["Quantity"], W["Distribution"], W["Unevent"], W["Event"],
                      W["Event rate"], "woe", "IV")
    assert [r[:3] for r in rows] == [("a", 1, "[1.0,5.0)"), ("a", 2, "[5.0,9.0]"),
                                     ("b", 1, "[1.0,2.0), {-999}"), ("b", 2, "[2.0,3.0]")]
    assert sheets[long_title][0] == (W["Vars"], W["SN"], W["Bins"], W["Quantity"], W["Distribution"])


@pytest.mark.parametrize("perf_target, line", [([0, 0, 0], "3103"), ([1, 1, 1], "3104")])
def test_a_data_set_of_one_class_has_blank_woe_and_iv_and_a_line(tmp_path, monkeypatch, perf_target, line):
    monkeypatch.setattr(SC, "get_bins_stats", Bins.get_bins_stats)
    monkeypatch.setattr(SC, "repList", Bins.repList)
    flow = make_flow(tmp_path)
    flow.datas["perfData"]["perf"]["bad"] = perf_target
    nest, lines = call(flow.gen_bins_stat, {"a": list(NUMERIC)}, ["modelData", "perfData"])
    assert lines == [W[line] % "perf"]
    perf, train = nest["perfData"]["perf"]["a"], nest["modelData"]["train"]["a"]
    assert perf[["woe", "IV"]].isna().all().all() and train[["woe", "IV"]].notna().all().all()
    path = tmp_path / "stats.xlsx"
    call(flow.write_bins_stat, str(path), nest)
    header, *rows = read_sheets(path)["perf(perfData)"]
    assert [r[header.index("woe")] for r in rows] == [None, None]
    assert [r[header.index("IV")] for r in rows] == [None, None]


def test_write_bins_stat_cuts_a_label_longer_than_a_cell_in_the_workbook_only(tmp_path):
    """A category bin of thousands of levels: each sheet shows the label cut with the marker, the
    variable is named once for the workbook, and the statistics keep the whole label."""
    flow = make_flow(tmp_path)
    label = "<" + ",".join("level%05d" % k for k in range(4000)) + ">"
    nest = {"modelData": {name: {"a": stat_table(["[1.0,9.0]"]), "grade": stat_table(["<A>", label])}
                          for name in ("train", "test")}}
    path = tmp_path / "stats.xlsx"
    _, lines = call(flow.write_bins_stat, str(path), nest)
    assert lines == [W["1491"] % ("grade", 32767)]
    for rows in read_sheets(path).values():
        shown = rows[-1][2]
        assert len(shown) == 32767 and shown.endswith(W["Cell text cut"] % (len(label) - shown.index("…")))
        assert label.startswith(shown[:shown.index("…")])
    assert all(list(nest["modelData"][name]["grade"][W["Bins"]]) == ["<A>", label] for name in ("train", "test"))


def test_write_bins_stat_hands_each_sheet_to_the_block_writer(tmp_path, monkeypatch):
    import tavix.Report as Report

    flow = make_flow(tmp_path)
    spy = Recorder(Report.bfy_df_like_excel_one)
    monkeypatch.setattr(SC, "bfy_df_like_excel_one", spy)
    name = "x" * 35
    nest = {"modelData": {name + "1": {"a": stat_table(["[1.0,9.0]"])}},
            "perfData": {name + "2": {"a": stat_table(["[1.0,9.0]"])}}}
    path = tmp_path / "stats.xlsx"
    call(flow.write_bins_stat, str(path), nest)
    # the names whole: the writer's title rules tell apart what a cut at 31 characters would not
    assert [kw["sheet_name"] for _, kw in spy.calls] == [name + "1(modelData)", name + "2(perfData)"]
    assert isinstance(spy.calls[0][0][1], pd.ExcelWriter)
    assert spy.calls[0][1] == {"sheet_name": name + "1(modelData)", "row_num": 2, "col_num": 2, "index": False,
                               "percent_cols": [W["Distribution"], W["Event rate"]],
                               "color_gradient_cols": [W["Distribution"], W["Event rate"], "woe", "IV"]}
    # the later sheet does not overwrite the earlier one, and the titles tell the data sets apart
    assert openpyxl.load_workbook(path).sheetnames == ["x" * 15 + "~xxx1(modelData)", "x" * 15 + "~xxxx2(perfData)"]


def test_write_bins_stat_replaces_a_workbook_and_keeps_it_on_failure(tmp_path, monkeypatch):

    flow = make_flow(tmp_path)
    path = tmp_path / "stats.xlsx"
    call(flow.write_bins_stat, str(path), {"modelData": {"old": {"a": stat_table(["[1.0,9.0]"])}}})
    call(flow.write_bins_stat, str(path), {"modelData": {"train": {"a": stat_table(["[1.0,9.0]"])}}})
    assert openpyxl.load_workbook(path).sheetnames == ["train(modelData)"]
    before = path.read_bytes()

    def broken(*args, **kw):
        raise RuntimeError("writer broke")

    monkeypatch.setattr(SC, "bfy_df_like_excel_one", broken)
    with pytest.raises(RuntimeError, match="writer broke"):
        call(flow.write_bins_stat, str(path), {"modelData": {"new": {"a": stat_table(["[1.0,9.0]"])}}})
    assert path.read_bytes() == before
    assert not [p for p in os.listdir(tmp_path) if ".tmp" in p]


# ---------------------------------------------------------------- steps 2 and 5 (twins)

FREQ_MAP = {"a": list(NUMERIC), "grade": ["<A>", "<B,C>"]}

# method, number, run / after / load messages, single / multi function, attributes, files
TWINS = [
    ("do_freq_bins", 2, "0008", "0181", "0122", "FreqBin", "FreqBin_mp", ("train_freqbins", "freqbins_stat"),
     "_freqbins"),
    ("do_optim_bins", 5, "0012", "0182", "0125", "OptBin", "OptBin_mp", ("train_optbins", "optbins_stat"),
     "_optbins"),
]


@pytest.fixture(params=TWINS, ids=[t[0] for t in TWINS])
def twin(request, monkeypatch):
    method, n, run_key, after_key, load_key, single, multi, attrs, stem = request.param
    spies = {}
    for name in (single, multi):
        spies[name] = Recorder(lambda *a, **k: {key: list(v) for key, v in FREQ_MAP.items()})
        monkeypatch.setattr(SC, name, spies[name], raising=False)
    return dict(method=method, n=n, run=run_key, after=after_key, load=load_key, single=spies[single],
                multi=spies[multi], attrs=attrs, stem=stem)


def prepared(tmp_path, **extra):
    flow = make_flow(tmp_path, **extra)
    flow.fore_filtered_cols = None
    flow.mono_suggests = {}
    return flow


def test_twin_compute_messages_attributes_and_files(tmp_path, twin):
    flow = prepared(tmp_path)
    _, lines = call(getattr(flow, twin["method"]))
    n = twin["n"]
    assert lines == [W[twin["run"]] % n, W[twin["after"]]]
    bins, stat = (getattr(flow, a) for a in twin["attrs"])
    assert bins == {"a": ["[1.0,5.0)", "[5.0,12.0]", "{None}"], "grade": ["<A>", "<B,C>"]}
    assert list(stat) == ["modelData", "perfData", "ootData"]
    with open(tmp_path / ("%d%s.pkl" % (n, twin["stem"])), "rb") as f:
        saved = pickle.load(f)
    assert saved[0] == bins and list(saved[1]) == list(stat)
    assert openpyxl.load_workbook(tmp_path / ("%d%s.xlsx" % (n, twin["stem"]))).sheetnames == [
        "train(modelData)", "test(modelData)", "perf(perfData)", "oot(ootData)"]


@pytest.mark.parametrize("cores, multi", [(1, False), (1.0, False), (True, False), (4, True), (None, True)])
def test_twin_single_or_multi_process(tmp_path, twin, cores, multi):
    flow = prepared(tmp_path)
    flow.no_cores = cores
    call(getattr(flow, twin["method"]))
    used, unused = (twin["multi"], twin["single"]) if multi else (twin["single"], twin["multi"])
    assert len(used.calls) == 1 and not unused.calls
    args, kw = used.calls[0]
    assert args == ()
    if twin["method"] == "do_freq_bins":
        assert len(kw) == (12 if multi else 11)
    else:
        assert len(kw) == (27 if multi else 26) and kw["optBin_prcs"] is flow.optBin_prcs
    if multi:
        assert kw["cores"] is cores
    else:
        assert "cores" not in kw


def test_twin_skips_below_end_step(tmp_path, twin):
    flow = prepared(tmp_path)
    flow.end_step = twin["n"] - 1
    _, lines = call(getattr(flow, twin["method"]))
    assert lines == [] and not hasattr(flow, twin["attrs"][0]) and os.listdir(tmp_path) == []


@pytest.mark.heap_thawed
def test_a_killed_pool_worker_fails_the_step_and_leaves_its_earlier_files(tmp_path, monkeypatch):
    """The equal-frequency step on the real pool twin, whose worker of variable b is killed."""
    monkeypatch.setattr(Bins, "_POOL_MIN_CELLS", 0)
    ctx = multiprocessing.get_context("fork")
    monkeypatch.setattr(Bins, "Pool", ctx.Pool)
    monkeypatch.setattr(Bins, "Manager", ctx.Manager)
    monkeypatch.setattr(Bins, "_x1FreqBin", killed_at_b)
    flow = prepared(tmp_path, no_cores=2)
    flow.datas["modelData"]["train"]["b"] = 1.0
    earlier = {name: ("earlier " + name).encode() for name in ("2_freqbins.pkl", "2_freqbins.xlsx")}
    for name, content in earlier.items():
        (tmp_path / name).write_bytes(content)
    with pytest.raises(RuntimeError, match="SIGKILL"):
        call(flow.do_freq_bins)
    assert {name: (tmp_path / name).read_bytes() for name in earlier} == earlier
    assert not hasattr(flow, "train_freqbins") and multiprocessing.active_children() == []


def test_twin_loads_above_start_step(tmp_path, twin):
    flow = prepared(tmp_path)
    n = twin["n"]
    with open(tmp_path / ("%d%s.pkl" % (n, twin["stem"])), "wb") as f:
        pickle.dump(({"a": ["x"]}, {"modelData": {}}, "ignored"), f)
    flow.start_step = n + 0.5
    _, lines = call(getattr(flow, twin["method"]))
    assert lines == [W[twin["load"]] % n]
    assert (getattr(flow, twin["attrs"][0]), getattr(flow, twin["attrs"][1])) == ({"a": ["x"]}, {"modelData": {}})
    assert not twin["single"].calls and not (tmp_path / ("%d%s.xlsx" % (n, twin["stem"]))).exists()


def test_twin_load_without_file_fails_after_the_message(tmp_path, twin):
    flow = prepared(tmp_path)
    flow.start_step = twin["n"] + 1
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(FileNotFoundError):
        getattr(flow, twin["method"])()
    assert buf.getvalue().splitlines() == [W[twin["load"]] % twin["n"]]
    assert not hasattr(flow, twin["attrs"][0])


def test_twin_short_saved_tuple_sets_the_first_attribute_then_fails(tmp_path, twin):
    flow = prepared(tmp_path)
    with open(tmp_path / ("%d%s.pkl" % (twin["n"], twin["stem"])), "wb") as f:
        pickle.dump(({"a": ["x"]},), f)
    flow.start_step = 11
    with pytest.raises(IndexError):
        call(getattr(flow, twin["method"]))
    assert getattr(flow, twin["attrs"][0]) == {"a": ["x"]} and not hasattr(flow, twin["attrs"][1])


def spy_on(monkeypatch, name):
    spy = Recorder(lambda *a, **k: {key: list(v) for key, v in FREQ_MAP.items()})
    monkeypatch.setattr(SC, name, spy, raising=False)
    return spy


def test_freq_bins_trains_on_the_training_set_alone(tmp_path, monkeypatch):
    spy = spy_on(monkeypatch, "FreqBin")
    flow = prepared(tmp_path, sample_weight_col="w", y_label={"unevent": 0, "event": 1})
    flow.datas["modelData"]["train"]["w"] = 3.0
    call(flow.do_freq_bins)
    kw = spy.calls[0][1]
    pd.testing.assert_frame_equal(kw.pop("X"), flow.datas["modelData"]["train"][["a", "grade"]])
    assert list(kw.pop("y")) == list(flow.datas["modelData"]["train"]["bad"]) and list(kw.pop("weight")) == [3.0] * 9
    assert kw.pop("y_label") == {"unevent": 0, "event": 1} and kw.pop("freqBin_cnt") == 5
    names = ["spec_value", "default_spec_value", "order_cate_vars", "unorder_cate_vars", "no_wild_treat",
             "default_no_wild_treat"]
    assert kw == {n: getattr(flow, n) for n in names}


@pytest.mark.parametrize("fore, left_out", [(None, []), ({}, []), ({"a": "r", "zz": "r"}, ["a"])])
def test_optim_bins_hands_every_model_set_without_prefiltered_variables(tmp_path, monkeypatch, fore, left_out):
    spy = spy_on(monkeypatch, "OptBin")
    flow = prepared(tmp_path)
    flow.fore_filtered_cols = fore
    flow.mono_suggests = {"a": ("L+", 1)}
    call(flow.do_optim_bins)
    kw = spy.calls[0][1]
    X_dats, train, w_dats = kw.pop("X_dats"), kw.pop("train_name"), kw.pop("weight_dats")
    assert list(X_dats) == ["train", "test"] and train == "train" and w_dats is None
    for X in X_dats.values():
        assert [c for c in ["a", "grade"] if c not in left_out] == list(X.columns)
    assert list(kw.pop("y_dats")) == ["train", "test"] and kw.pop("y_label") is flow.y_label
    assert kw.pop("sgst_monos") is flow.mono_suggests
    names = ["mono", "default_mono", "distr_min", "default_distr_min", "rate_gain_min", "default_rate_gain_min",
             "bin_cnt_max", "default_bin_cnt_max", "spec_value", "default_spec_value", "spec_distr_min",
             "default_spec_distr_min", "spec_comb_policy", "default_spec_comb_policy", "order_cate_vars",
             "unorder_cate_vars", "no_wild_treat", "default_no_wild_treat", "cust_bins", "optBin_prcs"]
    assert kw == {n: getattr(flow, n) for n in names}


# ---------------------------------------------------------------- step 4


@pytest.fixture
def suggest(monkeypatch):
    suggestions = {"a": ("L+", 1), "grade": ("Uu", 1, 2.5)}

    def event_rates(mono_suggests, stats):
        out = {}
        for var in mono_suggests:
            frames = {name: m[var].set_index(W["Bins"])[W["Event rate"]] for name, m in stats.items() if var in m}
            table = pd.concat(frames, axis=1)
            table.index.name = W["Bins"]
            out[var] = table
        return out

    spies = {"MonoSuggest": Recorder(lambda **kw: dict(suggestions)),
             "MonoSuggest_mp": Recorder(lambda **kw: dict(suggestions)),
             "MonoSuggest_EventProba": Recorder(event_rates)}
    for name, spy in spies.items():
        monkeypatch.setattr(SC, name, spy, raising=False)
    return spies


def freq_stat(flow):
    nest, _ = call(flow.gen_bins_stat, {"a": list(NUMERIC), "grade": ["<A>", "<B,C>"]})
    return nest


def suggest_flow(tmp_path, **extra):
    flow = make_flow(tmp_path, mono_suggest=True, **extra)
    flow.fore_filtered_cols = None
    flow.freqbins_stat = freq_stat(flow)
    return flow


@pytest.mark.parametrize("setting", [False, "True", 2, None, 0])
def test_suggestion_off_stores_empty_mappings(tmp_path, suggest, setting):
    flow = suggest_flow(tmp_path)
    flow.mono_suggest = setting
    _, lines = call(flow.do_mono_suggest)
    assert lines == [W["0011"] % 4]
    assert flow.mono_suggests == {} and flow.mono_suggests_eventproba == {}
    with open(tmp_path / "4_mono_suggest.pkl", "rb") as f:
        assert pickle.load(f) == ({}, {})
    assert not (tmp_path / "4_mono_suggest.xlsx").exists() and not suggest["MonoSuggest"].calls


@pytest.mark.parametrize("setting, cores, name, count", [(True, 1, "MonoSuggest", 11), (1, 1.0, "MonoSuggest", 11),
                                                         (1.0, 4, "MonoSuggest_mp", 12)])
def test_suggestion_on_calls_and_files(tmp_path, suggest, setting, cores, name, count):
    flow = suggest_flow(tmp_path, y_label={"unevent": 0, "event": 1})
    flow.mono_suggest, flow.no_cores = setting, cores
    _, lines = call(flow.do_mono_suggest)
    assert lines == [W["0011"] % 4]
    (args, kw), = suggest[name].calls
    assert args == () and len(kw) == count
    assert list(kw.pop("X_dats")) == ["train", "test"] and list(kw.pop("y_dats")) == ["train", "test"]
    assert kw.pop("w_dats") is None and kw.pop("train_name") == flow.train_data_name
    names = ["spec_value", "default_spec_value", "order_cate_vars", "unorder_cate_vars", "no_wild_treat",
             "default_no_wild_treat", "y_label"]
    assert kw == dict({n: getattr(flow, n) for n in names}, **({"cores": cores} if count == 12 else {}))
    (ep_args, _), = suggest["MonoSuggest_EventProba"].calls
    assert ep_args[0] is flow.mono_suggests and ep_args[1] is flow.freqbins_stat["modelData"]
    with open(tmp_path / "4_mono_suggest.pkl", "rb") as f:
        saved = pickle.load(f)
    assert saved[0] == flow.mono_suggests and list(saved[1]) == ["a", "grade"]
    assert (tmp_path / "4_mono_suggest.xlsx").exists()


def test_suggestion_leaves_out_prefiltered_variables(tmp_path, suggest):
    flow = suggest_flow(tmp_path)
    flow.fore_filtered_cols = {"grade": "[fore]IV < 0.02 [train]", "zz": "x"}
    call(flow.do_mono_suggest)
    X_dats = suggest["MonoSuggest"].calls[0][1]["X_dats"]
    assert all(list(X.columns) == ["a"] for X in X_dats.values())


def test_suggestion_workbook_table(tmp_path, suggest, monkeypatch):

    spy = Recorder(None)
    monkeypatch.setattr(SC, "bfy_df_like_excel_one", spy)
    suggest["MonoSuggest"].result = lambda **kw: {"a": ("L+", 1), "grade": (W["Unorder cate"], None), "c": None,
                                                "d": ("Un", -1, 3.0)}
    flow = suggest_flow(tmp_path, mono={"a": "L+", "grade": "A", "d": "U"})
    flow.datas["modelData"]["train"]["c"] = flow.datas["modelData"]["train"]["a"]
    flow.datas["modelData"]["train"]["d"] = flow.datas["modelData"]["train"]["a"]
    flow.freqbins_stat = call(flow.gen_bins_stat, {"a": list(NUMERIC), "grade": ["<A>", "<B,C>"],
                                                   "c": ["[1.0,9.0]"], "d": ["[1.0,9.0]"]})[0]
    call(flow.do_mono_suggest)
    (args, kw), = spy.calls
    table, path = args
    assert path == str(tmp_path) + "/4_mono_suggest.xlsx"
    assert kw == {"row_num": 2, "col_num": 2, "color_gradient_sep": False}
    assert list(table.index.names) == [W["Vars"], W["Suggested monotonicity"], W["Monotonicity of user Settings"],
                                       W["Bins"]]
    assert list(table.columns) == [(W["Event rate"], "train"), (W["Event rate"], "test")]
    rows = [tuple(None if isinstance(v, float) and np.isnan(v) else v for v in r) for r in table.index]
    # the out-of-time set widened the last bin of a: every table shows the widened label
    assert rows == [("a", "L+", "L+", "[1.0,5.0)"), ("a", "L+", "L+", "[5.0,12.0]"),
                    ("grade", W["Unorder cate"], W["2016"], "<A>"), ("grade", W["Unorder cate"], W["2016"], "<B,C>"),
                    ("c", None, W["2015"], "[1.0,9.0]"), ("d", "Un", W["2018"], "[1.0,9.0]")]
    # test holds no c or d column: their cells stay empty
    assert table[(W["Event rate"], "test")].isna().tolist() == [False, False, False, False, True, True]


def test_suggestion_workbook_is_written(tmp_path, suggest):
    flow = suggest_flow(tmp_path)
    call(flow.do_mono_suggest)
    wb = openpyxl.load_workbook(tmp_path / "4_mono_suggest.xlsx")
    values = [v for row in wb.active.iter_rows(values_only=True) for v in row if v is not None]
    assert W["Suggested monotonicity"] in values and "L+" in values and "train" in values


@pytest.mark.parametrize("setting, saved, expected", [
    (False, None, ({}, {})),                        # off: no file needed
    (True, ({}, {}), ({}, {})),                     # written while off, loaded while on
    (True, ({"a": ("L+", 1)}, {"a": "t"}), ({"a": ("L+", 1)}, {"a": "t"})),
])
def test_suggestion_load(tmp_path, setting, saved, expected):
    flow = make_flow(tmp_path, mono_suggest=setting)
    if saved is not None:
        with open(tmp_path / "4_mono_suggest.pkl", "wb") as f:
            pickle.dump(saved, f)
    flow.start_step = 5
    _, lines = call(flow.do_mono_suggest)
    assert lines == [W["0124"] % 4]
    assert (flow.mono_suggests, flow.mono_suggests_eventproba) == expected


def test_suggestion_load_on_without_file_fails(tmp_path):
    flow = make_flow(tmp_path, mono_suggest=True)
    flow.start_step = 5
    with pytest.raises(FileNotFoundError):
        call(flow.do_mono_suggest)


def test_suggestion_skips_below_end_step(tmp_path, suggest):
    flow = suggest_flow(tmp_path)
    flow.end_step = 3
    _, lines = call(flow.do_mono_suggest)
    assert lines == [] and not hasattr(flow, "mono_suggests") and not (tmp_path / "4_mono_suggest.pkl").exists()


# ---------------------------------------------------------------- step 6


def fake_woe(X, bins_stats, sync_bins=True, cores=None):
    assert sync_bins is False
    return pd.DataFrame({var: pd.Series(1.0, index=X[var].index) for var in bins_stats}, index=X.index)


@pytest.fixture
def woe_doubles(monkeypatch):
    spies = {"trans_woe_value": Recorder(fake_woe), "trans_woe_value_mp": Recorder(fake_woe)}
    for name, spy in spies.items():
        monkeypatch.setattr(SC, name, spy, raising=False)
    return spies


def woe_flow(tmp_path, **extra):
    flow = make_flow(tmp_path, exclude_cols=["id"], **extra)
    flow.optbins_stat = {"modelData": {"train": {"grade": "table g", "a": "table a"}}}
    flow.datas["perfData"]["perf"]["id"] = 1  # a non-variable column in one data set only
    flow.datas["rejData"] = {}
    return flow


def test_woe_nest_mirrors_the_data_sets(tmp_path, woe_doubles):
    flow = woe_flow(tmp_path)
    _, lines = call(flow.do_woe)
    assert lines == [W["0019"] % 6]
    assert {u: list(s) for u, s in flow.woes.items()} == {"modelData": ["train", "test"], "perfData": ["perf"],
                                                          "ootData": ["oot"], "rejData": []}
    for use, sets in flow.woes.items():
        for name, table in sets.items():
            assert list(table.columns) == ["grade", "a"]  # the map's order, not the table's
            assert list(table.index) == list(flow.datas[use][name].index)
    calls = woe_doubles["trans_woe_value"].calls
    assert all(args[1] is flow.optbins_stat["modelData"]["train"] and args[2] is False for args, _ in calls)
    assert all("id" not in args[0].columns and "bad" not in args[0].columns for args, _ in calls)
    with open(tmp_path / "6_woe.pkl", "rb") as f:
        saved = pickle.load(f)
    assert list(saved) == list(flow.woes) and not woe_doubles["trans_woe_value_mp"].calls


def test_woe_multi_process_passes_cores(tmp_path, woe_doubles):
    flow = woe_flow(tmp_path, no_cores=4)
    call(flow.do_woe)
    assert [args[3] for args, _ in woe_doubles["trans_woe_value_mp"].calls] == [4, 4, 4, 4]
    assert not woe_doubles["trans_woe_value"].calls


def test_woe_failure_notes_the_data_set_and_writes_nothing(tmp_path, woe_doubles):
    flow = woe_flow(tmp_path)
    flow.datas["perfData"]["perf"] = flow.datas["perfData"]["perf"].drop(columns="grade")
    with open(tmp_path / "6_woe.pkl", "wb") as f:
        pickle.dump("earlier", f)
    with pytest.raises(KeyError) as info:
        call(flow.do_woe)
    assert info.value.__notes__[-1] == W["1020"] % "perf"
    assert list(flow.woes) == ["modelData"]
    with open(tmp_path / "6_woe.pkl", "rb") as f:
        assert pickle.load(f) == "earlier"


def test_woe_missing_training_statistics_is_noted(tmp_path, woe_doubles):
    flow = woe_flow(tmp_path, train_data_name="nope")
    with pytest.raises(KeyError) as info:
        call(flow.do_woe)
    assert info.value.__notes__ == [W["1020"] % "train"]


def test_woe_empty_nest_still_writes_the_file(tmp_path, woe_doubles):
    flow = woe_flow(tmp_path)
    flow.datas = {}
    call(flow.do_woe)
    assert flow.woes == {}
    with open(tmp_path / "6_woe.pkl", "rb") as f:
        assert pickle.load(f) == {}


@pytest.mark.parametrize("bounds, expected", [((7, 10), "load"), ((1, 5), "skip")])
def test_woe_load_or_skip(tmp_path, woe_doubles, bounds, expected):
    flow = woe_flow(tmp_path)
    with open(tmp_path / "6_woe.pkl", "wb") as f:
        pickle.dump({"modelData": {"train": "stored"}}, f)
    flow.start_step, flow.end_step = bounds
    del flow.optbins_stat  # neither branch reads it
    _, lines = call(flow.do_woe)
    if expected == "load":
        assert lines == [W["0126"] % 6] and flow.woes == {"modelData": {"train": "stored"}}
    else:
        assert lines == [] and not hasattr(flow, "woes")
    assert not woe_doubles["trans_woe_value"].calls


def test_twin_second_run_replaces_both_files(tmp_path, twin):
    flow = prepared(tmp_path)
    call(getattr(flow, twin["method"]))
    twin["single"].result = lambda *a, **k: {"a": ["[1.0,9.0]"]}
    call(getattr(flow, twin["method"]))
    with open(tmp_path / ("%d%s.pkl" % (twin["n"], twin["stem"])), "rb") as f:
        assert pickle.load(f)[0] == {"a": ["[1.0,12.0]", "{None}"]}
    wb = openpyxl.load_workbook(tmp_path / ("%d%s.xlsx" % (twin["n"], twin["stem"])))
    assert {row[1] for row in wb["train(modelData)"].iter_rows(min_row=3, values_only=True)} == {"a"}
