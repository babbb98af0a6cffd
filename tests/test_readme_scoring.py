"""The code the README and its pages show, run as written: scoring new data with a saved card on a
finished example run, and the functions on a plain table from bins to scores."""

import contextlib
import io
import os
import re
import textwrap

import numpy as np
import pytest

from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace
from _heap import built_frozen

pytestmark = pytest.mark.usefixtures("heap_frozen")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
FUNCTIONS = os.path.join(ROOT, "docs", "functions.md")


def readme_block(heading, page=README):
    """The first indented code block under the page's `## heading`."""
    with open(page, encoding="utf-8") as fh:
        section = fh.read().split("## " + heading + "\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"\n\n((?:    .*\n|\n)+)", section).group(1)
    return textwrap.dedent(block)


@pytest.fixture(scope="module")
@built_frozen
def finished_example(tmp_path_factory):
    """A finished run of steps 1 to 10 on a small share of the example data, laid out as after
    `scripts/demo`: examples/instructions.ini, examples/data, examples/work."""
    tmp = tmp_path_factory.mktemp("readme")
    example_workspace(tmp / "examples", 0.03)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(tmp / "examples" / "instructions.ini"))
        flow.start()
    return tmp, flow


def test_scoring_a_saved_card_as_the_readme_shows(finished_example, monkeypatch):
    tmp, run = finished_example
    monkeypatch.chdir(tmp)
    names = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(readme_block("Scoring new data with a saved card"), "README.md", "exec"), names)
    # the card and model read back are the run's own, and score the out-of-time set as the run did
    assert names["flow"].card.keys() == run.card.keys()
    assert names["score"].equals(run.preds["oot(ootData)"][1])
    assert sorted(names["points"].columns) == sorted(run.card)
    in_vars = list(run.clf.in_vars)
    expected = run.clf.predict_proba(run.woes["ootData"]["oot"][in_vars])[:, 1]
    np.testing.assert_allclose(names["event_proba"], expected, rtol=1e-12)
    assert len(names["event_proba"]) == len(names["new"]) and 0 < names["event_proba"].min()


def test_the_functions_from_bins_to_scores_as_the_page_shows():
    names = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(readme_block("From bins to scores", FUNCTIONS), "docs/functions.md", "exec"), names)
    card, points, score = names["card"], names["points"], names["score"]
    # the settings the page gives make a card of a few readable bins: utilisation's points fall from
    # low utilisation to high, in at most six bins
    utilisation = card["utilisation"]["Points"].tolist()
    assert 2 <= len(utilisation) <= 6
    assert all(a >= b for a, b in zip(utilisation, utilisation[1:])) and utilisation[0] > utilisation[-1]
    assert sorted(points.columns) == sorted(card)
    np.testing.assert_array_equal(score.to_numpy(), points.sum(axis=1).to_numpy())
