"""Step 1 refuses data sets the later steps would misread, before it replaces the saved nest.

Each case first runs step 1 on good data, then spoils one data file and runs it again: the run must
fail with a message naming the data set, the column and the setting to change, and both the saved
result and the flow's nest must stay those of the good run.
"""

import contextlib
import io
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import tavix.ScoreCard as SC
from _example_workspace import EXAMPLES
from tavix.ScoreCard import CardFlow

pytestmark = pytest.mark.usefixtures("heap_frozen")


def frame(n, seed, target=True):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"id": np.arange(n), "x": np.round(rng.normal(50, 10, n), 1),
                         "grade": rng.choice(list("ABC"), n), "housing": rng.choice(["own", "rent"], n)})
    if target:
        data["bad"] = (rng.random(n) < 0.3).astype(int)
    return data


@pytest.fixture
def project(tmp_path):
    """Data folders on disk: model (train, test), oot without a target, reject rows without outcome."""
    tables = {"model": {"train": frame(40, 1), "test": frame(20, 2)}, "oot": {"oot": frame(20, 3, target=False)},
              "reject": {"rej": frame(10, 4).assign(bad=np.nan)}}
    for folder, sets in tables.items():
        (tmp_path / folder).mkdir()
        for name, data in sets.items():
            data.to_csv(tmp_path / folder / (name + ".csv"), index=False)
    return tmp_path


def settings(root, **extra):
    base = dict(no_cores=1, work_space=str(root / "work"), y="bad", y_label=None, sample_weight_col=None,
                fit_weight_col=None, measure_weight_col=None, y_stat_group_cols=None, exclude_cols=["id"],
                model_data_file_path=str(root / "model"), performance_data_file_path=None, psi_data_file_path=None,
                oot_data_file_path=str(root / "oot"), reject_data_file_path=str(root / "reject"),
                train_data_name="train", measure_data_name=None, order_cate_vars={"grade": ["A", "B", "C"]},
                unorder_cate_vars={"housing": None}, reject_train_data_name="rej")
    base.update(extra)
    return base


def run_step1(flow):
    with contextlib.redirect_stdout(io.StringIO()):
        flow.start(1, 1)


def loaded(root, **extra):
    """A flow that ran step 1 on the good data, and the state of its saved result."""
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(root, **extra))
    run_step1(flow)
    saved = root / "work" / "1_datas.pkl"
    return flow, saved, (saved.read_bytes(), os.stat(saved).st_mtime_ns)


def edit(root, folder, name, change):
    path = root / folder / (name + ".csv")
    path.write_text(change(path.read_text()))


def rewrite(root, folder, name, change, **to_csv):
    path = root / folder / (name + ".csv")
    change(pd.read_csv(path)).to_csv(path, index=False, **to_csv)


def with_index(root, folder, name):
    """The data file written again as pandas writes a table with its row index (to_csv(index=True))."""
    path = root / folder / (name + ".csv")
    pd.read_csv(path).to_csv(path)


def set_rows(column, value, rows):
    def change(data):
        data[column] = data[column].astype(object)
        data.loc[:rows - 1, column] = value
        return data

    return change


SPOILED = [
    # the target: absent where needed, other values, missing values, text classes without y_label
    (lambda r: rewrite(r, "model", "train", lambda d: d.drop(columns="bad")),
     ["data set train of modelData has no target column bad", "set y"]),
    (lambda r: rewrite(r, "model", "test", set_rows("bad", 2, 5)),
     ["target column bad of the data set test of modelData holds 5 rows", "0 (non-event) and 1 (event), such as 2",
      "y_label"]),
    (lambda r: rewrite(r, "model", "train", set_rows("bad", np.nan, 15)),
     ["target column bad of the data set train of modelData is missing in 15 rows", "dropped or labelled"]),
    (lambda r: rewrite(r, "model", "train", lambda d: d.assign(bad=d["bad"].map({0: "good", 1: "bad"}))),
     ["holds 40 rows whose value is neither", "'good'", "'bad'", "y_label"]),
    # the folders and the files
    (lambda r: os.remove(r / "oot" / "oot.csv"),
     ["data folder %s of ootData holds no data files", "oot_data_file_path"]),
    (lambda r: os.rename(r / "model" / "train.csv", r / "model" / "training.csv"),
     ["holds no data set named train (it holds 'test', 'training')", "train_data_name"]),
    (lambda r: (rewrite(r, "model", "test", lambda d: d.assign(x2=d["x"])),
                edit(r, "model", "test", lambda text: text.replace(",x2\n", ",x\n", 1))),
     ["test.csv has more than one column named x", "x.1"]),
    # variable columns: text or dates where numbers are binned, categories a bin label cannot hold
    (lambda r: rewrite(r, "oot", "oot", set_rows("x", "?", 3)),
     ["column x of the data set oot of ootData holds text values such as '?'", "order_cate_vars",
      "unorder_cate_vars", "exclude_cols"]),
    (lambda r: rewrite(r, "model", "train", set_rows("housing", "yes, registered", 2)),
     ["variable housing holds the value 'yes, registered'", 'the character ","',
      "The value is in the data set train of modelData."]),
    (lambda r: rewrite(r, "reject", "rej", set_rows("grade", "**", 1)),
     ["variable grade holds the value '**'", "wildcard", "The value is in the data set rej of rejData."]),
    # a variable the training data never fill, though another data set does: no bin could hold its values
    (lambda r: rewrite(r, "model", "train", lambda d: d.assign(x=np.nan)),
     ["variable x has no value in the training data set train", "values in the data set test of modelData",
      "List x in exclude_cols"]),
    # data files that cannot be read as written: another encoding, another separator
    (lambda r: rewrite(r, "model", "test", lambda d: d.assign(housing="Genève"), encoding="latin-1"),
     ["data file %s is not UTF-8 text: the byte 0xe8 on line 2" % os.path.join("%r", "model", "test.csv"),
      "latin-1", "Save it again as CSV in UTF-8", "Loading the data sets of modelData"]),
    (lambda r: rewrite(r, "oot", "oot", lambda d: d, sep=";"),
     ["data file %s reads as a single column titled 'id;x;grade;housing'" % os.path.join("%r", "oot", "oot.csv"),
      "separated by ';'", "Save it again as CSV with commas"]),
    # data that can be neither modelled nor compared: no rows, one class, an empty file
    (lambda r: rewrite(r, "model", "train", lambda d: d.iloc[:0]),
     ["data set train of modelData (in the folder %s) has no rows" % os.path.join("%r", "model"),
      "remove the file from the folder"]),
    (lambda r: rewrite(r, "oot", "oot", lambda d: d.iloc[:0]),
     ["data set oot of ootData (in the folder %s) has no rows"]),
    (lambda r: rewrite(r, "reject", "rej", lambda d: d.iloc[:0]), ["data set rej of rejData", "has no rows"]),
    (lambda r: rewrite(r, "model", "train", lambda d: d.assign(bad=0)),
     ["target column bad of the training data set train holds only the class 0 (40 rows) and no row of the "
      "class 1", "Check y and y_label"]),
    (lambda r: rewrite(r, "model", "train", lambda d: d.assign(bad=1)),
     ["holds only the class 1 (40 rows) and no row of the class 0"]),
    (lambda r: (r / "model" / "test.csv").write_bytes(b""),
     ["data file %s is empty (0 bytes)" % os.path.join("%r", "model", "test.csv"), "Loading the data sets of modelData"]),
    (lambda r: (r / "oot" / "more.parquet").write_bytes(b""),
     ["data file %s is empty (0 bytes)" % os.path.join("%r", "oot", "more.parquet"), "Loading the data sets of ootData"]),
    # one name in two folders: only one of the two would be measured
    (lambda r: pd.read_csv(r / "model" / "test.csv").drop(columns="bad").to_csv(r / "oot" / "test.csv", index=False),
     ["The data set name test is held by more than one data folder: %s (modelData), %%s (ootData)"
      % os.path.join("%r", "model"), "rename the file in all but one of the folders"]),
    # a variable of the training data that another data set lacks: step 2 would fail without naming either
    (lambda r: rewrite(r, "oot", "oot", lambda d: d.rename(columns={"x": "x "})),
     ["The data set oot of ootData lacks the variable 'x' (a column of a like title: 'x ') of the training data "
      "set train", "list the variable in exclude_cols"]),
    (lambda r: rewrite(r, "reject", "rej", lambda d: d.drop(columns=["grade", "x"])),
     ["The data set rej of rejData lacks the variables 'x', 'grade' of the training data set train"]),
    # files as other systems export them: a row holding an unquoted comma, a file cut off, a column
    # without a title (a pandas index, separators ending every line), a column of lists or records
    (lambda r: edit(r, "oot", "oot", lambda text: text.replace(",B,", ",B,C,", 1).replace(",A,", ",A,C,", 1)),
     ["of the data file %s holds 5 fields where its header holds 4 (2 data lines in all hold another count)"
      % os.path.join("%r", "oot", "oot.csv"), "must be quoted", "Loading the data sets of ootData"]),
    (lambda r: edit(r, "model", "test", lambda text: text.rstrip("\n")[:-6]),
     ["Line 21 of the data file %s holds" % os.path.join("%r", "model", "test.csv"), "seems cut off"]),
    (lambda r: with_index(r, "model", "train"),
     ["data file %s has columns without a title, read as 'Unnamed: 0'" % os.path.join("%r", "model", "train.csv"),
      "export the file without the index (index=False)", "list 'Unnamed: 0' in exclude_cols"]),
    (lambda r: edit(r, "oot", "oot", lambda text: text.replace("\n", ",,\n")),
     ["read as 'Unnamed: 4', 'Unnamed: 5'"]),
    (lambda r: as_parquet(r, "oot", "oot", lambda d: d.assign(tags=[[1, 2]] * len(d))),
     ["The column 'tags' of the data file %s holds lists, of the type list<element: int64>"
      % os.path.join("%r", "oot", "oot.parquet"), "list 'tags' in exclude_cols"]),
    (lambda r: as_parquet(r, "model", "train", lambda d: d.assign(rec=[{"a": 1.0}] * len(d))),
     ["The column 'rec' of the data file", "holds records, of the type struct<a: double>"]),
    (lambda r: as_parquet(r, "oot", "oot", lambda d: d.rename(columns={"id": ""})),
     ["data file %s has a column without a title, read as ''" % os.path.join("%r", "oot", "oot.parquet"),
      "list '' in exclude_cols"]),
    (lambda r: as_parquet(r, "model", "test", lambda d: d.set_index("id").rename_axis("x"), index=True),
     ["data file %s keeps 'x' as its index" % os.path.join("%r", "model", "test.parquet")]),
]


@pytest.mark.parametrize("spoil, fragments", SPOILED, ids=[
    "no target", "other class", "missing target", "text classes", "empty folder", "no training set",
    "repeated column", "text variable", "comma category", "wildcard category", "empty in training",
    "latin-1 file", "semicolon file", "no training rows", "no oot rows", "no reject rows", "only non-events",
    "only events", "0-byte file", "0-byte parquet", "one name in two folders", "title with a blank",
    "lacking variables", "unquoted comma", "cut last line", "index column", "separators ending lines",
    "list column", "struct column", "untitled parquet column", "parquet index named as a column"])
def test_refused_data_leaves_the_last_good_run_untouched(project, spoil, fragments):
    flow, saved, before = loaded(project)
    nest = flow.datas
    spoil(project)
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    text = "\n".join([str(caught.value)] + getattr(caught.value, "__notes__", []))
    for fragment in fragments:
        assert fragment.replace("%s", str(project / "oot")).replace("%r", str(project)) in text
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before
    assert flow.datas is nest


def test_the_faults_of_the_variables_are_refused_at_once(project):
    # texts a bin label cannot hold and text in a numeric column, over several data sets
    flow, saved, before = loaded(project)
    rewrite(project, "model", "train", lambda d: d.assign(housing=["own", " rent", "yes, registered", "a,b"] * 10))
    rewrite(project, "model", "test", lambda d: d.assign(grade=np.where(d.index < 3, "C ", d["grade"])))
    rewrite(project, "oot", "oot", set_rows("x", "abc", 1))  # the others, read as text too, are numbers
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    lines = str(caught.value).splitlines()
    assert lines[0] == "The data sets hold 4 faults, each to be mended before the data can be used:"
    # in the order of the data sets (file names) and, within a variable, of the rules first broken
    assert lines[1].startswith("- Categorical variable grade holds the value 'C ': blanks")
    assert lines[1].endswith("The value is in the data set test of modelData.")
    assert lines[2].startswith("- Categorical variable housing holds the value ' rent': blanks")
    assert lines[2].endswith("The value is in the data set train of modelData.")
    assert lines[3].startswith("- Categorical variable housing holds values such as 'yes, registered', 'a,b': the "
                               'character "," is not allowed')
    assert lines[3].endswith("The values are in the data set train of modelData.")
    assert lines[4].startswith("- The column x of the data set oot of ootData holds text values such as 'abc', '")
    assert len(lines) == 5
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before


@pytest.mark.parametrize("how", ["step 1", "dat_update", "reject flow"])
def test_entries_a_folder_does_not_read_are_named_and_a_lock_file_is_passed_over(project, how):
    pd.read_csv(project / "oot" / "oot.csv").to_csv(project / "oot" / "2025_02.csv.gz", index=False)
    (project / "oot" / "~$oot.csv").write_bytes(b"\x0bmodeller   \x00\x00")  # a spreadsheet has oot.csv open
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        if how == "reject flow":
            from tavix.RefusalFlow import CardRej

            datas = CardRej(None, {}, None, **settings(project, only_base_feas=False)).datas
        else:
            flow = CardFlow(**settings(project))
            flow.start(1, 1)
            if how == "dat_update":
                out.truncate(0)
                flow.dat_update(["ootData"], only_dat=True)
            datas = flow.datas
    assert list(datas["ootData"]) == ["oot"]
    assert [line for line in out.getvalue().splitlines() if "2025_02" in line] == [
        "Warning: the data folder %s holds entries that are not read as data sets: 2025_02.csv.gz (compressed: "
        "unpack it to a .csv file)." % (project / "oot")]


def test_dates_in_a_variable_column_are_refused(project):
    flow, saved, before = loaded(project)
    train = pd.read_csv(project / "model" / "train.csv")
    train["applied"] = pd.Timestamp("2024-03-01") + pd.to_timedelta(train["id"], unit="D")
    os.remove(project / "model" / "train.csv")
    train.to_parquet(project / "model" / "train.parquet")
    with pytest.raises(ValueError, match="column applied of the data set train of modelData holds dates or times "
                                         r"\(2024-03-01 00:00:00, .*exclude_cols"):
        run_step1(flow)
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before
    assert list(flow.datas["modelData"]["train"].columns) == ["id", "x", "grade", "housing", "bad"]


@pytest.mark.parametrize("levels", [["x"], ["id", "x"]])
def test_variables_a_parquet_file_keeps_as_its_index_are_read_as_variables(project, levels):
    # as a group-by or a join leaves a table: its variables as the index, which pandas restores as such
    as_parquet(project, "model", "train", lambda d: d.set_index(levels), index=True)
    flow, _, _ = loaded(project)
    train = flow.datas["modelData"]["train"]
    written = pd.DataFrame(frame(40, 1))
    assert sorted(train.columns) == sorted(written.columns)
    pd.testing.assert_frame_equal(train[list(written.columns)], written, check_dtype=False, check_column_type=False)


def test_the_validation_data_set_needs_the_target(project):
    rewrite(project, "model", "test", lambda d: d.drop(columns="bad"))
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, measure_data_name="test"))
    with pytest.raises(ValueError, match="data set test of modelData has no target column bad"):
        run_step1(flow)
    assert not hasattr(flow, "datas") and not (project / "work" / "1_datas.pkl").exists()


def test_repeated_column_labels_from_any_loader_are_refused(project, monkeypatch):
    table = pd.DataFrame([[1, 0.5, 0.7, 0]], columns=["id", "x", "x", "bad"])
    monkeypatch.setattr(SC, "load_all_files", lambda path: {"train": table})
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, oot_data_file_path=None, reject_data_file_path=None, order_cate_vars={},
                                   unorder_cate_vars={}))
    with pytest.raises(ValueError, match="data set train of modelData has more than one column named x"):
        run_step1(flow)


@pytest.mark.parametrize("extra, change", [
    # text classes named by y_label
    (dict(y_label={"unevent": "good", "event": "bad"}),
     lambda r: [rewrite(r, "model", n, lambda d: d.assign(bad=d["bad"].map({0: "good", 1: "bad"})))
                for n in ("train", "test")]),
    # text in columns that are not variables
    (dict(exclude_cols=["id", "note"], y_stat_group_cols=["month"]),
     lambda r: rewrite(r, "model", "train", lambda d: d.assign(note="n/a", month="2024-01"))),
    # what step 1 refuses as a variable, listed in exclude_cols: a pandas index, lists and records
    (dict(exclude_cols=["id", "Unnamed: 0", "tags", "rec"]),
     lambda r: (with_index(r, "model", "train"),
                as_parquet(r, "oot", "oot", lambda d: d.assign(tags=[[1, 2]] * len(d),
                                                               rec=[{"a": 1, "b": [2.0]}] * len(d))))),
    # a Parquet column without a title, listed
    (dict(exclude_cols=["id", ""]), lambda r: as_parquet(r, "reject", "rej", lambda d: d.assign(**{"": 1}))),
])
def test_accepted_data(project, extra, change):
    change(project)
    flow, saved, _ = loaded(project, **extra)
    with open(saved, "rb") as f:
        assert list(pickle.load(f)) == ["modelData", "ootData", "rejData"]
    assert flow.datas["rejData"]["rej"]["bad"].isna().all()  # reject rows have no outcome


def test_the_reject_flow_refuses_the_data_it_loads_itself(project):
    from tavix.RefusalFlow import CardRej

    rewrite(project, "model", "train", set_rows("x", "?", 1))
    with pytest.raises(ValueError, match="column x of the data set train of modelData holds text values"):
        CardRej(None, {}, None, **settings(project, only_base_feas=False))
    assert not (project / "work" / "rej_datas.pkl").exists()


WEIGHTED = dict(sample_weight_col="w", fit_weight_col="fw", measure_weight_col="mw")
DATA_SETS = [("model", "train"), ("model", "test"), ("oot", "oot"), ("reject", "rej")]


def add_weights(root):
    for folder, name in DATA_SETS:
        rewrite(root, folder, name, lambda d: d.assign(w=1.0, fw=2.0, mw=0.5))


def work_files(root):
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted((root / "work").iterdir())}


@pytest.mark.parametrize("folder, name, use, column, setting, value, rows", [
    ("model", "train", "modelData", "w", "sample_weight_col", -1.5, "4 rows with a negative weight (such as -1.5)"),
    ("model", "test", "modelData", "fw", "fit_weight_col", np.nan, "4 rows with a missing weight"),
    ("oot", "oot", "ootData", "mw", "measure_weight_col", np.inf, "4 rows with an infinite weight"),
    ("reject", "rej", "rejData", "w", "sample_weight_col", -np.inf, "4 rows with an infinite weight"),
])
def test_weights_no_count_can_use_are_refused_and_the_saved_run_stays(project, folder, name, use, column, setting,
                                                                        value, rows):
    add_weights(project)
    flow, saved, before = loaded(project, **WEIGHTED)
    nest, files = flow.datas, work_files(project)
    rewrite(project, folder, name, set_rows(column, value, 4))
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    assert str(caught.value).startswith("The weight column %s (%s) of the data set %s of %s holds %s: "
                                        % (column, setting, name, use, rows))
    assert "name another column in %s" % setting in str(caught.value)
    assert work_files(project) == files and flow.datas is nest


def test_zero_weights_are_accepted(project):
    # rows of weight 0 are left out; each class keeps rows of positive weight by both columns
    add_weights(project)
    rewrite(project, "model", "train", lambda d: d.assign(w=np.where(d.index % 4, 0.0, 1.0),
                                                          fw=np.where(d.index % 2, 0.0, 3.0)))
    flow, _, _ = loaded(project, **WEIGHTED)
    assert (flow.datas["modelData"]["train"]["w"] == 0).sum() == 30


def step1_lines(flow):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow.start(1, 1)
    return out.getvalue().splitlines()


def test_small_classes_are_warned_of_and_kept(project):
    # 40 training rows: 12 events and 28 non-events unweighted; by weight the events count twice
    add_weights(project)
    rewrite(project, "model", "train",
            lambda d: d.assign(bad=(d.index < 12).astype(int), w=np.where(d.index < 12, 2.0, 0.25), fw=1))
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, **WEIGHTED))
    lines = step1_lines(flow)
    warnings = [line for line in lines if line.startswith("Warning:")]
    assert warnings == [
        "Warning: the training data set train holds few rows of the class 0 of bad: 28 rows, weighing 7.0 by the "
        "column w (sample_weight_col), weighing 28.0 by the column fw (fit_weight_col). Below 50 rows per class, "
        "counted with or without weights, the bins' event rates and the model's p-values rest on too few records "
        "to be trusted.",
        "Warning: the training data set train holds few rows of the class 1 of bad: 12 rows, weighing 24.0 by the "
        "column w (sample_weight_col), weighing 12.0 by the column fw (fit_weight_col). Below 50 rows per class, "
        "counted with or without weights, the bins' event rates and the model's p-values rest on too few records "
        "to be trusted.",
    ]
    assert lines.index(warnings[0]) == 1  # right after the step's own line
    assert len(flow.datas["modelData"]["train"]) == 40


@pytest.mark.parametrize("weight, warned", [(1.0, []), (0.1, ["'good'", "'bad'"])])
def test_classes_are_counted_plainly_and_by_weight(project, weight, warned):
    # 120 rows, 60 per class, named by y_label: enough rows, but a weight of 0.1 leaves 6 per class
    big = pd.concat([frame(40, 1)] * 3, ignore_index=True).assign(bad=["good", "bad"] * 60, w=weight)
    big.to_csv(project / "model" / "train.csv", index=False)
    rewrite(project, "model", "test", lambda d: d.assign(bad=d["bad"].map({0: "good", 1: "bad"})))
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, sample_weight_col="w", y_label={"unevent": "good", "event": "bad"}))
    warnings = [line for line in step1_lines(flow) if line.startswith("Warning:")]
    assert [w.split(" holds few rows of the class ")[1].split(" ")[0] for w in warnings] == warned
    if warned:
        assert "60 rows, weighing 6.0 by the column w (sample_weight_col)" in warnings[0]


@pytest.mark.parametrize("train_values", [-999.0, [-999.0, np.nan]], ids=["special", "special or missing"])
def test_a_variable_the_training_data_fill_only_with_special_values_is_named_in_step_2(project, train_values):
    # Step 1 cannot tell special values (a step-2 setting); the widening in step 2 must name the cause,
    # not the cut's gap in bins "given by the user".
    def special(data):
        data["x"] = -999.0
        if isinstance(train_values, list):
            data.loc[::2, "x"] = np.nan
        return data

    rewrite(project, "model", "train", special)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, freqBin_cnt=5, spec_value={}, default_spec_value=["{-999}"],
                                       no_wild_treat={}, default_no_wild_treat="M"))
        with pytest.raises(ValueError) as info:
            flow.start(1, 2)
    text = str(info.value)
    for fragment in ["variable x has no bin but its special values ['{-999}'", "training data set train",
                     "the data set test of modelData", "List x in exclude_cols", "default_spec_value"]:
        assert fragment in text
    assert "cust_bins" not in text and not getattr(info.value, "__notes__", None)
    assert not (project / "work" / "2_freqbins.pkl").exists()


@pytest.mark.parametrize("ending", ["parquet", "csv"])
def test_text_weights_are_refused_naming_the_data_set_and_column(project, ending):
    # Parquet keeps text as text: "1.0" read as numbers would pass, and sums of them would join the texts.
    add_weights(project)
    flow, saved, before = loaded(project, **WEIGHTED)
    test = pd.read_csv(project / "model" / "test.csv").assign(fw=lambda d: d["fw"].map("{:.1f}".format))
    if ending == "csv":
        test.loc[0, "fw"] = "heavy"  # text a CSV reader cannot take for a number
    os.remove(project / "model" / "test.csv")
    getattr(test, "to_" + ending)(project / "model" / ("test." + ending), index=False)
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    assert str(caught.value).startswith("The weight column fw (fit_weight_col) of the data set test of modelData "
                                        "holds text, such as ")
    assert "name another column in fit_weight_col" in str(caught.value)
    assert (saved.read_bytes(), os.stat(saved).st_mtime_ns) == before


def as_parquet(root, folder, name, change, index=False):
    """The data set written as Parquet in place of its CSV file, after `change` (its index kept with
    `index`)."""
    path = root / folder / (name + ".csv")
    data = change(pd.read_csv(path))
    os.remove(path)
    data.to_parquet(root / folder / (name + ".parquet"), index=index)


def numbers_as_text(column):
    return lambda d: d.assign(**{column: d[column].map("{:g}".format)})


@pytest.mark.parametrize("folder, name, use", [("model", "train", "modelData"), ("oot", "oot", "ootData"),
                                               ("reject", "rej", "rejData")])
def test_numbers_stored_as_text_in_a_variable_are_refused_naming_data_set_column_and_value(project, folder, name,
                                                                                            use):
    flow, saved, before = loaded(project)
    nest, files = flow.datas, work_files(project)
    as_parquet(project, folder, name, numbers_as_text("x"))
    first = pd.read_parquet(project / folder / (name + ".parquet"))["x"].iloc[0]
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    text = str(caught.value)
    assert text.startswith("The column x of the data set %s of %s holds numbers stored as text, such as %r"
                           % (name, use, first))
    assert "declare x in order_cate_vars or unorder_cate_vars" in text and "exclude_cols" in text
    assert work_files(project) == files and flow.datas is nest


@pytest.mark.parametrize("extra, column", [
    (dict(exclude_cols=["id", "code"]), "code"),
    (dict(y_stat_group_cols=["code"]), "code"),
    (dict(unorder_cate_vars={"housing": None, "code": None}), "code"),
])
def test_numbers_stored_as_text_outside_the_numeric_variables_are_accepted(project, extra, column):
    for folder, name in DATA_SETS:  # a variable every data set holds
        as_parquet(project, folder, name, lambda d: d.assign(code=d["id"].map(str)))
    flow, _, _ = loaded(project, **extra)
    assert flow.datas["modelData"]["train"][column].iloc[1] == "1"


def test_an_object_column_of_numbers_and_none_is_a_numeric_variable(project, monkeypatch):
    table = frame(40, 1).assign(x=lambda d: pd.Series([None if i % 5 == 0 else float(i) for i in range(40)],
                                                      dtype=object))
    monkeypatch.setattr(SC, "load_all_files", lambda path: {"train": table})
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, oot_data_file_path=None, reject_data_file_path=None))
    run_step1(flow)
    assert flow.datas["modelData"]["train"]["x"].dtype == object


@pytest.mark.parametrize("weights, fragment", [
    # every event row weighs 0 by the sample weight: the bins count no event at all
    (lambda d: dict(w=np.where(d["bad"] == 1, 0.0, 1.0)),
     "holds %s rows of the class 1, but every one of them weighs 0 by the column w (sample_weight_col), so the "
     "counts and the fit see only the class 0"),
    # every non-event row weighs 0 by the fit weight: the model would be fitted on events alone
    (lambda d: dict(fw=np.where(d["bad"] == 0, 0.0, 2.0)),
     "holds %s rows of the class 0, but every one of them weighs 0 by the column fw (fit_weight_col), so the "
     "counts and the fit see only the class 1"),
], ids=["events by sample weight", "non-events by fit weight"])
def test_a_class_that_weighs_nothing_is_refused_like_a_missing_class(project, weights, fragment):
    add_weights(project)
    flow, saved, before = loaded(project, **WEIGHTED)
    nest, files = flow.datas, work_files(project)
    rewrite(project, "model", "train", lambda d: d.assign(**weights(d)))
    train = pd.read_csv(project / "model" / "train.csv")
    rows = int((train["bad"] == (1 if "class 1" in fragment.split(",")[0] else 0)).sum())
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    text = str(caught.value)
    assert text.startswith("The target column bad of the training data set train " + fragment % rows)
    assert "a model needs records of both classes" in text
    assert work_files(project) == files and flow.datas is nest


CODES = pd.DataFrame({"branch": ["01", "1", "1", "01", None, "2"]})


@pytest.mark.parametrize("how", ["step 1", "dat_update", "reject flow"])
def test_categorical_codes_are_read_as_written_in_every_data_use(project, how):
    # "01" and "1" are two branches, though both read as the number 1; a missing cell stays missing
    for folder, name in DATA_SETS:
        rewrite(project, folder, name,
                lambda d: d.assign(branch=np.resize(CODES["branch"].to_numpy(), len(d)), plain=np.resize([1, 2], len(d))))
    extra = dict(unorder_cate_vars={"housing": None, "branch": None})
    if how == "reject flow":
        from tavix.RefusalFlow import CardRej

        with contextlib.redirect_stdout(io.StringIO()):
            datas = CardRej(None, {}, None, **settings(project, only_base_feas=False, **extra)).datas
    else:
        flow, _, _ = loaded(project, **extra)
        if how == "dat_update":
            with contextlib.redirect_stdout(io.StringIO()):
                flow.dat_update(["ootData"], only_dat=True)
        datas = flow.datas
    for use, sets in datas.items():
        for table in sets.values():
            got = table["branch"].tolist()
            assert got[:4] == ["01", "1", "1", "01"] and got[5] == "2", use
            assert isinstance(got[4], float) and np.isnan(got[4])
            assert table["plain"].dtype.kind == "i"  # undeclared columns read as before


def test_huge_values_pass_the_shape_suggestion(project):
    # squares of values above about 1e154 overflow: the suggestion of step 4 must still be made
    for folder, name in DATA_SETS:
        rewrite(project, folder, name, lambda d: d.assign(x=d["x"] * 1e200))
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(os.path.join(EXAMPLES, "instructions.ini"), **settings(project, measure_data_name=None))
        flow.start(1, 4)
    assert flow.mono_suggests["x"][0] in ("L+", "L-")


def test_codes_that_read_as_one_number_are_binned_apart(project):
    # "01" mostly events, "1" mostly non-events: read as the number 1 they were one bin without information
    def branches(d):
        d["branch"] = np.where(d.index % 2 == 0, "01", "1")
        d["bad"] = np.where(d["branch"] == "01", (d.index % 10 != 0), (d.index % 10 == 1)).astype(int)
        return d

    for folder, name in DATA_SETS:
        rewrite(project, folder, name, branches)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(os.path.join(EXAMPLES, "instructions.ini"),
                        **settings(project, measure_data_name=None, unorder_cate_vars={"housing": None, "branch": None}))
        flow.start(1, 2)
    bins = flow.train_freqbins["branch"]
    assert "<1>" in bins and "<01,**>" in bins  # the wildcard shares the code of the middle category
    stat = flow.freqbins_stat["modelData"]["train"]["branch"]
    assert stat["IV"].iloc[0] > 1


@pytest.mark.parametrize("classes, y_label", [
    ({0: "FALSE", 1: "TRUE"}, {"unevent": "FALSE", "event": "TRUE"}),
    ({0: 0, 1: 1}, {"unevent": "0", "event": "1"}),
    ({0: "N", 1: "Y"}, {"unevent": "N", "event": "Y"}),
], ids=["TRUE/FALSE", "1/0", "Y/N"])
def test_a_target_whose_classes_y_label_names_as_texts_is_read_as_the_file_writes_it(project, classes, y_label):
    # pandas would type TRUE/FALSE as booleans and 1/0 as numbers, which the texts never match
    events = {name: int(pd.read_csv(project / "model" / (name + ".csv"))["bad"].sum()) for name in ("train", "test")}
    for name in ("train", "test"):
        rewrite(project, "model", name, lambda d: d.assign(bad=d["bad"].map(classes)))
    flow, _, _ = loaded(project, y_label=y_label)
    for name, count in events.items():
        target = flow.datas["modelData"][name]["bad"]
        assert set(target) == set(y_label.values()) and (target == y_label["event"]).sum() == count


@pytest.mark.parametrize("cast, y_label, fragments, fixed", [
    (bool, {"unevent": "FALSE", "event": "TRUE"},
     ["The target column bad of the data set test of modelData was read as booleans (True, False), not as the texts "
      "'FALSE' (non-event) and 'TRUE' (event) of y_label", 'Set y_label to {"unevent": False, "event": True}'],
     {"unevent": False, "event": True}),
    (int, {"unevent": "0", "event": "1"}, ["was read as numbers", 'Set y_label to {"unevent": 0, "event": 1}'],
     {"unevent": 0, "event": 1}),
    (float, {"unevent": "no", "event": "yes"}, ["was read as numbers", "Set y_label to the two values as read"],
     None),
], ids=["booleans", "integers", "words for numbers"])
def test_a_typed_target_that_y_label_names_as_texts_is_refused_saying_what_to_write(project, cast, y_label,
                                                                                   fragments, fixed):
    for name in ("train", "test"):
        as_parquet(project, "model", name, lambda d: d.assign(bad=d["bad"].astype(cast)))
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings(project, y_label=y_label))
    with pytest.raises(ValueError) as caught:
        run_step1(flow)
    for fragment in fragments:
        assert fragment in str(caught.value)
    if fixed:
        flow, _, _ = loaded(project, y_label=fixed)  # what the message says to write is accepted
