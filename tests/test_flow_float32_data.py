"""The modelling flow on data files whose numeric columns are float32 (Parquet written from
float32) gives the bins, statistics, WOE and card of the same decimal values read as float64."""

import contextlib
import io
import pathlib
import shutil

import pandas as pd
import pytest

from tavix import wording as W
from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace
from _heap import built_frozen

pytestmark = pytest.mark.usefixtures("heap_frozen")

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
# bins of the user's whose first bin is open below: every value under 500 belongs to it
CUST = {"x03": ["(-inf,500)", "[500,600)", "[600,inf]"]}


def flow_on(root):
    shutil.copy(EXAMPLES / "instructions.ini", root / "instructions.ini")
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(root / "instructions.ini"), cust_bins=CUST)
        flow.start(1, 9)
    return flow


@pytest.fixture(scope="module")
@built_frozen
def flows(tmp_path_factory):
    wide = tmp_path_factory.mktemp("float64")
    example_workspace(wide, 0.05)
    narrow = tmp_path_factory.mktemp("float32")
    converted = 0
    for csv in (wide / "data").rglob("*.csv"):
        table = pd.read_csv(csv)
        for col in table.columns:
            if col.startswith("x") and table[col].dtype.kind == "f":
                table[col] = table[col].astype("float32")
                converted += 1
        out = narrow / csv.relative_to(wide).with_suffix(".parquet")
        out.parent.mkdir(parents=True, exist_ok=True)
        table.to_parquet(out)
    assert converted
    return flow_on(wide), flow_on(narrow)


def test_float32_files_bin_and_score_as_float64(flows):
    wide, narrow = flows
    assert narrow.datas["modelData"]["train"]["x01"].dtype == "float32"  # the data stay as stored
    for attr in ("train_freqbins", "train_optbins"):
        assert getattr(narrow, attr) == getattr(wide, attr), attr
    for attr in ("freqbins_stat", "optbins_stat", "card"):
        same_nest(getattr(narrow, attr), getattr(wide, attr))


def same_nest(got, want):
    """Mappings compared key by key down to their tables, which must be equal to the bit."""
    if isinstance(want, dict):
        assert list(got) == list(want)
        for key in want:
            same_nest(got[key], want[key])
    else:
        pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_an_open_first_bin_of_the_user_keeps_its_rows(flows):
    for flow in flows:
        # the user's list names no group: the declared special value -997 that the data hold gets a bin
        # of its own after the user's intervals and never joins the open first bin
        assert flow.train_optbins["x03"] == CUST["x03"] + ["{-997}"]
        table = flow.optbins_stat["modelData"]["train"]["x03"]
        x = flow.datas["modelData"]["train"]["x03"].astype("float64")
        w = flow.datas["modelData"]["train"]["weight"]
        plain = ~x.isin([-997, -999])
        # counted plainly: weighted rows below 500, from 500 to 600, from 600 on, then the special value
        want = [w[plain & (x < 500)].sum(), w[(x >= 500) & (x < 600)].sum(), w[x >= 600].sum(), w[x == -997].sum()]
        bins = table[W["Bins"]].tolist()
        assert bins[:4] == CUST["x03"] + ["{-997}"]
        assert table[W["Quantity"]].tolist()[:4] == pytest.approx(want)
