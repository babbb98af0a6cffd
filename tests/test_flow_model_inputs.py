"""What step 8 is given: a variable of one bin is left out with a reason, and filters that leave no
variable stop the step before it replaces the saved model."""

import contextlib
import copy
import io
import os
import warnings

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Config
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
DEFAULTS = {key: default for _, key, _, default, _ in Config._SETTINGS if default is not Config._REQUIRED}


@pytest.fixture
def project(tmp_path):
    """Training and test data: two informative variables, a yes/no flag whose rare value (1%) falls
    below the least share of a bin, and a constant."""
    rng = np.random.default_rng(3)
    for folder, name, n in [("model", "train", 600), ("model", "test", 300)]:
        risk = rng.normal(0, 1, n)
        data = pd.DataFrame({"age": np.round(40 + 8 * risk + rng.normal(0, 4, n)),
                             "debt": np.round(rng.gamma(2.0, 1.0 + 0.5 * (risk > 0), n), 2),
                             "flag": (rng.random(n) < 0.01).astype(int), "const": 1.0,
                             "bad": (rng.random(n) < 1 / (1 + np.exp(-(risk - 1.2)))).astype(int)})
        (tmp_path / folder).mkdir(exist_ok=True)
        data.to_csv(tmp_path / folder / (name + ".csv"), index=False)
    return tmp_path


def flow_of(root, **extra):
    # a copy: the regression completes the mappings it is given (coef_sign ...), and the defaults
    # are the settings table's own objects
    settings = dict(copy.deepcopy(DEFAULTS), work_space=str(root / "work"), model_data_file_path=str(root / "model"),
                    train_data_name="train", y="bad", no_cores=1, default_distr_min=0.05, freqBin_cnt=5)
    settings.update(extra)
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(**settings)


def run(flow, start, end):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow.start(start, end)
    return out.getvalue()


def test_variables_of_one_bin_are_left_out_with_a_reason(project):
    # No filter at all (the default): the flag and the constant each end in one optimal bin.
    flow = flow_of(project)
    run(flow, 1, 8)
    assert [len(flow.train_optbins[v]) for v in ("flag", "const")] == [1, 1]
    reason = W["1656"] % ("train",)
    assert flow.filtered_cols["flag"] == flow.filtered_cols["const"] == reason
    assert set(flow.clf.in_vars) <= {"age", "debt"} and flow.clf.in_vars
    # A filter's own reason comes first; the saved filter results hold the one-bin line too.
    flow = flow_of(project, filters={"small_iv": 0.02})
    run(flow, 7, 8)
    assert flow.filtered_cols["flag"] == "IV < 0.02 [train]\n" + reason


def test_a_variable_the_user_keeps_is_not_left_out_for_one_bin(project):
    flow = flow_of(project, user_save=["age"])
    run(flow, 1, 7)
    assert "age" not in flow.filtered_cols and "flag" in flow.filtered_cols


@pytest.mark.parametrize("setting", ["user_save", "user_set"])
def test_a_one_bin_variable_the_user_forces_is_left_out_and_the_fit_runs(project, setting):
    # Forced in by name, the flag (one bin) would make the fit singular: it loses the keep, gets the
    # one-bin reason and a printed line, and the model is fitted on what is left.
    flow = flow_of(project, **{setting: ["flag", "age"]})
    out = run(flow, 1, 7)
    assert W["1661"] % ("flag", setting, "train") in out.splitlines()
    assert flow.filtered_cols["flag"] == W["1656"] % ("train",)
    assert "flag" not in flow.used_cols and "age" in flow.used_cols
    run(flow, 8, 9)
    assert "flag" not in flow.clf.in_vars and "age" in flow.clf.in_vars
    assert "flag" not in flow.card
    if setting == "user_set":
        assert list(flow.clf.in_vars) == ["age"]
    assert getattr(flow, setting) == ["flag", "age"]  # the user's own list is not changed


def test_a_user_set_of_one_bin_variables_only_stops_step_8_and_keeps_the_saved_model(project):
    flow = flow_of(project)
    run(flow, 1, 9)
    saved = {name: (project / "work" / name).read_bytes() for name in ("8_model.pkl", "9_card.pkl")}
    stamp = os.stat(project / "work" / "8_model.pkl").st_mtime_ns
    flow = flow_of(project, user_set=["flag", "const"])
    with pytest.raises(ValueError) as caught:
        run(flow, 7, 9)
    assert str(caught.value) == W["1662"] % ("flag, const", "train")
    assert {name: (project / "work" / name).read_bytes() for name in saved} == saved
    assert os.stat(project / "work" / "8_model.pkl").st_mtime_ns == stamp
    assert not hasattr(flow, "clf")


def test_filters_leaving_no_variable_stop_step_8_and_keep_the_saved_model(project):
    flow = flow_of(project)
    run(flow, 1, 9)
    saved = {name: (project / "work" / name).read_bytes() for name in ("8_model.pkl", "9_card.pkl")}
    stamp = os.stat(project / "work" / "8_model.pkl").st_mtime_ns
    flow = flow_of(project, filters={"small_iv": 5.0})
    with pytest.raises(ValueError) as caught:
        run(flow, 7, 9)
    assert str(caught.value).startswith(
        "Step 8 has no variable to fit: the filters left out all 4 variables of the training data set train "
        "(IV < 5.0 [train]: 4 variables; one bin [train]")
    assert {name: (project / "work" / name).read_bytes() for name in saved} == saved
    assert os.stat(project / "work" / "8_model.pkl").st_mtime_ns == stamp
    assert not hasattr(flow, "clf")


def with_leak(project):
    """Adds to both data sets a variable that separates the classes completely."""
    for name in ("train", "test"):
        path = project / "model" / (name + ".csv")
        data = pd.read_csv(path)
        data["leak"] = np.where(data["bad"] == 1, 6 + np.arange(len(data)) % 14, np.arange(len(data)) % 6)
        data.to_csv(path, index=False)
    return project


def test_a_variable_separating_the_classes_gets_its_cut_and_a_line_asking_to_check_it(project):
    flow = flow_of(with_leak(project))
    out = run(flow, 1, 7)
    assert flow.train_optbins["leak"] == ["[0,6)", "[6,19]"]
    assert W["1663"] % ("leak", "train") in out.splitlines()
    # a line only: the variable stays a candidate, and no other variable is named
    assert "leak" not in flow.filtered_cols
    assert sum(line.startswith(W["1663"].split("%s")[0]) for line in out.splitlines()) == 1


@pytest.mark.parametrize("setting, limit", [
    ({"pvalue_max": 1e-300}, "pvalue_max = 1e-300"),
    ({"default_coef_sign": "-"}, "coef_sign, default_coef_sign"),
])
def test_a_search_that_admits_no_variable_stops_step_8_naming_the_limit(project, setting, limit):
    # The empty model would be saved and carded as a success: every score the same, the intercept lost.
    flow = flow_of(project)
    run(flow, 1, 9)
    saved = {name: (project / "work" / name).read_bytes() for name in ("8_model.pkl", "9_card.pkl")}
    flow = flow_of(project, **setting)
    with pytest.raises(ValueError) as caught:
        run(flow, 7, 9)
    records = str(project / "work" / "8_reg_mstep.xlsx")
    assert str(caught.value) == W["1664"] % (2, "train", W["1665"] % (limit, 2), records)
    assert {name: (project / "work" / name).read_bytes() for name in saved} == saved
    assert not hasattr(flow, "clf") and not hasattr(flow, "card")
    # the saved model belongs to other settings: a later step says so and how to compute it again
    with pytest.raises(ValueError, match=r"start\(8, 9\)"):
        run(flow, 9, 9)


def test_the_suggestion_step_shows_no_library_warning(project):
    # The flag has two values: the quadratic shape model of its suggestion is rank-deficient, and
    # the library's warning broke into the progress text.
    flow = flow_of(project, mono_suggest=True, default_mono="A")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(flow, 1, 5)
    assert [str(c.message) for c in caught] == []
    assert flow.mono_suggests["flag"]


@pytest.mark.parametrize("pvalue_max", [0.05, None])
def test_step_8_tells_a_separating_fit_in_its_own_words(project, pvalue_max):
    # The library warned once per candidate fit with the leak, into the printed rounds; without a
    # p-value limit the leak enters the model, which must be said.
    flow = flow_of(with_leak(project), pvalue_max=pvalue_max)
    run(flow, 1, 7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = run(flow, 8, 8).splitlines()
    assert [str(c.message) for c in caught] == []
    assert W["1666"] % ("train", "leak") in out
    assert (W["1669"] % ("leak", "train") in out) == (pvalue_max is None) == ("leak" in flow.clf.in_vars)


@pytest.fixture
def case_control(tmp_path):
    """Case-control sampled training data: 2% events among the rows, every non-event weighing 50, so
    the weighted event rate is about 0.04%; `risk` is informative, `noise` is not."""
    rng = np.random.default_rng(5)
    n = 3000
    bad = np.zeros(n, dtype=int)
    bad[rng.choice(n, 60, replace=False)] = 1
    data = pd.DataFrame({"risk": np.round(rng.normal(0, 1, n) + 1.5 * bad, 2),
                         "noise": np.round(rng.uniform(0, 10, n), 1),
                         "w": np.where(bad == 1, 1.0, 50.0), "bad": bad})
    (tmp_path / "model").mkdir()
    data.to_csv(tmp_path / "model" / "train.csv", index=False)
    return tmp_path


def test_one_bin_from_the_rate_gain_rule_is_named_in_step_5_and_first_in_step_8(case_control):
    flow = flow_of(case_control, sample_weight_col="w", fit_weight_col="w")
    with pytest.raises(ValueError) as caught:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            flow.start(1, 8)
    assert [len(flow.train_optbins[v]) for v in ("risk", "noise")] == [1, 1]
    lines = [line for line in out.getvalue().splitlines() if "rate_gain_min" in line]
    assert len(lines) == 1 and "risk" in lines[0] and "0.001" in lines[0] and "0.04" in lines[0]
    assert str(caught.value).startswith("Step 8 has no variable to fit: all 2 variables")
    assert "rate_gain_min" in str(caught.value) and "user_save with" not in str(caught.value)
    # with a step below the event rate the informative variable gets its bins, and nothing is said
    flow = flow_of(case_control, sample_weight_col="w", fit_weight_col="w", default_rate_gain_min=0.00001)
    out = run(flow, 1, 5)
    assert len(flow.train_optbins["risk"]) > 1 and "rate_gain_min" not in out


def test_a_search_left_few_candidates_by_one_bin_variables_names_the_rate_gain_rule_first(case_control):
    data = pd.read_csv(case_control / "model" / "train.csv")
    rng = np.random.default_rng(6)
    for name in ("noise2", "noise3"):
        data[name] = np.round(rng.uniform(0, 10, len(data)), 1)
    data.to_csv(case_control / "model" / "train.csv", index=False)
    # `risk` alone gets bins of its own; the search turns it down under an impossible p-value limit
    flow = flow_of(case_control, sample_weight_col="w", fit_weight_col="w", rate_gain_min={"risk": 0.00001},
                   pvalue_max=1e-300)
    with pytest.raises(ValueError) as caught:
        run(flow, 1, 8)
    text = str(caught.value)
    assert text.startswith(W["3111"] % (3, "train") + " Step 8 fitted no model:")
    assert "user_save" not in text
    # a search that turns down more candidates than the binning left out says only what it did
    flow = flow_of(case_control, sample_weight_col="w", fit_weight_col="w", default_rate_gain_min=0.00001,
                   pvalue_max=1e-300)
    with pytest.raises(ValueError) as caught:
        run(flow, 1, 8)
    assert str(caught.value).startswith("Step 8 fitted no model:")
