"""One card shared by threads: records that widen its bounds beside ordinary ones. Every call scores
as it would alone, and the card ends with the widest bounds the calls widened it to."""

import contextlib
import io
import sys
import threading

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix.ScoreCard import get_row_score, get_X_score

W = tavix.wording
BINS, POINTS = W["Bins"], W["Points"]


def points_table(bins, points):
    cells = np.empty(len(bins), dtype=object)  # object cells, as the flow's cards hold them
    cells[:] = bins
    index = range(1, len(bins) + 1)
    return pd.DataFrame({BINS: pd.Series(cells, index=index, dtype=object), POINTS: points}, index=index)


def make_card():
    return {
        "num": points_table(["[0.0,10.0)", "[10.0,20.0)", "[20.0,30.0]", "{-999}"], [11.0, 12.0, 13.0, 14.0]),
        "spec": points_table([["[0,5)", "{-1}"], "[5,9]", "{None}"], [21.0, 22.0, 23.0]),
        "cat": points_table(["<a,b>", "<c>", "<d,**>", "{None}"], [31.0, 32.0, 33.0, 34.0]),
    }


# The points of each ordinary value, read off the card above by hand.
ORDINARY = {
    "num": [(0.0, 11.0), (9.5, 11.0), (10.0, 12.0), (30.0, 13.0), (-999.0, 14.0), (15, 12.0)],
    "spec": [(-1, 21.0), (4.5, 21.0), (5.0, 22.0), (None, 23.0), (np.nan, 23.0), (9, 22.0)],
    "cat": [("a", 31.0), ("c", 32.0), ("zz", 33.0), (None, 34.0), (" b ", 31.0)],
}
# Points of a value below the lowest bound and above the highest: the outer bins'.
OUTER = {"num": (11.0, 13.0), "spec": (21.0, 22.0)}
LOWEST, HIGHEST = {"num": 0.0, "spec": 0.0}, {"num": 30.0, "spec": 9.0}
CALLS = 60


def ordinary_records():
    records = []
    for k in range(CALLS):
        record, total = {}, 0.0
        for var, cases in ORDINARY.items():
            value, points = cases[k % len(cases)]
            record[var] = value
            total += points
        records.append((record, total))
    return records


def widening_records(var, thread, threads):
    """Values ever further below the lowest bound and above the highest, alternately."""
    records = []
    for k in range(CALLS):
        step = (k * threads + thread + 1) * 0.25
        below = k % 2 == 0
        value = LOWEST[var] - step if below else HIGHEST[var] + step
        record = {name: cases[0][0] for name, cases in ORDINARY.items()}
        record[var] = value
        total = sum(cases[0][1] for name, cases in ORDINARY.items() if name != var) + OUTER[var][0 if below else 1]
        records.append((record, total, value))
    return records


@pytest.fixture
def frequent_switches():
    # threads take turns at every chance, so a call is interrupted between any two steps
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


@pytest.mark.parametrize("widened", ["num", "spec"])
@pytest.mark.parametrize("as_table", [False, True], ids=["rows", "rows and tables"])
def test_threads_sharing_a_card_score_as_alone_and_keep_the_widest_bounds(widened, as_table, frequent_switches):
    card = make_card()
    threads_each = 4
    wrong, failures = [], []
    extremes = []

    def ordinary(thread):
        for k, (record, total) in enumerate(ordinary_records()):
            if as_table and k % 2:
                score = get_X_score(card, pd.DataFrame([record]))[1].iloc[0]
            else:
                score = get_row_score(card, record)
            if score != total:
                wrong.append((record, score, total))

    def widening(thread):
        for record, total, value in widening_records(widened, thread, threads_each):
            extremes.append(value)
            score = get_row_score(card, record)
            if score != total:
                wrong.append((record, score, total))

    def run(f, thread):
        try:
            f(thread)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    workers = [threading.Thread(target=run, args=(f, i)) for i in range(threads_each) for f in (ordinary, widening)]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert failures == [] and wrong == [] and out.getvalue() == ""
    labels = [str(b) for b in card[widened][BINS]]
    low, high = str(min(extremes)), str(max(extremes))
    if widened == "num":
        assert labels == ["[%s,10.0)" % low, "[10.0,20.0)", "[20.0,%s]" % high, "{-999}"]
    else:
        assert labels == [str(["[%s,5)" % low, "{-1}"]), "[5,%s]" % high, "{None}"]
    assert card[widened][POINTS].tolist() == make_card()[widened][POINTS].tolist()
    assert card[widened][BINS].dtype == object  # its cells stay Python objects, as the card held them
    # the other variables are as they were
    for var in set(card) - {widened}:
        assert [str(b) for b in card[var][BINS]] == [str(b) for b in make_card()[var][BINS]]
