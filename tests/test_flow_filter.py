"""Steps 3 (pre-filter) and 7 (variable filter) of the modelling flow, with the Filter module
replaced by doubles that record how the flow calls them."""

import contextlib
import io
import os
import pickle
import types

import pandas as pd
import pytest

import tavix
import tavix.ScoreCard as SC
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording


def make_flow(tmp_path, **extra):
    base = dict(no_cores=1, work_space=str(tmp_path), y="bad", sample_weight_col=None, fit_weight_col=None,
                measure_weight_col=None, y_stat_group_cols=None, exclude_cols=None, model_data_file_path="m",
                performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path=None,
                reject_data_file_path=None, train_data_name="train", fore_filters=None)
    base.update(extra)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**base)
    flow.start_step, flow.end_step = 1, 10
    return flow


def call(method):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        method()
    return buf.getvalue().splitlines()


class FiltersDouble:
    """Records its calls and returns the results it was given (fresh copies each call)."""

    def __init__(self, col_indices=None, filtered_cols=None, middle=None):
        self.calls = []
        self.col_indices = col_indices or {}
        self.filtered_cols = filtered_cols or {}
        self.middle = middle if middle is not None else {"m": 1}

    def __call__(self, *args, **kw):
        self.calls.append((args, kw))
        return types.SimpleNamespace(col_indices={k: v.copy() for k, v in self.col_indices.items()},
                                     filtered_cols=dict(self.filtered_cols), filters_middle_data=self.middle)


@pytest.fixture
def filters(monkeypatch):
    double = FiltersDouble()
    monkeypatch.setattr(SC, "Filters", double)
    return double


@pytest.fixture
def user_ops(monkeypatch):
    """The five user operations, recording their order and what used_cols held when each ran."""
    log = []

    def make(name):
        def op(flow):
            log.append((name, dict(getattr(flow, "used_cols", {"<unset>": 1}))))
            if name == "user_save":
                flow.used_cols["s"] = "kept"
                flow.filtered_cols.pop("s", None)

        return op

    for name in ("user_del", "user_save", "user_set", "user_del_groups", "user_save_groups"):
        monkeypatch.setattr(SC, name, make(name))
    return log


# ---------------------------------------------------------------- step 3


@pytest.mark.parametrize("fore", [None, {}])
def test_prefilter_without_prefilters(tmp_path, filters, fore):
    flow = make_flow(tmp_path, fore_filters=fore)
    assert call(flow.do_fore_filter) == [W["0036"] % 3]
    assert flow.fore_col_indices is None and flow.fore_filtered_cols is None and not filters.calls
    with open(tmp_path / "3_fore_filter.pkl", "rb") as f:
        assert pickle.load(f) == (None, None)


def test_prefilter_runs_filters_with_the_flag(tmp_path, filters):
    filters.col_indices = {"IV[train]": pd.Series({"a": 0.01})}
    filters.filtered_cols = {"a": "[fore]IV < 0.02 [train]"}
    flow = make_flow(tmp_path, fore_filters={"small_iv": 0.02})
    call(flow.do_fore_filter)
    assert len(filters.calls) == 1
    (args, kw), = filters.calls
    assert args == (flow, True) and kw == {}
    assert flow.fore_filtered_cols == {"a": "[fore]IV < 0.02 [train]"}
    with open(tmp_path / "3_fore_filter.pkl", "rb") as f:
        col_indices, filtered = pickle.load(f)
    assert list(col_indices) == ["IV[train]"] and filtered == flow.fore_filtered_cols


@pytest.mark.parametrize("fore, bad", [({"small_iv": 0.02, "big_psi": 0.1}, "big_psi"),
                                       ({"Small_iv": 0.02}, "Small_iv"),
                                       ({"big_miss": 0.9, 3: 1}, 3)])
def test_prefilter_names_are_checked_before_the_filter_runs(tmp_path, filters, fore, bad):
    # the flow refuses them when it is built; the step still checks what was set on it since
    with pytest.raises(ValueError, match="setting fore_filters: %r is not a pre-filter" % (bad,)):
        make_flow(tmp_path, fore_filters=fore)
    flow = make_flow(tmp_path, fore_filters=None)
    flow.fore_filters = fore
    with pytest.raises(ValueError) as info:
        call(flow.do_fore_filter)
    assert str(info.value) == W["1009"] % (bad,)
    assert info.value.__notes__ == [W["1010"]]
    assert not filters.calls and not hasattr(flow, "fore_col_indices")
    assert not (tmp_path / "3_fore_filter.pkl").exists()


def test_prefilter_failure_gets_the_note(tmp_path, monkeypatch):
    def broken(flow, fore):
        raise RuntimeError("no statistics")

    monkeypatch.setattr(SC, "Filters", broken)
    flow = make_flow(tmp_path, fore_filters={"big_miss": 0.9})
    with pytest.raises(RuntimeError) as info:
        call(flow.do_fore_filter)
    assert info.value.__notes__ == [W["1010"]] and not (tmp_path / "3_fore_filter.pkl").exists()


@pytest.mark.parametrize("fore, expected", [({"small_iv": 0.02}, ("ci", "fc")), (None, (None, None)),
                                            ({}, (None, None))])
@pytest.mark.parametrize("start", [3.5, 4])
def test_prefilter_load(tmp_path, filters, fore, expected, start):
    flow = make_flow(tmp_path, fore_filters=fore)
    if fore:
        with open(tmp_path / "3_fore_filter.pkl", "wb") as f:
            pickle.dump(("ci", "fc"), f)
    flow.start_step = start
    assert call(flow.do_fore_filter) == [W["0123"] % 3]
    assert (flow.fore_col_indices, flow.fore_filtered_cols) == expected and not filters.calls


def test_prefilter_load_of_a_file_written_without_prefilters(tmp_path, filters):
    flow = make_flow(tmp_path)
    call(flow.do_fore_filter)
    flow.fore_filters = {"small_iv": 0.02}
    flow.start_step = 4
    # The saved result was computed without pre-filters: loading it under new ones is refused ...
    with pytest.raises(ValueError, match=r"step 3 .*fore_filters.*start\(3, "):
        call(flow.do_fore_filter)
    # ... unless the work space holds no record of it (written before records were kept).
    os.remove(tmp_path / "3_record.json")
    call(flow.do_fore_filter)
    assert flow.fore_col_indices is None and flow.fore_filtered_cols is None


def test_prefilter_skips_below_end_step(tmp_path, filters):
    flow = make_flow(tmp_path, fore_filters={"small_iv": 0.02})
    flow.end_step = 2
    assert call(flow.do_fore_filter) == [] and not filters.calls and not hasattr(flow, "fore_col_indices")


# ---------------------------------------------------------------- step 7


def test_filter_without_prefilters_keeps_the_filter_results(tmp_path, filters, user_ops):
    filters.col_indices = {"IV[train]": pd.Series({"a": 0.5, "s": 0.01})}
    filters.filtered_cols = {"s": "IV < 0.02 [train]", "b": "PSI > 0.1 [oot]"}
    flow = make_flow(tmp_path, fore_filters={})
    flow.fore_col_indices = "not read"  # a merge would fail on these
    flow.fore_filtered_cols = "not read"
    flow.used_cols = {"old": "from an earlier run"}
    assert call(flow.do_filter) == [W["0021"] % 7]
    (args, kw), = filters.calls
    assert args == (flow,) and kw == {}
    assert flow.filtered_cols == {"b": "PSI > 0.1 [oot]"} and flow.used_cols == {"s": "kept"}
    assert flow.filters_middle_data == {"m": 1}
    # user_del runs before used_cols is reset; the others after, in order
    assert [name for name, _ in user_ops] == ["user_del", "user_save", "user_set", "user_del_groups",
                                              "user_save_groups"]
    assert user_ops[0][1] == {"old": "from an earlier run"} and user_ops[1][1] == {}
    with open(tmp_path / "7_filter.pkl", "rb") as f:
        saved = pickle.load(f)
    assert len(saved) == 4 and saved[1] == flow.filtered_cols and saved[2] == {"m": 1} and saved[3] == flow.used_cols
    pd.testing.assert_series_equal(saved[0]["IV[train]"], flow.col_indices["IV[train]"])


def test_filter_merges_the_prefilter_results(tmp_path, filters, user_ops):
    filters.col_indices = {"IV[train]": pd.Series({"a": 0.5, "b": 0.01}), "PSI[oot]": pd.Series({"a": 0.2})}
    filters.filtered_cols = {"b": "IV < 0.02 [train]", "a": "PSI > 0.1 [oot]"}
    flow = make_flow(tmp_path, fore_filters={"small_iv": 0.02, "big_miss": 0.9})
    flow.fore_col_indices = {"IV[train]": pd.Series({"b": 0.0, "c": 0.001, "d": 0.3}),
                             "missing rate[train]": pd.Series({"c": 0.95})}
    filters.col_indices["missing rate[train]"] = pd.Series({"a": 0.0, "b": 0.1})
    flow.fore_filtered_cols = {"c": "[fore]IV < 0.02 [train]\n[fore]missing rate > 0.9 [train]",
                               "a": "[fore]missing rate > 0.9 [train]"}
    call(flow.do_filter)
    iv = flow.col_indices["IV[train]"]
    # the variable filter's own value wins; variables it lacks are appended in pre-filter order
    assert list(iv.index) == ["a", "b", "c", "d"] and list(iv) == [0.5, 0.01, 0.001, 0.3]
    assert flow.col_indices["missing rate[train]"].to_dict() == {"a": 0.0, "b": 0.1, "c": 0.95}
    assert list(flow.col_indices) == ["IV[train]", "PSI[oot]", "missing rate[train]"]
    assert flow.filtered_cols == {"b": "IV < 0.02 [train]",
                                  "a": "[fore]missing rate > 0.9 [train]\nPSI > 0.1 [oot]",
                                  "c": "[fore]IV < 0.02 [train]\n[fore]missing rate > 0.9 [train]"}
    assert list(flow.filtered_cols) == ["b", "a", "c"]


def test_filter_merge_needs_every_prefilter_indicator(tmp_path, filters, user_ops):
    filters.col_indices = {"IV[train]": pd.Series({"a": 0.5})}
    flow = make_flow(tmp_path, fore_filters={"big_miss": 0.9})
    flow.fore_col_indices = {"missing rate[train]": pd.Series({"a": 0.0})}
    flow.fore_filtered_cols = {}
    with pytest.raises(KeyError):
        call(flow.do_filter)
    assert not user_ops and not (tmp_path / "7_filter.pkl").exists()


@pytest.mark.parametrize("bounds, expected", [((7.5, 7.5), "load"), ((8, 10), "load"), ((1, 6), "skip")])
def test_filter_load_or_skip(tmp_path, filters, user_ops, bounds, expected):
    flow = make_flow(tmp_path)
    with open(tmp_path / "7_filter.pkl", "wb") as f:
        pickle.dump(("ci", "fc", "md", "uc"), f)
    flow.start_step, flow.end_step = bounds
    lines = call(flow.do_filter)
    assert not filters.calls and not user_ops
    if expected == "load":
        assert lines == [W["0127"] % 7]
        assert (flow.col_indices, flow.filtered_cols, flow.filters_middle_data, flow.used_cols) == ("ci", "fc", "md",
                                                                                                  "uc")
    else:
        assert lines == [] and not hasattr(flow, "col_indices")


def test_filter_failure_leaves_the_earlier_file(tmp_path, monkeypatch, user_ops):
    def broken(flow):
        raise ValueError("no woes")

    monkeypatch.setattr(SC, "Filters", broken)
    flow = make_flow(tmp_path)
    (tmp_path / "7_filter.pkl").write_bytes(b"earlier")
    with pytest.raises(ValueError, match="no woes") as info:
        call(flow.do_filter)
    assert not getattr(info.value, "__notes__", None)
    assert (tmp_path / "7_filter.pkl").read_bytes() == b"earlier"
    assert os.listdir(tmp_path) == ["7_filter.pkl"]


def test_filter_names_are_bound_from_the_filter_module_at_their_place():
    from tavix import Filter

    names = ["Filters", "user_save", "user_set", "user_del", "user_save_groups", "user_del_groups"]
    order = list(vars(SC))
    assert [order.index(n) for n in names] == sorted(order.index(n) for n in names)
    assert order.index("get_decimals") < order.index("Filters") and order.index("user_del_groups") < order.index("copy")
    for name in names:
        assert getattr(SC, name) is getattr(Filter, name)
