"""Step 1 refuses the texts that a workbook cannot hold, and the data-set names the flows keep for
themselves, before anything is saved: otherwise step 2, 5 or 10 stops later (or writes a workbook
that does not open) with a message naming neither the data set nor the value."""

import contextlib
import io
import os

import numpy as np
import pandas as pd
import pytest

from tavix.ScoreCard import CardFlow
from test_flow_data_checks import loaded, project, rewrite, run_step1, set_rows, settings  # noqa: F401

pytestmark = pytest.mark.usefixtures("heap_frozen")


def rename(root, folder, name, new):
    os.rename(root / folder / (name + ".csv"), root / folder / (new + ".csv"))


def copy_as(root, folder, name, new_folder, new):
    pd.read_csv(root / folder / (name + ".csv")).to_csv(root / new_folder / (new + ".csv"), index=False)


# (what spoils the data, the fragments the refusal holds: file or column, data set, value as repr shows it)
UNWRITABLE = [
    (lambda r: rename(r, "oot", "oot", "oot\x07"),
     ["data set name 'oot\\x07' of ootData", str(os.path.join("%r", "oot")), "control character", "rename the file"]),
    (lambda r: rename(r, "model", "test", "te\tst"), ["data set name 'te\\tst' of modelData"]),
    (lambda r: rewrite(r, "model", "test", set_rows("housing", "nor\x07th", 2)),
     ["column 'housing' of the data set test of modelData holds the value 'nor\\x07th'"]),
    (lambda r: rewrite(r, "reject", "rej", set_rows("grade", "\x0b", 1)),
     ["column 'grade' of the data set rej of rejData holds the value '\\x0b'"]),
    (lambda r: rewrite(r, "model", "train", lambda d: d.assign(month=np.where(d.index < 3, "m\x07x", "m1"))),
     ["column 'month' of the data set train of modelData holds the value 'm\\x07x'"]),
    (lambda r: rewrite(r, "model", "test", lambda d: d.rename(columns={"x": "x\x1f"})),
     ["data set test of modelData has the column title 'x\\x1f'"]),
]


@pytest.mark.parametrize("spoil, fragments", UNWRITABLE, ids=[
    "bell in a file name", "tab in a file name", "bell in a category", "vertical tab alone as a category",
    "bell in a group value", "unit separator in a variable title"])
def test_texts_a_workbook_cannot_hold_are_refused_before_anything_is_saved(project, spoil, fragments):
    extra = dict(y_stat_group_cols=["month"])
    rewrite(project, "model", "train", lambda d: d.assign(month="m1"))
    flow, saved, before = loaded(project, **extra)
    spoil(project)
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    text = str(caught.value)
    for fragment in fragments:
        assert fragment.replace("%r", str(project)) in text
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before


def test_unwritable_texts_and_other_faults_are_refused_at_once(project):
    flow, saved, before = loaded(project)
    rename(project, "oot", "oot", "oot\x07")
    rewrite(project, "model", "train", set_rows("housing", "a\x1bb", 1))
    rewrite(project, "model", "test", set_rows("x", "abc", 1))
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    lines = str(caught.value).splitlines()
    assert lines[0] == "The data sets hold 3 faults, each to be mended before the data can be used:"
    assert any("'oot\\x07'" in line for line in lines[1:])
    assert any("'a\\x1bb'" in line and "train of modelData" in line for line in lines[1:])
    assert any("'abc'" in line and "test of modelData" in line for line in lines[1:])
    assert len(lines) == 4
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before


@pytest.mark.parametrize("folder, use", [("reject", "rejData"), ("oot", "ootData")])
def test_the_reject_flows_data_set_name_is_refused_in_any_folder(project, folder, use):
    flow, saved, before = loaded(project)
    copy_as(project, folder, {"reject": "rej", "oot": "oot"}[folder], folder, "__synData")
    with pytest.raises(ValueError, match="data set name '__synData' of %s .* is reserved" % use):
        run_step1(flow)
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before


def test_a_data_update_passes_the_synthesized_data_set_a_reject_run_left(project):
    flow, _, _ = loaded(project)
    synthesized = flow.datas["rejData"]["rej"].copy()
    flow.datas["rejData"]["__synData"] = synthesized
    with contextlib.redirect_stdout(io.StringIO()):
        flow.dat_update(["ootData"], only_dat=True)
    assert flow.datas["rejData"]["__synData"] is synthesized


@pytest.mark.parametrize("line, shown", [("x,nor\x07th", "'nor\\x07th'"), ("x,\x0c", "'\\x0c'")])
def test_a_description_file_a_workbook_cannot_hold_is_refused_when_the_flow_is_built(project, line, shown):
    path = project / "desc.csv"
    path.write_text("variable,description\ngrade,the grade\n" + line + "\n", encoding="utf-8")
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as caught:
        CardFlow(**settings(project, var_describe_file_path=str(path)))
    text = str(caught.value)
    assert str(path) in text and shown in text and "line 3" in text
    assert not (project / "work" / "1_datas.pkl").exists()


# "_Report[REJECT].xlsx", the longest ending a flow gives the model name, is 20 bytes; a name holds
# at most 255 bytes on the usual file systems.
@pytest.mark.parametrize("model_name, refused", [
    ("m" * 235, False), ("m" * 236, True), ("m" * 250, True), ("é" * 117, False), ("é" * 118, True)])
def test_a_model_name_too_long_for_its_files_is_refused_when_the_flow_is_built(project, model_name, refused):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.ExitStack() as stack:
        if refused:
            caught = stack.enter_context(pytest.raises(ValueError, match="setting model_name: the longest file"))
        CardFlow(**settings(project, model_name=model_name))
    if refused:
        assert "%s_Report[REJECT].xlsx" % model_name in str(caught.value)


@pytest.mark.parametrize("first, second", [("oot", "oot"), ("oot", "reject")], ids=["one folder", "two folders"])
def test_names_that_differ_only_in_unicode_form_are_one_name(project, first, second):
    composed, decomposed = "caf\u00e9", "cafe\u0301"
    copy_as(project, "oot", "oot", first, composed)
    copy_as(project, "oot", "oot", second, decomposed)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project))
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    text = str(caught.value)
    assert "'cafe\\u0301', 'caf\\xe9' differ only in the Unicode form" in text or \
        "'caf\\xe9', 'cafe\\u0301' differ only in the Unicode form" in text
    assert str(project / first) in text and str(project / second) in text
    assert not (project / "work" / "1_datas.pkl").exists()
