"""A slip in the instruction file is named before anything is computed: a measure, filter or model
name no module takes when the flow is built, a column, variable or data set the data do not hold in
step 1, before its result (or any other) is replaced."""

import contextlib
import io
import os

import pytest

from _example_workspace import example_workspace
from tavix.ScoreCard import CardFlow

from test_rej_flow_helpers import fitted_model, settings as rej_settings, train_stat


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """The example data and instruction file, and a work space holding the results of steps 1 and 2."""
    root = tmp_path_factory.mktemp("names")
    example_workspace(root, 0.03)
    run(root)
    return root


def build(root, ini=None, **extra):
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(str(ini or root / "instructions.ini"), work_space=str(root / "work"), **extra)


def run(root, **extra):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        build(root, **extra).start(1, 2)
    return out.getvalue()


def saved(root):
    """Every file of the work space with its bytes and modification time."""
    work = root / "work"
    return {p.name: (p.read_bytes(), os.stat(p).st_mtime_ns) for p in sorted(work.iterdir())}


def assert_names(error, *fragments):
    text = str(error)
    for fragment in fragments:
        assert fragment in text, (fragment, text)


# ---------------------------------------------------------------- when the flow is built


BUILT = [
    # a measure the regression does not know failed in step 8 as "KeyError: 'auc'"
    (dict(measure_index="auc"),
     ["[MODEL CONFIG], setting measure_index: 'auc' is not a selection measure", "did you mean", "'roc_auc'",
      "The choices are 'roc_auc', 'ks', 'r2', 'aic', 'bic'."]),
    # filters no filter module runs failed in step 7 or 3
    (dict(filters={"small_iv": 0.02, "big_cor": 0.7}),
     ["[FILTER INST], setting filters: 'big_cor' is not a filter; did you mean 'big_corr'", "'big_ivCoV'"]),
    (dict(fore_filters={"big_mis": 0.9}),
     ["setting fore_filters: 'big_mis' is not a pre-filter; did you mean 'big_miss'?",
      "The choices are 'big_homogeneity', 'small_iv', 'big_miss'."]),
    (dict(filter_data_names={"big_pis": ["oot"]}),
     ["setting filter_data_names: 'big_pis' is not a filter; did you mean 'big_psi'"]),
    # a number no machine integer holds failed in step 5 as a failed cast to a C++ type
    (dict(default_bin_cnt_max=99999999999999999999),
     ["setting default_bin_cnt_max: the value 99999999999999999999 is out of range",
      "a whole number of at least 2 and at most 2147483647"]),
    (dict(bin_cnt_max={"x01": 10**30}), ["setting bin_cnt_max: the value %d (entry 'x01')" % 10**30]),
    (dict(score_interval_cnt=10**20), ["setting score_interval_cnt: the value %d is out of range" % 10**20]),
    # a model name that is a path wrote the report outside the work space, or failed in step 10
    (dict(model_name="../escaped"),
     ["[PROJECT INST], setting model_name: '../escaped' holds a path separator", "must lie in the work space"]),
    (dict(model_name="..\\escaped"), ["'..\\\\escaped' holds a path separator"]),
    (dict(model_name=".."), ["'..' holds \"..\""]),
    (dict(model_name="demo\n"), ["'demo\\n' holds a control character"]),
    # a group format the regression cannot read failed in step 8
    (dict(X_group_format="grp_var"),
     ["[MODEL CONFIG], setting X_group_format: variable group format grp_var must be words split by one "
      "separator"]),
]


@pytest.mark.parametrize("extra, fragments", BUILT, ids=[
    "measure", "filter", "pre-filter", "filter data key", "huge bin count", "huge bin count entry",
    "huge interval count", "model name up", "model name backslash", "model name dots", "model name newline",
    "group format"])
def test_names_no_module_takes_are_refused_when_the_flow_is_built(project, extra, fragments):
    before = saved(project)
    with pytest.raises(ValueError) as caught:
        build(project, **extra)
    assert_names(caught.value, *fragments)
    assert saved(project) == before


def test_a_model_name_that_interpolation_makes_a_path_is_refused(project):
    text = (project / "instructions.ini").read_text().replace("model_name = demo",
                                                               "model_name = ${data_root}/demo")
    ini = project / "interpolated.ini"
    ini.write_text(text)
    with pytest.raises(ValueError) as caught:
        build(project, ini)
    assert_names(caught.value, "setting model_name: 'data/demo' holds a path separator")
    assert not (project / "data_Report.xlsx").exists()


@pytest.mark.parametrize("extra", [
    dict(model_name="plain"), dict(model_name="v1..2"), dict(model_name="Modèle 2026"),
    dict(X_group_format="group_var"), dict(X_group_format="var.x.group"), dict(measure_index="ks"),
    dict(filters={}, fore_filters=None, filter_data_names={"big_ivCoV": ["train", "test"]})])
def test_names_modules_take_pass(project, extra):
    flow = build(project, **extra)
    assert all(getattr(flow, key) == value for key, value in extra.items())


def test_the_reject_flow_refuses_a_model_name_that_is_a_path(tmp_path):
    from tavix.RefusalFlow import CardRej

    stat = train_stat()
    with pytest.raises(ValueError, match=r"setting model_name: '\.\./rej' holds a path separator"):
        CardRej(fitted_model(stat), stat, {}, **rej_settings(tmp_path, model_name="../rej"))
    assert not (tmp_path / "ws").exists()


# ---------------------------------------------------------------- once the data sets are read


READ = [
    # a misspelt weight column fitted the model unweighted and offered the real one as a variable
    (dict(sample_weight_col="wieght"),
     ["[DATA INST], setting sample_weight_col names the column 'wieght', which no data set has",
      "did you mean 'weight'?"]),
    (dict(fit_weight_col="Weight"), ["setting fit_weight_col names the column 'Weight'", "'weight'"]),
    # a misspelt exclusion binned the id column and offered it to the model
    (dict(exclude_cols=["idd"]), ["setting exclude_cols names the column 'idd'", "did you mean 'id'?"]),
    # a misspelt grouping column became a variable, refused as undeclared text without naming the slip
    (dict(y_stat_group_cols=["mnth"]), ["setting y_stat_group_cols names the column 'mnth'", "'month'"]),
    (dict(y="stats"), ["setting y names the column 'stats'", "'status'"]),
    # a per-variable entry keyed by a misspelt variable was passed over
    (dict(spec_value={"x01_": ["{-1}"]}),
     ["[BINS INST], setting spec_value names the variable 'x01_', which is no column of the training data set "
      "'train'", "'x01'"]),
    (dict(mono={"x02": "L+", "gradee": "A"}), ["setting mono names the variable 'gradee'", "'grade'"]),
    (dict(cust_bins={"x_05": ["[-inf,1.0)", "[1.0,inf)"]}), ["setting cust_bins names the variable 'x_05'", "'x05'"]),
    (dict(distr_min={"X03": 0.1}), ["setting distr_min names the variable 'X03'", "'x03'"]),
    (dict(unorder_cate_vars={"region": None, "chanel": None}),
     ["setting unorder_cate_vars names the variable 'chanel'", "'channel'"]),
    (dict(coef_sign={"x04": "+", "x4": "-"}), ["setting coef_sign names the variable 'x4'"]),
    (dict(user_save=["x07", "x007"]), ["setting user_save names the variable 'x007'"]),
    # a kept or model variable that another setting leaves out of the variables failed in step 8 with a
    # bare KeyError, after steps 1 to 7 were saved
    (dict(exclude_cols=["id", "x05"], user_save=["x05"]),
     ["[FILTER INST], setting user_save names the variable 'x05', which the setting exclude_cols makes no variable"]),
    (dict(user_set=["x01", "status"]), ["setting user_set names the variable 'status', which the setting y makes"]),
    (dict(user_set=["x01", "weight"]), ["setting user_set names the variable 'weight', which the setting "
                                        "sample_weight_col makes"]),
    (dict(user_save=["month"]), ["setting user_save names the variable 'month', which the setting y_stat_group_cols"]),
    # data sets: the filters and the measure failed in steps 7 and 8, the reject inference in step 11
    (dict(filter_data_names={"big_psi": ["test", "oot2"]}),
     ["setting filter_data_names names the data set 'oot2', which was not loaded (the data sets are 'test', "
      "'train', 'perf', 'psi', 'oot', 'reject'); did you mean 'oot'?"]),
    (dict(measure_data_name="tset"), ["setting measure_data_name names the data set 'tset'", "did you mean 'test'"]),
    (dict(score_interval_cut_by="trian"), ["setting score_interval_cut_by names the data set 'trian'", "'train'"]),
    (dict(reject_train_data_name="rejects"),
     ["setting reject_train_data_name names the data set 'rejects', which was not loaded (the data sets are "
      "'reject')"]),
]


@pytest.mark.parametrize("extra, fragments", READ, ids=[
    "sample weight", "fit weight", "exclusion", "grouping", "target", "special values", "shape", "own bins",
    "least share", "categories", "sign", "kept", "kept excluded", "model target", "model weight",
    "kept group", "filter data", "measure data", "interval data", "reject data"])
def test_names_the_data_do_not_hold_are_refused_in_step_1(project, extra, fragments):
    before = saved(project)
    flow = build(project, **extra)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(ValueError) as caught:
        flow.start(1, 10)
    assert_names(caught.value, *fragments, "the results saved earlier stay as they were")
    assert "Step 2" not in out.getvalue()
    assert saved(project) == before
    assert not hasattr(flow, "datas")


@pytest.mark.parametrize("extra", [
    # a column listed twice over, a data set named by its key among the scores
    dict(exclude_cols=["id", "month"], y_stat_group_cols=None), dict(score_interval_cut_by="oot(ootData)"),
    # settings left out: no weight, no group
    dict(sample_weight_col=None, y_stat_group_cols=None, exclude_cols=["id", "month", "weight"]),
])
def test_names_the_data_hold_pass(project, extra, tmp_path):
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(project / "instructions.ini"), work_space=str(tmp_path / "work"), **extra)
        flow.start(1, 1)
    assert "train" in flow.datas["modelData"]


@pytest.mark.parametrize("extra, fragment", [
    (dict(filter_data_names={"big_psi": ["oot2"]}), "setting filter_data_names names the data set 'oot2'"),
    # step 1 reads exclude_cols (its columns keep what they hold), so its saved result is out of date
    (dict(exclude_cols=["idd"]), "setting exclude_cols (names the column 'idd'|changed since)"),
    (dict(user_save=["x007"]), "setting user_save names the variable 'x007'"),
])
def test_a_run_that_resumes_from_the_saved_data_sets_checks_them_too(project, extra, fragment):
    before = saved(project)
    flow = build(project, **extra)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(ValueError, match=fragment):
        flow.start(2, 10)
    assert "Step 1: data sets read back" in out.getvalue() and "Step 2" not in out.getvalue().split("read back")[1]
    assert saved(project) == before
    assert not hasattr(flow, "datas")
