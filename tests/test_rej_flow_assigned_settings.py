"""Step 11 reads the settings as they stand at the call: a setting assigned on a built flow reaches the
reject flow as the same keyword given to the constructor does, with equal results, and step 11's
record holds it. Before, the reject flow was built from the settings the flow was built with, so an
assigned iteration limit (or any other setting) was passed over without a word.

Uses a small copy of the example data: steps 1 to 10 run once, each run of step 11 works on its own
copy of that work space."""

import contextlib
import io
import json
import os
import shutil

import pandas as pd
import pytest

import tavix
from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace
from _heap import built_frozen
from test_rej_flow_end_to_end import _settings as base_settings  # four variables, two iterations

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording


@pytest.fixture(scope="module")
@built_frozen
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("rej_assigned")
    example_workspace(root, 0.03)
    # a second reject data set: the first half of the rejected applicants
    rejected = pd.read_csv(root / "data" / "reject" / "reject.csv")
    rejected.iloc[: len(rejected) // 2].to_csv(root / "data" / "reject" / "early.csv", index=False)
    with contextlib.redirect_stdout(io.StringIO()):
        CardFlow(str(root / "instructions.ini"), **base_settings()).start(1, 10)
    return root


def step_11(pristine, folder, how, setting, first=11):
    """Steps `first` to 11 on a copy of the finished work space in `folder`, `setting` given as `how`
    ("keyword" or "assigned"): (the flow, its printed lines with the folder's name taken out)."""
    shutil.copytree(pristine, folder)
    ini = str(folder / "instructions.ini")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        if how == "keyword":
            flow = CardFlow(ini, **{**base_settings(), **setting})
        else:
            flow = CardFlow(ini, **base_settings())
            for name, value in setting.items():
                setattr(flow, name, value)
        flow.start(first, 11)
    return flow, out.getvalue().replace(str(folder), "<root>").splitlines()


def record_settings(flow):
    """What step 11's record holds of the settings, the data folders (whose place differs between two
    copies of a work space) left out."""
    with open(os.path.join(flow.work_space, "11_record.json"), encoding="utf-8") as f:
        held = json.load(f)["settings"]
    return {name: part for name, part in held.items() if not (isinstance(part, dict) and "folder" in part)}


# Settings the reject flow alone reads; each differs from what the flow was built with.
@pytest.mark.parametrize("setting", [
    dict(rej_iter_num=1), dict(rej_iter_num=None), dict(rej_optBin_prcs=1), dict(only_base_feas=True),
    dict(reject_train_data_name="early"),
], ids=lambda setting: "%s=%r" % next(iter(setting.items())))
def test_an_assigned_reject_setting_is_what_the_keyword_gives(pristine, tmp_path, setting):
    by_keyword, said_by_keyword = step_11(pristine, tmp_path / "keyword", "keyword", setting)
    assigned, said_assigned = step_11(pristine, tmp_path / "assigned", "assigned", setting)
    assert said_assigned == said_by_keyword
    rej, rej_by_keyword = assigned.backfill, by_keyword.backfill
    for name, value in setting.items():
        assert getattr(rej, name) == getattr(rej_by_keyword, name) == value
    assert rej.base_feas == rej_by_keyword.base_feas
    assert list(rej.rej_clf.in_vars) == list(rej_by_keyword.rej_clf.in_vars)
    assert rej.rej_clf.estimator_.params.equals(rej_by_keyword.rej_clf.estimator_.params)
    assert rej.datas["rejData"]["__synData"].equals(rej_by_keyword.datas["rejData"]["__synData"])
    # the record of step 11 holds what the reject flow was given, whichever way it was given
    assert record_settings(assigned) == record_settings(by_keyword)
    assert set(setting) <= set(record_settings(assigned))
    if setting.get("rej_iter_num") == 1:
        assert W["0184"] % 1 in said_assigned and W["0184"] % 2 not in said_assigned


# Settings of the modelling flow that the reject flow reads too: assigned after steps 1 to 10 ran, they
# reach step 11, with the steps that read them brought up to date first (as their records ask).
@pytest.mark.parametrize("setting, first", [
    (dict(fea_cnt=2, pvalue_max=None), 8),
    (dict(default_distr_min=0.1, filters={"small_iv": 0.05}), 5),
], ids=["model", "binning and filter"])
def test_an_assigned_setting_the_reject_flow_reuses_is_what_the_keyword_gives(pristine, tmp_path, setting, first):
    by_keyword, said_by_keyword = step_11(pristine, tmp_path / "keyword", "keyword", setting, first)
    assigned, said_assigned = step_11(pristine, tmp_path / "assigned", "assigned", setting, first)
    assert said_assigned == said_by_keyword
    rej, rej_by_keyword = assigned.backfill, by_keyword.backfill
    for name, value in setting.items():
        assert getattr(rej, name) == getattr(rej_by_keyword, name) == value
    if "fea_cnt" in setting:
        assert len(rej.clf.in_vars) <= 2
    assert rej.train_optbins == rej_by_keyword.train_optbins
    assert list(rej.clf.in_vars) == list(rej_by_keyword.clf.in_vars)
    assert rej.rej_clf.estimator_.params.equals(rej_by_keyword.rej_clf.estimator_.params)
    assert record_settings(assigned) == record_settings(by_keyword)
    assert set(setting) <= set(record_settings(assigned))
