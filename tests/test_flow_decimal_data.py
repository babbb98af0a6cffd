"""The modelling flow on Parquet files whose numbers are stored as decimals (decimal128 columns, as a
database export writes NUMERIC columns) gives the bins, statistics and card of the same numbers
stored as float64, and a card scores such columns as numbers."""

import contextlib
import decimal
import io

import pandas as pd
import pytest

from tavix.ScoreCard import get_X_score

from _example_workspace import example_workspace
from _heap import built_frozen
from test_flow_float32_data import flow_on, same_nest

pytestmark = pytest.mark.usefixtures("heap_frozen")


def as_decimals(column):
    """Each number as the Decimal of its shortest text (missing values None), as read_sql gives a
    NUMERIC column: float() of it is the number again."""
    return pd.Series([None if pd.isna(v) else decimal.Decimal(repr(float(v))) for v in column],
                     index=column.index, dtype=object)


@pytest.fixture(scope="module")
@built_frozen
def flows(tmp_path_factory):
    wide = tmp_path_factory.mktemp("float64")
    example_workspace(wide, 0.05)
    stored = tmp_path_factory.mktemp("decimal")
    for csv in (wide / "data").rglob("*.csv"):
        table = pd.read_csv(csv)
        for col in table.columns:
            # the variables, the weights and the ids (a column the flow leaves as it is)
            if col.startswith("x") or col in ("weight", "id"):
                table[col] = as_decimals(table[col])
        out = stored / csv.relative_to(wide).with_suffix(".parquet")
        out.parent.mkdir(parents=True, exist_ok=True)
        table.to_parquet(out)
    return flow_on(wide), flow_on(stored), stored


def test_decimal_files_bin_and_score_as_float64(flows):
    wide, stored, _ = flows
    train = stored.datas["modelData"]["train"]
    assert train["x01"].dtype == "float64" and train["weight"].dtype == "float64"
    assert isinstance(train["id"].iloc[0], decimal.Decimal)  # not a number to the flow: kept as stored
    for attr in ("train_freqbins", "train_optbins"):
        assert getattr(stored, attr) == getattr(wide, attr), attr
    for attr in ("freqbins_stat", "optbins_stat", "card"):
        same_nest(getattr(stored, attr), getattr(wide, attr))
    # a data update reads the files as step 1 does
    with contextlib.redirect_stdout(io.StringIO()):
        stored.dat_update(["ootData"])
    assert stored.datas["ootData"]["oot"]["x01"].dtype == "float64"
    same_nest(stored.optbins_stat, wide.optbins_stat)


@pytest.mark.parametrize("backend", ["numpy_nullable", "pyarrow"])
def test_the_card_scores_decimal_columns_as_their_numbers(flows, backend):
    # read_parquet gives object Decimals, with the pyarrow backend decimal128[pyarrow] columns
    wide, _, stored = flows
    read = pd.read_parquet(stored / "data" / "model" / "train.parquet", dtype_backend=backend)
    assert any(isinstance(read[v].iloc[0], decimal.Decimal) or "decimal" in str(read[v].dtype) for v in wide.card)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        points, total = get_X_score(wide.card, read)
    want_points, want_total = get_X_score(wide.card, wide.datas["modelData"]["train"])
    assert out.getvalue() == ""  # no column falls back
    pd.testing.assert_frame_equal(points, want_points, check_exact=True)
    pd.testing.assert_series_equal(total, want_total, check_exact=True)
