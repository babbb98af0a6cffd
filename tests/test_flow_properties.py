"""The whole modelling flow against the plain reference of tests/_reference.py.

Small data sets are generated (numeric variables with special values and missing values, a
categorical variable, optional weights, two to three data sets over the data uses), written as
data files, and run through steps 1 to 10 into a fresh work space. A second flow then reads every
result back from the work space, and each number it holds is recomputed with plain numpy/pandas
from the generated data and the saved bin lists: the bin statistics of every data set (both
binnings), the WOE tables, the filter indicators, the card points, the row scores of every data
set and the report's KS and AUC.
"""

import contextlib
import io
import math
import os
import tempfile

import numpy as np
import openpyxl
import pandas as pd
import pytest
from hypothesis import Phase, example, given, settings
from hypothesis import strategies as st

import tavix
from tavix.ScoreCard import CardFlow, get_X_score

import _reference as ref
from _expected_warnings import rank_deficient_shape_fit

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
BINS, QTY, DISTR = W["Bins"], W["Quantity"], W["Distribution"]
UNEVENT, EVENT, RATE, POINTS = W["Unevent"], W["Event"], W["Event rate"], W["Points"]
HALF_STEP = 5e-5  # a value rounded to 4 decimals lies this close to the exact one

USES = {"model": "modelData", "perf": "perfData", "psi": "psiData", "oot": "ootData"}
FOLDER_SETTING = {"model": "model_data_file_path", "perf": "performance_data_file_path",
                  "psi": "psi_data_file_path", "oot": "oot_data_file_path"}
OTHER_SETS = {"test": "model", "perf": "perf", "psi": "psi", "oot": "oot"}
SPECIALS = (-997.0, -999.0)
CARD = dict(base_points=600, base_event_rate=0.05, pdo=20)
# Thresholds no value passes: every variable reaches the model step, every indicator is valued.
NEVER = {"big_miss": 1.0, "big_homogeneity": 1.0, "small_iv": 0.0}
NEVER_AFTER = {**NEVER, "big_psi": 1e9, "big_corr": 1.0}

# Custom bins of x3, whose declared special value 10 is a bound, in ascending and descending lists;
# the bounds at infinity never move, so the saved list holds the given bins.
CUSTOM_BINS = [
    ["[-inf,10)", "[10,18)", "[18,inf]", "{10}"],
    ["(-inf,10)", "(10,18]", "(18,inf]", "{10}"],
    ["[-inf,10]", "(10,18)", "[18,inf)", "{10}"],
    ["[-inf,10)", "(10,18)", "[18,inf]", "{10}"],
    ["[inf,18)", "[18,10)", "[10,-inf]", "{10}"],
    ["(inf,18]", "(18,10]", "(10,-inf)", "{10}"],
]
# ... and lists whose one closed inner bin is widened over the open bin at infinity beside it
CUSTOM_BINS_LOSING_A_BIN = [
    ["(-inf,10)", "[10,18]", "(18,inf)", "{10}"],
    ["(inf,18)", "[18,10]", "(10,-inf)", "{10}"],
]
TEXTS = ["twelve", "1,5", "12kg", "n.a."]  # text that reads as no number
# category texts as databases and spreadsheets export them: texts a reader may take for missing
# values, whole or inside a text
LOOKALIKE_CODES = [["NA", "None", "DE", "nan"], ["NoneGiven", "A", "null", "N/A"], ["B", "NULL", "xnanx", "none"]]
FLOAT_CODES = [1, 2, 3, 4]  # the order list of integer codes that a frame holds as floats

# Each example runs ten steps: the profile's count shrinks to a few (quick: 4, thorough: 150), and
# to fewer for each kind of input beyond the clean case (quick: 2, thorough: 75).
FLOW_EXAMPLES = max(2, settings.default.max_examples // 10)
VARIANT_EXAMPLES = max(2, settings.default.max_examples // 20)
# A failing example is reported as drawn: shrinking it would run the ten steps hundreds of times.
UNSHRUNK = [Phase.explicit, Phase.reuse, Phase.generate]


# ---------------------------------------------------------------- generated cases


@st.composite
def flow_cases(draw, variant=None):
    """The parameters of one generated case; the rows come from a generator seeded by the case."""
    others = draw(st.lists(st.sampled_from(sorted(OTHER_SETS)), min_size=1, max_size=2, unique=True))
    case = {
        "seed": draw(st.integers(0, 2 ** 32 - 1)),
        "n": {"train": draw(st.integers(120, 300)), **{s: draw(st.integers(30, 150)) for s in others}},
        "weights": draw(st.sampled_from(["none", "whole", "fractional", "tiny", "huge"])),
        # weights of 0 for a bin's rows, for the events of a data set other than the training
        # set, or for a whole data set other than the training set
        "zero": draw(st.sampled_from([None, "bin", "class", "set"])),
        "missing": draw(st.sampled_from([0.0, 0.05, 0.3])),
        "missing_in": draw(st.sampled_from(["all", "train", "others"])),
        # which data sets hold the special values that every numeric variable declares
        "specials_in": draw(st.sampled_from(["all", "train"])),
        "scale": draw(st.sampled_from([1.0, 0.25, 1000.0])),
        # a variable whose declared special value is a bound of its custom bins, in every bracket form
        "custom": draw(st.sampled_from([None] + CUSTOM_BINS)),
        "unseen_level": draw(st.booleans()),
        # the target as text named by y_label, and a data set other than the training set without it
        "text_target": draw(st.booleans()),
        "no_target": draw(st.sampled_from([None] + others)),
        "codes": ["A", "B", "C", "D"],
        "no_cores": 1,
        "text_in": None,
        "file": draw(st.sampled_from([".csv", ".parquet"])),
    }
    if variant == "special absent from training":
        case["specials_in"] = "others"
    elif variant == "codes with leading zeros":  # as text files hold them
        case["codes"], case["file"] = ["1", "01", "2", "002"], ".csv"
    elif variant == "text in a numeric variable":
        case["file"] = ".csv"
        case["text_in"] = draw(st.sampled_from(["train"] + others))
        case["text"] = draw(st.sampled_from(TEXTS))
    elif variant == "no event weight in training":
        case["zero"] = "train events"
    elif variant in ("float32 columns", "nullable integer and boolean columns"):  # as Parquet files hold them
        case["file"], case["typed"] = ".parquet", variant.split()[0]
    elif variant in ("values near 1e300", "values near 1e-300"):
        case["scale"] = float(variant.split()[-1])
    elif variant == "exported categories":
        case["codes"] = draw(st.sampled_from(LOOKALIKE_CODES))
        case["float_codes"] = True
    return case


def _frame(rng, case, name, n, shift):
    risk = rng.normal(shift, 1.0, n)
    x1 = np.round(5 + 2 * risk + rng.normal(0, 1.2, n)) * case["scale"]
    x2 = np.round(rng.uniform(0, 30, n) - 4 * risk)
    x3 = np.round(15 + 4 * risk + rng.normal(0, 3, n))  # 10 is special here: a bound of its custom bins
    codes = np.array(case["codes"])
    c = codes[np.clip(np.round(risk + rng.normal(0, 0.8, n) + 1.5), 0, len(codes) - 1).astype(int)]
    grades = np.array(["L1", "L2", "L3", "L4"])
    g = grades[np.clip(np.round(-risk + rng.normal(0, 1.0, n) + 1.5), 0, 3).astype(int)]
    if case["unseen_level"] and name != "train":
        c[rng.random(n) < 0.15] = "Z"
        g[rng.random(n) < 0.1] = "L9"
    c, g = c.astype(object), g.astype(object)
    y = (rng.random(n) < 1 / (1 + np.exp(-(1.4 * risk - 0.8)))).astype(int)
    specials_here = {"all": True, "train": name == "train", "others": name != "train"}[case["specials_in"]]
    missing_here = {"all": True, "train": name == "train", "others": name != "train"}[case["missing_in"]]
    for x in (x1, x2):
        if specials_here:
            for special, share in zip(SPECIALS, (0.08, 0.04)):
                x[rng.random(n) < share] = special
        if missing_here:
            x[rng.random(n) < case["missing"]] = np.nan
    for x in (c, g):
        if missing_here:
            x[rng.random(n) < case["missing"] / 2] = None
    if name == "train":  # every declared special value the training set should hold, it holds
        x3[rng.integers(n)] = 10.0
        if specials_here:
            for x in (x1, x2):
                x[rng.choice(n, len(SPECIALS), replace=False)] = SPECIALS
    frame = pd.DataFrame({"id": np.arange(n), "x1": x1, "x2": x2, "x3": x3, "c": c, "g": g,
                          "y": np.where(y == 1, "bad", "good") if case["text_target"] else y})
    if case["no_target"] == name:
        del frame["y"]
    if case["weights"] != "none" or case["zero"] is not None:
        w = {"none": np.ones(n), "whole": rng.choice([1.0, 2.0, 3.0], n),
             "fractional": rng.choice([0.25, 0.5, 1.5], n), "tiny": rng.choice([1e-6, 3e-6], n),
             "huge": rng.choice([1e6, 3.5e8], n)}[case["weights"]]
        zero = case["zero"]
        if zero == "bin":
            w[x2 > 20] = 0.0
        elif zero == "class" and name != "train":
            w[y == 1] = 0.0
        elif zero == "set" and name != "train":
            w[:] = 0.0
        elif zero == "train events" and name == "train":
            w[y == 1] = 0.0
        frame["w"] = w
    if case.get("typed") == "float32":
        plain = ~frame["x1"].isin(SPECIALS)
        frame["x1"] = frame["x1"].where(~plain, frame["x1"] / 10).astype("float32")
    elif case.get("typed") == "nullable":
        frame["x2"] = frame["x2"].astype("Int64")
        b = pd.array(risk > 0.3, dtype="boolean")
        b[rng.random(n) < case["missing"]] = pd.NA
        frame["b"] = b
    if case.get("float_codes"):
        # integer codes with missing cells, held as floats (written "1.0", "2.0" to a text file),
        # drawn apart so that the other columns stay those of the case without them
        own = np.random.default_rng([case["seed"], n])
        f = np.array(FLOAT_CODES, float)[np.clip(np.round(risk + own.normal(0, 0.7, n) + 1.5), 0, 3).astype(int)]
        f[own.random(n) < max(case["missing"], 0.05)] = np.nan
        f[own.random(n) < 0.04] = SPECIALS[1]  # a declared special value, "-999.0" in a text file
        frame.insert(frame.columns.get_loc("g") + 1, "f", f)
    if case["text_in"] == name:
        frame["x2"] = frame["x2"].astype(object)
        frame.loc[n // 2, "x2"] = case["text"]
    return frame


def write_case(root, case):
    """Writes the data files and the instruction file; (data-set name -> (use, table), settings)."""
    rng = np.random.default_rng(case["seed"])
    frames = {}
    for k, (name, n) in enumerate(case["n"].items()):
        use = "model" if name == "train" else OTHER_SETS[name]
        frames[name] = (use, _frame(rng, case, name, n, shift=0.15 * k))
    for name, (use, frame) in frames.items():
        os.makedirs(os.path.join(root, use), exist_ok=True)
        path = os.path.join(root, use, name + case["file"])
        if case["file"] == ".csv":
            frame.to_csv(path, index=False)
            # the decimals as pandas reads them back: its text reader is not exact for every
            # extreme value under every version (1.3000000000000001e+301 reads as 1.3e+301 in pandas 2)
            back = pd.read_csv(path)
            for col in frame.columns:
                if frame[col].dtype.kind == "f":
                    frame[col] = back[col].to_numpy(float)
        else:
            frame.to_parquet(path, index=False)
    with open(os.path.join(root, "instructions.ini"), "w") as f:
        f.write("[PROJECT INST]\nwork_space = work\n[DATA INST]\nmodel_data_file_path = model\n"
                "train_data_name = train\ny = y\n")
    options = dict(
        no_cores=case["no_cores"], exclude_cols=["id"], unorder_cate_vars={"c": None},
        order_cate_vars={"g": ["L1", "L2", "L3", "L4"]},
        y_label={"unevent": "good", "event": "bad"} if case["text_target"] else None,
        default_spec_value=["{-997}", "{-999}"], spec_value={"x3": ["{10}"]},
        mono_suggest=True, default_mono="A", default_bin_cnt_max=5, default_distr_min=0.05,
        fore_filters=dict(NEVER), filters=dict(NEVER_AFTER), pvalue_max=0.5, **CARD)
    if case.get("float_codes"):
        options["order_cate_vars"]["f"] = list(FLOAT_CODES)
    if case["custom"]:
        options["cust_bins"] = {"x3": list(case["custom"])}
    for use in {use for use, _ in frames.values()} - {"model"}:
        options[FOLDER_SETTING[use]] = os.path.join(root, use)
    if any("w" in frame.columns for _, frame in frames.values()):
        options["sample_weight_col"] = "w"
    return frames, options


def run_step_one(root, options):
    with contextlib.redirect_stdout(io.StringIO()):
        CardFlow(os.path.join(root, "instructions.ini"), **options).start(1, 1)


def run_and_load(root, options):
    """Runs steps 1 to 10, then reads every result back with a second flow."""
    ini = os.path.join(root, "instructions.ini")
    with contextlib.redirect_stdout(io.StringIO()):
        CardFlow(ini, **options).start(1, 10)
        saved = CardFlow(ini, **options)
        saved.start(load_step=10)
    return saved


# ---------------------------------------------------------------- the checks


def close_rounded(rounded, exact):
    """A 4-decimal value against the exact one (NaN and infinity must agree)."""
    if not math.isfinite(exact):
        return (math.isnan(exact) and math.isnan(rounded)) or rounded == exact
    return abs(rounded - exact) <= HALF_STEP * (1 + 1e-9) + 1e-12 * abs(exact)


def weights_of(frame):
    return frame["w"].to_numpy(float) if "w" in frame.columns else np.ones(len(frame))


def as_decimals(frame):
    """The frame with every float32 or float16 column read as the decimals it prints as (0.7 stored
    as float32 is 0.7, not 0.69999999), as float64."""
    narrow = [c for c in frame.columns if frame[c].dtype in (np.float32, np.float16)]
    if not narrow:
        return frame
    frame = frame.copy()
    for c in narrow:
        frame[c] = [np.nan if np.isnan(v) else float(str(v)) for v in frame[c].to_numpy()]
    return frame


def values_of(frame, var):
    """A column's values as plain Python objects, None for every kind of missing value."""
    return [None if pd.isna(v) else v for v in as_decimals(frame[[var]])[var].astype(object).tolist()]


def target_of(frame):
    """The target as 1 for an event and 0 for a non-event; None for a data set without it."""
    if "y" not in frame.columns:
        return None
    return frame["y"].map({"bad": 1.0, "good": 0.0, 1: 1.0, 0: 0.0}).to_numpy(float)


def check_stats(nest, bins, frames, where, joins=None):
    """Every table of the nest against the reference under the saved lists `bins`; `joins` (the
    optimal bins) gives the training bin that takes the unclaimed missing values of the other
    data sets: where a data set holds such values, that bin's row is labelled by the join, the
    training bin with "{None}", and counts both."""
    for name, (use, frame) in frames.items():
        stat_map = nest[USES[use]][name]
        assert list(stat_map) == [v for v in frame.columns if v in bins], (where, name)
        w = weights_of(frame)
        for var, table in stat_map.items():
            joined = (joins or {}).get(var) if name != "train" else None
            values = values_of(frame, var)
            labels = list(map(str, ref.bin_of_rows(values, bins[var], joined)))
            if joined is not None and any(map(ref.is_missing, values)):
                labels = [str(ref.joined_label(joined)) if label == joined else label for label in labels]
            at = (where, name, var)
            check_row_order(table, bins[var], with_target=target_of(frame) is not None)
            if target_of(frame) is None:
                want = ref.bins_shares(labels, w)
                assert list(table.columns) == [BINS, QTY, DISTR], at
                assert sorted(map(str, table[BINS])) == sorted(want), at
                for b, q, d in zip(table[BINS], table[QTY], table[DISTR]):
                    assert q == want[str(b)][0] and close_rounded(d, want[str(b)][1]), (at, b)
                continue
            want, want_iv = ref.bins_stats(labels, target_of(frame), w)
            if where == "opt" and name == "train":
                # a declared special value the training data lack keeps a bin of no rows and WOE 0
                for label in bins[var]:
                    if isinstance(label, str) and label.startswith("{") and label != "{None}" and label not in want:
                        want[label] = (0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
            assert sorted(map(str, table[BINS])) == sorted(map(str, want)), at
            for _, row in table.iterrows():
                q, distr, u, e, rate, woe = want[row[BINS] if isinstance(row[BINS], str) else str(row[BINS])]
                assert row[QTY] == q, at
                assert math.isclose(row[EVENT], e, rel_tol=1e-9, abs_tol=1e-9), at
                assert math.isclose(row[UNEVENT], u, rel_tol=1e-9, abs_tol=1e-9), at
                for got, exact in ((row[DISTR], distr), (row[RATE], rate), (row["woe"], woe), (row["IV"], want_iv)):
                    assert close_rounded(got, exact), (at, row[BINS], got, exact)


def check_row_order(table, labels, with_target):
    """Numeric bins ascend by their sort key (ties by label text where a target is given);
    category bins with a target ascend by event rate."""
    if ref.is_category_list(labels):
        if with_target:
            assert table[RATE].is_monotonic_increasing, list(table[BINS])
        return
    keys = [(ref.bin_order_key(b), str(b) if with_target else "") for b in table[BINS]]
    assert keys == sorted(keys), list(table[BINS])
    assert list(table.index) == list(range(1, len(table) + 1))


def check_specials_stay_apart(flow, frames, declared):
    """A declared special value lands in a special-value bin of every saved list, in every data set
    (never in an interval, even where the training data lack it)."""
    for bins in (flow.train_freqbins, flow.train_optbins):
        for var, labels in bins.items():
            if ref.is_category_list(labels):
                continue
            for name, (_, frame) in frames.items():
                values = [v for v in values_of(frame, var) if v in declared(var)]
                for value, label in zip(values, ref.bin_of_rows(values, labels)):
                    assert str(label).startswith("{"), (name, var, value, label, labels)


def training_table(flow, var):
    table = flow.optbins_stat["modelData"]["train"][var]
    return {str(b): (w, r) for b, w, r in zip(table[BINS], table["woe"], table[RATE])}


def missing_joins(flow):
    return {var: ref.missing_join(training_table(flow, var)) for var in flow.optbins_stat["modelData"]["train"]
            if not ref.is_category_list(flow.train_optbins[var])}


def check_woe(flow, frames):
    for name, (use, frame) in frames.items():
        woe = flow.woes[USES[use]][name]
        assert list(woe.columns) == list(flow.optbins_stat["modelData"]["train"]) and len(woe) == len(frame)
        for var in woe.columns:
            want = ref.woe_of_rows(values_of(frame, var), flow.train_optbins[var], training_table(flow, var))
            got = woe[var].to_numpy()
            known = np.array([v is not None for v in want])
            assert known.any(), (name, var)
            np.testing.assert_array_equal(got[known], np.array([v for v in want if v is not None], float),
                                          err_msg="%s %s" % (name, var))


def check_filter_values(flow, frames):
    train_map = flow.optbins_stat["modelData"]["train"]
    variables = list(train_map)
    train = frames["train"][1]
    got = flow.col_indices
    ivs = {v: float(train_map[v]["IV"].iloc[0]) for v in variables}
    for var in variables:
        assert got["IV[train]"][var] == ivs[var]
        assert got["homogeneity[train]"][var] == train_map[var][DISTR].max()
        assert got["missing rate[train]"][var] == pytest.approx(ref.missing_rate(train[var], weights_of(train)),
                                                                rel=1e-12)
    for name, (use, frame) in frames.items():
        if name == "train":
            continue
        other = flow.optbins_stat[USES[use]][name]
        if weights_of(frame).sum() == 0:  # no weighted row: no share, no stability index
            assert got["PSI[%s]" % name].isna().all()
            continue
        for var in variables:
            # each bin of the other data set is the training bin at the same place of the saved list,
            # a bin joined by missing values the training bin it joins
            place = {str(b): k for k, b in enumerate(flow.train_optbins[var])}
            place.update({str(ref.joined_label(str(b))): k for k, b in enumerate(flow.train_optbins[var])})
            shares = [{place[str(b)]: d for b, d in zip(t[BINS], t[DISTR])} for t in (train_map[var], other[var])]
            assert got["PSI[%s]" % name][var] == pytest.approx(ref.psi(*shares), rel=1e-9, abs=1e-12), (name, var)
    woe = flow.woes["modelData"]["train"]
    corr = ref.correlation_indicator({v: woe[v] for v in variables}, ivs)
    for var in variables:
        assert got["corr[train]"][var] == pytest.approx(corr[var], abs=1e-9), var


def check_card_and_scores(flow, frames):
    clf = flow.clf
    train_map = flow.optbins_stat["modelData"]["train"]
    coef = {v: float(c) for v, c in clf.coef_.items()}
    want = ref.card_points({v: train_map[v]["woe"].tolist() for v in coef}, coef, float(clf.intercept_),
                           CARD["base_points"], CARD["base_event_rate"], CARD["pdo"])
    assert list(flow.card) == list(coef)
    for var, table in flow.card.items():
        assert list(map(str, table[BINS])) == list(map(str, train_map[var][BINS]))
        assert table[POINTS].tolist() == want[var], var
    card = {var: dict(zip(map(str, t[BINS]), t[POINTS])) for var, t in flow.card.items()}
    assert list(flow.preds) == ["%s(%s)" % (name, USES[use]) for use in USES
                                for name, (u, _) in sorted(frames.items()) if u == use]
    for name, (use, frame) in frames.items():
        y, score, w = flow.preds["%s(%s)" % (name, USES[use])]
        _, total = ref.scores(card, as_decimals(frame), missing_joins(flow))
        np.testing.assert_array_equal(np.asarray(score, float), total.to_numpy(float), err_msg=name)
        if target_of(frame) is None:
            assert y is None
        else:
            assert list(y) == list(frame["y"]), name
        if "w" in frame.columns:
            np.testing.assert_array_equal(np.asarray(w, float), frame["w"].to_numpy(float))
        else:
            assert w is None


def check_report(flow, frames):
    path = os.path.join(flow.work_space, "scorecard_Report.xlsx")
    sheet = openpyxl.load_workbook(path, read_only=True)[W["Performance"]]
    with_target = {name: (use, frame) for name, (use, frame) in frames.items() if target_of(frame) is not None}
    rows = list(sheet.iter_rows(min_row=1, max_row=len(with_target) + 1, values_only=True))
    header = list(rows[0])
    summary = {row[0]: dict(zip(header, row)) for row in rows[1:]}
    assert sorted(summary) == sorted("%s(%s)" % (name, USES[use]) for name, (use, _) in with_target.items())
    for name, (use, frame) in with_target.items():
        _, score, _ = flow.preds["%s(%s)" % (name, USES[use])]
        risk = -np.asarray(score, float)
        w = weights_of(frame)
        got = summary["%s(%s)" % (name, USES[use])]
        assert got["KS"] == pytest.approx(ref.ks(target_of(frame), risk, w), abs=1e-12), name
        assert got["AUC"] == pytest.approx(ref.auc(target_of(frame), risk, w), abs=1e-12), name


def check_flow(case):
    with tempfile.TemporaryDirectory() as root:
        frames, options = write_case(root, case)
        flow = run_and_load(root, options)

        def declared(var):
            groups = options["spec_value"].get(var, options["default_spec_value"])
            return [v for g in groups for v in ref.group_values(g) if v is not None]

        check_specials_stay_apart(flow, frames, declared)
        if case["custom"]:
            assert sorted(flow.train_optbins["x3"]) == sorted(case["custom"])
        check_stats(flow.freqbins_stat, flow.train_freqbins, frames, "freq")
        check_stats(flow.optbins_stat, flow.train_optbins, frames, "opt", missing_joins(flow))
        check_woe(flow, frames)
        check_filter_values(flow, frames)
        check_card_and_scores(flow, frames)
        check_report(flow, frames)
    return flow


# ---------------------------------------------------------------- the properties


# a model data set without the target column once failed the shape suggestion of step 4
@example({"seed": 3, "n": {"train": 200, "test": 60}, "weights": "whole", "zero": None, "missing": 0.05,
          "missing_in": "all", "specials_in": "all", "scale": 1.0, "custom": None, "unseen_level": True,
          "text_target": True, "no_target": "test", "codes": ["A", "B", "C", "D"], "no_cores": 1, "text_in": None,
          "file": ".csv"})
# missing values of the other data sets joining a special-value bin once moved that bin's row out
# of the order of the optimal-bin statistics
@example({"seed": 5, "n": {"train": 120, "oot": 102, "perf": 47}, "weights": "huge", "zero": None, "missing": 0.05,
          "missing_in": "others", "specials_in": "all", "scale": 1.0, "custom": None, "unseen_level": False,
          "text_target": False, "no_target": None, "codes": ["A", "B", "C", "D"], "no_cores": 1, "text_in": None,
          "file": ".csv"})
# the neutral rows of declared special values that training lacks once came after the "{None}" row
# of the training statistics, out of their order
@example({"seed": 10000001, "n": {"train": 120, "perf": 107}, "weights": "none", "zero": "set", "missing": 0.3,
          "missing_in": "train", "specials_in": "others", "scale": 1.0,
          "custom": ["[-inf,10)", "[10,18)", "[18,inf]", "{10}"], "unseen_level": False, "text_target": False,
          "no_target": None, "codes": ["A", "B", "C", "D"], "no_cores": 1, "text_in": None, "file": ".csv"})
@rank_deficient_shape_fit  # the shape suggestion of a variable of two values
@settings(max_examples=FLOW_EXAMPLES)
@given(flow_cases())
def test_every_saved_number_matches_the_reference(case):
    check_flow(case)


@pytest.mark.parametrize("variant", [
    "special absent from training",
    "codes with leading zeros",
    "values near 1e300",
    "values near 1e-300",
    "float32 columns",
    "nullable integer and boolean columns",
])
@rank_deficient_shape_fit
@settings(max_examples=VARIANT_EXAMPLES, phases=UNSHRUNK)
@given(data=st.data())
def test_every_saved_number_matches_the_reference_beyond_the_clean_case(variant, data):
    check_flow(data.draw(flow_cases(variant)))


def check_same_results(one, other):
    """Two flows saved the same bins, statistics, WOE tables, points and scores."""
    assert one.train_freqbins == other.train_freqbins and one.train_optbins == other.train_optbins
    for attr in ("freqbins_stat", "optbins_stat", "woes"):
        a, b = getattr(one, attr), getattr(other, attr)
        assert {u: list(sets) for u, sets in a.items()} == {u: list(sets) for u, sets in b.items()}
        for use, sets in a.items():
            for name, value in sets.items():
                if attr == "woes":
                    pd.testing.assert_frame_equal(value, b[use][name])
                    continue
                assert list(value) == list(b[use][name]), (attr, name)
                for var, table in value.items():
                    pd.testing.assert_frame_equal(table, b[use][name][var], obj="%s %s %s" % (attr, name, var))
    assert list(one.card) == list(other.card)
    for var, table in one.card.items():
        pd.testing.assert_frame_equal(table, other.card[var])
    assert list(one.preds) == list(other.preds)
    for key, (_, score, _) in one.preds.items():
        np.testing.assert_array_equal(np.asarray(score, float), np.asarray(other.preds[key][1], float), err_msg=key)


# categories whose texts a reader may take for missing values, and integer codes written as
# floats against an integer order list: a text file and a Parquet file of one frame once gave
# other bins ("NA" and "None" joined the missing values; "1.0" matched no listed code)
# the shape suggestion once coded the scored training rows "1.0", "2.0" as categories the coding
# lacked (missing values), so a text file's tiny weights gave another shape than its Parquet copy
@example({"seed": 27382, "n": {"train": 120, "psi": 65}, "weights": "tiny", "zero": "bin", "missing": 0.05,
          "missing_in": "others", "specials_in": "train", "scale": 1000.0,
          "custom": ["[-inf,10)", "[10,18)", "[18,inf]", "{10}"], "unseen_level": False, "text_target": False,
          "no_target": None, "codes": ["NoneGiven", "A", "null", "N/A"], "no_cores": 1, "text_in": None,
          "file": ".csv", "float_codes": True})
@settings(max_examples=VARIANT_EXAMPLES, phases=UNSHRUNK)
@given(flow_cases("exported categories"))
def test_csv_and_parquet_copies_of_one_frame_save_the_same_numbers(case):
    flows = [check_flow(dict(case, file=ending)) for ending in (".csv", ".parquet")]
    check_same_results(*flows)
    assert len(flows[0].train_freqbins["f"]) > 2  # more than "missing or not"


@pytest.mark.parametrize("custom", CUSTOM_BINS + CUSTOM_BINS_LOSING_A_BIN)
def test_custom_bins_stay_as_given(custom):
    check_flow({"seed": 11, "n": {"train": 120, "oot": 30}, "weights": "none", "zero": None, "missing": 0.05,
                "missing_in": "all", "specials_in": "all", "scale": 1.0, "custom": custom, "unseen_level": False,
                "text_target": False, "no_target": None, "codes": ["A", "B", "C", "D"], "no_cores": 1,
                "text_in": None, "file": ".csv"})


@pytest.mark.heap_thawed
def test_the_steps_on_worker_processes_save_the_same_numbers():
    # one case with every binning step on a pool: missing values, specials, weights, custom bins
    check_flow({"seed": 7, "n": {"train": 220, "test": 90, "oot": 80}, "weights": "fractional", "zero": "bin",
                "missing": 0.05, "missing_in": "all", "specials_in": "all", "scale": 0.25, "custom": CUSTOM_BINS[1],
                "unseen_level": True, "codes": ["A", "B", "C", "D"], "no_cores": 2, "text_in": None, "file": ".parquet",
                "text_target": True, "no_target": "test"})


@settings(max_examples=VARIANT_EXAMPLES, phases=UNSHRUNK)
@given(flow_cases("text in a numeric variable"))
def test_text_in_a_numeric_variable_is_refused_naming_it(case):
    with tempfile.TemporaryDirectory() as root:
        _, options = write_case(root, case)
        with pytest.raises(ValueError, match=r"\bx2\b.*\b%s\b" % case["text_in"]):
            run_step_one(root, options)
        assert not os.path.exists(os.path.join(root, "work", "1_datas.pkl"))


@settings(max_examples=VARIANT_EXAMPLES, phases=UNSHRUNK)
@given(flow_cases("no event weight in training"))
def test_training_events_of_no_weight_are_refused(case):
    with tempfile.TemporaryDirectory() as root:
        _, options = write_case(root, case)
        with pytest.raises(ValueError):
            run_step_one(root, options)
        assert not os.path.exists(os.path.join(root, "work", "1_datas.pkl"))


@settings(max_examples=VARIANT_EXAMPLES, phases=UNSHRUNK)
@given(st.lists(st.integers(-5, 15).map(float), max_size=12), st.sampled_from(TEXTS), st.data())
def test_scoring_text_in_a_numeric_variable_is_refused_naming_it(values, text, data):
    column = list(values)
    column.insert(data.draw(st.integers(0, len(values))), text)
    card = {"income": pd.DataFrame({BINS: ["[0,5)", "[5,10]", "{None}"], POINTS: [10.0, 20.0, 5.0]}, index=[1, 2, 3])}
    X = pd.DataFrame({"income": pd.Series(column, dtype=object)})
    with pytest.raises(TypeError, match="income"):
        get_X_score(card, X)
