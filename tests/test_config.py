"""Config: the ten instruction-file readers."""

import contextlib
import copy
import io
import json
import os
import pickle
import re
from configparser import ConfigParser, ExtendedInterpolation, MissingSectionHeaderError
from pathlib import Path

import pytest

from tavix import Config
from tavix.ScoreCard import CardFlow

REPO = Path(__file__).resolve().parents[1]

SHORT = """
[PROJECT INST]
work_space = work
[DATA INST]
model_data_file_path = data/model
train_data_name = train
y = bad
"""

READERS = ["project_inst", "data_inst", "cate_data_inst", "bins_inst", "filter_inst", "model_inst", "card_inst",
           "report_inst", "modify_inst", "reject_infer_inst"]


def write_ini(folder, text):
    path = Path(folder) / "run.ini"
    path.write_text(text, encoding="utf-8")
    return str(path)


def build(*args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(*args, **kw)


def test_a_short_file_gives_every_setting(tmp_path, monkeypatch):
    monkeypatch.chdir("/")
    flow = build(write_ini(tmp_path, SHORT))
    overview_keys = [k for _, k, *_ in Config._SETTINGS]
    assert len(overview_keys) == len(set(overview_keys)) == 71
    for key in overview_keys:
        assert key in flow.insts, key
    # relative paths are taken from the instruction file's folder, not the current one
    assert flow.work_space == str(tmp_path / "work") and os.path.isdir(flow.work_space)
    assert flow.model_data_file_path == str(tmp_path / "data" / "model")
    assert flow.use_data_file_path == {"modelData": str(tmp_path / "data" / "model")}
    assert flow.not_X_cols == ["bad", "__synSampleWeight", "__synFitWeight", "__synMeasureWeight"]


def test_documented_function_defaults(tmp_path):
    flow = build(write_ini(tmp_path, SHORT))
    expected = dict(freqBin_cnt=20, default_mono="N", default_distr_min=0.02, default_rate_gain_min=0.001,
                    default_spec_comb_policy="N", optBin_prcs=2, measure_index="roc_auc", pvalue_max=0.05, vif_max=3,
                    corr_max=0.7, fea_cnt=15, default_spec_value=[], y_label=None, fore_filters=None)
    assert {k: getattr(flow, k) for k in expected} == expected
    for key in ("spec_value", "mono", "distr_min", "rate_gain_min", "bin_cnt_max", "spec_distr_min",
                "spec_comb_policy", "no_wild_treat", "coef_sign", "cnt_in_group", "order_cate_vars",
                "unorder_cate_vars", "cust_bins"):
        assert getattr(flow, key) == {}, key
    doc = Config.__doc__
    for _, key, *_ in Config._SETTINGS:
        assert re.search(r"^  %s\s" % re.escape(key), doc, re.M), key


def test_mutable_defaults_are_fresh_for_each_flow(tmp_path):
    path = write_ini(tmp_path, SHORT)
    a, b = build(path), build(path)
    assert a.spec_value is not b.spec_value and a.default_spec_value is not b.default_spec_value
    a.spec_value["x"] = ["{-1}"]
    assert b.spec_value == {} and build(path).spec_value == {}


def test_values_are_parsed_and_survive_copy_and_pickle(tmp_path):
    text = SHORT.replace("work_space = work", "work_space = work\nno_cores = -1") + """
y_label = {"unevent": "good", "event": "bad"}
sample_weight_col = "weight"
exclude_cols = id, month
y_stat_group_cols = ["month"]
oot_data_file_path = None
[CATE DATA INST]
order_cate_vars = {'grade': ['A', 'B', 'C']}
unorder_cate_vars = {"region": null}
[BINS INST]
default_spec_value = ["{-997}", "{-999}"]
spec_value = {"x01": ["{-1}"]}
mono_suggest = yes
default_bin_cnt_max = 6
distr_min = {"x01": 0.05}
cust_bins =
[MODEL CONFIG]
measure_data_name = test
default_coef_sign = +
X_group_format = var,group
[MODIFY BINS INST]
redo_type = freq,opt
redo_bins_cols =
[REPORT INST]
fine_head =
"""
    flow = build(write_ini(tmp_path, text))
    assert flow.y_label == {"unevent": "good", "event": "bad"}
    assert flow.sample_weight_col == "weight"
    assert flow.exclude_cols == ["id", "month"] and flow.y_stat_group_cols == ["month"]
    assert flow.oot_data_file_path is None
    assert flow.order_cate_vars == {"grade": ["A", "B", "C"]} and flow.unorder_cate_vars == {"region": None}
    assert flow.default_spec_value == ["{-997}", "{-999}"] and flow.spec_value == {"x01": ["{-1}"]}
    assert flow.mono_suggest is True and flow.default_bin_cnt_max == 6 and flow.distr_min == {"x01": 0.05}
    assert flow.measure_data_name == "test" and flow.default_coef_sign == "+"
    assert flow.X_group_format == "var,group" and flow.redo_type == "freq,opt"
    assert flow.redo_bins_cols == [] and flow.cust_bins == {} and flow.fine_head is None
    assert pickle.loads(pickle.dumps(flow.insts)) == flow.insts == copy.deepcopy(flow.insts)


def test_interpolation_of_a_base_folder(tmp_path):
    text = "[DEFAULT]\nroot = base\n" + SHORT.replace("data/model", "${root}/model") + "oot_data_file_path = ${root}/oot\n"
    flow = build(write_ini(tmp_path, text))
    assert flow.use_data_file_path == {"modelData": str(tmp_path / "base" / "model"),
                                       "ootData": str(tmp_path / "base" / "oot")}


def test_keyword_settings_win_and_readers_run_in_order(tmp_path, monkeypatch):
    calls = []
    for name in READERS:
        real = getattr(Config, name)
        monkeypatch.setattr(Config, name, lambda flow, parser, r=real, n=name: (calls.append((n, type(parser))), r(flow, parser)))
    flow = build(write_ini(tmp_path, SHORT), y="target", freqBin_cnt=5)
    assert [c[0] for c in calls] == READERS
    assert all(isinstance(p, type) and issubclass(p, ConfigParser) for _, p in calls)
    assert flow.y == flow.insts["y"] == "target" and flow.freqBin_cnt == 5
    calls.clear()
    build(no_cores=1, work_space=str(tmp_path / "kw"), y=None, sample_weight_col=None, fit_weight_col=None,
          measure_weight_col=None, y_stat_group_cols=None, exclude_cols=None, model_data_file_path=None,
          performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path=None,
          reject_data_file_path=None)
    assert calls == []  # keyword settings alone: no reader is called


@pytest.mark.parametrize("key", ["work_space", "model_data_file_path", "train_data_name", "y"])
@pytest.mark.parametrize("how", ["left out", "empty"])
def test_missing_required_setting_names_it(tmp_path, key, how):
    lines = SHORT.splitlines()
    if how == "left out":
        lines = [line for line in lines if not line.startswith(key + " ")]
    else:
        lines = [key + " =" if line.startswith(key + " ") else line for line in lines]
    with pytest.raises(ValueError, match=re.escape(repr(key))) as caught:
        build(write_ini(tmp_path, "\n".join(lines)))
    if how == "left out":  # named with the file and the fix
        assert str(caught.value).startswith("instruction file %s, section [" % (tmp_path / "run.ini"))
        assert str(caught.value).endswith("add a line %s = <value> to the section" % key)
    assert not (tmp_path / "work").exists()


def test_missing_instruction_file_is_named_before_any_reader(tmp_path):
    buf = io.StringIO()
    missing = str(tmp_path / "absent.ini")
    with contextlib.redirect_stdout(buf), pytest.raises(ValueError, match="The instruction file %s cannot be read: "
                                                        "there is no such file" % re.escape(missing)):
        CardFlow(missing)
    assert buf.getvalue() == ""  # refused before message "0001"


def test_unparsable_file_fails_before_any_reader(tmp_path, monkeypatch):
    monkeypatch.setattr(Config, "project_inst", lambda flow, parser: pytest.fail("reader called"))
    with pytest.raises(MissingSectionHeaderError):
        build(write_ini(tmp_path, "work_space = w\n"))


# y_label None means the target is 0/1 already: written in the file as the keyword y_label=None gives it.
@pytest.mark.parametrize("written, expected", [
    ("None", None), ("none", None), ("null", None), ("", None),
    ('{"unevent": "good", "event": "bad"}', {"unevent": "good", "event": "bad"}),
    ("{'unevent': 0, 'event': 1}", {"unevent": 0, "event": 1}),
])
def test_y_label_reads_none_as_the_keyword_does(tmp_path, written, expected):
    text = SHORT.replace("y = bad", "y = bad\ny_label = %s" % written)
    flow = build(write_ini(tmp_path, text))
    assert flow.y_label == expected and flow.insts["y_label"] == expected
    keyword = build(write_ini(tmp_path, SHORT), y_label=expected)
    assert keyword.insts["y_label"] == flow.insts["y_label"]


@pytest.mark.parametrize("written", ['{"event": "bad"}', "['good', 'bad']", "good"])
def test_y_label_other_than_none_or_both_classes_is_refused(tmp_path, written):
    text = SHORT.replace("y = bad", "y = bad\ny_label = %s" % written)
    with pytest.raises(ValueError, match=r"setting 'y_label'"):
        build(write_ini(tmp_path, text))


@pytest.mark.parametrize(
    "section, line",
    [
        ("BINS INST", "mono = __import__('os').system('touch pwned')"),
        ("BINS INST", "default_spec_value = [open('pwned', 'w')]"),
        ("BINS INST", "freqBin_cnt = 2**4"),
        ("DATA INST", "y_label = {'event': (lambda: 1)()}"),
        ("MODEL CONFIG", "coef_sign = {'x': print('pwned')}"),
        ("REPORT INST", "fine_head = exec('x=1')"),
    ],
)
def test_code_is_never_evaluated(tmp_path, monkeypatch, section, line):
    monkeypatch.chdir(tmp_path)
    text = SHORT + "[%s]\n%s\n" % (section, line) if section not in SHORT else SHORT.replace(
        "[%s]" % section, "[%s]\n%s" % (section, line))
    with pytest.raises(ValueError, match="not a JSON or Python literal"):
        build(write_ini(tmp_path, text))
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize(
    "line, problem",
    [
        ("mono = ['x01']", "mapping"),
        ("spec_value = None", "None is not allowed"),
        ("freqBin_cnt = 2.5", "whole number"),
        ("freqBin_cnt = true", "whole number"),
        ("default_distr_min = '0.02'", "not a number"),
        ("mono_suggest = maybe", "boolean"),
        ("default_spec_value = {}", "list"),
        ("default_spec_value = {-999}", "list"),
    ],
)
def test_values_of_the_wrong_kind_are_rejected(tmp_path, line, problem):
    with pytest.raises(ValueError, match=problem):
        build(write_ini(tmp_path, SHORT + "[BINS INST]\n" + line + "\n"))


@pytest.mark.parametrize("where", ["relative", "absolute"])
def test_coef_sign_from_a_json_file(tmp_path, where):
    (tmp_path / "signs").mkdir()
    target = tmp_path / "signs" / "coef.json"
    target.write_text(json.dumps({"x01": "+", "x02": "-"}))
    ref = "signs/coef.json" if where == "relative" else str(target)
    flow = build(write_ini(tmp_path, SHORT + "[MODEL CONFIG]\ncoef_sign = file://%s\n" % ref))
    assert flow.coef_sign == {"x01": "+", "x02": "-"}
    assert flow.insts["coef_sign"] == flow.coef_sign


@pytest.mark.parametrize("content, problem", [(None, "cannot read"), ("[1, 2]", "mapping"), ("{bad json", "cannot read")])
def test_coef_sign_file_problems(tmp_path, content, problem):
    if content is not None:
        (tmp_path / "coef.json").write_text(content)
    with pytest.raises(ValueError, match=problem):
        build(write_ini(tmp_path, SHORT + "[MODEL CONFIG]\ncoef_sign = file://coef.json\n"))


def test_example_instruction_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    parser = ConfigParser(interpolation=ExtendedInterpolation())
    source = REPO / "examples" / "instructions.ini"
    assert parser.read(source, encoding="utf-8") == [str(source)]
    parser.inst_file_path = str(source)

    class Holder:
        pass

    flow = Holder()
    for name in READERS:
        getattr(Config, name)(flow, parser)
    data = REPO / "examples" / "data"
    assert flow.work_space == str(REPO / "examples" / "work")
    assert [flow.model_data_file_path, flow.performance_data_file_path, flow.psi_data_file_path,
            flow.oot_data_file_path, flow.reject_data_file_path] == [
        str(data / d) for d in ("model", "perf", "psi", "oot", "reject")]
    assert (flow.train_data_name, flow.y, flow.y_label) == ("train", "status", {"unevent": "good", "event": "bad"})
    assert (flow.sample_weight_col, flow.y_stat_group_cols, flow.exclude_cols) == ("weight", ["month"], ["id"])
    assert flow.order_cate_vars == {"grade": ["A", "B", "C", "D", "E"]}
    assert list(flow.unorder_cate_vars) == ["region", "channel"]
    assert flow.default_spec_value == ["{-997}", "{-999}"]


def test_encoding_of_the_instruction_file(tmp_path):
    path = tmp_path / "run.ini"
    path.write_bytes(SHORT.replace("y = bad", "y = r\u00e9sultat").encode("latin-1"))
    flow = build(str(path), "latin-1")
    assert flow.y == "r\u00e9sultat"


@pytest.mark.parametrize(
    "text, named, meant",
    [
        (SHORT + "exclude_col = id\n", "exclude_col", "exclude_cols"),
        (SHORT + "[BINS INST]\ndefault_bin_cnt_mx = 6\n", "default_bin_cnt_mx", "default_bin_cnt_max"),
        (SHORT + "[BIN INST]\nfreqBin_cnt = 5\n", "[BIN INST]", "[BINS INST]"),
        (SHORT + "[BINS INST]\nexclude_cols = id\n", "exclude_cols", "exclude_cols in section [DATA INST]"),
        ("[project inst]\nwork_space = work\n" + SHORT.split("\n", 3)[3], "[project inst]", "[PROJECT INST]"),
    ],
)
def test_unknown_sections_and_keys_are_refused_with_the_closest_name(tmp_path, monkeypatch, text, named, meant):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        build(write_ini(tmp_path, text))
    message = str(caught.value)
    assert named in message and ("did you mean %s?" % meant) in message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]  # nothing created or written


def test_unknown_keyword_setting_is_refused_before_anything(tmp_path):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(TypeError, match=re.escape("exclude_col; did you mean exclude_cols?")):
        CardFlow(write_ini(tmp_path, SHORT), exclude_col="id")
    assert buf.getvalue() == "" and not (tmp_path / "work").exists()


OUT_OF_RANGE = [
    # (section, line in the file, shown value, range text)
    ("BINS INST", "default_bin_cnt_max = -2", "-2", "a whole number of at least 2 and at most 2147483647, or None (no limit)"),
    ("BINS INST", "default_bin_cnt_max = 1", "1", "a whole number of at least 2"),
    ("BINS INST", "default_distr_min = 0.9", "0.9", "a number from 0 to 0.5"),
    ("BINS INST", "freqBin_cnt = 0", "0", "a whole number of at least 2"),
    ("BINS INST", 'bin_cnt_max = {"age": "x"}', "'x' (entry 'age')", "for each variable, a whole number of at least 2"),
    ("BINS INST", 'distr_min = {"age": NaN}', "nan (entry 'age')", "for each variable, a number from 0 to 0.5"),
    ("BINS INST", "optBin_prcs = 4", "4", "1, 2 or 3"),
    ("REPORT INST", "score_interval_cnt = 0", "0", "a whole number of at least 1"),
    ("CARD INST", "pdo = 0", "0", "a number other than 0"),
    ("CARD INST", "base_event_rate = 1", "1", "a number above 0 and below 1"),
    ("MODEL CONFIG", "fea_cnt = -3", "-3", "a whole number of at least 1"),
    ("MODEL CONFIG", "pvalue_max = 2", "2", "a number above 0 and at most 1"),
    ("MODEL CONFIG", "vif_max = -1", "-1", "a number of at least 1"),
    ("MODEL CONFIG", "measure_frac = 2.5", "2.5", "a number other than 0"),
    ("REJECT INFER INST", "rej_optBin_prcs = 0", "0", "1, 2 or 3"),
]


@pytest.mark.parametrize("section, line, shown, valid", OUT_OF_RANGE)
def test_settings_out_of_range_are_refused_before_anything(tmp_path, monkeypatch, section, line, shown, valid):
    monkeypatch.chdir(tmp_path)
    key = line.split(" =")[0]
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(ValueError) as caught:
        CardFlow(write_ini(tmp_path, SHORT + "[%s]\n%s\n" % (section, line)))
    assert str(caught.value).startswith("Section [%s], setting %s: the value %s is out of range; it must be %s"
                                        % (section, key, shown, valid))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]  # no work space, no snapshot


# A value that is no number (a text, a bool) is told as such, never as out of range.
@pytest.mark.parametrize("keyword, told", [
    (dict(default_bin_cnt_max=3.7), "is out of range"), (dict(default_bin_cnt_max="3"), "is no number"),
    (dict(default_bin_cnt_max=float("nan")), "is out of range"), (dict(fea_cnt=True), "is no number"),
    (dict(cnt_in_group={"g": 0}), "is out of range"), (dict(corr_max=1.5), "is out of range"),
    (dict(no_cores="3"), "is no number"), (dict(no_cores=[3]), "is no number"),
])
def test_keyword_settings_are_checked_too(tmp_path, keyword, told):
    (key, value), = keyword.items()
    with pytest.raises(ValueError, match=r"setting %s: the value .* %s; it must be " % (key, told)):
        build(write_ini(tmp_path, SHORT), **keyword)
    assert not (tmp_path / "work").exists()


@pytest.mark.parametrize("keyword", [dict(default_bin_cnt_max=None), dict(default_bin_cnt_max=2),
                                     dict(default_distr_min=0.5), dict(default_distr_min=0),
                                     dict(pvalue_max=None, vif_max=None, corr_max=None), dict(optBin_prcs=2.0),
                                     dict(measure_frac=-0.5), dict(measure_frac=3), dict(pdo=-20),
                                     dict(bin_cnt_max={"a": None, "b": 5}), dict(no_cores=-1),
                                     dict(rej_iter_num=0)])
def test_values_at_the_edges_of_their_ranges_are_taken(tmp_path, keyword):
    flow = build(write_ini(tmp_path, SHORT), **keyword)
    kept = {k: v for k, v in keyword.items() if k != "no_cores"}  # the core count is resolved
    assert {k: getattr(flow, k) for k in kept} == kept


# Where a whole number is asked, a whole number written with a fraction is that number, in the file, as
# a keyword and assigned alike (as a keyword it was refused as out of range, in the file as no whole
# number). Every setting that asks one is in the table, with a value it takes.
WHOLE = {"no_cores": ("PROJECT INST", 1), "freqBin_cnt": ("BINS INST", 20),
         "bin_cnt_max": ("BINS INST", {"x01": 5, "x02": None}), "default_bin_cnt_max": ("BINS INST", 6),
         "optBin_prcs": ("BINS INST", 3), "cnt_in_group": ("MODEL CONFIG", {"g1": 2}),
         "default_cnt_in_group": ("MODEL CONFIG", 2), "fea_cnt": ("MODEL CONFIG", 12),
         "score_interval_cnt": ("REPORT INST", 10), "fine_score_interval_cnt": ("REPORT INST", 40),
         "fine_head": ("REPORT INST", 3), "rej_iter_num": ("REJECT INFER INST", 4),
         "rej_optBin_prcs": ("REJECT INFER INST", 1)}


def test_the_table_of_whole_numbers_holds_every_setting_that_asks_one():
    assert set(WHOLE) == {row.key for row in Config._SETTINGS
                          if row.kind.rstrip("?") == "int" or getattr(row.valid, "whole", False)}


def _with_fraction(value):
    if isinstance(value, dict):
        return {key: None if entry is None else float(entry) for key, entry in value.items()}
    return float(value)


def _kinds(value):
    return {key: type(entry) for key, entry in value.items()} if isinstance(value, dict) else type(value)


@pytest.mark.parametrize("key", sorted(WHOLE))
def test_a_whole_number_written_with_a_fraction_is_that_number(tmp_path, monkeypatch, key):
    import numpy as np

    monkeypatch.chdir(tmp_path)
    section, value = WHOLE[key]
    given = _with_fraction(value)
    from_file = file_reading(tmp_path, section, "%s = %r" % (key, given))
    keyword = build(write_ini(tmp_path, SHORT), **{key: given})
    assigned = build(write_ini(tmp_path, SHORT), no_cores=1)
    setattr(assigned, key, np.float64(given) if isinstance(given, float) else given)
    with contextlib.redirect_stdout(io.StringIO()):
        assigned.start(1, 0)  # computes no step: the assigned setting is checked and read
    for held in (from_file, keyword.insts[key], getattr(keyword, key), getattr(assigned, key)):
        assert held == value and _kinds(held) == _kinds(value)


def test_every_range_belongs_to_a_setting_and_is_documented():
    keys = {key for _, key, *_ in Config._SETTINGS}
    assert set(Config._RANGES) <= keys
    for key in Config._RANGES:
        assert Config.valid_range(key) in Config.__doc__.replace("\n  " + " " * 29, " ")


def test_the_example_instruction_file_is_in_range(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    flow = build(str(REPO / "examples" / "instructions.ini"), work_space=str(tmp_path / "work"))
    assert flow.default_bin_cnt_max == 6


def test_a_byte_order_mark_reads_like_the_file_without_it(tmp_path):
    plain = write_ini(tmp_path, SHORT + "[BINS INST]\nfreqBin_cnt = 7\n")
    marked = tmp_path / "marked.ini"
    marked.write_bytes(b"\xef\xbb\xbf" + Path(plain).read_bytes())
    a, b = build(plain), build(str(marked))
    assert a.insts == b.insts and b.freqBin_cnt == 7
    c = build(str(marked), "UTF8")  # another name of the same encoding
    assert c.insts == a.insts


# ---------------------------------------------------------------- the kinds of keyword settings


def file_reading(tmp_path, section, line):
    """The value the instruction file gives for `line` ("key = text") in `section`."""
    folder = tmp_path / "file"
    folder.mkdir(exist_ok=True)
    text = SHORT + "[%s]\n%s\n" % (section, line) if "[%s]" % section not in SHORT else SHORT.replace(
        "[%s]" % section, "[%s]\n%s" % (section, line), 1)
    return getattr(build(write_ini(folder, text)), line.split(" =")[0])


# (keyword, the value held, the same value as a line of the instruction file, or None)
KEYWORD_READINGS = [
    (dict(exclude_cols="id"), ["id"], "DATA INST|exclude_cols = id"),
    (dict(y_stat_group_cols="month"), ["month"], "DATA INST|y_stat_group_cols = month"),
    (dict(user_save="x01"), ["x01"], "FILTER INST|user_save = x01"),
    (dict(user_set="x01"), ["x01"], "FILTER INST|user_set = x01"),
    (dict(redo_bins_cols="x01"), ["x01"], "MODIFY BINS INST|redo_bins_cols = x01"),
    (dict(exclude_cols=("id", "month")), ["id", "month"], 'DATA INST|exclude_cols = ("id", "month")'),
    (dict(score_reverse="false"), False, "REPORT INST|score_reverse = false"),
    (dict(score_reverse="No"), False, "REPORT INST|score_reverse = No"),
    (dict(score_reverse="0"), False, "REPORT INST|score_reverse = 0"),
    (dict(score_reverse="off"), False, "REPORT INST|score_reverse = off"),
    (dict(score_reverse="TRUE"), True, "REPORT INST|score_reverse = TRUE"),
    (dict(score_reverse=" yes "), True, "REPORT INST|score_reverse = yes"),
    (dict(mono_suggest="false"), False, "BINS INST|mono_suggest = false"),
    (dict(mono_suggest="on"), True, "BINS INST|mono_suggest = on"),
    (dict(only_base_feas="no"), False, "REJECT INFER INST|only_base_feas = no"),
    (dict(only_base_feas="1"), True, "REJECT INFER INST|only_base_feas = 1"),
    (dict(only_base_feas=1), True, None),
    (dict(score_reverse=0), False, None),
    (dict(coef_sign="file://signs.json"), {"x01": "+"}, None),
]


@pytest.mark.parametrize("keyword, held, line", KEYWORD_READINGS,
                         ids=lambda v: repr(v) if isinstance(v, dict) else "")
def test_a_keyword_setting_is_read_as_the_instruction_file_reads_the_same_value(tmp_path, monkeypatch, keyword,
                                                                                held, line):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "signs.json").write_text('{"x01": "+"}')
    (key, value), = keyword.items()
    flow = build(write_ini(tmp_path, SHORT), **keyword)
    assert getattr(flow, key) == flow.insts[key] == held and type(getattr(flow, key)) is type(held)
    if line is not None:
        section, line = line.split("|")
        assert file_reading(tmp_path, section, line) == held
    # the letters of a text are never columns
    assert flow.not_X_cols[1:-3] == (held if key in ("exclude_cols", "y_stat_group_cols") else [])
    assert pickle.loads(pickle.dumps(flow.insts)) == flow.insts


# ---------------------------------------------------------------- every row: file, keyword, assigned

# A valid value other than the default of every row of SETTINGS.md, as a keyword or assigned
# setting gives it; the file writes it as its text (a text as it is, anything else as JSON).
SAMPLES = dict(
    work_space="ws2", model_name="other", no_cores=1, model_data_file_path="data/other",
    performance_data_file_path="data/perf", psi_data_file_path="data/psi", oot_data_file_path="data/oot",
    reject_data_file_path="data/rej", train_data_name="train2", y="target",
    y_label={"unevent": "good", "event": "bad"}, sample_weight_col="w", fit_weight_col="fw",
    measure_weight_col="mw", y_stat_group_cols=["month"], exclude_cols=["id"], var_describe_file_path="desc.csv",
    order_cate_vars={"grade": ["A", "B"]}, unorder_cate_vars={"region": 0.05}, no_wild_treat={"grade": "L"},
    default_no_wild_treat="H", freqBin_cnt=10, spec_value={"x01": ["{-999}"]}, default_spec_value=["{-999}"],
    mono_suggest=True, mono={"x01": "L+"}, default_mono="L", distr_min={"x01": 0.05}, default_distr_min=0.05,
    rate_gain_min={"x01": 0.01}, default_rate_gain_min=0.01, bin_cnt_max={"x01": 5}, default_bin_cnt_max=6,
    spec_distr_min={"x01": 0.01}, default_spec_distr_min=0.01, spec_comb_policy={"x01": "A"},
    default_spec_comb_policy="A", cust_bins={"x01": ["[-inf,1)", "[1,inf]"]}, optBin_prcs=3,
    fore_filters={"small_iv": 0.01}, filters={"small_iv": 0.02}, filter_data_names={"small_iv": ["train"]},
    user_save=["x01"], user_set=["x02"], measure_index="ks", measure_frac=0.5, measure_data_name="test",
    pvalue_max=0.1, vif_max=5, corr_max=0.8, coef_sign={"x01": "+"}, default_coef_sign="-",
    X_group_format="group_var", cnt_in_group={"g": 2}, default_cnt_in_group=3, fea_cnt=8, base_points=500,
    base_event_rate=0.1, pdo=40, score_interval_cnt=5, fine_score_interval_cnt=20, score_interval_cut_by="test",
    fine_head=3, show_lift=[1, 5], score_reverse=True, redo_bins_cols=["x01"], redo_type="freq",
    reject_train_data_name="rej", rej_iter_num=2, rej_optBin_prcs=1, only_base_feas=True)

# A flow built to read results back takes None for these as keywords alone; the file must name them.
KEYWORD_ONLY_NONE = ("y", "model_data_file_path")


def reference_rows():
    """(setting, kind, the row's text) of every row of SETTINGS.md, in its order."""
    text = (REPO / "SETTINGS.md").read_text(encoding="utf-8")
    return [(m.group(1), m.group(2), m.group(3)) for m in re.finditer(r"^\| `(\w+)` \| (\S+) \| (.*)$", text, re.M)]


def takes_none(kind):
    return kind.endswith("?") or kind in ("literal", "value", "bool")


def file_text(value):
    return value if isinstance(value, str) else json.dumps(value)


_UNSET = object()  # the value held is not told (a core count is settled to the processors)

# (setting, the value given as a keyword or assigned, the same value as the file writes it, the value held)
READINGS = ([(key, SAMPLES[key], file_text(SAMPLES[key]), SAMPLES[key]) for key, *_ in reference_rows()]
            + [(key, None, "None", _UNSET if key == "no_cores" else None) for key, *_ in reference_rows()]
            + [(key, value, line.split(" = ", 1)[1], held) for keyword, held, line in KEYWORD_READINGS if line
               for key, value in keyword.items()])


def test_the_table_covers_every_row_and_each_row_saying_none_takes_it():
    rows = reference_rows()
    assert [key for key, *_ in rows] == Config.setting_names() == list(SAMPLES)
    for key, kind, text in rows:
        # "(None: ...)" or "or None (...)" of the setting itself, not of a mapping's entries
        if "None" in text and kind.rstrip("?") != "mapping":
            assert takes_none(kind), key


def three_forms(tmp_path, monkeypatch, key, value, text):
    """What the instruction file's line `key = text` (and `null` for None), the keyword key=value and
    key=value assigned on a built flow (settled by a call that computes nothing) give: per form, the
    settings as they stand, or the refusal (its kind and message). Every form's relative paths are
    taken from one folder."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("tavix._pools.check_flow_environment", lambda workers: None)  # no pool is started
    (tmp_path / "desc.csv").write_text("variable,description\nx01,one\n")
    section = Config._BY_KEY[key].section
    base = write_ini(tmp_path, SHORT)

    def held(make):
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                flow = make()
        except (ValueError, TypeError) as e:
            return type(e), str(e)
        return {name: getattr(flow, name) for name in flow.insts}

    def assigned():
        flow = CardFlow(base)
        setattr(flow, key, value)
        flow.start(load_step=0)
        return flow

    out = {}
    for n, written in enumerate([text, "null"] if value is None else [text]):
        short = re.sub(r"(?m)^%s = .*\n" % key, "", SHORT)  # a required setting is written once
        ini = short + "[%s]\n%s = %s\n" % (section, key, written) if "[%s]" % section not in short else \
            short.replace("[%s]" % section, "[%s]\n%s = %s" % (section, key, written), 1)
        path = tmp_path / ("file%d.ini" % n)
        path.write_text(ini, encoding="utf-8")
        out["file " + written] = held(lambda: CardFlow(str(path)))
    out["keyword"] = held(lambda: CardFlow(base, **{key: value}))
    out["assigned"] = held(assigned)
    return out


# The file refused None ("no limit") for the limits and the lists of names that a Part or SETTINGS.md
# gives it for, while the keyword took it; a yes/no setting took None as a keyword alone.
@pytest.mark.parametrize("key, value, text, expected", READINGS, ids=lambda v: "" if v is _UNSET else repr(v)[:30])
def test_every_setting_reads_alike_in_the_file_as_a_keyword_and_assigned(tmp_path, monkeypatch, key, value, text,
                                                                         expected):
    forms = three_forms(tmp_path, monkeypatch, key, value, text)
    if value is None and key in KEYWORD_ONLY_NONE:
        assert not any(isinstance(held, dict) for form, held in forms.items() if form.startswith("file"))
        forms = {form: held for form, held in forms.items() if not form.startswith("file")}
    accepted = {form: isinstance(held, dict) for form, held in forms.items()}
    assert len(set(accepted.values())) == 1, forms
    kind = Config._BY_KEY[key].kind
    if value is None:
        assert accepted["keyword"] == (takes_none(kind) or key in KEYWORD_ONLY_NONE)
    if not accepted["keyword"]:
        assert forms["keyword"] == forms["assigned"]  # the same refusal, naming the setting
        return
    snapshot = forms["keyword"]
    for form, held in forms.items():
        assert held == snapshot, form
        assert {k: type(v) for k, v in held.items()} == {k: type(v) for k, v in snapshot.items()}, form
    if kind.rstrip("?") == "path" and expected is not None:
        expected = str(tmp_path / expected)
    if expected is not _UNSET:
        assert snapshot[key] == expected


def test_a_keyword_setting_of_its_kind_is_kept_as_it_is(tmp_path):
    import numpy as np

    groups, spec = ["month"], {"x01": ["{-999}"]}
    flow = build(write_ini(tmp_path, SHORT), y_stat_group_cols=groups, spec_value=spec, score_reverse=np.bool_(True),
                 show_lift=(1, 5), work_space=tmp_path / "kw")
    assert flow.y_stat_group_cols is groups and flow.spec_value is spec
    assert flow.score_reverse is True and flow.show_lift == (1, 5)
    assert flow.work_space == str(tmp_path / "kw")


def _lambda():
    return lambda: 0


# (keyword, error, the message's end: what the setting takes, and what it was given)
WRONG_KINDS = [
    (dict(work_space=None), TypeError, "kind", "a path (a text or an os.PathLike)", "None"),
    (dict(work_space=["w"]), TypeError, "kind", "a path (a text or an os.PathLike)", "the list ['w']"),
    (dict(work_space=5), TypeError, "kind", "a path (a text or an os.PathLike)", "the int 5"),
    (dict(exclude_cols=5), TypeError, "kind", "a list of names (one name may be given as a text), or None",
     "the int 5"),
    (dict(y_stat_group_cols={"month": 1}), TypeError, "kind",
     "a list of names (one name may be given as a text), or None", "the dict {'month': 1}"),
    (dict(default_spec_value="{-999}"), TypeError, "kind", "a list", "the str '{-999}'"),
    (dict(train_data_name=None), TypeError, "kind", "a text", "None"),
    (dict(measure_index=3), TypeError, "kind", "a text", "the int 3"),
    (dict(mono=["x01"]), TypeError, "kind", "a mapping of variable name to value", "the list ['x01']"),
    (dict(score_reverse=2), TypeError, "kind", Config._TAKES["bool"] + ", or None (false)", "the int 2"),
    (dict(mono_suggest=["true"]), TypeError, "kind", Config._TAKES["bool"] + ", or None (false)",
     "the list ['true']"),
    (dict(y_label={"good": 0, "bad": 1}), ValueError, "kind", Config._TAKES["y_label"] + ", or None",
     "the dict {'good': 0, 'bad': 1}"),
    (dict(model_name=_lambda()), TypeError, "not_plain", "a text", "the function _lambda.<locals>.<lambda>"),
    (dict(spec_value={"x01": [_lambda()]}), TypeError, "not_plain", "a mapping of variable name to value",
     "the dict {'x01': [<function _lambda.<locals>.<lambda> at 0x"),
]


@pytest.mark.parametrize("keyword, error, message, takes, given", WRONG_KINDS,
                         ids=lambda v: re.sub(" at 0x[0-9a-f]+", "", repr(v))[:50])
def test_a_keyword_setting_of_another_kind_is_refused_naming_the_setting(tmp_path, monkeypatch, keyword, error,
                                                                         message, takes, given):
    monkeypatch.chdir(tmp_path)
    (key, _), = keyword.items()
    with pytest.raises(error) as caught:
        build(write_ini(tmp_path, SHORT), **keyword)
    head = tavix_wording()["setting_" + message].split("%s")
    section = Config._BY_KEY[key].section
    assert str(caught.value).startswith(head[0] + section + head[1] + key + head[2] + takes + head[3] + given)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]  # no work space, no snapshot


@pytest.mark.parametrize("key, text", [("score_reverse", "maybe"), ("mono_suggest", ""), ("only_base_feas", "nein")])
def test_a_text_no_yes_no_setting_takes_is_refused_never_taken_as_true(tmp_path, monkeypatch, key, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        build(write_ini(tmp_path, SHORT), **{key: text})
    section = Config._BY_KEY[key].section
    assert str(caught.value) == tavix_wording()["setting_flag_text"] % (section, key, repr(text))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]


@pytest.mark.parametrize("key", [key for _, key, *_ in Config._SETTINGS])
def test_a_function_is_taken_by_no_setting(tmp_path, monkeypatch, key):
    """A function (or another value that is no plain value) given for any setting is refused naming
    the setting: the settings snapshot could not be saved with it."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises((TypeError, ValueError)) as caught:
        build(write_ini(tmp_path, SHORT), **{key: _lambda()})
    assert "setting %s" % key in str(caught.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]


def test_a_coef_sign_file_given_as_a_keyword_is_read_from_the_current_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        build(write_ini(tmp_path, SHORT), coef_sign="file://nowhere.json")
    assert str(caught.value).startswith("Section [MODEL CONFIG], setting coef_sign: cannot read the JSON file "
                                        "'nowhere.json'")


def tavix_wording():
    import tavix

    return tavix.wording


# ---------------------------------------------------------------- settings the report step alone reads

# Refused when the flow is built: the report step failed on them (naming no setting) after steps 9
# and 10 had replaced their results. (the value as the file writes it, the message, the value shown)
REPORT_VALUES = [
    ("show_lift = 5", "setting_no_list", "5"),
    ('show_lift = "5"', "setting_no_list", "'5'"),
    ('show_lift = {"5": 1}', "setting_no_list", "{'5': 1}"),
    ('show_lift = ["1", "x"]', "1650", "'1' (item 1)"),
    ("show_lift = [1, 0]", "1650", "0 (item 2)"),
    ("show_lift = [5, 150]", "1650", "150 (item 2)"),
    ("show_lift = [true]", "1650", "True (item 1)"),
    ("show_lift = [NaN]", "1650", "nan (item 1)"),
    ("fine_head = 0", "1650", "0"),
    ("fine_head = 2.5", "1650", "2.5"),
    ('fine_head = "3"', "setting_no_number", "'3'"),
]


@pytest.mark.parametrize("line, message, shown", REPORT_VALUES)
@pytest.mark.parametrize("how", ["file", "keyword"])
def test_a_report_setting_the_report_cannot_use_is_refused_when_the_flow_is_built(tmp_path, monkeypatch, line,
                                                                                  message, shown, how):
    monkeypatch.chdir(tmp_path)
    key, text = line.split(" = ")
    with pytest.raises(ValueError) as caught:
        if how == "file":
            build(write_ini(tmp_path, SHORT + "[REPORT INST]\n%s\n" % line))
        else:
            build(write_ini(tmp_path, SHORT), **{key: json.loads(text)})
    assert str(caught.value) == tavix_wording()[message] % ("REPORT INST", key, shown, Config.valid_range(key))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]


@pytest.mark.parametrize("keyword", [dict(show_lift=None), dict(show_lift=[]), dict(show_lift=[0.5, 100]),
                                     dict(show_lift=(1, 5)), dict(fine_head=None), dict(fine_head=1)])
def test_report_settings_the_report_can_use_are_taken(tmp_path, keyword):
    flow = build(write_ini(tmp_path, SHORT), **keyword)
    assert {k: getattr(flow, k) for k in keyword} == keyword


def description_refusal(path, fault):
    return tavix_wording()["description_file_unreadable"] % ("DATA INST", "var_describe_file_path", path, fault)


@pytest.mark.parametrize("name, content, fault", [
    ("desc.cvs", None, "there is no such file"),
    ("desc.cvs", "variable,description\nx01,age\n", "Excel file format cannot be determined"),
    ("desc", "folder", "it is a folder"),
    ("desc.csv", "variable\nx01\n", "it holds 1 column"),
    ("desc.csv", "", "No columns to parse from file (EmptyDataError)"),
])
@pytest.mark.parametrize("how", ["file", "keyword"])
def test_a_description_file_the_report_cannot_read_is_refused_when_the_flow_is_built(tmp_path, monkeypatch, name,
                                                                                     content, fault, how):
    """A relative path is taken from the instruction file's folder when written there, from the
    current folder when given as a keyword."""
    (tmp_path / "here").mkdir()
    monkeypatch.chdir(tmp_path / "here")
    folder = tmp_path / ("here" if how == "keyword" else "")
    if content == "folder":
        (folder / name).mkdir()
    elif content is not None:
        (folder / name).write_text(content)
    ini = write_ini(tmp_path, SHORT + ("var_describe_file_path = %s\n" % name if how == "file" else ""))
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(ValueError) as caught:
        build(ini, **({} if how == "file" else dict(var_describe_file_path=name)))
    assert str(caught.value).startswith(description_refusal(str(folder / name), fault).split(fault)[0] + fault)
    assert str(caught.value).endswith(description_refusal("", "").split(": .")[-1])
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_a_description_file_the_report_can_read_is_taken(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "desc.csv").write_text("variable,description\nx01,age\n")
    flow = build(write_ini(tmp_path, SHORT), var_describe_file_path="desc.csv")
    assert flow.var_describe_file_path == str(tmp_path / "desc.csv")
