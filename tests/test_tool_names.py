"""Tool as the one place of its names: each helper lives in a module of its own behind it, yet
users, pool tasks, pickles and the native modules find every one on tavix.Tool, and a replacement
set there reaches the helpers that use it."""

import pickle
import types

import numpy as np
import pandas as pd
import pytest

from tavix import Tool

OPERATIONS = sorted(name for name, obj in vars(Tool).items() if isinstance(obj, types.FunctionType))


def test_every_helper_is_offered_by_tool_and_names_it_as_home():
    for name in ("load_all_files", "get_decimals", "is_spec_value", "parse_spec_group", "value_counts_weight",
                 "value_counts_weight_y", "to_series", "trans_y", "get_gsplit_gindex", "parse_x_group",
                 "parse_dict_col", "predict_proba", "_spec_None", "_spec_del", "_spec_mask", "_aligned_weights",
                 "_read_csv", "_plain_text", "_Bin_Path"):
        assert name in OPERATIONS + ["_Bin_Path"], name
    assert isinstance(Tool._DATA_READERS, dict) and Tool._GROUP_WORD == "group"
    for name in OPERATIONS + ["_Bin_Path"]:
        obj = getattr(Tool, name)
        assert (obj.__module__, obj.__qualname__) == ("tavix.Tool", name)


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_pickle_by_their_tool_name(name):
    # pool tasks carry functions by name: the pickle names tavix.Tool and loads the same function
    op = getattr(Tool, name)
    data = pickle.dumps(op)
    assert b"tavix.Tool" in data and pickle.loads(data) is op


def _spy(monkeypatch, name, calls):
    real = getattr(Tool, name)

    def spy(*args, **kwargs):
        calls.append(name)
        return real(*args, **kwargs)

    monkeypatch.setattr(Tool, name, spy)


def _csv_folder(tmp_path):
    pd.DataFrame({"a": [1, 2], "b": ["x", None]}).to_csv(tmp_path / "train.csv", index=False)
    return tmp_path


@pytest.mark.parametrize("name, call", [
    ("_spec_mask", lambda _: Tool._spec_del(pd.Series([1.0, -999.0]), ["{-999}"])),
    ("_aligned_weights", lambda _: Tool.value_counts_weight(pd.Series([1.0, 2.0]), [1.0, 2.0])),
    ("_row_counts", lambda _: Tool.value_counts_weight(pd.Series([1.0, 2.0]))),
    ("_sortable", lambda _: Tool.value_counts_weight(pd.Series([1.0, 2.0]), [1.0, 1.0])),
    ("_ascending", lambda _: Tool.value_counts_weight(pd.Series(["b", "a"]), [1.0, 2.0])),
    ("to_series", lambda _: Tool.value_counts_weight_y(pd.Series(["a", "b"]), y=pd.Series([1, 0]))),
    ("_read_csv", lambda tmp: Tool.load_all_files(_csv_folder(tmp))),
    ("_plain_text", lambda tmp: Tool.load_all_files(_csv_folder(tmp))),
    ("_is_inferred_text", lambda tmp: Tool.load_all_files(_csv_folder(tmp))),
])
def test_a_replacement_set_on_tool_reaches_the_helpers_that_use_it(monkeypatch, tmp_path, name, call):
    calls = []
    _spy(monkeypatch, name, calls)
    call(tmp_path)
    assert name in calls


def test_replaced_tables_and_words_on_tool_are_read_when_used(monkeypatch, tmp_path):
    monkeypatch.setattr(Tool, "_GROUP_WORD", "grp")
    assert Tool.get_gsplit_gindex("var.x.grp") == (".", 2)
    monkeypatch.setattr(Tool, "_TITLE_SHOWN", 3)
    (tmp_path / "semi.csv").write_text("abcdef;g\n1;2\n")
    with pytest.raises(ValueError, match="'abc...'"):
        Tool._read_csv(str(tmp_path / "semi.csv"))
    monkeypatch.setattr(Tool, "_DATA_READERS", {".txt": lambda path: pd.DataFrame({"p": [path]})})
    assert Tool.load_all_files(_csv_folder(tmp_path)) == {}  # only endings the replaced table names
    (tmp_path / "notes.txt").write_text("")
    assert list(Tool.load_all_files(tmp_path)) == ["notes"]


def test_the_native_modules_bind_tools_own_helpers():
    # their fast paths run only while the bound name is still the function tavix.Tool offers
    import tavix.Bins as B
    import tavix.Category as Ca
    import tavix.Cutter as C

    for module, names in ((B, ("_Bin_Path", "trans_y", "value_counts_weight", "_spec_del", "_spec_None", "to_series")),
                          (C, ("value_counts_weight", "_spec_None", "_spec_del", "is_spec_value", "get_decimals")),
                          (Ca, ("to_series", "value_counts_weight", "value_counts_weight_y", "_spec_del", "_spec_None"))):
        for name in names:
            assert getattr(module, name) is getattr(Tool, name), (module.__name__, name)
