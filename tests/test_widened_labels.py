"""The one rule that matches a widened bin label back to the bin it was, and its users: the scorer,
the stability index of the variable filter and the flows' relabelling of statistics tables."""

import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _reference as ref
import tavix
from tavix._kernels import earlier_label_of
from tavix.Cutter import cut_by_bins
from tavix.Filter import _bin_keys
from tavix.ScoreCard import get_X_score

W = tavix.wording
ASC = ["[1.0,4.0)", "[4.0,6.0)", "[6.0,10.0]", "{-997}"]
DESC = ["[10,9)", "[9,4)", "[4,1]"]


@pytest.mark.parametrize("own, earlier, want", [
    (ASC, ASC, [0, 1, 2, 3]),                                   # nothing moved
    (["[0.5,4.0)"], ASC, [0]),                                  # the first bound of the first interval
    (["[6.0,12.0]"], ASC, [2]),                                 # the second bound of the last one
    (["[1,4)"], ["[1.0,4.0)"], [0]),                            # bounds compare as numbers
    (["[0.0,20.0]"], ["[1.0,10.0]", "{-997}"], [0]),            # the only interval, moved at both ends
    (["[0.0,20.0]", "[20.0,30.0]"], ["[1.0,10.0]"], [-1, -1]),  # ... but not when there are two
    (["[11.0,9)", "[4,0.0]"], DESC, [0, 2]),                    # a descending list
    (["(0.5,4.0)"], ["(1.0,4.0)"], [-1]),                       # an open bound never moves
    (["[4.0,7.0)"], ASC, [-1]),                                 # an inner bound never moves
    (["{-999}", "{None}", "<A>"], ASC, [-1, -1, -1]),           # groups and categories by text alone
    ([" [0.5,4.0) "], ASC, [0]),                                # blanks around a label
])
def test_rule_cases(own, earlier, want):
    assert earlier_label_of(own, earlier) == want


@st.composite
def widened_cases(draw):
    edges = sorted(draw(st.lists(st.integers(-20, 20), min_size=2, max_size=6, unique=True)))
    labels = ["[%s,%s)" % (float(a), float(b)) for a, b in zip(edges, edges[1:])]
    labels[-1] = labels[-1][:-1] + "]"
    if draw(st.booleans()):
        labels.append("{-997}")
    values = draw(st.lists(st.sampled_from([-997.0] + [x / 2 for x in range(-60, 61)]), min_size=1, max_size=30))
    return labels, values


@given(widened_cases())
def test_every_bin_of_a_widened_list_finds_the_bin_it_was(case):
    labels, values = case
    _, new, given_list = ref._cut(values, labels)
    inside = [v for v in values if v != -997.0]
    assert cut_by_bins(pd.Series(values, dtype=float), labels)[2] == new
    at = earlier_label_of(new, labels)
    for k, label in enumerate(new):
        # the reference keeps the list before widening in the same order as after it
        assert labels[at[k]] == given_list[k], (label, inside)


@pytest.mark.parametrize("values, points", [
    ([0.5, 5.0, 12.0], [10.0, 20.0, 30.0]),   # both outer intervals widened
    ([2.0, 5.0, 7.0], [10.0, 20.0, 30.0]),    # nothing widened
    ([-997.0, 0.0, 11.0], [5.0, 10.0, 30.0]),
])
def test_scorer_and_stability_index_take_a_widened_bin_for_the_bin_it_was(values, points):
    table = pd.DataFrame({W["Bins"]: ASC, W["Points"]: [10.0, 20.0, 30.0, 5.0]}, index=range(1, 5))
    scores = get_X_score({"x": table}, pd.DataFrame({"x": values}))[1]
    assert scores.tolist() == points
    widened = cut_by_bins(pd.Series(values), ASC)[2]
    _, new, before = ref._cut(values, ASC)
    assert widened == new
    assert _bin_keys(widened, ASC) == before
