"""Tool.load_all_files: the data sets of one data folder."""

import os
import pickle

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from tavix.Tool import load_all_files


class _Trap:
    """Unpickling this object would leave a file behind."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "model"
    d.mkdir()
    pd.DataFrame({"x": [1.5, 2.5], "status": ["good", "bad"]}).to_csv(d / "train.csv", index=False)
    pd.DataFrame({"x": [3.0, 4.0, 5.0]}, index=[7, 8, 9]).to_parquet(d / "b_test.parquet")  # stored index
    pd.DataFrame({"x": [6.0]}).to_parquet(d / "a.oot.pq")
    (d / "notes.txt").write_text("not data")
    (d / ".hidden.csv").write_text("x\n1\n")
    (d / "sub").mkdir()
    pd.DataFrame({"x": [0]}).to_csv(d / "sub" / "inner.csv", index=False)
    with open(d / "evil.pkl", "wb") as f:
        pickle.dump(_Trap(str(tmp_path / "unpickled")), f)
    return d


def test_reads_csv_and_parquet_in_file_name_order(folder, tmp_path, capsys):
    datas = load_all_files(str(folder))
    assert "evil.pkl (a pickle, never read since unpickling runs its code: write it as CSV or Parquet)" in (
        capsys.readouterr().out)
    assert list(datas) == ["a.oot", "b_test", "train"]
    for table in datas.values():
        assert isinstance(table.index, pd.RangeIndex) and table.index.start == 0
    assert list(datas["b_test"]["x"]) == [3.0, 4.0, 5.0]
    assert list(datas["train"]["status"]) == ["good", "bad"]
    assert not (tmp_path / "unpickled").exists()
    assert pickle.loads(pickle.dumps(datas)).keys() == datas.keys()


def test_accepts_a_path_object_and_an_empty_folder(tmp_path, folder):
    assert list(load_all_files(folder)) == ["a.oot", "b_test", "train"]
    (tmp_path / "empty").mkdir()
    assert load_all_files(tmp_path / "empty") == {}


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda tmp: None, ValueError, "None"),
        (lambda tmp: str(tmp / "absent"), FileNotFoundError, "does not exist"),
        (lambda tmp: (tmp / "file.csv").write_text("x\n1\n") and str(tmp / "file.csv"), NotADirectoryError, "not a folder"),
    ],
)
def test_bad_folder_is_a_clear_error(tmp_path, make, error, text):
    with pytest.raises(error, match=text):
        load_all_files(make(tmp_path))


def test_two_files_with_one_name_are_an_error(tmp_path):
    pd.DataFrame({"x": [1]}).to_csv(tmp_path / "train.csv", index=False)
    pd.DataFrame({"x": [2]}).to_parquet(tmp_path / "train.parquet")
    with pytest.raises(ValueError, match="train"):
        load_all_files(tmp_path)


def test_entries_not_read_are_named_in_one_line_with_why_and_what_to_do(tmp_path, capsys):
    month = pd.DataFrame({"x": [1.5, 2.5]})
    month.to_csv(tmp_path / "2025_01.csv", index=False)
    month.to_csv(tmp_path / "2025_02.csv.gz", index=False)
    month.to_csv(tmp_path / "2025_07.csv.zip", index=False)
    (tmp_path / "2025_03.xlsx").write_bytes(b"PK\x03\x04")
    (tmp_path / "2025_04.parquet").mkdir()
    month.to_parquet(tmp_path / "2025_04.parquet" / "part-0.parquet")
    (tmp_path / "2025_06.txt").write_text("x\n1\n")
    (tmp_path / "old").mkdir()
    # quiet: hidden files, and the lock file a spreadsheet keeps beside a file it has open
    (tmp_path / ".2025_05.csv").write_text("x\n1\n")
    (tmp_path / "~$2025_01.csv").write_bytes(b"\x0bmodeller   \x00\x00")
    assert list(load_all_files(tmp_path)) == ["2025_01"]
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["Warning: the data folder %s holds entries that are not read as data sets: "
                     "2025_02.csv.gz (compressed: unpack it to a .csv file), "
                     "2025_03.xlsx (a workbook: save it as CSV), "
                     "2025_04.parquet%s (a Parquet dataset folder: write it as one .parquet file), "
                     "2025_06.txt (no data file: save it as .csv, .parquet or .pq if it holds a data set), "
                     "2025_07.csv.zip (compressed: unpack it to a .csv file), "
                     "old%s (a sub folder: move its data sets into the data folder itself)." % (tmp_path, os.sep, os.sep)]


def test_a_folder_of_data_files_alone_prints_nothing(tmp_path, capsys):
    pd.DataFrame({"x": [1]}).to_csv(tmp_path / "train.csv", index=False)
    (tmp_path / ".DS_Store").write_bytes(b"\x00")
    load_all_files(tmp_path)
    assert capsys.readouterr().out == ""


def test_a_parquet_file_repeating_a_column_title_names_the_file_and_the_title(tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    pd.DataFrame({"x01": [1.0]}).to_csv(tmp_path / "a.csv", index=False)
    path = tmp_path / "b.parquet"
    pq.write_table(pa.table([pa.array([1.0, 2.0]), pa.array([3.0, 4.0]), pa.array([0, 1])], names=["x01", "x01", "bad"]),
                   path)
    with pytest.raises(ValueError) as caught:
        load_all_files(tmp_path)
    assert str(caught.value) == ("The data file %s has more than one column named x01: give each column its own name "
                                 "when writing the file, since the flow reads columns by name." % path)


_TABLE = pd.DataFrame({"x1": [1.5, 2.5, 3.5], "x2": [0.0, 7.0, 2.0], "region": ["North", "South", "North"],
                       "y": [0, 1, 0]})


def _parquet_untitled(path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table([pa.array([1.5, 2.5, 3.5]), pa.array([10, 11, 12]), pa.array([0, 1, 0])],
                            names=["x1", "", "y"]), path)


# (what the writer did, the columns read in order, or the refusal's start). A named index is a
# variable the writer kept as the table's index; the default row numbers and an unnamed index are not.
@pytest.mark.parametrize("write, columns", [
    (lambda p: _TABLE.to_parquet(p), ["x1", "x2", "region", "y"]),  # default row numbers, stored as a range
    (lambda p: _TABLE.set_axis([30, 10, 20]).to_parquet(p), ["x1", "x2", "region", "y"]),  # unnamed, stored
    (lambda p: _TABLE.set_index("x2").to_parquet(p), ["x2", "x1", "region", "y"]),
    (lambda p: _TABLE.set_index("region").to_parquet(p), ["region", "x1", "x2", "y"]),  # text kept as text
    (lambda p: _TABLE.set_index(["region", "x2"]).to_parquet(p), ["region", "x2", "x1", "y"]),  # levels named
    (lambda p: _TABLE.set_index(["x2", pd.Index([5, 1, 2])]).to_parquet(p), ["x2", "x1", "region", "y"]),
    # consecutive ids: pandas stores them as a range of that name, which is still the variable
    (lambda p: _TABLE.assign(id=[1, 2, 3]).set_index("id").to_parquet(p), ["id", "x1", "x2", "region", "y"]),
    (lambda p: _TABLE.rename_axis("x1").to_parquet(p),
     "The data file %s keeps 'x1' as its index (as a table written after set_index keeps a variable), which is "
     "read as the column it was, but another column or index level of the file has that name too"),
    # (older pyarrow writes both levels under the title x2 itself: the repeated title is refused)
    (lambda p: _TABLE.set_index(["x2", "x1"]).rename_axis(["x2", "x2"]).to_parquet(p),
     ("The data file %s keeps 'x2'", "The data file %s has more than one column named x2")),
], ids=["range index", "unnamed index", "named index", "text index", "named levels", "one level named",
        "ids as a range", "index named as a column", "two levels of one name"])
def test_a_parquet_index_named_by_its_writer_is_read_as_the_column_it_was(tmp_path, write, columns):
    path = tmp_path / "train.parquet"
    write(path)
    if isinstance(columns, (str, tuple)):
        with pytest.raises(ValueError) as caught:
            load_all_files(tmp_path)
        starts = columns if isinstance(columns, tuple) else (columns,)
        assert any(str(caught.value).startswith(start % path) for start in starts)
        return
    table = load_all_files(tmp_path, exclude_cols=[])["train"]
    assert list(table.columns) == columns and isinstance(table.index, pd.RangeIndex)
    expected = _TABLE.assign(id=[1, 2, 3])
    for name in columns:
        assert table[name].tolist() == expected[name].tolist(), name
    assert table["region"].map(type).eq(str).all()


@pytest.mark.parametrize("exclude_cols, refused", [([], True), (["x1"], True), ([""], False), (None, False)])
def test_an_untitled_parquet_column_is_refused_unless_excluded_as_in_a_csv_file(tmp_path, exclude_cols, refused):
    path = tmp_path / "data.parquet"
    _parquet_untitled(path)
    if refused:
        with pytest.raises(ValueError) as caught:
            load_all_files(tmp_path, exclude_cols=exclude_cols)
        assert str(caught.value) == (
            "The data file %s has a column without a title, read as '': a column without a title would be binned "
            "as a variable. Give it a title when writing the file, or list '' in exclude_cols." % path)
        return
    assert load_all_files(tmp_path, exclude_cols=exclude_cols)["data"].to_dict("list") == {
        "x1": [1.5, 2.5, 3.5], "": [10, 11, 12], "y": [0, 1, 0]}


def test_upper_case_endings(tmp_path):
    pd.DataFrame({"x": [1]}).to_csv(tmp_path / "OOT.CSV", index=False)
    assert list(load_all_files(os.fspath(tmp_path))) == ["OOT"]


@pytest.mark.parametrize("ending, missing", [(".csv", "nan"), (".parquet", None)])
def test_text_columns_are_python_objects_on_every_pandas(tmp_path, ending, missing):
    """Newer pandas reads text with a text dtype of its own; the tables stay those older pandas
    reads (object columns and labels, nan for a missing CSV text, None for a missing Parquet one)."""
    table = pd.DataFrame({"grade": ["A", None, "B"], "x": [1.0, 2.0, np.nan]})
    if ending == ".csv":
        table.to_csv(tmp_path / "train.csv", index=False)
    else:
        table.to_parquet(tmp_path / "train.parquet")
    got = load_all_files(tmp_path)["train"]
    assert got.columns.dtype == object and got["grade"].dtype == object and got["x"].dtype == float
    values = got["grade"].tolist()
    assert values[0] == "A" and values[2] == "B"
    assert values[1] is None if missing is None else (isinstance(values[1], float) and np.isnan(values[1]))



@pytest.mark.parametrize("ending, missing", [(".csv", "nan"), (".parquet", None)])
def test_a_text_column_holds_one_object_per_distinct_text(tmp_path, ending, missing):
    """A row of its own per text would multiply the memory of the column and its pages would be
    copied by every worker process that reads it."""
    texts = ["north", "south", None, "north", "", "Köln"] * 500
    table = pd.DataFrame({"region": texts, "x": np.arange(len(texts), dtype=float)})
    if ending == ".csv":
        table.to_csv(tmp_path / "train.csv", index=False)
    else:
        table.to_parquet(tmp_path / "train.parquet")
    got = load_all_files(tmp_path)["train"]["region"]
    assert got.dtype == object and got.index.equals(pd.RangeIndex(len(texts))) and got.name == "region"
    read_as = {None: None, "nan": np.nan}[missing]
    written = [read_as if t is None or (t == "" and ending == ".csv") else t for t in texts]
    assert [v if isinstance(v, str) else (None if v is None else "nan") for v in got] == [
        v if isinstance(v, str) else (None if v is None else "nan") for v in written]
    present = [v for v in got if isinstance(v, str)]
    assert len({id(v) for v in present}) == len(set(present))


WIDE = pd.DataFrame({"var_%02d_with_a_long_title" % i: [i, i + 1] for i in range(30)}).assign(city=["Köln", "Genève"])


@pytest.mark.parametrize("write, message", [
    (lambda d, p: d.to_csv(p, index=False, encoding="latin-1"),
     "The data file {} is not UTF-8 text: the byte 0xf6 on line 2 cannot be read as UTF-8 (the file is likely in "
     "another encoding, such as latin-1 or Windows-1252). Save it again as CSV in UTF-8, the one encoding data "
     "files are read in."),
    # a byte-order mark says which encoding: named, whatever the bytes after it
    (lambda d, p: d.to_csv(p, index=False, encoding="utf-16"),
     "The data file {} is UTF-16 text, as its byte-order mark says, not UTF-8. Save it again as CSV in UTF-8"),
    (lambda d, p: d.assign(city=["東京", "さいたま"]).to_csv(p, index=False, encoding="shift_jis"),
     "(the file is likely in another encoding, such as Shift-JIS)"),
    (lambda d, p: d.to_csv(p, index=False, sep=";"),
     "The data file {} reads as a single column titled 'var_00_with_a_long_title;var_01_with_a_long_title;var_02_wit...'"
     ": its columns seem separated by ';' rather than by commas, as some spreadsheet programs write CSV. Save it "
     "again as CSV with commas between the columns."),
    (lambda d, p: d.to_csv(p, index=False, sep="\t"), "seem separated by tabs rather than by commas"),
])
def test_csv_files_that_cannot_be_read_as_written_name_the_file_the_cause_and_the_fix(tmp_path, write, message):
    path = tmp_path / "train.csv"
    write(WIDE, path)
    with pytest.raises(ValueError) as caught:
        load_all_files(tmp_path)
    assert message.format(path) in str(caught.value)
    assert caught.value.__suppress_context__ or caught.value.__context__ is None  # one error, not a chain


def test_utf8_csv_with_accents_and_a_one_column_csv_read_as_before(tmp_path):
    WIDE.to_csv(tmp_path / "train.csv", index=False)
    pd.DataFrame({"x": [1.5, 2.5]}).to_csv(tmp_path / "one.csv", index=False)
    datas = load_all_files(tmp_path)
    assert list(datas["train"]["city"]) == ["Köln", "Genève"] and list(datas["one"]["x"]) == [1.5, 2.5]


def test_columns_named_as_text_are_read_as_written(tmp_path):
    # branch codes "01" and "1" read as numbers would be one code; missing cells stay missing
    (tmp_path / "train.csv").write_text("branch,amount,note\n01,1,a\n1,2,b\n,3,c\n007,4,\n")
    pd.DataFrame({"branch": [1, 1, 7], "amount": [1.0, 2.0, 3.0]}).to_parquet(tmp_path / "oot.parquet")
    datas = load_all_files(tmp_path, text_columns=["branch", "note", "absent", 3])
    train = datas["train"]
    assert train["branch"].tolist()[:2] == ["01", "1"] and train["branch"].tolist()[3] == "007"
    assert train["branch"].dtype == object and np.isnan(train["branch"][2]) and np.isnan(train["note"][3])
    assert train["amount"].dtype.kind == "i"  # columns not named read as before
    assert datas["oot"]["branch"].tolist() == [1, 1, 7]  # Parquet keeps its stored types
    assert load_all_files(tmp_path)["train"]["branch"].tolist()[:2] == [1, 1]


def test_in_columns_read_as_text_only_an_empty_cell_is_missing(tmp_path):
    # "NA" is Namibia's code, "None" a level some export wrote: texts of a category, as written
    tokens = ["NA", "None", "null", "N/A", "nan", "NaN", "n/a", "#N/A", "<NA>", "NULL", "-nan"]
    rows = ["%s,%s,%s" % (t, t, t) for t in tokens] + [",,", "DE,1.5,x"]
    (tmp_path / "train.csv").write_text("country,amount,note\n" + "\n".join(rows) + "\n")
    train = load_all_files(tmp_path, text_columns=["country"])["train"]
    assert train["country"].tolist()[:len(tokens)] == tokens and train["country"].tolist()[-1] == "DE"
    assert pd.isna(train["country"].iloc[len(tokens)])
    # the other columns read as pandas reads them, with its missing tokens
    plain = load_all_files(tmp_path)["train"]
    pd.testing.assert_frame_equal(train.drop(columns="country"), plain.drop(columns="country"))
    assert train["amount"].dtype == float and train["amount"].isna().sum() == len(tokens) + 1


def test_the_missing_tokens_are_those_pandas_reads_by_default(tmp_path):
    from tavix import Tool

    (tmp_path / "t.csv").write_text("a\n" + "\n".join(Tool._CSV_MISSING_TOKENS[1:]) + "\n\n1\n")
    assert pd.read_csv(tmp_path / "t.csv", skip_blank_lines=False)["a"].isna().sum() == len(Tool._CSV_MISSING_TOKENS)
    pd_defaults = getattr(pd.io.parsers.readers, "STR_NA_VALUES", None)
    if pd_defaults is not None:
        assert set(Tool._CSV_MISSING_TOKENS) == set(pd_defaults)


def test_unnamed_columns_keep_their_missing_tokens(tmp_path):
    (tmp_path / "train.csv").write_text(",code,\nNA,NA,NA\n1,B,2\n")
    got = load_all_files(tmp_path, text_columns=["code"])["train"]
    assert got["code"].tolist() == ["NA", "B"]
    pd.testing.assert_frame_equal(got.drop(columns="code"), load_all_files(tmp_path)["train"].drop(columns="code"))


_PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3

# Rows read into the header's columns by place: a row of another field count would shift, pad or
# cut them. Each case is a file as some exporter writes it: read right (with the line printed, if
# any), or refused naming the file, the line, the two counts and the fix.
LAYOUTS = [
    ("a,b,c\n1,2,3,\n4,5,6,\n", {"a": [1, 4], "b": [2, 5], "c": [3, 6]},
     ["Note: the data file {} holds 2 rows ending in empty fields beyond its header's 3 columns (the first on line "
      "2, as some exporters end rows with a separator): read with the header's columns."]),
    ("a,b,c\n1,2,3\n4,5,6,,\n", {"a": [1, 4], "b": [2, 5], "c": [3, 6]}, ["holds 1 row ending", "on line 3"]),
    ("a,b,c\n1,2.5,x,\n", {"a": [1], "b": [2.5], "c": ["x"]}, ["holds 1 row ending"]),
    ('\ufeffa,b,c\r\n1,"x, y",3\r\n\r\n  \n4,"p\r\n""q""",6\r\n', {"a": [1, 4], "b": ["x, y", 'p\r\n"q"'], "c": [3, 6]},
     []),
    ("a,b,c\n1,2,3.25\n4,5,6.2", {"a": [1, 4], "b": [2, 5], "c": [3.25, 6.2]},
     ["Warning: the last line of the data file {} (line 3) has no line end, as a file cut off (an interrupted "
      "export or copy) ends: check that its last row is whole."]),
    ("a,b,c\n1,2,3\n4,5,6,7\n", ValueError,
     ["Line 3 of the data file {} holds 4 fields where its header holds 3: every row must hold one field per "
      "column, since the fields are read into the columns by place. A value holding a comma must be quoted"]),
    ("a,b,c\n2025-03,B,1924.5,7\n", ValueError, ["Line 2 of the data file {} holds 4 fields where its header holds 3"]),
    ("a,b,c\n1,2\n4,5,6\n", ValueError,
     ["Line 2 of the data file {} holds 2 fields where its header holds 3", "Write the lacking fields into the row"]),
    ("a,b,c\n1,2\n3\n4,5,6,7\n", ValueError, ["Line 2 of", "(3 data lines in all hold another count)"]),
    ("a,b,c,,\n1,2,3\n", ValueError, ["Line 2 of the data file {} holds 3 fields where its header holds 5",
                                      "The header's last 2 fields have no title"]),
    ("a,b,c\n1,2,3\n4,5", ValueError,
     ["Line 3 of the data file {} holds 2 fields where its header holds 3", "That line is the last and has no line "
      "end: the file seems cut off (an interrupted export or copy). Write or copy it again whole."]),
    ('a,b,c\n1,2,3\n4,5,"Sao\nPau', ValueError,
     ["The data file {} ends inside a quoted field opened on line 3: the file seems cut off"]),
    # pandas' reader takes a quote after blanks starting a line for a character, or for the start of
    # a quoted field where the line falls at the edge of the piece of the file it holds
    ('name,region,x\n  "Smith, J",North,1.5\nLee,South,2.5\n', ValueError,
     ["Line 2 of the data file {} starts with blanks and then a quote", "Write the line without blanks before "
      "the quote, or quote the whole field, blanks included."]),
    ('a,b,c\n  "p,q",r\n\t"s",t,u\n', ValueError,
     ["Line 2 of the data file {} starts with blanks and then a quote", "(2 such lines in all)"]),
    # after a blank line ended by a lone \r, it drops a separator starting the next line
    ("name,x,z\rLee,1,2\r\r,3,4\r", ValueError,
     ["Line 4 of the data file {} starts with a separator right after a blank line ended by a lone carriage return "
      "(\\r, as old Mac files end lines): the CSV reader drops that separator, so the row's values would move one "
      "column to the left. Remove the blank line, or write the file again with \\n or \\r\\n line ends."]),
    ("a,b,c\n1,2,3\n\r,5,6,\n", ValueError, ["Line 4 of the data file {} starts with a separator"]),  # counts fit
    ("a,b\n1,2\n\r,\n\r,\n", ValueError, ["Line 4 of the data file {} starts", "(2 such lines in all)"]),  # row gone
    ("name,x,z\nLee,1,2\n  \r,3,4\n", ValueError, ["Line 4 of the data file {} starts with a separator"]),
    ("a,b,c\n1,2\n\r,5,6\n", ValueError, ["Line 2 of the data file {} holds 2 fields where its header holds 3"]),
    ("name,x,z\r\nLee,1,2\r\n\r\n,3,4\r\n\r\r\n,5,6\n", {"name": ["Lee", "-", "-"], "x": [1, 3, 5], "z": [2, 4, 6]},
     []),
    # the reader goes back to the line's start for a line starting with blanks: pandas before 3 goes
    # back past a lone \r and reads the line before once more
    ("name,x,z\nLee,1,2\n\r, 3,4\n", {"name": ["Lee", "-"], "x": [1, 3], "z": [2, 4]} if _PANDAS_3 else ValueError,
     [] if _PANDAS_3 else ["Line 4 of the data file {} starts with blanks after a line ended by a lone carriage "
                           "return (\\r, as old Mac files end lines): the CSV reader of pandas %s misreads such a "
                           "line (pandas 3 reads it as written)." % pd.__version__]),
    ("x,y,z\r1,2,3\r  a,b,c\r", {"x": ["1", "  a"], "y": ["2", "b"], "z": ["3", "c"]} if _PANDAS_3 else ValueError,
     [] if _PANDAS_3 else ["Line 3 of the data file {} starts with blanks after a line ended by a lone"]),
    # a byte-order mark before a quoted title
    ('\ufeff"amount, EUR",y\n1,0\n', {"amount, EUR": [1], "y": [0]}, []),
    ('\ufeff"amount\nEUR",y\r\n1,0\r\n', {"amount\nEUR": [1], "y": [0]}, []),
]


@pytest.mark.parametrize("text, expected, lines", LAYOUTS, ids=[
    "separator ending every row", "separators ending one row", "one row, separator ending it",
    "bom, quotes, crlf, blank lines", "last line without line end", "unquoted comma", "one field more, filled",
    "short row", "several uneven rows", "header ending in separators", "last line cut short", "cut inside quotes",
    "blanks then a quoted comma", "blanks then quotes", "mac line ends", "dropped separator, count fits",
    "dropped separator, row gone", "blanks line ended by cr", "short row before a dropped separator",
    "crlf blank lines", "blanks after the dropped separator", "mac line ends, blanks starting a line",
    "mark before a quoted comma",
    "mark before a quoted line break"])
def test_rows_of_another_field_count_are_refused_or_read_into_the_right_columns(tmp_path, capsys, text, expected,
                                                                               lines):
    path = tmp_path / "data.csv"
    path.write_bytes(text.encode("utf-8"))
    if expected is ValueError:
        with pytest.raises(ValueError) as caught:
            load_all_files(tmp_path)
        for line in lines:
            assert line.format(path) in str(caught.value)
        return
    got = load_all_files(tmp_path)["data"]
    assert got.fillna("-").to_dict("list") == expected
    printed = capsys.readouterr().out
    assert [line.format(path) in printed for line in lines] == [True] * len(lines)
    assert printed.count("\n") == (1 if lines else 0)


def test_the_layout_scan_agrees_with_the_reader_on_awkward_quoting(tmp_path):
    # quotes inside an unquoted field are characters; a quoted field may go on unquoted after it
    # closes; a lone carriage return ends a line
    text = 'a,b,c\rx"y,"q"r,1\r"",",",2\n'
    (tmp_path / "t.csv").write_text(text, newline="")
    got = load_all_files(tmp_path)["t"].fillna("-")
    assert got.to_dict("list") == pd.read_csv(tmp_path / "t.csv").fillna("-").to_dict("list") == {
        "a": ['x"y', "-"], "b": ["qr", ","], "c": [1, 2]}


@pytest.mark.parametrize("text, faults", [
    (",a,b\n0,1,2\n1,3,4\n", ["'Unnamed: 0'"]),
    ("a,b,,\n1,2,,\n", ["'Unnamed: 2', 'Unnamed: 3'"]),
])
def test_columns_without_a_title_are_refused_unless_excluded(tmp_path, text, faults):
    (tmp_path / "data.csv").write_text(text)
    with pytest.raises(ValueError) as caught:
        load_all_files(tmp_path, exclude_cols=[])
    assert str(caught.value).startswith("The data file %s has columns without a title, read as %s"
                                        % (tmp_path / "data.csv", faults[0]))
    assert "to_csv(index=True)" in str(caught.value) and "list %s in exclude_cols" % faults[0] in str(caught.value)
    unnamed = [c for c in load_all_files(tmp_path)["data"].columns if c.startswith("Unnamed")]
    assert list(load_all_files(tmp_path, exclude_cols=unnamed)["data"].columns) == list(
        load_all_files(tmp_path)["data"].columns)  # listed: read as before
    (tmp_path / "data.csv").write_text("a,Unnamed: 1\n1,2\n")  # a title, though it reads like one pandas gives
    assert list(load_all_files(tmp_path, exclude_cols=[])["data"].columns) == ["a", "Unnamed: 1"]


@settings(max_examples=300, deadline=None)
@given(rows=st.lists(st.lists(st.text(alphabet='a1," \n\r', max_size=4), min_size=1, max_size=5), min_size=1,
                     max_size=8),
       line_end=st.sampled_from(["\n", "\r\n", "\r"]), last_line_end=st.booleans())
def test_the_layout_scan_counts_the_fields_of_every_record(tmp_path_factory, rows, line_end, last_line_end):
    """The scan's counts against Python's csv reader, which splits fields by the same rules (a quote
    opens a quoted field at its start, "" inside is a quote, blanks before it make it a character);
    the lines the reader of data files skips (blank, or blanks alone) are left out."""
    import csv
    import io

    from tavix import _kernels

    out = io.StringIO()
    csv.writer(out, lineterminator=line_end).writerows(rows)
    text = out.getvalue()
    if not last_line_end:
        text = text[:-len(line_end)]
    path = tmp_path_factory.mktemp("scan") / "t.csv"
    path.write_bytes(text.encode())
    layout = _kernels.csv_layout(os.fsencode(path))
    # The one place the two readers part: the separator pandas drops after a blank line ended by a
    # lone \r (such a file is refused; the scan's counts against pandas' are tested below).
    assume(not layout["dropped_separators"])
    records = [r for r in csv.reader(io.StringIO(text, newline=""))
               if r and not (len(r) == 1 and r[0].strip(" ") == "" and r[0] != "")]
    if not records:
        assert layout["header_fields"] == 0
        return
    header, data = len(records[0]), records[1:]
    assert layout["header_fields"] == header and layout["records"] == len(data)
    empty_extra = [len(r) > header and not any(r[header:]) for r in data]
    uneven = [len(r) != header and not e for r, e in zip(data, empty_extra)]
    assert layout["uneven_rows"] == sum(uneven) and layout["empty_extra_rows"] == sum(empty_extra)
    if any(uneven):
        assert layout["uneven_fields"] == len(data[uneven.index(True)])
    last = next(csv.reader(io.StringIO(text.splitlines()[-1] if text else "", newline="")), [])
    skipped_last = not last or (len(last) == 1 and last[0].strip(" ") == "" and last[0] != "")
    assert layout["ends_without_line_end"] == (not text.endswith(("\n", "\r")) and not skipped_last)


_MARK = b"\xef\xbb\xbf"


def _pandas_records(data):
    """How pandas' C reader, with the loader's options, splits `data` into records: the cells of
    each (padded with empty ones to a common width), the field counts above one in order, and the
    first cell of each one-field record. The counts come from the reader's own words: after a first
    record of one field (put after any byte-order mark, where the data start), it names each record
    holding more, with its count, as it skips it."""
    import io
    import re
    import warnings

    width = data.count(b",") + 2
    cells = pd.read_csv(io.BytesIO(data), header=None, names=range(width), dtype=str, na_filter=False)
    mark = _MARK if data.startswith(_MARK) else b""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ones = pd.read_csv(io.BytesIO(mark + b"x\n" + data[len(mark):]), header=None, dtype=str, na_filter=False,
                           on_bad_lines="warn")
    longer = [int(n) for w in caught for n in re.findall(r"expected 1 fields, saw (\d+)", str(w.message))]
    return cells.values.tolist(), longer, ones.iloc[1:, 0].tolist()


# Bytes a file may hold where writers and the reader part ways: blanks before quotes, lone carriage
# returns (and blank lines ended by one, before a separator), a byte-order mark, "" and quoted commas.
_AWKWARD = [b"a", b"1", b",", b",", b'"', b" ", b"\t", b"\r", b"\n", b"\n", b"\r\n", _MARK, b'""', b'  "', b'"p,q"',
            b"\r,", b"  \r"]


@settings(max_examples=400, deadline=None)
@given(data=st.lists(st.sampled_from(_AWKWARD), max_size=40).map(b"".join))
def test_the_layout_scan_splits_records_and_fields_as_pandas_does(tmp_path_factory, data):
    from tavix import _kernels

    path = tmp_path_factory.mktemp("scan") / "t.csv"
    path.write_bytes(data)
    layout = _kernels.csv_layout(os.fsencode(path), record_fields=True)
    try:
        cells, longer, ones = _pandas_records(data)
    except pd.errors.EmptyDataError:
        assert layout["header_fields"] == 0
        return
    except pd.errors.ParserError as e:
        if "Buffer overflow" in str(e):  # pandas refusing the bytes itself, read into a wide table
            return
        assert "EOF inside string" in str(e) and layout["ends_in_quotes"]
        return
    if not _PANDAS_3 and layout["blank_starts_after_return"]:
        return  # misread by pandas 2, and so refused
    fields = layout["record_fields"]
    if not cells:  # bytes of blank lines alone
        assert fields == [] and layout["header_fields"] == 0
        return
    assert len(fields) == len(cells) == layout["records"] + 1 and fields[0] == layout["header_fields"]
    assert [n for n in fields if n > 1] == longer
    assert [row[0] for row, n in zip(cells, fields) if n == 1] == ones
    assert all(not any(row[n:]) for row, n in zip(cells, fields))  # nothing past a record's fields


def test_the_layout_scan_of_a_file_of_many_pieces_counts_every_line(tmp_path):
    # some MB, read in many pieces: records whose quoted fields span lines and pieces, one uneven row
    # near the end, and the counts of a plain reader
    from tavix import _kernels

    rows = ['%d,"a, b",x' % i if i % 1000 else '%d,"line\nbreak, and ""quotes""",y' % i for i in range(200_000)]
    rows[190_000] = "190000,a,b,c"
    path = tmp_path / "big.csv"
    path.write_text("id,name,code\n" + "\n".join(rows) + "\n")
    layout = _kernels.csv_layout(os.fsencode(path), record_fields=True)
    line_of_row = 2 + 190_000 + 190_000 // 1000  # the header, the rows before, the breaks inside quotes
    assert (layout["records"], layout["uneven_rows"], layout["uneven_line"], layout["uneven_fields"]) == (
        200_000, 1, line_of_row, 4)
    assert layout["record_fields"] == [3] * 190_001 + [4] + [3] * 9_999
    assert layout["last_line"] == 2 + 199_999 + 199  # the row made uneven holds no break
