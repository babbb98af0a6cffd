"""How tasks and results travel to and from workers that were not forked from the caller: objects
that several tasks share go once per worker, each task's own with it, and large buffers through
shared memory that is gone once the task's result is in."""

import os
import pickle
import threading

import numpy as np
import pandas as pd
import pytest

from tavix import _pools

from _waits import PATIENCE


def _ours():
    return sorted(f for f in os.listdir(_pools.shared_memory._SHM_DIR) if f.startswith("tavix-%d-" % os.getpid()))


def _through_a_pipe(obj):
    return pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))


def _columns():
    rng = np.random.default_rng(4)
    n = 50_000  # large enough that its buffers go through shared memory
    wide = rng.normal(size=(n, 3))
    return {
        "float": pd.Series(rng.normal(size=n), name="f"),
        "integers with missing": pd.Series(rng.integers(0, 9, n), dtype="Int64").mask(rng.random(n) < 0.1),
        "text objects": pd.Series(rng.choice(np.array(["a", "bb", None], dtype=object), n), dtype=object),
        "text": pd.Series(rng.choice(["x", "y"], n), dtype="string"),
        "categories": pd.Series(pd.Categorical(rng.choice(["lo", "hi"], n), categories=["lo", "hi"])),
        "strided array": wide[:, 1],
        "column of a frame": pd.DataFrame(wide, columns=["a", "b", "c"])["b"],
        "small": pd.Series([1.5, np.nan, -0.0]),
        "empty": pd.Series([], dtype=float),
        "labelled rows": pd.Series(np.arange(n, dtype=np.float32), index=pd.RangeIndex(7, 7 + n)),
        "booleans": pd.Series(rng.random(n) < 0.5, name=True),
        "small integers, a tuple name": pd.Series(rng.integers(-5, 5, n).astype(np.int8), name=("a", 1)),
        "column of a filtered frame": pd.DataFrame(wide, columns=["a", "b", "c"],
                                                   index=pd.Index(rng.permutation(n) * 3)).iloc[::2]["c"],
        "text row labels": pd.Series(rng.normal(size=n), index=pd.Index(["r%d" % i for i in range(n)], name="id")),
        "dated rows": pd.Series(rng.normal(size=n), index=pd.date_range("2020-01-01", periods=n, freq="h")),
        "with attrs": _with_attrs(pd.Series(rng.normal(size=n))),
        "no duplicate labels": pd.Series(rng.normal(size=n)).set_flags(allows_duplicate_labels=False),
    }


def _same_labels(a, b):
    return type(a) is type(b) and a.name == b.name and a.equals(b)


def _with_attrs(column):
    column.attrs["source"] = "bureau"
    return column


@pytest.mark.parametrize("kind", list(_columns()))
def test_a_task_arrives_as_it_was_given_and_leaves_no_shared_memory(kind):
    column = _columns()[kind]
    y = pd.Series(np.arange(len(column)) % 2)
    tasks = [(column, y, 20, {"weights": y}), (column.copy(), y, 5, None)]
    shared, sent = _pools.pack(tasks)
    # The target both tasks hold goes once, and so do the row labels both columns hold (a copy
    # shares them; a range of labels, of its own in each column, by its bounds and name).
    others = [one for one in shared.objects if one is not y]
    assert len(shared.objects) == len(others) + 1
    labels = [y.index] + ([column.index] if isinstance(column, pd.Series) else [])
    distinct = [one for i, one in enumerate(labels) if not any(_same_labels(one, other) for other in labels[:i])]
    assert len(others) == len(distinct)
    assert all(any(_same_labels(one, other) for other in others) for one in distinct)
    _pools.start_worker(_through_a_pipe(shared))
    try:
        for given, one in zip(tasks, sent):
            got = _pools.unpack(_through_a_pipe(one))
            if isinstance(column, np.ndarray):
                np.testing.assert_array_equal(got[0], given[0])
            else:
                pd.testing.assert_series_equal(got[0], given[0], check_exact=True)
                assert got[0].attrs == given[0].attrs
            pd.testing.assert_series_equal(got[1], y)
            assert got[2] == given[2]
            if got[3] is not None:
                assert got[3]["weights"] is got[1]
            _pools.release(one)
    finally:
        _pools.end(sent)
    assert _ours() == []


@pytest.mark.parametrize("index", [pd.Index(np.arange(30_000) * 7, name="row"), pd.Index(["r%d" % i for i in range(30_000)]),
                                   pd.RangeIndex(5, 30_005, name="row")],
                         ids=["numbers", "texts", "range"])
def test_the_columns_of_a_frame_send_their_row_labels_once_and_only_their_own_values(index):
    """A frame's columns each come with an index object of their own over the frame's one array of
    labels: the labels go once per worker, with the target, and each task carries its values alone."""
    frame = pd.DataFrame(np.random.default_rng(5).normal(size=(30_000, 4)), columns=list("abcd"), index=index)
    y = pd.Series(np.arange(30_000) % 2, index=index)
    tasks = [(frame[c], y) for c in frame.columns]
    shared, sent = _pools.pack(tasks)
    others = [one for one in shared.objects if one is not y]
    assert len(others) == 1 and len(shared.objects) == 2 and others[0].equals(index)
    _pools.start_worker(_through_a_pipe(shared))
    labels = []
    for i, (packed, got) in enumerate(_worker_reads(sent)):
        assert packed[2] == (30_000 * 8,)  # the column's values, no labels
        pd.testing.assert_series_equal(got[0], frame[frame.columns[i]], check_exact=True)
        labels.append(got[0].index)
    assert all(one is labels[0] for one in labels)
    assert _ours() == []


def _bin_table(rows, columns=("Bins", "Quantity", "woe"), **index):
    """A small frame as the binning makes one a variable: texts, counts and numbers over rows 1..n."""
    return pd.DataFrame({columns[0]: ["[%d,%d)" % (i, i + 1) for i in range(rows)],
                         columns[1]: np.arange(rows) * 10, columns[2]: np.linspace(-1, 1, rows)},
                        index=pd.RangeIndex(1, rows + 1)).set_axis(pd.Index(list(columns), dtype=object, **index), axis=1)


@pytest.mark.parametrize("runs", [False, True], ids=["tasks", "runs of scanned tasks"])
def test_the_labels_of_small_frames_go_once_and_labels_that_only_look_alike_stay_apart(runs):
    """A table a task (a bin table a variable) holds its columns' and rows' labels in objects of its
    own: labels equal in value go once per call and are shared in the worker, while labels that
    only look alike (another dtype, another name, a label that equals a text's value) arrive as
    they were given; alike when the tasks go in runs, packed with what a scan of them found."""
    alike = [_bin_table(4), _bin_table(4), _bin_table(6)]
    apart = [
        _bin_table(4).set_axis(pd.Index(["Bins", "Quantity", "woe"], dtype="string"), axis=1),
        _bin_table(4, name="stats"),
        _bin_table(4).set_axis(pd.Index(["Bins", 1, "woe"], dtype=object), axis=1),
        _bin_table(4).set_axis(pd.Index(["Bins", True, "woe"], dtype=object), axis=1),
    ]
    tables = alike + apart
    tasks = [(table, i) for i, table in enumerate(tables)]
    if runs:
        # Runs of two tasks, as the pools send them; the last one's task is not one of those
        # scanned (an equal tuple of its own), and is looked through anew.
        grouped = [tuple(tasks[i:i + 2]) for i in range(0, len(tasks), 2)]
        grouped[-1] = (tuple(list(tasks[-1])),)
        shared, sent = _pools.pack(grouped, scanned=_pools.scan(tasks))
    else:
        shared, sent = _pools.pack(tasks)
    # The columns of the alike tables and the rows 1..4 (three tables hold them, and more) go once.
    assert any(isinstance(one, pd.Index) and list(one) == ["Bins", "Quantity", "woe"] for one in shared.objects)
    assert any(isinstance(one, pd.RangeIndex) and (one.start, one.stop) == (1, 5) for one in shared.objects)
    _pools.start_worker(_through_a_pipe(shared))
    got = [args[0] for _, packed in _worker_reads(sent) for args in (packed if runs else (packed,))]
    assert len(got) == len(tables)
    for given, table in zip(tables, got):
        pd.testing.assert_frame_equal(table, given, check_exact=True)
        assert table.columns.dtype == given.columns.dtype and table.columns.name == given.columns.name
        assert [type(label) for label in table.columns] == [type(label) for label in given.columns]
    assert got[0].columns is got[1].columns is got[2].columns
    assert _ours() == []


def _worker_reads(sent):
    """What a worker rebuilds of each packed task in turn, each task's memory given back once it is
    read, and the call ended after the last."""
    try:
        for one in sent:
            packed = _through_a_pipe(one)
            yield packed, _pools.unpack(packed)
            _pools.release(one)
    finally:
        _pools.end(sent)


def test_a_worker_started_before_the_tasks_were_made_reads_what_each_call_shares_at_its_first_task():
    """The pool opens before its tasks are made: a worker of two calls reads each call's target once,
    at the call's first task, and never takes one call's for the other's."""
    _pools.start_worker(_through_a_pipe(_pools.shared_once(())))
    for call in range(2):
        y = pd.Series(np.arange(100_000) % (call + 2), name="y%d" % call)
        tasks = [(pd.Series(np.full(100_000, float(i))), y) for i in range(3)]
        _, sent = _pools.pack(tasks)
        targets = []
        for i, (_, got) in enumerate(_worker_reads(sent)):
            assert (got[0] == i).all()
            pd.testing.assert_series_equal(got[1], y, check_exact=True)
            targets.append(got[1])
        assert all(target is targets[0] for target in targets)
    assert _ours() == []


def test_a_result_comes_back_whole_and_its_shared_memory_goes_as_it_is_read():
    result = (pd.Series(np.linspace(0, 1, 100_000)), {"table": pd.DataFrame({"a": [1, 2]})})
    packed = _through_a_pipe(_pools.returned(result))
    assert packed[1] is not None and os.path.exists(packed[1])
    got = _pools.received(packed)
    assert not os.path.exists(packed[1])
    pd.testing.assert_series_equal(got[0], result[0], check_exact=True)
    pd.testing.assert_frame_equal(got[1]["table"], result[1]["table"])


def test_without_room_in_shared_memory_the_buffers_go_with_the_pickle(monkeypatch, tmp_path):
    monkeypatch.setattr(_pools.shared_memory, "_SHM_DIR", str(tmp_path / "absent"))
    column = _columns()["float"]
    shared, sent = _pools.pack([(column,)])
    packed = _through_a_pipe(sent[0])
    assert packed[1] is None
    pd.testing.assert_series_equal(_pools.unpack(packed)[0], column, check_exact=True)
    _pools.end(sent)


def test_a_full_shared_memory_leaves_no_file_and_the_buffers_go_with_the_pickle(monkeypatch):
    """A tmpfs with no room left fails the write (ENOSPC), not a worker reading the file later."""
    real_write, real_pwrite, real_reserve = os.write, os.pwrite, os.posix_fallocate

    def full(real):
        def refused(fd, *args):
            if os.readlink("/proc/self/fd/%d" % fd).startswith(_pools.shared_memory._SHM_DIR):
                raise OSError(28, "No space left on device")
            return real(fd, *args)

        return refused

    # Whether a file's pages are written or reserved first, the system refuses them.
    monkeypatch.setattr(_pools.shared_memory.os, "write", full(real_write))
    monkeypatch.setattr(_pools.shared_memory.os, "pwrite", full(real_pwrite))
    monkeypatch.setattr(_pools.shared_memory.os, "posix_fallocate", full(real_reserve))
    column = _columns()["float"]
    shared, sent = _pools.pack([(column,)])
    packed = _through_a_pipe(sent[0])
    assert packed[1] is None and _ours() == []
    pd.testing.assert_series_equal(_pools.unpack(packed)[0], column, check_exact=True)
    _pools.end(sent)


def test_the_progress_queue_is_named_in_a_task_and_handed_to_its_worker_as_it_starts():
    """The pipe of a call's progress is not pickled with each task (it cannot be, outside a
    process's start): the worker puts to the one it was handed."""
    import multiprocessing

    queue = multiprocessing.get_context("spawn").SimpleQueue()
    column = _columns()["small"]
    shared, sent = _pools.pack([(column, queue), (column.copy(), queue)], queue=queue)
    _pools.start_worker(_through_a_pipe(shared), queue)
    try:
        for one in sent:
            got = _pools.unpack(_through_a_pipe(one))
            assert got[1] is queue
    finally:
        _pools.end(sent)
        _pools.start_worker(_through_a_pipe(_pools.shared_once(())))
    assert _ours() == []


def test_a_task_released_before_its_worker_read_it_leaves_nothing():
    """A call that fails ends every task it sent, those not yet taken by a worker included."""
    _, sent = _pools.pack([(pd.Series(np.ones(100_000)),)])
    packed = _through_a_pipe(sent[0])
    assert os.path.exists(packed[1])
    _pools.release(sent[0])
    _pools.release(sent[0])
    _pools.end(sent)
    assert _ours() == []


def test_at_most_the_limit_of_tasks_hold_shared_memory_and_an_ended_call_waits_for_none():
    """The pool's pipe would take every packed task at once: the tasks past the limit wait for a
    result to free room, and go whole once the call has ended."""
    column = pd.Series(np.ones(100_000))
    _, sent = _pools.pack([(column.copy(),) for _ in range(4)], limit=2)
    call = sent[0].call
    assert call.handing_over()  # the pool's thread is about to write the first task
    first = [_through_a_pipe(one) for one in sent[:2]]
    assert all(packed[1] is not None for packed in first) and len(_ours()) == 2
    assert not call.handing_over()  # no room: the thread can only wait
    waiting = []
    thread = threading.Thread(target=lambda: waiting.append(_through_a_pipe(sent[2])))
    thread.start()
    thread.join(0.3)
    assert thread.is_alive()  # no room until a task ends
    assert not call.handing_over()
    sent[0].release(None)  # as the pool's callback of its result
    thread.join(PATIENCE)
    assert waiting and waiting[0][1] is not None and len(_ours()) == 2
    assert not call.handing_over()  # full again
    sent[1].release(None)
    assert call.handing_over()  # room for the last task, not yet written
    _pools.end(sent)
    assert not call.handing_over()
    last = _through_a_pipe(sent[3])  # handed over after the call ended: whole, at once
    assert last[1] is None and _ours() == []
    pd.testing.assert_series_equal(_pools.unpack(last)[0], column)


def test_one_file_serves_tasks_of_any_size_one_after_another():
    """A call's file of shared memory takes the next task once the last one's result is in: tasks
    larger than the file holds and smaller ones alike, each read as it was written (nothing of an
    earlier, larger task shows through)."""
    rng = np.random.default_rng(7)
    sizes = [100_000, 300_000, 20_000 + 8_192, 300_000, 250_000]
    tasks = [(pd.Series(rng.normal(size=n), name=i), pd.Series(rng.integers(0, 9, n // 2))) for i, n in enumerate(sizes)]
    _, sent = _pools.pack(tasks, limit=1)
    try:
        for one, args in zip(sent, tasks):
            packed = _through_a_pipe(one)
            assert packed[1] is not None and len(_ours()) == 1
            for given, read in zip(args, _pools.unpack(packed)):
                pd.testing.assert_series_equal(read, given, check_exact=True)
            one.release(None)
    finally:
        _pools.end(sent)
    assert _ours() == []


def test_a_task_handed_over_after_its_call_ended_carries_what_the_tasks_share():
    """A worker whose first task of the call comes after the call ended (its shared memory gone)
    still reads the target the tasks share."""
    _pools.start_worker(_through_a_pipe(_pools.shared_once(())))
    y = pd.Series(np.arange(100_000) % 3, name="y")
    _, sent = _pools.pack([(pd.Series(np.full(100_000, float(i))), y) for i in range(2)])
    _pools.end(sent)
    got = _pools.unpack(_through_a_pipe(sent[1]))
    assert (got[0] == 1).all()
    pd.testing.assert_series_equal(got[1], y, check_exact=True)
    assert _ours() == []


def test_the_next_task_writes_over_a_file_given_back_and_its_worker_reads_its_own_values():
    """A call's tasks take turns in its files of shared memory: the next task reuses the pages of
    one whose result is in (grown for a larger task), and reads what it was given, not what the
    task before it was given or changed."""
    given = [pd.Series(np.arange(100_000, dtype=float)), pd.Series(-np.arange(150_000, dtype=float)),
             pd.Series(np.full(70_000, 7.0), name="c")]
    _, sent = _pools.pack([(column.copy(),) for column in given], limit=1)
    try:
        paths = []
        for one, column in zip(sent, given):
            packed = _through_a_pipe(one)
            paths.append(packed[1])
            got = _pools.unpack(packed)[0]
            pd.testing.assert_series_equal(got, column, check_exact=True)
            got.iloc[:50_000] = 99.0  # a task may change what it is given: its own copy of the pages
            one.release(None)  # as the pool's callback of its result
        assert paths[0] is not None and paths == [paths[0]] * 3 and _ours() == [os.path.basename(paths[0])]
    finally:
        _pools.end(sent)
    assert _ours() == []
