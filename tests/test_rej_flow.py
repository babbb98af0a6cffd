"""The reject-inference flow CardRej: module loading, construction, data loading, the data accessor,
the dump with its plain workbooks and the reloading of the dump."""

import os
import pickle
import types

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Backfill as Backfill
import tavix.RefusalFlow as RF
import tavix.Tool as Tool
from tavix.RefusalFlow import CardRej

from test_rej_flow_helpers import fitted_model, make_flow, settings, train_stat, event_probability

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording

CONSTANTS = [("MODEL_DATA", "modelData"), ("PERF_DATA", "perfData"), ("PSI_DATA", "psiData"),
             ("OOT_DATA", "ootData"), ("REJ_DATA", "rejData"), ("SYN_DATA_NAME", "__synData"),
             ("SYN_SAMPLE_WEIGHT_COL_DEFAULT", "__synSampleWeight"), ("SYN_FIT_WEIGHT_COL_DEFAULT", "__synFitWeight"),
             ("SYN_MEASURE_WEIGHT_COL_DEFAULT", "__synMeasureWeight"), ("step", "rej")]
METHODS = ["__init__", "do_load_datas", "start", "_syn_reject_train", "_get_Xyw", "_ext_bins", "do_freq_bins",
           "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe", "do_all_woe", "do_filter", "do_model",
           "do_card", "do_report", "do_dump", "load", "gen_bins_stat", "write_bins_stat"]
IMPORTS = ["pd", "Config", "ConfigParser", "ExtendedInterpolation", "pickle", "OptBin", "OptBin_mp", "FreqBin",
           "FreqBin_mp", "get_bins_stats", "trans_woe_value", "trans_woe_value_mp", "repList", "MonoSuggest",
           "MonoSuggest_mp", "MonoSuggest_EventProba", "os", "cut_by_bins", "np", "Filters", "user_save", "user_set",
           "user_del", "user_save_groups", "user_del_groups", "wording", "Pathfit", "diff", "load_all_files",
           "predict_proba", "copy"]


# ---------------------------------------------------------------- module and class


def test_constants_module_class_and_object_agree(tmp_path):
    flow = make_flow(tmp_path)
    assert [k for k in vars(RF) if k in dict(CONSTANTS)] == [n for n, _ in CONSTANTS]
    body = [k for k in vars(CardRej) if not k.startswith("__") or k == "__init__"]
    assert body[:len(CONSTANTS)] == [n for n, _ in CONSTANTS]
    for name, value in CONSTANTS:
        assert getattr(RF, name) == vars(CardRej)[name] == getattr(flow, name) == value


def test_plain_class_with_its_methods_in_order():
    assert CardRej.__bases__ == (object,) and type(CardRej) is type
    assert CardRej.__module__ == "tavix.RefusalFlow" and CardRej.__qualname__ == "CardRej"
    body = [k for k in vars(CardRej) if not k.startswith("__") or k == "__init__"]
    assert body[len(CONSTANTS):] == METHODS


def test_imports_bound_in_order_and_scorecard_not_loaded(fresh_python):
    out = fresh_python("import sys, tavix.RefusalFlow as RF\n"
                       "print('tavix.ScoreCard' in sys.modules)\n"
                       f"names = {IMPORTS!r}\n"
                       "print([k for k in vars(RF) if k in names] == names)\n").stdout.split()
    assert out == ["False", "True"]


def test_without_backfill_the_module_and_every_flow_run_fail(fresh_python):
    script = ("import sys\n"
              "sys.modules['tavix.Backfill'] = None\n"
              "from tavix.ScoreCard import CardFlow\n"
              "flow = CardFlow.__new__(CardFlow)\n"
              "flow.start_step, flow.end_step = 1, 10\n"
              "for attempt in ('import tavix.RefusalFlow', 'flow.do_reject()'):\n"
              "    try:\n"
              "        exec(attempt)\n"
              "    except ImportError:\n"
              "        print('ImportError')\n")
    assert fresh_python(script).stdout.split() == ["ImportError", "ImportError"]


def test_the_accessor_takes_the_data_use_alone(tmp_path):
    X, y, sw, fw, mw = make_flow(tmp_path)._get_Xyw("modelData")
    assert list(X) == ["train"] and sw is fw is mw is None


@pytest.mark.parametrize("call", [
    lambda f: f.start(1),
    lambda f: f.load(1),
    lambda f: f.do_dump(1),
    lambda f: f._syn_reject_train(1),
    lambda f: CardRej(1),
    lambda f: CardRej(1, 2, None, None, "utf-8", 6),
    lambda f: CardRej(1, 2, datas=None, init_clf=1),
])
def test_argument_errors(tmp_path, call):
    flow = make_flow(tmp_path)
    with pytest.raises(TypeError):
        call(flow)


# ---------------------------------------------------------------- construction


def test_built_with_a_nest_holds_the_given_objects(tmp_path):
    stat = train_stat()
    clf = fitted_model(stat)
    datas = {"modelData": {}, "rejData": {}}
    flow = CardRej(clf, stat, datas, **settings(tmp_path))
    assert flow.datas is datas
    assert flow.last_clf is flow.rej_clf is clf
    assert flow.last_optbins_stat_train is flow.rej_optbins_stat_train is stat
    assert "use_data_file_path" not in vars(flow)
    assert os.path.isdir(tmp_path / "ws") and os.listdir(tmp_path / "ws") == []


@pytest.mark.parametrize("given, expected", [
    (None, os.cpu_count()),
    (3, 3),
    (-1, max(os.cpu_count() - 1, 1)),
    (0, 1),
])
def test_core_count_is_resolved_like_every_pool_size(tmp_path, given, expected):
    assert make_flow(tmp_path, no_cores=given).no_cores == expected


# An equality test with true: a text given to the reject flow itself, even "True", gives none.
@pytest.mark.parametrize("only, expected", [
    (True, ["a", "b"]), (1, ["a", "b"]), (False, None), (None, None), (0, None), ("True", None),
    ("no", None),
])
def test_base_features_follow_the_coefficients(tmp_path, only, expected):
    assert make_flow(tmp_path, only_base_feas=only).base_feas == expected


def test_non_variable_columns_in_order_with_repeats(tmp_path):
    flow = make_flow(tmp_path, fit_weight_col="fw", y_stat_group_cols=["g"], exclude_cols=["id", "y"],
                     not_X_cols=["given"])
    assert flow.not_X_cols == ["y", "fw", "g", "id", "y", "__synSampleWeight", "__synFitWeight",
                               "__synMeasureWeight"]


def test_keyword_settings_are_copied_and_win_over_the_file(tmp_path, monkeypatch):
    calls = []

    def reader(name):
        def read(flow, parser):
            calls.append((name, parser))
            flow.filters = {"from_file": 1}
            flow.pdo = 20
        return read

    names = ["project_inst", "data_inst", "cate_data_inst", "bins_inst", "filter_inst", "model_inst", "card_inst",
             "report_inst", "modify_inst", "reject_infer_inst"]
    monkeypatch.setattr(RF, "Config", types.SimpleNamespace(**{n: reader(n) for n in names}))
    ini = tmp_path / "inst.ini"
    ini.write_text("[PROJECT INST]\n")
    filters = {"small_iv": 0.02}
    flow = make_flow(tmp_path, inst_file=str(ini), filters=filters)
    assert [n for n, _ in calls] == names and len({id(p) for _, p in calls}) == 1
    assert flow.filters == {"small_iv": 0.02} and flow.filters is not filters and flow.pdo == 20
    filters["small_iv"] = 0.5
    assert flow.filters == {"small_iv": 0.02}


def test_no_instruction_file_reads_nothing_and_prints_nothing(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(RF, "Config", None)
    make_flow(tmp_path)
    assert capsys.readouterr().out == ""


def test_a_missing_setting_fails_at_its_first_read(tmp_path):
    given = settings(tmp_path)
    del given["only_base_feas"]
    stat = train_stat()
    with pytest.raises(AttributeError, match="only_base_feas"):
        CardRej(fitted_model(stat), stat, {}, **given)


@pytest.mark.parametrize("folders, uses", [
    (dict(), ["modelData", "rejData"]),
    (dict(performance_data_file_path="p", psi_data_file_path="s", oot_data_file_path="o"),
     ["modelData", "rejData", "perfData", "psiData", "ootData"]),
])
def test_own_data_sets_model_and_reject_first_and_saved(tmp_path, monkeypatch, folders, uses):
    # one data set per folder, of a name of its own: the training set, the rejects, one per other use (the
    # flow holds the folders made absolute: the set is named by the folder's last part)
    names = {"m": "train", None: "rej"}

    def load(path):
        name = os.path.basename(path) if path is not None else None
        return {names.get(name, name): pd.DataFrame({"path": [path, path], "y": [0, 1]})}

    monkeypatch.setattr(RF, "load_all_files", load)
    stat = train_stat()
    given = {**dict(performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path=None),
             **folders}
    flow = CardRej(fitted_model(stat), stat, **settings(tmp_path, model_data_file_path="m", exclude_cols=["path"],
                                                          reject_data_file_path=None, reject_train_data_name="rej",
                                                          **given))
    assert list(flow.datas) == list(flow.use_data_file_path) == uses
    assert flow.datas["rejData"]["rej"]["path"].tolist() == [None, None]
    with open(tmp_path / "ws" / "rej_datas.pkl", "rb") as f:
        saved = pickle.load(f)
    assert list(saved) == uses and saved["modelData"]["train"].equals(flow.datas["modelData"]["train"])


def test_a_failing_folder_names_its_use_and_path(tmp_path, monkeypatch):
    def load(path):
        if path == "bad":
            raise FileNotFoundError(path)
        return {"set": pd.DataFrame()}

    monkeypatch.setattr(RF, "load_all_files", load)
    flow = make_flow(tmp_path)
    flow.__dict__.update(model_data_file_path="m", reject_data_file_path="bad", performance_data_file_path=None,
                         psi_data_file_path=None, oot_data_file_path=None)
    with pytest.raises(FileNotFoundError) as info:
        flow.do_load_datas()
    assert info.value.__notes__ == [W["1004"] % ("rejData", "bad")]
    assert list(flow.datas) == ["modelData"] and not os.path.exists(tmp_path / "ws" / "rej_datas.pkl")


def test_construction_refuses_an_unknown_shape_code(tmp_path):
    with pytest.raises(ValueError) as err:
        make_flow(tmp_path, mono={"a": "U-"})
    assert str(err.value) == W["flow_mono_unknown"] % ("'a'", "'U-'", "'N', 'A', 'L', 'L+', 'L-', 'U'")


# ---------------------------------------------------------------- the data accessor


@pytest.fixture
def access(tmp_path):
    syn = pd.DataFrame({"a": [1, 2], "y": [0, 1], "__synSampleWeight": [0.5, 1.0], "__synFitWeight": [1.0, 2.0],
                        "__synMeasureWeight": [3.0, 4.0], "sw": [7.0, 8.0]})
    plain = pd.DataFrame({"a": [5, 6, 7], "c": ["u", "v", "w"], "__synSampleWeight": [9.0, 9.0, 9.0]},
                         index=[3, 4, 5])
    datas = {"modelData": {"train": syn.drop(columns="sw"), "other": plain}, "rejData": {"__synData": syn}}
    return make_flow(tmp_path, datas=datas, unorder_cate_vars={"c": None})


def test_synthesized_set_takes_its_default_weights(access):
    X, y, sw, fw, mw = access._get_Xyw("rejData", "__synData")
    assert list(X.columns) == ["a", "sw"] and y.tolist() == [0, 1]
    assert (sw.name, fw.name, mw.name) == ("__synSampleWeight", "__synFitWeight", "__synMeasureWeight")


@pytest.mark.parametrize("data_use, data_name, expected", [
    ("rejData", "__synData", "__synSampleWeight"),  # absent column: the default of the synthesized set
    ("modelData", "other", None),                    # any other set: none, even with a default-named column
])
def test_a_weight_setting_for_a_missing_column(access, data_use, data_name, expected):
    access.sample_weight_col = "missing"
    sw = access._get_Xyw(data_use, data_name)[2]
    assert (sw if sw is None else sw.name) == expected


def test_a_given_weight_column_stays_on_the_synthesized_set(access):
    access.sample_weight_col = "sw"
    assert access._get_Xyw("rejData", "__synData")[2].tolist() == [7.0, 8.0]


def test_no_target_column_gives_none(access):
    assert access._get_Xyw("modelData", "other")[1] is None


@pytest.mark.parametrize("kw, columns", [
    (dict(cols=[]), ["a", "c"]),
    (dict(ex_cols=[]), ["a", "c"]),
    (dict(cols=["c", "a"]), ["c", "a"]),
    (dict(ex_cols=["c", "absent"]), ["a"]),
    (dict(varType="numberic"), ["a"]),
    (dict(varType="numeric"), ["a", "c"]),
    (dict(varType="cate_unorder"), ["c"]),
    (dict(varType="cate_order"), []),
])
def test_column_selection(access, kw, columns):
    X = access._get_Xyw("modelData", "other", **kw)[0]
    assert list(X.columns) == columns and len(X) == 3


@pytest.mark.parametrize("kw", [dict(cols=["y"]), dict(data_name="absent"), dict(is_woe=True)])
def test_failures_carry_the_data_set_note(access, kw):
    name = kw.pop("data_name", "train")
    access.woes = {"rejData": {"__synData": pd.DataFrame()}}
    with pytest.raises(KeyError) as info:
        access._get_Xyw("modelData", name, **kw)
    assert info.value.__notes__ == [W["1006"] % name]


def test_woe_rows_in_another_order_leave_target_and_weights_as_the_table(access):
    access.woes = {"rejData": {"__synData": pd.DataFrame({"a": [-0.2, 0.3]}, index=[1, 0])}}
    X, y, sw, _, _ = access._get_Xyw("rejData", "__synData", is_woe=True)
    assert list(X.index) == [1, 0] and list(y.index) == [0, 1] and list(sw.index) == [0, 1]


def test_a_whole_data_use(access):
    X, y, sw, fw, mw = access._get_Xyw("modelData")
    assert list(X) == list(y) == ["train", "other"] and y["other"] is None
    assert sw is fw is mw is None
    access.sample_weight_col = "__synSampleWeight"
    assert list(access._get_Xyw("modelData")[2]) == ["train", "other"]
    with pytest.raises(KeyError) as info:
        access._get_Xyw("ootData")
    assert not getattr(info.value, "__notes__", None)


# ---------------------------------------------------------------- dump and load

RESULT_ATTRS = ["train_freqbins", "freqbins_stat", "fore_col_indices", "fore_filtered_cols", "mono_suggests",
                "mono_suggests_eventproba", "train_optbins", "optbins_stat", "woes", "col_indices", "filtered_cols",
                "filters_middle_data", "used_cols", "clf"]


def stat_table(bins):
    return pd.DataFrame({W["Bins"]: pd.Series(bins, dtype=object), W["Quantity"]: range(len(bins)),
                         "woe": np.linspace(-1, 1, len(bins))})


@pytest.fixture
def dumped(tmp_path):
    flow = make_flow(tmp_path)
    nest = {"rejData": {"__synData": {"a": stat_table(["[0.0,5.0)", ["[5.0,10.0]", "{-997}"]]),
                                       "b": stat_table(["[0.0,1.0]"])}},
            "modelData": {}}
    values = dict(train_freqbins={"a": ["x"]}, freqbins_stat=nest, fore_col_indices={"iv": {"a": 0.1}},
                  fore_filtered_cols={"b": "small"}, mono_suggests={"a": ("L",)}, mono_suggests_eventproba={},
                  train_optbins={"a": ["y"]}, optbins_stat=nest, woes={"rejData": {"__synData": pd.DataFrame()}},
                  col_indices={}, filtered_cols={}, filters_middle_data={"m": 1}, used_cols={"a": "kept"},
                  clf="the model")
    flow.__dict__.update(values)
    flow.datas["rejData"]["__synData"] = pd.DataFrame({"a": [1.0, 2.0]}, index=[1, 0])
    flow.do_dump()
    return flow, values


def same(a, b):
    """Deep equality of nests of mappings, sequences and tables."""
    if isinstance(a, pd.DataFrame):
        return isinstance(b, pd.DataFrame) and a.equals(b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, z) for x, z in zip(a, b))
    return a == b


def read(tmp_path, suffix):
    with open(tmp_path / "ws" / ("rej" + suffix), "rb") as f:
        return pickle.load(f)


def test_dump_writes_its_files_and_load_restores_them(tmp_path, dumped):
    flow, values = dumped
    assert sorted(os.listdir(tmp_path / "ws")) == sorted(
        "rej" + s for s in ["_freqbins.xlsx", "_optbins.xlsx", "_freqbins.pkl", "_fore_filter.pkl",
                            "_mono_suggest.pkl", "_optbins.pkl", "_woe.pkl", "_filter.pkl", "_model.pkl",
                            "_syn_data.pkl", "_record.json"])
    assert read(tmp_path, "_filter.pkl")[3] == {"a": "kept"} and read(tmp_path, "_model.pkl") == "the model"
    fresh = make_flow(tmp_path, datas={"modelData": {"train": "kept"}})
    fresh.card, fresh.preds = "card", "preds"
    assert fresh.load() is None
    for name in RESULT_ATTRS:
        assert same(getattr(fresh, name), values[name]), name
    assert list(fresh.datas) == ["modelData", "rejData"] and list(fresh.datas["rejData"]) == ["__synData"]
    assert fresh.datas["rejData"]["__synData"].equals(flow.datas["rejData"]["__synData"])
    assert (fresh.card, fresh.preds) == ("card", "preds")


def test_load_keeps_other_reject_sets_and_builds_a_missing_nest(tmp_path, dumped):
    keep = make_flow(tmp_path)
    keep.load()
    assert list(keep.datas["rejData"]) == ["rej", "__synData"]
    bare = CardRej.__new__(CardRej)
    bare.work_space = str(tmp_path / "ws")
    CardRej.datas = {"class level": {}}
    try:
        bare.load()
    finally:
        del CardRej.datas
    assert list(bare.datas) == ["rejData"] and list(bare.datas["rejData"]) == ["__synData"]


# A file replaced from outside is refused by the set's record before it is read; in a work space
# written before the set had a record, the wrong number of items is told.
@pytest.mark.parametrize("with_record, refusal", [(True, r"rej_freqbins\.pkl, is damaged .*start\(11, 11\)"),
                                                  (False, "too many values")])
def test_load_stops_at_a_bad_file(tmp_path, dumped, with_record, refusal):
    ws = tmp_path / "ws"
    with open(ws / "rej_freqbins.pkl", "wb") as f:
        pickle.dump((1, 2, 3), f)
    if not with_record:
        os.remove(ws / "rej_record.json")
    flow = make_flow(tmp_path)
    with pytest.raises(ValueError, match=refusal):
        flow.load()
    assert not any(hasattr(flow, n) for n in RESULT_ATTRS)


@pytest.mark.parametrize("name, keep", [("rej_woe.pkl", 0.5), ("rej_syn_data.pkl", 0.5), ("rej_model.pkl", 0.0)])
def test_load_names_a_damaged_file_and_the_call_that_writes_it_again(tmp_path, dumped, name, keep):
    # A half-copied file ("pickle data was truncated") or an emptied one ("Ran out of input").
    path = tmp_path / "ws" / name
    data = path.read_bytes()
    path.write_bytes(data[:int(len(data) * keep)])
    with pytest.raises(ValueError) as info:
        make_flow(tmp_path).load()
    text = str(info.value)
    assert "The saved result of the reject inference, %s, is damaged" % path in text
    assert "start(11, 11)" in text


@pytest.mark.parametrize("content, error", [(b"\x80\x04\x8c\x02\xff\xfe\x94.", "UnicodeDecodeError"),
                                            (b"\x80\x04\x8c\x0bno_such_mod\x94\x8c\x01x\x94\x93\x94.",
                                             "ModuleNotFoundError")])
def test_load_names_a_damaged_file_whatever_its_unpickling_raises(tmp_path, dumped, content, error):
    path = tmp_path / "ws" / "rej_woe.pkl"
    path.write_bytes(content)
    os.remove(tmp_path / "ws" / "rej_record.json")  # unchecked, as in a work space of an earlier version
    with pytest.raises(ValueError) as info:
        make_flow(tmp_path).load()
    assert str(info.value).startswith("The saved result of the reject inference, %s, is damaged (%s: " % (path, error))


def test_load_takes_a_list_and_keeps_what_came_before_a_missing_file(tmp_path, dumped):
    ws = tmp_path / "ws"
    with open(ws / "rej_filter.pkl", "wb") as f:
        pickle.dump([1, 2, 3, 4], f)
    os.remove(ws / "rej_woe.pkl")
    flow = make_flow(tmp_path)
    synthesized = flow.datas["rejData"].get("__synData")
    with pytest.raises(FileNotFoundError):
        flow.load()
    assert [n for n in RESULT_ATTRS if hasattr(flow, n)] == RESULT_ATTRS[:8]
    assert flow.datas["rejData"].get("__synData") is synthesized
    os.remove(ws / "rej_syn_data.pkl")
    dumped[0].do_dump()
    os.remove(ws / "rej_syn_data.pkl")
    with pytest.raises(FileNotFoundError):
        flow.load()
    assert all(hasattr(flow, n) for n in RESULT_ATTRS) and "rejData" in flow.datas


def test_a_removed_work_space_fails_at_the_first_workbook(tmp_path, dumped):
    flow, _ = dumped
    for name in os.listdir(tmp_path / "ws"):
        os.remove(tmp_path / "ws" / name)
    os.rmdir(tmp_path / "ws")
    with pytest.raises(FileNotFoundError):
        flow.do_dump()
    assert not os.path.exists(tmp_path / "ws")


def test_an_unpicklable_result_leaves_the_earlier_file(tmp_path, dumped):
    flow, _ = dumped
    flow.used_cols = {"bad": lambda: None}
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        flow.do_dump()
    assert read(tmp_path, "_filter.pkl")[3] == {"a": "kept"}
    assert not [n for n in os.listdir(tmp_path / "ws") if n.endswith(".tmp")]


def sheet_rows(path, name):
    return [list(r) for r in openpyxl.load_workbook(path)[name].iter_rows(values_only=True)]


def test_plain_workbook_layout(tmp_path, dumped):
    path = tmp_path / "ws" / "rej_optbins.xlsx"
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["__synData(rejData)"]
    rows = sheet_rows(path, "__synData(rejData)")
    assert rows[0] == ["__synData(rejData)", None, None, None, None]  # the data set named above its table
    assert rows[1] == [W["Vars"], W["SN"], W["Bins"], W["Quantity"], "woe"]
    assert [r[:3] for r in rows[2:]] == [["a", 0, "[0.0,5.0)"], ["a", 1, tavix.Bins.repList(["[5.0,10.0]", "{-997}"])],
                                         ["b", 0, "[0.0,1.0]"]]


@pytest.mark.parametrize("name, sheet", [
    ("n" * 20, "n" * 20 + "(modelData)"),
    ("n" * 21, "n" * 15 + "~nnnn(modelData)"),
    ("n" * 40, "n" * 15 + "~nnnn(modelData)"),
])
def test_long_sheet_names_keep_their_beginning_and_end_within_31_characters(tmp_path, name, sheet):
    flow = make_flow(tmp_path)
    path = tmp_path / "book.xlsx"
    flow.write_bins_stat(path, {"modelData": {name: {"a": stat_table(["[0.0,1.0]"])}}, "perfData": {}})
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == [sheet]
    assert book[sheet]["A1"].value == name + "(modelData)"


def test_clashing_names_and_formula_like_text(tmp_path):
    flow = make_flow(tmp_path)
    path = tmp_path / "book.xlsx"
    table = stat_table(["=1+1"])
    flow.write_bins_stat(path, {"modelData": {"n" * 31: {"=x": table}}, "rejData": {"n" * 31: {"=x": table}}})
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["n" * 15 + "~nnnn(modelData)", "n" * 15 + "~nnnnnn(rejData)"]
    cells = [c for c in book.worksheets[0][3]]
    assert [c.value for c in cells[:3]] == ["=x", 0, "=1+1"] and cells[0].data_type == cells[2].data_type == "s"


def test_a_workbook_is_replaced_whole(tmp_path):
    flow = make_flow(tmp_path)
    path = tmp_path / "book.xlsx"
    flow.write_bins_stat(str(path), {"modelData": {"one": {"a": stat_table(["[0.0,1.0]"])},
                                                   "two": {"a": stat_table(["[0.0,1.0]"])}}})
    flow.write_bins_stat(str(path), {"modelData": {"three": {"a": stat_table(["[0.0,1.0]"])}}})
    assert openpyxl.load_workbook(path).sheetnames == ["three(modelData)"]


# ---------------------------------------------------------------- outside helpers of the loop


def test_predict_proba_takes_the_model_variables_by_name():
    stat = train_stat()
    clf = fitted_model(stat)
    X = pd.DataFrame({"extra": [9.0, 9.0], "b": [0.3, -0.2], "a": [1.0, -1.0]}, index=[5, 3])
    p = Tool.predict_proba(clf.estimator_, X)
    assert p.shape == (2,) and np.allclose(p, event_probability(clf, X))
    with pytest.raises(KeyError):
        Tool.predict_proba(clf.estimator_, X.drop(columns="a"))


def test_model_difference_is_zero_for_one_model_and_grows_with_the_gap():
    clf = fitted_model(train_stat())
    X = pd.DataFrame({"a": [1.0, -1.0, 0.5], "b": [0.3, -0.2, 0.0]})
    assert Backfill.diff(clf, clf, X, X) == 0.0
    shifted = X.assign(a=X["a"] + 0.5)
    expected = np.abs(event_probability(clf, X) - event_probability(clf, shifted)).mean()
    assert Backfill.diff(clf, clf, X, shifted) == pytest.approx(expected)
    assert np.isnan(Backfill.diff(clf, clf, X.assign(a=np.nan), X))
