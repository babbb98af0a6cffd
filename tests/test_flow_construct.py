"""CardFlow: the module's names, the class, and construction (settings, core count, work space,
snapshot, non-variable columns, data folders, banner)."""

import contextlib
import copy
import io
import os
import pickle
import subprocess
import sys

import pytest

import tavix
import tavix.ScoreCard as SC
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")

CONSTANTS = [
    ("MODEL_DATA", "modelData"), ("PERFORMANCE_DATA", "perfData"), ("PSI_DATA", "psiData"),
    ("OOT_DATA", "ootData"), ("REJECT_MODEL_DATA", "rejData"),
    ("LOAD_DATAS_STEP", 1), ("FREQ_BINS_STEP", 2), ("FORE_FILTER_STEP", 3), ("MONO_SUGGEST_STEP", 4),
    ("OPT_BINS_STEP", 5), ("WOE_STEP", 6), ("FILTER_STEP", 7), ("MODEL_STEP", 8), ("CARD_STEP", 9),
    ("REPORT_STEP", 10), ("REJECT_STEP", 11),
    ("SYN_DATA_NAME", "__synData"), ("SYN_SAMPLE_WEIGHT_COL_DEFAULT", "__synSampleWeight"),
    ("SYN_FIT_WEIGHT_COL_DEFAULT", "__synFitWeight"), ("SYN_MEASURE_WEIGHT_COL_DEFAULT", "__synMeasureWeight"),
]

SYN_COLS = ["__synSampleWeight", "__synFitWeight", "__synMeasureWeight"]


def settings(work_space, **extra):
    """The thirteen settings construction reads, all unset but the work space."""
    base = dict(no_cores=1, work_space=str(work_space), y=None, sample_weight_col=None, fit_weight_col=None,
                measure_weight_col=None, y_stat_group_cols=None, exclude_cols=None, model_data_file_path=None,
                performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path=None,
                reject_data_file_path=None)
    base.update(extra)
    return base


def quiet(*args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(*args, **kw)


# ---------------------------------------------------------------- module and class


def test_class_is_a_plain_python_class():
    assert CardFlow.__bases__ == (object,)
    assert CardFlow.__module__ == "tavix.ScoreCard"
    assert CardFlow.__qualname__ == CardFlow.__name__ == "CardFlow"
    assert type(CardFlow) is type


def test_constants_at_module_and_class_level_in_order():
    names = [n for n, _ in CONSTANTS]
    module_names = [k for k in vars(SC) if k in names]
    class_names = [k for k in vars(CardFlow) if k in names]
    assert module_names == class_names == names
    for name, value in CONSTANTS:
        assert getattr(SC, name) == value and type(getattr(SC, name)) is type(value)
        assert vars(CardFlow)[name] == value


def test_class_body_order_constants_then_methods():
    body = [k for k in vars(CardFlow) if not k.startswith("__") or k == "__init__"]
    methods = [k for k in body if k not in dict(CONSTANTS)]
    assert body[: len(CONSTANTS)] == [n for n, _ in CONSTANTS]
    assert methods == ["__init__", "do_load_datas", "_get_Xyw", "_ext_bins", "do_freq_bins", "do_fore_filter",
                       "do_mono_suggest", "do_optim_bins", "do_woe", "do_filter", "do_model", "do_card", "do_report",
                       "do_reject", "start", "redo_bins", "dat_update", "gen_bins_stat", "write_bins_stat"]


def test_module_binds_its_imports_in_order():
    import configparser
    import copy as copy_module
    import pickle as pickle_module

    import numpy
    import pandas

    from tavix import Category, Config, Cutter, Tool

    expected = [("pd", pandas), ("Config", Config), ("ConfigParser", configparser.ConfigParser),
                ("ExtendedInterpolation", configparser.ExtendedInterpolation), ("pickle", pickle_module),
                ("cate_to_cateBin", Category.cate_to_cateBin), ("os", os),
                ("cut_by_bins", Cutter.cut_by_bins), ("np", numpy), ("load_all_files", Tool.load_all_files),
                ("get_decimals", Tool.get_decimals), ("copy", copy_module), ("__version__", tavix.__version__),
                ("wording", tavix.wording)]
    order = list(vars(SC))
    positions = [order.index(name) for name, _ in expected]
    assert positions == sorted(positions)
    assert positions[-1] < order.index("MODEL_DATA") < order.index("CardFlow")
    for name, obj in expected:
        assert getattr(SC, name) is obj, name


def test_loading_prints_nothing_and_needs_no_setting(fresh_python):
    out = fresh_python("import tavix.ScoreCard as m; assert hasattr(m, 'CardFlow')")
    assert out.stdout == "" and out.stderr == ""


# ---------------------------------------------------------------- construction


def test_without_instructions_or_settings_fails_on_no_cores_and_creates_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(AttributeError, match="no_cores"):
        CardFlow()
    assert buf.getvalue() == tavix.wording["0002"] + "\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("missing", ["work_space", "y", "exclude_cols", "reject_data_file_path"])
def test_a_missing_setting_fails_at_its_first_read(tmp_path, missing):
    kw = settings(tmp_path / "ws")
    del kw[missing]
    with pytest.raises(AttributeError, match=missing):
        quiet(**kw)
    # the work space exists once construction got past it; the snapshot waits for a call that computes
    assert (tmp_path / "ws").exists() == (missing != "work_space")
    assert not (tmp_path / "ws" / "0_insts.pkl").exists()


@pytest.mark.parametrize(
    "given, processors, expected",
    # never more workers than processors: a count of thousands would fork until the machine gives out
    [(None, 8, 8), (1, 8, 1), (4, 8, 4), (12, 8, 8), (100000, 8, 8), (2**31 - 1, 8, 8), (-1, 8, 7), (-2, 8, 6),
     (-7, 8, 1), (-8, 8, 1), (-20, 8, 1), (-(2**31 - 1), 8, 1), (0, 8, 1), (None, 1, 1), (-1, 1, 1)],
)
def test_core_count(tmp_path, monkeypatch, given, processors, expected):
    monkeypatch.setattr(os, "cpu_count", lambda: processors)
    flow = quiet(**settings(tmp_path, no_cores=given))
    assert flow.no_cores == expected and type(flow.no_cores) is int
    assert flow.insts["no_cores"] == expected


@pytest.mark.parametrize(
    "columns, expected",
    [
        (dict(y="bad", sample_weight_col="w", fit_weight_col="w", y_stat_group_cols=["month"],
              exclude_cols=["id", "w"]),
         ["bad", "w", "w", "month", "id", "w"]),
        (dict(y=None, fit_weight_col="fw", measure_weight_col="mw"), ["fw", "mw"]),
        (dict(y_stat_group_cols=(), exclude_cols=[]), []),
        (dict(), []),
    ],
)
def test_non_variable_columns_keep_repeats(tmp_path, columns, expected):
    flow = quiet(**settings(tmp_path, **columns))
    assert flow.not_X_cols == expected + SYN_COLS


@pytest.mark.parametrize(
    "folders, expected",
    [
        (dict(), {"modelData": None}),
        (dict(oot_data_file_path="o", reject_data_file_path="r"), {"modelData": None, "ootData": "o", "rejData": "r"}),
        (dict(reject_data_file_path="r", psi_data_file_path="s", performance_data_file_path="p",
              model_data_file_path="m", oot_data_file_path="o"),
         {"modelData": "m", "perfData": "p", "psiData": "s", "ootData": "o", "rejData": "r"}),
    ],
)
def test_data_folder_mapping_in_use_order(tmp_path, monkeypatch, folders, expected):
    monkeypatch.chdir(tmp_path)
    flow = quiet(**settings(tmp_path, **folders))
    # relative keyword folders are taken from the current folder when the flow is built
    expected = {use: folder and str(tmp_path / folder) for use, folder in expected.items()}
    assert list(flow.use_data_file_path.items()) == list(expected.items())


def test_work_space_parents_are_created_and_an_existing_one_is_kept(tmp_path):
    ws = tmp_path / "a" / "b" / "ws"
    quiet(**settings(ws))
    (ws / "5_optbins.pkl").write_bytes(b"earlier run")
    quiet(**settings(ws))
    assert (ws / "5_optbins.pkl").read_bytes() == b"earlier run"


SHAPE_CODES = "'N', 'A', 'L', 'L+', 'L-', 'U'"


@pytest.mark.parametrize("shapes, key, shown", [
    ({"default_mono": "l+"}, "flow_default_mono_unknown", ("'l+'",)),
    ({"default_mono": None}, "flow_default_mono_unknown", ("None",)),
    ({"default_mono": "N", "mono": {"x01": "L-", "x02": "Uu"}}, "flow_mono_unknown", ("'x02'", "'Uu'")),
    ({"default_mono": "A", "mono": {3: ""}}, "flow_mono_unknown", ("3", "''")),
])
def test_unknown_shape_code_is_refused_before_anything_is_made(tmp_path, shapes, key, shown):
    """A code the optimal binning cannot use stops the construction, naming the setting, the variable
    and the codes, before the work space or its settings snapshot exist."""
    with pytest.raises(ValueError) as err:
        quiet(**settings(tmp_path / "ws", **shapes))
    assert str(err.value) == tavix.wording[key] % (shown + (SHAPE_CODES,))
    assert not (tmp_path / "ws").exists()


def test_every_shape_code_is_accepted(tmp_path):
    codes = ["N", "A", "L", "L+", "L-", "U"]
    flow = quiet(**settings(tmp_path, default_mono="U", mono={"v%d" % i: c for i, c in enumerate(codes)}))
    assert list(flow.mono.values()) == codes


def test_an_unknown_shape_code_in_the_instruction_file_is_refused(tmp_path):
    inst = tmp_path / "inst.ini"
    inst.write_text("[PROJECT INST]\nwork_space = ws\n[DATA INST]\nmodel_data_file_path = data\n"
                    "train_data_name = train\ny = bad\n[BINS INST]\nmono = {\"x01\": \"L +\"}\n")
    with pytest.raises(ValueError) as err:
        quiet(str(inst))
    assert str(err.value) == tavix.wording["flow_mono_unknown"] % ("'x01'", "'L +'", SHAPE_CODES)
    assert not (tmp_path / "ws").exists()


def test_work_space_that_is_a_file_fails_before_any_file_is_written(tmp_path):
    (tmp_path / "ws").write_text("not a folder")
    with pytest.raises(OSError):
        quiet(**settings(tmp_path / "ws"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ws"]


# ---------------------------------------------------------------- snapshot


def test_snapshot_holds_settings_only_and_is_isolated(tmp_path):
    groups = ["month"]
    flow = quiet(**settings(tmp_path, y_stat_group_cols=groups, spec_value={"a": [1]}))
    assert flow.y_stat_group_cols is groups  # keyword settings are bound as given
    assert set(flow.insts) == set(settings(tmp_path)) | {"spec_value"}
    groups.append("region")
    flow.spec_value["a"].append(2)
    flow.model_name = "later"
    assert flow.y_stat_group_cols == ["month", "region"]
    assert flow.insts["y_stat_group_cols"] == ["month"]
    assert flow.insts["spec_value"] == {"a": [1]}
    assert "model_name" not in flow.insts


def test_construction_writes_nothing_in_the_work_space(tmp_path):
    """The snapshot file is written by the first call that computes, under the work space's lock: a
    flow that is only built, or only reads results back, leaves the folder as it was."""
    (tmp_path / "0_insts.pkl").write_bytes(b"the running flow's")
    quiet(**settings(tmp_path, model_name="first"))
    with pytest.raises(TypeError, match="setting model_name takes a text"):
        quiet(**settings(tmp_path, model_name=lambda: 0))  # would deep-copy, but not pickle
    assert sorted(p.name for p in tmp_path.iterdir()) == ["0_insts.pkl"]
    assert (tmp_path / "0_insts.pkl").read_bytes() == b"the running flow's"


def test_flow_dict_deep_copies(tmp_path):
    flow = quiet(**settings(tmp_path, spec_value={"x": ["{-999}"]}))
    flow.datas = {"modelData": {}}
    state = copy.deepcopy(flow.__dict__)
    assert state == {**flow.__dict__}
    assert state["spec_value"] is not flow.spec_value
    twin = copy.deepcopy(flow)
    assert type(twin) is CardFlow and twin.not_X_cols == flow.not_X_cols


def test_snapshot_unpickles_without_the_native_modules(tmp_path):
    ini = tmp_path / "run.ini"
    ini.write_text(
        "[PROJECT INST]\nwork_space = ws\n"
        "[DATA INST]\nmodel_data_file_path = data\ntrain_data_name = train\ny = bad\n"
        'y_label = {"unevent": "good", "event": "bad"}\nexclude_cols = id\n'
        "[BINS INST]\nspec_value = {\"x\": [\"{-999}\"]}\n"
    )
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "train.csv").write_text(
        "id,x,bad\n" + "".join("%d,%d,%s\n" % (i, i % 7, "bad" if i % 3 == 0 else "good") for i in range(60)))
    flow = quiet(str(ini))
    with contextlib.redirect_stdout(io.StringIO()):
        flow.start(1, 1)  # the snapshot is written with the first result
    script = (
        "import pickle, sys\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    insts = pickle.load(f)\n"
        "loaded = sorted(m for m in sys.modules if m.startswith('tavix'))\n"
        "print(loaded, insts['y'], insts['spec_value'], insts['y_label']['event'])\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "ws" / "0_insts.pkl")],
                         capture_output=True, text=True, check=True, cwd=tmp_path,
                         env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert out.stdout.strip() == "[] bad {'x': ['{-999}']} bad"


# ---------------------------------------------------------------- messages


def test_messages_go_through_python_stdout(tmp_path, capfd):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        CardFlow(**settings(tmp_path))
    w = tavix.wording
    expected = [w["0002"], "", w["0130"], w["0131"], w["0136"] % tavix.__version__, w["0141"], w["0142"],
                w["0137"], ""]
    assert buf.getvalue().split("\n")[:-1] == expected
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""


def test_reading_a_missing_instruction_file_names_it(tmp_path, monkeypatch):
    calls = []
    for reader in ("project_inst", "data_inst", "cate_data_inst", "bins_inst", "filter_inst", "model_inst",
                   "card_inst", "report_inst", "modify_inst", "reject_infer_inst"):
        monkeypatch.setattr(SC.Config, reader, lambda flow, parser, r=reader: calls.append((r, parser.sections())))
    buf = io.StringIO()
    missing = str(tmp_path / "nowhere.ini")
    # the keyword settings would give every setting: the missing file is refused all the same
    with contextlib.redirect_stdout(buf), pytest.raises(ValueError) as caught:
        CardFlow(missing, **settings(tmp_path / "work"))
    assert str(caught.value).startswith((tavix.wording["1600"] % (missing, "there is no such file"))[:-1])
    assert calls == [] and buf.getvalue() == "" and not (tmp_path / "work").exists()
