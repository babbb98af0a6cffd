"""Loading of module Bins, its small utilities, and the path record of Tool."""

import pickle

import pandas as pd
import pytest

import tavix.Bins as B
from tavix import Tool

I_DATS = getattr(B, "__i_dats")


def test_loading_binds_names_constant_and_defaults():
    for name in ("trancate_by_distr", "gen_bins", "sort_label", "cut_by_bins", "freq_cut", "eq_bin", "_is_spec_bin",
                 "auto_round_one", "_Bin_Path", "trans_y", "value_counts_weight", "_spec_del", "_spec_None",
                 "to_series", "cate_to_num", "numInterval_to_cateBin", "cate_to_cateBin", "Pool", "Manager",
                 "DecisionTreeClassifier", "_tree", "GLM", "Binomial", "logit", "sm", "linear_model", "KS",
                 "np", "pd", "os", "copy", "warnings", "sys", "threading", "datetime", "time", "wording"):
        assert hasattr(B, name), name
    assert B.offset == 0.0001
    assert B.datetime.__name__ == "datetime" and B.KS is __import__("tavix.Index").Index.KS


def test_loading_silences_every_warning_in_the_process(fresh_python):
    script = ("import warnings, tavix.Bins\n"
              "warnings.warn('loud', UserWarning)\n"
              "warnings.warn('older', DeprecationWarning)\n"
              "print('ok')\n")
    done = fresh_python(script)
    assert done.stdout.strip() == "ok" and "loud" not in done.stderr and "older" not in done.stderr


def test_omitted_default_mapping_and_list_are_one_object_per_function(monkeypatch):
    seen = []

    def record(**kw):
        seen.append(kw["spec_value"])
        return ["[1,2]"]

    monkeypatch.setattr(B, "_x1FreqBin", record)
    X = pd.DataFrame({"a": [1.0, 2.0]})
    B.FreqBin(X)
    B.FreqBin(X)
    assert seen[0] is seen[1] and seen[0] == []


@pytest.mark.parametrize("bins, expected", [
    (["[1,2)", " <A,B>"], True),
    (["[1,2)", ["{-1}", "<A>"]], True),
    (["{<}"], None),
    (["[1,2)", "[2,3]"], None),
    ([], None),
    (["\u3000\x1c\t<A>"], True),  # every character str.strip() removes
    (["\u200b<A>"], None),  # a zero-width space is no whitespace to strip()
    (["   "], None),
    ([type("Text", (str,), {"strip": lambda self: "<x>"})("[1,2)")], True),  # a text type of its own
])
def test_is_cate_bins(bins, expected):
    assert B.is_cate_bins(bins) is expected


def test_is_cate_bins_fails_on_a_label_that_is_not_text():
    with pytest.raises(AttributeError):
        B.is_cate_bins(["[1,2)", 3])


@pytest.mark.parametrize("combine, text", [
    (["[1.0,4.0)", "{None}"], "[1.0,4.0), {None}"),
    (["{-997}", "{-998}"], "{-997}, {-998}"),
    (["<A,B>", "<C>"], "'<A,B>', '<C>'"),
    ([1, 2.5], "1, 2.5"),
    ([], ""),
])
def test_repList_texts(combine, text):
    assert B.repList(combine) == text


@pytest.mark.parametrize("value", ["[1,2)", 3, None, ("a",)])
def test_repList_returns_anything_else_itself(value):
    assert B.repList(value) is value


def _table(iv):
    return pd.DataFrame({"IV": [iv, iv]}, index=[1, 2])


def test_bins_stats_to_IV_ranks_by_information_value():
    stats = {"low": _table(0.1), "high": _table(0.9), "mid": _table(0.5)}
    ranking = B.bins_stats_to_IV(stats)
    assert list(ranking.index) == ["high", "mid", "low"] and list(ranking) == [0.9, 0.5, 0.1]
    assert list(B.bins_stats_to_IV(stats, True).index) == ["low", "mid", "high"]
    assert B.bins_stats_to_IV({}).empty


def test_bins_stats_to_IV_needs_a_target_table():
    with pytest.raises(KeyError):
        B.bins_stats_to_IV({"a": pd.DataFrame({"Bins": ["[1,2]"]})})
    with pytest.raises(IndexError):
        B.bins_stats_to_IV({"a": pd.DataFrame({"IV": []})})


def test_i_dats_on_a_mapping_and_on_one_table():
    dats = {"train": pd.DataFrame({"a": [1], "b": [2]}), "test": pd.DataFrame({"a": [3], "b": [4]})}
    out = I_DATS(dats, "a")
    assert out is not dats and list(out) == ["train", "test"] and list(dats["train"].columns) == ["a", "b"]
    assert out["test"].tolist() == [3]
    assert I_DATS(dats["train"], "b").tolist() == [2]
    with pytest.raises(KeyError):
        I_DATS(dats, "zz")


def test_bin_path_record():
    one = Tool._Bin_Path([1.0])
    assert (one.path, one.sum_iv, one.last_y_mean) == ([1.0], 0, None)
    full = Tool._Bin_Path([1.0, 2.0], 0.3, 0.25)
    assert (full.path, full.sum_iv, full.last_y_mean) == ([1.0, 2.0], 0.3, 0.25)
    assert len({one, full, Tool._Bin_Path([1.0])}) == 3
    with pytest.raises(AttributeError):
        full.sum_iv = 1
    back = pickle.loads(pickle.dumps(full))
    assert (back.path, back.sum_iv, back.last_y_mean) == ([1.0, 2.0], 0.3, 0.25)
    assert B._Bin_Path is Tool._Bin_Path


# Path records as a work space saved them, pickled by the name tavix.Tool._Bin_Path.
SAVED_BIN_PATHS = [
    b"ctavix.Tool\n_Bin_Path\np0\n((lp1\nF1.0\naF2.5\naF0.3\nF0.25\ntp2\nRp3\n.",
    b"\x80\x02ctavix.Tool\n_Bin_Path\nq\x00]q\x01(G?\xf0\x00\x00\x00\x00\x00\x00G@\x04\x00\x00\x00\x00\x00\x00eG"
    b"?\xd3333333G?\xd0\x00\x00\x00\x00\x00\x00\x87q\x02Rq\x03.",
    b"\x80\x04\x95H\x00\x00\x00\x00\x00\x00\x00\x8c\ntavix.Tool\x94\x8c\t_Bin_Path\x94\x93\x94]\x94(G?\xf0\x00\x00"
    b"\x00\x00\x00\x00G@\x04\x00\x00\x00\x00\x00\x00eG?\xd3333333G?\xd0\x00\x00\x00\x00\x00\x00\x87\x94R\x94.",
]


@pytest.mark.parametrize("saved", SAVED_BIN_PATHS)
def test_saved_bin_path_records_load_and_pickle_under_the_same_name(saved):
    back = pickle.loads(saved)
    assert type(back) is Tool._Bin_Path
    assert (back.path, back.sum_iv, back.last_y_mean) == ([1.0, 2.5], 0.3, 0.25)
    with pytest.raises(AttributeError):
        back.path = []
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        again = pickle.dumps(back, protocol=protocol)
        assert b"tavix.Tool" in again and b"_tool" not in again
        assert pickle.loads(again).path == [1.0, 2.5]
    assert pickle.dumps(back, protocol=4) == SAVED_BIN_PATHS[2]
