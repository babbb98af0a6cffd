"""Categorical variables as databases, spreadsheets and pandas write them: texts that look like
missing values, integer codes written as floats, numbers beside their own text."""

import contextlib
import io
import os

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Bins
from tavix.ScoreCard import CardFlow, get_X_score

pytestmark = pytest.mark.usefixtures("heap_frozen")

BINS, QTY = tavix.wording["Bins"], tavix.wording["Quantity"]


def frames(seed, codes):
    """A training and a test frame: a numeric risk driver, the categorical `c` drawn from `codes`
    (riskier towards the end of the list, about 8 % missing) and the target."""
    rng = np.random.default_rng(seed)
    out = {}
    for name, n in (("train", 800), ("test", 300)):
        risk = rng.normal(0, 1, n)
        place = np.clip(np.round(risk + rng.normal(0, 0.8, n) + len(codes) / 2), 0, len(codes) - 1).astype(int)
        c = np.array(codes, dtype=object)[place]
        c[rng.random(n) < 0.08] = None
        x = np.round(10 + 3 * risk + rng.normal(0, 2, n))
        y = (rng.random(n) < 1 / (1 + np.exp(-(1.2 * risk - 1)))).astype(int)
        out[name] = pd.DataFrame({"x": x, "c": pd.Series(c, dtype=object), "y": y})
    return out


def write(root, tables, ending):
    folder = root / "model"
    folder.mkdir(parents=True, exist_ok=True)
    for name, table in tables.items():
        path = folder / (name + ending)
        table.to_csv(path, index=False) if ending == ".csv" else table.to_parquet(path, index=False)
    (root / "flow.ini").write_text("[PROJECT INST]\nwork_space = work\n[DATA INST]\nmodel_data_file_path = model\n"
                                   "train_data_name = train\ny = y\n")


def run(root, start=1, end=9, **settings):
    options = dict(no_cores=1, filters={"small_iv": 0.0}, fore_filters={"small_iv": 0.0}, user_save=["x", "c"],
                   default_bin_cnt_max=5, default_distr_min=0.03, **settings)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(root / "flow.ini"), **options)
        flow.start(start, end)
    return flow


def training_counts(flow, var="c"):
    table = flow.freqbins_stat["modelData"]["train"][var]
    return dict(zip(map(str, table[BINS]), table[QTY]))


def test_texts_that_look_missing_are_categories_of_a_csv_file(tmp_path):
    tables = frames(1, ["DE", "NA", "None", "null", "N/A", "nan"])
    write(tmp_path, tables, ".csv")
    flow = run(tmp_path, 1, 2, unorder_cate_vars={"c": None})
    train = tables["train"]["c"]
    assert flow.datas["modelData"]["train"]["c"].isna().sum() == train.isna().sum()
    counts = training_counts(flow)
    # the empty cells alone are missing; each text keeps its rows in the bin naming it
    assert counts["{None}"] == train.isna().sum()
    for label, count in counts.items():
        if label != "{None}":
            assert count == train.isin(label[1:-1].split(",")).sum(), label


def test_a_category_holding_none_keeps_its_rows_and_points(tmp_path):
    tables = frames(2, ["NoneGiven", "A", "B", "C", "D"])
    write(tmp_path, tables, ".csv")
    flow = run(tmp_path, unorder_cate_vars={"c": None})
    train = tables["train"]["c"]
    for label, count in training_counts(flow).items():
        want = train.isna().sum() if label == "{None}" else train.isin(label[1:-1].split(",")).sum()
        assert count == want, label
    points, _ = get_X_score(flow.card, tables["test"])
    card = dict(zip(map(str, flow.card["c"][BINS]), flow.card["c"][tavix.wording["Points"]]))
    missing = tables["test"]["c"].isna()
    assert (points["c"][missing] == card["{None}"]).all()


@pytest.mark.parametrize("order_list", [[1, 2, 3, 4, 5], [1.0, 2.0, 3.0, 4.0, 5.0], None])
def test_integer_codes_written_as_floats_give_the_bins_and_scores_of_the_frame(tmp_path, order_list):
    # integer codes with missing cells: pandas holds them as floats and writes "1.0", "2.0", ...
    tables = frames(3, [1.0, 2.0, 3.0, 4.0, 5.0])
    for t in tables.values():
        t["c"] = t["c"].astype(float)
    flows = {}
    for ending in (".csv", ".parquet"):
        write(tmp_path / ending[1:], tables, ending)
        flows[ending] = run(tmp_path / ending[1:], order_cate_vars={"c": order_list})
    csv, parquet = flows[".csv"], flows[".parquet"]
    assert csv.train_optbins == parquet.train_optbins
    assert len(csv.train_optbins["c"]) > 2  # more than "missing or not"
    for attr in ("freqbins_stat", "optbins_stat"):
        for name in ("train", "test"):
            pd.testing.assert_frame_equal(getattr(csv, attr)["modelData"][name]["c"],
                                          getattr(parquet, attr)["modelData"][name]["c"])
    for var in csv.card:
        pd.testing.assert_frame_equal(csv.card[var], parquet.card[var])
    for name in ("train", "test"):
        scores = [get_X_score(f.card, f.datas["modelData"][name])[1] for f in (csv, parquet)]
        pd.testing.assert_series_equal(*scores)


def test_texts_spelling_one_code_twice_stay_two_categories(tmp_path):
    # "01" and "1" both spell the listed 1: neither is taken for it, "1" names itself
    tables = frames(4, ["01", "1", "2", "3"])
    write(tmp_path, tables, ".csv")
    flow = run(tmp_path, 1, 2, order_cate_vars={"c": [1, 2, 3]})
    members = {m for label in flow.train_freqbins["c"] for m in str(label)[1:-1].split(",")}
    assert "01" not in members and {"1", "2", "3"} <= members


def saved(root):
    with open(root / "work" / "1_datas.pkl", "rb") as f:
        return f.read()


def test_an_order_list_naming_no_training_value_is_refused_in_step_one(tmp_path):
    tables = frames(5, ["A", "B", "C", "D"])
    write(tmp_path, tables, ".parquet")
    run(tmp_path, 1, 1, order_cate_vars={"c": ["A", "B", "C", "D"]})
    before = saved(tmp_path)
    with pytest.raises(ValueError, match=r"variable c: none of its training values \('[A-D]', "):
        run(tmp_path, 1, 1, order_cate_vars={"c": [1, 2, 3, 4]})
    assert saved(tmp_path) == before


def test_binning_functions_refuse_a_number_beside_its_text():
    rng = np.random.default_rng(6)
    x = pd.DataFrame({"code": pd.Series(rng.choice(np.array([5, "5", "A"], dtype=object), 400), dtype=object)})
    y = pd.Series(rng.integers(0, 2, 400))
    # a spreadsheet's code column: the number 5 and the text "5" would make two bins labelled "<5>"
    for binning in (Bins.OptBin, Bins.FreqBin, lambda x, y, **kw: Bins.MonoSuggest({"t": x}, {"t": y}, train_name="t", **kw)):
        with pytest.raises(ValueError, match="code holds the values (5 and '5'|'5' and 5)"):
            binning(x, y, order_cate_vars={"code": None})
    for pair in ([1.0, "1.0"], [True, "True"]):
        with pytest.raises(ValueError, match="holds the values"):
            Bins.FreqBin(pd.DataFrame({"v": pd.Series(pair * 50, dtype=object)}), order_cate_vars={"v": None})
    with pytest.raises(ValueError, match="code: none of its training values"):
        Bins.FreqBin(x.astype(str), y, order_cate_vars={"code": [1, 2]})
