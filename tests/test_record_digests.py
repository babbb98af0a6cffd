"""What a step record keeps of a setting, of a result and of a data set is its value in one form: the
same whichever objects the value shares, however a library prints a number, and under every release
the package allows (CI runs this file under the oldest releases and the newest: the digests are
pinned)."""

import pickle
import types

import numpy as np
import pandas as pd
import pytest

from tavix import _files, _records


def table():
    return pd.DataFrame({"a": [1.5, np.nan, -2.25, 1e20], "b": np.array([3, 1, 2, 7], dtype="int64"),
                         "c": np.array([0.1, 0.2, 0.3, 0.4], dtype="float32"), "t": ["x", None, "y", "x"]})


# A digest that moves is a new form of every record: the work spaces written before would read as out
# of date. The table's digest is of its numbers alone: a column of texts is of another kind under
# pandas 3 ("str", not "object").
@pytest.mark.parametrize("digest, pinned", [
    (lambda: _records.range_digest(table()), "35dcf9219bd875845862e31e67cd11b08997599e9d100831002f2d10a12adde2"),
    (lambda: _records.table_digest(table()[["a", "b", "c"]]),
     "47014e4d171204578bf17fab177d337817e0c54596f3443d45d5af39762dd0c5"),
    (lambda: _records._value_digest({"x01": [600.0, "L+", None, True], "b": (np.int64(3), 0.05)}),
     "b41ca60347ab471b6972a3a1b93bc7a7562674a9b971d20cf702818213e5beda"),
    (lambda: _files.value_digest({"x": [1.5, "a", None, (2, True)], "y": b"\x00\x01"}),
     "bb48eb971891d0ac413ae4302ddd33fdda0181c5078af2314c9c8f4b9a741c25"),
], ids=["data set ranges", "data set", "setting", "result"])
def test_a_digest_is_the_same_under_every_release(digest, pinned):
    assert digest() == pinned


def _joined():
    return "".join(["L", "+"])  # a new text object at each call


@pytest.mark.parametrize("one, other", [
    (600, 600.0), (600, np.float64(600)), (np.int64(20), 20.0), (0.05, np.float64(0.05)), (-0.0, 0),
    ({"x01": [5, 7.0], "x02": None}, {"x01": [5.0, np.int32(7)], "x02": None}),
    # one shared text, or equal copies: a pickle holds the first once
    ([_joined()] * 2, [_joined(), _joined()]),
])
def test_a_setting_is_recorded_by_its_value(one, other):
    assert _records._value_digest(one) == _records._value_digest(other)


@pytest.mark.parametrize("one, other", [(600, 600.5), (1, True), (600, "600"), ([1, 2], (1, 2)), (None, 0),
                                        ({"x01": 5}, {"x01": 6}), (["a", "b"], ["b", "a"])])
def test_settings_of_other_values_differ(one, other):
    assert _records._value_digest(one) != _records._value_digest(other)


def test_a_setting_recorded_by_an_earlier_version_is_compared_as_it_was_made():
    earlier = _records._earlier_value_digest([600, "L+"])
    assert _records._same([600, "L+"], earlier) and not _records._same([601, "L+"], earlier)
    assert _records._same([600.0, "L+"], _records._value_digest([600, "L+"]))


def test_a_result_is_named_by_its_value_whichever_objects_it_shares():
    first, second = pd.DataFrame({"a": [1.5, 2.5], "b": ["x", "y"]}), pd.DataFrame({"c": [3.5, 4.5]})
    read_back = pickle.loads(pickle.dumps(first, protocol=5))
    fresh, mixed = [first, second], [read_back, second]
    # the fresh tables share one dtype object, the table read back has one of its own: other bytes
    assert pickle.dumps(fresh, protocol=5) != pickle.dumps(mixed, protocol=5)
    assert _files.value_digest(fresh) == _files.value_digest(mixed)
    assert _files.value_digest([_joined()] * 2) == _files.value_digest([_joined(), _joined()])
    assert _files.value_digest([first, second]) != _files.value_digest([first, first])
    assert _files.value_digest(first) != _files.value_digest(first.assign(a=[1.5, 2.0]))
    holds_itself = []
    holds_itself.append(holds_itself)
    assert _files.value_digest(holds_itself) is None  # named by its bytes alone


def test_ranges_an_earlier_version_recorded_stay_while_the_data_set_is_unchanged():
    # Earlier versions hashed the ranges as numpy prints them (np.float64(1.5) under numpy 2): an
    # unchanged data set loaded again keeps that digest, which the later steps' records hold.
    data = table()
    printed = _records.range_digest(data, _records._ends_as_printed)
    flow = types.SimpleNamespace(datas={"ootData": {"oot": data}, "modelData": {"train": data}})
    earlier = {"ootData": {"oot": printed}, "modelData": {"train": "kept as it is"}}
    assert _records._range_digests(flow, {"ootData"}, earlier) == earlier
    wider = data.assign(a=data["a"] * 2)
    flow.datas["ootData"]["oot"] = wider
    assert _records._range_digests(flow, {"ootData"}, earlier)["ootData"] == {"oot": _records.range_digest(wider)}


def _wide_table(rows):
    """Columns of every kind, interleaved, more of one kind than are taken together at once."""
    rng = np.random.default_rng(7)
    cols = {}
    for j in range(700):
        kind = j % 7
        if kind == 0:
            x = rng.normal(size=rows)
            x[rng.random(rows) < 0.3] = np.nan
        elif kind == 1:
            x = rng.integers(-9, 9, rows)
        elif kind == 2:
            x = rng.normal(size=rows).astype("float32")
            x[:: 3] = -0.0
            x[1:: 4] = np.nan
        elif kind == 3 and j < 600:
            x = np.array(["a", None, "b\x00", "\u00e9", np.nan] * rows, dtype=object)[:rows]
        elif kind == 3:  # numbers and texts in one column, and values equal across types
            x = np.array([1, "1", True, 1.0, None] * rows, dtype=object)[:rows]
        elif kind == 4:
            x = np.full(rows, np.nan) if j % 2 else np.where(rng.random(rows) < 0.5, -np.inf, 0.0)
        elif kind == 5:
            x = rng.integers(0, 2 ** 63, rows).astype("uint64") * np.uint64(2)
        else:
            x = rng.random(rows) < 0.5
            if j % 2:
                x = pd.array([None if i % 3 == 0 else i for i in range(rows)], dtype="Int64")
        cols["c%d" % j] = x
    return pd.DataFrame(cols, index=np.arange(rows) * 3)


def _table_reference(table):
    digest = _files.new_digest()
    digest.update(repr((table.shape, [repr(c) for c in table.columns], [str(k) for k in table.dtypes])).encode())
    digest.update(pd.util.hash_pandas_object(table, index=True, categorize=True).to_numpy().tobytes())
    return digest.hexdigest()


def _ranges_reference(table):
    # of each column: its ends and whether it misses values, as numpy's str() writes them; of texts
    # (and truth values) the sorted distinct texts
    digest = _files.new_digest()
    digest.update(repr([repr(c) for c in table.columns]).encode())
    for name in table.columns:
        column = table[name]
        present = column.dropna()
        missing = len(present) < len(column)
        if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
            if len(present):
                low, high = (abs(v) if v == 0 else v for v in (present.min(), present.max()))
                digest.update(("(%r, (%s, %s))" % (missing, low, high)).encode())
            else:
                digest.update(("(%r, None)" % (missing,)).encode())
        else:
            texts = np.sort(np.asarray(pd.unique(present)).astype(str))
            digest.update(repr((missing, len(texts))).encode())
            digest.update(pd.util.hash_array(texts.astype(object)).tobytes())
    return digest.hexdigest()


@pytest.mark.parametrize("rows", [0, 1, 50])
@pytest.mark.parametrize("digest, reference", [(_records.table_digest, _table_reference),
                                               (_records.range_digest, _ranges_reference)],
                         ids=["data set", "data set ranges"])
def test_a_wide_table_is_digested_as_each_column_is(digest, reference, rows):
    wide = _wide_table(rows)
    assert digest(wide) == reference(wide)
