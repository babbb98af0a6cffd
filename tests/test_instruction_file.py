"""The instruction file as written: comments, ~, quotes, line breaks and relative paths, and a file
that cannot be read or whose text is no setting named with the file, the section and the setting."""

import ast
import contextlib
import io
import os
import subprocess
import sys
import types
from configparser import ConfigParser, ExtendedInterpolation
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tavix
from tavix import Config
from tavix.ScoreCard import CardFlow

W = tavix.wording
REPO = Path(__file__).resolve().parents[1]

from test_config import READERS
from test_config import SHORT as _SHORT

SHORT = _SHORT.lstrip("\n")


def with_lines(*lines, section="PROJECT INST", text=SHORT):
    """SHORT with `lines` at the top of `section` (a line of the same key replaces the file's own)."""
    keys = {line.split("=")[0].strip() for line in lines}
    kept = [line for line in text.splitlines() if line.split("=")[0].strip() not in keys]
    if "[%s]" % section not in kept:
        kept.append("[%s]" % section)
    at = kept.index("[%s]" % section) + 1
    return "\n".join(kept[:at] + list(lines) + kept[at:]) + "\n"


def write_ini(folder, text, name="run.ini"):
    path = Path(folder) / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def build(*args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(*args, **kw)


# ---------------------------------------------------------------- comments and " #" in values

def build_said(path):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow = CardFlow(path)
    return flow, out.getvalue().splitlines()


def standard_reading(text, section, key):
    """The value as the standard INI reader with extended interpolation (every other option at its
    default) gives it."""
    parser = ConfigParser(interpolation=ExtendedInterpolation())
    parser.read_string(text)
    return parser.get(section, key)


SPACED_MARKS = [
    # (section, line, setting, how the setting is made of the standard reading ("@": a path from the
    # ini's folder), [DEFAULT] lines, (section, setting) the printed line names)
    ("PROJECT INST", "model_name = run #3", "model_name", str, "", None),
    ("PROJECT INST", "model_name = demo ; first try", "model_name", str, "", None),
    ("DATA INST", "y = bad\t# a tab before the mark", "y", str, "", None),
    ("PROJECT INST", "model_name = # all of it", "model_name", str, "", None),
    ("PROJECT INST", "work_space = out/run #3", "work_space", "@", "", None),
    ("DATA INST", "train_data_name = train #2", "train_data_name", str, "", None),
    ("BINS INST", "default_spec_value = {-999}, {Apt #3}", "default_spec_value",
     lambda v: [part.strip() for part in v.split(",")], "", None),
    ("PROJECT INST", "model_name = ${tag}", "model_name", str, "tag = run #3", ("DEFAULT", "tag")),
    ("MODEL CONFIG", "coef_sign = file://signs #3/coef.json", "coef_sign", lambda v: {"x01": "+"}, "", None),
    ("CATE DATA INST", "order_cate_vars = {\"street\": ['<St. John\\'s #2,B>', 'Elm ; 4']}", "order_cate_vars",
     ast.literal_eval, "", None),
    ("DATA INST", "exclude_cols = id, c #1", "exclude_cols", lambda v: [part.strip() for part in v.split(",")],
     "", None),
]


@pytest.mark.parametrize("section, line, key, made, default, named", SPACED_MARKS)
def test_a_value_holding_a_spaced_mark_is_read_whole_and_named_once(tmp_path, section, line, key, made, default,
                                                                   named):
    text = with_lines(line, section=section)
    if default:
        text = "[DEFAULT]\n%s\n%s" % (default, text)
    path = write_ini(tmp_path, text)
    (tmp_path / "signs #3").mkdir()
    (tmp_path / "signs #3" / "coef.json").write_text('{"x01": "+"}', encoding="utf-8")
    flow, lines = build_said(path)
    read = standard_reading(text, section, key)
    expected = str(tmp_path / read) if made == "@" else made(read)
    assert flow.insts[key] == expected
    said_section, said_key = named or (section, key)
    raw = ConfigParser(interpolation=None)
    raw.read_string(text)
    said_value = raw.defaults()[said_key] if said_section == "DEFAULT" else raw.get(said_section, said_key)
    line_said = W["setting_spaced_comment_mark"] % (path, said_section, said_key, repr(said_value))
    said = [ln for ln in lines if ln == line_said]
    assert len(said) == 1  # one line, though the readers of every section see a [DEFAULT] value
    assert "comment" in said[0] and "line of its own" in said[0]
    assert sum("line of its own" in ln for ln in lines) == 1


def test_an_escaped_quote_inside_quotes_ends_no_quoted_text(tmp_path):
    # brackets inside a quoted text that holds \' are part of the text, not nesting
    line = "order_cate_vars = {\"street\": ['St. John\\'s', '%s']}" % ("(" * 120)
    text = with_lines(line, section="CATE DATA INST")
    flow = build(write_ini(tmp_path, text))
    assert flow.insts["order_cate_vars"] == ast.literal_eval(standard_reading(text, "CATE DATA INST",
                                                                              "order_cate_vars"))


@pytest.mark.parametrize("line, key, expected", [
    ("model_name = demo#1;b", "model_name", "demo#1;b"),  # no space before the mark
    ("model_name = O'Brien", "model_name", "O'Brien"),
    ('model_name = "quoted"', "model_name", "quoted"),
])
def test_a_value_without_a_spaced_mark_prints_nothing(tmp_path, line, key, expected):
    text = "# a whole line is a comment\n; and so is this\n" + with_lines(line, "  # indented: a comment too")
    flow, lines = build_said(write_ini(tmp_path, text))
    assert flow.insts[key] == expected
    assert not any("line of its own" in ln for ln in lines)


def test_a_referenced_value_is_read_whole(tmp_path):
    text = "[DEFAULT]\nroot = base ; the data root\n" + SHORT.replace("data/model", "${root}/model # training")
    flow, lines = build_said(write_ini(tmp_path, text))
    assert flow.model_data_file_path == str(tmp_path / "base ; the data root" / "model # training")
    assert sum("line of its own" in ln for ln in lines) == 2  # root in [DEFAULT], model_data_file_path


# ---------------------------------------------------------------- paths


def test_a_leading_tilde_is_the_home_folder(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    home.mkdir()
    (home / "describe.csv").write_text("variable,description\nx01,age\n")
    flow = build(write_ini(tmp_path, with_lines("work_space = ~/tvx_work")), var_describe_file_path="~/describe.csv")
    assert flow.work_space == str(home / "tvx_work") and os.path.isdir(flow.work_space)
    assert flow.var_describe_file_path == str(home / "describe.csv")
    assert not (tmp_path / "~").exists()


def refused_line(tmp_path, monkeypatch, line):
    """The refusal of a flow built, in the current folder `tmp_path`, from SHORT with `line`
    ("SECTION|key = value", PROJECT INST where no section is named): (the file, the section, the
    message)."""
    monkeypatch.chdir(tmp_path)
    section, _, line = line.rpartition("|")
    section = section or "PROJECT INST"
    path = write_ini(tmp_path, with_lines(line, section=section))
    with pytest.raises(ValueError) as caught:
        build(path)
    return path, section, str(caught.value)


@pytest.mark.parametrize(
    "line, problem",
    [
        ("work_space = work\n  more", "holds a line break"),
        ('work_space = "my work', 'the quote of "my work is not closed'),
        ("work_space = my work'", "the quote of my work' is not closed"),
        ('work_space = "my work\'', "is not closed"),
        ("work_space = ~no_such_user_of_tavix/work", "the home folder of ~no_such_user_of_tavix/work is not known"),
        ("DATA INST|model_data_file_path = data\n  model", "holds a line break"),
        ('DATA INST|var_describe_file_path = "describe.csv', "is not closed"),
        ("MODEL CONFIG|coef_sign = file://~no_such_user_of_tavix/signs.json", "home folder"),
    ],
)
def test_a_path_with_a_line_break_an_open_quote_or_an_unknown_home_is_refused(tmp_path, monkeypatch, line, problem):
    path, section, message = refused_line(tmp_path, monkeypatch, line)
    key = line.rpartition("|")[2].split(" =")[0]
    assert message.startswith("instruction file %s, section [%s], setting %r: " % (path, section, key))
    assert problem in message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]  # no folder made


@pytest.mark.parametrize("given", [str, os.fsencode, Path], ids=["str", "bytes", "PathLike"])
def test_relative_paths_are_taken_from_the_instruction_files_folder_however_it_is_given(tmp_path, monkeypatch,
                                                                                        given):
    (tmp_path / "inst").mkdir()
    (tmp_path / "elsewhere").mkdir()
    path = write_ini(tmp_path / "inst", SHORT)
    monkeypatch.chdir(tmp_path / "elsewhere")
    flow = build(given(os.path.relpath(path)))
    assert flow.work_space == str(tmp_path / "inst" / "work") and os.path.isdir(flow.work_space)
    assert flow.use_data_file_path == {"modelData": str(tmp_path / "inst" / "data" / "model")}
    assert os.listdir(tmp_path / "elsewhere") == []


def test_relative_keyword_paths_are_made_absolute_once_when_the_flow_is_built(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    flow = build(write_ini(tmp_path, SHORT), work_space="ws_rel", oot_data_file_path=Path("oot"))
    assert flow.work_space == flow.insts["work_space"] == str(tmp_path / "a" / "ws_rel")
    assert flow.use_data_file_path["ootData"] == str(tmp_path / "a" / "oot")
    monkeypatch.chdir(tmp_path / "b")  # a notebook's %cd
    from tavix import _worklock

    with _worklock.held(flow.work_space, "start(1, 1)"):  # the lock of the work space made where it lies
        assert os.path.exists(tmp_path / "a" / "ws_rel" / _worklock.LOCK_NAME)
    assert os.listdir(tmp_path / "b") == []


@pytest.mark.parametrize("keyword, problem", [
    (dict(work_space="work\nmore"), "holds a line break"),
    (dict(model_data_file_path="data\tmodel"), "control character"),
    (dict(work_space="~no_such_user_of_tavix/w"), "home folder"),
])
def test_a_keyword_path_that_cannot_be_meant_is_refused(tmp_path, monkeypatch, keyword, problem):
    monkeypatch.chdir(tmp_path)
    (key, _), = keyword.items()
    with pytest.raises(ValueError, match=r"^Section \[\w+ INST\], setting %s: .*%s" % (key, problem)):
        build(write_ini(tmp_path, SHORT), **keyword)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.ini"]


# ---------------------------------------------------------------- files that cannot be read


def _fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe.ini")
    return "pipe.ini"


def _loop(tmp_path):
    os.symlink("b.ini", tmp_path / "a.ini")
    os.symlink("a.ini", tmp_path / "b.ini")
    return "a.ini"


def _unreadable_file(tmp_path):
    os.chmod(write_ini(tmp_path, SHORT, "locked.ini"), 0)
    return "locked.ini"


UNREADABLE = [
    # (how the path is made, reason)
    (lambda tmp: "rn.ini", "there is no such file (a relative path is taken from the current folder, @)"),
    (lambda tmp: str(tmp / "missing" / "run.ini"), "there is no such file; give the path of the instruction file"),
    (lambda tmp: str(tmp), "it is a folder; give the path of the instruction file inside it"),
    (_loop, "its symbolic links lead in a circle"),
    (_fifo, "it is a named pipe (FIFO), not a regular file"),
    (lambda tmp: "/dev/zero", "it is a device, not a regular file"),
    (lambda tmp: write_ini(tmp, SHORT) + "/x", "a part of its path is a file, not a folder"),
]
if hasattr(os, "geteuid") and os.geteuid() != 0:
    UNREADABLE.append((_unreadable_file, "permission denied"))


@pytest.mark.parametrize("make, reason", UNREADABLE)
def test_a_path_that_is_no_readable_regular_file_is_named_with_its_reason(tmp_path, monkeypatch, make, reason):
    monkeypatch.chdir(tmp_path)
    path = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    for name in READERS:
        monkeypatch.setattr(Config, name, lambda flow, parser: pytest.fail("reader called"))
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(ValueError) as caught:
        CardFlow(path)  # a FIFO is refused at once, never waited on; a device is never read
    assert str(caught.value).startswith("The instruction file %s cannot be read: %s"
                                        % (path, reason.replace("@", str(tmp_path))))
    assert buf.getvalue() == "" and sorted(os.listdir(tmp_path)) == before


def test_an_instruction_file_is_given_by_its_path(tmp_path):
    path = write_ini(tmp_path, SHORT)
    for wrong in ([path], io.StringIO(SHORT)):
        with pytest.raises(TypeError, match="given by its path .* not by a (list|StringIO)"):
            build(wrong)
    assert os.listdir(tmp_path) == ["run.ini"]


TEXTS = [
    # (bytes of the file, encoding given, reason)
    (SHORT.encode("utf-16"), "utf-8", "it is UTF-16 text (it starts with a UTF-16 byte-order mark); save the file as "
                                      "UTF-8, or give the encoding it is written in: CardFlow(@, encoding='utf-16')"),
    (SHORT.encode("utf-16-le"), "utf-8", "line 1 holds a NUL character, as UTF-16 text read as utf-8 does"),
    (SHORT.replace("y = bad", "y = r\u00e9sultat").encode("latin-1"), "utf-8",
     "line 6 is not utf-8 text (the byte 0xe9); save the file as UTF-8, or give the encoding it is written in: "
     "CardFlow(@, encoding='latin-1')"),
    (SHORT.encode(), "no-such-encoding", "the encoding 'no-such-encoding' is unknown"),
]


@pytest.mark.parametrize("data, encoding, reason", TEXTS)
def test_a_text_in_another_encoding_is_named_with_the_line_and_the_fix(tmp_path, data, encoding, reason):
    path = tmp_path / "run.ini"
    path.write_bytes(data)
    with pytest.raises(ValueError) as caught:
        build(str(path), encoding)
    assert str(caught.value).startswith("The instruction file %s cannot be read: %s"
                                        % (path, reason.replace("@", repr(str(path)))))
    assert os.listdir(tmp_path) == ["run.ini"]


def test_the_encoding_named_in_the_message_reads_the_file(tmp_path):
    path = tmp_path / "run.ini"
    path.write_bytes(SHORT.replace("y = bad", "y = r\u00e9sultat").encode("utf-16"))
    assert build(str(path), "utf-16").y == "r\u00e9sultat"


VALUES = [
    # (line of [PROJECT INST], setting, problem and fix)
    ("model_name = a$b", "model_name", "'$' must be followed by '$' or '{', found: '$b'; write $$ for a dollar sign"),
    ("model_name = ${nope}", "model_name", "the reference ${nope} names no setting there is; write it in [DEFAULT]"),
    ("model_name = ${DATA INST:nope}", "model_name", "the reference ${DATA INST:nope} names no setting"),
    ("model_name = ${model_name}", "model_name", "refer to each other in a circle"),
    ("BINS INST|default_spec_value = %s%s" % ("[" * 100000, "]" * 100000), "default_spec_value",
     "the value nests lists or mappings more than 100 deep; write the value flat"),
    ("BINS INST|spec_value = {\"x\": %s1%s}" % ("[" * 500, "]" * 500), "spec_value", "more than 100 deep"),
]


@pytest.mark.parametrize("line, key, problem", VALUES)
def test_a_value_that_reads_as_no_setting_is_named_with_the_file_section_and_setting(tmp_path, monkeypatch, line,
                                                                                     key, problem):
    path, section, message = refused_line(tmp_path, monkeypatch, line)
    assert message.startswith("instruction file %s, section [%s], setting %r: " % (path, section, key))
    assert problem in message
    assert os.listdir(tmp_path) == ["run.ini"]


CHILD = """
import ast, contextlib, io, sys
from tavix.ScoreCard import CardFlow
try:
    with contextlib.redirect_stdout(io.StringIO()):
        keyword = ast.literal_eval(sys.argv[2])
        CardFlow(keyword.pop("inst_file", sys.argv[1]), **keyword)
except ValueError as e:
    print(ascii(str(e)))
else:
    print("built")
"""


@pytest.mark.parametrize("keyword, start", [
    ({}, "Section [PROJECT INST], setting model_name: "),
    ({"model_name": "demo", "work_space": "w\u00e9rk"}, "Section [PROJECT INST], setting work_space: "),
    ({"inst_file": "r\u00e9sultat.ini"}, "The instruction file r\u00e9sultat.ini cannot be read: the path "),
])
def test_a_name_an_ascii_file_system_cannot_write_is_named(tmp_path, keyword, start):
    path = write_ini(tmp_path, with_lines("model_name = d\u00e9mo"))
    # The child imports the package this test runs (installed, or built in place), never the sources.
    package_root = str(Path(Config.__file__).resolve().parents[1])
    env = dict(os.environ, LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0", PYTHONPATH=package_root,
               PYTHONIOENCODING="ascii:backslashreplace")
    out = subprocess.run([sys.executable, "-c", CHILD, path, ascii(keyword)], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=600)
    message = ast.literal_eval(out.stdout.strip().splitlines()[-1]) if out.stdout.strip() else out.stderr
    assert message.startswith(start), out.stderr
    assert "holds '\u00e9', which the file system's encoding ascii cannot write" in message
    assert "PYTHONUTF8=1" in message
    assert os.listdir(tmp_path) == ["run.ini"]


QUOTABLE = st.text(st.characters(blacklist_categories=("Cc", "Cs", "Zl", "Zp"), blacklist_characters='"'),
                   max_size=30)


@given(name=QUOTABLE, comment=QUOTABLE)
@settings(max_examples=200, deadline=None)
def test_a_value_reads_as_the_standard_reader_gives_it(name, comment):
    parser = ConfigParser(interpolation=ExtendedInterpolation())
    written = name.replace("$", "$$")
    parser.read_string('[PROJECT INST]\nwork_space = /w # the folder\nmodel_name = "%s" ; %s\n'
                       % (written, comment.replace("$", "$$")))
    flow = types.SimpleNamespace()
    with contextlib.redirect_stdout(io.StringIO()):
        Config.project_inst(flow, parser)
    expected = parser.get("PROJECT INST", "model_name")
    assert flow.model_name == expected and flow.work_space == "/w # the folder"
